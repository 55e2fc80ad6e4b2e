// Port names on Linux: COMn is the n-th serial device of the machine, found under /sys and /dev.
#include "ports/PortNames.h"

#include "ports/MachinePorts.h"
#include "ports/PortsSystem.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace ports {
namespace fs = std::filesystem;
namespace {

std::string ReadFirstLine(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Devices named prefix + number under devRoot, in numeric order.
std::vector<std::pair<long, std::string>> Numbered(const std::string& devRoot,
                                                   const std::string& prefix) {
    std::vector<std::pair<long, std::string>> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(devRoot, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::string digits = name.substr(prefix.size());
        if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        found.emplace_back(std::strtol(digits.c_str(), nullptr, 10), name);
    }
    std::sort(found.begin(), found.end());
    return found;
}

// An 8250-style UART slot is registered whether or not a chip answers there; the driver
// reports the missing ones with port type 0 (unknown).
bool UartHasHardware(const fs::path& sysTty) {
    const std::string type = ReadFirstLine(sysTty / "type");
    return !type.empty() && type != "0";
}

bool IsConsole(const std::string& sysRoot, const std::string& name) {
    std::istringstream active(ReadFirstLine(fs::path(sysRoot) / "class/tty/console/active"));
    std::string word;
    while (active >> word)
        if (word == name)
            return true;
    return false;
}

std::string g_sysRoot = "/sys";
std::string g_devRoot = "/dev";

} // namespace

void SetMachineRoots(const std::string& sysRoot, const std::string& devRoot) {
    g_sysRoot = sysRoot.empty() ? "/sys" : sysRoot;
    g_devRoot = devRoot.empty() ? "/dev" : devRoot;
}

std::vector<std::string> ListMachinePorts(const std::string& sysRoot, const std::string& devRoot) {
    std::vector<std::string> ports;
    for (const auto& [number, name] : Numbered(devRoot, "ttyS")) {
        (void)number;
        const fs::path sysTty = fs::path(sysRoot) / "class/tty" / name;
        if (UartHasHardware(sysTty) && !IsConsole(sysRoot, name))
            ports.push_back((fs::path(devRoot) / name).string());
    }
    for (const char* prefix : {"ttyUSB", "ttyACM"})
        for (const auto& [number, name] : Numbered(devRoot, prefix)) {
            (void)number;
            ports.push_back((fs::path(devRoot) / name).string());
        }
    return ports;
}

bool IsDevicePath(const std::string& address) {
    return address.rfind("/", 0) == 0;
}

std::string DeviceIdentity(const std::string& address) {
    // /dev/serial/by-id/... and /dev/ttyUSB0 are one device.
    if (!IsDevicePath(address))
        return address;
    std::error_code ec;
    const auto real = fs::canonical(address, ec);
    return ec ? address : real.string();
}

namespace system {

platform::Text PortForms() {
    return platform::Text::HelpPortFormsLinux;
}

std::string DefaultAddress(const std::string& name) {
    const auto ports = ListMachinePorts(g_sysRoot, g_devRoot);
    const auto index = static_cast<std::size_t>(name.back() - '1');
    return index < ports.size() ? ports[index] : std::string{};
}

bool DeviceKnown(const std::string& /*address*/) {
    return true; // a path is taken as it is: whether it opens is for the open to find out
}

} // namespace system
} // namespace ports
