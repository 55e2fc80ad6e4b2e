// atualiza-sim as a running process on a loopback port, driven by a small Telnet client written
// here (and by pyserial's RFC 2217 client, which this project did not write).
#include "SimReport.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <numeric>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint8_t IAC = 0xFF, SB = 0xFA, SE = 0xF0, COM_PORT = 44;
constexpr auto kReplyLimit = 5s; // generous: the emulator answers in milliseconds

// Just enough Telnet to talk to the emulator: data with IAC doubled, COM-PORT-OPTION commands
// out, and the server's subnegotiations collected on the way in.
class Client {
public:
    // A failed connect leaves m_fd at -1, which connected() reports. The constructor itself
    // signals nothing, so tests ask before they send.
    explicit Client(std::uint16_t port) {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(m_fd);
            m_fd = -1;
        }
    }
    ~Client() { disconnect(); }
    // The destructor closes the descriptor, so a copy would close it a second time.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return m_fd >= 0; }
    // Resets m_fd, so a call by hand followed by the destructor closes the socket once.
    void disconnect() {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
    }

    void sendRaw(const Bytes& bytes) {
        // MSG_NOSIGNAL turns writing to a closed connection into an error that the ASSERT reports;
        // without it, SIGPIPE would end the whole test program. The ASSERT leaves only this
        // function, and the test itself goes on.
        ASSERT_EQ(send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }
    // Doubles each FF so that the server does not take it for a command: 06 FF goes out as 06 FF
    // FF.
    void sendData(const Bytes& data) {
        Bytes wire;
        for (auto b : data) {
            wire.push_back(b);
            if (b == IAC)
                wire.push_back(IAC);
        }
        sendRaw(wire);
    }
    // The value goes out as given, without doubling, so it must not contain FF.
    void sendCom(std::uint8_t code, const Bytes& value) {
        Bytes wire{IAC, SB, COM_PORT, code};
        wire.insert(wire.end(), value.begin(), value.end());
        wire.insert(wire.end(), {IAC, SE});
        sendRaw(wire);
    }

    // Reads what comes within `limit`; false once the server has closed.
    bool pump(std::chrono::milliseconds limit) {
        if (m_fd < 0)
            return false;
        pollfd p{m_fd, POLLIN, 0};
        // A time-out is not an end: true means that the connection may still deliver something,
        // and the callers keep their own deadline.
        if (poll(&p, 1, int(limit.count())) <= 0)
            return true;
        std::uint8_t buffer[4096];
        const ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
        // 0 is an orderly close and a negative result an error such as a reset. Both count as
        // closed by the server.
        if (n <= 0) {
            m_closed = true;
            return false;
        }
        // All bytes of one recv share a time stamp, so two bytes with clearly different times came
        // in separate reads.
        const auto now = Clock::now();
        for (ssize_t i = 0; i < n; ++i)
            decode(buffer[i], now);
        return true;
    }

    // Waits until `n` data bytes are there (or the limit passes) and takes them all, each with
    // its arrival time.
    std::vector<std::pair<std::uint8_t, Clock::time_point>>
    takeTimed(std::size_t n, std::chrono::milliseconds limit = kReplyLimit) {
        const auto end = Clock::now() + limit;
        // Reads in slices of 10 ms, so the limit is overrun by little. The loop also ends once the
        // server has closed, and whatever has arrived by then is returned.
        while (m_data.size() < n && Clock::now() < end && pump(10ms)) {
        }
        auto out = std::move(m_data);
        // A moved-from vector has an unspecified content, so it is emptied explicitly before the
        // next reply is collected.
        m_data.clear();
        return out;
    }
    // `n` is the number to wait for, not a maximum: the result is shorter after a time-out and
    // longer if more had already arrived. Comparing it with the exact reply therefore also catches
    // surplus bytes.
    Bytes take(std::size_t n, std::chrono::milliseconds limit = kReplyLimit) {
        Bytes out;
        for (const auto& [b, at] : takeTimed(n, limit))
            out.push_back(b);
        return out;
    }
    // Bytes left over from an earlier reply would come out in front of this one, so each reply has
    // to be taken before the next frame is sent.
    Bytes exchange(const Bytes& frame, std::size_t replyLength) {
        sendData(frame);
        return take(replyLength);
    }
    // Waits for a server subnegotiation with `code`; its value, or nothing.
    std::optional<Bytes> waitSb(std::uint8_t code, std::chrono::milliseconds limit = kReplyLimit) {
        const auto end = Clock::now() + limit;
        // The stored subnegotiations are searched before anything is read, so one that came in
        // while take() was waiting for data is still found.
        for (;;) {
            for (std::size_t i = 0; i < m_sb.size(); ++i)
                if (m_sb[i].size() >= 2 && m_sb[i][1] == code) {
                    // Byte 0 is the option and byte 1 the command code; the value starts after
                    // them.
                    Bytes value(m_sb[i].begin() + 2, m_sb[i].end());
                    // Removed once returned, so repeated calls with the same code give the notices
                    // one by one, oldest first.
                    m_sb.erase(m_sb.begin() + long(i));
                    return value;
                }
            if (Clock::now() >= end || !pump(10ms))
                return std::nullopt;
        }
    }
    // m_closed is set by pump() alone, so this has to keep reading, and it drops nothing: data
    // that arrives meanwhile is stored as usual. A client that never connected gets false once the
    // limit has passed.
    bool closedByServer(std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        while (!m_closed && Clock::now() < end)
            pump(20ms);
        return m_closed;
    }

private:
    // Takes one byte at a time and keeps its state in members, so a sequence may be split between
    // two reads anywhere. In data, FF FF gives one FF byte; FF FA starts a subnegotiation that
    // runs to FF F0.
    void decode(std::uint8_t b, Clock::time_point at) {
        switch (m_state) {
        case 0: // data
            if (b == IAC)
                m_state = 1;
            else
                m_data.push_back({b, at});
            break;
        case 1: // after IAC
            if (b == IAC) {
                m_data.push_back({b, at});
                m_state = 0;
            } else if (b == SB) {
                m_current.clear();
                m_state = 3;
            } else {
                // FB to FE are followed by an option byte, which state 2 swallows; other commands
                // end here. Offers from the server are read past and never answered.
                m_state = b >= 0xFB ? 2 : 0; // WILL/WONT/DO/DONT take an option byte
            }
            break;
        case 2:
            m_state = 0;
            break;
        case 3: // in a subnegotiation
            if (b == IAC)
                m_state = 4;
            else
                m_current.push_back(b);
            break;
        case 4:
            if (b == SE) {
                m_sb.push_back(m_current);
                m_state = 0;
            } else {
                // After an IAC inside a subnegotiation, a byte other than SE belongs to the value.
                // For a doubled IAC that byte is FF, so a single FF is stored.
                m_current.push_back(b);
                m_state = 3;
            }
            break;
        }
    }

    std::vector<std::pair<std::uint8_t, Clock::time_point>> m_data;
    int m_fd = -1;
    bool m_closed = false;
    int m_state = 0;
    Bytes m_current;
    // Finished subnegotiations, each with its option byte first, waiting for waitSb().
    std::vector<Bytes> m_sb;
};

