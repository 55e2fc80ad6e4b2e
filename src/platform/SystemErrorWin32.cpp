/*
 * Turns a Windows error code into one line of text: the system's own words, or a stock word when
 * it has none, then the number in parentheses.
 */
#include "platform/SystemError.h"

#include "platform/Texts.h"

#include "platform/WideText.h"

#include <windows.h>

namespace platform {

std::string SystemMessage(unsigned long code) {
    wchar_t buf[512] = {};
    // No arguments are passed, so inserts such as %1 must stay unexpanded; on failure n is 0 and
    // the text comes out empty.
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, code, 0, buf, sizeof buf / sizeof buf[0], nullptr);
    std::string text = Utf8({buf, n});
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

std::string WindowsErrorNumber(unsigned long code) {
    return Say(Text::WindowsErrorNumber, {std::to_string(code)});
}

std::string SystemErrorText(unsigned long code) {
    const std::string text = SystemMessage(code);
    return (text.empty() ? Say(Text::WindowsErrorNoText) : text) + " (" + WindowsErrorNumber(code) +
           ")";
}

} // namespace platform
