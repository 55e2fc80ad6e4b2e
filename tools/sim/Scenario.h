// What a test asks of the emulated printer: its identity, its CTS line over time, and replies
// that differ from a healthy printer's. Read from a small JSON file (see --help).
#pragma once

#include "FrameAssembler.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

enum class ReplyKind {
    Ack,        // 06
    Ack00,      // 06 00
    Ack41,      // 06 41
    Nak1,       // 15 01
    Nak2,       // 15 02
    Nak3,       // 15 03
    Nak4,       // 15 04
    Nak,        // lone 15
    Nak05,      // 15 05
    Split,      // 15, then 02 `gap` later
    Silence,    // nothing
    Slow,       // the usual reply, `delay` after the frame
    WrongModel, // identify: another model code
    Bytes,      // `bytes` as given
    Disconnect, // no reply; the connection is closed
};

struct FrameSelector {
    FrameKind kind = FrameKind::Header;
    int index = -1; // block index, -1 for any
    bool matches(FrameKind k, int i) const { return k == kind && (index < 0 || index == i); }
};

struct ReplyOverride {
    FrameSelector frame;
    ReplyKind reply = ReplyKind::Ack;
    int count = 1; // times it applies, then the printer answers normally; 0 = always
    std::chrono::milliseconds delay{7000}; // Slow
    std::chrono::milliseconds gap{300};    // Split: time between the two parts
    std::vector<std::uint8_t> bytes;       // Bytes
    int used = 0;
};

struct CtsStep {
    std::chrono::milliseconds at{0}; // since the emulator started
    bool on = true;
};

struct Scenario {
    std::optional<std::string> versionText;
    std::optional<std::array<std::uint8_t, kIdentityLength>> identity;
    std::optional<std::uint8_t> speedByte;
    std::optional<std::string> modelCode;
    std::vector<CtsStep> cts;
    std::vector<ReplyOverride> replies;
};

struct ScenarioResult {
    Scenario scenario;
    std::string error; // "FILE: what is wrong"; empty on success
};

ScenarioResult ParseScenario(const std::string& json, const std::string& fileName);
ScenarioResult LoadScenario(const std::string& path);

// Helpers shared with the option parser.
bool ParseHex(const std::string& text, std::vector<std::uint8_t>& out);
std::string ToHex(const std::uint8_t* data, std::size_t n);
std::optional<ReplyKind> ReplyKindFromName(const std::string& name);
std::vector<std::uint8_t> FixedReplyBytes(ReplyKind kind); // the bytes of the fixed kinds

} // namespace sim
