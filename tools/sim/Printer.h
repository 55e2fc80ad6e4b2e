// The printer's protocol state machine: what it answers to each frame and what it keeps
// (normal or update mode, the transfer, the received image). No sockets and no clock: the
// caller says the line speed and schedules the reply parts.
#pragma once

#include "FrameAssembler.h"
#include "Scenario.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

inline constexpr std::uint8_t kDefaultSpeedByte = '2'; // takes the transfer at 115200 bit/s
inline constexpr char kDefaultVersion[] = "02.10.00";
inline constexpr char kDefaultModel[] = "PX410";
inline constexpr std::size_t kIdentifyReplyLength = 16;
inline constexpr std::size_t kVersionReplyLength = 32;
inline constexpr std::size_t kSpeedReplyLength = 12;
inline constexpr std::uint8_t kImagePad = 0xFF; // bytes of a block never received
inline constexpr std::uint32_t kFastBaud = 115200;
inline constexpr std::uint32_t kSlowBaud = 57600;

std::array<std::uint8_t, kIdentityLength> DefaultIdentity();

struct PrinterConfig {
    std::string versionText = kDefaultVersion;
    std::array<std::uint8_t, kIdentityLength> identity = DefaultIdentity();
    std::uint8_t speedByte = kDefaultSpeedByte;
    std::string modelCode = kDefaultModel;
    std::chrono::milliseconds latency{5}; // the printer's own time to answer
    std::vector<ReplyOverride> overrides;
};

struct ReplyPart {
    std::chrono::milliseconds after{0}; // since the frame arrived
    std::vector<std::uint8_t> bytes;
};

struct Response {
    bool valid = false;
    std::string note;     // why not valid, or what else is worth knowing
    int index = -1;       // block index, -1 for other frames
    std::string override; // the scenario reply used, if any
    std::vector<ReplyPart> parts;
    bool disconnect = false; // close the connection instead of answering
    bool completed = false;  // this end frame finished the transfer
};

class Printer {
public:
    explicit Printer(PrinterConfig config) : m_config(std::move(config)) {}

    Response handle(const Frame& frame, std::uint32_t baud);

    bool updateMode() const { return m_updateMode; }
    // The speed the printer takes the transfer at, as its speed reply announced.
    std::uint32_t transferBaud() const {
        return m_config.speedByte == kDefaultSpeedByte ? kFastBaud : kSlowBaud;
    }
    bool complete() const { return m_complete; }
    int blockCount() const { return m_blockCount; }
    int nextIndex() const { return m_nextIndex; }
    std::uint16_t headerSum() const { return m_headerSum; }
    std::uint16_t imageSum() const;
    // The padded image as received so far (blockCount * 1020 bytes).
    const std::vector<std::uint8_t>& image() const { return m_image; }
    // Counts the changes to image(): what is worked out from the image stays good until it moves.
    std::uint64_t imageChanges() const { return m_imageChanges; }

private:
    // The healthy printer's verdict and reply.
    std::vector<std::uint8_t> check(const Frame& frame, Response& r) const;
    // Commits an accepted frame.
    void accept(const Frame& frame, Response& r);
    ReplyOverride* findOverride(FrameKind kind, int index);

    PrinterConfig m_config;
    bool m_updateMode = false;
    bool m_haveHeader = false;
    bool m_complete = false;
    int m_blockCount = 0;
    int m_nextIndex = 0;
    std::uint16_t m_headerSum = 0;
    std::vector<std::uint8_t> m_image;
    std::uint64_t m_imageChanges = 0;
};

} // namespace sim
