// What a port is called and where it leads: the names a person picks (COM1 to COM8), the
// addresses given as they are, and which of them lead to a device. The one place that decides.
//
// ATUALIZA_COMn, when set, decides: a local device's address, "rfc2217://host:port", or empty for
// "no such port". When unset, COMn is what the system calls it: on Linux the n-th serial device
// of the machine (ports/MachinePorts.h), on Windows the COM port of that name.
//
// The rules are kept once (PortNamesCommon.cpp); each system's file (PortNames.cpp,
// PortNamesWin32.cpp) says only what a local device's address looks like, where COMn leads when
// no setting says, and the forms a person may give (for the help).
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

// A local device's address or "rfc2217://host:port": an address taken as it is. COM1..COM8 are
// names, never addresses (ATUALIZA_COMn may point them elsewhere).
bool IsPortAddress(const std::string& given);

// A local serial device's address, as OpenTtyPort takes it: "/dev/ttyUSB0" on Linux; "COM12" or
// "\\.\COM12" on Windows.
bool IsDevicePath(const std::string& address);

// Any thread. The device address for `name`, or "" when there is none (also for any name that
// is not COM1..COM8).
std::string ResolvePortName(const std::string& name);

// Any thread. Where a port as a person gives it leads: an address is itself, anything else is
// a name for ResolvePortName. "" when it leads to no device.
std::string ResolvePort(const std::string& given);

// Any thread. `given` leads to a device (a network address always does; whether it answers is
// for the open to find out).
bool HasDevice(const std::string& given);

// One text per device, for telling two addresses of one device apart from two devices (a
// device opened twice at once would be found busy): a local address with its links followed.
std::string DeviceIdentity(const std::string& address);

// What a port may be given as, with examples, for the help: lines of at most 72 characters,
// the first to follow the option's name.
std::vector<std::string> PortFormsHelp();

} // namespace ports
