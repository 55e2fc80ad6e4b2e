#include "cli/CommandLine.h"

#include "cli/Events.h"
#include "cli/Fleet.h"
#include "cli/Options.h"
#include "cli/Output.h"
#include "detection/PrinterDetection.h"
#include "firmware/FirmwareImage.h"
#include "link/SerialLink.h"
#include "platform/Clock.h"
#include "platform/LineWriter.h"
#include "platform/MessageFlags.h"
#include "platform/Process.h"
#include "platform/Texts.h"
#include "platform/Thread.h"
#include "ports/PortNames.h"
#include "ports/PortOpenAdvice.h"
#include "ports/PortSurvey.h"
#include "protocol/PrinterText.h"
#include "session/PrinterSession.h"
#include "trace/TraceFile.h"
#include "update/UpdateGuard.h"
#include "update/UpdateProcedure.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>

using namespace std::chrono_literals;
using platform::IDNO;
using platform::IDOK;
using platform::IDYES;
using platform::Say;
using platform::Text;

namespace {

constexpr std::uint32_t kProbeSpeed = 9600; // the line speed detection runs at
constexpr int kAttempts = 6;                // identification attempts in one pass
constexpr auto kServePoll = 100ms;          // longest sleep between looks at detection
constexpr auto kQuestionFlush = 2000ms;     // a stalled terminal before a question: not for ever

using RunStart = std::chrono::steady_clock::time_point; // --deadline counts from here

// Why a run not yet confirmed gives up on its own, or "" while it goes on: --deadline passed,
// or the reader of stdout went away (nobody would learn the outcome).
std::string GiveUpReason(const Options& options, RunStart start) {
    if (options.deadline.count() > 0 &&
        std::chrono::steady_clock::now() - start >= options.deadline)
        return Say(Text::RunDeadlinePassed, {std::to_string(options.deadline.count())});
    if (StdoutWriteError() == EPIPE)
        return Say(Text::RunReaderGone);
    return {};
}

// Where the port named on the command line leads.
struct PortChoice {
    std::string label;   // as given: COM1, /dev/ttyUSB0, rfc2217://...
    std::string address; // the device; "" when a COMn names none
};

PortChoice ResolvePort(const std::string& given) {
    return {given, ports::ResolvePort(given)};
}

// ---- Detection and update glue ------------------------------------------------------------
// The only place that calls detection and reads what it left behind, so that it can follow it
// when it changes: DetectOnce, ReadAnswer, AskSpeed. The update itself runs in SingleRun::Update.

// Listens to detection for one pass: found, six failed attempts, or CTS seen off too long.
// Detection's thread writes what it saw under the lock and wakes the main thread, which reads it.
class PassSink final : public DetectionSink {
public:
    void DetectionReport(const DetectionEvent& event) override {
        {
            std::lock_guard lock(m_mutex);
            Record(event);
            m_woken = true;
        }
        m_wake.notify_all();
    }
    // Main thread: sleeps until detection says something, `limit` at the most.
    void ServeFor(std::chrono::milliseconds limit) {
        std::unique_lock lock(m_mutex);
        m_wake.wait_for(lock, limit, [this] { return m_woken; });
        m_woken = false;
    }
    bool found() const {
        std::lock_guard lock(m_mutex);
        return m_found;
    }
    int failures() const {
        std::lock_guard lock(m_mutex);
        return m_failures;
    }
    // CTS was seen off and has stayed off for `wait`. The wait counts from that sight, not
    // from the start: detection pulses RTS and pauses before it looks at CTS.
    bool ctsOffFor(std::chrono::seconds wait) const {
        std::lock_guard lock(m_mutex);
        return m_offSince && std::chrono::steady_clock::now() - *m_offSince >= wait;
    }

private:
    void Record(const DetectionEvent& event) {
        using Kind = DetectionEvent::Kind;
        switch (event.kind) {
        case Kind::CtsOff:
            if (!m_offSince)
                m_offSince = std::chrono::steady_clock::now();
            break;
        case Kind::CtsChanged:
        case Kind::Settling:
            if (event.cts)
                m_offSince.reset(); // CTS is on, the printer is settling: the attempts follow
            break;
        case Kind::Found:
            m_found = true;
            break;
        case Kind::AttemptFailed:
            m_failures = event.failures;
            break;
        case Kind::GaveUp:
            break;
        }
    }

