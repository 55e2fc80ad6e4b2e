// Lays a received chunk into a reply area the way ReceiveReply does, so the harnesses hand the
// code under test the same bytes the tool's own callers do.
#pragma once

#include "link/PrinterLink.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fuzz {

// A broken invariant is a crash for libFuzzer: say which one, then abort.
inline void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// A chunk: bytes 0-999 cleared, then up to kChunkMax bytes at the start. Returns its length.
inline std::uint16_t LayChunk(std::uint8_t* area, const std::uint8_t* data, std::size_t size) {
    const std::size_t length = std::min(size, kChunkMax);
    std::memset(area, 0, kReplyClearBytes);
    if (length > 0)
        std::memcpy(area, data, length);
    return static_cast<std::uint16_t>(length);
}

// A time-out: bytes 0-999 cleared, then six '9' at the start. Returns 0.
inline std::uint16_t LayTimeout(std::uint8_t* area) {
    std::memset(area, 0, kReplyClearBytes);
    std::memset(area, kTimeoutFill, kTimeoutFillBytes);
    return 0;
}

// The byte a reply area holds at `at` after LayChunk of `data`: the chunk's, or a cleared zero.
inline std::uint8_t ChunkByte(const std::uint8_t* data, std::size_t length, std::size_t at) {
    return at < length ? data[at] : 0;
}

} // namespace fuzz
