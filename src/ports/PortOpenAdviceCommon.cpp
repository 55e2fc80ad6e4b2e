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

std::string DeniedPortsBox(const std::vector<std::string>& devices) {
    const system::DeniedBoxWords words = system::DeniedPortsWords();
    std::string text = std::string(words.heading) + "\r\n";
    for (std::size_t i = 0; i < devices.size(); ++i)
        text += (i ? "\r\n" : "") + devices[i];
    return text + "\r\n\n" + words.advice;
}

} // namespace ports
