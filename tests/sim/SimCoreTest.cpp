// The emulator's protocol pieces, driven directly: no sockets, no clock.
#include "FrameAssembler.h"
#include "Printer.h"
#include "Report.h"
#include "Scenario.h"
#include "Sha256.h"
#include "Telnet.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

using namespace sim;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Frames built here by hand, from the protocol's description, not from the emulator's code.
Bytes UpdateModeFrame(const std::array<std::uint8_t, kIdentityLength>& identity) {
    // Three fixed bytes, the 19 identity bytes and a check byte, 23 in all. The check byte is the
    // XOR of everything before it, so the XOR over the whole frame comes to 0.
    Bytes f{0x1C, 0x4D, 0xC7};
    f.insert(f.end(), identity.begin(), identity.end());
    std::uint8_t x = 0;
    for (auto b : f)
        x ^= b;
    f.push_back(x);
    return f;
}

// Both numbers go high byte first: HeaderFrame(2, 0x1234) gives 02 00 02 12 34.
Bytes HeaderFrame(int count, std::uint16_t sum) {
    return {0x02, std::uint8_t(count >> 8), std::uint8_t(count), std::uint8_t(sum >> 8),
            std::uint8_t(sum)};
}

// The index goes high byte first, and the checksum covers the lead byte and the index as well as
// the data.
Bytes BlockFrame(int index, const Bytes& data) {
    Bytes f{0x01, std::uint8_t(index >> 8), std::uint8_t(index)};
    f.insert(f.end(), data.begin(), data.end());
    const int sum = std::accumulate(f.begin(), f.end(), 0);
    // Makes the bytes of the whole frame add up to 0 modulo 256. A sum of 261 leaves 5, so 251 is
    // appended; a sum that divides evenly gives 256, which the cast turns into 0.
    f.push_back(std::uint8_t(256 - sum % 256));
    return f;
}

// The step of 7 is odd, so each run of 256 bytes goes through all 256 values. The seed shifts the
// pattern, so neighbouring blocks differ and a mix-up between them shows.
Bytes BlockData(int seed) {
    Bytes d(kBlockDataLength);
    for (std::size_t i = 0; i < d.size(); ++i)
        d[i] = std::uint8_t(i * 7 + seed * 31); // includes 0xFF and the control bytes
    return d;
}

// The start value 0u makes the running total an unsigned int; only the final result is cut to its
// low 16 bits, the width of the sum field in the header frame.
std::uint16_t Sum16(const Bytes& b) {
    return std::uint16_t(std::accumulate(b.begin(), b.end(), 0u));
}

// Feeds `stream` in chunks of `chunk` bytes and collects the frames and skipped bytes.
struct Cut {
    std::vector<Frame> frames;
    Bytes skipped;
};
// Plays the part of a receive loop: push a chunk, take the frames it completed, then take the
// skipped bytes. The result must not depend on `chunk`, which is what the split tests compare.
Cut Assemble(const Bytes& stream, std::size_t chunk, bool updateMode) {
    FrameAssembler a;
    Cut cut;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
        const std::size_t n = std::min(chunk, stream.size() - at);
        a.push(stream.data() + at, n);
        // One chunk can complete several frames, so this drains until next() has nothing more to
        // give.
        while (auto f = a.next(updateMode))
            cut.frames.push_back(*f);
        // Collected after each chunk and appended in order, so the skipped bytes can be compared
        // as one run whatever the chunk size.
        const Bytes s = a.takeSkipped();
        cut.skipped.insert(cut.skipped.end(), s.begin(), s.end());
    }
    // Holds for streams that end on a frame boundary, as those in these tests do: nothing may be
    // left waiting.
    EXPECT_EQ(a.pending(), 0u);
    return cut;
}

Frame Make(FrameKind kind, Bytes bytes) {
    return Frame{kind, std::move(bytes)};
}

} // namespace

