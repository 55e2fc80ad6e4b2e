/*
 * Plays the printer's side of the protocol: each frame goes in through handle and comes back as
 * timed reply parts plus notes on what happened. check judges the frame against the present state
 * and builds the normal reply without changing the printer; a configured override may then
 * replace, delay or drop that reply; accept records the frame only if it still counts as accepted.
 * A transfer runs from update mode through a header and its blocks in order to the end frame,
 * which returns the printer to normal mode.
 */
#include "Printer.h"

#include <algorithm>

namespace sim {
namespace {

constexpr std::uint32_t kBitsPerByte = 10; // start, 8 data, stop
const std::string kWrongModel = "XX000";

// High byte first: 01 2C gives 300.
int Big16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return (b[at] << 8) | b[at + 1];
}

} // namespace

// The text is exactly 19 characters, and copying by kIdentityLength leaves out its terminating
// NUL.
std::array<std::uint8_t, kIdentityLength> DefaultIdentity() {
    static const char kText[] = "PX410-SIM-000000001";
    std::array<std::uint8_t, kIdentityLength> identity{};
    std::copy(kText, kText + kIdentityLength, identity.begin());
    return identity;
}

// Wraps at 65536 to compare with the 16-bit sum in the header. It covers all 1020 data bytes of
// each block, including whatever the sender filled the last one up with.
std::uint16_t Printer::imageSum() const {
    std::uint16_t sum = 0;
    for (const std::uint8_t b : m_image)
        sum = static_cast<std::uint16_t>(sum + b);
    return sum;
}

std::vector<std::uint8_t> Printer::check(const Frame& frame, Response& r) const {
    const auto& b = frame.bytes;
    const std::vector<std::uint8_t> nak1{kNak, 0x01};
    r.valid = true;
    switch (frame.kind) {
    case FrameKind::Identify: {
        std::vector<std::uint8_t> reply(kIdentifyReplyLength, 0);
        reply[0] = kAck;
        std::copy(m_config.modelCode.begin(), m_config.modelCode.end(), reply.begin() + 1);
        return reply;
    }
    case FrameKind::Version: {
        std::vector<std::uint8_t> reply(kVersionReplyLength, 0);
        reply[0] = kAck;
        std::copy(m_config.versionText.begin(), m_config.versionText.end(), reply.begin() + 1);
        std::copy(m_config.identity.begin(), m_config.identity.end(), reply.begin() + 12);
        return reply;
    }
    case FrameKind::Speed: {
        std::vector<std::uint8_t> reply(kSpeedReplyLength, '0');
        reply[0] = kAck;
        reply[10] = m_config.speedByte;
        reply[11] = 0;
        return reply;
    }
    // FS with two code bytes, 19 identity bytes and a check byte make up the 23. The check byte is
    // the XOR of the 22 before it; the identity is compared first, so its note wins when both are
    // wrong.
    case FrameKind::UpdateMode: {
        std::uint8_t x = 0;
        for (std::size_t i = 0; i + 1 < kUpdateModeLength; ++i)
            x ^= b[i];
        if (!std::equal(m_config.identity.begin(), m_config.identity.end(), b.begin() + 3)) {
            r.valid = false;
            r.note = "identity differs from the printer's";
        } else if (x != b[kUpdateModeLength - 1]) {
            r.valid = false;
            r.note = "bad check byte";
        }
        return {static_cast<std::uint8_t>(r.valid ? kAck : kNak)};
    }
    case FrameKind::Header:
        if (Big16(b, 1) == 0) {
            r.valid = false;
            r.note = "block count 0";
            return nak1;
        }
        return {kAck};
    case FrameKind::Block: {
        // Set before the tests, so that handle can match an override by index even for a refused
        // block.
        r.index = Big16(b, 1);
        // All 1024 bytes, checksum included, must add up to 0 modulo 256: if the first 1023 give
        // 34 hex, the last has to be CC.
        std::uint8_t sum = 0;
        for (const std::uint8_t x : b)
            sum = static_cast<std::uint8_t>(sum + x);
        if (sum != 0) {
            r.valid = false;
            r.note = "bad checksum";
        } else if (!m_haveHeader) {
            r.valid = false;
            r.note = "block before any header";
        } else if (r.index >= m_blockCount) {
            // This limit also keeps the copy in accept within m_image.
            r.valid = false;
            r.note = "index beyond the block count " + std::to_string(m_blockCount);
        } else if (r.index == m_nextIndex - 1) {
            r.note = "repeat of the last block"; // the ACK was lost: take it again
        } else if (r.index != m_nextIndex) {
            r.valid = false;
            r.note = "out of order: expected block " + std::to_string(m_nextIndex);
        }
        return r.valid ? std::vector<std::uint8_t>{kAck} : nak1;
    }
    case FrameKind::End: {
        if (b[1] != 0 || b[2] != 0) {
            r.valid = false;
            r.note = "end frame not ETX 00 00";
            return nak1;
        }
        if (!m_haveHeader) {
            r.valid = false;
            r.note = "end before any header";
            return nak1;
        }
        // A broken image is not worth a retry: the printer gives up on the transfer.
        if (m_nextIndex != m_blockCount) {
            r.valid = false;
            r.note = "image incomplete: " + std::to_string(m_nextIndex) + " of " +
                     std::to_string(m_blockCount) + " blocks";
            return {kNak, 0x04};
        }
        if (imageSum() != m_headerSum) {
            r.valid = false;
            r.note = "image sum " + std::to_string(imageSum()) + " differs from the header's " +
                     std::to_string(m_headerSum);
            return {kNak, 0x04};
        }
        return {kAck};
    }
    }
    return {};
}

