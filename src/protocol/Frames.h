// The printer's frames, check values and reply classes. Pure code: no I/O, no threads, no
// clock, no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Control bytes, by their ASCII names.
inline constexpr std::uint8_t ESC = 0x1B;
inline constexpr std::uint8_t FS = 0x1C;
inline constexpr std::uint8_t SOH = 0x01;
inline constexpr std::uint8_t STX = 0x02;
inline constexpr std::uint8_t ETX = 0x03;
inline constexpr std::uint8_t ACK = 0x06;
inline constexpr std::uint8_t NAK = 0x15;

inline constexpr std::size_t kBufferSize = 2048;      // CommandBuffer and ReplyBuffer
inline constexpr std::size_t kVersionLength = 9;      // version text in the version reply
inline constexpr std::size_t kIdentityLength = 19;    // printer identity in the version reply
inline constexpr std::size_t kBlockDataLength = 1020; // image bytes in one block frame
inline constexpr char kModelCode[] = "PX410";         // bytes 1-5 of the identify reply
inline constexpr std::size_t kModelCodeLength = 5;

// Frame lengths.
inline constexpr std::size_t kIdentifyCommandLength = 2;
inline constexpr std::size_t kVersionQueryLength = 2;
inline constexpr std::size_t kSpeedQueryLength = 2;
inline constexpr std::size_t kUpdateModeCommandLength = 23;
inline constexpr std::size_t kHeaderFrameLength = 5;
inline constexpr std::size_t kBlockFrameLength = 1024;
inline constexpr std::size_t kEndFrameLength = 3;

// Where the replies carry what the tool relies on.
inline constexpr std::size_t kVersionReplyVersionAt = 1;   // bytes 1-9: version text
inline constexpr std::size_t kVersionReplyIdentityAt = 12; // bytes 12-30: identity
inline constexpr std::size_t kSpeedReplyFlagAt = 10;       // byte 10: '2' = 115200 bit/s
inline constexpr std::uint8_t kSpeedReplyFast = '2';

// Frame builders: each writes its frame at `out` (which must hold it) and returns its length.
std::size_t BuildIdentifyCommand(std::uint8_t* out);
std::size_t BuildVersionQuery(std::uint8_t* out);
std::size_t BuildSpeedQuery(std::uint8_t* out);
// FS 'M' 0xC7, the 19 identity bytes, and the check byte.
std::size_t BuildUpdateModeCommand(std::uint8_t* out, const std::uint8_t* identity);
std::size_t BuildHeaderFrame(std::uint8_t* out, std::uint16_t blockCount, std::uint16_t imageSum);
// SOH, the index, 1020 bytes from `data`, and the checksum.
std::size_t BuildBlockFrame(std::uint8_t* out, std::uint16_t index, const std::uint8_t* data);
std::size_t BuildEndFrame(std::uint8_t* out);

// Check values.
std::uint8_t UpdateModeCheckByte(const std::uint8_t* frame); // xor of bytes 0-21
std::uint8_t BlockChecksum(const std::uint8_t* frame);       // makes all 1024 bytes sum to 0
std::uint16_t ImageSum(const std::uint8_t* image, std::size_t length); // 16-bit wrapping sum

// Blocks needed for an image of `length` bytes (the last one padded with 0xFF).
std::uint32_t BlockCount(std::uint32_t length);

// How the printer answered a header or block frame.
enum class ReplyClass { Ack, Nak1, Nak2, Nak3, Nak4, Unrecognised, NoReply };
ReplyClass ClassifyReply(const std::uint8_t* reply, std::uint16_t length);

// Bytes 1-5 of an identify reply equal the model code.
bool ModelCodeMatches(const std::uint8_t* reply);
// A version reply of `length` bytes holds a version of the printer's form: bytes 1-9, up to
// the first zero, are at least 8 digits and dots and start with a digit ("02.10.00"). Anything
// else (noise, a lone ACK) is no version: never shown, compared or sent back as one.
bool ReplyHoldsVersion(const std::uint8_t* reply, std::uint16_t length);
// Copies bytes 1-9 of a version reply to `version` and bytes 12-30 to `identity`.
void CopyVersionReply(const std::uint8_t* reply, std::uint8_t* version, std::uint8_t* identity);
// Byte 10 of a speed reply asks for 115200 bit/s.
bool SpeedReplyAllowsFast(const std::uint8_t* reply);
inline constexpr std::uint32_t kFastTransferSpeed = 115200; // when the printer asks for it
inline constexpr std::uint32_t kSafeTransferSpeed = 57600;  // otherwise
// The line speed of the transfer that a speed reply asks for.
std::uint32_t TransferSpeed(const std::uint8_t* reply);

// For a support technician's trace: the frame's name and what identifies it ("BlockFrame 12
// checksum 3f", not its 1020 bytes), or "" for bytes that are none of the tool's frames.
std::string DescribeFrame(const std::uint8_t* frame, std::size_t length);
// The reply class of a header, block or end reply, as a word ("ACK", "NAK 2", "unrecognised").
const char* ReplyClassName(ReplyClass reply);
