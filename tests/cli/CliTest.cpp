// The command line end to end: the real program as a child process, with no display and no Qt
// platform plugin, against the emulator over RFC 2217, in real time.
#include "ChildRun.h"
#include "JsonLines.h"
#include "LiveRun.h"
#include "SimReport.h"
#include "StandInLogind.h"

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

const std::string kTool = ATUALIZA_BINARY_DIR "/src/atualiza";
constexpr int kUsage = 2;

// As a script on a machine with no desktop would run it (a platform plugin that cannot exist
// makes any use of the GUI abort the run), with no logind to ask.
ChildResult Cli(std::vector<std::string> args, bool testImage = true,
                std::chrono::seconds limit = std::chrono::seconds(150)) {
    return RunChild(kTool, args, MakeChildEnv({.testImage = testImage}), limit);
}

QByteArray ReadAll(const std::string& path) {
    QFile f(QString::fromStdString(path));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST(CliTest, CleanUpdateWithJsonDeliversTheImageAndFollowsTheSchema) {
    SimFixture sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    const ChildResult run = Cli({"update", "--port", "COM1", "--yes", "--json"});
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    const std::vector<QJsonObject> events = JsonLines(run.out);
    ASSERT_GE(events.size(), 4u);
    // Every line is an event of the schema, with its keys.
    const std::map<QString, QStringList> keys = {
        {"detected", {"port", "version", "identity"}},
        {"box", {"port", "box", "caption", "text"}},
        {"progress", {"port", "done", "total"}},
        {"result",
         {"command", "port", "outcome", "exit", "version_before", "box", "error_code",
          "printer_state", "detail", "seconds"}},
    };
    for (const QJsonObject& e : events) {
        const QString kind = e.value("event").toString();
        ASSERT_TRUE(keys.count(kind)) << kind.toStdString();
        for (const QString& key : keys.at(kind))
            EXPECT_TRUE(e.contains(key)) << kind.toStdString() << " lacks " << key.toStdString();
    }
    EXPECT_EQ(events.front().value("event"), "detected");
    EXPECT_EQ(events.front().value("version"), "02.10.00");
    EXPECT_EQ(events.front().value("identity").toString().size(), 38);
    const QJsonObject confirm = events[1];
    EXPECT_EQ(confirm.value("box").toInt(), 3);
    EXPECT_EQ(confirm.value("answer"), "yes");
    int lastDone = -1;
    for (const QJsonObject& e : events)
        if (e.value("event") == "progress") {
            EXPECT_GT(e.value("done").toInt(), lastDone);
            lastDone = e.value("done").toInt();
            EXPECT_EQ(e.value("total").toInt(), 171);
        }
    EXPECT_EQ(lastDone, 171);
    const QJsonObject result = events.back();
    EXPECT_EQ(result.value("event"), "result");
    EXPECT_EQ(result.value("outcome"), "updated");
    EXPECT_EQ(result.value("exit").toInt(), 0);
    EXPECT_EQ(result.value("box").toInt(), 12);
    EXPECT_TRUE(result.value("error_code").isNull());
    EXPECT_EQ(result.value("version_before"), "02.10.00");
    // With no logind to ask, the update went on and one line on stderr said so.
    std::size_t said = 0;
    for (std::size_t at = run.err.find("adie a suspensão"); at != std::string::npos;
         at = run.err.find("adie a suspensão", at + 1))
        ++said;
    EXPECT_EQ(said, 1u) << run.err;

    // Byte for byte what the printer received, and the printer agrees it is complete.
    const QJsonObject report = sim.waitForReport(
        [](const QJsonObject& r) { return r.value("complete").toBool(); }, std::chrono::seconds(5));
    EXPECT_TRUE(report.value("complete").toBool());
    EXPECT_EQ(ReadAll(sim.imagePath()), PaddedImageFile());
}

TEST(CliTest, RefusedBlockGivesTheTransferErrorAndATraceOfTheRun) {
    SimOptions options;
    options.scenarioJson = R"({"replies":[{"frame":"block","index":2,"reply":"nak4"}]})";
    SimFixture sim(options);
    ASSERT_TRUE(sim.ok()) << sim.error();
    char dir[] = "/tmp/atualiza-trace-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string tracePath = std::string(dir) + "/trace.txt";
    const ChildResult run = Cli({"update", "--port", sim.address(), "--yes", "--trace", tracePath});
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 6) << run.out << run.err;
    EXPECT_NE(run.out.find("Erro: Erro ao transferir arquivo [3]."), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("transfer-error"), std::string::npos) << run.out;

    std::ifstream in(tracePath);
    std::stringstream text;
    text << in.rdbuf();
    const std::string trace = text.str();
    std::remove(tracePath.c_str());
    ::rmdir(dir);
    for (const char* expected :
         {"RTS off", "RTS on", "CTS on", "send IdentifyCommand", "send VersionQuery",
          "send SpeedQuery", "send UpdateModeCommand", "at 115200 bit/s",
          "send HeaderFrame blocks 171 sum ", "send BlockFrame 0 checksum ", "send BlockFrame 2 ",
          "recv 2 bytes: 15 04 (NAK 4)", "purge", "close "})
        EXPECT_NE(trace.find(expected), std::string::npos) << expected << "\n" << trace;
    // A block shows as its number and checksum, never as its 1020 bytes.
    for (const std::string& line : Lines(trace))
        EXPECT_LT(line.size(), 200u) << line;
    // Time stamps never go back.
    double last = -1;
    for (const std::string& line : Lines(trace)) {
        const double at = std::stod(line);
        EXPECT_GE(at, last) << line;
        last = at;
    }
}

