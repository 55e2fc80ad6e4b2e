// The socket seam on Windows: Winsock 2, WSAPoll() and a connected loopback pair as the wake-up.
#include "platform/Net.h"

#include "platform/NetPoll.h"
#include "platform/SystemError.h"
#include "platform/Texts.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <mstcpip.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

namespace platform::net {
namespace {

// Winsock is started once, the first time anything here is used, and never stopped: sockets
// may live until the process ends.
void Startup() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data{};
        (void)::WSAStartup(MAKEWORD(2, 2), &data);
    });
}

SOCKET S(Socket s) {
    return static_cast<SOCKET>(s);
}

// The WSA code behind the last error on this thread, for its text.
thread_local int t_lastWsa = 0;

struct Mapped {
    int wsa;
    int errnum;
};

constexpr Mapped kErrors[] = {
    {WSAEWOULDBLOCK, EAGAIN},
    {WSAEINPROGRESS, EINPROGRESS},
    {WSAEINTR, EINTR},
    {WSAECONNREFUSED, ECONNREFUSED},
    {WSAETIMEDOUT, ETIMEDOUT},
    {WSAEHOSTUNREACH, EHOSTUNREACH},
    {WSAENETUNREACH, ENETUNREACH},
    {WSAECONNRESET, ECONNRESET},
    {WSAECONNABORTED, ECONNABORTED},
    {WSAENETDOWN, ENETDOWN},
    {WSAESHUTDOWN, EPIPE},
    {WSAENOTCONN, ENOTCONN},
    {WSAEADDRNOTAVAIL, EADDRNOTAVAIL},
    {WSAEAFNOSUPPORT, EAFNOSUPPORT},
    {WSAEMFILE, EMFILE},
    {WSAENOBUFS, ENOBUFS},
    {WSAEINVAL, EINVAL},
    {WSAEACCES, EACCES},
};

int FromWsa(int wsa) {
    t_lastWsa = wsa;
    for (const Mapped& m : kErrors)
        if (m.wsa == wsa)
            return m.errnum;
    return EIO;
}

int Failed() {
    return FromWsa(::WSAGetLastError());
}

thread_local int t_lastErrno = 0;

} // namespace

void CloseSocket(Socket s) noexcept {
    ::closesocket(S(s));
}

int LastError() {
    return t_lastErrno;
}

std::string ErrorText(int errnum) {
    std::string text;
    if (t_lastWsa != 0)
        text = SystemMessage(static_cast<unsigned long>(t_lastWsa));
    if (text.empty())
        text = std::strerror(errnum);
    return Say(Text::WsaErrorNumber, {text, std::to_string(t_lastWsa)});
}

Lookup SystemLookup() {
    return &::getaddrinfo;
}

int LookUpStream(Lookup lookup, const std::string& host, const std::string& port, addrinfo** list,
                 int& errnum) {
    Startup();
    addrinfo hints{}; // any address family: v4 and v6 alike
    hints.ai_socktype = SOCK_STREAM;
    const int rc = lookup(host.c_str(), port.c_str(), &hints, list);
    errnum = rc != 0 ? FromWsa(rc) : 0;
    return rc;
}

void FreeAddresses(addrinfo* list) noexcept {
    ::freeaddrinfo(list);
}

bool IsSystemLookupError(int rc) {
    // getaddrinfo gives WSA codes here; those with no lookup meaning are system failures.
    return rc != EAI_AGAIN && rc != EAI_BADFLAGS && rc != EAI_FAIL && rc != EAI_FAMILY &&
           rc != EAI_MEMORY && rc != EAI_NONAME && rc != EAI_SERVICE && rc != EAI_SOCKTYPE;
}

std::string LookupErrorText(int rc) {
    // The lookup's codes are Winsock's own, whose words the system gives in UTF-16.
    const std::string text = SystemMessage(static_cast<unsigned long>(rc));
    return text.empty() ? Say(Text::NetLookupFailedCode, {std::to_string(rc)}) : text;
}

const addrinfo* NextAddress(const addrinfo* ai) {
    return ai->ai_next;
}

Socket OpenStream(const addrinfo& ai, int sendBuffer, int& errnum) {
    Startup();
    // Not inherited by child processes.
    const SOCKET s = ::WSASocketW(ai.ai_family, ai.ai_socktype, ai.ai_protocol, nullptr, 0,
                                  WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        errnum = t_lastErrno = Failed();
        return kNoSocket;
    }
    u_long nonBlocking = 1;
    if (::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
        errnum = t_lastErrno = Failed();
        ::closesocket(s);
        return kNoSocket;
    }
    (void)::setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&sendBuffer),
                       sizeof sendBuffer);
    return static_cast<Socket>(s);
}