Bytes UpdateModeFrame(const Bytes& identity) {
    Bytes f{0x1C, 0x4D, 0xC7};
    f.insert(f.end(), identity.begin(), identity.end());
    std::uint8_t x = 0;
    for (auto b : f)
        x ^= b;
    f.push_back(x);
    return f;
}

// Cuts 1020 bytes out of the image: index 1 takes bytes 1020 to 2039. The image must hold that
// block in full. With the lead byte, the index and the checksum, the frame is 1024 bytes long.
Bytes BlockFrame(int index, const Bytes& image) {
    Bytes f{0x01, std::uint8_t(index >> 8), std::uint8_t(index)};
    f.insert(f.end(), image.begin() + index * 1020, image.begin() + (index + 1) * 1020);
    const unsigned sum = std::accumulate(f.begin(), f.end(), 0u);
    f.push_back(std::uint8_t(256 - sum % 256));
    return f;
}

// Keeps the order of the report, so the tests can refer to the first, second or third frame of a
// kind.
QJsonArray FramesOfKind(const QJsonObject& report, const QString& kind) {
    QJsonArray out;
    for (const auto& v : report.value("frames").toArray())
        if (v.toObject().value("kind").toString() == kind)
            out.append(v);
    return out;
}

} // namespace

TEST(SimProcess, TransferSurvivesReconnectsAndBadInput) {
    SimFixture sim(SimOptions{{"--latency", "1", "--exit-after-end"}, {}});
    ASSERT_TRUE(sim.ok()) << sim.error();
    // The fixture has put the emulator's address into the environment as COM1. COM8 must be set
    // but empty: EXPECT_STREQ would fail on the null pointer of an unset variable.
    EXPECT_EQ(std::getenv("ATUALIZA_COM1"), sim.address());
    EXPECT_STREQ(std::getenv("ATUALIZA_COM8"), "");

    // An image of two blocks, full of FF (IAC on the wire) and control bytes.
    Bytes image(2 * 1020);
    // Every third byte, from index 0 on, is FF; those between follow i * 13, so index 1 holds 13
    // and index 2 holds 26.
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = std::uint8_t(i % 3 == 0 ? 0xFF : i * 13);
    // The header has two bytes for the sum, so only the low 16 bits count.
    const unsigned sum = std::accumulate(image.begin(), image.end(), 0u) & 0xFFFF;
    const Bytes header{0x02, 0x00, 0x02, std::uint8_t(sum >> 8), std::uint8_t(sum)};

    Bytes identity;
    {
        Client c(sim.port());
        ASSERT_TRUE(c.connected());
        // These bytes must not disturb the identify command after them; at the end of the test
        // they appear in the report as one frame of kind "unknown".
        c.sendData({0x00, 0x7F}); // line noise before the first command
        const Bytes id = c.exchange({0x1B, 0xC3}, 16);
        ASSERT_GE(id.size(), 6u);
        EXPECT_EQ(std::string(id.begin() + 1, id.begin() + 6), "PX410");
        const Bytes version = c.exchange({0x1B, 0xC7}, 32);
        ASSERT_GE(version.size(), 31u);
        EXPECT_EQ(std::string(version.begin() + 1, version.begin() + 9), "02.10.00");
        // Taken from the printer's own version reply, the way a real client learns it, and sent
        // back in the update-mode frame below.
        identity.assign(version.begin() + 12, version.begin() + 31);
        const Bytes speed = c.exchange({0x1B, 0xE5}, 12);
        ASSERT_GE(speed.size(), 11u);
        EXPECT_EQ(speed[10], '2');
        EXPECT_EQ(c.exchange(UpdateModeFrame(identity), 1), Bytes{0x06});
    }
    {
        // The tool comes back at the transfer speed; the printer is still in update mode.
        Client c(sim.port());
        ASSERT_TRUE(c.connected());
        // Command 1 with 00 01 C2 00 asks for 115200 baud; the answer carries the code plus 100,
        // so 101.
        c.sendCom(1, {0x00, 0x01, 0xC2, 0x00});
        EXPECT_EQ(c.waitSb(101), (Bytes{0x00, 0x01, 0xC2, 0x00}));
        EXPECT_EQ(c.exchange(header, 1), Bytes{0x06});
        Bytes bad = BlockFrame(0, image);
        // Flipped after the checksum was computed, so the block is refused; the intact copy on the
        // second attempt must then be accepted.
        bad[700] ^= 0x10;
        EXPECT_EQ(c.exchange(bad, 2), (Bytes{0x15, 0x01}));
        EXPECT_EQ(c.exchange(BlockFrame(0, image), 1), Bytes{0x06});
        // Block 1 arrives in pieces, with a disconnect before its end.
        const Bytes block1 = BlockFrame(1, image);
        c.sendData(Bytes(block1.begin(), block1.begin() + 300));
        // A single byte more, which makes 301 bytes of the block sent. The report must later show
        // one "cut" frame of that length.
        c.sendData(Bytes(block1.begin() + 300, block1.begin() + 301));
        // Gives the emulator time to log frames before this scope ends and the client disconnects.
        // The outcome is not checked here; the final report is what counts.
        const auto cut = sim.waitForReport(
            [](const QJsonObject& r) { return r.value("frames").toArray().size() >= 6; }, 5s);
        (void)cut;
    }
    {
        Client c(sim.port());
        ASSERT_TRUE(c.connected());
        const Bytes block1 = BlockFrame(1, image);
        // Block 1 is sent again from its first byte, since the 301 bytes of the last connection
        // are gone. Its 1024 bytes go out as ten pieces of 97 and one of 54, with a short pause
        // after each, so the emulator has to join them.
        for (std::size_t at = 0; at < block1.size(); at += 97) {
            c.sendData(Bytes(block1.begin() + long(at),
                             block1.begin() + long(std::min(block1.size(), at + 97))));
            usleep(1000);
        }
        EXPECT_EQ(c.take(1), Bytes{0x06});
        EXPECT_EQ(c.exchange({0x03, 0x00, 0x00}, 1), Bytes{0x06});
    }
    int code = -1;
    // The report and the image are read only after the process has ended, so they are final.
    ASSERT_TRUE(sim.waitForExit(10s, code)) << "--exit-after-end: no exit";
    EXPECT_EQ(code, 0);

    const QJsonObject report = sim.report();
    EXPECT_TRUE(report.value("complete").toBool());
    EXPECT_EQ(report.value("blocks_received").toInt(), 2);
    const QByteArray received =
        QByteArray(reinterpret_cast<const char*>(image.data()), qsizetype(image.size()));
    EXPECT_EQ(report.value("image_sha256").toString(),
              QString::fromLatin1(
                  QCryptographicHash::hash(received, QCryptographicHash::Sha256).toHex()));
    // The saved image must match byte for byte, which also proves that the doubled FF bytes were
    // reduced to one each.
    std::ifstream in(sim.imagePath(), std::ios::binary);
    EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(in), {}), image);

    const QJsonArray blocks = FramesOfKind(report, "block");
    // Block 0 damaged, block 0 again and block 1. The piece cut off by the disconnect is listed
    // under its own kind and not here.
    ASSERT_EQ(blocks.size(), 3);
    EXPECT_EQ(blocks[0].toObject().value("note").toString(), "bad checksum");
    EXPECT_FALSE(blocks[0].toObject().value("valid").toBool());
    for (const auto& b : blocks) {
        // The third connection never sets a speed, yet its block 1 must be logged at 115200 too:
        // the line speed outlives the connection that set it.
        EXPECT_EQ(b.toObject().value("baud").toInteger(), 115200);
        EXPECT_FALSE(b.toObject().contains("speed_mismatch"));
    }
    const QJsonArray cut = FramesOfKind(report, "cut");
    ASSERT_EQ(cut.size(), 1);
    EXPECT_EQ(cut[0].toObject().value("length").toInt(), 301);
    EXPECT_EQ(FramesOfKind(report, "unknown").size(), 1) << "the two noise bytes";
    // One for each of the three Client scopes above.
    EXPECT_EQ(report.value("connections_total").toInt(), 3);
    EXPECT_NE(sim.output().find("transfer complete, 2/2 blocks"), std::string::npos)
        << sim.output();
}

