// Port names on Windows: COMn is the system's own name. ATUALIZA_COMn still decides when set (a
// COM port, "rfc2217://host:port", or empty for "no such port"), so the emulator and tests can
// stand in for a port; there is no device tree to search.
#include "ports/PortNames.h"

#include "platform/WideText.h"

#include <windows.h>

#include <algorithm>
#include <cstdlib>

namespace ports {
namespace {

const std::string kDevicePrefix = "\\\\.\\"; // \\.\COM12

bool AllDigits(const std::string& s, std::size_t from) {
    return s.size() > from && std::all_of(s.begin() + static_cast<std::ptrdiff_t>(from), s.end(),
                                          [](char c) { return c >= '0' && c <= '9'; });
}

bool IsComName(const std::string& s) {
    return s.size() > 3 && (s.compare(0, 3, "COM") == 0 || s.compare(0, 3, "com") == 0) &&
           AllDigits(s, 3) && s[3] != '0';
}

bool IsPickedName(const std::string& name) {
    const auto names = PortNameList();
    return std::find(names.begin(), names.end(), name) != names.end();
}

} // namespace

void SetMachineRoots(const std::string& /*sysRoot*/, const std::string& /*devRoot*/) {}

std::vector<std::string> ListMachinePorts(const std::string& /*sysRoot*/,
                                          const std::string& /*devRoot*/) {
    return PortNameList();
}

std::vector<std::string> PortNameList() {
    std::vector<std::string> names;
    for (int n = kFirstPortNumber; n <= kLastPortNumber; ++n)
        names.push_back("COM" + std::to_string(n));
    return names;
}

bool IsDevicePath(const std::string& address) {
    return IsComName(address) || (address.rfind(kDevicePrefix, 0) == 0 &&
                                  IsComName(address.substr(kDevicePrefix.size())));
}

bool IsPortAddress(const std::string& given) {
    // COM1..COM8 are names (ATUALIZA_COMn may point them elsewhere); COM9 and up, addresses.
    return (IsDevicePath(given) && !IsPickedName(given)) || given.rfind(kRfc2217Scheme, 0) == 0;
}

std::string ResolvePortName(const std::string& name) {
    if (name.size() != 4 || name.compare(0, 3, "COM") != 0 || name[3] < '0' + kFirstPortNumber ||
        name[3] > '0' + kLastPortNumber)
        return {};
    // Read in UTF-16: getenv gives the ANSI code page's bytes, which are not UTF-8.
    const std::wstring variable = platform::Wide("ATUALIZA_" + name);
    if (const wchar_t* value = ::_wgetenv(variable.c_str()))
        return platform::Utf8(value);
    return name;
}

std::string ResolvePort(const std::string& given) {
    return IsPortAddress(given) ? given : ResolvePortName(given);
}

bool HasDevice(const std::string& given) {
    const std::string port = ResolvePort(given);
    if (port.empty())
        return false;
    if (!IsDevicePath(port))
        return true; // a network address: whether it answers is for the open to find out
    // A COM port the system knows of (a driver made its name), present or not at the moment.
    const std::string name =
        port.rfind(kDevicePrefix, 0) == 0 ? port.substr(kDevicePrefix.size()) : port;
    wchar_t target[1024];
    return ::QueryDosDeviceW(platform::Wide(name).c_str(), target, 1024) != 0 ||
           ::GetLastError() == ERROR_INSUFFICIENT_BUFFER;
}

} // namespace ports
