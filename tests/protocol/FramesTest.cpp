/*
 * Checks the bytes sent to the printer and the reading of what comes back, with no link involved.
 * The first half builds commands, header and block frames into local arrays and compares them with
 * literal bytes or with their checksum rule. The second half lays a reply into a zeroed buffer of
 * kBufferSize bytes and passes it to the classifier, the model and speed checks, or the version
 * copy. That zero fill matters, since short replies are read past their last received byte.
 */
#include "protocol/Frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>
#include <random>
#include <string_view>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies exactly `length` bytes, so a frame can be compared with a literal as a whole and a
// mismatch prints both byte lists.
Bytes Frame(const std::uint8_t* data, std::size_t length) {
    return Bytes(data, data + length);
}

// A cleared reply area with `text` copied to its start, as the link leaves it.
std::array<std::uint8_t, kBufferSize> Reply(std::string_view text) {
    std::array<std::uint8_t, kBufferSize> reply{};
    // No terminator is copied; the zeros after the text come from the initialiser. The text must
    // fit in kBufferSize, as nothing here checks it.
    std::memcpy(reply.data(), text.data(), text.size());
    return reply;
}

TEST(Frames, ShortCommands) {
    std::array<std::uint8_t, 8> out{};
    ASSERT_EQ(BuildIdentifyCommand(out.data()), 2u);
    EXPECT_EQ(Frame(out.data(), 2), (Bytes{0x1B, 0xC3}));
    ASSERT_EQ(BuildVersionQuery(out.data()), 2u);
    EXPECT_EQ(Frame(out.data(), 2), (Bytes{0x1B, 0xC7}));
    ASSERT_EQ(BuildSpeedQuery(out.data()), 2u);
    EXPECT_EQ(Frame(out.data(), 2), (Bytes{0x1B, 0xE5}));
    ASSERT_EQ(BuildEndFrame(out.data()), 3u);
    EXPECT_EQ(Frame(out.data(), 3), (Bytes{0x03, 0x00, 0x00}));
}

// With a zero identity the check byte depends on the three fixed bytes alone: 0x1C ^ 0x4D = 0x51,
// and 0x51 ^ 0xC7 = 0x96.
TEST(Frames, UpdateModeCommandWithZeroIdentity) {
    const std::array<std::uint8_t, kIdentityLength> identity{};
    std::array<std::uint8_t, kUpdateModeCommandLength> out{};
    ASSERT_EQ(BuildUpdateModeCommand(out.data(), identity.data()), 23u);
    Bytes expected{0x1C, 0x4D, 0xC7};
    // Three fixed bytes plus 19 identity zeros make 22; the check byte is the 23rd.
    expected.resize(22, 0x00);
    expected.push_back(0x96);
    EXPECT_EQ(Frame(out.data(), out.size()), expected);
}

TEST(Frames, UpdateModeCommandCarriesIdentityAndXor) {
    std::array<std::uint8_t, kIdentityLength> identity{};
    std::iota(identity.begin(), identity.end(), std::uint8_t{'A'});
    std::array<std::uint8_t, kUpdateModeCommandLength> out{};
    ASSERT_EQ(BuildUpdateModeCommand(out.data(), identity.data()), 23u);
    // FS 'M' 0xC7, the identity "ABCDEFGHIJKLMNOPQRS", and the xor of the 22 bytes before it.
    const Bytes expected{0x1C, 0x4D, 0xC7, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49,
                         0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F, 0x50, 0x51, 0x52, 0x53, 0xD6};
    EXPECT_EQ(Frame(out.data(), out.size()), expected);
    // The argument is the complete command, yet the result is still 0xD6: the check byte itself
    // stays out of the sum. An xor over all 23 bytes would give 0.
    EXPECT_EQ(UpdateModeCheckByte(expected.data()), 0xD6);
}

TEST(Frames, HeaderFrameIsBigEndian) {
    std::array<std::uint8_t, kHeaderFrameLength> out{};
    ASSERT_EQ(BuildHeaderFrame(out.data(), 171, 0x1234), 5u);
    EXPECT_EQ(Frame(out.data(), 5), (Bytes{0x02, 0x00, 0xAB, 0x12, 0x34}));
    BuildHeaderFrame(out.data(), 0xFFFF, 0x00FE);
    EXPECT_EQ(Frame(out.data(), 5), (Bytes{0x02, 0xFF, 0xFF, 0x00, 0xFE}));
}

