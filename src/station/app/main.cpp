// tavi4-station: the flashing station's web front end on the devices the
// kernel shows.
#include "station/flash/KernelDeviceSource.h"
#include "station/app/Station.h"

using namespace tavi;

int main(int argc, char** argv)
{
    KernelDeviceSource devices;
    return Station::main(argc, argv, devices);
}