TEST(CliTest, CurrentPrinterIsLeftAloneUnlessReinstallIsAsked) {
    SimOptions options;
    options.args = {"--version-text", "02.60.05"};
    // With --reinstall the update goes on: a refused header stops it early.
    options.scenarioJson = R"({"replies":[{"frame":"header","reply":"nak4"}]})";
    SimFixture sim(options);
    ASSERT_TRUE(sim.ok()) << sim.error();

    const ChildResult keep = Cli({"update", "--port", "COM1", "--yes", "--json"});
    EXPECT_EQ(keep.exitCode, 0) << keep.out << keep.err;
    const auto events = JsonLines(keep.out);
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[1].value("box").toInt(), 1);
    EXPECT_EQ(events[1].value("answer"), "no");
    EXPECT_EQ(events.back().value("outcome"), "already-current");
    EXPECT_EQ(CountFrames(sim.report(), "update_mode"), 0);

    const ChildResult again = Cli({"update", "--port", "COM1", "--yes", "--reinstall"});
    EXPECT_EQ(again.exitCode, 6) << again.out << again.err;
    EXPECT_NE(
        again.out.find("Aviso: Impressora já possui versão atualizada! Deseja continuar? sim"),
        std::string::npos)
        << again.out;
    EXPECT_NE(again.out.find("Confirmação: Confirma atualização? sim"), std::string::npos);
    EXPECT_NE(again.out.find("Erro ao transferir arquivo [0]."), std::string::npos);
}

TEST(CliTest, ProbeAndTheRefusalsThatSendNothing) {
    SimOptions options;
    options.args = {"--speed-byte", "1"};
    SimFixture sim(options);
    ASSERT_TRUE(sim.ok()) << sim.error();

    const ChildResult probe = Cli({"probe", "--port", "COM1", "--json"}, false);
    EXPECT_EQ(probe.exitCode, 0) << probe.out << probe.err;
    const auto found = JsonLines(probe.out);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].value("speed").toInt(), 57600);
    EXPECT_EQ(found[1].value("outcome"), "found");

    struct Row {
        const char* name;
        std::vector<std::string> args;
        bool testImage;
        int exit;
        const char* says;
    };
    const Row rows[] = {
        {"no --yes without a terminal", {"update", "--port", "COM1"}, true, 4, "precisa de --yes"},
        {"a test build without leave",
         {"update", "--port", "COM1", "--yes"},
         false,
         4,
         "imagem de teste"},
        {"nothing listens",
         {"probe", "--port", "rfc2217://127.0.0.1:1"},
         true,
         3,
         "servidor serial de rede"},
        {"no such device",
         {"probe", "--port", "/dev/nonexistent-atualiza"},
         true,
         3,
         "o dispositivo sumiu"},
        {"bad words", {"update", "--port"}, true, 2, "precisa de uma porta"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ChildResult r = Cli(row.args, row.testImage);
        EXPECT_EQ(r.exitCode, row.exit) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(row.says), std::string::npos) << r.out << r.err;
    }
    EXPECT_EQ(CountFrames(sim.report(), "update_mode"), 0);
}

