#include "platform/SystemError.h"

#include <windows.h>

namespace platform {

std::string SystemErrorText(unsigned long code) {
    wchar_t buf[512] = {};
    std::string text;
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, code, 0, buf, sizeof buf / sizeof buf[0], nullptr);
    if (n != 0) {
        const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0,
                                                nullptr, nullptr);
        text.resize(static_cast<std::size_t>(bytes));
        ::WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), text.data(), bytes, nullptr,
                              nullptr);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return (text.empty() ? std::string("error") : text) + " (Windows error " +
           std::to_string(code) + ")";
}

} // namespace platform
