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
    void SetLamp(Lamp lamp) override {
        if (lamp == Lamp::Yellow)
            m_ctsOn = true; // the printer is settling: the attempts follow
    }
    void EnableStatusTimer() override {}
    void PrinterFound() override { m_found = true; }
    void PrinterLost(LostReason why) override {
        if (why == LostReason::AttemptFailed)
            ++m_failures;
        else
            m_ctsOn = false;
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

Detection DetectOnce(std::chrono::seconds wait) {
    PassSink sink;
    SetDetectionSink(&sink);
    StartDetection();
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
    StopDetection(); // serves the last requests while it waits
    SetDetectionSink(nullptr);
    return outcome;
}

std::string IdentityHex() {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (std::uint8_t b : PrinterIdentity) {
        hex += kDigits[b >> 4];
        hex += kDigits[b & 0xF];
    }
    return hex;
}

std::string VersionText() {
    const auto* text = reinterpret_cast<const char*>(DetectedVersion);
    return Windows1252ToUtf8(DetectedVersion, strnlen(text, kVersionLength));
}

// The speed the printer asks for: the query the update sends before switching it.
std::optional<std::uint32_t> AskSpeed() {
    auto exchange = TakeExchangeLock();
    SendFrame(CommandBuffer, BuildSpeedQuery(CommandBuffer));
    if (ReceiveReply(ReplyBuffer, WaitNormal) == 0)
        return std::nullopt;
    return TransferSpeed(ReplyBuffer);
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
        SetLinkTrace(trace.get());
    }
    struct Untrace {
        ~Untrace() {
            ClosePort();
            SetLinkTrace(nullptr);
        }
    } untrace;

    const bool opened =
        !port.address.empty() && OpenPortAt(port.label, port.address, kProbeSpeed, false);
    if (!opened) {
        const platform::PortError error =
            port.address.empty() ? NoDeviceError(port.label) : LastPortError();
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
    const Detection found = DetectOnce(options.wait);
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
    result.versionBefore = VersionText();
    Detected detected{port.label, result.versionBefore, IdentityHex(), false, std::nullopt};

    if (options.command == Command::Probe) {
        detected.speedAsked = true;
        detected.speed = AskSpeed();
        out.Detected(detected);
        result.outcome = "found";
        result.exit = kExitOk;
        out.Result(result);
        return result.exit;
    }

    out.Detected(detected);
    CommandFace face(options, out, interactive);
    const UpdateResult update = RunUpdate(face, port.label);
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
