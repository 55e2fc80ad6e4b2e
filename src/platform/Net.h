// Non-blocking TCP sockets behind one seam, so that the network serial port is one file on every
// system: BSD sockets and poll() here, Winsock and WSAPoll() in the Windows twin.
//
// Errors are errno values on every system (the Windows twin maps the WSA codes it meets: a
// refused connection is ECONNREFUSED there too), so that one table of advice serves both; the
// text of an error keeps the system's own code.
//
// Threads: any; a socket is used as the caller's own rules allow.
#pragma once

#include "platform/Clock.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

struct addrinfo;

namespace platform::net {

// A socket: a descriptor here, a SOCKET there.
using Socket = std::intptr_t;
inline constexpr Socket kNoSocket = -1;

void CloseSocket(Socket s) noexcept;

// A socket that closes itself: one owner, moved but never copied.
class UniqueSocket {
public:
    UniqueSocket() noexcept = default;
    explicit UniqueSocket(Socket s) noexcept : m_s(s) {}
    ~UniqueSocket() { reset(); }
    UniqueSocket(UniqueSocket&& other) noexcept : m_s(std::exchange(other.m_s, kNoSocket)) {}
    UniqueSocket& operator=(UniqueSocket&& other) noexcept {
        if (this != &other)
            reset(std::exchange(other.m_s, kNoSocket));
        return *this;
    }
    UniqueSocket(const UniqueSocket&) = delete;
    UniqueSocket& operator=(const UniqueSocket&) = delete;

    Socket get() const noexcept { return m_s; }
    bool valid() const noexcept { return m_s != kNoSocket; }
    void reset(Socket s = kNoSocket) noexcept {
        if (m_s != kNoSocket)
            CloseSocket(m_s);
        m_s = s;
    }

private:
    Socket m_s = kNoSocket;
};

// The errno of the last failed call on this thread, and its text (with the system's own code
// where that differs).
int LastError();
std::string ErrorText(int errnum);

// ---- Name lookup ---------------------------------------------------------------------------

using Lookup = int (*)(const char* host, const char* service, const addrinfo* hints,
                       addrinfo** result);
// The system's getaddrinfo.
Lookup SystemLookup();
// Calls `lookup` for a stream socket of any family. Returns its result; `errnum` is the errno
// behind a system failure.
int LookUpStream(Lookup lookup, const std::string& host, const std::string& port, addrinfo** list,
                 int& errnum);
void FreeAddresses(addrinfo* list) noexcept;
// Whether a lookup result means "see errnum".
bool IsSystemLookupError(int rc);
std::string LookupErrorText(int rc);
const addrinfo* NextAddress(const addrinfo* ai);

// ---- Connecting ----------------------------------------------------------------------------

// A non-blocking, non-inherited stream socket for `ai`, with a send buffer of `sendBuffer`
// bytes; kNoSocket with `errnum` set on failure.
Socket OpenStream(const addrinfo& ai, int sendBuffer, int& errnum);
// Connects `s` to `ai`, waiting at most until `deadline`. Returns 0 or an errno (ETIMEDOUT).
int Connect(Socket s, const addrinfo& ai, Deadline deadline);
// Frames go out at once, and a peer that vanished is noticed: after `idleS` seconds of silence
// a probe every `intervalS`, gone after `probes` unanswered. Best effort.
void TuneForFrames(Socket s, int idleS, int intervalS, int probes) noexcept;

// ---- Waiting, sending, receiving -----------------------------------------------------------

// A socket to wait for, and what it came back with.
struct Wait {
    Socket socket = kNoSocket;
    bool wantRead = false;
    bool wantWrite = false;
    bool readable = false; // data, an end of stream, or an error to read
    bool writable = false;
    bool failed = false; // an error or hang-up on the socket
};
// Waits up to `timeoutMs` (negative: no limit) for any of `n` sockets. Returns the number ready,
// 0 on time-out, -1 with LastError() set (EINTR: just call again).
int Poll(Wait* waits, std::size_t n, int timeoutMs);

// Sends or receives what goes without waiting. Returns the count, or -1 with LastError() set
// (EAGAIN: nothing now); Receive returns 0 at the end of the stream. Send never raises SIGPIPE.
long SendNow(Socket s, const std::uint8_t* data, std::size_t len);
long ReceiveNow(Socket s, std::uint8_t* buf, std::size_t cap);

// A wake-up for Poll: once signalled, its socket stays readable for good, so every later wait
// that includes it returns at once. An eventfd here, a connected loopback pair there, whose
// listener takes only its own end's connection: another local process that connects first is
// refused, never made the one that wakes (or fails to wake) the waits.
class Wake {
public:
    // On failure valid() is false and LastError() says why.
    Wake();
    ~Wake();
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;

    bool valid() const noexcept { return m_read != kNoSocket; }
    // The socket to wait on for reading.
    Socket socket() const noexcept { return m_read; }
    // Any thread: wakes every wait, for good.
    void signal() noexcept;

private:
    Socket m_read = kNoSocket;
    Socket m_write = kNoSocket; // the same as m_read where one object does both
};

// Tests only: `race` is called with the loopback port each new Wake's pair listens on, before
// its own end connects there, so that a test can connect first (Windows; an eventfd has no
// port, and nothing is called). nullptr: no race. Set it only while no Wake is being made.
void SetWakeRaceForTests(void (*race)(std::uint16_t port));

} // namespace platform::net
