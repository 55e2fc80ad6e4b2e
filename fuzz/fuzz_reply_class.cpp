// ClassifyReply on every reply the link can hand over: a chunk of 1..1200 bytes, a time-out
// ("999999"), and a 0-length return with no port open, which leaves the last reply in place.
#include "LinkReply.h"
#include "protocol/Frames.h"

#include <array>
#include <cstring>
#include <memory>

namespace {
// The reply area an exchange uses, as a session holds it.
std::uint8_t ReplyBuffer[kBufferSize];
} // namespace

namespace {

using fuzz::Check;

// What the two leading bytes and the length make of a reply, from the protocol's table.
ReplyClass Expected(const std::uint8_t* area, std::uint16_t length) {
    if (area[0] == ACK && area[1] == 0x00)
        return ReplyClass::Ack;
    if (area[0] == NAK) {
        switch (area[1]) {
        case 0x01:
            return ReplyClass::Nak1;
        case 0x02:
            return ReplyClass::Nak2;
        case 0x03:
            return ReplyClass::Nak3;
        case 0x04:
            return ReplyClass::Nak4;
        default:
            break;
        }
    }
    return length >= 1 ? ReplyClass::Unrecognised : ReplyClass::NoReply;
}

bool Known(ReplyClass c) {
    switch (c) {
    case ReplyClass::Ack:
    case ReplyClass::Nak1:
    case ReplyClass::Nak2:
    case ReplyClass::Nak3:
    case ReplyClass::Nak4:
    case ReplyClass::Unrecognised:
    case ReplyClass::NoReply:
        return true;
    }
    return false;
}

// Classifies twice and checks the answer against the table; the area must not change.
ReplyClass ClassifyChecked(const std::uint8_t* area, std::uint16_t length) {
    std::array<std::uint8_t, kChunkMax> before{};
    std::memcpy(before.data(), area, before.size());
    const ReplyClass first = ClassifyReply(area, length);
    Check(Known(first), "result is one of the reply classes");
    Check(ClassifyReply(area, length) == first, "same reply, same class");
    Check(std::memcmp(before.data(), area, before.size()) == 0, "the reply area is only read");
    Check(first == Expected(area, length), "class follows bytes 0-1 and the length");
    Check((first == ReplyClass::Ack) == (area[0] == ACK && area[1] == 0x00), "Ack iff 06 00");
    return first;
}

// Exactly as much room as ReceiveReply asks of its caller, so ASan sees any read past it.
std::unique_ptr<std::uint8_t[]> TightArea() {
    auto area = std::make_unique<std::uint8_t[]>(kChunkMax);
    std::memset(area.get(), 0xA5, kChunkMax); // stands for whatever an earlier reply left
    return area;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A chunk, in the tool's own reply area and in a tight one: same class.
    const std::uint16_t length = fuzz::LayChunk(ReplyBuffer, data, size);
    const ReplyClass inShared = ClassifyChecked(ReplyBuffer, length);
    const auto tight = TightArea();
    fuzz::LayChunk(tight.get(), data, size);
    Check(ClassifyChecked(tight.get(), length) == inShared, "class independent of the area");

    // A lone ACK reads as ACK 00 because the area was cleared.
    if (length == 1 && data[0] == ACK)
        Check(inShared == ReplyClass::Ack, "a lone ACK is an Ack");
    // Only a 0 length can mean no reply.
    if (length >= 1)
        Check(inShared != ReplyClass::NoReply, "a chunk is never NoReply");

    // Bytes after the first two never matter.
    if (length > 2) {
        tight[2] = static_cast<std::uint8_t>(~tight[2]);
        tight[length - 1] = static_cast<std::uint8_t>(~tight[length - 1]);
        Check(ClassifyChecked(tight.get(), length) == inShared, "bytes 2.. play no part");
    }

    // No port open: 0 returned, the area still holds this chunk. NoReply unless bytes 0-1 match.
    ClassifyChecked(ReplyBuffer, 0);

    // A time-out: "999999" matches nothing.
    fuzz::LayTimeout(ReplyBuffer);
    Check(ClassifyChecked(ReplyBuffer, 0) == ReplyClass::NoReply, "a time-out is NoReply");
    return 0;
}