// A block frame is 0x01, a two-byte index, 1020 data bytes and a check byte, 1024 in total. Modulo
// 256 each 0xFF counts as -1, so the data adds up to 4 and the leading 0x01 makes 5; 0xFB (251)
// brings the sum to 256, which is 0.
TEST(Frames, BlockFrameOfErasedData) {
    const std::vector<std::uint8_t> data(kBlockDataLength, 0xFF);
    std::array<std::uint8_t, kBlockFrameLength> out{};
    ASSERT_EQ(BuildBlockFrame(out.data(), 0, data.data()), 1024u);
    EXPECT_EQ(out[0], 0x01);
    EXPECT_EQ(out[1], 0x00);
    EXPECT_EQ(out[2], 0x00);
    EXPECT_TRUE(std::all_of(out.begin() + 3, out.begin() + 1023, [](auto b) { return b == 0xFF; }));
    EXPECT_EQ(out[1023], 0xFB);

    BuildBlockFrame(out.data(), 256, data.data());
    EXPECT_EQ(out[1], 0x01);
    EXPECT_EQ(out[2], 0x00);
}

TEST(Frames, BlockFramesSumToZero) {
    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<std::uint8_t> data(kBlockDataLength);
    std::array<std::uint8_t, kBlockFrameLength> out{};
    // 255 and 4096 use one index byte each, while 65534 (0xFFFE) fills both, so swapped or
    // truncated index bytes show up.
    for (std::uint16_t index : {0, 1, 170, 255, 4096, 65534}) {
        std::generate(data.begin(), data.end(), [&] { return std::uint8_t(byte(random)); });
        BuildBlockFrame(out.data(), index, data.data());
        EXPECT_EQ(out[1], index >> 8);
        EXPECT_EQ(out[2], index & 0xFF);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin() + 3));
        // The 0u start value makes the addition run in unsigned int; a byte-sized start value
        // would wrap on its own.
        const unsigned sum = std::accumulate(out.begin(), out.end(), 0u);
        EXPECT_EQ(sum % 256, 0u) << "block " << index;
    }
}

TEST(Frames, ImageSumWraps) {
    const std::vector<std::uint8_t> erased(1000, 0xFF);
    EXPECT_EQ(ImageSum(erased.data(), 0), 0);
    EXPECT_EQ(ImageSum(erased.data(), 257), 257 * 255);           // 65535, just fits
    EXPECT_EQ(ImageSum(erased.data(), 258), (258 * 255) % 65536); // wrapped
    EXPECT_EQ(ImageSum(erased.data(), erased.size()), (1000 * 255) % 65536);
}

// A partly filled last block counts as a whole one: 174212 = 170 * 1020 + 812, hence 171. The last
// row is the largest count that a 16-bit field can hold.
TEST(Frames, BlockCountRoundsUp) {
    EXPECT_EQ(BlockCount(0), 0u);
    EXPECT_EQ(BlockCount(1), 1u);
    EXPECT_EQ(BlockCount(1020), 1u);
    EXPECT_EQ(BlockCount(1021), 2u);
    EXPECT_EQ(BlockCount(174212), 171u);
    EXPECT_EQ(BlockCount(65535u * 1020u), 65535u);
}

TEST(Replies, Classification) {
    struct Case {
        std::vector<std::uint8_t> bytes; // received bytes, in a cleared area
        std::uint16_t length;
        ReplyClass expected;
    };
    const Case cases[] = {
        {{0x06, 0x00}, 2, ReplyClass::Ack},
        {{0x06}, 1, ReplyClass::Ack}, // a lone ACK reads as ACK 00
        {{0x15, 0x04}, 2, ReplyClass::Nak4},
        {{0x15, 0x01}, 2, ReplyClass::Nak1},
        {{0x15, 0x03}, 2, ReplyClass::Nak3},
        {{0x15, 0x02}, 2, ReplyClass::Nak2},
        {{0x06, 0x41}, 2, ReplyClass::Unrecognised},
        {{0x15}, 1, ReplyClass::Unrecognised},
        {{0x15, 0x05}, 2, ReplyClass::Unrecognised},
        {{0x41, 0x42, 0x43}, 3, ReplyClass::Unrecognised},
        {{}, 0, ReplyClass::NoReply},
        {{'9', '9', '9', '9', '9', '9'}, 0, ReplyClass::NoReply}, // time-out fill
    };
    for (const Case& c : cases) {
        std::array<std::uint8_t, kBufferSize> reply{};
        // The bytes are copied whatever `length` says. The time-out row relies on this: the buffer
        // holds six '9' characters, but length 0 must still give NoReply.
        std::copy(c.bytes.begin(), c.bytes.end(), reply.begin());
        EXPECT_EQ(ClassifyReply(reply.data(), c.length), c.expected)
            << "reply of " << c.bytes.size() << " bytes, length " << c.length;
    }
}

