// The link trace written to a file: one line per event, with the time in seconds since the
// trace began (monotonic), for a support technician reading what went over the line.
//
//     0.512 open rfc2217://127.0.0.1:40123 at 9600 bit/s
//     1.020 RTS off
//     3.114 send IdentifyCommand
//     3.160 recv 31 bytes: 06 50 58 34 31 30 ...
//    20.004 send BlockFrame 12 checksum 3f
//    20.270 recv 2 bytes: 15 02 (NAK 2)
//
// Any thread may report; lines are written whole, straight to the file, so a trace survives a
// crash or a killed process. The file is opened without following a symlink (a link planted at
// the name cannot redirect the truncation), mode 0644, closed on exec.
//
// Only a regular file is a trace. A FIFO, a device (a tty: perhaps the very port being updated),
// a socket or a folder is refused, and left as it was: a device is not even opened when it can be
// told by its name (opening a serial port raises its modem lines), nothing is truncated before
// the descriptor itself is known to be a regular file, and no open waits for a reader.
#pragma once

#include "link/SerialLink.h"
#include "platform/UniqueFd.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

class TraceFile final : public LinkTrace {
public:
    // Opens `path` and truncates it, or creates it. Check ok() before use; error() says why it
    // failed ("PATH: is a symbolic link", "PATH: not a regular file (a FIFO)", or the OS error).
    explicit TraceFile(const std::string& path);
    ~TraceFile() override;
    TraceFile(const TraceFile&) = delete;
    TraceFile& operator=(const TraceFile&) = delete;

    bool ok() const { return m_fd.valid(); }
    const std::string& error() const { return m_error; }
    // The first failed write ("path: No space left on device"), or "" while every line went out.
    std::string writeError() const;

    void Sent(const std::uint8_t* data, std::size_t length, bool ok) override;
    void Received(const std::uint8_t* data, std::size_t length, WaitMode mode) override;
    void Note(const std::string& event) override;

private:
    void Line(const std::string& text);

    std::string m_path;
    platform::UniqueFd m_fd;
    std::string m_error;
    int m_writeErrno = 0; // the first failed write's errno
    mutable std::mutex m_mutex;
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
};

// Hex bytes for a trace line: at most `shown` of them, then how many more there were.
std::string TraceHex(const std::uint8_t* data, std::size_t length, std::size_t shown = 32);
