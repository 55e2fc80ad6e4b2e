#include "cli/CommandLine.h"

#include "cli/Fleet.h"
#include "cli/Options.h"
#include "cli/Output.h"
#include "detection/PrinterDetection.h"
#include "firmware/FirmwareImage.h"
#include "link/SerialLink.h"
#include "platform/Clock.h"
#include "platform/MessageFlags.h"
#include "platform/Thread.h"
#include "ports/PortNames.h"
#include "ports/PortOpenAdvice.h"
#include "protocol/Frames.h"
#include "protocol/PrinterText.h"
#include "trace/TraceFile.h"
#include "update/UpdateProcedure.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

using namespace std::chrono_literals;
using platform::IDNO;
using platform::IDOK;
using platform::IDYES;

namespace {

constexpr std::uint32_t kProbeSpeed = 9600; // the line speed detection runs at
constexpr int kAttempts = 6;                // identification attempts in one pass
constexpr auto kServePoll = 100ms;          // longest sleep between Synchronize checks

// Wakes the main loop when the detection thread queues a Synchronize request.
std::mutex g_wakeMutex;
std::condition_variable g_wake;
bool g_woken = false;

void ServeFor(std::chrono::milliseconds limit) {
    {
        std::unique_lock lock(g_wakeMutex);
        g_wake.wait_for(lock, limit, [] { return g_woken; });
        g_woken = false;
    }
    platform::CheckSynchronize();
}

// Where the port named on the command line leads.
struct PortChoice {
    std::string label;   // as given: COM1, /dev/ttyUSB0, rfc2217://...
    std::string address; // the device; "" when a COMn names none
};

PortChoice ResolvePort(const std::string& given) {
    if (given.rfind("/", 0) == 0 || given.rfind("rfc2217://", 0) == 0)
        return {given, given};
    return {given, platform::ResolvePortName(given)};
}

// Listens to detection for one pass: found, six failed attempts, or CTS off too long.
class PassSink final : public DetectionSink {
public:
    void DetectionReport(const DetectionEvent& event) override {
        using Kind = DetectionEvent::Kind;
        switch (event.kind) {
        case Kind::CtsOff:
            m_ctsOn = false;
            break;
        case Kind::CtsChanged:
        case Kind::Settling:
            m_ctsOn = event.cts;
            break;
        case Kind::Found:
            m_found = true;
            break;
        case Kind::AttemptFailed:
        case Kind::GaveUp:
            m_failures = event.failures;
            break;
        }
    }
    bool found() const { return m_found; }
    bool ctsOn() const { return m_ctsOn; }
    int failures() const { return m_failures; }

private:
    bool m_found = false;
    bool m_ctsOn = false;
    int m_failures = 0;
};

enum class Detection { Found, CtsOff, NoAnswer };

Detection DetectOnce(PrinterSession& session, std::chrono::seconds wait) {
    PassSink sink;
    PrinterDetection detection(session, sink);
    detection.StartDetection();
    const auto deadline = std::chrono::steady_clock::now() + wait;
    Detection outcome = Detection::NoAnswer;
    for (;;) {
        ServeFor(kServePoll);
        if (sink.found()) {
            outcome = Detection::Found;
            break;
        }
        if (sink.failures() >= kAttempts)
            break;
        if (!sink.ctsOn() && std::chrono::steady_clock::now() >= deadline) {
            outcome = Detection::CtsOff;
            break;
        }
    }
    detection.StopDetection(); // serves the last requests while it waits
    return outcome;
}

std::string IdentityHex(const PrinterSession::Identification& id) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (std::uint8_t b : id.identity) {
        hex += kDigits[b >> 4];
        hex += kDigits[b & 0xF];
    }
    return hex;
}

std::string VersionText(const PrinterSession::Identification& id) {
    const auto end = std::find(id.version.begin(), id.version.end(), 0);
    return Windows1252ToUtf8(id.version.data(), static_cast<std::size_t>(end - id.version.begin()));
}

