// The Telnet / COM-PORT-OPTION codec on its own: table cases, then random streams.
#include "ports/Rfc2217Codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace tn = ports::rfc2217;
using Bytes = std::vector<std::uint8_t>;

namespace {

// What a decoder produced for a stream. Data and events are kept in separate lists, so the
// position of an event relative to the data bytes is not recorded.
struct Collected {
    Bytes data;
    std::vector<tn::ControlEvent> events;
};

// Feeds one decoder piece by piece, so a command split over two pieces depends on the state kept
// between calls. `cuts` holds offsets from the start of the stream, ascending and no larger than
// its size; otherwise cut - from would wrap. `out` is shared by the calls and gathers their
// results.
Collected DecodeInPieces(const Bytes& stream, const std::vector<std::size_t>& cuts) {
    tn::Decoder decoder;
    tn::Decoded out;
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        decoder.feed(stream.data() + from, cut - from, out);
        from = cut;
    }
    // The rest after the last cut, or the entire stream when there are no cuts.
    decoder.feed(stream.data() + from, stream.size() - from, out);
    return {out.data, out.events};
}

Collected Decode(const Bytes& stream) {
    return DecodeInPieces(stream, {});
}

// Steps of 0 to 7 bytes, so pieces are short and a step of 0 repeats a cut, which makes an empty
// feed. For size 10, steps 3, 0, 5, 4 give the cuts 3, 3, 8 and pieces of 3, 0, 5 and 2 bytes.
// Drawing from the caller's generator also moves on the data of later rounds.
std::vector<std::size_t> RandomCuts(std::size_t size, std::mt19937& rng) {
    std::vector<std::size_t> cuts;
    std::uniform_int_distribution<std::size_t> step(0, 7);
    for (std::size_t at = step(rng); at < size; at += step(rng))
        cuts.push_back(at);
    return cuts;
}

// valueLen tells how much of `value` is filled; the bytes behind it must not enter a comparison.
Bytes Value(const tn::ControlEvent& ev) {
    return Bytes(ev.value.begin(), ev.value.begin() + ev.valueLen);
}

} // namespace

TEST(Rfc2217Decoder, SortsDataNegotiationsAndComPortReports) {
    struct Case {
        const char* name;
        Bytes in;
        Bytes data;
        std::size_t events;
    };
    // A lone 0xFE is plain data: command codes count only after 0xFF. The last row has no command
    // byte between the option and IAC SE, so there is nothing to report.
    const Case cases[] = {
        {"plain data", {'a', 0, 'b', 0xFE}, {'a', 0, 'b', 0xFE}, 0},
        {"doubled IAC is one 0xFF", {0xFF, 0xFF, 'x', 0xFF, 0xFF}, {0xFF, 'x', 0xFF}, 0},
        {"NOP, GA and a stray SE vanish",
         {'a', 0xFF, 241, 0xFF, 249, 0xFF, 240, 'b'},
         {'a', 'b'},
         0},
        {"negotiation between data", {'a', 0xFF, 251, 3, 'b'}, {'a', 'b'}, 1},
        {"subnegotiation of another option is dropped",
         {0xFF, 250, 24, 1, 2, 0xFF, 240, 'z'},
         {'z'},
         0},
        {"empty COM-PORT subnegotiation is dropped", {0xFF, 250, 44, 0xFF, 240, 'z'}, {'z'}, 0},
    };
    for (const auto& c : cases) {
        const auto got = Decode(c.in);
        EXPECT_EQ(got.data, c.data) << c.name;
        EXPECT_EQ(got.events.size(), c.events) << c.name;
    }
}

TEST(Rfc2217Decoder, ReportsNegotiationsAndServerCodes) {
    // A server's code is the client's plus 100: SET-BAUDRATE is sent as 1 and comes back as 101.
    // The rate is big-endian, 115200 = 0x0001C200. In the last message the five 0xFF are two
    // doubled data bytes followed by the IAC of the closing IAC SE.
    const Bytes in = {
        0xFF, 253, 44,                                         // DO COM-PORT-OPTION
        0xFF, 250, 44, 107, 0x11, 0xFF, 240,                   // NOTIFY-MODEMSTATE CTS|dCTS
        0xFF, 250, 44, 101, 0,    1,    0xC2, 0,    0xFF, 240, // SET-BAUDRATE ack 115200
        0xFF, 250, 44, 101, 0,    0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 240}; // value with 0xFF
    const auto got = Decode(in);
    ASSERT_EQ(got.events.size(), 4U);
    EXPECT_EQ(got.events[0].kind, tn::ControlEvent::Kind::Negotiation);
    EXPECT_EQ(got.events[0].verb, tn::kDo);
    EXPECT_EQ(got.events[0].option, tn::kOptComPort);
    EXPECT_EQ(got.events[1].kind, tn::ControlEvent::Kind::Subnegotiation);
    EXPECT_EQ(got.events[1].command, 107);
    EXPECT_EQ(Value(got.events[1]), Bytes({0x11}));
    EXPECT_EQ(got.events[2].command, 101);
    EXPECT_EQ(Value(got.events[2]), Bytes({0, 1, 0xC2, 0}));
    EXPECT_EQ(Value(got.events[3]), Bytes({0, 0, 0xFF, 0xFF}));
    EXPECT_TRUE(got.data.empty());
}