TEST(FrameAssembler, NormalModeFramesSurviveAnySplit) {
    const auto identity = DefaultIdentity();
    // In order: identify (1B C3), two stray bytes, an unknown code (1B 99), version (1B C7), a
    // false start (1C 20) and speed (1B E5). The false starts stand directly before real commands,
    // so skipping one byte too many would lose a frame.
    Bytes stream{0x1B, 0xC3, 0x00, 0x41, 0x1B, 0x99, 0x1B, 0xC7, 0x1C, 0x20, 0x1B, 0xE5};
    const Bytes update = UpdateModeFrame(identity);
    stream.insert(stream.end(), update.begin(), update.end());
    // A chunk of 1 cuts each two-byte command in half. The stream is 12 + 23 = 35 bytes, so 22 and
    // 23 end inside the update-mode frame, and 1000 delivers everything in one push.
    for (std::size_t chunk : {1u, 2u, 3u, 5u, 7u, 22u, 23u, 1000u}) {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        const Cut cut = Assemble(stream, chunk, false);
        ASSERT_EQ(cut.frames.size(), 4u);
        EXPECT_EQ(cut.frames[0].kind, FrameKind::Identify);
        EXPECT_EQ(cut.frames[1].kind, FrameKind::Version);
        EXPECT_EQ(cut.frames[2].kind, FrameKind::Speed);
        EXPECT_EQ(cut.frames[3].kind, FrameKind::UpdateMode);
        EXPECT_EQ(cut.frames[3].bytes, update);
        // The stray bytes, including an ESC with an unknown code and an FS without 'M'.
        EXPECT_EQ(cut.skipped, (Bytes{0x00, 0x41, 0x1B, 0x99, 0x1C, 0x20}));
    }
}

TEST(FrameAssembler, UpdateModeFramesSurviveAnySplit) {
    // One byte that starts no frame, so the assembler has to find the header after it.
    Bytes stream{0x55};
    const Bytes header = HeaderFrame(2, 0x1234);
    const Bytes block0 = BlockFrame(0, BlockData(1));
    const Bytes block1 = BlockFrame(1, BlockData(2));
    for (const Bytes* f : {&header, &block0, &block1})
        stream.insert(stream.end(), f->begin(), f->end());
    stream.insert(stream.end(), {0x03, 0x00, 0x00});
    // Sizes around the frame lengths: 5 is a header and 1024 a whole block frame. With 1029, the
    // first chunk holds the stray byte, the header and all of block 0 but its last byte.
    for (std::size_t chunk : {1u, 4u, 5u, 6u, 511u, 1024u, 1029u, 4096u}) {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        const Cut cut = Assemble(stream, chunk, true);
        ASSERT_EQ(cut.frames.size(), 4u);
        EXPECT_EQ(cut.frames[0].bytes, header);
        EXPECT_EQ(cut.frames[1].bytes, block0);
        EXPECT_EQ(cut.frames[2].bytes, block1);
        EXPECT_EQ(cut.frames[3].kind, FrameKind::End);
        EXPECT_EQ(cut.skipped, Bytes{0x55});
    }
}

TEST(FrameAssembler, PartialFrameIsHeldAndCanBeDropped) {
    FrameAssembler a;
    const Bytes block = BlockFrame(0, BlockData(0));
    // 600 bytes are less than a block frame. next() must leave them in place, so that the rest
    // could still arrive, and dropPartial() hands back the same 600 and empties the buffer.
    a.push(block.data(), 600);
    EXPECT_FALSE(a.next(true));
    EXPECT_EQ(a.pending(), 600u);
    EXPECT_EQ(a.dropPartial().size(), 600u);
    EXPECT_EQ(a.pending(), 0u);
}

