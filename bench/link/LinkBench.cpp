// Timing figures of the serial link: how fast a chunk reaches a waiting ReceiveReply, how fast
// the receiver stops, and what an open and close cost, over a pseudo-terminal and over RFC 2217
// (ser2net on loopback serving a pseudo-terminal). Prints a table; not a pass/fail test.
#include "Peers.h"

#include "link/SerialLink.h"
#include "platform/Thread.h"
#include "ports/SerialPort.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

namespace {

// The link under test; one per process, as the program has one per face.
SerialLink& TheLink() {
    static SerialLink link;
    return link;
}

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

constexpr auto kHandOffTarget = 1ms; // median, chunk hand-off
constexpr auto kStopTarget = 20ms;   // every receiver stop
constexpr auto kInjectDelay = 2ms;   // lets the waiter block in ReceiveReply before a chunk comes
constexpr auto kSettleIdle = 20ms;   // lets the receiver sink into its idle read before a stop
constexpr auto kListenerLimit = 5s;
constexpr std::uint32_t kBaud = 115200;
constexpr const char* kSer2net = "/usr/sbin/ser2net";
const std::vector<std::uint8_t> kReply = {'P', 'X', '4', '1', '0', ' ', 'O', 'K'};

// --- figures -------------------------------------------------------------------------------

struct Figures {
    std::size_t n = 0;
    std::size_t failed = 0;
    double median = 0;
    double p99 = 0;
    double max = 0;
};

Figures Summarise(std::vector<double> ms, std::size_t failed) {
    Figures f;
    f.failed = failed;
    f.n = ms.size();
    if (ms.empty())
        return f;
    std::sort(ms.begin(), ms.end());
    f.median = ms[ms.size() / 2];
    f.p99 = ms[(ms.size() * 99 + 99) / 100 - 1];
    f.max = ms.back();
    return f;
}

double Since(SteadyClock::time_point t0, SteadyClock::time_point t1) {
    return Millis(t1 - t0).count();
}

struct Row {
    std::string measure;
    std::string path;
    std::optional<Figures> figures; // empty: not measured (the note says why)
    std::string target;
    std::string verdict;
    std::string note;
};

std::vector<Row> g_rows;

void AddRow(Row row) {
    g_rows.push_back(std::move(row));
}

std::string Verdict(double value, std::chrono::milliseconds target) {
    return value <= Millis(target).count() ? "met" : "MISSED";
}

// --- a port of our own, to time the mailbox without the chunk gap ----------------------------

// The receiver's blocking read returns a byte the moment one is injected; the gap read that
// follows finds nothing and gives up at once, so the chunk is delivered straight away.
class InjectPort final : public ports::SerialPort {
public:
    ports::PortError configure(std::uint32_t) override { return {}; }

    ports::ReadStatus read(std::uint8_t* buf, std::size_t cap, std::size_t& got,
                           int timeoutMs) override {
        got = 0;
        std::unique_lock lock(m_mutex);
        if (timeoutMs >= 0 && !m_pending && !m_cancelled)
            return ports::ReadStatus::Timeout;
        m_wake.wait(lock, [this] { return m_pending || m_cancelled; });
        if (m_cancelled)
            return ports::ReadStatus::Cancelled;
        if (cap > 0) {
            buf[0] = m_byte;
            got = 1;
        }
        m_pending = false;
        return ports::ReadStatus::Data;
    }

    void cancelRead() override {
        {
            std::lock_guard lock(m_mutex);
            m_cancelled = true;
        }
        m_wake.notify_all();
    }

    bool write(const std::uint8_t*, std::size_t) override { return true; }
    bool purge() override { return true; }
    bool setRts(bool) override { return true; }
    std::uint32_t modemStatus() override { return 0; }

    void inject(std::uint8_t byte) {
        {
            std::lock_guard lock(m_mutex);
            m_byte = byte;
            m_pending = true;
            m_injectedAt = SteadyClock::now();
        }
        m_wake.notify_all();
    }

