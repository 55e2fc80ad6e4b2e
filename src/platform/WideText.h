// UTF-8, as the program speaks it, and the UTF-16 of Windows' W calls, both ways. Windows build
// only (platform/WideTextWin32.cpp); text that is no valid UTF-8 or UTF-16 comes out with
// U+FFFD in its place.
#pragma once

#include <string>
#include <string_view>

namespace platform {

std::wstring Wide(std::string_view utf8);
std::string Utf8(std::wstring_view wide);

} // namespace platform