TEST(Telnet, DataWithDoubledIacAndSubnegotiationSplitAnywhere) {
    // A data FF, then a SET-BAUDRATE whose value holds FF bytes, then a NOP.
    const Bytes wire{0x41, 0xFF, 0xFF, 0x42, 0xFF, 0xFA,           44,  1, 0x00, 0x00, 0xFF, 0xFF,
                     0xFF, 0xFF, 0xFF, 0xF0, 0xFF, 0xF1 /* NOP */, 0x43};
    // With chunks of 1, each IAC and the byte after it come in separate decode() calls, so the
    // codec has to carry its state from call to call. The output vectors are not cleared in
    // between: decode() appends to them.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{3}, wire.size()}) {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        TelnetCodec codec;
        Bytes data, answers;
        std::vector<ComCommand> commands;
        for (std::size_t at = 0; at < wire.size(); at += chunk)
            codec.decode(wire.data() + at, std::min(chunk, wire.size() - at), data, commands,
                         answers);
        EXPECT_EQ(data, (Bytes{0x41, 0xFF, 0x42, 0x43}));
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_EQ(commands[0].code, kCpSetBaudRate);
        // The four FF bytes before the closing FF F0 are two doubled ones, which leaves 00 00 FF
        // FF as the value.
        EXPECT_EQ(commands[0].value, (Bytes{0x00, 0x00, 0xFF, 0xFF}));
        // Neither the subnegotiation nor the NOP offers or asks for an option, so nothing is due
        // in return.
        EXPECT_TRUE(answers.empty());
    }
    EXPECT_EQ(TelnetCodec::escape(Bytes{0xFF, 0x06}.data(), 2), (Bytes{0xFF, 0xFF, 0x06}));
}

TEST(Telnet, NegotiationAcceptsBinaryAndComPortOnlyAndNeverLoops) {
    struct Case {
        Bytes in;
        Bytes answer;
    };
    // Each row is what a client sends after our greeting, and the whole answer it must get.
    const Case cases[] = {
        {{0xFF, kWill, 44}, {}}, // answers our DO: nothing more
        {{0xFF, kDo, 44}, {}},   // answers our WILL
        {{0xFF, kDo, 1 /* ECHO */}, {0xFF, kWont, 1}},
        {{0xFF, kWill, 3 /* SGA */}, {0xFF, kDont, 3}},
        {{0xFF, kDont, 1}, {}},                   // already off
        {{0xFF, kWill, 44, 0xFF, kWill, 44}, {}}, // repeated: still quiet
    };
    for (const Case& c : cases) {
        // A new codec for each row, because the option state kept from earlier input decides the
        // answer.
        TelnetCodec codec;
        // greeting() has to come before decode(): it records that our own offers are out. The same
        // WILL 44 is then taken as a reply and stays unanswered, while the codec without a
        // greeting, further down, answers it.
        const Bytes hello = codec.greeting();
        const Bytes doComPort{0xFF, kDo, 44};
        // Checks that DO 44 really is in the greeting, since the first row counts on it.
        EXPECT_NE(std::search(hello.begin(), hello.end(), doComPort.begin(), doComPort.end()),
                  hello.end());
        Bytes data, answers;
        std::vector<ComCommand> commands;
        codec.decode(c.in.data(), c.in.size(), data, commands, answers);
        EXPECT_EQ(answers, c.answer) << "input " << ToHex(c.in.data(), c.in.size());
        EXPECT_TRUE(data.empty());
    }
    // Without the greeting, the client's offer is taken and answered once.
    TelnetCodec fresh;
    Bytes data, answers;
    std::vector<ComCommand> commands;
    // The offer comes twice, but a single DO may go back. If repeats were answered too, two peers
    // could keep acknowledging each other without end.
    const Bytes will{0xFF, kWill, 44, 0xFF, kWill, 44};
    fresh.decode(will.data(), will.size(), data, commands, answers);
    EXPECT_EQ(answers, (Bytes{0xFF, kDo, 44}));
    EXPECT_TRUE(fresh.comPortAgreed());
}