// Neither fault may cost the bytes that follow. The overlong message disappears together with its
// terminator and 'a' arrives as data. In the second, IAC DO ends the open subnegotiation without a
// report and is itself taken as a negotiation, after which 'b' is data. That leaves two events: DO
// 1 and the intact message.
TEST(Rfc2217Decoder, DropsOverlongAndBrokenSubnegotiationsAndRecovers) {
    Bytes in = {0xFF, 250, 44, 107};
    in.insert(in.end(), 10 * tn::kMaxSubnegotiation, 0x10); // far too long
    in.insert(in.end(), {0xFF, 240, 'a'});
    in.insert(in.end(), {0xFF, 250, 44, 107, 0x10, 0xFF, 253, 1, 'b'}); // SE lost: IAC DO ECHO
    in.insert(in.end(), {0xFF, 250, 44, 107, 0x10, 0xFF, 240, 'c'});    // a good one after
    const auto got = Decode(in);
    EXPECT_EQ(got.data, Bytes({'a', 'b', 'c'}));
    ASSERT_EQ(got.events.size(), 2U);
    EXPECT_EQ(got.events[0].verb, tn::kDo);
    EXPECT_EQ(got.events[0].option, 1);
    EXPECT_EQ(got.events[1].command, 107);
    EXPECT_EQ(Value(got.events[1]), Bytes({0x10}));
}

