// The speeds a local serial port may be set to; configure() refuses any other. One list for the
// tty and its Windows twin, so that both offer the same.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace ports {

inline constexpr std::uint32_t kLineSpeeds[] = {1200,  2400,  4800,   9600,  19200,
                                                38400, 57600, 115200, 230400};

constexpr bool IsLineSpeed(std::uint32_t baud) {
    return std::find(std::begin(kLineSpeeds), std::end(kLineSpeeds), baud) != std::end(kLineSpeeds);
}

} // namespace ports