TEST(ComPort, AnswersEachCommandWithCodePlus100) {
    // One line serves all the rows, so their order matters: a query is expected to return what an
    // earlier row has set.
    ComPort line(9600);
    struct Case {
        ComCommand command;
        Bytes answer; // the value in the answer
        // The name of the one change the command must report, or nullptr when it must report none,
        // as with queries and with settings that stay as they are.
        const char* change;
    };
    // 00 01 C2 00 is 0x1C200, or 115200. The all-zero baud rate in the second row is a query and
    // gets that value back, although the line was created at 9600. Likewise control 10 asks for
    // RTS and gets 12, the state set just before it.
    const Case cases[] = {
        {{kCpSetBaudRate, {0, 0x01, 0xC2, 0x00}}, {0, 0x01, 0xC2, 0x00}, "baud"},
        {{kCpSetBaudRate, {0, 0, 0, 0}}, {0, 0x01, 0xC2, 0x00}, nullptr}, // query
        {{kCpSetDataSize, {8}}, {8}, nullptr},
        {{kCpSetParity, {0}}, {1}, nullptr},
        {{kCpSetStopSize, {1}}, {1}, nullptr},
        {{kCpSetControl, {1}}, {1}, nullptr},
        {{kCpSetControl, {12}}, {12}, "rts"},
        {{kCpSetControl, {10}}, {12}, nullptr}, // RTS query: off now
        {{kCpSetControl, {9}}, {9}, "dtr"},
        {{kCpPurgeData, {3}}, {3}, "purge"},
        {{kCpSetModemStateMask, {0xFF}}, {0xFF}, nullptr},
        {{kCpSetLineStateMask, {0}}, {0}, nullptr},
        {{kCpNotifyModemState, {}}, {kModemCts}, nullptr},
    };
    for (const Case& c : cases) {
        std::vector<ComPort::Change> changes;
        const Bytes got = line.handle(c.command, true, changes);
        // The expected answer is built from its parts: IAC SB, option 44, the command code plus
        // 100, the value, IAC SE. Command code 1, for example, comes back as 101.
        Bytes want{0xFF, 0xFA, 44, std::uint8_t(c.command.code + 100)};
        for (const std::uint8_t b : c.answer) {
            want.push_back(b);
            if (b == 0xFF)
                want.push_back(0xFF); // IAC doubled inside the subnegotiation too
        }
        want.insert(want.end(), {0xFF, 0xF0});
        EXPECT_EQ(got, want) << "code " << int(c.command.code);
        if (c.change != nullptr) {
            ASSERT_EQ(changes.size(), 1u);
            EXPECT_EQ(changes[0].what, c.change);
        } else {
            EXPECT_TRUE(changes.empty()) << "code " << int(c.command.code);
        }
    }
    // The state left after all the rows: the baud query did not set the speed to 0, and the RTS
    // query did not switch RTS back on.
    EXPECT_EQ(line.baud(), 115200u);
    EXPECT_FALSE(line.rts());
    // Code 107 is the modem state command plus 100. The value has the delta bit without kModemCts:
    // CTS has changed and is now off.
    EXPECT_EQ(line.modemNotice(false), (Bytes{0xFF, 0xFA, 44, 107, kModemDeltaCts, 0xFF, 0xF0}));
}

TEST(Printer, AnswersTheNormalModeQueries) {
    PrinterConfig config;
    config.versionText = "01.02";
    config.speedByte = '1';
    Printer printer(config);
    const Response id = printer.handle(Make(FrameKind::Identify, {0x1B, 0xC3}), 9600);
    ASSERT_EQ(id.parts.size(), 1u);
    // The model code is the five characters after the reply's first byte.
    EXPECT_EQ(std::string(id.parts[0].bytes.begin() + 1, id.parts[0].bytes.begin() + 6), "PX410");
    // 2 + 16 bytes at 9600 bit/s take 18.75 ms on the line, then the printer's 5 ms.
    EXPECT_EQ(id.parts[0].after, std::chrono::milliseconds(19 + 5));

    const Bytes version =
        printer.handle(Make(FrameKind::Version, {0x1B, 0xC7}), 9600).parts[0].bytes;
    // An ASSERT, because the ranges below reach up to index 30 and would run past the end of a
    // shorter reply.
    ASSERT_GE(version.size(), 31u);
    // The version field is nine bytes wide: the five characters of "01.02" are followed by four
    // zeros.
    EXPECT_EQ(Bytes(version.begin() + 1, version.begin() + 10),
              (Bytes{'0', '1', '.', '0', '2', 0, 0, 0, 0}));
    const auto identity = DefaultIdentity();
    // The 19 identity bytes sit at 12 to 30, where a client reads them to build its update-mode
    // frame.
    EXPECT_EQ(Bytes(version.begin() + 12, version.begin() + 31),
              Bytes(identity.begin(), identity.end()));
    const Bytes speed = printer.handle(Make(FrameKind::Speed, {0x1B, 0xE5}), 9600).parts[0].bytes;
    ASSERT_GE(speed.size(), 11u);
    EXPECT_EQ(speed[10], '1');
}