    mutable std::mutex m_mutex; // guards what follows
    std::condition_variable m_wake;
    bool m_woken = false; // detection said something since the last ServeFor
    bool m_found = false;
    std::optional<std::chrono::steady_clock::time_point> m_offSince;
    int m_failures = 0;
};

enum class Detection { Found, CtsOff, NoAnswer, GaveUp };

Detection DetectOnce(PrinterSession& session, const Options& options, RunStart start) {
    PassSink sink;
    PrinterDetection detection(session, sink);
    detection.StartDetection();
    Detection outcome = Detection::NoAnswer;
    for (;;) {
        sink.ServeFor(kServePoll);
        if (sink.found()) {
            outcome = Detection::Found;
            break;
        }
        if (sink.failures() >= kAttempts)
            break;
        if (sink.ctsOffFor(options.wait)) {
            outcome = Detection::CtsOff;
            break;
        }
        if (!GiveUpReason(options, start).empty()) {
            outcome = Detection::GaveUp;
            break;
        }
    }
    detection.StopDetection(); // serves the last requests while it waits
    return outcome;
}

// What the printer said when detection found it: its version (UTF-8) and identity (hex).
struct PrinterAnswer {
    std::string version;
    std::string identity;
};

PrinterAnswer ReadAnswer(PrinterSession& session) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const PrinterSession::Identification id = session.Snapshot();
    PrinterAnswer answer;
    for (std::uint8_t b : id.identity) {
        answer.identity += kDigits[b >> 4];
        answer.identity += kDigits[b & 0xF];
    }
    answer.version = VersionText(id.version);
    return answer;
}

// The transfer speed the printer asks for: the same query the update sends before it switches
// the printer to update mode. Empty when the printer does not answer.
std::optional<std::uint32_t> AskSpeed(PrinterSession& session) {
    return session.Speed();
}

// ---- End of the glue ------------------------------------------------------------------------

// The update's questions and messages as lines; answers from the options or the terminal.
class CommandFace final : public UpdateFace {
public:
    CommandFace(const Options& options, RunStart start, Output& out, bool interactive)
        : m_options(options), m_start(start), m_out(out), m_interactive(interactive) {}

    int Tell(const UpdateMessage& message) override {
        if (!message.yesNo()) {
            m_out.Box(message, std::nullopt);
            return IDOK;
        }
        // A question comes before the confirmation: a run that has given up answers no. What
        // was written so far goes out first, so that a reader already gone is known now.
        FlushStdout(kQuestionFlush);
        if (m_gaveUp = GiveUpReason(m_options, m_start); !m_gaveUp.empty())
            return IDNO;
        return Answer(message) ? IDYES : IDNO;
    }
    // The printer needs nothing more: the PC may sleep. The stops stay refused until the result
    // line is out (SingleRun::Update): a stop now would end the run with neither.
    void LineDone() override {
        if (m_guard)
            m_guard->LetTheDesktopSleep();
    }
    // Why the run gave up before its confirmation, or "".
    const std::string& gaveUp() const { return m_gaveUp; }
    void StopDetection() override {} // detection ended before the update began
    void Lock() override {
        m_locked = true;
        m_out.Waiting();
    }
    // "Confirma atualização?" was answered yes: the update-mode command may have gone out.
    bool confirmed() const { return m_confirmed; }
    // The printer answered the update-mode command and the transfer began.
    bool locked() const { return m_locked; }
    void BeginBlocks(std::uint32_t total) override { m_out.BeginProgress(total); }
    void Progress(std::uint32_t done, std::uint32_t total) override { m_out.Progress(done, total); }
    void EndBlocks() override { m_out.EndProgress(); }

private:
    // Answered yes without asking: for the confirmation, the guard is taken before the answer
    // is written, so that whoever reads "yes" (the fleet's parent) may count on the refusal.
    bool SayYes(const UpdateMessage& message) {
        if (message.box == UpdateBox::Confirm)
            Guard();
        m_out.Box(message, true);
        return true;
    }
    // Held until the line is done: stops refused, the desktop awake.
    void Guard() {
        m_confirmed = true;
        // From the confirmation on the update-mode command may go out at any moment: the stops
        // and the terminal's pauses are refused.
        m_guard = std::make_unique<UpdateGuard>();
        if (!m_guard->Warning().empty())
            platform::SayOnStderr(m_guard->Warning());
    }
    bool Answer(const UpdateMessage& message) {
        const bool current = message.box == UpdateBox::AlreadyCurrent;
        // Box 1 defaults to No: a script never reflashes an up-to-date printer by accident.
        if (current && m_options.reinstall)
            return SayYes(message);
        if (m_options.yes && !current)
            return SayYes(message);
        if (m_interactive && !(current && m_options.yes)) {
            const bool yes = m_out.Ask(message);
            if (yes && message.box == UpdateBox::Confirm)
                Guard();
            return yes;
        }
        m_out.Box(message, false);
        if (!current)
            m_out.Hint(Say(Text::RunNeedsYes));
        return false;
    }

