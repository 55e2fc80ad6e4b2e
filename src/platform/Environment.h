// The process's environment, read as text in UTF-8 on every system.
#pragma once

#include <optional>
#include <string>

namespace platform {

// Any thread, while no thread changes the environment. The value of variable `name`, or nothing
// when it is not set (an empty value is set). Windows reads it in UTF-16, never in the ANSI code
// page, so a value is the same text whatever the system's language.
std::optional<std::string> EnvironmentValue(const std::string& name);

} // namespace platform