TEST(Printer, UpdateModeNeedsTheRightIdentityAndCheckByte) {
    Printer printer{PrinterConfig{}};
    auto other = DefaultIdentity();
    // One bit is changed before the frame is built, so its check byte is right and the identity
    // alone is wrong. badCheck is the opposite: the right identity with one bit of the check byte
    // flipped.
    other[4] ^= 1;
    Bytes badCheck = UpdateModeFrame(DefaultIdentity());
    badCheck.back() ^= 0x80;
    // Both bad frames go to the same printer, which must then still accept the good one: a refusal
    // may not leave it stuck.
    for (const Bytes& bad : {UpdateModeFrame(other), badCheck}) {
        const Response r = printer.handle(Make(FrameKind::UpdateMode, bad), 9600);
        EXPECT_FALSE(r.valid);
        EXPECT_EQ(r.parts.at(0).bytes, Bytes{0x15});
        EXPECT_FALSE(printer.updateMode());
    }
    const Response ok =
        printer.handle(Make(FrameKind::UpdateMode, UpdateModeFrame(DefaultIdentity())), 9600);
    EXPECT_TRUE(ok.valid);
    EXPECT_EQ(ok.parts.at(0).bytes, Bytes{0x06});
    EXPECT_TRUE(printer.updateMode());
}

// A printer already in update mode, with `blocks` of image announced by a header.
struct Transfer {
    // The order is fixed by the protocol: update mode first, then the header. The header needs the
    // sum of the whole image, so all blocks are made before it is sent. Its response is kept,
    // since an override may have changed it.
    explicit Transfer(int blocks, std::vector<ReplyOverride> overrides = {}) {
        PrinterConfig config;
        config.overrides = std::move(overrides);
        printer = std::make_unique<Printer>(config);
        printer->handle(Make(FrameKind::UpdateMode, UpdateModeFrame(DefaultIdentity())), 9600);
        for (int i = 0; i < blocks; ++i) {
            data.push_back(BlockData(i));
            image.insert(image.end(), data.back().begin(), data.back().end());
        }
        header =
            printer->handle(Make(FrameKind::Header, HeaderFrame(blocks, Sum16(image))), 115200);
    }
    // Sends block `index` and returns the first part of the reply, or nothing when the printer
    // stays silent. Tests that look at delays or at a second part call handle() directly.
    Bytes block(int index, bool corrupt = false) {
        Bytes f = BlockFrame(index, data.at(std::size_t(index)));
        // The bit is flipped after the checksum was worked out, so the checksum no longer fits the
        // data.
        if (corrupt)
            f[500] ^= 0x40;
        const Response r = printer->handle(Make(FrameKind::Block, f), 115200);
        return r.parts.empty() ? Bytes{} : r.parts[0].bytes;
    }
    Response end() { return printer->handle(Make(FrameKind::End, {0x03, 0, 0}), 115200); }

    std::unique_ptr<Printer> printer;
    std::vector<Bytes> data;
    Bytes image;
    Response header;
};

