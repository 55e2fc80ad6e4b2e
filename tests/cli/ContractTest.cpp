// What a script may count on, one row per way a run ends: the exit code, and the result line's
// outcome, box, error code and printer state, with each exit code as the README's outcome table
// gives it. The real program against the emulator, each row a child of its own and all of a
// group at once, so that the slowest row (a whole update) sets the pace.
#include "ChildRun.h"
#include "JsonLines.h"
#include "SimReport.h"
#include "firmware/FirmwareImage.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>

namespace {

const std::string kTool = ATUALIZA_BINARY_DIR "/src/atualiza";

// Outcomes the README lists that no single run here can give: a worker must die for it.
const std::set<std::string> kLeftToTheFleetTests = {"crashed"};

// The README's outcome table: each outcome and the exit code it gives, as written ("1 or 6").
std::map<std::string, std::string> ReadmeOutcomes() {
    std::ifstream in(ATUALIZA_SOURCE_DIR "/README.md");
    const QRegularExpression row(QStringLiteral(R"(^\| `([a-z-]+)` \| ([0-9][^|]*?) \|)"));
    std::map<std::string, std::string> outcomes;
    for (std::string line; std::getline(in, line);)
        if (const QRegularExpressionMatch m = row.match(QString::fromStdString(line)); m.hasMatch())
            outcomes[m.captured(1).toStdString()] = m.captured(2).toStdString();
    return outcomes;
}

bool WriteAll(int fd, const char* data, ssize_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, data, static_cast<std::size_t>(length));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= n;
    }
    return true;
}

// Passes the first connection through to the emulator and refuses every later one: the tool's
// reopen at the transfer speed finds nothing listening, as when a network serial server goes
// away the moment its printer has switched.
class OneConnectionRelay {
public:
    explicit OneConnectionRelay(std::uint16_t target) {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof at;
        if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&at), length) != 0 ||
            ::listen(m_listen, 1) != 0 ||
            ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&at), &length) != 0 ||
            ::pipe2(m_stop, O_CLOEXEC) != 0)
            return;
        m_port = ntohs(at.sin_port);
        m_thread = std::thread([this, target] { Serve(target); });
    }
    ~OneConnectionRelay() {
        if (m_thread.joinable()) {
            (void)!::write(m_stop[1], "x", 1);
            m_thread.join();
        }
        for (int fd : {m_listen, m_stop[0], m_stop[1]})
            if (fd >= 0)
                ::close(fd);
    }
    OneConnectionRelay(const OneConnectionRelay&) = delete;
    OneConnectionRelay& operator=(const OneConnectionRelay&) = delete;

    bool ok() const { return m_thread.joinable(); }
    std::string address() const { return "rfc2217://127.0.0.1:" + std::to_string(m_port); }

