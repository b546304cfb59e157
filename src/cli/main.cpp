/*
 * Hands the command line to tavi4Main and returns its exit status.
 */
#include "cli/Entry.h"

using namespace tavi;

int main(int argc, char** argv)
{
    return tavi4Main(argc, argv);
}