TEST(CliTest, PrinterOffGivesUpAfterTheWait) {
    SimOptions options;
    options.scenarioJson = R"({"cts":[{"at_ms":0,"on":false}]})";
    SimFixture sim(options);
    ASSERT_TRUE(sim.ok()) << sim.error();
    const ChildResult r = Cli({"probe", "--port", "COM1", "--wait", "2"});
    EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
    EXPECT_NE(r.out.find("desligada ou desconectada"), std::string::npos) << r.out;
    EXPECT_LT(r.took, std::chrono::seconds(10));
}

// A run that is not confirmed gives up on its own before anything switches the printer: when
// --deadline passes (detection still going on, here with the printer off), or when the reader of
// its stdout has gone away (nobody would learn the outcome).
TEST(CliTest, ARunGivesUpBeforeItsConfirmationWhenItsDeadlinePassesOrItsReaderGoes) {
    struct Row {
        const char* name;
        const char* scenario; // the emulator's
        std::vector<std::string> args;
        bool closeReader;
        const char* detail; // in the result line or on stderr
    };
    const Row rows[] = {
        {"deadline",
         R"({"cts":[{"at_ms":0,"on":false}]})",
         {"update", "--port", "COM1", "--yes", "--json", "--wait", "100", "--deadline", "2"},
         false,
         "--deadline"},
        {"reader gone",
         "",
         {"update", "--port", "COM1", "--yes", "--json"},
         true,
         "stdout: Broken pipe"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SimOptions options;
        options.scenarioJson = row.scenario;
        SimFixture sim(options);
        ASSERT_TRUE(sim.ok()) << sim.error();
        ChildEnv env = MakeChildEnv();
        env.set.push_back({"ATUALIZA_COM1", sim.address()});
        LiveRun run(kTool, row.args, env, Streams::Pipes);
        ASSERT_TRUE(run.ok()) << run.error();
        if (row.closeReader)
            run.closeOutReader();
        const ExitStatus status = run.wait(std::chrono::seconds(60));
        ASSERT_TRUE(status.ended) << run.err();
        EXPECT_EQ(status.code, 4) << run.out() << run.err();
        EXPECT_NE((run.out() + run.err()).find(row.detail), std::string::npos)
            << run.out() << run.err();
        if (!row.closeReader) {
            EXPECT_NE(run.out().find(R"("outcome":"stopped")"), std::string::npos) << run.out();
        }
        EXPECT_EQ(CountFrames(sim.report(), "update_mode"), 0);
    }
}

TEST(CliTest, HelpListsEverything) {
    const ChildResult r = Cli({"--help"});
    EXPECT_EQ(r.exitCode, 0);
    for (const char* word :
         {"probe", "update", "--port", "--all", "--wait", "--deadline", "--yes", "--reinstall",
          "--json", "--trace", "Códigos de saída", "ATUALIZA_TRACE"})
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
}

// On a terminal the tool asks; the person's answer decides. Runs the tool on a pseudo-terminal
// and answers `answer` once the question shows.
struct Conversation {
    int exitCode = -1;
    std::string screen;
};

Conversation TalkTo(const std::vector<std::string>& args, const std::string& question,
                    const std::string& answer, std::string then = {},
                    const std::string& thenSend = {}) {
    Conversation c;
    std::vector<std::string> words{kTool};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    EnvBlock envp(MakeChildEnv());
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        ::execve(argv[0], argv.data(), envp.get());
        ::_exit(127);
    }
    bool answered = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0)
            continue;
        char buf[1024];
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0)
            break; // the tool closed its terminal: it has ended
        c.screen.append(buf, static_cast<std::size_t>(n));
        if (!answered && c.screen.find(question) != std::string::npos) {
            answered = true;
            const std::string line = answer + "\n";
            (void)!::write(master, line.data(), line.size());
        }
        if (answered && !then.empty() && c.screen.find(then) != std::string::npos) {
            (void)!::write(master, thenSend.data(), thenSend.size());
            then.clear();
        }
    }
    ::kill(pid, SIGKILL); // no-op once it has ended
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    c.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return c;
}

