// What to tell a person whose port would not open: why, and what to do about it.
#pragma once

#include <string>

namespace ports {

// One line, "atualiza: <detail> - <fix>", for stderr. `errnum` (errno, or 0; on Windows the
// errno the port gives for the system's error) picks the fix.
std::string PortOpenAdvice(int errnum, const std::string& detail);

} // namespace ports
