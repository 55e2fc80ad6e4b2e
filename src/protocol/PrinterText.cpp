/*
 * Turns code page bytes into UTF-8 one at a time: a byte in 0x80-0x9F takes its code point from
 * the table, any other byte is its own code point, and the encoder appends the result.
 */
#include "protocol/PrinterText.h"

#include <algorithm>

namespace {

// 0x80-0x9F; the rest of the code page is Latin-1.
constexpr char16_t kHigh[32] = {
    0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, // 0x80
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, // 0x88
    0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, // 0x90
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178, // 0x98
};

void AppendUtf8(char16_t c, std::string& out) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        // Three bytes, needed for table entries such as 0x20AC, which becomes E2 82 AC.
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

} // namespace

std::string Windows1252ToUtf8(const std::uint8_t* bytes, std::size_t length) {
    std::string out;
    // Only a first guess: table characters can take three bytes, and the string then grows by
    // itself.
    out.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint8_t b = bytes[i];
        AppendUtf8(b >= 0x80 && b < 0xA0 ? kHigh[b - 0x80] : char16_t{b}, out);
    }
    return out;
}

std::string VersionText(const std::array<std::uint8_t, kVersionLength>& version) {
    // With no zero byte, find returns the end and the whole array is text.
    const auto end = std::find(version.begin(), version.end(), 0);
    return Windows1252ToUtf8(version.data(), static_cast<std::size_t>(end - version.begin()));
}