TEST(CliTest, OnATerminalTheConfirmationIsAskedAndNoDeclines) {
    SimFixture sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    const Conversation c = TalkTo({"update", "--port", "COM1"}, "Confirma atualização? [s/n]", "n");
    EXPECT_EQ(c.exitCode, 4) << c.screen;
    EXPECT_NE(c.screen.find("declined"), std::string::npos) << c.screen;
    EXPECT_EQ(CountFrames(sim.report(), "update_mode"), 0);
}

} // namespace

namespace {

TEST(CliTest, CtrlCOnTheTerminalCannotCutAnUpdateOnceConfirmed) {
    SimOptions options;
    options.scenarioJson = R"({"replies":[{"frame":"header","reply":"nak4"}]})";
    SimFixture sim(options);
    ASSERT_TRUE(sim.ok()) << sim.error();
    const Conversation c =
        TalkTo({"update", "--port", "COM1"}, "Confirma atualização? [s/n]", "s", "Aguarde", "\x03");
    EXPECT_NE(c.screen.find("não pode ser interrompida"), std::string::npos) << c.screen;
    EXPECT_EQ(c.exitCode, 6) << c.screen; // it went on to the header, which the printer refused
    EXPECT_EQ(CountFrames(sim.report(), "header"), 1);
}

} // namespace

