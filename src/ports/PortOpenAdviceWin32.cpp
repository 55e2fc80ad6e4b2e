// What to tell a person on Windows whose port would not open. The port backends give the errno
// nearest to the system's error (ports/Win32Port.cpp); the detail keeps the system's own text.
#include "ports/PortOpenAdvice.h"

#include <cerrno>

namespace ports {

std::string PortOpenAdvice(int errnum, const std::string& detail) {
    std::string fix;
    switch (errnum) {
    case EACCES:
    case EPERM:
    case EBUSY:
        fix = "another program holds the port (a terminal, the printer's driver, another copy of "
              "atualiza): close it and try again";
        break;
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case EIO:
        fix = "no such port: check the cable or USB adapter, the port's number in the Device "
              "Manager (Portas COM e LPT), or the ATUALIZA_COMn setting";
        break;
    case ENOTTY:
        fix = "that name is not a serial port";
        break;
    case ECONNREFUSED:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETUNREACH:
        fix = "the network serial server does not answer: check its address and that it runs";
        break;
    default:
        break;
    }
    return "atualiza: " + detail + (fix.empty() ? "" : " - " + fix);
}

} // namespace ports
