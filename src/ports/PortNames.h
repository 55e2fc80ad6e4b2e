// Maps the port names the window shows (COM1 to COM8) to devices of this machine.
//
// ATUALIZA_COMn, when set, decides: a device path, "rfc2217://host:port", or empty for "no such
// port". When unset, COMn is the n-th serial device found here: on-board UARTs that have
// hardware and are not the kernel console, then /dev/ttyUSB*, then /dev/ttyACM*, each in
// numeric order.
#pragma once

#include <string>
#include <vector>

namespace platform {

inline constexpr int kFirstPortNumber = 1;
inline constexpr int kLastPortNumber = 8;

// Any thread. The device address for `name`, or "" when there is none (also for any name that
// is not COM1..COM8).
std::string ResolvePortName(const std::string& name);

// The machine's serial devices in the order above. `sysRoot` and `devRoot` let tests point it
// at a fake tree.
std::vector<std::string> ListMachinePorts(const std::string& sysRoot = "/sys",
                                          const std::string& devRoot = "/dev");

// Points ResolvePortName at another device tree (tests: a folder of links to pseudo-terminals
// that they can add and remove as a user plugs adapters). Empty strings restore /sys and /dev.
// Call only while no other thread resolves names. The roots are process-wide, as the machine's
// device tree is.
void SetMachineRoots(const std::string& sysRoot, const std::string& devRoot);

} // namespace platform
