// The RFC 2217 decoder on whatever a network peer sends, cut into pieces the input chooses, and
// the encoders' output read back by the decoder.
//
// Input: byte 0 (low 3 bits) = k, the next k bytes = piece lengths used in turn (0 = an empty
// feed); the rest is the stream. With k = 0 the stream goes in one byte at a time.
#include "LinkReply.h"
#include "ports/Rfc2217Codec.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

namespace {

using fuzz::Check;
using namespace ports::rfc2217;

using Bytes = std::vector<std::uint8_t>;

bool SameEvent(const ControlEvent& a, const ControlEvent& b) {
    return a.kind == b.kind && a.verb == b.verb && a.option == b.option && a.command == b.command &&
           a.valueLen == b.valueLen && a.value == b.value;
}

bool SameDecoded(const Decoded& a, const Decoded& b) {
    return a.data == b.data && std::equal(a.events.begin(), a.events.end(), b.events.begin(),
                                          b.events.end(), SameEvent);
}

void CheckEvents(const Decoded& out) {
    for (const ControlEvent& ev : out.events) {
        if (ev.kind == ControlEvent::Kind::Negotiation) {
            Check(ev.verb >= kWont ? ev.verb <= kDont : ev.verb == kWill, "a negotiation verb");
        } else {
            Check(ev.option == kOptComPort, "only COM-PORT subnegotiations are reported");
            Check(ev.valueLen <= kMaxSubnegotiation, "value within its array");
            for (std::size_t i = ev.valueLen; i < ev.value.size(); ++i)
                Check(ev.value[i] == 0, "nothing past the value");
        }
    }
}

// Feeds `stream` in the pieces `cuts` names; pieces alternate between a fresh Decoded and
// appending straight into the result, as feed() appends.
Decoded DecodeInPieces(std::span<const std::uint8_t> stream, std::span<const std::uint8_t> cuts,
                       std::size_t* held) {
    Decoder decoder;
    Decoded all;
    Decoded piece; // reused, as a caller would
    std::size_t at = 0;
    for (std::size_t turn = 0; at < stream.size(); ++turn) {
        const std::size_t want = cuts.empty() ? 1 : cuts[turn % cuts.size()];
        // Every full round of cuts must move on, even if all are 0.
        const std::size_t n = std::min(
            stream.size() - at, want == 0 && turn % cuts.size() == cuts.size() - 1 ? 1 : want);
        if (turn % 2 == 0) {
            piece.clear();
            decoder.feed(stream.data() + at, n, piece);
            all.data.insert(all.data.end(), piece.data.begin(), piece.data.end());
            all.events.insert(all.events.end(), piece.events.begin(), piece.events.end());
        } else {
            decoder.feed(stream.data() + at, n, all);
        }
        Check(decoder.heldBytes() <= kMaxSubnegotiation + 1, "held bytes bounded");
        at += n;
    }
    *held = decoder.heldBytes();
    return all;
}

Decoded DecodeWhole(std::span<const std::uint8_t> stream, std::size_t* held) {
    Decoder decoder;
    Decoded all;
    decoder.feed(stream.data(), stream.size(), all);
    Check(decoder.heldBytes() <= kMaxSubnegotiation + 1, "held bytes bounded");
    *held = decoder.heldBytes();
    return all;
}

// Whole and in pieces give the same; returns the result.
Decoded DecodeBothWays(std::span<const std::uint8_t> stream, std::span<const std::uint8_t> cuts) {
    std::size_t heldWhole = 0;
    std::size_t heldPieces = 0;
    const Decoded whole = DecodeWhole(stream, &heldWhole);
    const Decoded pieces = DecodeInPieces(stream, cuts, &heldPieces);
    Check(SameDecoded(whole, pieces), "decoding does not depend on how the stream is cut");
    Check(heldWhole == heldPieces, "same bytes held either way");
    // Each data byte takes at least one stream byte, each event at least three of its own.
    Check(whole.data.size() + 3 * whole.events.size() <= stream.size(), "output bounded by input");
    CheckEvents(whole);
    return whole;
}

// The answers to the server's requests: none, or one well-formed reply on the same option.
void CheckAnswers(const Decoded& decoded) {
    TelnetOptions options;
    Bytes opening;
    options.appendOpening(opening);
    for (const ControlEvent& ev : decoded.events) {
        if (ev.kind != ControlEvent::Kind::Negotiation)
            continue;
        Bytes reply;
        options.answer(ev.verb, ev.option, reply);
        if (reply.empty())
            continue;
        Check(reply.size() == 3 && reply[0] == kIac && reply[2] == ev.option, "IAC verb option");
        const bool fits = (ev.verb == kDo && (reply[1] == kWill || reply[1] == kWont)) ||
                          (ev.verb == kDont && reply[1] == kWont) ||
                          (ev.verb == kWill && (reply[1] == kDo || reply[1] == kDont)) ||
                          (ev.verb == kWont && reply[1] == kDont);
        Check(fits, "the reply verb answers the request");
        // Agreeing is acknowledged once: the same request again gets no reply (no loops).
        if (reply[1] == kWill || reply[1] == kDo) {
            Bytes again;
            options.answer(ev.verb, ev.option, again);
            Check(again.empty(), "an agreed option is not acknowledged twice");
        }
    }
}

// What the client sends, read back: escaped data, a COM-PORT command and a negotiation.
void CheckRoundTrip(std::span<const std::uint8_t> payload, std::span<const std::uint8_t> cuts) {
    Bytes escaped;
    AppendEscaped(payload.data(), payload.size(), escaped);
    Check(escaped.size() == payload.size() + static_cast<std::size_t>(
                                                 std::count(payload.begin(), payload.end(), kIac)),
          "each 0xFF doubled, nothing else added");
    const Decoded plain = DecodeBothWays(escaped, cuts);
    Check(plain.data == Bytes(payload.begin(), payload.end()), "escaped data reads back");
    Check(plain.events.empty(), "escaped data carries no commands");

    // Data, a COM-PORT command whose value is the second half, DO option, the data again.
    const std::size_t half = payload.size() / 2;
    // The command byte goes out as it is (no COM-PORT command is 255), so 255 is left out.
    const std::uint8_t command = payload.empty() || payload[0] == kIac ? kSetBaudRate : payload[0];
    const std::uint8_t option = payload.empty() ? kOptBinary : payload[payload.size() - 1];
    Bytes framed;
    AppendEscaped(payload.data(), half, framed);
    AppendComPort(command, payload.data() + half, payload.size() - half, framed);
    AppendNegotiation(kDo, option, framed);
    AppendEscaped(payload.data(), half, framed);
    const Decoded got = DecodeBothWays(framed, cuts);
    Bytes data(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(half));
    data.insert(data.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(half));
    Check(got.data == data, "data around commands reads back");
    const std::size_t valueLen = payload.size() - half;
    const bool kept = valueLen <= kMaxSubnegotiation;
    Check(got.events.size() == (kept ? 2u : 1u), "a too long value is dropped, nothing else");
    if (kept) {
        const ControlEvent& sub = got.events[0];
        Check(sub.kind == ControlEvent::Kind::Subnegotiation && sub.command == command &&
                  sub.valueLen == valueLen &&
                  std::equal(payload.begin() + static_cast<std::ptrdiff_t>(half), payload.end(),
                             sub.value.begin()),
              "COM-PORT command reads back");
    }
    const ControlEvent& neg = got.events.back();
    Check(neg.kind == ControlEvent::Kind::Negotiation && neg.verb == kDo && neg.option == option,
          "negotiation reads back");

    // The baud rate goes big-endian.
    std::uint32_t baud = 0;
    for (std::size_t i = 0; i < std::min<std::size_t>(4, payload.size()); ++i)
        baud = baud << 8 | payload[i];
    Bytes setBaud;
    AppendSetBaudRate(baud, setBaud);
    const Decoded rate = DecodeBothWays(setBaud, cuts);
    Check(rate.data.empty() && rate.events.size() == 1 && rate.events[0].command == kSetBaudRate &&
              rate.events[0].valueLen == 4,
          "SET-BAUDRATE reads back");
    const auto& v = rate.events[0].value;
    Check((std::uint32_t{v[0]} << 24 | std::uint32_t{v[1]} << 16 | std::uint32_t{v[2]} << 8 |
           v[3]) == baud,
          "baud rate value reads back");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::size_t k = std::min<std::size_t>(data[0] & 0x07, size - 1);
    const std::span<const std::uint8_t> cuts(data + 1, k);
    const std::span<const std::uint8_t> stream(data + 1 + k, size - 1 - k);

    const Decoded decoded = DecodeBothWays(stream, cuts);
    if (std::find(stream.begin(), stream.end(), kIac) == stream.end()) {
        Check(decoded.data == Bytes(stream.begin(), stream.end()), "no IAC: data passes as is");
        Check(decoded.events.empty(), "no IAC: no commands");
    }
    CheckAnswers(decoded);
    CheckRoundTrip(stream, cuts);
    return 0;
}