    SteadyClock::time_point injectedAt() {
        std::lock_guard lock(m_mutex);
        return m_injectedAt;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_pending = false;
    bool m_cancelled = false;
    std::uint8_t m_byte = 0;
    SteadyClock::time_point m_injectedAt{};
};

// Installs a fresh InjectPort as the open port and starts the receiver on it.
InjectPort* OpenInjectPort() {
    auto port = std::make_unique<InjectPort>();
    InjectPort* raw = port.get();
    if (!TheLink().AdoptPort(std::move(port), "inject")) {
        TheLink().ClosePort();
        return nullptr;
    }
    return raw;
}

void BenchHandOff(std::size_t samples) {
    InjectPort* port = OpenInjectPort();
    if (!port) {
        AddRow({"chunk hand-off", "in-process", {}, "", "", "receiver did not start"});
        return;
    }
    std::binary_semaphore go(0);
    bool quit = false; // written before the last release, read after the acquire
    std::thread injector([&] {
        for (;;) {
            go.acquire();
            if (quit)
                return;
            std::this_thread::sleep_for(kInjectDelay);
            port->inject('A');
        }
    });
    std::vector<double> ms;
    std::size_t failed = 0;
    std::uint8_t buffer[kChunkMax];
    for (std::size_t i = 0; i < samples; ++i) {
        go.release();
        const std::uint16_t n = TheLink().ReceiveReply(buffer, WaitNormal);
        const auto returned = SteadyClock::now();
        if (n != 1) {
            ++failed;
            continue;
        }
        ms.push_back(Since(port->injectedAt(), returned));
    }
    quit = true;
    go.release();
    injector.join();
    TheLink().ClosePort();
    const Figures f = Summarise(ms, failed);
    AddRow({"chunk hand-off: byte injected -> ReceiveReply returns", "in-process", f,
            "median <= 1 ms", Verdict(f.median, kHandOffTarget),
            "own SerialPort, gap read ends at once; two thread wake-ups"});
}

// --- open, stop, close ---------------------------------------------------------------------

struct OpenCloseSamples {
    std::vector<double> open, stop, close, total;
    std::size_t failed = 0;
};

// Each run: OpenPort, let the receiver go idle, StopReceiver alone, then ClosePort for the rest.
OpenCloseSamples RunOpenClose(std::size_t runs, const std::function<bool()>& open) {
    OpenCloseSamples s;
    for (std::size_t i = 0; i < runs; ++i) {
        const auto t0 = SteadyClock::now();
        const bool opened = open();
        const auto t1 = SteadyClock::now();
        if (!opened) {
            ++s.failed;
            std::this_thread::sleep_for(50ms);
            continue;
        }
        std::this_thread::sleep_for(kSettleIdle);
        const auto t2 = SteadyClock::now();
        TheLink().StopReceiver();
        const auto t3 = SteadyClock::now();
        TheLink().ClosePort();
        const auto t4 = SteadyClock::now();
        s.open.push_back(Since(t0, t1));
        s.stop.push_back(Since(t2, t3));
        s.close.push_back(Since(t2, t4));
        s.total.push_back(Since(t0, t1) + Since(t2, t4));
    }
    return s;
}

void AddOpenCloseRows(const std::string& path, const OpenCloseSamples& s,
                      const std::string& openNote) {
    const Figures stop = Summarise(s.stop, s.failed);
    AddRow({"receiver stop: StopReceiver, receiver idle in read", path, stop, "max <= 20 ms",
            Verdict(stop.max, kStopTarget), ""});
    AddRow({"OpenPort", path, Summarise(s.open, s.failed), "", "", openNote});
    AddRow({"ClosePort (stop + close)", path, Summarise(s.close, s.failed), "", "", ""});
    AddRow({"OpenPort + ClosePort", path, Summarise(s.total, s.failed), "", "", ""});
}

void BenchFakeStop(std::size_t runs) {
    const OpenCloseSamples s = RunOpenClose(runs, [] { return OpenInjectPort() != nullptr; });
    const Figures stop = Summarise(s.stop, s.failed);
    AddRow({"receiver stop: StopReceiver, receiver idle in read", "in-process", stop,
            "max <= 20 ms", Verdict(stop.max, kStopTarget), "thread join only"});
}

// --- the real line -------------------------------------------------------------------------

void SetCom1(const std::string& address) {
    for (int n = 1; n <= 8; ++n) {
        const std::string variable = "ATUALIZA_COM" + std::to_string(n);
        ::setenv(variable.c_str(), n == 1 ? address.c_str() : "", 1);
    }
}

LinkOpenResult OpenCom1WithWhy() {
    return TheLink().OpenPort("COM1", kBaud, false);
}

bool OpenCom1() {
    return OpenCom1WithWhy().opened;
}

// Throws away what the link may have sent towards the device side.
void DrainMaster(int master) {
    const int flags = ::fcntl(master, F_GETFL);
    ::fcntl(master, F_SETFL, flags | O_NONBLOCK);
    std::uint8_t sink[512];
    while (::read(master, sink, sizeof sink) > 0) {
    }
    ::fcntl(master, F_SETFL, flags);
}

// The device answers on the master side; a thread already waits in ReceiveReply. The figure is
// from the last byte written to ReceiveReply returning, less the chunk gap the receiver must
// wait out before it may call the chunk complete.
void BenchLineLatency(const std::string& path, rfc2217test::Pty& pty, std::size_t samples) {
    if (const LinkOpenResult open = OpenCom1WithWhy(); !open) {
        AddRow({"last byte -> ReceiveReply, less 150 ms gap",
                path,
                {},
                "",
                "",
                "open failed: " + open.error.message});
        return;
    }
    std::this_thread::sleep_for(100ms); // negotiation and line settings have settled
    DrainMaster(pty.master());
    std::vector<double> ms;
    std::size_t failed = 0;
    std::uint8_t buffer[kChunkMax];
    for (std::size_t i = 0; i < samples; ++i) {
        if (!pty.write(kReply)) {
            ++failed;
            continue;
        }
        const auto written = SteadyClock::now();
        const std::uint16_t n = TheLink().ReceiveReply(buffer, WaitNormal);
        const auto returned = SteadyClock::now();
        if (n != kReply.size() || std::memcmp(buffer, kReply.data(), n) != 0) {
            ++failed;
            std::this_thread::sleep_for(300ms); // let a split reply finish before the next
            TheLink().ReceiveReply(buffer, WaitDrain);
            continue;
        }
        ms.push_back(Since(written, returned) - Millis(kChunkGap).count());
    }
    TheLink().ClosePort();
    AddRow({"last byte -> ReceiveReply, less 150 ms gap", path, Summarise(ms, failed), "", "",
            "8-byte reply written on the pty master"});
}

void BenchPty(std::size_t samples, std::size_t runs) {
    rfc2217test::Pty pty;
    if (!pty.ok()) {
        AddRow({"pseudo-terminal", "pty", {}, "", "", "no pseudo-terminal"});
        return;
    }
    SetCom1(pty.slavePath());
    BenchLineLatency("pty", pty, samples);
    AddOpenCloseRows("pty", RunOpenClose(runs, OpenCom1), "open, 8N1 at 115200, receiver");
}

// ser2net serving a pseudo-terminal on a loopback port; stopped and cleaned up on the way out.
class Ser2net {
public:
    explicit Ser2net(const std::string& device) {
        m_port = rfc2217test::FreeTcpPort();
        char dir[] = "/tmp/atualiza-bench-XXXXXX";
        if (m_port < 0 || ::mkdtemp(dir) == nullptr)
            return;
        m_dir = dir;
        m_config = m_dir + "/ser2net.yaml";
        std::ofstream(m_config) << "connection: &con0\n"
                                << "  accepter: telnet(rfc2217),tcp,127.0.0.1," << m_port << "\n"
                                << "  connector: serialdev," << device << ",9600n81,local\n";
        const std::vector<std::string> argv = {kSer2net, "-n", "-d", "-c", m_config};
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        m_pid = ::fork();
        if (m_pid == 0) {
            // Its log is of no use here, and an unread pipe could stall it.
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
    }
    ~Ser2net() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (!m_config.empty())
            std::remove(m_config.c_str());
        if (!m_dir.empty())
            ::rmdir(m_dir.c_str());
    }
    Ser2net(const Ser2net&) = delete;
    Ser2net& operator=(const Ser2net&) = delete;

