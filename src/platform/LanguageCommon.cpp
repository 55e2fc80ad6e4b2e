// What both systems share: the run's one decision, and what a locale name means.
#include "platform/Language.h"

namespace platform {

Language RunLanguage() {
    static const Language decided = SystemLanguage();
    return decided;
}

Language LanguageOfLocale(std::string_view name) {
    const bool english =
        name.size() >= 2 && (name[0] == 'e' || name[0] == 'E') &&
        (name[1] == 'n' || name[1] == 'N') &&
        (name.size() == 2 || name[2] == '_' || name[2] == '-' || name[2] == '.' || name[2] == '@');
    return english ? Language::English : Language::Portuguese;
}

} // namespace platform