TEST(Rfc2217Encoder, BuildsTheClientCommands) {
    Bytes out;
    tn::AppendSetBaudRate(115200, out);
    EXPECT_EQ(out, Bytes({0xFF, 250, 44, 1, 0x00, 0x01, 0xC2, 0x00, 0xFF, 240}));
    out.clear();
    // The length on the wire depends on the value: four value bytes become six here, as both 0xFF
    // are doubled.
    tn::AppendSetBaudRate(0x01FF02FF, out); // 0xFF in the value is doubled
    EXPECT_EQ(out, Bytes({0xFF, 250, 44, 1, 0x01, 0xFF, 0xFF, 0x02, 0xFF, 0xFF, 0xFF, 240}));
    out.clear();
    // The Append functions add to the end of `out`, so two calls give two commands back to back;
    // hence the clear() between the other cases.
    tn::AppendComPort(tn::kSetControl, tn::kControlRtsOff, out);
    tn::AppendComPort(tn::kPurgeData, tn::kPurgeBoth, out);
    EXPECT_EQ(out, Bytes({0xFF, 250, 44, 5, 12, 0xFF, 240, 0xFF, 250, 44, 12, 3, 0xFF, 240}));
    out.clear();
    const Bytes data = {1, 0xFF, 2, 0xFF, 0xFF};
    tn::AppendEscaped(data.data(), data.size(), out);
    EXPECT_EQ(out, Bytes({1, 0xFF, 0xFF, 2, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(Rfc2217Options, AgreesToWhatItSupportsAndRefusesTheRestWithoutLooping) {
    // One object goes through the whole table, so the rows depend on their order. A second DO for
    // the same option gets no reply because the first has already switched it on, and the DO
    // replies for 44 and 0 are silent because appendOpening offered both.
    tn::TelnetOptions options;
    Bytes out;
    options.appendOpening(out);
    EXPECT_EQ(out, Bytes({0xFF, 251, 44, 0xFF, 251, 0, 0xFF, 253, 0}));

    struct Case {
        std::uint8_t verb, option;
        Bytes reply;
    };
    const Case cases[] = {
        {tn::kDo, tn::kOptComPort, {}},           // answers our offer: no reply
        {tn::kDo, tn::kOptBinary, {}},            // same
        {tn::kWill, tn::kOptBinary, {}},          // answers our request
        {tn::kDo, tn::kOptSga, {0xFF, 251, 3}},   // agreed
        {tn::kDo, tn::kOptSga, {}},               // already on: no echo back
        {tn::kWill, tn::kOptSga, {0xFF, 253, 3}}, // agreed
        {tn::kWill, 1, {0xFF, 254, 1}},           // ECHO from the server: refused
        {tn::kDo, 24, {0xFF, 252, 24}},           // terminal type: refused
        {tn::kWont, 1, {}},                       // was never on
        {tn::kDont, tn::kOptSga, {0xFF, 252, 3}}, // switched off, once
        {tn::kDont, tn::kOptSga, {}},
    };
    for (const auto& c : cases) {
        // Leaves in `out` just what this row's answer() adds; an empty result means no reply was
        // sent.
        out.clear();
        options.answer(c.verb, c.option, out);
        EXPECT_EQ(out, c.reply) << int(c.verb) << " " << int(c.option);
    }
    EXPECT_TRUE(options.comPortAnswered());
    EXPECT_FALSE(options.comPortRefused());

    // A fresh object, as the first one has already had its offer accepted. Here DONT is the first
    // answer to the opening.
    tn::TelnetOptions refused;
    out.clear();
    refused.appendOpening(out);
    refused.answer(tn::kDont, tn::kOptComPort, out);
    EXPECT_TRUE(refused.comPortRefused());
}

TEST(Rfc2217Codec, EscapedDataSurvivesAnySegmentation) {
    std::mt19937 rng(2217);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 300; ++round) {
        Bytes data(static_cast<std::size_t>(rng() % 600));
        for (auto& b : data)
            b = static_cast<std::uint8_t>(rng() % 4 == 0 ? 0xFF : byte(rng));
        // Interleave control traffic the way a server does.
        Bytes stream;
        std::size_t reports = 0;
        // Data goes out in runs of 37 bytes with a report after each: 100 bytes give runs of 37,
        // 37 and 26 and three reports. Empty data gives an empty stream and no report.
        for (std::size_t i = 0; i < data.size(); i += 37) {
            const std::size_t n = std::min<std::size_t>(37, data.size() - i);
            tn::AppendEscaped(data.data() + i, n, stream);
            // The value 0xFF has to be doubled on the wire, so a cut can also fall inside an
            // escaped pair within a subnegotiation.
            tn::AppendComPort(tn::kServerOffset + tn::kNotifyModemState, 0xFF, stream);
            ++reports;
        }
        // The cuts ignore message borders, so IAC, option, value and terminator may arrive in
        // different feeds. The data must come out unchanged, with one event per report.
        const auto got = DecodeInPieces(stream, RandomCuts(stream.size(), rng));
        ASSERT_EQ(got.data, data) << "round " << round;
        ASSERT_EQ(got.events.size(), reports);
        for (const auto& ev : got.events)
            ASSERT_EQ(Value(ev), Bytes({0xFF}));
    }
}

TEST(Rfc2217Codec, RandomBytesNeverGrowTheDecoderAndSplitsDoNotMatter) {
    std::mt19937 rng(44);
    for (int round = 0; round < 200; ++round) {
        Bytes stream(static_cast<std::size_t>(rng() % 4000));
        // Lean on the command bytes so that the odd paths are taken often.
        for (auto& b : stream)
            b = static_cast<std::uint8_t>(rng() % 3 == 0 ? 240 + rng() % 16 : rng() % 256);
        if (round % 4 == 0) // an unterminated subnegotiation running to the end
            stream.insert(stream.begin(), {0xFF, 250, 44});

        tn::Decoder decoder;
        tn::Decoded out;
        Collected pieces;
        std::size_t from = 0;
        for (std::size_t cut : RandomCuts(stream.size(), rng)) {
            decoder.feed(stream.data() + from, cut - from, out);
            // Checked after each piece, because a buffer that grew during the stream could have
            // been emptied again by its end.
            ASSERT_LE(decoder.heldBytes(), tn::kMaxSubnegotiation + 1);
            from = cut;
        }
        decoder.feed(stream.data() + from, stream.size() - from, out);
        ASSERT_LE(decoder.heldBytes(), tn::kMaxSubnegotiation + 1);
        for (const auto& ev : out.events)
            ASSERT_LE(ev.valueLen, tn::kMaxSubnegotiation);

        // Decodes the same stream in one feed with a new decoder as the reference. For the events
        // just the count is compared, not their contents.
        const auto whole = Decode(stream);
        ASSERT_EQ(out.data, whole.data);
        ASSERT_EQ(out.events.size(), whole.events.size());
        // Decoding drops commands and halves doubled 0xFF, so it can't yield more bytes than it
        // was given.
        EXPECT_LE(out.data.size(), stream.size());
    }
}
