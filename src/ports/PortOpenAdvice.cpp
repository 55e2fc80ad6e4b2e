#include "ports/PortOpenAdvice.h"

#include "ports/TtyLock.h"

#include <cerrno>

namespace ports {

std::string PortOpenAdvice(int errnum, const std::string& detail) {
    std::string fix;
    switch (errnum) {
    case EACCES:
    case EPERM:
        fix = "join the dialout group (sudo adduser $USER dialout), then log out and in again";
        break;
    case EBUSY:
        fix = "another program holds the port: close it, or stop ModemManager or brltty if they "
              "grabbed a USB adapter";
        break;
    case kStaleLockErrno:
        break; // the lock's own text names the process and the command that removes it
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case EIO:
        fix = "the device is gone: check the cable or USB adapter, or the ATUALIZA_COMn setting";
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
