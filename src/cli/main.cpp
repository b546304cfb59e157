#include "cli/Entry.h"

int main(int argc, char** argv)
{
    return tavi4Main(argc, argv);
}
