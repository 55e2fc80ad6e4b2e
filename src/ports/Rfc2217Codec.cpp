/*
 * Translates between serial line data and the Telnet stream that carries it. Received bytes go one
 * by one through Decoder's state machine, whose state outlives each call, so feed() must get the
 * stream in order and without gaps. The negotiations it reports are what TelnetOptions::answer()
 * takes, and its replies are built by AppendNegotiation(). The encoders only append, so a caller
 * can gather several requests in one buffer.
 */
#include "ports/Rfc2217Codec.h"

namespace ports::rfc2217 {

void Decoder::feed(const std::uint8_t* bytes, std::size_t len, Decoded& out) {
    for (std::size_t i = 0; i < len; ++i) {
        const std::uint8_t b = bytes[i];
        switch (m_state) {
        case State::Data:
            if (b == kIac)
                m_state = State::Iac;
            else
                out.data.push_back(b);
            break;
        case State::Iac:
            // A doubled IAC is one data byte: 41 FF FF 42 yields 41 FF 42, even when the pair is
            // split between two calls.
            if (b == kIac) {
                out.data.push_back(kIac);
                m_state = State::Data;
            } else {
                // command() sets the next state for whatever byte it gets, so none is set here.
                command(b);
            }
            break;
        case State::Verb: {
            ControlEvent ev;
            ev.kind = ControlEvent::Kind::Negotiation;
            ev.verb = m_verb;
            ev.option = b;
            out.events.push_back(ev);
            m_state = State::Data;
            break;
        }
        case State::SbOption:
            m_subOption = b;
            m_state = State::SbBody;
            break;
        case State::SbBody:
        // Both states share one body because an escaped IAC, the second of a pair, must reach the
        // same store below as an ordinary byte.
        case State::SbIac:
            if (m_state == State::SbBody && b == kIac) {
                m_state = State::SbIac;
                break;
            }
            // SE counts only right after an IAC; a bare 240 in the body is stored as a value byte.
            if (m_state == State::SbIac && b == kSe) {
                endSubnegotiation(out);
                m_state = State::Data;
                break;
            }
            if (m_state == State::SbIac && b != kIac) {
                // IAC + a command inside a subnegotiation: its SE went missing. Drop what was
                // gathered and take the command as it stands, so the stream stays in step.
                m_subLen = 0;
                m_subOverflow = false;
                command(b);
                break;
            }
            // m_sub holds 65 bytes, the command and 64 of value. A 66th only sets the flag, and
            // the rest is swallowed until the end.
            if (m_subLen < m_sub.size())
                m_sub[m_subLen++] = b;
            else
                m_subOverflow = true;
            m_state = State::SbBody;
            break;
        }
    }
}

void Decoder::command(std::uint8_t byte) {
    switch (byte) {
    case kWill:
    case kWont:
    case kDo:
    case kDont:
        m_verb = byte;
        m_state = State::Verb;
        break;
    case kSb:
        m_subLen = 0;
        m_subOverflow = false;
        m_state = State::SbOption;
        break;
    default: // NOP, GA, DM, a stray SE...: nothing for a serial line to do
        m_state = State::Data;
        break;
    }
}

void Decoder::endSubnegotiation(Decoded& out) {
    // The length check also protects the code below: with nothing gathered, m_sub[0] would be
    // stale and m_subLen - 1 would wrap round.
    if (m_subOption == kOptComPort && !m_subOverflow && m_subLen > 0) {
        ControlEvent ev;
        ev.kind = ControlEvent::Kind::Subnegotiation;
        ev.option = m_subOption;
        ev.command = m_sub[0];
        // Gathered 101 0 0 37 128 gives command 101 and a valueLen of 4. The most possible, 65 - 1
        // = 64, just fits ev.value.
        ev.valueLen = m_subLen - 1;
        for (std::size_t i = 0; i < ev.valueLen; ++i)
            ev.value[i] = m_sub[i + 1];
        out.events.push_back(ev);
    }
    m_subLen = 0;
    m_subOverflow = false;
}

// `data` must not point into `out`, which may reallocate while it grows.
void AppendEscaped(const std::uint8_t* data, std::size_t len, std::vector<std::uint8_t>& out) {
    out.reserve(out.size() + len);
    for (std::size_t i = 0; i < len; ++i) {
        out.push_back(data[i]);
        if (data[i] == kIac)
            out.push_back(kIac);
    }
}

void AppendNegotiation(std::uint8_t verb, std::uint8_t option, std::vector<std::uint8_t>& out) {
    out.insert(out.end(), {kIac, verb, option});
}

// Only the command and value are escaped; doubling the framing IACs would turn them into data.
void AppendComPort(std::uint8_t command, const std::uint8_t* value, std::size_t len,
                   std::vector<std::uint8_t>& out) {
    out.insert(out.end(), {kIac, kSb, kOptComPort});
    AppendEscaped(&command, 1, out); // no command is 255, but an IAC must never go out bare
    AppendEscaped(value, len, out);
    out.insert(out.end(), {kIac, kSe});
}

void AppendComPort(std::uint8_t command, std::uint8_t value, std::vector<std::uint8_t>& out) {
    AppendComPort(command, &value, 1, out);
}

// 115200 is 0x0001C200, so the value goes out as 00 01 C2 00.
void AppendSetBaudRate(std::uint32_t baud, std::vector<std::uint8_t>& out) {
    const std::uint8_t value[4] = {
        static_cast<std::uint8_t>(baud >> 24), static_cast<std::uint8_t>(baud >> 16),
        static_cast<std::uint8_t>(baud >> 8), static_cast<std::uint8_t>(baud)};
    AppendComPort(kSetBaudRate, value, sizeof value, out);
}

bool TelnetOptions::supported(std::uint8_t option) {
    return option == kOptBinary || option == kOptComPort || option == kOptSga;
}

// Each option is marked as in use when it is offered, so the server's agreeing DO or WILL draws no
// further answer from answer().
void TelnetOptions::appendOpening(std::vector<std::uint8_t>& out) {
    AppendNegotiation(kWill, kOptComPort, out);
    m_us[kOptComPort] = true;
    AppendNegotiation(kWill, kOptBinary, out);
    m_us[kOptBinary] = true;
    AppendNegotiation(kDo, kOptBinary, out);
    m_him[kOptBinary] = true;
}

void TelnetOptions::answer(std::uint8_t verb, std::uint8_t option, std::vector<std::uint8_t>& out) {
    // Noted apart from the switch, since a DO that accepts our offer produces no reply. WILL and
    // WONT concern the server's own side and do not count.
    if (option == kOptComPort && (verb == kDo || verb == kDont)) {
        m_comPortAnswered = true;
        m_comPortRefused = verb == kDont;
    }
    switch (verb) {
    case kDo:
        if (!supported(option)) {
            AppendNegotiation(kWont, option, out);
        } else if (!m_us[option]) {
            m_us[option] = true;
            AppendNegotiation(kWill, option, out);
        }
        break;
    case kDont:
        // Only supported options are ever set in m_us, so an unsupported one gets silence here and
        // needs no check.
        if (m_us[option]) {
            m_us[option] = false;
            AppendNegotiation(kWont, option, out);
        }
        break;
    case kWill:
        if (!supported(option)) {
            AppendNegotiation(kDont, option, out);
        } else if (!m_him[option]) {
            m_him[option] = true;
            AppendNegotiation(kDo, option, out);
        }
        break;
    case kWont:
        if (m_him[option]) {
            m_him[option] = false;
            AppendNegotiation(kDont, option, out);
        }
        break;
    default:
        break;
    }
}

} // namespace ports::rfc2217