namespace {

// `setup` with no display and no logind to ask; its own names are put in last.
ChildSetup Script(ChildSetup setup = {}) {
    ChildEnv env = MakeChildEnv();
    env.set.insert(env.set.end(), setup.env.set.begin(), setup.env.set.end());
    env.unset.insert(env.unset.end(), setup.env.unset.begin(), setup.env.unset.end());
    setup.env = env;
    return setup;
}

// A scratch folder removed afterwards.
struct ScratchDir {
    ScratchDir() {
        char pattern[] = "/tmp/atualiza-cli-XXXXXX";
        if (::mkdtemp(pattern))
            path = pattern;
    }
    ~ScratchDir() {
        std::error_code ec;
        if (!path.empty())
            std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

std::string FileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A word that is no command never opens a window: a script gets the usage and exit 2. Nor does a
// value that looks like an option get swallowed as a port or a file name.
TEST(CliTest, WordsThatAreNoCommandAreAUsageErrorNeverAWindow) {
    SimFixture sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    struct Row {
        std::vector<std::string> args;
        int exit;
        const char* says; // on stderr, or on stdout for exit 0
    };
    const Row rows[] = {
        {{"updte", "--port", "COM1", "--yes"}, 2, "comando desconhecido 'updte'"},
        {{"--json", "probe", "--port", "COM1"}, 2, "o comando vem primeiro"},
        {{"COM1"}, 2, "comando desconhecido"},
        {{"probe", "--port", "COM1", "--trace", "--json"}, 2, "--trace precisa de um arquivo"},
        {{"probe", "--port", "--json"}, 2, "precisa de uma porta"},
        {{"--version"}, 0, "atualiza "},
    };
    for (const Row& row : rows) {
        std::string words;
        for (const auto& a : row.args)
            words += a + " ";
        SCOPED_TRACE(words);
        ScratchDir dir;
        ChildSetup setup = Script();
        setup.workDir = dir.path;
        RunningChild child(kTool, row.args, setup);
        const ChildResult r = child.finish(std::chrono::seconds(60));
        EXPECT_EQ(r.exitCode, row.exit) << r.out << r.err;
        EXPECT_NE((row.exit == 0 ? r.out : r.err).find(row.says), std::string::npos)
            << r.out << r.err;
        if (row.exit == kUsage) {
            EXPECT_NE(r.err.find("Uso:"), std::string::npos) << r.err;
        }
        EXPECT_TRUE(std::filesystem::is_empty(dir.path)) << "a file was created";
    }
    EXPECT_EQ(CountFrames(sim.report(), "update_mode"), 0);
}

// The tool's own lines are in one language per run: Portuguese by default, as the boxes are,
// English where the locale asks for it. The system's own words and the boxes stay as they are.
TEST(CliTest, OwnLinesAreInTheLanguageTheLocaleAsksFor) {
    struct Row {
        const char* lang;
        std::vector<std::string> args;
        int exit;
        std::vector<std::string> says; // on stdout or stderr
        std::vector<std::string> never;
    };
    // Nothing listens on port 1: the connection is refused at once.
    const std::vector<std::string> unreachable = {"probe", "--port", "rfc2217://127.0.0.1:1"};
    const Row rows[] = {
        {kDefaultLang,
         unreachable,
         3,
         {"atualiza: rfc2217://127.0.0.1:1 (rfc2217://127.0.0.1:1): falha ao conectar por TCP: "
          "Connection refused - o servidor serial de rede não responde: verifique o endereço e se "
          "ele está em funcionamento",
          "Erro: Erro ao abrir porta rfc2217://127.0.0.1:1.", "resultado: port-error (saída 3, "},
         {"TCP connect failed", "does not answer", "result:"}},
        {"en_US.UTF-8",
         unreachable,
         3,
         {"atualiza: rfc2217://127.0.0.1:1 (rfc2217://127.0.0.1:1): TCP connect failed: "
          "Connection refused - the network serial server does not answer: check its address "
          "and that it runs",
          "Erro: Erro ao abrir porta rfc2217://127.0.0.1:1.", "result: port-error (exit 3, "},
         {"falha ao conectar", "não responde", "resultado:"}},
        {kDefaultLang,
         {"probe"},
         2,
         {"atualiza: --port é obrigatório (ou --all)\nUso: ", "(atualiza --help lista as opções)"},
         {"Usage:", "is required"}},
        {"en_US.UTF-8",
         {"probe"},
         2,
         {"atualiza: --port is required (or --all)\nUsage: ",
          "(atualiza --help lists the options)"},
         {"Uso:", "obrigatório"}},
        {kDefaultLang,
         {"--help"},
         0,
         {"Uso: ", "Códigos de saída:", "rfc2217://host:porta"},
         {"Exit codes:"}},
        {"en_US.UTF-8",
         {"--help"},
         0,
         {"Usage: ", "Exit codes:", "rfc2217://host:port"},
         {"Códigos de saída:"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("LANG=") + row.lang + " " + row.args.front());
        const ChildResult r =
            RunChild(kTool, row.args, MakeChildEnv({.lang = row.lang}), std::chrono::seconds(60));
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, row.exit) << r.out << r.err;
        const std::string both = r.out + r.err;
        for (const std::string& text : row.says)
            EXPECT_NE(both.find(text), std::string::npos) << text << "\n" << both;
        for (const std::string& text : row.never)
            EXPECT_EQ(both.find(text), std::string::npos) << text << "\n" << both;
    }
}

// A result that could not be written is not a success: said on stderr, exit non-zero. The update
// goes past its confirmation (the printer then leaves the update-mode command unanswered), so
// the output's failure is said at the end of a run that could no longer give up.
TEST(CliTest, OutputThatCannotBeWrittenIsNoSuccess) {
    SimOptions options;
    options.scenarioJson = R"({"replies":[{"frame":"update_mode","reply":"silence"}]})";
    SimFixture sim(options);
    ASSERT_TRUE(sim.ok()) << sim.error();
    const std::vector<std::vector<std::string>> runs = {
        {"--version"},
        {"probe", "--port", "COM1", "--json"},
        {"update", "--port", "COM1", "--yes", "--json"},
    };
    for (const auto& args : runs) {
        SCOPED_TRACE(args.front());
        ChildSetup setup = Script();
        setup.stdoutPath = "/dev/full";
        RunningChild child(kTool, args, setup);
        const ChildResult r = child.finish(std::chrono::seconds(150));
        EXPECT_NE(r.exitCode, 0) << r.err;
        EXPECT_NE(r.exitCode, -1) << r.err; // it ended by itself, not by a signal
        EXPECT_NE(r.err.find("stdout: No space left on device"), std::string::npos) << r.err;
    }
    EXPECT_EQ(CountFrames(sim.report(), "update_mode"), 1);
}

// The trace never truncates what a symlink at its name points to, is not world-writable, and is
// never a device. (A trace that could not be written is said at the end: tests/trace.)
TEST(CliTest, TraceFileIsNeverASymlinksTargetAndSaysWhenItWasNotWritten) {
    SimFixture sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    ScratchDir dir;
    const std::string target = dir.path + "/precious.txt";
    std::ofstream(target) << "keep\n";
    const std::string link = dir.path + "/trace.txt";
    std::filesystem::create_symlink(target, link);
    const std::string fresh = dir.path + "/fresh.txt";
    struct Row {
        const char* what;
        std::string trace;
        int exit;
        const char* stderrHas; // "" for nothing
    };
    const Row rows[] = {
        {"a symlink at the name", link, 2, "é um link simbólico"},
        {"a new file", fresh, 0, ""},
        // Only a regular file: a device (the port's own, say) is refused before it is opened.
        {"a device", "/dev/full", 2, "--trace /dev/full: não é um arquivo comum (um dispositivo)"},
    };
    const mode_t saved = ::umask(0); // the mode must not depend on the caller's umask
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        RunningChild child(kTool, {"probe", "--port", "COM1", "--trace", row.trace}, Script());
        const ChildResult r = child.finish(std::chrono::seconds(60));
        EXPECT_EQ(r.exitCode, row.exit) << r.out << r.err;
        if (*row.stderrHas) {
            EXPECT_NE(r.err.find(row.stderrHas), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.err, "");
        }
    }
    ::umask(saved);
    EXPECT_EQ(FileText(target), "keep\n");
    struct stat st {};
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_NE(FileText(fresh).find("send IdentifyCommand"), std::string::npos);
}

// --wait counts from the moment CTS is seen off: with 0, a printer that is on is still found,
// and one that is off is given up at once.
TEST(CliTest, WaitCountsFromTheMomentCtsIsSeenOff) {
    SimFixture on(SimOptions{{}, {}, std::chrono::seconds(120), std::chrono::seconds(10), false});
    SimOptions offOptions;
    offOptions.setPortVariables = false;
    offOptions.scenarioJson = R"({"cts":[{"at_ms":0,"on":false}]})";
    SimFixture off(offOptions);
    ASSERT_TRUE(on.ok() && off.ok());
    struct Row {
        const char* what;
        std::string port;
        int exit;
        const char* says;
    };
    const Row rows[] = {
        {"printer on", on.address(), 0, "impressora encontrada"},
        {"printer off", off.address(), 3, "desligada ou desconectada"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const ChildResult r = Cli({"probe", "--port", row.port, "--wait", "0"});
        EXPECT_EQ(r.exitCode, row.exit) << r.out << r.err;
        EXPECT_NE(r.out.find(row.says), std::string::npos) << r.out;
    }
}

} // namespace

namespace {

// A copy that carries the test image refuses before it touches the port, and its result names
// the box that said so.
TEST(CliTest, TestImageRefusalNamesItsBox) {
    SimFixture sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    const ChildResult r = Cli({"update", "--port", "COM1", "--yes", "--json"}, false);
    EXPECT_EQ(r.exitCode, 4) << r.out << r.err;
    const std::vector<QJsonObject> events = JsonLines(r.out);
    ASSERT_FALSE(events.empty()) << r.out;
    EXPECT_EQ(events.back().value("outcome"), "test-image");
    EXPECT_EQ(events.back().value("box").toInt(), 13) << r.out;
    EXPECT_EQ(CountFrames(sim.report(), "identify"), 0);
}

} // namespace

namespace {

// The desktop is asked to hold off sleep and shutdown from the confirmation to the end of the
// update, and let go on a way out that is a failure, through a stand-in logind on a private
// bus: never the machine's own. (With no logind at all, see the clean update above.)
TEST(CliInhibitTest, TheDesktopWaitsFromTheConfirmationToTheEnd) {
    standin::PrivateBus bus;
    ASSERT_EQ(bus.error(), "") << "cannot run without dbus-daemon";
    standin::FakeLogind logind(bus.address(), standin::Answer::Grant);
    ASSERT_EQ(logind.error(), "");
    const auto setup = [&] {
        ChildSetup s;
        s.env = MakeChildEnv({.systemBus = bus.address()});
        return s;
    };

    // The printer refuses the header: the transfer begins, and ends after the start-up pause.
    SimOptions options;
    options.scenarioJson = R"({"replies":[{"frame":"header","reply":"nak4","count":0}]})";
    SimFixture sim(options);
    ASSERT_TRUE(sim.ok()) << sim.error();
    // Declined: nothing to hold the desktop back for.
    RunningChild declined(kTool, {"update", "--port", "COM1", "--json"}, setup());
    EXPECT_EQ(declined.finish(std::chrono::seconds(60)).exitCode, 4);
    EXPECT_TRUE(logind.requests().empty());

    // On a terminal, so that the lock can be watched go while the program still runs: once the
    // printer is in update mode the terminal is stopped (Ctrl-S), the run goes on to its end,
    // and its last lines then wait for the terminal. The lock goes with the program's end in
    // any case; it must go before, once the printer needs nothing more.
    LiveRun run(kTool, {"update", "--port", "COM1", "--yes"}, setup().env, Streams::Terminal);
    ASSERT_TRUE(run.ok()) << run.error();
    const QJsonObject switched = sim.waitForReport(
        [&](const QJsonObject& r) { return CountFrames(r, "update_mode") >= 1 || !run.running(); },
        std::chrono::seconds(60));
    ASSERT_GE(CountFrames(switched, "update_mode"), 1) << "the transfer never began:\n"
                                                       << run.out();
    const std::vector<standin::Request> asked = logind.requests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].what, "shutdown:sleep:idle:handle-lid-switch");
    EXPECT_EQ(asked[0].mode, "block");
    EXPECT_EQ(asked[0].who, "atualiza");
    EXPECT_NE(asked[0].why.find("impressora"), std::string::npos) << asked[0].why;
    ASSERT_EQ(logind.peers().size(), 1u);
    EXPECT_FALSE(standin::PeerClosed(logind.peers()[0], std::chrono::milliseconds(0)))
        << "the lock was let go once the printer was in update mode";
    ASSERT_TRUE(run.type("\x13"));

