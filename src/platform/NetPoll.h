// The one translation between Net's waits and a system's poll entries, for the two files of
// platform/Net.h: pollfd and WSAPOLLFD have the same three fields, and each system names its own
// event bits.
#pragma once

#include "platform/Net.h"

#include <cstddef>
#include <vector>

namespace platform::net {

struct PollBits {
    short read;  // data to read
    short write; // room to write
    short error;
    short hangUp;
    short invalid; // not an open socket
};

// Fills one Entry per wait, calls `systemPoll(entries, n)` and reads the answer back into the
// waits. Returns what systemPoll returned.
template <class Entry, class SystemPoll>
int PollWith(Wait* waits, std::size_t n, const PollBits& bits, SystemPoll systemPoll) {
    std::vector<Entry> entries(n);
    for (std::size_t i = 0; i < n; ++i) {
        entries[i].fd = static_cast<decltype(entries[i].fd)>(waits[i].socket);
        entries[i].events = static_cast<short>((waits[i].wantRead ? bits.read : 0) |
                                               (waits[i].wantWrite ? bits.write : 0));
        entries[i].revents = 0;
    }
    const int r = systemPoll(entries.data(), n);
    for (std::size_t i = 0; i < n; ++i) {
        const short ev = r > 0 ? entries[i].revents : 0;
        waits[i].failed = (ev & (bits.error | bits.hangUp | bits.invalid)) != 0;
        waits[i].readable = (ev & (bits.read | bits.error | bits.hangUp)) != 0;
        waits[i].writable = (ev & bits.write) != 0;
    }
    return r;
}

} // namespace platform::net
