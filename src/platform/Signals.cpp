#include "platform/Signals.h"

#include "platform/LineWriter.h"
#include "platform/StopTable.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <iterator>
#include <pthread.h>

namespace platform {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kPauses[] = {SIGTSTP, SIGTTIN, SIGTTOU};
// The stops passed on to children, and the dispositions a child starts with.
constexpr int kPassedOn[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kInherited[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTOU, SIGTTIN};

// What the program was started with, recorded once on the main thread before any child starts.
bool g_recorded = false;
bool g_ignoredAtStart[NSIG] = {};

// The children's pids, for the handler: written with the stops blocked, read in the handler.
std::atomic<pid_t> g_pids[stops::kMaxChildren];
std::atomic<std::size_t> g_pidCount{0};
volatile std::sig_atomic_t g_stop = 0;
sigset_t g_maskBefore; // the main thread's mask outside StartRecorded, for a child to start with

void SayStopRefused(int) {
    const int saved = errno; // the interrupted code may be about to read it
    const std::string_view text = StopRefusedText();
    SayOnStderrFromSignal(text.data(), text.size());
    errno = saved;
}

// The stops' handler while they are passed on. It runs on the main thread, the only one that
// takes them: every other thread is started with them blocked (StartThread), so the main
// thread's own block (StopsHeld) keeps it away from the table while the table changes.
extern "C" void PassStopOn(int signal) {
    const int saved = errno;
    g_stop = 1;
    const std::size_t n = g_pidCount.load();
    for (std::size_t i = 0; i < n; ++i)
        if (const pid_t pid = g_pids[i].load(); pid > 0)
            ::kill(pid, signal);
    errno = saved;
}

void Record() {
    if (g_recorded)
        return;
    g_recorded = true;
    for (int s : kInherited) {
        struct sigaction now {};
        ::sigaction(s, nullptr, &now);
        g_ignoredAtStart[s] = now.sa_handler == SIG_IGN;
    }
}

sigset_t Stops() {
    sigset_t stops;
    sigemptyset(&stops);
    for (const int s : kSignals)
        sigaddset(&stops, s);
    return stops;
}

// Holds the stops off the calling thread for its life; the mask from before goes back at its
// end, also when what it holds throws.
class StopsHeld {
public:
    StopsHeld() {
        const sigset_t stops = Stops();
        ::pthread_sigmask(SIG_BLOCK, &stops, &m_before);
    }
    ~StopsHeld() { ::pthread_sigmask(SIG_SETMASK, &m_before, nullptr); }
    StopsHeld(const StopsHeld&) = delete;
    StopsHeld& operator=(const StopsHeld&) = delete;
    const sigset_t& before() const { return m_before; }

private:
    sigset_t m_before;
};

} // namespace

void TakeStops() {
    Record();
}

void PassStopsOn() {
    Record();
    for (int s : kPassedOn) {
        if (g_ignoredAtStart[s])
            continue;
        struct sigaction pass {};
        pass.sa_handler = PassStopOn;
        pass.sa_flags = SA_RESTART;
        sigemptyset(&pass.sa_mask);
        for (int other : kPassedOn)
            sigaddset(&pass.sa_mask, other);
        ::sigaction(s, &pass, nullptr);
    }
    // A terminal's quit reaches the children itself.
    ::signal(SIGQUIT, SIG_IGN);
    ::signal(SIGCHLD, SIG_DFL); // an inherited "ignore" would leave no status to collect
}

bool StopRequested() {
    return g_stop != 0;
}

void StopChildren() {
    const StopsHeld held;
    PassStopOn(SIGTERM);
}

namespace stops {

bool Room() {
    return g_pidCount.load() < kMaxChildren;
}

bool StartRecorded(const std::function<Channel()>& start, std::size_t& slot) {
    // A stop arriving between the start and the pid's record would miss this child: it waits
    // for the record, as no other thread takes it meanwhile.
    const StopsHeld held;
    if (g_stop)
        return false;
    if (!Room())
        return true; // nothing started
    Record();
    g_maskBefore = held.before();
    const auto pid = static_cast<pid_t>(start());
    if (pid > 0) {
        slot = g_pidCount.load();
        g_pids[slot].store(pid);
        g_pidCount.store(slot + 1);
    }
    return true;
}

void Forget(std::size_t slot, const std::function<void()>& reap) {
    const StopsHeld held;
    reap();
    g_pids[slot].store(0);
}

void InChild() {
    for (int s : kInherited)
        ::signal(s, g_ignoredAtStart[s] ? SIG_IGN : SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &g_maskBefore, nullptr); // one thread here
}

bool PassedOnSignal(int signal) {
    return std::find(std::begin(kPassedOn), std::end(kPassedOn), signal) != std::end(kPassedOn);
}

} // namespace stops

struct StopRefusal::Before {
    struct sigaction actions[sizeof kSignals / sizeof kSignals[0]] = {};
    struct sigaction pauses[sizeof kPauses / sizeof kPauses[0]] = {};
};

StopRefusal::StopRefusal() : m_before(std::make_unique<Before>()) {
    (void)StderrLines();     // the handler hands its line to the writer, which must exist first
    (void)StopRefusedText(); // and says it in the run's language, decided now
    struct sigaction action {};
    action.sa_handler = SayStopRefused;
    action.sa_flags = SA_RESTART; // a line being written is not cut short
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
        ::sigaction(kSignals[i], &action, &m_before->actions[i]);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (std::size_t i = 0; i < sizeof kPauses / sizeof kPauses[0]; ++i)
        ::sigaction(kPauses[i], &ignore, &m_before->pauses[i]);
}

StopRefusal::~StopRefusal() {
    for (std::size_t i = 0; i < sizeof kPauses / sizeof kPauses[0]; ++i)
        ::sigaction(kPauses[i], &m_before->pauses[i], nullptr);
    for (std::size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
        ::sigaction(kSignals[i], &m_before->actions[i], nullptr);
}

void WithStopsBlocked(const std::function<void()>& create) {
    const StopsHeld held;
    create();
}

void StopFromOutside() {
    // The disposition decides, as for any SIGTERM: refused, or the end.
    (void)::raise(SIGTERM);
}

} // namespace platform
