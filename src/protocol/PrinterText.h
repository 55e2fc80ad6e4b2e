// Text from the printer (its version) is in Windows code page 1252.
#pragma once

#include "protocol/Frames.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

// UTF-8 for `length` bytes of Windows-1252 text. Bytes with no character in that code page
// (0x81, 0x8D, 0x8F, 0x90, 0x9D) become U+FFFD; every other byte is one character, controls
// included, so nothing is lost or merged.
std::string Windows1252ToUtf8(const std::uint8_t* bytes, std::size_t length);

// A version as the printer sent it (up to its first zero byte), in UTF-8.
std::string VersionText(const std::array<std::uint8_t, kVersionLength>& version);
