#include "platform/Signals.h"

#include "platform/LineWriter.h"

#include <cerrno>

namespace platform {
namespace {

void SayStopRefused(int) {
    static constexpr char kText[] =
        "\natualiza: a transferência não pode ser interrompida; aguarde o fim.\n";
    const int saved = errno; // the interrupted code may be about to read it
    SayOnStderrFromSignal(kText, sizeof kText - 1);
    errno = saved;
}

} // namespace

StopRefusal::StopRefusal() {
    (void)StderrLines(); // the handler hands its line to the writer, which must exist first
    struct sigaction action {};
    action.sa_handler = SayStopRefused;
    action.sa_flags = SA_RESTART; // a line being written is not cut short
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
        ::sigaction(kSignals[i], &action, &m_before[i]);
}

StopRefusal::~StopRefusal() {
    for (std::size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
        ::sigaction(kSignals[i], &m_before[i], nullptr);
}

} // namespace platform
