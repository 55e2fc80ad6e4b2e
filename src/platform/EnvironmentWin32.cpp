#include "platform/Environment.h"

#include "platform/WideText.h"

#include <cstdlib>

namespace platform {

std::optional<std::string> EnvironmentValue(const std::string& name) {
    // getenv gives the ANSI code page's bytes, which are not UTF-8.
    if (const wchar_t* value = ::_wgetenv(Wide(name).c_str()))
        return Utf8(value);
    return std::nullopt;
}

} // namespace platform