TEST(Printer, TakesAWholeImageAndChecksItsSum) {
    Transfer t(3);
    EXPECT_EQ(t.header.parts.at(0).bytes, Bytes{0x06});
    EXPECT_EQ(t.block(0), Bytes{0x06});
    // A refused block does not move the expected index. That is why block 2, although intact, is
    // out of order on the next line: the printer still waits for block 1.
    EXPECT_EQ(t.block(1, true), (Bytes{0x15, 0x01})) << "bad checksum";
    EXPECT_EQ(t.block(2), (Bytes{0x15, 0x01})) << "out of order";
    EXPECT_EQ(t.block(1), Bytes{0x06});
    // Covers a lost ACK: the sender repeats a block that the printer already has. It is
    // acknowledged, but nextIndex() stays at 2.
    EXPECT_EQ(t.block(1), Bytes{0x06}) << "a repeat of the last block is taken again";
    EXPECT_EQ(t.printer->nextIndex(), 2);
    EXPECT_EQ(t.block(2), Bytes{0x06});
    const Response end = t.end();
    EXPECT_TRUE(end.valid);
    EXPECT_TRUE(end.completed);
    EXPECT_EQ(end.parts.at(0).bytes, Bytes{0x06});
    // Also shows that the repeated block 1 was not stored twice and the damaged one not at all.
    EXPECT_EQ(t.printer->image(), t.image);
    EXPECT_TRUE(t.printer->complete());
    // A completed transfer takes the printer out of update mode.
    EXPECT_FALSE(t.printer->updateMode());
}

TEST(Printer, EndIsRefusedWhenTheImageSumOrBlocksDisagree) {
    {
        // Both blocks arrive intact here, so it is the comparison at the end that has to refuse.
        Transfer t(2);
        // Announce a sum one off from the real one.
        t.printer->handle(Make(FrameKind::Header, HeaderFrame(2, Sum16(t.image) + 1)), 115200);
        t.block(0);
        t.block(1);
        const Response end = t.end();
        EXPECT_FALSE(end.valid);
        EXPECT_NE(end.note.find("image sum"), std::string::npos) << end.note;
        // An image refused at the end gets 15 04, unlike the 15 01 of a refused block.
        EXPECT_EQ(end.parts.at(0).bytes, (Bytes{0x15, 0x04}));
        EXPECT_FALSE(t.printer->complete());
    }
    {
        Transfer t(2);
        // Only the first of the two announced blocks is sent before the end frame.
        t.block(0);
        const Response end = t.end();
        EXPECT_FALSE(end.valid);
        EXPECT_NE(end.note.find("1 of 2"), std::string::npos) << end.note;
    }
}