    // The printer refuses the header after the start-up pause (the tool reads the reply
    // kHeaderWait after it sent the header): from then on it needs nothing more, and the lock
    // must go at once, while the run tells its last box. With its terminal stopped, the program
    // then waits up to kLastLinesWait for its last lines before it drops what it still holds and
    // ends: a lock that went only then would go kHeaderWait + kLastLinesWait after the header at
    // the earliest.
    constexpr auto kHeaderWait = std::chrono::seconds(2);
    constexpr auto kLastLinesWait = std::chrono::seconds(5);
    // Well below that, and ample for a loaded machine beyond the header's wait.
    constexpr auto kLetGoLimit = kHeaderWait + std::chrono::seconds(3);
    static_assert(kLetGoLimit < kHeaderWait + kLastLinesWait);
    // The emulator lists a frame before it answers it: a lock seen gone before the header is
    // listed went before the refusal.
    bool letGoEarly = false;
    QJsonObject refused;
    for (const auto start = std::chrono::steady_clock::now();
         std::chrono::steady_clock::now() - start < std::chrono::seconds(60);
         std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
        const bool closed = standin::PeerClosed(logind.peers()[0], std::chrono::milliseconds(0));
        refused = sim.report();
        if (CountFrames(refused, "header") >= 1 || !run.running())
            break;
        if ((letGoEarly = closed))
            break;
    }
    EXPECT_FALSE(letGoEarly) << "the lock was let go before the header was refused";
    ASSERT_EQ(CountFrames(refused, "header"), 1) << "no header:\n" << run.out();
    const auto seen = std::chrono::steady_clock::now();
    const bool letGo = standin::PeerClosed(logind.peers()[0], kLetGoLimit);
    const bool runningThen = run.running();
    std::printf("the lock went %lld ms after the refused header was seen\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - seen)
                                           .count()));
    EXPECT_TRUE(letGo) << "the lock was still held after the refusal:\n" << run.out();
    EXPECT_TRUE(runningThen) << "the lock went only with the program";
    const int headersThen = CountFrames(sim.report(), "header");
    ASSERT_TRUE(run.type("\x11"));
    const ExitStatus status = run.wait(std::chrono::seconds(60));
    EXPECT_TRUE(status.ended && status.signal == 0 && status.code == 6) // "... arquivo [0]."
        << "exit " << status.code << ", signal " << status.signal << ":\n"
        << run.out();
    EXPECT_NE(run.out().find("Erro ao transferir arquivo [0]."), std::string::npos) << run.out();
    EXPECT_EQ(CountFrames(sim.report(), "header"), headersThen) << "a header after the let-go";
    // stderr is the terminal too.
    EXPECT_EQ(run.out().find("adie a suspensão"), std::string::npos)
        << "said logind did not answer";
}

} // namespace
