// The text of a Windows error code, for the twins that report one: the system's own words and
// the number ("Acesso negado. (Windows error 5)"), so that support can look it up.
#pragma once

#include <string>

namespace platform {

std::string SystemErrorText(unsigned long code);
// The number alone, as SystemErrorText ends: "Windows error 5".
std::string WindowsErrorNumber(unsigned long code);
// The system's own words alone, in UTF-8 whatever the code page (empty when it has none): every
// text Windows gives comes through its UTF-16 form, never an ANSI one.
std::string SystemMessage(unsigned long code);

} // namespace platform
