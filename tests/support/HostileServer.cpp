#include "HostileServer.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr std::uint8_t kIac = 255;
constexpr std::uint8_t kDo = 253;
constexpr std::uint8_t kWill = 251;
// Options no serial client takes up: echo, status, terminal type, window size, terminal speed,
// line mode, new environment. Each request must be refused, so each one calls for an answer.
constexpr std::uint8_t kUnwantedOptions[] = {1, 5, 24, 31, 32, 34, 39};
constexpr std::size_t kPatternBytes = 64 * 1024;  // one cycle of the flood, whole sequences only
constexpr std::size_t kSendPerWake = 1024 * 1024; // then look at the other sockets again
constexpr int kReceiveBufferBytes = 4096;         // for the modes that never read
constexpr int kConnectCheckMs = 300; // a connect past the full queue must hang at least this

// The flood, one whole cycle: it repeats without a seam, so no sequence is ever cut.
std::vector<std::uint8_t> Pattern(HostileServer::Mode mode) {
    std::vector<std::uint8_t> p;
    switch (mode) {
    case HostileServer::Mode::FloodRequests:
        while (p.size() + 2 * 3 * std::size(kUnwantedOptions) <= kPatternBytes)
            for (const std::uint8_t option : kUnwantedOptions)
                p.insert(p.end(), {kIac, kDo, option, kIac, kWill, option});
        break;
    case HostileServer::Mode::FloodIacData:
        p.assign(kPatternBytes, kIac); // an even count: whole IAC IAC pairs
        break;
    case HostileServer::Mode::FloodPlainData:
        for (std::size_t i = 0; i + 255 <= kPatternBytes; i += 255)
            for (int b = 0; b < 255; ++b) // every value but IAC
                p.push_back(static_cast<std::uint8_t>(b));
        break;
    default:
        break;
    }
    return p;
}

bool Reads(HostileServer::Mode mode) {
    return mode == HostileServer::Mode::FloodIacData || mode == HostileServer::Mode::FloodPlainData;
}

int ConnectNonBlocking(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True once the connect on `fd` has completed within `ms`.
bool Connected(int fd, int ms) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, ms) != 1)
        return false;
    int err = 0;
    socklen_t len = sizeof err;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

struct Connection {
    int fd = -1;
    std::size_t offset = 0; // where in the pattern the next send starts
};

} // namespace

HostileServer::HostileServer(Mode mode) : m_mode(mode) {
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    m_stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    const int backlog = mode == Mode::FullBacklog ? 0 : 8;
    if (!Reads(mode) && m_listen >= 0) {
        // A server that reads nothing has no use for a big receive buffer; with a small one
        // (accepted sockets inherit it) the client meets the full window sooner.
        const int small = kReceiveBufferBytes;
        (void)::setsockopt(m_listen, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    if (m_listen < 0 || m_stop < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(m_listen, backlog) != 0 ||
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        m_error = std::string("listening socket: ") + std::strerror(errno);
        return;
    }
    m_port = ntohs(a.sin_port);
    if (mode == Mode::FullBacklog) {
        if (!fillBacklog() && m_error.empty())
            m_error = "this kernel completes connects past a full accept queue";
        return; // nothing to serve: nobody is ever accepted
    }
    m_thread = std::thread([this] { serve(); });
}

HostileServer::~HostileServer() {
    if (m_thread.joinable()) {
        const std::uint64_t one = 1;
        (void)!::write(m_stop, &one, sizeof one);
        m_thread.join();
    }
    for (const int fd : m_fillers)
        ::close(fd);
    if (m_listen >= 0)
        ::close(m_listen);
    if (m_stop >= 0)
        ::close(m_stop);
}

std::string HostileServer::address() const {
    return "rfc2217://127.0.0.1:" + std::to_string(m_port);
}

bool HostileServer::fillBacklog() {
    // With a backlog of 0 the queue holds one completed connection; after that the kernel drops
    // each SYN, and the client's connect waits as if the host were gone.
    const int first = ConnectNonBlocking(m_port);
    if (first < 0 || !Connected(first, 1000)) {
        if (first >= 0)
            ::close(first);
        m_error = "cannot fill the accept queue";
        return false;
    }
    m_fillers.push_back(first);
    const int probe = ConnectNonBlocking(m_port);
    if (probe < 0) {
        m_error = std::string("probe socket: ") + std::strerror(errno);
        return false;
    }
    const bool hangs = !Connected(probe, kConnectCheckMs);
    ::close(probe);
    return hangs;
}

void HostileServer::serve() {
    const std::vector<std::uint8_t> pattern = Pattern(m_mode);
    const bool floods = !pattern.empty();
    const bool reads = Reads(m_mode);
    std::vector<Connection> conns;
    std::vector<pollfd> fds;
    for (;;) {
        fds.assign({{m_stop, POLLIN, 0}, {m_listen, POLLIN, 0}});
        for (const Connection& c : conns) {
            short events = POLLRDHUP;
            if (floods)
                events |= POLLOUT;
            if (reads)
                events |= POLLIN;
            fds.push_back({c.fd, events, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].revents != 0)
            break;
        if (fds[1].revents != 0) {
            const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) {
                conns.push_back({fd, 0});
                m_accepted.fetch_add(1);
            }
        }
        // fds[2 + i] belongs to conns[i] as they were before this pass's accept.
        std::vector<Connection> kept;
        for (std::size_t i = 0; i + 2 < fds.size(); ++i) {
            Connection c = conns[i];
            const short ev = fds[i + 2].revents;
            bool gone = (ev & (POLLERR | POLLHUP)) != 0;
            if (!gone && reads && (ev & (POLLIN | POLLRDHUP)) != 0) {
                std::uint8_t sink[16384];
                const ssize_t n = ::recv(c.fd, sink, sizeof sink, MSG_DONTWAIT);
                if (n > 0)
                    m_bytesRead.fetch_add(static_cast<std::uint64_t>(n));
                gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
            } else if (!reads && (ev & POLLRDHUP) != 0) {
                gone = true; // the client went away; what it never read does not matter
            }
            if (!gone && floods && (ev & POLLOUT) != 0) {
                for (std::size_t sent = 0; sent < kSendPerWake;) {
                    const ssize_t n =
                        ::send(c.fd, pattern.data() + c.offset, pattern.size() - c.offset,
                               MSG_DONTWAIT | MSG_NOSIGNAL);
                    if (n <= 0) {
                        gone = n < 0 && errno != EAGAIN && errno != EINTR;
                        break;
                    }
                    sent += static_cast<std::size_t>(n);
                    m_bytesSent.fetch_add(static_cast<std::uint64_t>(n));
                    c.offset = (c.offset + static_cast<std::size_t>(n)) % pattern.size();
                }
            }
            if (gone)
                ::close(c.fd);
            else
                kept.push_back(c);
        }
        for (std::size_t i = fds.size() - 2; i < conns.size(); ++i)
            kept.push_back(conns[i]); // accepted in this pass
        conns = std::move(kept);
    }
    for (const Connection& c : conns)
        ::close(c.fd);
}