    const Options& m_options;
    RunStart m_start;
    Output& m_out;
    bool m_interactive;
    std::unique_ptr<UpdateGuard> m_guard;
    std::string m_gaveUp;
    bool m_confirmed = false;
    bool m_locked = false;
};

// How a run ended: its exit code, and what went wrong on the side (a trace that could not be
// written), said on stderr at the very end.
struct Ending {
    int exit = kExitOk;
    std::vector<std::string> problems;
};

// One printer's run: the port, its output and its result so far.
class SingleRun {
public:
    SingleRun(const Options& options, RunStart start, PortChoice port)
        : m_options(options), m_start(start), m_port(std::move(port)),
          m_out(options.json, !options.json && platform::IsTerminal(1), m_port.label) {
        m_result.command = options.command;
        m_result.port = m_port.label;
    }

    // Nothing goes near a printer from a copy that carries the test image.
    bool RefuseTestImage() {
        const std::optional<UpdateMessage> refusal = TestImageRefusal();
        if (!refusal)
            return false;
        m_out.Box(*refusal, std::nullopt);
        m_result.box = static_cast<int>(refusal->box);
        Finish(Outcome::TestImage);
        return true;
    }

    bool Open(SerialLink& link) {
        const LinkOpenResult open =
            m_port.address.empty() ? LinkOpenResult{false, ports::NoDeviceError(m_port.label)}
                                   : link.OpenPortAt(m_port.label, m_port.address, kProbeSpeed);
        if (open)
            return true;
        const ports::PortError& error = open.error;
        platform::SayOnStderr(ports::PortOpenAdvice(error.errnum, error.message));
        m_out.Box(PortOpenFailure(m_port.label), std::nullopt);
        m_result.detail = error.message;
        Finish(Outcome::PortError);
        return false;
    }

    bool Detect(PrinterSession& session) {
        m_out.Note(Say(Text::RunLooking, {m_port.label}));
        const Detection found = DetectOnce(session, m_options, m_start);
        if (found == Detection::Found) {
            const PrinterAnswer answer = ReadAnswer(session);
            m_result.versionBefore = answer.version;
            m_detected = {m_port.label, answer.version, answer.identity, false, std::nullopt};
            return true;
        }
        if (found == Detection::GaveUp) {
            m_result.detail = GiveUpReason(m_options, m_start);
            m_out.Note(m_result.detail);
            Finish(Outcome::Stopped);
            return false;
        }
        m_result.detail = Say(found == Detection::CtsOff ? Text::RunCtsOff : Text::RunNoAnswer);
        m_out.Note(m_result.detail);
        Finish(Outcome::NoPrinter);
        return false;
    }

    void Probe(PrinterSession& session) {
        m_detected.speedAsked = true;
        m_detected.speed = AskSpeed(session);
        m_out.Detected(m_detected);
        Finish(Outcome::Found);
    }

    void Update(PrinterSession& session) {
        m_out.Detected(m_detected);
        const bool interactive =
            !m_options.json && platform::IsTerminal(0) && platform::IsTerminal(1);
        CommandFace face(m_options, m_start, m_out, interactive);
        UpdateAndFinish(session, face);
        // Confirmed, the face still refuses the stops: the result line goes out before they are
        // given back, so whoever reads it (a script, the fleet) gets it. A terminal that does not
        // take it in time leaves it for the last flush.
        if (face.confirmed())
            FlushStdout(platform::kLastWordsLimit);
    }

