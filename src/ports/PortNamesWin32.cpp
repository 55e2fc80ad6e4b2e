// Port names on Windows: COMn is the system's own name, and any COM port may be given by its
// name or its device path. There is no device tree to search.
#include "ports/PortNames.h"

#include "platform/WideText.h"
#include "ports/PortsSystem.h"

#include <windows.h>

#include <algorithm>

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

} // namespace

bool IsDevicePath(const std::string& address) {
    return IsComName(address) || (address.rfind(kDevicePrefix, 0) == 0 &&
                                  IsComName(address.substr(kDevicePrefix.size())));
}

std::string DeviceIdentity(const std::string& address) {
    return address; // a COM port has no links to follow
}

namespace system {

platform::Text PortForms() {
    return platform::Text::HelpPortFormsWindows;
}

std::string DefaultAddress(const std::string& name) {
    return name;
}

bool DeviceKnown(const std::string& address) {
    // A COM port the system knows of (a driver made its name), present or not at the moment.
    const std::string name =
        address.rfind(kDevicePrefix, 0) == 0 ? address.substr(kDevicePrefix.size()) : address;
    wchar_t target[1024];
    return ::QueryDosDeviceW(platform::Wide(name).c_str(), target, 1024) != 0 ||
           ::GetLastError() == ERROR_INSUFFICIENT_BUFFER;
}

} // namespace system
} // namespace ports
