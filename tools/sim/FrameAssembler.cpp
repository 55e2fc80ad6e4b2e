/*
 * Collects incoming bytes in one buffer and cuts whole frames from its front, the opening bytes
 * deciding the kind and the kind its fixed length. The caller pushes whatever arrived, then calls
 * next until it returns nothing; an incomplete frame stays buffered for the next push. Bytes that
 * cannot start a frame move to a second buffer, which takeSkipped empties. The mode is given with
 * each call to next, so after a frame that switches it, the caller must pass the new mode before
 * taking the following one.
 */
#include "FrameAssembler.h"

namespace sim {

std::string KindName(FrameKind kind) {
    switch (kind) {
    case FrameKind::Identify:
        return "identify";
    case FrameKind::Version:
        return "version";
    case FrameKind::Speed:
        return "speed";
    case FrameKind::UpdateMode:
        return "update_mode";
    case FrameKind::Header:
        return "header";
    case FrameKind::Block:
        return "block";
    case FrameKind::End:
        return "end";
    }
    return "?";
}

void FrameAssembler::push(const std::uint8_t* data, std::size_t n) {
    m_buffer.insert(m_buffer.end(), data, data + n);
}

std::optional<Frame> FrameAssembler::next(bool updateMode) {
    while (!m_buffer.empty()) {
        const std::uint8_t first = m_buffer[0];
        std::size_t length = 0;
        FrameKind kind = FrameKind::Identify;
        bool skip = false;
        // The two modes share no start bytes: ESC and FS are skipped in update mode, STX, SOH and
        // ETX outside it.
        if (updateMode) {
            if (first == kStx) {
                kind = FrameKind::Header;
                length = kHeaderLength;
            } else if (first == kSoh) {
                kind = FrameKind::Block;
                length = kBlockLength;
            } else if (first == kEtx) {
                kind = FrameKind::End;
                length = kEndLength;
            } else {
                skip = true;
            }
        } else if (first == kEsc) {
            if (m_buffer.size() < 2)
                return std::nullopt;
            length = 2;
            switch (m_buffer[1]) {
            case kIdentifyCode:
                kind = FrameKind::Identify;
                break;
            case kVersionCode:
                kind = FrameKind::Version;
                break;
            case kSpeedCode:
                kind = FrameKind::Speed;
                break;
            default:
                // Only the ESC is dropped, and the byte after it is tried as a start of its own:
                // ESC ESC C3 skips one byte and then yields an identify frame.
                skip = true;
            }
        } else if (first == kFs) {
            kind = FrameKind::UpdateMode;
            length = kUpdateModeLength;
            // The two code bytes are checked as they come, so a stray FS costs one byte.
            if (m_buffer.size() >= 2 && m_buffer[1] != kUpdateModeCode1)
                skip = true;
            else if (m_buffer.size() >= 3 && m_buffer[2] != kUpdateModeCode2)
                skip = true;
        } else {
            skip = true;
        }
        if (skip) {
            m_skipped.push_back(first);
            m_buffer.erase(m_buffer.begin());
            continue;
        }
        // Tested after the skip, so a wrong code byte is noticed without waiting for all 23 bytes
        // of an update mode frame.
        if (m_buffer.size() < length)
            return std::nullopt;
        Frame frame{kind, std::vector<std::uint8_t>(m_buffer.begin(),
                                                    m_buffer.begin() + static_cast<long>(length))};
        m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<long>(length));
        return frame;
    }
    return std::nullopt;
}

std::vector<std::uint8_t> FrameAssembler::takeSkipped() {
    std::vector<std::uint8_t> out;
    out.swap(m_skipped);
    return out;
}

std::vector<std::uint8_t> FrameAssembler::dropPartial() {
    std::vector<std::uint8_t> out;
    out.swap(m_buffer);
    return out;
}

} // namespace sim
