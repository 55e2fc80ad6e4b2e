// The advice line and the fixes every system shares; a local port's fixes are the system's own
// (PortOpenAdvice.cpp, PortOpenAdviceWin32.cpp).
#include "ports/PortOpenAdvice.h"

#include "ports/PortsSystem.h"

#include <cerrno>
#include <optional>

namespace ports {

std::string PortOpenAdvice(int errnum, const std::string& detail) {
    std::optional<platform::Text> fix;
    switch (errnum) {
    case ECONNREFUSED:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETUNREACH:
        fix = platform::Text::FixNetworkServer;
        break;
    default:
        for (const system::LocalFix& local : system::LocalPortFixes())
            if (local.errnum == errnum)
                fix = local.fix;
        break;
    }
    return "atualiza: " + detail + (fix ? " - " + platform::Say(*fix) : "");
}

} // namespace ports