private:
    void Serve(std::uint16_t target) {
        pollfd first[2] = {{m_listen, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
        if (::poll(first, 2, -1) <= 0 || first[1].revents != 0)
            return;
        const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(m_listen); // from now on a connect is refused
        m_listen = -1;
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(target);
        if (client >= 0 && server >= 0 &&
            ::connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0)
            Pump(client, server);
        for (int fd : {client, server})
            if (fd >= 0)
                ::close(fd);
    }
    // Until either side hangs up or the relay is stopped.
    void Pump(int a, int b) {
        for (;;) {
            pollfd p[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
            if (::poll(p, 3, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (p[2].revents != 0)
                return;
            for (int i = 0; i < 2; ++i) {
                if (p[i].revents == 0)
                    continue;
                char buffer[4096];
                const ssize_t n = ::read(p[i].fd, buffer, sizeof buffer);
                if (n <= 0 || !WriteAll(p[1 - i].fd, buffer, n))
                    return;
            }
        }
    }

    int m_listen = -1;
    int m_stop[2] = {-1, -1};
    std::uint16_t m_port = 0;
    std::thread m_thread;
};

// What the tool's COM1 leads to.
enum class Line {
    None,     // nothing: the row names its own port
    Emulator, // the emulator
    Relayed,  // the emulator, through a relay that refuses the reopen
};

// Who reads the run: a script (--json) or a person (the result line's own words).
enum class Reader { Script, Person };

struct Row {
    const char* name;
    Line line;
    std::string scenario;             // the emulator's
    std::vector<std::string> simArgs; // the emulator's options
    std::vector<std::string> args;    // the tool's, without --json
    const char* outcome;
    int exit;
    std::optional<int> box;
    std::optional<int> errorCode;
    const char* printerState;
    Reader reader = Reader::Script;
    bool testImage = true; // ATUALIZA_TEST_IMAGE=1
    std::vector<std::pair<std::string, std::string>> env = {};
    std::optional<int> identifies = std::nullopt; // identify frames the printer saw, if counted
};

constexpr auto kNormal = "normal";
constexpr auto kMaybe = "maybe";
constexpr auto kUpdateMode = "update-mode";
constexpr std::nullopt_t kNull = std::nullopt; // the result's box or error code is null

const std::vector<std::string> kUpdate = {"update", "--port", "COM1", "--yes"};
const char* const kCtsOff = R"({"cts":[{"at_ms":0,"on":false}]})";
const char* const kNoUpdateModeReply = R"({"replies":[{"frame":"update_mode","reply":"silence"}]})";
const char* const kHeaderRefused = R"({"replies":[{"frame":"header","reply":"nak4"}]})";
// The contract. Rows before the update-mode command leave the printer as it was; from it on,
// whoever reads the result must learn whether the printer needs switching off and on.
//   name, what COM1 leads to, the emulator's scenario and options, the tool's words;
//   outcome, exit code, box, error code, printer state; who reads it, test image allowed, env.
// clang-format off
const std::vector<Row>& Contract() {
    static const std::vector<Row> rows = {
        // --- nothing switched the printer ---
        {"probe finds the printer", Line::Emulator, "", {}, {"probe", "--port", "COM1"},
         "found", 0, kNull, kNull, kNormal},
        {"a printer with this version is left alone", Line::Emulator, "",
         {"--version-text", std::string(TargetVersion)}, kUpdate,
         "already-current", 0, 1, kNull, kNormal},
        {"no --yes without a terminal declines", Line::Emulator, "", {},
         {"update", "--port", "COM1"},
         "declined", 4, 3, kNull, kNormal},
        {"a version below the oldest accepted", Line::Emulator, "", {"--version-text", "02.09.99"},
         kUpdate,
         "too-old", 4, 2, kNull, kNormal},
        {"a test build without leave", Line::Emulator, "", {}, kUpdate,
         "test-image", 4, 13, kNull, kNormal, Reader::Script, false},
        // Detection's version query is answered, the update's own is not.
        {"no reply to the version query", Line::Emulator,
         R"({"replies":[{"frame":"version","reply":"slow","delay_ms":0,"count":1},
                        {"frame":"version","reply":"silence","count":0}]})", {}, kUpdate,
         "try-again", 5, 4, kNull, kNormal},
        {"CTS off", Line::Emulator, kCtsOff, {},
         {"update", "--port", "COM1", "--yes", "--wait", "0"},
         "no-printer", 3, kNull, kNull, kNormal},
        // Six attempts: the first asks twice, each later one once.
        {"no answer", Line::Emulator,
         R"({"replies":[{"frame":"identify","reply":"silence","count":0}]})", {},
         {"probe", "--port", "COM1"},
         "no-printer", 3, kNull, kNull, kNormal, Reader::Script, true, {}, 7},
        {"a device that is not there", Line::None, "", {},
         {"update", "--port", "/dev/nonexistent-atualiza", "--yes"},
         "port-error", 3, kNull, kNull, kNormal},
        {"nothing listens at the network address", Line::None, "", {},
         {"probe", "--port", "rfc2217://127.0.0.1:1"},
         "port-error", 3, kNull, kNull, kNormal},
        {"--deadline passes before the confirmation", Line::Emulator, kCtsOff, {},
         {"update", "--port", "COM1", "--yes", "--wait", "100", "--deadline", "2"},
         "stopped", 4, kNull, kNull, kNormal},
        {"COMn with no device, many printers", Line::None, "", {},
         {"update", "--port", "COM7", "--port", "COM8", "--yes"},
         "no-device", 3, kNull, kNull, kNormal,
         Reader::Script, true, {{"ATUALIZA_COM7", ""}, {"ATUALIZA_COM8", ""}}},

        // --- the update-mode command went out ---
        {"no reply to the update-mode command", Line::Emulator, kNoUpdateModeReply, {}, kUpdate,
         "try-again", 5, 5, kNull, kMaybe},
        {"the reopen at the transfer speed is refused", Line::Relayed, "", {}, kUpdate,
         "transfer-error", 6, 14, kNull, kMaybe},
        {"header refused", Line::Emulator, kHeaderRefused, {}, kUpdate,
         "transfer-error", 6, 6, 0, kUpdateMode},
        {"no reply to the header", Line::Emulator,
         R"({"replies":[{"frame":"header","reply":"silence"}]})", {}, kUpdate,
         "transfer-error", 6, 7, 4, kUpdateMode},
        {"block refused after NAK 1", Line::Emulator,
         R"({"replies":[{"frame":"block","index":0,"reply":"nak1"},
                        {"frame":"block","index":0,"reply":"nak4"}]})", {}, kUpdate,
         "transfer-error", 6, 8, 1, kUpdateMode},
        {"block refused after NAK 2", Line::Emulator,
         R"({"replies":[{"frame":"block","index":0,"reply":"nak2"},
                        {"frame":"block","index":0,"reply":"nak4"}]})", {}, kUpdate,
         "transfer-error", 6, 9, 2, kUpdateMode},
        {"block refused", Line::Emulator,
         R"({"replies":[{"frame":"block","index":0,"reply":"nak4"}]})", {}, kUpdate,
         "transfer-error", 6, 10, 3, kUpdateMode},
        {"no reply to a block", Line::Emulator,
         R"({"replies":[{"frame":"block","index":0,"reply":"silence"}]})", {}, kUpdate,
         "transfer-error", 6, 11, 4, kUpdateMode},
        {"end refused", Line::Emulator, R"({"replies":[{"frame":"end","reply":"nak4"}]})", {},
         kUpdate,
         "transfer-error", 6, 15, 5, kUpdateMode},
        // The printer takes the end frame and the line goes at once, before any reply: whether
        // the frame arrived cannot be told from silence on a line that is gone.
        {"the line lost at the end frame", Line::Emulator, R"({"disconnect_at":{"frame":"end"}})",
         {}, kUpdate,
         "transfer-error", 6, 16, 6, kUpdateMode},
        // The tool itself breaks once the printer answered the update-mode command.
        {"the tool fails during the transfer", Line::Emulator, "", {}, kUpdate,
         "transfer-error", 6, kNull, kNull, kUpdateMode,
         Reader::Script, true, {{"ATUALIZA_TEST_FAULT", "transfer"}}},
        {"a person: the tool fails during the transfer", Line::Emulator, "", {}, kUpdate,
         "transfer-error", 6, kNull, kNull, kUpdateMode,
         Reader::Person, true, {{"ATUALIZA_TEST_FAULT", "transfer"}}},
        // A stop comes as the printer needs nothing more, before the last box and the result
        // line: still refused, so the run ends with both.
        {"a stop once the printer is done", Line::Emulator, kHeaderRefused, {}, kUpdate,
         "transfer-error", 6, 6, 0, kUpdateMode,
         Reader::Script, true, {{"ATUALIZA_TEST_FAULT", "line-done"}}},
        // Written, and in update mode until switched off and on, as box 12 says.
        {"updated", Line::Emulator, "", {}, kUpdate,
         "updated", 0, 12, kNull, kUpdateMode},

        // --- the same, as a person reads it ---
        {"a person: no reply to the update-mode command", Line::Emulator, kNoUpdateModeReply, {},
         kUpdate,
         "try-again", 5, 5, kNull, kMaybe, Reader::Person},
        {"a person: header refused", Line::Emulator, kHeaderRefused, {}, kUpdate,
         "transfer-error", 6, 6, 0, kUpdateMode, Reader::Person},
        {"a person: updated", Line::Emulator, "", {}, kUpdate,
         "updated", 0, 12, kNull, kUpdateMode, Reader::Person},
    };
    return rows;
}
// clang-format on

