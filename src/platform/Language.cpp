// The language a POSIX system asks for: the locale's messages category, as setlocale would find
// it, read from the environment (the program never calls setlocale on the command line).
#include "platform/Language.h"

#include <cstdlib>

namespace platform {

Language SystemLanguage() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
        if (const char* value = std::getenv(name); value != nullptr && *value != '\0')
            return LanguageOfLocale(value);
    return Language::Portuguese;
}

} // namespace platform