TEST(Printer, ScenarioRepliesReplaceTheUsualOnesForTheirCount) {
    // Builds an override for one kind of frame. The tests pass -1 as the index for the header,
    // which has none.
    auto over = [](FrameKind kind, int index, ReplyKind reply, int count) {
        ReplyOverride o;
        o.frame = {kind, index};
        o.reply = reply;
        o.count = count;
        return o;
    };
    // Each override has a count of 1, so it is used up by the first frame that matches. The
    // header's is already spent inside the constructor, so t.header holds the NAK 2.
    Transfer t(4, {over(FrameKind::Header, -1, ReplyKind::Nak2, 1),
                   over(FrameKind::Block, 1, ReplyKind::Split, 1),
                   over(FrameKind::Block, 2, ReplyKind::Nak3, 1),
                   over(FrameKind::Block, 0, ReplyKind::Silence, 1),
                   over(FrameKind::Block, 3, ReplyKind::Slow, 1)});
    EXPECT_EQ(t.header.parts.at(0).bytes, (Bytes{0x15, 0x02}));
    EXPECT_EQ(t.printer->handle(Make(FrameKind::Header, HeaderFrame(4, Sum16(t.image))), 115200)
                  .parts.at(0)
                  .bytes,
              Bytes{0x06})
        << "count 1: the second header gets the usual ACK";
    // block() returns an empty vector here because the response has no parts.
    EXPECT_EQ(t.block(0), Bytes{}) << "silence; the block is still taken";
    EXPECT_EQ(t.printer->nextIndex(), 1);

    const Response split =
        t.printer->handle(Make(FrameKind::Block, BlockFrame(1, t.data[1])), 115200);
    ASSERT_EQ(split.parts.size(), 2u);
    EXPECT_EQ(split.parts[0].bytes, Bytes{0x15});
    EXPECT_EQ(split.parts[1].bytes, Bytes{0x02});
    // `after` is a delay that the response reports, so the gap can be checked by subtraction,
    // without waiting.
    EXPECT_GT(split.parts[1].after - split.parts[0].after, std::chrono::milliseconds(150));
    EXPECT_EQ(t.printer->nextIndex(), 1) << "a NAK 2 means the block was not taken";
    // The override for block 1 is spent and the index still stands at 1, so sending the block
    // again succeeds.
    EXPECT_EQ(t.block(1), Bytes{0x06});

    EXPECT_EQ(t.block(2), (Bytes{0x15, 0x03}));
    EXPECT_EQ(t.printer->nextIndex(), 0) << "NAK 3: start again from block 0";
    // All three go through from the start again, now with the usual ACK, because their overrides
    // have been used.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(t.block(i), Bytes{0x06});
    const Response slow =
        t.printer->handle(Make(FrameKind::Block, BlockFrame(3, t.data[3])), 115200);
    // The printer only states the delay of 7 s or more; nothing here sleeps for it.
    EXPECT_GE(slow.parts.at(0).after, std::chrono::milliseconds(7000));
    // The restart after NAK 3 must not leave old data in the image, or the sum would not match at
    // the end.
    EXPECT_TRUE(t.end().completed);

    // A disconnect shows as a flag and not as a reply, so there are no parts to send.
    Transfer cutOff(1, {over(FrameKind::Header, -1, ReplyKind::Disconnect, 1)});
    EXPECT_TRUE(cutOff.header.disconnect);
    EXPECT_TRUE(cutOff.header.parts.empty());
}

TEST(Scenario, ParsesEveryKey) {
    const ScenarioResult r = ParseScenario(R"({
        "version_text": "03.00.01", "speed_byte": "1", "model_code": "PX411",
        "identity": "000102030405060708090a0b0c0d0e0f101112",
        "cts": [{"at_ms": 0, "on": false}, {"at_ms": 500, "on": true}],
        "replies": [{"frame": "block", "index": 7, "reply": "bytes", "bytes": "06 41", "count": 0},
                    {"frame": "identify", "reply": "wrong_model"}],
        "disconnect_at": {"frame": "end"}})",
                                           "s.json");
    ASSERT_EQ(r.error, "");
    const Scenario& s = r.scenario;
    EXPECT_EQ(*s.versionText, "03.00.01");
    EXPECT_EQ(*s.speedByte, '1');
    // The 38 hex digits make 19 bytes, so index 18 is the last one and holds 12 hex.
    EXPECT_EQ((*s.identity)[18], 0x12);
    ASSERT_EQ(s.cts.size(), 2u);
    EXPECT_EQ(s.cts[1].at, std::chrono::milliseconds(500));
    // Two entries come from "replies"; the third is "disconnect_at", which the parser turns into a
    // reply of kind Disconnect after them.
    ASSERT_EQ(s.replies.size(), 3u);
    EXPECT_EQ(s.replies[0].bytes, (Bytes{0x06, 0x41}));
    // A count of 0 is accepted; a negative one is refused in the test below.
    EXPECT_EQ(s.replies[0].count, 0);
    EXPECT_EQ(s.replies[2].reply, ReplyKind::Disconnect);
}