// One row's run: its printer, its relay and the tool, started together with the others.
struct Running {
    const Row* row;
    std::unique_ptr<SimFixture> sim;
    std::unique_ptr<OneConnectionRelay> relay;
    std::unique_ptr<RunningChild> tool;
};

std::unique_ptr<Running> Start(const Row& row) {
    auto run = std::make_unique<Running>();
    run->row = &row;
    ChildSetup setup;
    setup.env = MakeChildEnv({.testImage = row.testImage});
    if (row.line != Line::None) {
        SimOptions options;
        options.args = row.simArgs;
        options.scenarioJson = row.scenario;
        options.lifetime = std::chrono::seconds(280);
        options.setPortVariables = false; // several at once: each child gets its own COM1
        run->sim = std::make_unique<SimFixture>(options);
        if (!run->sim->ok())
            return run;
        std::string address = run->sim->address();
        if (row.line == Line::Relayed) {
            run->relay = std::make_unique<OneConnectionRelay>(run->sim->port());
            if (!run->relay->ok())
                return run;
            address = run->relay->address();
        }
        setup.env.set.push_back({"ATUALIZA_COM1", address});
    }
    setup.env.set.insert(setup.env.set.end(), row.env.begin(), row.env.end());
    std::vector<std::string> args = row.args;
    if (row.reader == Reader::Script)
        args.push_back("--json");
    run->tool = std::make_unique<RunningChild>(kTool, args, setup);
    return run;
}

