#include "trace/TraceFile.h"

#include "platform/WriteAll.h"
#include "protocol/Frames.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

std::string TraceHex(const std::uint8_t* data, std::size_t length, std::size_t shown) {
    std::string text;
    char byte[4];
    for (std::size_t i = 0; i < length && i < shown; ++i) {
        std::snprintf(byte, sizeof byte, i == 0 ? "%02x" : " %02x", data[i]);
        text += byte;
    }
    if (length > shown)
        text += " ... (" + std::to_string(length - shown) + " more)";
    return text;
}

namespace {

std::string NotRegular(const std::string& path, mode_t mode) {
    if (S_ISLNK(mode))
        return path + ": is a symbolic link";
    const char* kind = S_ISFIFO(mode)                   ? "a FIFO"
                       : S_ISCHR(mode) || S_ISBLK(mode) ? "a device"
                       : S_ISSOCK(mode)                 ? "a socket"
                       : S_ISDIR(mode)                  ? "a folder"
                                                        : "of an unknown kind";
    return path + ": not a regular file (" + kind + ")";
}

// The descriptor of `path`, a regular file now empty, or none with `error` set.
platform::UniqueFd OpenRegular(const std::string& path, std::string& error) {
    // Told by its name first, so that a device is never opened. The name may change before the
    // open, so the descriptor's own check below is the one that counts.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        error = NotRegular(path, st.st_mode);
        return {};
    }
    // Not truncated yet, and without waiting: a FIFO's open waits for a reader, a tty's for its
    // carrier; nor may a tty become our controlling terminal.
    platform::UniqueFd fd(::open(
        path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644));
    if (!fd.valid()) {
        const int errnum = errno;
        if (errnum == ELOOP)
            error = path + ": is a symbolic link";
        else if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            error = NotRegular(path, st.st_mode); // a FIFO with no reader says ENXIO
        else
            error = path + ": " + std::strerror(errnum);
        return {};
    }
    const auto fail = [&](std::string why) {
        error = std::move(why);
        return platform::UniqueFd();
    };
    if (::fstat(fd.get(), &st) != 0)
        return fail(path + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        return fail(NotRegular(path, st.st_mode));
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0 ||
        ::ftruncate(fd.get(), 0) != 0)
        return fail(path + ": " + std::strerror(errno));
    return fd;
}

} // namespace

TraceFile::TraceFile(const std::string& path) : m_path(path) {
    m_fd = OpenRegular(path, m_error);
}

TraceFile::~TraceFile() = default;

std::string TraceFile::writeError() const {
    std::lock_guard lock(m_mutex);
    return m_writeErrno == 0 ? std::string() : m_path + ": " + std::strerror(m_writeErrno);
}

void TraceFile::Line(const std::string& text) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%10.3f ", seconds);
    const std::string line = stamp + text + "\n";
    std::lock_guard lock(m_mutex);
    if (!m_fd.valid())
        return;
    if (const int errnum = platform::WriteAll(m_fd.get(), line); errnum != 0 && m_writeErrno == 0)
        m_writeErrno = errnum;
}

void TraceFile::Sent(const std::uint8_t* data, std::size_t length, bool ok) {
    std::string what = DescribeFrame(data, length);
    if (what.empty())
        what = std::to_string(length) + " bytes: " + TraceHex(data, length);
    Line("send " + what + (ok ? "" : " (not sent: no port or write failed)"));
}

void TraceFile::Received(const std::uint8_t* data, std::size_t length, WaitMode mode) {
    if (length == 0) {
        Line(mode == WaitUnlimited
                 ? std::string("recv nothing")
                 : "recv nothing within " + std::to_string(WaitLimit(mode).count()) + " ms");
        return;
    }
    std::string text = "recv " + std::to_string(length) + " bytes: " + TraceHex(data, length);
    // Short replies are the ones the header, block and end frames get. They are classified in a
    // cleared area of their own, as the link reads them: the chunk may be all the caller has.
    if (length <= 2) {
        std::uint8_t reply[2] = {};
        std::memcpy(reply, data, length);
        text += std::string(" (") +
                ReplyClassName(ClassifyReply(reply, static_cast<std::uint16_t>(length))) + ")";
    }
    Line(text);
}

void TraceFile::Note(const std::string& event) {
    Line(event);
}
