/*
 * Turns update steps into the exact bytes sent to the printer and reads its answers back. The
 * builders fill a buffer the caller owns, and where a frame ends in a check byte, that byte is
 * computed last from the bytes already in place. Most reply readers use fixed offsets without a
 * length, so the caller's reply area must be large enough and cleared before each read. The trace
 * text is derived from the same lengths and codes the builders use, so both must change together.
 */
#include "Frames.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr std::uint8_t kIdentify = 0xC3;      // ESC code: who are you
constexpr std::uint8_t kVersion = 0xC7;       // ESC code: firmware version and identity
constexpr std::uint8_t kSpeed = 0xE5;         // ESC code: fastest speed for the update
constexpr std::uint8_t kUpdateMode = 'M';     // FS 'M' ...: enter update mode
constexpr std::uint8_t kUpdateModeKey = 0xC7; // ... followed by this byte and the identity
// Index of the last byte, 22, and also the number of bytes the check covers (0-21).
constexpr std::size_t kUpdateModeCheckAt = kUpdateModeCommandLength - 1;
constexpr std::size_t kBlockChecksumAt = kBlockFrameLength - 1;

// NAK replies: NAK and a reason byte.
constexpr std::uint8_t kNakReason1 = 0x01;
constexpr std::uint8_t kNakReason2 = 0x02;
constexpr std::uint8_t kNakReason3 = 0x03;
constexpr std::uint8_t kNakReason4 = 0x04;

// High byte first whatever the host's byte order: 0x0102 goes out as 01 02.
std::size_t PutBigEndian16(std::uint8_t* out, std::uint16_t value) {
    out[0] = static_cast<std::uint8_t>(value >> 8);
    out[1] = static_cast<std::uint8_t>(value & 0xFF);
    return 2;
}

} // namespace

std::size_t BuildIdentifyCommand(std::uint8_t* out) {
    out[0] = ESC;
    out[1] = kIdentify;
    return kIdentifyCommandLength;
}

std::size_t BuildVersionQuery(std::uint8_t* out) {
    out[0] = ESC;
    out[1] = kVersion;
    return kVersionQueryLength;
}

std::size_t BuildSpeedQuery(std::uint8_t* out) {
    out[0] = ESC;
    out[1] = kSpeed;
    return kSpeedQueryLength;
}

// `identity` must supply 19 bytes, with no terminator needed; they land in bytes 3-21. The check
// byte has to come after them, because it is computed from `out` itself.
std::size_t BuildUpdateModeCommand(std::uint8_t* out, const std::uint8_t* identity) {
    out[0] = FS;
    out[1] = kUpdateMode;
    out[2] = kUpdateModeKey;
    std::memcpy(out + 3, identity, kIdentityLength);
    out[kUpdateModeCheckAt] = UpdateModeCheckByte(out);
    return kUpdateModeCommandLength;
}

// The count field is 16 bits while BlockCount returns 32, so the caller must keep the count within
// 65535.
std::size_t BuildHeaderFrame(std::uint8_t* out, std::uint16_t blockCount, std::uint16_t imageSum) {
    out[0] = STX;
    PutBigEndian16(out + 1, blockCount);
    PutBigEndian16(out + 3, imageSum);
    return kHeaderFrameLength;
}

// Always copies 1020 bytes, so a short last block must be padded before it gets here.
std::size_t BuildBlockFrame(std::uint8_t* out, std::uint16_t index, const std::uint8_t* data) {
    out[0] = SOH;
    PutBigEndian16(out + 1, index);
    std::memcpy(out + 3, data, kBlockDataLength);
    out[kBlockChecksumAt] = BlockChecksum(out);
    return kBlockFrameLength;
}

std::size_t BuildEndFrame(std::uint8_t* out) {
    out[0] = ETX;
    out[1] = 0x00;
    out[2] = 0x00;
    return kEndFrameLength;
}

std::uint8_t UpdateModeCheckByte(const std::uint8_t* frame) {
    std::uint8_t check = 0;
    for (std::size_t i = 0; i < kUpdateModeCheckAt; ++i) {
        check ^= frame[i];
    }
    return check;
}

std::uint8_t BlockChecksum(const std::uint8_t* frame) {
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < kBlockChecksumAt; ++i) {
        sum = static_cast<std::uint8_t>(sum + frame[i]);
    }
    // The two's complement of the sum: 0x01 gives 0xFF, and a sum of 0 gives 0x100, which the cast
    // cuts to 0.
    return static_cast<std::uint8_t>(0x100 - sum);
}

std::uint16_t ImageSum(const std::uint8_t* image, std::size_t length) {
    std::uint16_t sum = 0;
    for (std::size_t i = 0; i < length; ++i) {
        // The cast wraps at 65536: 258 bytes of 0xFF add up to 65790 and leave 254.
        sum = static_cast<std::uint16_t>(sum + image[i]);
    }
    return sum;
}

std::uint32_t BlockCount(std::uint32_t length) {
    // Rounds up: 1020 bytes need 1 block, 1021 need 2, and 0 need none.
    return length / kBlockDataLength + (length % kBlockDataLength != 0 ? 1 : 0);
}

