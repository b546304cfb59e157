// tavi4-line: the line lead's tool for the releases the stations flash.
#include "station/app/LineTool.h"

using namespace tavi;

int main(int argc, char** argv) { return LineTool::main(argc, argv); }
