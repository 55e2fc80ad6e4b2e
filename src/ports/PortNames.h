// What a port is called and where it leads: the names a person picks (COM1 to COM8), the
// addresses given as they are, and which of them lead to a device. The one place that decides.
//
// ATUALIZA_COMn, when set, decides: a device path, "rfc2217://host:port", or empty for "no such
// port". When unset, COMn is the n-th serial device found here: on-board UARTs that have
// hardware and are not the kernel console, then /dev/ttyUSB*, then /dev/ttyACM*, each in
// numeric order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ports {

inline constexpr int kFirstPortNumber = 1;
inline constexpr int kLastPortNumber = 8;

// The scheme of a network serial server's address: "rfc2217://host:port".
inline constexpr std::string_view kRfc2217Scheme = "rfc2217://";

// COM1..COM8, in order: every name there is to pick.
std::vector<std::string> PortNameList();

// A device path ("/dev/ttyUSB0"; on Windows "COM12" or "\\.\COM12") or "rfc2217://host:port":
// an address taken as it is.
bool IsPortAddress(const std::string& given);

// A local serial device's path, as OpenTtyPort takes it: "/dev/..."; on Windows a COM port.
bool IsDevicePath(const std::string& address);

// Any thread. The device address for `name`, or "" when there is none (also for any name that
// is not COM1..COM8).
std::string ResolvePortName(const std::string& name);

// Any thread. Where a port as a person gives it leads: an address is itself, anything else is
// a name for ResolvePortName. "" when it leads to no device.
std::string ResolvePort(const std::string& given);

// Any thread. `given` leads to a device (an address always does; whether it answers is for the
// open to find out).
bool HasDevice(const std::string& given);

// The machine's serial devices in the order above. `sysRoot` and `devRoot` let tests point it
// at a fake tree.
std::vector<std::string> ListMachinePorts(const std::string& sysRoot = "/sys",
                                          const std::string& devRoot = "/dev");

// Points ResolvePortName at another device tree (tests: a folder of links to pseudo-terminals
// that they can add and remove as a user plugs adapters). Empty strings restore /sys and /dev.
// Call only while no other thread resolves names. The roots are process-wide, as the machine's
// device tree is.
void SetMachineRoots(const std::string& sysRoot, const std::string& devRoot);

} // namespace ports
