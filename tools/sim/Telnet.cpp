/*
 * Splits a Telnet client's byte stream into serial data, COM-PORT commands and negotiation
 * answers, and builds the framed replies that go back. TelnetCodec::decode is a state machine that
 * hands each verb and option pair to negotiate, whose two option tables are first filled by
 * greeting, so greeting has to come before the client's bytes are decoded. The commands it
 * collects are meant for ComPort::handle, which keeps the line settings and wraps its answers with
 * TelnetCodec::subnegotiation. Callers get complete byte sequences with IAC already doubled.
 */
#include "Telnet.h"

namespace sim {

// WantYes marks a request still waiting for its answer. The client's matching WILL or DO then
// moves the option to Yes in negotiate without another reply.
std::vector<std::uint8_t> TelnetCodec::greeting() {
    // The server starts binary both ways and asks for the COM port option; pyserial and other
    // clients wait for these before they configure the line.
    m_us[kOptBinary] = WantYes;
    m_him[kOptBinary] = WantYes;
    m_us[kOptComPort] = WantYes;
    m_him[kOptComPort] = WantYes;
    return {kIac, kWill, kOptBinary,  kIac, kDo,   kOptBinary,
            kIac, kDo,   kOptComPort, kIac, kWill, kOptComPort};
}

void TelnetCodec::negotiate(std::uint8_t verb, std::uint8_t option,
                            std::vector<std::uint8_t>& toClient) {
    // Each side's state changes once per request; a request that changes nothing gets no
    // answer, so two well-behaved ends never loop (RFC 854).
    auto send = [&](std::uint8_t v) { toClient.insert(toClient.end(), {kIac, v, option}); };
    switch (verb) {
    case kWill: // the client offers to perform `option`
        // A refused option stays at No, so a repeated offer is refused again.
        if (!supported(option)) {
            send(kDont);
        } else if (m_him[option] == No) {
            m_him[option] = Yes;
            send(kDo);
        } else {
            // Reached from WantYes, when the client accepts the greeting, or from Yes, when it
            // repeats itself. Neither gets an answer.
            m_him[option] = Yes;
        }
        break;
    case kWont:
        // Only an option in force is confirmed as ended. From WantYes the WONT is itself the
        // answer to the server's DO, and from No nothing changes.
        if (m_him[option] == Yes)
            send(kDont);
        m_him[option] = No;
        break;
    case kDo: // the client asks the server to perform `option`
        if (!supported(option)) {
            send(kWont);
        } else if (m_us[option] == No) {
            m_us[option] = Yes;
            send(kWill);
        } else {
            m_us[option] = Yes;
        }
        break;
    case kDont:
        if (m_us[option] == Yes)
            send(kWont);
        m_us[option] = No;
        break;
    default:
        break;
    }
}

// The output vectors are appended to, not cleared. m_rx, m_verb and m_sb keep a sequence cut
// between two calls: FF FB at the end of one and 00 at the start of the next still reach negotiate
// as WILL BINARY.
void TelnetCodec::decode(const std::uint8_t* in, std::size_t n, std::vector<std::uint8_t>& data,
                         std::vector<ComCommand>& commands, std::vector<std::uint8_t>& toClient) {
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t b = in[i];
        switch (m_rx) {
        case Rx::Data:
            if (b == kIac)
                m_rx = Rx::Iac;
            else
                data.push_back(b);
            break;
        case Rx::Iac:
            // A doubled IAC is one data byte: 41 FF FF 42 yields 41 FF 42.
            if (b == kIac) {
                data.push_back(kIac);
                m_rx = Rx::Data;
            } else if (b == kWill || b == kWont || b == kDo || b == kDont) {
                m_verb = b;
                m_rx = Rx::Option;
            } else if (b == kSb) {
                m_sb.clear();
                m_rx = Rx::Sb;
            } else {
                m_rx = Rx::Data; // NOP, GA, BRK, AYT...: nothing a serial line carries
            }
            break;
        case Rx::Option:
            negotiate(m_verb, b, toClient);
            m_rx = Rx::Data;
            break;
        case Rx::Sb:
            if (b == kIac)
                m_rx = Rx::SbIac;
            else
                m_sb.push_back(b);
            break;
        case Rx::SbIac:
            if (b == kIac) {
                m_sb.push_back(kIac);
                m_rx = Rx::Sb;
            } else if (b == kSe) {
                // The first byte is the option and the second the command code, so anything
                // shorter carries no command. For example 2C 01 00 00 25 80 becomes code 1 with
                // the value 00 00 25 80, which is 9600 baud. Subnegotiations of other options are
                // dropped.
                if (m_sb.size() >= 2 && m_sb[0] == kOptComPort)
                    commands.push_back(ComCommand{
                        m_sb[1], std::vector<std::uint8_t>(m_sb.begin() + 2, m_sb.end())});
                m_sb.clear();
                m_rx = Rx::Data;
            } else {
                // A broken subnegotiation: drop it and read the byte as a command.
                m_sb.clear();
                m_rx = Rx::Iac;
                // Steps back so the loop reads this byte again in the Iac state: FF FA 2C FF FB 00
                // ends as WILL BINARY. At i = 0 the unsigned index wraps and ++i brings it back to
                // 0.
                --i;
            }
            break;
        }
    }
}

