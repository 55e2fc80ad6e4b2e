// A local port's fixes on Windows. The port backends give the errno nearest to the system's
// error (ports/Win32Port.cpp); the detail keeps the system's own text.
#include "ports/PortOpenAdvice.h"

#include "ports/PortsSystem.h"

#include <cerrno>

namespace ports::system {

std::optional<platform::Text> LocalPortFix(int errnum) {
    using platform::Text;
    switch (errnum) {
    case EACCES:
    case EPERM:
    case EBUSY:
        return Text::FixBusyWindows;
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case EIO:
        return Text::FixNoSuchPortWindows;
    case ENOTTY:
        return Text::FixNotSerialPort;
    default:
        return {};
    }
}

} // namespace ports::system
