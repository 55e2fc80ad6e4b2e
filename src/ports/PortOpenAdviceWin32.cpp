// A local port's fixes on Windows. The port backends give the errno nearest to the system's
// error (ports/Win32Port.cpp); the detail keeps the system's own text.
#include "ports/PortOpenAdvice.h"

#include "ports/PortsSystem.h"

#include <cerrno>

namespace ports::system {

std::string LocalPortFix(int errnum) {
    switch (errnum) {
    case EACCES:
    case EPERM:
    case EBUSY:
        return "another program holds the port (a terminal, the printer's driver, another copy of "
               "atualiza): close it and try again";
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case EIO:
        return "no such port: check the cable or USB adapter, the port's number in the Device "
               "Manager (Portas COM e LPT), or the ATUALIZA_COMn setting";
    case ENOTTY:
        return "that name is not a serial port";
    default:
        return {};
    }
}

} // namespace ports::system