void ExpectScriptResult(const Row& row, const std::string& out) {
    const QJsonObject result = LastEvent(out, "result"); // the last result line a script reads
    ASSERT_FALSE(result.isEmpty()) << out;
    EXPECT_EQ(result.value("outcome").toString().toStdString(), row.outcome) << out;
    EXPECT_EQ(result.value("exit").toInt(-1), row.exit) << out;
    if (row.box) {
        EXPECT_EQ(result.value("box").toInt(-1), *row.box) << out;
    } else {
        EXPECT_TRUE(result.value("box").isNull()) << out;
    }
    if (row.errorCode) {
        EXPECT_EQ(result.value("error_code").toInt(-1), *row.errorCode) << out;
    } else {
        EXPECT_TRUE(result.value("error_code").isNull()) << out;
    }
    EXPECT_EQ(result.value("printer_state").toString().toStdString(), row.printerState) << out;
}

// A person reads the outcome, the exit code, the error code and, when the printer needs it, to
// switch it off and on (after a success the box has said so).
void ExpectPersonResult(const Row& row, const std::string& out) {
    std::string result;
    for (const std::string& line : Lines(out))
        if (line.rfind("resultado: ", 0) == 0)
            result = line;
    ASSERT_FALSE(result.empty()) << out;
    const std::string head =
        "resultado: " + std::string(row.outcome) + " (saída " + std::to_string(row.exit) + ", ";
    EXPECT_EQ(result.rfind(head, 0), 0u) << result;
    const bool saysCode = result.find(", erro [") != std::string::npos;
    EXPECT_EQ(saysCode, row.errorCode.has_value()) << result;
    if (row.errorCode) {
        EXPECT_NE(result.find(", erro [" + std::to_string(*row.errorCode) + "]"), std::string::npos)
            << result;
    }
    const std::string switchOff = ": desligue-a e ligue-a";
    std::string says;
    if (row.printerState == std::string(kMaybe))
        says = "; a impressora pode estar em modo de atualização" + switchOff;
    else if (row.printerState == std::string(kUpdateMode) && row.exit != 0)
        says = "; a impressora está em modo de atualização" + switchOff;
    if (says.empty()) {
        EXPECT_EQ(result.find("modo de atualização"), std::string::npos) << result;
    } else {
        ASSERT_GE(result.size(), says.size()) << result;
        EXPECT_EQ(result.substr(result.size() - says.size()), says) << result;
    }
}

