/*
 * Looks a text up by its enum value, which is also its table row since both expand the same list,
 * and fills its placeholders in one pass.
 */
#include "platform/Texts.h"

namespace platform {

namespace {

struct Forms {
    std::string_view portuguese;
    std::string_view english;
};

constexpr Forms kTable[] = {
#define ATUALIZA_TEXT(name, portuguese, english) {portuguese, english},
#include "platform/TextTable.h"
#undef ATUALIZA_TEXT
};

} // namespace

std::string_view TextForm(Language language, Text text) {
    const Forms& forms = kTable[static_cast<std::size_t>(text)];
    return language == Language::English ? forms.english : forms.portuguese;
}

std::string TextIn(Language language, Text text, std::initializer_list<std::string_view> parts) {
    const std::string_view form = TextForm(language, text);
    std::string out;
    out.reserve(form.size());
    for (std::size_t i = 0; i < form.size(); ++i) {
        // "{n}", n from 1 to 9: the n-th part; anything else is written as it stands.
        if (form[i] == '{' && i + 2 < form.size() && form[i + 1] >= '1' && form[i + 1] <= '9' &&
            form[i + 2] == '}') {
            const std::size_t n = static_cast<std::size_t>(form[i + 1] - '1');
            // A placeholder without its part vanishes: "{1} ({2})" with the single part "x" gives
            // "x ()".
            if (n < parts.size())
                out += *(parts.begin() + n);
            // With the loop's own ++i this skips all three characters; the inserted part is never
            // scanned for placeholders.
            i += 2;
            continue;
        }
        out += form[i];
    }
    return out;
}

} // namespace platform
