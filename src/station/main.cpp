// tavi4-station: the flashing station's web front end on the devices the
// kernel shows.
#include "station/KernelDeviceSource.h"
#include "station/Station.h"

int main(int argc, char** argv)
{
    KernelDeviceSource devices;
    return Station::main(argc, argv, devices);
}
