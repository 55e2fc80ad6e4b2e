// The language Windows asks for: the user's UI language, the one its own messages are in.
#include "platform/Language.h"

#include <windows.h>

namespace platform {

Language SystemLanguage() {
    return PRIMARYLANGID(::GetUserDefaultUILanguage()) == LANG_ENGLISH ? Language::English
                                                                       : Language::Portuguese;
}

} // namespace platform