// Reads two bytes whatever `length` says, so both must be readable even when nothing arrived.
ReplyClass ClassifyReply(const std::uint8_t* reply, std::uint16_t length) {
    // The reply area is cleared before each read, so a lone ACK reads as ACK 00.
    struct Known {
        std::uint8_t first;
        std::uint8_t second;
        ReplyClass result;
    };
    static constexpr Known kKnown[] = {
        {ACK, 0x00, ReplyClass::Ack},         {NAK, kNakReason4, ReplyClass::Nak4},
        {NAK, kNakReason1, ReplyClass::Nak1}, {NAK, kNakReason3, ReplyClass::Nak3},
        {NAK, kNakReason2, ReplyClass::Nak2},
    };
    for (const Known& known : kKnown) {
        if (reply[0] == known.first && reply[1] == known.second) {
            return known.result;
        }
    }
    // Length matters only when no pair matched: a lone NAK reads as NAK 00 and is Unrecognised,
    // while an empty, cleared reply is NoReply.
    return length >= 1 ? ReplyClass::Unrecognised : ReplyClass::NoReply;
}

bool ModelCodeMatches(const std::uint8_t* reply) {
    return std::memcmp(reply + 1, kModelCode, kModelCodeLength) == 0;
}

bool ReplyHoldsVersion(const std::uint8_t* reply, std::uint16_t length) {
    constexpr std::size_t kShortest = 8; // "02.10.00": what the version gates compare
    std::size_t text = 0;
    // The length test comes before the byte is read, so a truncated reply is never read past its
    // end.
    while (text < kVersionLength && kVersionReplyVersionAt + text < length &&
           reply[kVersionReplyVersionAt + text] != 0) {
        const std::uint8_t c = reply[kVersionReplyVersionAt + text];
        const bool digit = c >= '0' && c <= '9';
        // A dot may stand anywhere but first; how the dots are spaced is not checked.
        if (!digit && (c != '.' || text == 0))
            return false;
        ++text;
    }
    return text >= kShortest;
}

// Reads up to byte 30 of the reply. Neither copy is given a terminator, so a nine-character
// version fills its 9 bytes.
void CopyVersionReply(const std::uint8_t* reply, std::uint8_t* version, std::uint8_t* identity) {
    std::memcpy(version, reply + kVersionReplyVersionAt, kVersionLength);
    std::memcpy(identity, reply + kVersionReplyIdentityAt, kIdentityLength);
}

bool SpeedReplyAllowsFast(const std::uint8_t* reply) {
    return reply[kSpeedReplyFlagAt] == kSpeedReplyFast;
}

// Any flag byte other than '2', including the zero of a cleared reply area, selects the slower
// speed.
std::uint32_t TransferSpeed(const std::uint8_t* reply) {
    return SpeedReplyAllowsFast(reply) ? kFastTransferSpeed : kSafeTransferSpeed;
}

std::string DescribeFrame(const std::uint8_t* frame, std::size_t length) {
    auto hex = [](unsigned value) {
        char text[8];
        std::snprintf(text, sizeof text, "%02x", value);
        return std::string(text);
    };
    // Length is tested before any byte is touched, so an empty frame is safe to pass. The ESC
    // commands share length and first byte; only the second tells them apart.
    if (length == kIdentifyCommandLength && frame[0] == ESC && frame[1] == kIdentify)
        return "IdentifyCommand";
    if (length == kVersionQueryLength && frame[0] == ESC && frame[1] == kVersion)
        return "VersionQuery";
    if (length == kSpeedQueryLength && frame[0] == ESC && frame[1] == kSpeed)
        return "SpeedQuery";
    if (length == kUpdateModeCommandLength && frame[0] == FS)
        return "UpdateModeCommand";
    // The bytes are promoted to int before the shift, so 01 02 prints as 258.
    if (length == kHeaderFrameLength && frame[0] == STX)
        return "HeaderFrame blocks " + std::to_string(frame[1] << 8 | frame[2]) + " sum " +
               hex(frame[3]) + hex(frame[4]);
    if (length == kBlockFrameLength && frame[0] == SOH)
        return "BlockFrame " + std::to_string(frame[1] << 8 | frame[2]) + " checksum " +
               hex(frame[kBlockChecksumAt]);
    if (length == kEndFrameLength && frame[0] == ETX)
        return "EndFrame";
    return {};
}

const char* ReplyClassName(ReplyClass reply) {
    switch (reply) {
    case ReplyClass::Ack:
        return "ACK";
    case ReplyClass::Nak1:
        return "NAK 1";
    case ReplyClass::Nak2:
        return "NAK 2";
    case ReplyClass::Nak3:
        return "NAK 3";
    case ReplyClass::Nak4:
        return "NAK 4";
    case ReplyClass::Unrecognised:
        return "unrecognised";
    // Leaves the switch for the final return, which also covers a value outside the enumerators,
    // so the result is never null.
    case ReplyClass::NoReply:
        break;
    }
    return "no reply";
}