    bool ready() const { return m_pid > 0 && rfc2217test::WaitForListener(m_port, kListenerLimit); }
    std::string address() const { return "rfc2217://" + rfc2217test::Loopback(m_port); }

private:
    int m_port = -1;
    pid_t m_pid = -1;
    std::string m_dir;
    std::string m_config;
};

void BenchRfc2217(std::size_t samples, std::size_t runs) {
    if (::access(kSer2net, X_OK) != 0) {
        AddRow({"RFC 2217", "rfc2217", {}, "", "", "skipped: ser2net not installed"});
        return;
    }
    rfc2217test::Pty pty;
    if (!pty.ok()) {
        AddRow({"RFC 2217", "rfc2217", {}, "", "", "no pseudo-terminal"});
        return;
    }
    Ser2net server(pty.slavePath());
    if (!server.ready()) {
        AddRow({"RFC 2217", "rfc2217", {}, "", "", "ser2net did not start listening"});
        return;
    }
    SetCom1(server.address());
    BenchLineLatency("rfc2217", pty, samples);
    // ser2net may still be letting the last connection go; one retry after a short pause.
    const auto open = [] {
        if (OpenCom1())
            return true;
        std::this_thread::sleep_for(50ms);
        return OpenCom1();
    };
    AddOpenCloseRows("rfc2217", RunOpenClose(runs, open),
                     "TCP connect + option negotiation (answers awaited <= 0.5 s + 0.4 s)");
}

// --- report --------------------------------------------------------------------------------

std::string Cell(double ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", ms);
    return text;
}

void PrintTable() {
    std::printf("%-54s %-10s %5s %4s %9s %9s %9s  %-15s %s\n", "measure (ms)", "path", "n", "fail",
                "median", "p99", "max", "target", "verdict");
    std::printf("%s\n", std::string(130, '-').c_str());
    for (const Row& r : g_rows) {
        if (!r.figures) {
            std::printf("%-54s %-10s %s\n", r.measure.c_str(), r.path.c_str(), r.note.c_str());
            continue;
        }
        const Figures& f = *r.figures;
        std::printf("%-54s %-10s %5zu %4zu %9s %9s %9s  %-15s %s\n", r.measure.c_str(),
                    r.path.c_str(), f.n, f.failed, Cell(f.median).c_str(), Cell(f.p99).c_str(),
                    Cell(f.max).c_str(), r.target.c_str(), r.verdict.c_str());
    }
    std::printf("\nnotes:\n");
    for (const Row& r : g_rows)
        if (r.figures && !r.note.empty())
            std::printf("  %-10s %-54s %s\n", r.path.c_str(), r.measure.c_str(), r.note.c_str());
}

std::size_t ArgCount(const char* text, std::size_t fallback) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 10);
    return (end && *end == '\0' && v > 0) ? v : fallback;
}

} // namespace

int main(int argc, char** argv) {
    std::size_t samples = 200; // per latency figure
    std::size_t runs = 100;    // per open/close figure
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--samples" && i + 1 < argc)
            samples = ArgCount(argv[++i], samples);
        else if (a == "--runs" && i + 1 < argc)
            runs = ArgCount(argv[++i], runs);
        else {
            std::printf("usage: %s [--samples N] [--runs N]\n", argv[0]);
            return a == "--help" || a == "-h" ? 0 : 2;
        }
    }
    ::signal(SIGPIPE, SIG_IGN); // a server going away mid-write must not end the run

    const std::time_t now = std::time(nullptr);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", std::localtime(&now));
    std::printf("atualiza link benchmark, %s, %u cores, %zu samples, %zu runs\n", stamp,
                std::thread::hardware_concurrency(), samples, runs);
    std::printf("(line latency takes about %zu x 0.15 s per path)\n\n", samples);
    std::fflush(stdout);

    BenchHandOff(samples);
    BenchFakeStop(runs);
    BenchPty(samples, runs);
    BenchRfc2217(samples, runs);
    PrintTable();
    return 0;
}
