/*
 * Keeps descriptors 0 to 2 occupied, turns argv into strings, tests for a terminal and has write
 * signals ignored.
 */
#include "platform/Process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <csignal>
#include <initializer_list>

namespace platform {

void OpenStandardStreams() {
    // Ascending order matters: with 0 and 2 closed, 0 is filled first, so the open for 2 returns
    // 2.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // open() returns the lowest free descriptor: this very one.
        const int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
}

std::vector<std::string> ProgramWords(int argc, char** argv) {
    // With argc 0 both ends are argv, which gives an empty list.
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