TEST(Scenario, ErrorsNameTheFileAndTheProblem) {
    struct Case {
        const char* json;
        // A part of the message, not all of it, so the rest of the wording may change.
        const char* says;
    };
    const Case cases[] = {
        {"{", "not valid JSON"},
        {"[]", "top level must be a JSON object"},
        {R"({"speed": "2"})", "unknown key \"speed\""},
        {R"({"version_text": "0123456789"})", "at most 9"},
        {R"({"identity": "0102"})", "19 bytes"},
        {R"({"cts": [{"on": true}]})", "cts[0]: \"at_ms\" is missing"},
        {R"({"cts": [{"at_ms": 5, "on": true}, {"at_ms": 1, "on": false}]})", "back in time"},
        {R"({"replies": [{"frame": "blok", "reply": "ack"}]})", "replies[0]: \"frame\" must be"},
        {R"({"replies": [{"frame": "block", "reply": "nak9"}]})", "\"reply\" must be one of"},
        {R"({"replies": [{"frame": "header", "index": 1, "reply": "ack"}]})", "only applies"},
        {R"({"replies": [{"frame": "block", "reply": "ack", "count": -1}]})", "\"count\""},
        {R"({"replies": [{"frame": "block", "reply": "bytes"}]})", "needs \"bytes\""},
        {R"({"disconnect_at": "block"})", "disconnect_at: must be an object"},
    };
    for (const Case& c : cases) {
        const ScenarioResult r = ParseScenario(c.json, "bad.json");
        // rfind with position 0 can match only at the start, so this checks that the message
        // begins with the file name.
        EXPECT_EQ(r.error.rfind("bad.json: ", 0), 0u) << c.json << " -> " << r.error;
        EXPECT_NE(r.error.find(c.says), std::string::npos) << c.json << " -> " << r.error;
    }
    // A file that cannot be opened is reported in the same way, through the error string with the
    // path in front.
    EXPECT_NE(LoadScenario("/nonexistent/x.json").error.find("/nonexistent/x.json: cannot open"),
              std::string::npos);
}

TEST(Sha256, KnownDigests) {
    const std::string abc = "abc";
    EXPECT_EQ(Sha256::hex(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // 56 bytes: with the padding byte and the 8-byte length this no longer fits into one 64-byte
    // block, so a second one is needed.
    const std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    EXPECT_EQ(Sha256::hex(reinterpret_cast<const std::uint8_t*>(two.data()), two.size()),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // 1000000 is 15625 times 64, so the data ends exactly on a block boundary and the padding
    // takes a block of its own.
    const Bytes million(1000000, 'a');
    EXPECT_EQ(Sha256::hex(million.data(), million.size()),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// The report goes to a regular file by a rename; what is already there and is no regular file
// (a FIFO here, /dev/null in use) is written into and stays what it was.
TEST(Report, APathThatIsNoRegularFileIsWrittenIntoNeverReplaced) {
    char folder[] = "/tmp/atualiza-report-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string fifo = std::string(folder) + "/fifo";
    const std::string file = std::string(folder) + "/report.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // O_NONBLOCK lets this open return without waiting for a writer. The reader must be there
    // before flush(), because a non-blocking open for writing fails on a FIFO that nobody reads.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);

    Report report(fifo);
    report.set("complete", true);
    EXPECT_EQ(report.flush(), "");
    struct stat st {};
    // lstat looks at the path itself, so a symbolic link put in its place would be noticed too.
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
    char buf[256] = {};
    // One byte less than the zero-filled buffer, so the text stays terminated for the search
    // below.
    EXPECT_GT(::read(reader, buf, sizeof buf - 1), 0);
    EXPECT_NE(std::string(buf).find("\"complete\": true"), std::string::npos) << buf;
    ::close(reader);
    // With nobody reading, the write fails at once instead of waiting, and still replaces nothing.
    EXPECT_NE(report.flush().find("fifo"), std::string::npos);
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));

    // A regular file is still rewritten whole.
    Report(file).flush();
    // The flush just above has left a regular file, so this second report has something to
    // replace.
    report = Report(file);
    report.set("complete", false);
    EXPECT_EQ(report.flush(), "");
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    ::unlink(fifo.c_str());
    ::unlink(file.c_str());
    ::rmdir(folder);
}