// The speed the printer asks for: the query the update sends before switching it.
std::optional<std::uint32_t> AskSpeed(PrinterSession& session) {
    auto exchange = session.TakeExchangeLock();
    PrinterLink& link = session.Link();
    link.SendFrame(session.CommandBuffer, BuildSpeedQuery(session.CommandBuffer));
    if (link.ReceiveReply(session.ReplyBuffer, WaitNormal) == 0)
        return std::nullopt;
    return TransferSpeed(session.ReplyBuffer);
}

// A stop that cut the transfer would leave the printer half written.
extern "C" void RefuseStop(int) {
    static constexpr char kText[] =
        "\natualiza: a transferência não pode ser interrompida; aguarde o fim.\n";
    (void)!::write(STDERR_FILENO, kText, sizeof kText - 1);
}

// From the confirmation on: the update-mode command may go out at any moment, and the
// printer must not be left in update mode by a stop.
void RefuseStops() {
    struct sigaction action {};
    action.sa_handler = RefuseStop;
    action.sa_flags = SA_RESTART; // a line being written is not cut short
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        ::sigaction(signal, &action, nullptr);
    // Nor paused from the terminal, and with its terminal or pipe gone, a line that cannot be
    // written is lost, not the printer.
    for (int signal : {SIGTSTP, SIGTTOU, SIGTTIN, SIGPIPE})
        ::signal(signal, SIG_IGN);
}

// The update's questions and messages as lines; answers from the options or the terminal.
class CommandFace final : public UpdateFace {
public:
    CommandFace(const Options& options, Output& out, bool interactive)
        : m_options(options), m_out(out), m_interactive(interactive) {}

    int Tell(const UpdateMessage& message) override {
        if (!message.yesNo()) {
            m_out.Box(message, std::nullopt);
            return IDOK;
        }
        const bool yes = Answer(message);
        if (yes && message.box == UpdateBox::Confirm)
            RefuseStops();
        return yes ? IDYES : IDNO;
    }
    void StopDetection() override {} // detection ended before the update began
    void Lock() override { m_out.Waiting(); }
    void BeginBlocks(std::uint32_t total) override { m_out.BeginProgress(total); }
    void Progress(std::uint32_t done, std::uint32_t total) override { m_out.Progress(done, total); }
    void EndBlocks() override { m_out.EndProgress(); }

private:
    bool Answer(const UpdateMessage& message) {
        const bool current = message.box == UpdateBox::AlreadyCurrent;
        // Box 1 defaults to No: a script never reflashes an up-to-date printer by accident.
        if (current && m_options.reinstall) {
            m_out.Box(message, true);
            return true;
        }
        if (m_options.yes && !current) {
            m_out.Box(message, true);
            return true;
        }
        if (m_interactive && !(current && m_options.yes))
            return m_out.Ask(message);
        m_out.Box(message, false);
        if (!current)
            m_out.Hint("sem terminal, a confirmação precisa de --yes");
        return false;
    }

    const Options& m_options;
    Output& m_out;
    bool m_interactive;
};

struct Outcome {
    std::string name;
    int exit = kExitOk;
};

Outcome FromUpdate(const UpdateResult& r) {
    switch (r.outcome) {
    case UpdateOutcome::Updated:
        return {"updated", kExitOk};
    case UpdateOutcome::AlreadyCurrent:
        return {"already-current", kExitOk};
    case UpdateOutcome::Declined:
        return {"declined", kExitRefused};
    case UpdateOutcome::TooOld:
        return {"too-old", kExitRefused};
    case UpdateOutcome::TestImageRefused:
        return {"test-image", kExitRefused};
    case UpdateOutcome::TryAgain:
        return {"try-again", kExitTryAgain};
    case UpdateOutcome::TransferFailed:
        break;
    }
    return {"transfer-error", kExitTransferError};
}

