// The rules of port names that every system shares; the system's part is in PortNames.cpp and
// PortNamesWin32.cpp.
#include "ports/PortNames.h"

#include "platform/Environment.h"
#include "ports/PortsSystem.h"

#include <algorithm>

namespace ports {
namespace {

bool IsPickedName(const std::string& name) {
    const auto names = PortNameList();
    return std::find(names.begin(), names.end(), name) != names.end();
}

} // namespace

std::vector<std::string> PortNameList() {
    std::vector<std::string> names;
    for (int n = kFirstPortNumber; n <= kLastPortNumber; ++n)
        names.push_back("COM" + std::to_string(n));
    return names;
}

bool IsPortAddress(const std::string& given) {
    // On Windows "COM3" is both a device path and a picked name; the name wins, so its ATUALIZA_
    // setting still gets read.
    return (IsDevicePath(given) && !IsPickedName(given)) || given.rfind(kRfc2217Scheme, 0) == 0;
}

std::string ResolvePortName(const std::string& name) {
    if (!IsPickedName(name))
        return {};
    // A variable set to empty gives "" here, with no fall back to the system's default.
    if (auto value = platform::EnvironmentValue("ATUALIZA_" + name))
        return *value;
    // The check above lets DefaultAddress rely on a last character from 1 to 8, which Linux turns
    // into an index.
    return system::DefaultAddress(name);
}

std::string ResolvePort(const std::string& given) {
    return IsPortAddress(given) ? given : ResolvePortName(given);
}

bool HasDevice(const std::string& given) {
    const std::string port = ResolvePort(given);
    return !port.empty() && (!IsDevicePath(port) || system::DeviceKnown(port));
}

std::vector<std::string> PortFormsHelp() {
    const std::string text = platform::Say(system::PortForms());
    std::vector<std::string> lines;
    // For "a\nb" start goes 0, 2, 4 and stops past size 3; with `<=`, an empty text still gives
    // one empty line.
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

} // namespace ports