void Printer::accept(const Frame& frame, Response& r) {
    const auto& b = frame.bytes;
    switch (frame.kind) {
    case FrameKind::UpdateMode:
        m_updateMode = true;
        m_haveHeader = false;
        break;
    case FrameKind::Header:
        m_haveHeader = true;
        m_complete = false;
        m_blockCount = Big16(b, 1);
        m_headerSum = static_cast<std::uint16_t>(Big16(b, 3));
        m_nextIndex = 0;
        // Sized for the whole transfer at once, so each block can be copied to its own place: 3
        // blocks make 3060 bytes, and block 2 starts at 2040.
        m_image.assign(static_cast<std::size_t>(m_blockCount) * kBlockDataLength, kImagePad);
        ++m_imageChanges;
        break;
    case FrameKind::Block:
        std::copy(b.begin() + 3, b.begin() + 3 + kBlockDataLength,
                  m_image.begin() + static_cast<long>(r.index) * kBlockDataLength);
        ++m_imageChanges;
        m_nextIndex = r.index + 1;
        break;
    case FrameKind::End:
        m_complete = true;
        r.completed = true;
        // The new firmware starts: the printer talks the normal protocol again.
        m_updateMode = false;
        m_haveHeader = false;
        break;
    default:
        break;
    }
}

// The first match in configured order wins, and count 0 means no limit. An entry that is used up
// is passed over, so a later one for the same frame can take its turn. The result points into
// m_config, because handle counts the use there.
ReplyOverride* Printer::findOverride(FrameKind kind, int index) {
    for (auto& o : m_config.overrides)
        if (o.frame.matches(kind, index) && (o.count == 0 || o.used < o.count))
            return &o;
    return nullptr;
}

Response Printer::handle(const Frame& frame, std::uint32_t baud) {
    Response r;
    std::vector<std::uint8_t> reply = check(frame, r);
    // r.valid tells whether the frame was right, accepted whether the printer acts on it. An
    // override can turn accepted off but not on.
    bool accepted = r.valid;
    std::chrono::milliseconds extraDelay{0};
    ReplyOverride* o = findOverride(frame.kind, r.index);
    if (o != nullptr) {
        ++o->used;
        switch (o->reply) {
        // accepted is left alone: the printer takes a good frame though its ACK never arrives, and
        // a block sent again then meets the repeat case in check.
        case ReplyKind::Silence:
            reply.clear();
            r.override = "silence";
            break;
        case ReplyKind::Disconnect:
            reply.clear();
            r.disconnect = true;
            r.override = "disconnect";
            break;
        case ReplyKind::Slow:
            extraDelay = o->delay;
            r.override = "slow";
            break;
        case ReplyKind::WrongModel:
            std::copy(kWrongModel.begin(), kWrongModel.end(), reply.begin() + 1);
            r.override = "wrong_model";
            break;
        case ReplyKind::Split:
            reply = {kNak, 0x02};
            accepted = false;
            r.override = "split";
            break;
        case ReplyKind::Bytes:
            reply = o->bytes;
            accepted = accepted && reply[0] == kAck;
            r.override = "bytes";
            break;
        default: // the fixed ACK and NAK forms
            reply = FixedReplyBytes(o->reply);
            accepted = accepted && reply[0] == kAck;
            r.override = ToHex(reply.data(), reply.size());
            break;
        }
        // What a NAK 3 or NAK 4 tells the tool to do, the printer does too.
        if (!accepted && reply.size() == 2 && reply[0] == kNak && m_haveHeader &&
            (frame.kind == FrameKind::Block || frame.kind == FrameKind::End)) {
            // Blocks are expected from 0 again, under the same header.
            if (reply[1] == 0x03)
                m_nextIndex = 0;
            else if (reply[1] == 0x04)
                m_haveHeader = false;
        }
    }
    if (accepted)
        accept(frame, r);

    if (!reply.empty()) {
        // The frame and the reply both cross the line at its speed before the tool sees the
        // reply, and the printer takes its own time in between.
        const std::size_t bytes = frame.bytes.size() + reply.size();
        // Ten bits a byte, rounded up to whole milliseconds: a block and its one-byte ACK are 1025
        // bytes, which at 9600 baud take 1067.7 and so count as 1068 ms. A baud of 0 is treated as
        // 1 to avoid dividing by zero.
        const auto lineMs = std::chrono::milliseconds(
            (bytes * kBitsPerByte * 1000 + std::max<std::uint32_t>(baud, 1) - 1) /
            std::max<std::uint32_t>(baud, 1));
        const auto at = lineMs + m_config.latency + extraDelay;
        if (o != nullptr && o->reply == ReplyKind::Split) {
            r.parts.push_back({at, {reply[0]}});
            r.parts.push_back({at + o->gap, {reply[1]}});
        } else {
            r.parts.push_back({at, reply});
        }
    }
    return r;
}

} // namespace sim