// Runs the rows `pick` takes, all at once, and checks each against the contract.
template <class Pick> void RunContract(Pick pick) {
    const std::map<std::string, std::string> readme = ReadmeOutcomes();
    ASSERT_FALSE(readme.empty()) << "no outcome table in the README";
    std::vector<std::unique_ptr<Running>> runs;
    for (const Row& row : Contract()) {
        if (!pick(row))
            continue;
        if (!row.testImage && !FirmwareIsPlaceholder)
            continue; // a build with a real image has nothing to refuse
        runs.push_back(Start(row));
    }
    for (const auto& run : runs) {
        const Row& row = *run->row;
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(!run->sim || run->sim->ok()) << run->sim->error();
        ASSERT_TRUE(!run->relay || run->relay->ok()) << "no relay";
        const ChildResult r = run->tool->finish(std::chrono::seconds(240));
        ASSERT_FALSE(r.timedOut) << r.out << r.err;
        EXPECT_EQ(r.exitCode, row.exit) << r.out << r.err;
        ASSERT_EQ(readme.count(row.outcome), 1u) << row.outcome << " is not in the README";
        EXPECT_EQ(readme.at(row.outcome), std::to_string(row.exit))
            << "the README gives " << row.outcome << " another exit code";
        if (row.reader == Reader::Script) {
            ExpectScriptResult(row, r.out);
        } else {
            ExpectPersonResult(row, r.out);
        }
        // The printer state says no more and no less than the line saw.
        if (run->sim) {
            const QJsonObject report = run->sim->report();
            const int switches = CountFrames(report, "update_mode");
            EXPECT_EQ(switches > 0, row.printerState != std::string(kNormal)) << switches;
            // A success only when the printer holds the whole image and heard the end of it.
            if (std::string(row.outcome) == "updated") {
                EXPECT_TRUE(report.value("complete").toBool()) << "updated, yet not complete";
            }
            if (row.identifies) {
                EXPECT_EQ(CountFrames(report, "identify"), *row.identifies);
            }
            // Up to the update-mode command the line runs at the printer's own 9600 bit/s.
            for (const auto& f : report.value("frames").toArray()) {
                const QJsonObject frame = f.toObject();
                EXPECT_EQ(frame.value("baud").toInt(), 9600)
                    << frame.value("kind").toString().toStdString() << " at "
                    << frame.value("at_ms").toInt() << " ms";
                if (frame.value("kind") == "update_mode")
                    break;
            }
        }
    }
}

bool SwitchesThePrinter(const Row& row) {
    return row.printerState != std::string(kNormal);
}

TEST(ContractTest, EveryOutcomeInTheReadmeHasARow) {
    std::set<std::string> covered;
    for (const Row& row : Contract())
        covered.insert(row.outcome);
    for (const auto& [outcome, exit] : ReadmeOutcomes()) {
        if (kLeftToTheFleetTests.count(outcome) == 0) {
            EXPECT_EQ(covered.count(outcome), 1u) << outcome << " (exit " << exit << ") has no row";
        }
    }
    for (const std::string& outcome : covered)
        EXPECT_EQ(ReadmeOutcomes().count(outcome), 1u) << outcome << " is not in the README";
}

TEST(ContractTest, RunsThatEndBeforeTheUpdateModeCommandLeaveThePrinterAsItWas) {
    RunContract([](const Row& row) { return !SwitchesThePrinter(row); });
}

TEST(ContractTest, RunsThatSentTheUpdateModeCommandSayWhatIsKnownOfThePrinter) {
    RunContract(SwitchesThePrinter);
}

} // namespace
