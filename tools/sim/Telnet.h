// The network half of the emulated serial line: Telnet (RFC 854) with BINARY and the
// COM-PORT-OPTION of RFC 2217. Pure code, so a test can feed it byte by byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

inline constexpr std::uint8_t kIac = 0xFF; // interpret as command
inline constexpr std::uint8_t kDont = 0xFE;
inline constexpr std::uint8_t kDo = 0xFD;
inline constexpr std::uint8_t kWont = 0xFC;
inline constexpr std::uint8_t kWill = 0xFB;
inline constexpr std::uint8_t kSb = 0xFA;          // subnegotiation begin
inline constexpr std::uint8_t kSe = 0xF0;          // subnegotiation end
inline constexpr std::uint8_t kOptBinary = 0;      // RFC 856
inline constexpr std::uint8_t kOptComPort = 44;    // RFC 2217
inline constexpr std::uint8_t kServerOffset = 100; // server replies carry the client code + 100

// COM-PORT-OPTION client codes.
inline constexpr std::uint8_t kCpSignature = 0;
inline constexpr std::uint8_t kCpSetBaudRate = 1;
inline constexpr std::uint8_t kCpSetDataSize = 2;
inline constexpr std::uint8_t kCpSetParity = 3;
inline constexpr std::uint8_t kCpSetStopSize = 4;
inline constexpr std::uint8_t kCpSetControl = 5;
inline constexpr std::uint8_t kCpNotifyLineState = 6;
inline constexpr std::uint8_t kCpNotifyModemState = 7;
inline constexpr std::uint8_t kCpFlowSuspend = 8;
inline constexpr std::uint8_t kCpFlowResume = 9;
inline constexpr std::uint8_t kCpSetLineStateMask = 10;
inline constexpr std::uint8_t kCpSetModemStateMask = 11;
inline constexpr std::uint8_t kCpPurgeData = 12;

inline constexpr std::uint8_t kModemCts = 0x10;      // CTS in the modem state
inline constexpr std::uint8_t kModemDeltaCts = 0x01; // CTS changed since the last notice

struct ComCommand {
    std::uint8_t code = 0;
    std::vector<std::uint8_t> value;
};

// Decodes what the client sends and answers option negotiation. One per connection.
class TelnetCodec {
public:
    // What the server offers as soon as a client connects.
    std::vector<std::uint8_t> greeting();

    // Data bytes go to `data`, COM-PORT-OPTION subnegotiations to `commands`, negotiation
    // answers to `toClient`. Any split of the stream is fine: state carries over.
    void decode(const std::uint8_t* in, std::size_t n, std::vector<std::uint8_t>& data,
                std::vector<ComCommand>& commands, std::vector<std::uint8_t>& toClient);

    // True once the client has agreed to COM-PORT-OPTION in either direction.
    bool comPortAgreed() const { return m_us[kOptComPort] == Yes || m_him[kOptComPort] == Yes; }

    // Data to the client with IAC doubled.
    static std::vector<std::uint8_t> escape(const std::uint8_t* data, std::size_t n);
    // IAC SB COM-PORT-OPTION code value IAC SE, with IAC in the value doubled.
    static std::vector<std::uint8_t> subnegotiation(std::uint8_t code,
                                                    const std::vector<std::uint8_t>& value);

private:
    enum OptionState : std::uint8_t { No, WantYes, Yes };
    enum class Rx { Data, Iac, Option, Sb, SbIac };

    static bool supported(std::uint8_t option) {
        return option == kOptBinary || option == kOptComPort;
    }
    void negotiate(std::uint8_t verb, std::uint8_t option, std::vector<std::uint8_t>& toClient);

    Rx m_rx = Rx::Data;
    std::uint8_t m_verb = 0;
    std::vector<std::uint8_t> m_sb;
    std::array<OptionState, 256> m_us{};  // options the server performs
    std::array<OptionState, 256> m_him{}; // options the client performs
};

// The serial port settings and control lines behind the Telnet server. Answers each
// COM-PORT-OPTION command the way RFC 2217 asks, and records what changed.
class ComPort {
public:
    struct Change {
        std::string what; // "baud", "rts", "dtr", "purge", "datasize", ...
        std::uint32_t value = 0;
    };

    explicit ComPort(std::uint32_t baud) : m_baud(baud) {}

    // The answer to `command` (empty when none is due); changes are appended to `changes`.
    std::vector<std::uint8_t> handle(const ComCommand& command, bool cts,
                                     std::vector<Change>& changes);

    // NOTIFY-MODEMSTATE carrying the CTS state and its delta bit, filtered by the client's mask.
    std::vector<std::uint8_t> modemNotice(bool cts) const;

    // A new client starts with the masks RFC 2217 gives by default; line settings stay.
    void connected() {
        m_modemMask = 0xFF;
        m_lineMask = 0;
    }

    std::uint32_t baud() const { return m_baud; }
    bool rts() const { return m_rts; }
    bool dtr() const { return m_dtr; }

private:
    std::uint32_t m_baud = 9600;
    std::uint8_t m_dataSize = 8;
    std::uint8_t m_parity = 1; // none
    std::uint8_t m_stopSize = 1;
    std::uint8_t m_flow = 1; // none
    bool m_rts = true;
    bool m_dtr = true;
    std::uint8_t m_modemMask = 0xFF;
    std::uint8_t m_lineMask = 0;
};

} // namespace sim
