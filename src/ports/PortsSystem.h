// What each system's files of ports/ give the shared ones, beside the functions of the public
// headers that differ by system: for those files alone.
//
//   PortNamesCommon.cpp       uses  PortNames.cpp       | PortNamesWin32.cpp
//   PortOpenAdviceCommon.cpp  uses  PortOpenAdvice.cpp  | PortOpenAdviceWin32.cpp
#pragma once

#include "platform/Texts.h"

#include <optional>
#include <span>
#include <string>

namespace ports::system {

// Where `name` (one of COM1..COM8) leads when ATUALIZA_<name> is not set; "" for nowhere.
std::string DefaultAddress(const std::string& name);

// Whether the system knows of the local device at `address` (IsDevicePath), present or not at
// the moment.
bool DeviceKnown(const std::string& address);

// The fixes for a local port's failures as this system words them, by `errnum` (as in
// PortOpenAdvice); an errno not listed has none to give.
struct LocalFix {
    int errnum;
    platform::Text fix;
};
std::span<const LocalFix> LocalPortFixes();

// The start-up box for ports that refuse access: what that means on this system (Linux: no
// permission; Windows: another program holds the port), and its fix.
struct DeniedBoxWords {
    const char* heading; // ends with ':'; the devices follow, one a line
    const char* advice;  // after an empty line
};
DeniedBoxWords DeniedPortsWords();

// What a port may be given as on this system, with examples, for the help.
platform::Text PortForms();

} // namespace ports::system
