#include "platform/Signals.h"

#include <unistd.h>

namespace platform {
namespace {

void SayStopRefused(int) {
    static constexpr char kText[] =
        "\natualiza: a transferência não pode ser interrompida; aguarde o fim.\n";
    (void)!::write(STDERR_FILENO, kText, sizeof kText - 1);
}

} // namespace

StopRefusal::StopRefusal() {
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
