/*
 * Formats each link event as text and passes it to Line, which adds the time and writes the whole
 * line under the mutex. A failed write is not reported to the caller: the first errno is kept for
 * writeError(), and later lines are still tried.
 */
#include "trace/TraceFile.h"

#include "platform/RegularFile.h"
#include "platform/WriteAll.h"
#include "protocol/Frames.h"

#include <cstdio>
#include <cstring>
#include <utility>

std::string TraceHex(const std::uint8_t* data, std::size_t length, std::size_t shown) {
    std::string text;
    // Room for a space, two hex digits and the terminating zero.
    char byte[4];
    for (std::size_t i = 0; i < length && i < shown; ++i) {
        std::snprintf(byte, sizeof byte, i == 0 ? "%02x" : " %02x", data[i]);
        text += byte;
    }
    // With 40 bytes and a limit of 32, the text ends in " ... (8 more)".
    if (length > shown)
        text += " ... (" + std::to_string(length - shown) + " more)";
    return text;
}

TraceFile::TraceFile(const std::string& path) : m_path(path) {
    // Opened here and not in the initializer list: m_error is declared after m_fd, so it would not
    // yet be constructed there.
    m_fd = platform::UniqueFd(platform::OpenRegularFile(path, m_error));
}

TraceFile::~TraceFile() = default;

std::string TraceFile::writeError() const {
    std::lock_guard lock(m_mutex);
    return m_writeErrno == 0 ? std::string() : m_path + ": " + std::strerror(m_writeErrno);
}

void TraceFile::Line(const std::string& text) {
    // Taken before the lock, so the time is that of the event and not of the wait for another
    // thread's write.
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%10.3f ", seconds);
    const std::string line = stamp + text + "\n";
    std::lock_guard lock(m_mutex);
    // When the open failed, events are dropped without being counted as write errors.
    if (!m_fd.valid())
        return;
    if (const int errnum = platform::WriteAll(m_fd.get(), line); errnum != 0 && m_writeErrno == 0)
        m_writeErrno = errnum;
}

void TraceFile::Sent(const std::uint8_t* data, std::size_t length, bool ok) {
    std::string what = DescribeFrame(data, length);
    // A frame with no description is shown by its length and raw bytes instead.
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
        // Length is 1 or 2 here, so the copy fits; after a one-byte reply the second byte stays 0.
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