int Connect(Socket s, const addrinfo& ai, Deadline deadline) {
    if (::connect(S(s), ai.ai_addr, static_cast<int>(ai.ai_addrlen)) == 0)
        return 0;
    const int started = ::WSAGetLastError();
    if (started != WSAEWOULDBLOCK && started != WSAEINPROGRESS)
        return FromWsa(started);
    for (;;) {
        // WSAPoll on older Windows does not report a refused connect: the deadline ends it.
        WSAPOLLFD p{S(s), POLLOUT, 0};
        const int r = ::WSAPoll(&p, 1, deadline.msLeft());
        if (r < 0)
            return Failed();
        if (r == 0)
            return ETIMEDOUT;
        int err = 0;
        int len = sizeof err;
        if (::getsockopt(S(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0)
            return Failed();
        return err == 0 ? 0 : FromWsa(err);
    }
}

void TuneForFrames(Socket s, int idleS, int intervalS, int probes) noexcept {
    const BOOL one = TRUE;
    (void)::setsockopt(S(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
                       sizeof one);
    // Windows takes the idle time and the interval (in ms); the count of probes is its own.
    (void)probes;
    tcp_keepalive keep{1, static_cast<ULONG>(idleS) * 1000u, static_cast<ULONG>(intervalS) * 1000u};
    DWORD returned = 0;
    (void)::WSAIoctl(S(s), SIO_KEEPALIVE_VALS, &keep, sizeof keep, nullptr, 0, &returned, nullptr,
                     nullptr);
}

int Poll(Wait* waits, std::size_t n, int timeoutMs) {
    return PollWith<WSAPOLLFD>(waits, n, {POLLRDNORM, POLLWRNORM, POLLERR, POLLHUP, POLLNVAL},
                               [&](WSAPOLLFD* fds, std::size_t count) {
                                   const int r =
                                       ::WSAPoll(fds, static_cast<ULONG>(count), timeoutMs);
                                   if (r < 0)
                                       t_lastErrno = Failed();
                                   return r;
                               });
}

long SendNow(Socket s, const std::uint8_t* data, std::size_t len) {
    const int n = ::send(S(s), reinterpret_cast<const char*>(data), static_cast<int>(len), 0);
    if (n == SOCKET_ERROR) {
        t_lastErrno = Failed();
        return -1;
    }
    return n;
}

long ReceiveNow(Socket s, std::uint8_t* buf, std::size_t cap) {
    const int n = ::recv(S(s), reinterpret_cast<char*>(buf), static_cast<int>(cap), 0);
    if (n == SOCKET_ERROR) {
        t_lastErrno = Failed();
        return -1;
    }
    return n;
}

namespace {

// A connection to the pair's listener from anyone but its own end is refused; past this many the
// pair is given up (the port then does not open) rather than wait on a flood.
constexpr int kStrangersAllowed = 8;

void (*g_wakeRace)(std::uint16_t) = nullptr;

bool SameEnd(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_family == b.sin_family && a.sin_port == b.sin_port &&
           a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// The accepted end of `writer`'s connection to `listener`: another local process may connect to
// the listener first, and would then be the one that wakes (or never wakes) our waits.
SOCKET AcceptOwn(SOCKET listener, SOCKET writer) {
    sockaddr_in own{};
    int len = sizeof own;
    if (::getsockname(writer, reinterpret_cast<sockaddr*>(&own), &len) != 0)
        return INVALID_SOCKET;
    for (int i = 0; i <= kStrangersAllowed; ++i) {
        sockaddr_in peer{};
        int peerLen = sizeof peer;
        const SOCKET s = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerLen);
        if (s == INVALID_SOCKET)
            return INVALID_SOCKET;
        if (peerLen == static_cast<int>(sizeof peer) && SameEnd(peer, own))
            return s;
        ::closesocket(s);
    }
    ::WSASetLastError(WSAECONNREFUSED);
    return INVALID_SOCKET;
}

} // namespace

void SetWakeRaceForTests(void (*race)(std::uint16_t port)) {
    g_wakeRace = race;
}

// A listening socket on 127.0.0.1 that no other socket may share, one connect to it and the
// accept of that very connection: the two ends of the pair.
Wake::Wake() {
    Startup();
    const SOCKET listener =
        ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (listener == INVALID_SOCKET) {
        t_lastErrno = Failed();
        return;
    }
    const BOOL exclusive = TRUE;
    (void)::setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                       reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof at;
    SOCKET writer = INVALID_SOCKET;
    SOCKET reader = INVALID_SOCKET;
    // Room in the queue for our own connect behind strangers, who are then refused one by one.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
        ::listen(listener, kStrangersAllowed + 1) == 0 &&
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) == 0) {
        if (g_wakeRace != nullptr)
            g_wakeRace(ntohs(at.sin_port));
        writer =
            ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
        if (writer != INVALID_SOCKET &&
            ::connect(writer, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0)
            reader = AcceptOwn(listener, writer);
    }
    if (reader == INVALID_SOCKET) {
        t_lastErrno = Failed();
        if (writer != INVALID_SOCKET)
            ::closesocket(writer);
    } else {
        u_long nonBlocking = 1;
        (void)::ioctlsocket(writer, FIONBIO, &nonBlocking);
        m_read = static_cast<Socket>(reader);
        m_write = static_cast<Socket>(writer);
    }
    ::closesocket(listener);
}

Wake::~Wake() {
    if (m_read != kNoSocket)
        ::closesocket(S(m_read));
    if (m_write != kNoSocket && m_write != m_read)
        ::closesocket(S(m_write));
}

void Wake::signal() noexcept {
    // Nobody reads the byte, so the reader stays readable; a full buffer already holds a wake.
    const char one = 1;
    (void)::send(S(m_write), &one, 1, 0);
}

} // namespace platform::net
