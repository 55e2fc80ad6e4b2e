// Linux only: the machine's serial devices, where COM1..COM8 lead when ATUALIZA_COMn is not set.
// The order: on-board UARTs that have hardware and are not the kernel console, then
// /dev/ttyUSB*, then /dev/ttyACM*, each in numeric order. (Windows names its COM ports itself.)
#pragma once

#include <string>
#include <vector>

namespace ports {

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
