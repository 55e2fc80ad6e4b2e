// The version, identify and speed replies read at fixed offsets whatever the printer sent:
// short replies must read as the cleared zeros, and the copies must stay inside their targets.
#include "LinkReply.h"
#include "protocol/Frames.h"

#include <array>
#include <cstring>
#include <memory>

namespace {
// The byte areas an identification uses, as a session holds them.
std::uint8_t ReplyBuffer[kBufferSize];
std::uint8_t DetectedVersion[kVersionLength + 1];
std::uint8_t PrinterIdentity[kIdentityLength];
} // namespace

namespace {

using fuzz::Check;

constexpr std::uint8_t kUnwritten = 0xEE; // pre-fill that shows whether a byte was written

// Exactly as much room as ReceiveReply asks of its caller, so ASan sees any read past it.
std::unique_ptr<std::uint8_t[]> TightArea() {
    auto area = std::make_unique<std::uint8_t[]>(kChunkMax);
    std::memset(area.get(), 0xA5, kChunkMax); // stands for whatever an earlier reply left
    return area;
}

struct Copied {
    // Heap blocks of the exact sizes the tool's own targets have, so ASan sees a write past them.
    std::unique_ptr<std::uint8_t[]> version = std::make_unique<std::uint8_t[]>(kVersionLength + 1);
    std::unique_ptr<std::uint8_t[]> identity = std::make_unique<std::uint8_t[]>(kIdentityLength);
};

Copied CopyChecked(const std::uint8_t* area) {
    Copied out;
    std::memset(out.version.get(), kUnwritten, kVersionLength);
    out.version[kVersionLength] = 0;
    std::memset(out.identity.get(), kUnwritten, kIdentityLength);
    CopyVersionReply(area, out.version.get(), out.identity.get());
    Check(out.version[kVersionLength] == 0, "the version's last byte stays 0");
    Check(std::memcmp(out.version.get(), area + kVersionReplyVersionAt, kVersionLength) == 0,
          "version is bytes 1-9");
    Check(std::memcmp(out.identity.get(), area + kVersionReplyIdentityAt, kIdentityLength) == 0,
          "identity is bytes 12-30");
    return out;
}

bool SameCopy(const Copied& a, const Copied& b) {
    return std::memcmp(a.version.get(), b.version.get(), kVersionLength + 1) == 0 &&
           std::memcmp(a.identity.get(), b.identity.get(), kIdentityLength) == 0;
}

// Copies, identify and speed answers of one reply area, checked against its bytes.
void CheckArea(std::uint8_t* area, const std::uint8_t* data, std::size_t length) {
    const Copied copied = CopyChecked(area);
    // Against the chunk itself: what the printer did not send reads as 0.
    for (std::size_t i = 0; i < kVersionLength; ++i)
        Check(copied.version[i] == fuzz::ChunkByte(data, length, kVersionReplyVersionAt + i),
              "version byte from the chunk or 0");
    for (std::size_t i = 0; i < kIdentityLength; ++i)
        Check(copied.identity[i] == fuzz::ChunkByte(data, length, kVersionReplyIdentityAt + i),
              "identity byte from the chunk or 0");

    // Bytes 0, 10, 11 and 31 are not copied anywhere.
    constexpr std::array<std::size_t, 4> kOutside = {0, 10, 11, 31};
    for (const std::size_t at : kOutside)
        area[at] = static_cast<std::uint8_t>(~area[at]);
    Check(SameCopy(CopyChecked(area), copied), "only bytes 1-9 and 12-30 are copied");
    for (const std::size_t at : kOutside)
        area[at] = static_cast<std::uint8_t>(~area[at]);

    Check(ModelCodeMatches(area) == (std::memcmp(area + 1, kModelCode, kModelCodeLength) == 0),
          "model code is bytes 1-5");
    Check(SpeedReplyAllowsFast(area) == (area[kSpeedReplyFlagAt] == kSpeedReplyFast),
          "speed flag is byte 10");
    if (length <= kModelCodeLength)
        Check(!ModelCodeMatches(area), "a short identify reply never matches");
    if (length <= kSpeedReplyFlagAt)
        Check(!SpeedReplyAllowsFast(area), "a short speed reply never allows 115200");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::uint16_t length = fuzz::LayChunk(ReplyBuffer, data, size);
    CheckArea(ReplyBuffer, data, length);

    // The tool's own targets: the terminating zero survives.
    CopyVersionReply(ReplyBuffer, DetectedVersion, PrinterIdentity);
    Check(DetectedVersion[kVersionLength] == 0, "DetectedVersion stays 0-terminated");
    Check(std::strlen(reinterpret_cast<const char*>(DetectedVersion)) <= kVersionLength,
          "DetectedVersion reads as text of at most 9 characters");

    const auto tight = TightArea();
    fuzz::LayChunk(tight.get(), data, size);
    CheckArea(tight.get(), data, length);

    // A time-out in place of the reply: "99999" and zeros, no model, no speed.
    fuzz::LayTimeout(ReplyBuffer);
    std::array<std::uint8_t, kTimeoutFillBytes> fill{};
    fill.fill(kTimeoutFill);
    CheckArea(ReplyBuffer, fill.data(), fill.size());
    return 0;
}
