// What to tell a person whose port would not open: why, and what to do about it.
#pragma once

#include <string>
#include <vector>

namespace ports {

// One line, "atualiza: <detail> - <fix>", for stderr. `errnum` (errno, or 0; on Windows the
// errno the port gives for the system's error) picks the fix.
std::string PortOpenAdvice(int errnum, const std::string& detail);

// The box a window shows at start-up when serial devices exist but none opens for want of access
// (EACCES or EPERM): `devices` ("address (COMn)") under what the system means by that, and what
// to do about it. Portuguese, as every box; lines broken with "\r\n".
std::string DeniedPortsBox(const std::vector<std::string>& devices);

} // namespace ports
