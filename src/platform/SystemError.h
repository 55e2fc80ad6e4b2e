// The text of a Windows error code, for the twins that report one: the system's own words and
// the number ("Acesso negado. (Windows error 5)"), so that support can look it up.
#pragma once

#include <string>

namespace platform {

std::string SystemErrorText(unsigned long code);

} // namespace platform
