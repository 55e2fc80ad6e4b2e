// The socket seam on POSIX: BSD sockets, poll() and an eventfd.
#include "platform/Net.h"

#include "platform/NetPoll.h"
#include "platform/WakeEvent.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace platform::net {

void CloseSocket(Socket s) noexcept {
    ::close(static_cast<int>(s));
}

int LastError() {
    return errno;
}

std::string ErrorText(int errnum) {
    return std::strerror(errnum);
}

Lookup SystemLookup() {
    return &::getaddrinfo;
}

int LookUpStream(Lookup lookup, const std::string& host, const std::string& port, addrinfo** list,
                 int& errnum) {
    addrinfo hints{}; // any address family: v4 and v6 alike
    hints.ai_socktype = SOCK_STREAM;
    const int rc = lookup(host.c_str(), port.c_str(), &hints, list);
    // errno is read straight after the lookup, before another call can overwrite it. Only
    // EAI_SYSTEM points to it; other codes get their words from LookupErrorText, so errnum is 0.
    errnum = rc == EAI_SYSTEM ? errno : 0;
    return rc;
}

void FreeAddresses(addrinfo* list) noexcept {
    ::freeaddrinfo(list);
}

bool IsSystemLookupError(int rc) {
    return rc == EAI_SYSTEM;
}

std::string LookupErrorText(int rc) {
    return ::gai_strerror(rc);
}

const addrinfo* NextAddress(const addrinfo* ai) {
    return ai->ai_next;
}

Socket OpenStream(const addrinfo& ai, int sendBuffer, int& errnum) {
    // Both flags are set by the creating call, so a fork and exec on another thread cannot slip in
    // before close-on-exec holds.
    const int fd =
        ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol);
    if (fd < 0) {
        errnum = errno;
        return kNoSocket;
    }
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    return fd;
}

int Connect(Socket s, const addrinfo& ai, Deadline deadline) {
    const int fd = static_cast<int>(s);
    if (::connect(fd, ai.ai_addr, ai.ai_addrlen) == 0)
        return 0;
    // EINPROGRESS means the handshake goes on in the background; any other error is final.
    if (errno != EINPROGRESS)
        return errno;
    // Only EINTR repeats the loop. Each pass asks the deadline what is left, so an interruption
    // does not start the wait afresh.
    for (;;) {
        pollfd p{fd, POLLOUT, 0};
        const int r = ::poll(&p, 1, deadline.msLeft());
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return errno;
        if (r == 0)
            return ETIMEDOUT;
        // Being ready says only that the attempt has ended. SO_ERROR says how: 0 when connected,
        // otherwise an errno such as ECONNREFUSED.
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
            return errno;
        return err;
    }
}

// With idleS 10, intervalS 5 and probes 3, a vanished peer is given up after about 10 + 3 * 5 = 25
// seconds of silence.
void TuneForFrames(Socket s, int idleS, int intervalS, int probes) noexcept {
    const int fd = static_cast<int>(s);
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleS, sizeof idleS);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalS, sizeof intervalS);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

int Poll(Wait* waits, std::size_t n, int timeoutMs) {
    // The braces fill PollBits in field order. Its fields are all shorts, so swapped bits would
    // still compile and misreport readiness.
    return PollWith<pollfd>(
        waits, n, {POLLIN, POLLOUT, POLLERR, POLLHUP, POLLNVAL},
        [&](pollfd* fds, std::size_t count) { return ::poll(fds, count, timeoutMs); });
}

long SendNow(Socket s, const std::uint8_t* data, std::size_t len) {
    return ::send(static_cast<int>(s), data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
}

long ReceiveNow(Socket s, std::uint8_t* buf, std::size_t cap) {
    return ::recv(static_cast<int>(s), buf, cap, MSG_DONTWAIT);
}

void SetWakeRaceForTests(void (*race)(std::uint16_t port)) {
    (void)race; // an eventfd has no port to race for
}

Wake::Wake() {
    const int fd = WakeEvent::OpenEventFd();
    // One eventfd serves both ends; on failure both stay kNoSocket and valid() is false.
    if (fd >= 0)
        m_read = m_write = fd;
}

Wake::~Wake() {
    // m_write holds the same descriptor, so closing it too could hit one that another thread has
    // just been given.
    if (m_read != kNoSocket)
        ::close(static_cast<int>(m_read));
}

void Wake::signal() noexcept {
    WakeEvent::Signal(static_cast<int>(m_write));
}

} // namespace platform::net
