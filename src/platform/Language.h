// The language of the lines the tool writes itself: Portuguese (Brazil), as the printer's boxes
// are, unless the system asks for English. Decided once per run; the boxes' own texts never
// change, and neither do the system's own error texts, JSON keys or outcome names.
#pragma once

#include <string_view>

namespace platform {

enum class Language { Portuguese, English };

// The run's language: SystemLanguage() on the first call, the same answer ever after, so that
// no run mixes the two.
Language RunLanguage();

// What the system asks for now. Linux: the first non-empty of LC_ALL, LC_MESSAGES and LANG.
// Windows: the user's UI language (under Wine it follows the LANG or LC_ALL given to wine).
Language SystemLanguage();

// A locale name as the environment gives it: English when it names English ("en",
// "en_US.UTF-8"); anything else, "C" and "POSIX" too, is Portuguese.
Language LanguageOfLocale(std::string_view name);

} // namespace platform