TEST(SimProcess, OneClientAtATime) {
    SimFixture sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    Client first(sim.port());
    ASSERT_TRUE(first.connected());
    // Waiting for the notice makes sure that the emulator has taken this client before the second
    // one tries.
    ASSERT_TRUE(first.waitSb(107)) << "modem state at connection";
    Client second(sim.port());
    // The refusal shows as a close by the server, so it is found by reading and not from the
    // result of connect.
    EXPECT_TRUE(second.closedByServer(5s));
    // The first client must still be served after the second was turned away.
    const Bytes id = first.exchange({0x1B, 0xC3}, 16);
    ASSERT_GE(id.size(), 6u);
    EXPECT_EQ(id[1], 'P');
    EXPECT_EQ(sim.stop(), 0);
    const QJsonObject report = sim.report();
    // A stop from outside is a normal end: the exit code is 0, and the report names the signal as
    // the reason.
    EXPECT_EQ(report.value("exit").toString(), "signal");
    bool refused = false;
    for (const auto& c : report.value("connections").toArray())
        refused = refused || c.toObject().value("event").toString() == "refused";
    EXPECT_TRUE(refused);
}

TEST(SimProcess, ScenarioRepliesAndCtsNotices) {
    SimOptions options;
    options.scenarioJson = R"({
        "cts": [{"at_ms": 0, "on": true}, {"at_ms": 1500, "on": false}, {"at_ms": 1800, "on": true}],
        "replies": [{"frame": "identify", "reply": "silence"},
                    {"frame": "version", "reply": "split", "gap_ms": 1000},
                    {"frame": "speed", "reply": "bytes", "bytes": "ff 06"}]})";
    SimFixture sim(options);
    ASSERT_TRUE(sim.ok()) << sim.error();
    Client c(sim.port());
    ASSERT_TRUE(c.connected());
    // 0x11 is the CTS bit, 0x10, together with its delta bit, 0x01. The later notice 0x01
    // therefore means changed and now off.
    EXPECT_EQ(c.waitSb(107), Bytes{0x11}) << "CTS on, with its delta bit";

    c.sendData({0x1B, 0xC3});
    // The wait has to run out its 500 ms, as silence can only be seen by nothing arriving. The
    // next identify gets the usual reply because the override applies once.
    EXPECT_EQ(c.take(1, 500ms), Bytes{}) << "silence, once";
    const Bytes id = c.exchange({0x1B, 0xC3}, 16);
    ASSERT_GE(id.size(), 6u);
    EXPECT_EQ(std::string(id.begin() + 1, id.begin() + 6), "PX410");

    c.sendData({0x1B, 0xC7});
    const auto parts = c.takeTimed(2);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].first, 0x15);
    EXPECT_EQ(parts[1].first, 0x02);
    // The scenario asks for a gap of 1000 ms. The times are those at which this client read the
    // bytes, so the check leaves room for a delayed first read.
    EXPECT_GT(parts[1].second - parts[0].second, 150ms) << "two chunks, as the tool sees them";
    c.sendData({0x1B, 0xE5});
    EXPECT_EQ(c.take(2), (Bytes{0xFF, 0x06})) << "IAC in a reply arrives doubled and decodes";

    // This change is due 1500 ms into the scenario and may have come in during the exchanges
    // above; waitSb() then finds it among the stored ones.
    EXPECT_EQ(c.waitSb(107), Bytes{0x01}) << "CTS off";
    EXPECT_EQ(c.waitSb(107), Bytes{0x11}) << "CTS on again";
    EXPECT_EQ(sim.stop(), 0);
    const QJsonObject report = sim.report();
    // The scenario has three entries, but the one at 0 ms only gives the state at the start. The
    // report counts the two changes after it.
    EXPECT_EQ(report.value("cts_changes").toArray().size(), 2);
    EXPECT_EQ(FramesOfKind(report, "version")[0].toObject().value("override").toString(), "split");
}