// The code is compared from the second byte on, with case, and whatever follows it is ignored. In
// "xPX41" the fifth compared byte is a zero from the cleared buffer, so it fails.
TEST(Replies, ModelCode) {
    EXPECT_TRUE(ModelCodeMatches(Reply("\x01PX410").data()));
    EXPECT_TRUE(ModelCodeMatches(Reply("xPX410 and more").data()));
    EXPECT_FALSE(ModelCodeMatches(Reply("xpx410").data()));
    EXPECT_FALSE(ModelCodeMatches(Reply("PX410").data())); // shifted by one
    EXPECT_FALSE(ModelCodeMatches(Reply("xPX41").data()));
    EXPECT_FALSE(ModelCodeMatches(Reply("").data()));
}

// The first two replies differ at index 10 alone, '2' against '1', so that byte decides. In the
// three-byte reply it is a zero, which means no fast speed.
TEST(Replies, SpeedFlag) {
    EXPECT_TRUE(SpeedReplyAllowsFast(Reply("0123456789234").data()));
    EXPECT_FALSE(SpeedReplyAllowsFast(Reply("0123456789134").data()));
    EXPECT_FALSE(SpeedReplyAllowsFast(Reply("012").data()));
}

class VersionReply : public ::testing::Test {
protected:
    std::string_view Version() const {
        // The explicit length keeps zero bytes inside the view, so unfilled positions take part in
        // the comparison.
        return {reinterpret_cast<const char*>(DetectedVersion), kVersionLength};
    }
    std::string_view Identity() const {
        return {reinterpret_cast<const char*>(PrinterIdentity), kIdentityLength};
    }
    // One byte longer than the version, so that a zero remains after nine copied bytes. GoogleTest
    // builds a new fixture for each test, which clears both arrays again.
    std::uint8_t DetectedVersion[kVersionLength + 1] = {};
    std::uint8_t PrinterIdentity[kIdentityLength] = {};
};

// Index 0 ('V') is skipped, indexes 1 to 9 are the version, 10 and 11 ("YZ") are skipped, and the
// 19 identity bytes start at 12.
TEST_F(VersionReply, FullReply) {
    const auto reply = Reply("V02.60.05XYZ--identity-19-bytes--trailing");
    CopyVersionReply(reply.data(), DetectedVersion, PrinterIdentity);
    EXPECT_EQ(Version(), "02.60.05X"); // nine bytes, no terminator among them
    EXPECT_EQ(DetectedVersion[kVersionLength], 0);
    EXPECT_EQ(Identity(), "--identity-19-bytes");
}

TEST_F(VersionReply, ShortReplyLeavesZeros) {
    const auto reply = Reply("V02.10");
    CopyVersionReply(reply.data(), DetectedVersion, PrinterIdentity);
    // The length 9 is needed because a view made from the bare literal would end at its first
    // zero.
    EXPECT_EQ(Version(), std::string_view("02.10\0\0\0\0", 9));
    EXPECT_TRUE(std::all_of(std::begin(PrinterIdentity), std::end(PrinterIdentity),
                            [](auto b) { return b == 0; }));
}

// Six nines lose the first one to the skipped index 0, which leaves five in the version and four
// zeros behind them.
TEST_F(VersionReply, TimeOutFill) {
    const auto reply = Reply("999999");
    CopyVersionReply(reply.data(), DetectedVersion, PrinterIdentity);
    EXPECT_EQ(Version(), std::string_view("99999\0\0\0\0", 9));
    EXPECT_TRUE(std::all_of(std::begin(PrinterIdentity), std::end(PrinterIdentity),
                            [](auto b) { return b == 0; }));
}

} // namespace
