#include "platform/RegularFile.h"

#include "platform/Texts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace platform {
namespace {

std::string NotRegular(const std::string& path, mode_t mode) {
    if (S_ISLNK(mode))
        return Say(Text::FileIsSymlink, {path});
    const Text kind = S_ISFIFO(mode)                   ? Text::FileKindFifo
                      : S_ISCHR(mode) || S_ISBLK(mode) ? Text::FileKindDevice
                      : S_ISSOCK(mode)                 ? Text::FileKindSocket
                      : S_ISDIR(mode)                  ? Text::FileKindFolder
                                                       : Text::FileKindUnknown;
    return Say(Text::FileNotRegular, {path, Say(kind)});
}

} // namespace

int OpenRegularFile(const std::string& path, std::string& error) {
    // Told by its name first, so that a device is never opened. The name may change before the
    // open, so the descriptor's own check below is the one that counts.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        error = NotRegular(path, st.st_mode);
        return -1;
    }
    // Not truncated yet, and without waiting: a FIFO's open waits for a reader, a tty's for its
    // carrier; nor may a tty become our controlling terminal.
    const int fd = ::open(
        path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
    if (fd < 0) {
        const int errnum = errno;
        if (errnum == ELOOP)
            error = Say(Text::FileIsSymlink, {path});
        else if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            error = NotRegular(path, st.st_mode); // a FIFO with no reader says ENXIO
        else
            error = path + ": " + std::strerror(errnum);
        return -1;
    }
    const auto fail = [&](std::string why) {
        ::close(fd);
        error = std::move(why);
        return -1;
    };
    if (::fstat(fd, &st) != 0)
        return fail(path + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        return fail(NotRegular(path, st.st_mode));
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || ::ftruncate(fd, 0) != 0)
        return fail(path + ": " + std::strerror(errno));
    return fd;
}

void CloseFile(int fd) {
    ::close(fd);
}

} // namespace platform
