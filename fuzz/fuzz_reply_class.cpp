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

// The printer's answers to a header, block or end frame, as its protocol lists them: two bytes,
// and the word the tool's trace uses for each. Written out from that list, not from the code.
struct Answer {
    std::uint8_t first;
    std::uint8_t second;
    ReplyClass meaning;
    const char* word;
};
constexpr Answer kAnswers[] = {
    {0x06, 0x00, ReplyClass::Ack, "ACK"},    // accepted
    {0x15, 0x01, ReplyClass::Nak1, "NAK 1"}, // resend the frame
    {0x15, 0x02, ReplyClass::Nak2, "NAK 2"}, // resend the frame
    {0x15, 0x03, ReplyClass::Nak3, "NAK 3"}, // start again at block 0
    {0x15, 0x04, ReplyClass::Nak4, "NAK 4"}, // give up
};
constexpr Answer kUnrecognised{0, 0, ReplyClass::Unrecognised, "unrecognised"};
constexpr Answer kNoReply{0, 0, ReplyClass::NoReply, "no reply"};

// What the reply area holds after a read of `length` bytes: the listed answer its first two
// bytes spell (the area is cleared before each read, so a lone 06 reads as 06 00), else
// unrecognised when anything came and no reply when nothing did.
const Answer& Expected(const std::uint8_t* area, std::uint16_t length) {
    for (const Answer& a : kAnswers)
        if (area[0] == a.first && area[1] == a.second)
            return a;
    return length >= 1 ? kUnrecognised : kNoReply;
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
    const Answer& expected = Expected(area, length);
    Check(first == expected.meaning,
          "class follows bytes 0-1 and the length, as the list of answers says");
    Check(std::strcmp(ReplyClassName(first), expected.word) == 0, "the trace names the class");
    Check((first == ReplyClass::Ack) == (area[0] == 0x06 && area[1] == 0x00), "Ack iff 06 00");
    Check((first == ReplyClass::Nak4) == (area[0] == 0x15 && area[1] == 0x04), "Nak4 iff 15 04");
    return first;
}

// Exactly as much room as ReceiveReply asks of its caller, so ASan sees any read past it.
std::unique_ptr<std::uint8_t[]> TightArea() {
    auto area = std::make_unique<std::uint8_t[]>(kChunkMax);
    std::memset(area.get(), 0xA5, kChunkMax); // stands for whatever an earlier reply left
    return area;
}

} // namespace

// Once, every pair of leading bytes, after a chunk of two bytes and after a read that returned
// nothing: the whole list is met whatever the fuzzer comes up with.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    for (unsigned pair = 0; pair <= 0xFFFF; ++pair) {
        const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(pair >> 8),
                                       static_cast<std::uint8_t>(pair & 0xFF)};
        const std::uint16_t length = fuzz::LayChunk(ReplyBuffer, bytes, sizeof bytes);
        const ReplyClass read = ClassifyChecked(ReplyBuffer, length);
        Check(ClassifyChecked(ReplyBuffer, 0) ==
                  (read == ReplyClass::Unrecognised ? ReplyClass::NoReply : read),
              "nothing read: the pair left in the area decides, or no reply");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A chunk, in the tool's own reply area and in a tight one: same class.
    const std::uint16_t length = fuzz::LayChunk(ReplyBuffer, data, size);
    const ReplyClass inShared = ClassifyChecked(ReplyBuffer, length);
    const auto tight = TightArea();
    fuzz::LayChunk(tight.get(), data, size);
    Check(ClassifyChecked(tight.get(), length) == inShared, "class independent of the area");

    // A lone ACK reads as ACK 00 because the area was cleared.
    if (length == 1 && data[0] == 0x06)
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
