#include "platform/WindowsNames.h"

#include <array>
#include <string>

namespace platform {
namespace {

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameWord(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i]))
            return false;
    return true;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && SameWord(s.substr(0, prefix.size()), prefix);
}

bool IsLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The last part of a path names a device when what comes before its first '.' or ':', without
// trailing spaces, is a reserved name: Windows ignores the rest.
bool IsDeviceWord(std::string_view part) {
    part = part.substr(0, part.find_first_of(".:"));
    while (!part.empty() && part.back() == ' ')
        part.remove_suffix(1);
    static constexpr std::array<std::string_view, 6> kWords = {"con", "prn",    "aux",
                                                               "nul", "conin$", "conout$"};
    for (const std::string_view word : kWords)
        if (SameWord(part, word))
            return true;
    if (!StartsWith(part, "com") && !StartsWith(part, "lpt"))
        return false;
    const std::string_view digit = part.substr(3);
    // COM0..COM9, and the superscript ones Windows also counts (COM¹ COM² COM³, in UTF-8).
    return (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') || digit == "\xC2\xB9" ||
           digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

} // namespace

bool NamesNoDiskFile(std::string_view path) {
    std::string p(path);
    for (char& c : p)
        if (c == '/')
            c = '\\';
    std::string_view rest = p;
    if (StartsWith(rest, "\\\\.\\") || rest == "\\\\." || StartsWith(rest, "\\??\\"))
        return true;
    if (StartsWith(rest, "\\\\?\\")) {
        rest.remove_prefix(4);
        if (rest.size() >= 3 && IsLetter(rest[0]) && rest[1] == ':' && rest[2] == '\\')
            rest.remove_prefix(2);
        else if (StartsWith(rest, "UNC\\"))
            rest = p = "\\\\" + std::string(rest.substr(4));
        else
            return true; // a volume GUID, GLOBALROOT, a pipe: the device namespace
    }
    if (StartsWith(rest, "\\\\")) {
        // \\host\share\...: a share named pipe or mailslot is no share at all.
        std::string_view share = rest.substr(2);
        const std::size_t host = share.find('\\');
        share = host == std::string_view::npos ? std::string_view() : share.substr(host + 1);
        share = share.substr(0, share.find('\\'));
        if (SameWord(share, "pipe") || SameWord(share, "mailslot"))
            return true;
    }
    std::size_t start = rest.rfind('\\');
    start = start == std::string_view::npos ? 0 : start + 1;
    if (start == 0 && rest.size() >= 2 && IsLetter(rest[0]) && rest[1] == ':')
        start = 2; // C:NUL
    return IsDeviceWord(rest.substr(start));
}

} // namespace platform
