// A network serial server that misbehaves on purpose, for tests of the RFC 2217 port and of
// what sits on top of it. It listens on a free loopback port and serves every connection the
// same way, on a thread of its own, until it is destroyed.
//
// Threads. Construct, query and destroy it from one thread (the test's); the server thread
// touches nothing but its own sockets and the atomic counters. Destruction closes every socket
// and returns within a second.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

class HostileServer {
public:
    enum class Mode {
        FloodRequests, // accepts, never reads, sends IAC DO/WILL requests for options nobody
                       // supports as fast as the socket takes them
        Silent,        // accepts, never reads, never sends
        FullBacklog,   // never accepts; its accept queue is full, so new connects hang
        FloodIacData,  // accepts, discards what comes, sends data 0xFF without end (IAC IAC)
        FloodPlainData // accepts, discards what comes, sends plain data bytes without end
    };

    explicit HostileServer(Mode mode);
    ~HostileServer();
    HostileServer(const HostileServer&) = delete;
    HostileServer& operator=(const HostileServer&) = delete;

    // False if the server could not be set up (error() says why). For FullBacklog that includes
    // a kernel that still completes connects past a full queue: such a test cannot run here.
    bool ok() const { return m_error.empty(); }
    const std::string& error() const { return m_error; }

    std::uint16_t port() const { return m_port; }
    std::string address() const; // "rfc2217://127.0.0.1:PORT"

    int accepted() const { return m_accepted.load(); }                // connections so far
    std::uint64_t bytesSent() const { return m_bytesSent.load(); }    // flood bytes taken
    std::uint64_t bytesDropped() const { return m_bytesRead.load(); } // bytes read and discarded

private:
    void serve();
    bool fillBacklog();

    Mode m_mode;
    int m_listen = -1;
    int m_stop = -1; // eventfd: readable once the server is to end
    std::uint16_t m_port = 0;
    std::string m_error;
    std::vector<int> m_fillers; // client ends that keep the accept queue full
    std::atomic<int> m_accepted{0};
    std::atomic<std::uint64_t> m_bytesSent{0};
    std::atomic<std::uint64_t> m_bytesRead{0};
    std::thread m_thread;
};
