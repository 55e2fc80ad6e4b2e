// The speeds a local serial port may be set to; configure() refuses any other. One list for the
// tty and its Windows twin, so that both offer the same. And how long a write may take at them.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>

namespace ports {

inline constexpr std::uint32_t kLineSpeeds[] = {1200,  2400,  4800,   9600,  19200,
                                                38400, 57600, 115200, 230400};

constexpr bool IsLineSpeed(std::uint32_t baud) {
    return std::find(std::begin(kLineSpeeds), std::end(kLineSpeeds), baud) != std::end(kLineSpeeds);
}

// How long `bytes` take on the line at `baud`, 10 bits a byte, rounded up; an unknown speed
// counts as the slowest offered.
constexpr std::chrono::milliseconds LineTime(std::size_t bytes, std::uint32_t baud) {
    const std::uint64_t bitsPerSecond = IsLineSpeed(baud) ? baud : kLineSpeeds[0];
    const std::uint64_t ms = (std::uint64_t{bytes} * 10 * 1000 + bitsPerSecond - 1) / bitsPerSecond;
    return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

// What a write may take beyond the line time of its bytes: the driver, the USB adapter and a
// busy machine. Far below the printer's reply wait, far above what a healthy line needs.
inline constexpr std::chrono::milliseconds kWriteMargin{2000};

// The longest a local port waits for `bytes` to leave at `baud`. A device that stops taking
// bytes (a stalled USB adapter, a virtual port with nobody on the far side) fails the write by
// then.
constexpr std::chrono::milliseconds WriteLimit(std::size_t bytes, std::uint32_t baud) {
    return kWriteMargin + LineTime(bytes, baud);
}

// How long a write waits before it looks again whether the `queued` bytes the driver still
// holds have left: about their line time, so a healthy line is not kept waiting, from 1 to 20 ms.
constexpr std::chrono::milliseconds DrainStep(std::size_t queued, std::uint32_t baud) {
    return std::clamp(LineTime(queued, baud), std::chrono::milliseconds(1),
                      std::chrono::milliseconds(20));
}

} // namespace ports
