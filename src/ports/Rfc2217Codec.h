// Telnet (RFC 854/855) and COM-PORT-OPTION (RFC 2217) byte coding for the network serial port.
//
// Pure: no I/O, no threads, no clock. The decoder takes received bytes in whatever pieces the
// network hands them over and sorts them into line data, option negotiations and COM-PORT
// subnegotiations. The encoders build what the client sends. The option keeper decides the
// answers to the server's negotiation requests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ports::rfc2217 {

// Telnet commands (RFC 854).
inline constexpr std::uint8_t kIac = 255;  // interpret as command
inline constexpr std::uint8_t kDont = 254; // demand the peer stops an option
inline constexpr std::uint8_t kDo = 253;   // ask the peer to use an option
inline constexpr std::uint8_t kWont = 252; // refuse or stop using an option
inline constexpr std::uint8_t kWill = 251; // offer to use an option
inline constexpr std::uint8_t kSb = 250;   // subnegotiation begins
inline constexpr std::uint8_t kSe = 240;   // subnegotiation ends

// Telnet options.
inline constexpr std::uint8_t kOptBinary = 0;   // 8-bit data path (RFC 856)
inline constexpr std::uint8_t kOptSga = 3;      // suppress go-ahead (RFC 858)
inline constexpr std::uint8_t kOptComPort = 44; // COM-PORT-OPTION (RFC 2217)

// COM-PORT-OPTION commands, client to server. The server answers with the same code + 100.
inline constexpr std::uint8_t kSetBaudRate = 1;        // 4-byte big-endian bit/s
inline constexpr std::uint8_t kSetDataSize = 2;        // bits per character
inline constexpr std::uint8_t kSetParity = 3;          // see kParityNone
inline constexpr std::uint8_t kSetStopSize = 4;        // see kStopBits1
inline constexpr std::uint8_t kSetControl = 5;         // flow control and line signals
inline constexpr std::uint8_t kNotifyLineState = 6;    // server reports line state
inline constexpr std::uint8_t kNotifyModemState = 7;   // server reports modem lines
inline constexpr std::uint8_t kSetLineStateMask = 10;  // which line events to report
inline constexpr std::uint8_t kSetModemStateMask = 11; // which modem events to report
inline constexpr std::uint8_t kPurgeData = 12;         // discard server buffers
inline constexpr std::uint8_t kServerOffset = 100;     // server-to-client code = client code + 100

inline constexpr std::uint8_t kDataSize8 = 8;        // 8 data bits
inline constexpr std::uint8_t kParityNone = 1;       // no parity
inline constexpr std::uint8_t kStopBits1 = 1;        // 1 stop bit
inline constexpr std::uint8_t kControlNoFlow = 1;    // no flow control (outbound/both)
inline constexpr std::uint8_t kControlDtrOn = 8;     // raise DTR
inline constexpr std::uint8_t kControlRtsOn = 11;    // raise RTS
inline constexpr std::uint8_t kControlRtsOff = 12;   // lower RTS
inline constexpr std::uint8_t kPurgeBoth = 3;        // receive and transmit buffers
inline constexpr std::uint8_t kModemCts = 0x10;      // CTS on, in NOTIFY-MODEMSTATE
inline constexpr std::uint8_t kModemDeltaCts = 0x01; // CTS changed, in NOTIFY-MODEMSTATE

// Longest subnegotiation value kept (after the option and command bytes). RFC 2217 values are
// at most 4 bytes, SIGNATURE text aside; anything longer is dropped whole.
inline constexpr std::size_t kMaxSubnegotiation = 64;

// One control item the decoder found, in stream order relative to other control items.
struct ControlEvent {
    enum class Kind : std::uint8_t {
        Negotiation,    // `verb` is kWill/kWont/kDo/kDont, `option` the option
        Subnegotiation, // COM-PORT-OPTION only: `command` and `value[0..valueLen)`
    };
    Kind kind = Kind::Negotiation;
    std::uint8_t verb = 0;
    std::uint8_t option = 0;
    std::uint8_t command = 0;
    std::array<std::uint8_t, kMaxSubnegotiation> value{};
    std::size_t valueLen = 0;
};

// What one feed() produced: data bytes (unescaped) and control events.
struct Decoded {
    std::vector<std::uint8_t> data;
    std::vector<ControlEvent> events;
    void clear() {
        data.clear();
        events.clear();
    }
};

class Decoder {
public:
    // Appends to `out` what `bytes` complete; a sequence cut at the end is kept for the next call.
    void feed(const std::uint8_t* bytes, std::size_t len, Decoded& out);

    // Bytes of an unfinished subnegotiation held now (never above kMaxSubnegotiation + 1).
    std::size_t heldBytes() const { return m_subLen; }

private:
    enum class State : std::uint8_t {
        Data,     // plain data
        Iac,      // after IAC
        Verb,     // after IAC WILL/WONT/DO/DONT, option byte next
        SbOption, // after IAC SB, option byte next
        SbBody,   // inside a subnegotiation
        SbIac,    // IAC inside a subnegotiation
    };
    void command(std::uint8_t byte);
    void endSubnegotiation(Decoded& out);

    State m_state = State::Data;
    std::uint8_t m_verb = 0;
    std::uint8_t m_subOption = 0;
    std::array<std::uint8_t, kMaxSubnegotiation + 1> m_sub{}; // command byte + value
    std::size_t m_subLen = 0;
    bool m_subOverflow = false;
};

// Appends `len` data bytes to `out` with each 0xFF doubled.
void AppendEscaped(const std::uint8_t* data, std::size_t len, std::vector<std::uint8_t>& out);

// IAC verb option.
void AppendNegotiation(std::uint8_t verb, std::uint8_t option, std::vector<std::uint8_t>& out);

// IAC SB COM-PORT-OPTION command value... IAC SE, with 0xFF in the value doubled.
void AppendComPort(std::uint8_t command, const std::uint8_t* value, std::size_t len,
                   std::vector<std::uint8_t>& out);
void AppendComPort(std::uint8_t command, std::uint8_t value, std::vector<std::uint8_t>& out);
void AppendSetBaudRate(std::uint32_t baud, std::vector<std::uint8_t>& out);

// The client side of option negotiation (RFC 854's rules against loops: a request for the state
// an option is already in gets no answer). We offer and accept BINARY and COM-PORT-OPTION both
// ways and SUPPRESS-GO-AHEAD; everything else is refused.
class TelnetOptions {
public:
    // Our opening requests: WILL COM-PORT-OPTION, WILL BINARY, DO BINARY.
    void appendOpening(std::vector<std::uint8_t>& out);

    // The answer (possibly none) to the server's `verb option`.
    void answer(std::uint8_t verb, std::uint8_t option, std::vector<std::uint8_t>& out);

    // The server has answered our offer of COM-PORT-OPTION: accepted (DO) or refused (DONT).
    bool comPortAnswered() const { return m_comPortAnswered; }
    bool comPortRefused() const { return m_comPortRefused; }

private:
    static bool supported(std::uint8_t option);

    std::array<bool, 256> m_us{};  // we use the option (or have offered it)
    std::array<bool, 256> m_him{}; // the server uses it (or we have asked it to)
    bool m_comPortAnswered = false;
    bool m_comPortRefused = false;
};

} // namespace ports::rfc2217
