#include "platform/Signals.h"

#include "platform/LineWriter.h"

#include <cerrno>
#include <csignal>
#include <pthread.h>

namespace platform {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kPauses[] = {SIGTSTP, SIGTTIN, SIGTTOU};

void SayStopRefused(int) {
    const int saved = errno; // the interrupted code may be about to read it
    const std::string_view text = StopRefusedText();
    SayOnStderrFromSignal(text.data(), text.size());
    errno = saved;
}

} // namespace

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
    sigset_t stops, before;
    sigemptyset(&stops);
    for (const int s : kSignals)
        sigaddset(&stops, s);
    ::pthread_sigmask(SIG_BLOCK, &stops, &before);
    struct Restore {
        const sigset_t& mask;
        ~Restore() { ::pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
    } restore{before}; // also when `create` throws
    create();
}

void StopFromOutside() {
    // The disposition decides, as for any SIGTERM: refused, or the end.
    (void)::raise(SIGTERM);
}

} // namespace platform