TEST(SimProcess, BadScenarioStopsWithCodeTwoAndSaysWhy) {
    SimOptions options;
    options.scenarioJson = R"({"replies": [{"frame": "block", "reply": "nak7"}]})";
    SimFixture sim(options);
    EXPECT_FALSE(sim.ok());
    // The emulator has already ended by itself, and stop() still returns its exit code.
    EXPECT_EQ(sim.stop(), 2);
    EXPECT_NE(sim.errors().find("scenario.json: replies[0]: \"reply\" must be one of"),
              std::string::npos)
        << sim.errors();
}

TEST(SimProcess, PyserialIdentifiesThePrinterAndReadsCts) {
    // A non-zero status means that the import failed or Python could not be run; either way there
    // is nothing to test with.
    if (std::system("/usr/bin/python3 -c 'import serial' 2>/dev/null") != 0)
        GTEST_SKIP() << "/usr/bin/python3 has no pyserial (Debian package python3-serial)";
    SimFixture sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    // The doubled backslashes leave \x1b and \xc3 in the file for Python to interpret, so the
    // script itself stays plain ASCII.
    const std::string script = "import serial\n"
                               "p = serial.serial_for_url('" +
                               sim.address() +
                               "', baudrate=9600, timeout=3)\n"
                               "p.write(b'\\x1b\\xc3')\n"
                               "r = p.read(16)\n"
                               "print('model', r[1:6].decode('latin-1'))\n"
                               "print('cts', p.cts)\n"
                               "p.close()\n";
    const std::string path = sim.dir() + "/client.py";
    // The temporary stream closes the file at the end of the statement, so the script is complete
    // before Python starts.
    std::ofstream(path) << script;
    // coreutils timeout keeps a stuck client from hanging the test.
    FILE* pipe = popen(("timeout 20 /usr/bin/python3 " + path + " 2>&1").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[256];
    // Reads until the script closes its output. Error messages are included through 2>&1, so a
    // failing check below can show the Python traceback.
    while (fgets(buffer, sizeof buffer, pipe) != nullptr)
        out += buffer;
    // Not 0 if the script raised an exception or was ended by timeout.
    EXPECT_EQ(pclose(pipe), 0) << out;
    EXPECT_NE(out.find("model PX410"), std::string::npos) << out;
    EXPECT_NE(out.find("cts True"), std::string::npos) << out;
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_EQ(FramesOfKind(sim.report(), "identify").size(), 1);
}
