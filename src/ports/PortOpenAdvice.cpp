// A local port's fixes on Linux: permissions by group, and the programs that grab adapters.
#include "ports/PortOpenAdvice.h"

#include "ports/PortsSystem.h"
#include "ports/TtyLock.h"

#include <cerrno>

namespace ports::system {

std::string LocalPortFix(int errnum) {
    switch (errnum) {
    case EACCES:
    case EPERM:
        return "join the dialout group (sudo adduser $USER dialout), then log out and in again";
    case EBUSY:
        return "another program holds the port: close it, or stop ModemManager or brltty if they "
               "grabbed a USB adapter";
    case kStaleLockErrno:
        return {}; // the lock's own text names the process and the command that removes it
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case EIO:
        return "the device is gone: check the cable or USB adapter, or the ATUALIZA_COMn setting";
    default:
        return {};
    }
}

} // namespace ports::system
