// speedlab-port-check PORT: exit 0 when the serial port is free, else one
// line that says why and what to do, and exit 2. For scripts that hand the
// port to a program that takes no lock of its own (make flash-serial).
#include <iostream>

#include "host/port_check.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::cerr << "usage: speedlab-port-check PORT (e.g. /dev/ttyUSB0)\n";
        return 2;
    }
    const std::string problem = speedlab::host::port_problem(argv[1]);
    if (problem.empty()) return 0;
    std::cout << problem << "\n";
    return 2;
}