    int exit() const { return m_result.exit; }

private:
    void UpdateAndFinish(PrinterSession& session, CommandFace& face) {
        UpdateResult update;
        std::string failure;
        std::exception_ptr broke;
        try {
            update = RunUpdate(session, face, m_port.label);
        } catch (const std::bad_alloc&) {
            failure = Say(Text::RunOutOfMemory);
            broke = std::current_exception();
        } catch (const std::exception& e) {
            failure = e.what();
            broke = std::current_exception();
        } catch (...) {
            failure = Say(Text::RunInternalError);
            broke = std::current_exception();
        }
        if (broke && !face.confirmed())
            std::rethrow_exception(broke); // nothing was sent yet: the tool's own failure
        if (broke) {
            // The procedure itself broke once the printer may have been switched: a script must
            // learn it as a failed transfer, with what is known of the printer, as from the
            // window. The guard still holds until the result line is out.
            platform::SayOnStderr(Say(Text::RunUpdateFailed, {failure}));
            m_result.detail = failure;
            m_result.printerState = face.locked() ? PrinterState::UpdateMode : PrinterState::Maybe;
            Finish(Outcome::TransferError);
            return;
        }
        if (!face.gaveUp().empty()) {
            m_result.detail = face.gaveUp();
            m_out.Note(m_result.detail);
            Finish(Outcome::Stopped);
            return;
        }
        m_result.box = static_cast<int>(update.lastBox);
        m_result.errorCode = update.errorCode;
        m_result.printerState = update.printer;
        Finish(update.outcome);
    }

    void Finish(Outcome outcome) {
        m_result.outcome = outcome;
        m_result.exit = ExitCodeOf(outcome);
        m_out.Result(m_result);
    }

    const Options& m_options;
    RunStart m_start;
    PortChoice m_port;
    Output m_out;
    ResultEvent m_result;
    DetectedEvent m_detected;
};

Ending Run(const Options& options, RunStart start) {
    SingleRun run(options, start, ResolvePort(options.ports.front()));
    if (options.command == Command::Update && run.RefuseTestImage())
        return {run.exit(), {}};

    std::unique_ptr<TraceFile> trace;
    if (!options.trace.empty()) {
        trace = std::make_unique<TraceFile>(options.trace);
        if (!trace->ok())
            return {kExitUsage, {"--trace " + trace->error()}};
    }
    {
        // The link closes (its last trace lines) before the trace is judged, on every way out.
        SerialLink link;
        link.SetLinkTrace(trace.get());
        PrinterSession session(link);
        if (run.Open(link) && run.Detect(session)) {
            if (options.command == Command::Probe)
                run.Probe(session);
            else
                run.Update(session);
        }
    }
    Ending ending{run.exit(), {}};
    if (trace && !trace->writeError().empty())
        ending.problems.push_back(Say(Text::RunTraceIncomplete, {trace->writeError()}));
    return ending;
}

} // namespace

int RunCommandLine(const std::vector<std::string>& args) {
    const ParseResult parsed = ParseOptions(args);
    if (!parsed.options) {
        std::fputs(UsageErrorText(parsed.error).c_str(), stderr);
        return kExitUsage;
    }
    const Options& options = *parsed.options;
    // A reader that goes away, or a trace past the file size limit, must never end a run from
    // inside a write: the write fails, the run says so at its end, and a transfer goes on.
    platform::IgnoreWriteSignals();
    const RunStart start = std::chrono::steady_clock::now();
    Ending ending;
    if (options.command == Command::Help) {
        WriteStdout(HelpText());
    } else if (options.command == Command::Version) {
        WriteStdout(ToolVersionLine());
    } else {
        ending = ManyPrinters(options) ? Ending{RunFleet(options), {}} : Run(options, start);
    }
    // The one place that tells what went wrong on the side. A result that could not be written
    // must not pass for a success. The printer is done: now the run may wait for the terminal.
    FlushStdout(platform::kFlushForever);
    if (const int errnum = StdoutWriteError(); errnum != 0) {
        ending.problems.push_back(Say(Text::RunOutputIncomplete, {std::strerror(errnum)}));
        if (ending.exit == kExitOk)
            ending.exit = kExitInternal;
    }
    for (const std::string& problem : ending.problems)
        platform::SayOnStderr("atualiza: " + problem);
    platform::StderrLines().Flush(platform::kFlushForever);
    return ending.exit;
}