int Run(const Options& options) {
    const bool interactive = !options.json && ::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO);
    const std::string command = options.command == Command::Probe ? "probe" : "update";
    const PortChoice port = ResolvePort(options.ports.front());
    Output out(options.json, !options.json && ::isatty(STDOUT_FILENO), port.label);
    Result result;
    result.command = command;
    result.port = port.label;

    if (options.command == Command::Update) {
        // Nothing goes near a printer from a copy that carries the test image.
        if (std::optional<UpdateMessage> refusal = TestImageRefusal()) {
            out.Box(*refusal, std::nullopt);
            result.outcome = "test-image";
            result.exit = kExitRefused;
            out.Result(result);
            return result.exit;
        }
    }

    std::unique_ptr<TraceFile> trace;
    if (!options.trace.empty()) {
        trace = std::make_unique<TraceFile>(options.trace);
        if (!trace->ok()) {
            std::fprintf(stderr, "atualiza: --trace %s\n", trace->error().c_str());
            return kExitUsage;
        }
    }
    // The link closes, and stops tracing, before the trace file goes.
    SerialLink link;
    link.SetLinkTrace(trace.get());
    PrinterSession session(link);

    const bool opened = !port.address.empty() && link.OpenPortAt(port.label, port.address, kProbeSpeed);
    if (!opened) {
        const platform::PortError error =
            port.address.empty() ? NoDeviceError(port.label) : link.LastPortError();
        std::fprintf(stderr, "%s\n", platform::PortOpenAdvice(error.errnum, error.message).c_str());
        out.Box({UpdateBox::PortReopenFailed, "Erro ao abrir porta " + port.label + ".", "Erro",
                 platform::MB_OK | platform::MB_ICONERROR},
                std::nullopt);
        result.outcome = "port-error";
        result.detail = error.message;
        result.exit = kExitNoPrinter;
        out.Result(result);
        return result.exit;
    }

    out.Note("procurando a impressora em " + port.label + "...");
    const Detection found = DetectOnce(session, options.wait);
    if (found != Detection::Found) {
        result.outcome = "no-printer";
        result.detail = found == Detection::CtsOff
                            ? "a impressora parece estar desligada ou desconectada (CTS desligado)"
                            : "nenhuma impressora suportada respondeu";
        out.Note(result.detail);
        result.exit = kExitNoPrinter;
        out.Result(result);
        return result.exit;
    }
    const PrinterSession::Identification id = session.Snapshot();
    result.versionBefore = VersionText(id);
    Detected detected{port.label, result.versionBefore, IdentityHex(id), false, std::nullopt};

    if (options.command == Command::Probe) {
        detected.speedAsked = true;
        detected.speed = AskSpeed(session);
        out.Detected(detected);
        result.outcome = "found";
        result.exit = kExitOk;
        out.Result(result);
        return result.exit;
    }

    out.Detected(detected);
    CommandFace face(options, out, interactive);
    const UpdateResult update = RunUpdate(session, face, port.label);
    const Outcome outcome = FromUpdate(update);
    result.outcome = outcome.name;
    result.exit = outcome.exit;
    result.box = static_cast<int>(update.lastBox);
    result.errorCode = update.errorCode;
    result.mayBeInUpdateMode = update.lastBox == UpdateBox::NoUpdateModeReply;
    out.Result(result);
    return result.exit;
}

} // namespace

int RunCommandLine(const std::vector<std::string>& args) {
    const ParseResult parsed = ParseOptions(args);
    if (!parsed.options) {
        std::fprintf(stderr, "atualiza: %s\n(atualiza --help lists the options)\n",
                     parsed.error.c_str());
        return kExitUsage;
    }
    if (parsed.options->command == Command::Help) {
        std::fputs(HelpText().c_str(), stdout);
        return kExitOk;
    }
    if (parsed.options->command == Command::Version) {
        std::fputs(ToolVersionLine().c_str(), stdout);
        return kExitOk;
    }
    platform::SetMainThread();
    platform::SetSyncWakeup([] {
        {
            std::lock_guard lock(g_wakeMutex);
            g_woken = true;
        }
        g_wake.notify_all();
    });
    if (ManyPrinters(*parsed.options))
        return RunFleet(*parsed.options);
    return Run(*parsed.options);
}
