// Cuts the printer's input stream into frames, however the network split it. Pure code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

inline constexpr std::uint8_t kEsc = 0x1B;
inline constexpr std::uint8_t kFs = 0x1C;
inline constexpr std::uint8_t kSoh = 0x01;
inline constexpr std::uint8_t kStx = 0x02;
inline constexpr std::uint8_t kEtx = 0x03;
inline constexpr std::uint8_t kAck = 0x06;
inline constexpr std::uint8_t kNak = 0x15;

inline constexpr std::uint8_t kIdentifyCode = 0xC3;    // ESC C3
inline constexpr std::uint8_t kVersionCode = 0xC7;     // ESC C7
inline constexpr std::uint8_t kSpeedCode = 0xE5;       // ESC E5
inline constexpr std::uint8_t kUpdateModeCode1 = 0x4D; // FS 4D C7 ...
inline constexpr std::uint8_t kUpdateModeCode2 = 0xC7;

inline constexpr std::size_t kIdentityLength = 19;
inline constexpr std::size_t kVersionTextMax = 9; // bytes 1-9 of the version reply
inline constexpr std::size_t kBlockDataLength = 1020;
inline constexpr std::size_t kUpdateModeLength = 23;
inline constexpr std::size_t kHeaderLength = 5;
inline constexpr std::size_t kBlockLength = 1024;
inline constexpr std::size_t kEndLength = 3;

enum class FrameKind { Identify, Version, Speed, UpdateMode, Header, Block, End };

std::string KindName(FrameKind kind);

struct Frame {
    FrameKind kind = FrameKind::Identify;
    std::vector<std::uint8_t> bytes;
};

class FrameAssembler {
public:
    void push(const std::uint8_t* data, std::size_t n);

    // The next complete frame, read under the given mode; nothing while the buffered bytes do
    // not yet make one. Bytes that cannot start a frame are skipped (see takeSkipped).
    std::optional<Frame> next(bool updateMode);

    // Bytes skipped since the last call.
    std::vector<std::uint8_t> takeSkipped();

    // Bytes of an unfinished frame; dropPartial() throws them away and returns them.
    std::size_t pending() const { return m_buffer.size(); }
    std::vector<std::uint8_t> dropPartial();

private:
    std::vector<std::uint8_t> m_buffer;
    std::vector<std::uint8_t> m_skipped;
};

} // namespace sim
