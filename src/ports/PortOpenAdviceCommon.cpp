// The advice line and the fixes every system shares; a local port's fixes are the system's own
// (PortOpenAdvice.cpp, PortOpenAdviceWin32.cpp).
#include "ports/PortOpenAdvice.h"

#include "ports/PortsSystem.h"

#include <cerrno>

namespace ports {

std::string PortOpenAdvice(int errnum, const std::string& detail) {
    std::string fix;
    switch (errnum) {
    case ECONNREFUSED:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETUNREACH:
        fix = "the network serial server does not answer: check its address and that it runs";
        break;
    default:
        fix = system::LocalPortFix(errnum);
        break;
    }
    return "atualiza: " + detail + (fix.empty() ? "" : " - " + fix);
}

} // namespace ports
