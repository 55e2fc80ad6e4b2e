#include "platform/Process.h"

#include <unistd.h>

#include <csignal>
#include <initializer_list>

namespace platform {

std::vector<std::string> ProgramWords(int argc, char** argv) {
    return {argv + (argc > 0 ? 1 : 0), argv + argc};
}

bool IsTerminal(int fd) {
    return ::isatty(fd) == 1;
}

void IgnoreWriteSignals() {
    for (int signal : {SIGPIPE, SIGXFSZ})
        ::signal(signal, SIG_IGN);
}

} // namespace platform
