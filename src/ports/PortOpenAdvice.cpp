// A local port's fixes on Linux: permissions by group, and the programs that grab adapters.
#include "ports/PortOpenAdvice.h"

#include "ports/PortsSystem.h"
#include "ports/TtyLock.h"

#include <cerrno>

namespace ports::system {

std::optional<platform::Text> LocalPortFix(int errnum) {
    using platform::Text;
    switch (errnum) {
    case EACCES:
    case EPERM:
        return Text::FixJoinDialout;
    case EBUSY:
        return Text::FixBusyLinux;
    case kStaleLockErrno:
        return {}; // the lock's own text names the process and the command that removes it
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case EIO:
        return Text::FixDeviceGone;
    default:
        return {};
    }
}

} // namespace ports::system
