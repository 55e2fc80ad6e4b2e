// The lines the tool writes itself, in the run's language (platform/Language.h). Each text is
// named once in platform/TextTable.h with its Portuguese and English forms side by side;
// {1}, {2}, ... stand for the parts a caller fills in. The table is constant and the language is
// decided once, so any thread may ask. What the system says (strerror, FormatMessage) is a part,
// never translated; JSON keys and outcome names are not texts of this table.
#pragma once

#include "platform/Language.h"

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace platform {

enum class Text {
#define ATUALIZA_TEXT(name, portuguese, english) name,
#include "platform/TextTable.h"
#undef ATUALIZA_TEXT
};

// How many texts the table holds: Text{0} .. Text{kTextCount - 1}.
inline constexpr std::size_t kTextCount = 0
#define ATUALIZA_TEXT(name, portuguese, english) +1
#include "platform/TextTable.h"
#undef ATUALIZA_TEXT
    ;

// `text` in `language` as the table has it, placeholders and all: no allocation, so a signal
// handler may ask for it once the run's language is decided.
std::string_view TextForm(Language language, Text text);

// `text` in `language`, its placeholders filled from `parts` ({1} is the first).
std::string TextIn(Language language, Text text,
                   std::initializer_list<std::string_view> parts = {});

// `text` in the run's language.
inline std::string Say(Text text, std::initializer_list<std::string_view> parts = {}) {
    return TextIn(RunLanguage(), text, parts);
}

} // namespace platform