std::vector<std::uint8_t> TelnetCodec::escape(const std::uint8_t* data, std::size_t n) {
    std::vector<std::uint8_t> out;
    // Leaves room for four doubled bytes; with more the vector simply grows.
    out.reserve(n + 4);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(data[i]);
        if (data[i] == kIac)
            out.push_back(kIac);
    }
    return out;
}

std::vector<std::uint8_t> TelnetCodec::subnegotiation(std::uint8_t code,
                                                      const std::vector<std::uint8_t>& value) {
    // The code goes out unescaped. That holds because the replies built here use codes 100 to 112,
    // which can't equal IAC.
    std::vector<std::uint8_t> out{kIac, kSb, kOptComPort, code};
    const auto escaped = escape(value.data(), value.size());
    out.insert(out.end(), escaped.begin(), escaped.end());
    out.insert(out.end(), {kIac, kSe});
    return out;
}

std::vector<std::uint8_t> ComPort::modemNotice(bool cts) const {
    // The delta bit is set in both cases, so the notice carries 0x11 for CTS on and 0x01 for off.
    // A mask of 0x10 reduces these to 0x10 and 0x00; the notice is built even when the mask leaves
    // nothing.
    const std::uint8_t state = static_cast<std::uint8_t>((cts ? kModemCts : 0) | kModemDeltaCts);
    return TelnetCodec::subnegotiation(kCpNotifyModemState + kServerOffset,
                                       {static_cast<std::uint8_t>(state & m_modemMask)});
}

std::vector<std::uint8_t> ComPort::handle(const ComCommand& command, bool cts,
                                          std::vector<Change>& changes) {
    const std::uint8_t reply = static_cast<std::uint8_t>(command.code + kServerOffset);
    const auto& v = command.value;
    // An empty value reads as 0, which the settings below treat as a query.
    const std::uint8_t first = v.empty() ? 0 : v[0];
    auto answer = [&](std::vector<std::uint8_t> value) {
        return TelnetCodec::subnegotiation(reply, value);
    };
    // A one-byte setting: 0 asks for the current value, anything else sets it.
    auto byteSetting = [&](std::uint8_t& setting, const char* name) {
        // With data size 8, a request for 7 stores 7, records one change and answers 7. A repeat
        // answers 7 and records nothing.
        if (first != 0 && first != setting) {
            setting = first;
            changes.push_back({name, setting});
        }
        return answer({setting});
    };
    switch (command.code) {
    case kCpSignature:
        // An empty value asks for the server's signature. A filled one is the client's own and
        // gets no answer.
        return v.empty() ? answer({'a', 't', 'u', 'a', 'l', 'i', 'z', 'a', '-', 's', 'i', 'm'})
                         : std::vector<std::uint8_t>{};
    case kCpSetBaudRate: {
        // The speed is big-endian: 00 01 C2 00 is 115200. Zero or a value under four bytes changes
        // nothing, and the answer is the speed in force either way.
        if (v.size() >= 4) {
            const std::uint32_t baud = (std::uint32_t{v[0]} << 24) | (std::uint32_t{v[1]} << 16) |
                                       (std::uint32_t{v[2]} << 8) | std::uint32_t{v[3]};
            if (baud != 0 && baud != m_baud) {
                m_baud = baud;
                changes.push_back({"baud", baud});
            }
        }
        return answer({static_cast<std::uint8_t>(m_baud >> 24),
                       static_cast<std::uint8_t>(m_baud >> 16),
                       static_cast<std::uint8_t>(m_baud >> 8), static_cast<std::uint8_t>(m_baud)});
    }
    case kCpSetDataSize:
        return byteSetting(m_dataSize, "datasize");
    case kCpSetParity:
        return byteSetting(m_parity, "parity");
    case kCpSetStopSize:
        return byteSetting(m_stopSize, "stopsize");
    case kCpSetControl:
        switch (first) {
        case 0: // flow control query
            return answer({m_flow});
        case 1:
        case 2:
        case 3:
            if (first != m_flow)
                changes.push_back({"flow", first});
            m_flow = first;
            return answer({first});
        case 7: // DTR query
            return answer({static_cast<std::uint8_t>(m_dtr ? 8 : 9)});
        case 8:
        case 9:
            // Unlike flow, DTR and RTS are recorded on each set command, even when the level stays
            // the same.
            m_dtr = first == 8;
            changes.push_back({"dtr", m_dtr ? 1u : 0u});
            return answer({first});
        case 10: // RTS query
            return answer({static_cast<std::uint8_t>(m_rts ? 11 : 12)});
        case 11:
        case 12:
            m_rts = first == 11;
            changes.push_back({"rts", m_rts ? 1u : 0u});
            return answer({first});
        default: // break and inbound flow settings: nothing to do on an emulated line
            return answer({first});
        }
    case kCpNotifyLineState:
        return answer({0});
    case kCpNotifyModemState: // a poll (pyserial sends it): the full state, unmasked
        return answer({static_cast<std::uint8_t>(cts ? kModemCts : 0)});
    case kCpFlowSuspend:
    case kCpFlowResume:
        return {};
    case kCpSetLineStateMask:
        m_lineMask = first;
        return answer({first});
    case kCpSetModemStateMask:
        // Filters later modemNotice calls, but not the poll answered above.
        m_modemMask = first;
        return answer({first});
    case kCpPurgeData:
        // No data is buffered in this class, so the purge is only recorded for the caller and
        // echoed.
        changes.push_back({"purge", first});
        return answer({first});
    default:
        return {};
    }
}

} // namespace sim
