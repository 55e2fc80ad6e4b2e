// The session's requests one by one against a scripted printer, in virtual time: the bytes each
// one sends, what it makes of the reply, and how long it waits, a line that fails included.
#include "ScriptedLink.h"

#include "protocol/Frames.h"
#include "session/PrinterSession.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using scripted::Frame;
using scripted::Reply;

namespace {

using Bytes = std::vector<std::uint8_t>;
using IfNotSent = PrinterSession::IfNotSent;

// The `Said` overloads turn each kind of reply into text, so rows for different requests can share
// one expected string and a mismatch prints readably.
std::string Said(PrinterSession::IdentifyReply reply) {
    switch (reply) {
    case PrinterSession::IdentifyReply::NotSent:
        return "not sent";
    case PrinterSession::IdentifyReply::NoReply:
        return "no reply";
    case PrinterSession::IdentifyReply::OtherPrinter:
        return "other printer";
    case PrinterSession::IdentifyReply::Supported:
        return "supported";
    }
    // Reached only by a value outside the four enumerators; with no default case, a compiler can
    // warn when a new one is left out.
    return "?";
}

// Tells three outcomes apart: nothing came back, something came back that holds no version (a lone
// ACK, for instance), and a full reply, given as the version text followed directly by the
// identity in hex.
std::string Said(const PrinterSession::VersionReply& reply) {
    if (!reply.answered)
        return "no reply";
    if (!reply.printer)
        return "no version";
    std::string text(reply.printer->version.begin(), reply.printer->version.end());
    // Without this cut, zeros in the version field would stay inside the string and the comparison
    // with the expected text would fail.
    text = text.c_str(); // up to its first zero
    // Room for two hex digits and the terminating zero; `%02x` keeps a leading zero, so each
    // identity byte takes exactly two characters.
    char hex[4];
    for (std::uint8_t b : reply.printer->identity) {
        std::snprintf(hex, sizeof hex, "%02x", b);
        text += hex;
    }
    return text;
}

std::string Said(const std::optional<std::uint32_t>& speed) {
    return speed ? std::to_string(*speed) : "no reply";
}

// The two suffixes are independent: a timeout on a line that holds gives "no reply, timed out",
// and the same on a failed line adds ", line lost".
std::string Said(const PrinterSession::FrameReply& reply) {
    return std::string(ReplyClassName(reply.kind)) + (reply.timedOut ? ", timed out" : "") +
           (reply.lineHeld ? "" : ", line lost");
}

// Consecutive values from 0xA0 up, all different, so a shifted, shortened or reordered copy shows
// in the comparison.
Bytes Identity() {
    Bytes identity;
    for (std::uint8_t b = 0xA0; b < 0xA0 + kIdentityLength; ++b)
        identity.push_back(b);
    return identity;
}

// Builds 31 bytes: ACK at 0, the version at 1 to 8, zeros at 9 to 11, the identity from 12 on.
// `version` must point to at least eight characters, since eight are copied whatever its length.
Bytes VersionReplyOf(const char* version) {
    Bytes reply(31, 0);
    reply[0] = ACK;
    std::copy(version, version + 8, reply.begin() + 1);
    const Bytes identity = Identity();
    std::copy(identity.begin(), identity.end(), reply.begin() + 12);
    return reply;
}

// Only the last of the eleven bytes, at index 10, varies: '2' is expected to read as 115200 and
// '1' as 57600.
Bytes SpeedReply(std::uint8_t flag) {
    Bytes reply(11, '0');
    reply[10] = flag;
    return reply;
}

// SOH, index 0x0102, 1020 bytes of 0xFF, and the byte that makes the whole frame sum to zero.
Bytes ErasedBlockFrame() {
    Bytes frame{0x01, 0x01, 0x02};
    frame.resize(3 + kBlockDataLength, 0xFF);
    // The sum modulo 256: the first three bytes give 4, and 1020 bytes of 0xFF, each worth -1,
    // give -1020, which is also 4. That makes 8, and 0x100 - 8 is 0xF8.
    frame.push_back(0xF8);
    return frame;
}

enum class Line { Open, WritesFail, Closed, Lost }; // Lost: writes go, nothing comes back

struct Row {
    const char* name;
    std::function<std::string(PrinterSession&)> request;
    Line line;
    // Distinct from `sent`: a row may expect a frame to go out and still get no answer.
    std::optional<Bytes> reply; // empty: the printer stays silent
    Bytes sent;                 // the frame that went out; empty: none
    std::string said;
    std::uint32_t took; // virtual ms from the request to its return
};

TEST(SessionTest, EachRequestSendsItsFrameJudgesItsReplyAndWaitsItsTime) {
    // The expected frames are spelled out as literal bytes, so a change in how the session builds
    // a frame shows up here.
    const Bytes identify{0x1B, 0xC3}, version{0x1B, 0xC7}, speed{0x1B, 0xE5};
    const Bytes updateMode{0x1C, 0x4D, 0xC7, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8,
                           0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0xB0, 0xB1, 0xB2, 0x25};
    // Numbers go high byte first: the 171 passed to `Header` appears as 0x00, 0xAB, and 0x1234 as
    // 0x12, 0x34.
    const Bytes header{0x02, 0x00, 0xAB, 0x12, 0x34}, end{0x03, 0x00, 0x00};
    const Bytes erased(kBlockDataLength, 0xFF);
    std::array<std::uint8_t, kIdentityLength> identity{};
    std::copy_n(Identity().begin(), kIdentityLength, identity.begin());

    const auto Identify = [](PrinterSession& s) { return Said(s.Identify()); };
    const auto VersionGivingUp = [](PrinterSession& s) {
        return Said(s.Version(IfNotSent::GiveUp));
    };
    const auto VersionListening = [](PrinterSession& s) {
        return Said(s.Version(IfNotSent::Listen));
    };
    const auto Speed = [](PrinterSession& s) { return Said(s.Speed()); };
    const auto UpdateMode = [&](PrinterSession& s) { return Said(s.UpdateMode(identity)); };
    // The pause lies between sending and listening: a reply due 20 ms after the frame is already
    // there when the 2000 ms end, so the row expects 2000, not 2020. A silent printer costs the
    // pause plus the full wait.
    const auto Header = [](PrinterSession& s) {
        return Said(s.Header(171, 0x1234, std::chrono::milliseconds(2000)));
    };
    const auto Block = [&](PrinterSession& s) {
        return Said(s.Block(0x0102, erased.data(), std::chrono::milliseconds(250)));
    };
    const auto End = [](PrinterSession& s) { return Said(s.End()); };

    const std::string id = "02.50.00a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2";
    // The times separate the failure paths. After a failed write, identify returns at once,
    // version does so only under `GiveUp`, and end still listens for 6001 ms; yet end returns at
    // once when the write succeeds and the line is lost afterwards.
    const Row rows[] = {
        {"identify, our model", Identify, Line::Open, Bytes{ACK, 'P', 'X', '4', '1', '0'}, identify,
         "supported", 20},
        {"identify, another model", Identify, Line::Open, Bytes{ACK, 'p', 'x', '4', '1', '0'},
         identify, "other printer", 20},
        {"identify, silent", Identify, Line::Open, std::nullopt, identify, "no reply", 2001},
        {"identify, write fails: no wait",
         Identify,
         Line::WritesFail,
         std::nullopt,
         {},
         "not sent",
         0},
        {"identify, no port", Identify, Line::Closed, std::nullopt, {}, "not sent", 0},
        {"version", VersionGivingUp, Line::Open, VersionReplyOf("02.50.00"), version, id, 20},
        {"version, lone ACK", VersionListening, Line::Open, Bytes{ACK}, version, "no version", 20},
        {"version, silent", VersionGivingUp, Line::Open, std::nullopt, version, "no reply", 6001},
        {"version, write fails, giving up",
         VersionGivingUp,
         Line::WritesFail,
         std::nullopt,
         {},
         "no reply",
         0},
        {"version, write fails, listening",
         VersionListening,
         Line::WritesFail,
         std::nullopt,
         {},
         "no reply",
         6001},
        {"speed, fast", Speed, Line::Open, SpeedReply('2'), speed, "115200", 20},
        {"speed, safe", Speed, Line::Open, SpeedReply('1'), speed, "57600", 20},
        {"speed, silent", Speed, Line::Open, std::nullopt, speed, "no reply", 6001},
        {"update mode", UpdateMode, Line::Open, Bytes{ACK}, updateMode, "ACK", 20},
        {"update mode, silent", UpdateMode, Line::Open, std::nullopt, updateMode,
         "no reply, timed out", 6001},
        {"header, after its pause", Header, Line::Open, Bytes{NAK, 0x02}, header, "NAK 2", 2000},
        {"header, silent", Header, Line::Open, std::nullopt, header, "no reply, timed out",
         2000 + 6001},
        {"block, after its pause", Block, Line::Open, Bytes{ACK, 0x00}, ErasedBlockFrame(), "ACK",
         250},
        {"end", End, Line::Open, Bytes{NAK, 0x04}, end, "NAK 4", 20},
        {"end, write fails: still listened for",
         End,
         Line::WritesFail,
         std::nullopt,
         {},
         "no reply, timed out, line lost",
         6001},
        {"end, silent on a line that holds", End, Line::Open, std::nullopt, end,
         "no reply, timed out", 6001},
        {"end, the line gone after it: no wait", End, Line::Lost, std::nullopt, end,
         "no reply, timed out, line lost", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new link for each row, so recorded frames and elapsed time never carry over from the
        // row before.
        scripted::Link link;
        ASSERT_TRUE(link.OpenPort("COM1", 9600));
        if (row.line == Line::Closed)
            link.ClosePort();
        link.failWrites = row.line == Line::WritesFail;
        link.lost = row.line == Line::Lost;
        // A missing reply becomes empty bytes, which means silence; `delayMs` keeps its default,
        // the source of the 20 ms in the answered rows.
        link.printer = [&](const Frame&, int) { return Reply{row.reply.value_or(Bytes{})}; };
        platform::SetClockSource(&link.clock);
        PrinterSession session(link);
        // The virtual clock does not start at zero, so only the difference from here is compared.
        const std::uint32_t start = link.clock.now;

        EXPECT_EQ(row.request(session), row.said);
        EXPECT_EQ(link.clock.now - start, row.took);
        // Holds for the rows that send nothing too: a request counts as an exchange even when its
        // write fails or the port is closed.
        EXPECT_EQ(session.ExchangesBegun(), 1u) << "one request, one exchange";
        if (row.sent.empty()) {
            EXPECT_TRUE(link.frames.empty());
        } else {
            ASSERT_EQ(link.frames.size(), 1u);
            EXPECT_EQ(link.frames[0].bytes, row.sent);
        }
        // The clock is a member of this iteration's `link`, so it must be uninstalled before the
        // link is destroyed.
        platform::SetClockSource(nullptr);
    }
}

} // namespace
