// Start-up, a port change and a close stay bounded whatever the configured ports do: servers
// that never read, flood, never accept, name servers that never answer. The window is up at
// once and its port list follows within 4 s; a port change returns at once and is done within
// 5 s; a close within 5 s; and memory stays bounded.
#include "HostileServer.h"
#include "WindowChild.h"
#include "detection/PrinterDetection.h"
#include "link/SerialLink.h"
#include "platform/Application.h"
#include "ports/SerialPort.h"
#include "window/MainWindow.h"

#include <QApplication>
#include <QComboBox>

#include <gtest/gtest.h>

#include <netdb.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

using namespace platform;
using namespace std::chrono_literals;
using Mode = HostileServer::Mode;
using SteadyClock = std::chrono::steady_clock;

namespace {

int g_argc = 1;
char g_arg0[] = "window_startup_test";
char* g_argv[] = {g_arg0, nullptr};

// A name server that answers names under .invalid only once the test ends (or after a
// minute); other names resolve as usual.
struct SilentNames {
    static inline std::mutex mutex;
    static inline std::condition_variable changed;
    static inline bool released = false;
    static inline int waiting = 0;

    static int Lookup(const char* host, const char* service, const addrinfo* hints,
                      addrinfo** result) {
        const std::string name = host;
        if (name.size() < 8 || name.compare(name.size() - 8, 8, ".invalid") != 0)
            return ::getaddrinfo(host, service, hints, result); // only these names hang
        {
            std::unique_lock lock(mutex);
            ++waiting;
            changed.wait_for(lock, 60s, [] { return released; });
        }
        const int rc = ::getaddrinfo("127.0.0.1", service, hints, result);
        std::lock_guard lock(mutex);
        --waiting;
        changed.notify_all();
        return rc;
    }
    SilentNames() {
        std::lock_guard lock(mutex);
        released = false;
        ports::SetRfc2217AddressLookup(&Lookup);
    }
    ~SilentNames() {
        std::unique_lock lock(mutex);
        released = true;
        changed.notify_all();
        changed.wait_for(lock, 5s, [] { return waiting == 0; }); // abandoned lookups end too
        lock.unlock();
        ports::SetRfc2217AddressLookup(nullptr);
    }
};

long RssKib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

// What stands behind one COMn.
struct Port {
    enum Kind { Hostile, SlowName, Refused, NoDevice } kind;
    Mode mode = Mode::Silent;
};

struct Row {
    const char* name;
    std::vector<Port> ports;   // COM1.., the rest unset
    std::vector<int> changeTo; // COMn chosen one after another once the window is up
};

// ctest shows each case by its name, not its bytes.
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

class StartupTest : public ::testing::TestWithParam<Row> {
protected:
    static void SetUpTestSuite() { Application.Initialize(g_argc, g_argv); }
    void SetUp() override {
        SetMessageBoxHook([](const MessageBoxRequest&) { return IDOK; });
    }
    void TearDown() override { SetMessageBoxHook({}); }
};

TEST_P(StartupTest, WindowUpWithinFourSecondsChangesAndCloseWithinFive) {
    const Row& row = GetParam();
    SilentNames names;
    std::vector<std::unique_ptr<HostileServer>> servers;
    for (int n = 1; n <= 8; ++n)
        ::setenv(("ATUALIZA_COM" + std::to_string(n)).c_str(), "", 1);
    for (std::size_t i = 0; i < row.ports.size(); ++i) {
        const Port& p = row.ports[i];
        std::string address;
        switch (p.kind) {
        case Port::Hostile:
            servers.push_back(std::make_unique<HostileServer>(p.mode));
            if (!servers.back()->ok())
                GTEST_SKIP() << servers.back()->error();
            address = servers.back()->address();
            break;
        case Port::SlowName:
            address = "rfc2217://printer-" + std::to_string(i + 1) + ".invalid:2217";
            break;
        case Port::Refused:
            address = "rfc2217://127.0.0.1:1";
            break;
        case Port::NoDevice:
            address = "/dev/nonexistent-atualiza";
            break;
        }
        ::setenv(("ATUALIZA_COM" + std::to_string(i + 1)).c_str(), address.c_str(), 1);
    }

    const auto ms = [](SteadyClock::duration d) {
        return static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    // The window's thread runs its event loop while the line keeper waits on the ports.
    const auto settled = [&](TfmMain& w, std::chrono::seconds limit) {
        const auto start = SteadyClock::now();
        while (w.LineBusy() && SteadyClock::now() - start < limit) {
            QApplication::processEvents(QEventLoop::AllEvents, 20);
            std::this_thread::sleep_for(10ms);
        }
        return !w.LineBusy();
    };

    const long rssBefore = RssKib();
    auto t0 = SteadyClock::now();
    auto window = std::make_unique<TfmMain>();
    window->show();
    QApplication::processEvents();
    const auto up = SteadyClock::now() - t0;
    EXPECT_LT(up, 1s) << "window up after " << ms(up) << " ms";
    RecordProperty("window_up_ms", std::to_string(ms(up)));
    ASSERT_TRUE(settled(*window, 10s)) << "the port list never came";
    const auto listed = SteadyClock::now() - t0;
    EXPECT_LT(listed, 4s) << "ports listed after " << ms(listed) << " ms";
    RecordProperty("ports_listed_ms", std::to_string(ms(listed)));

    for (int n : row.changeTo) {
        const int index =
            FormChild<QComboBox>(*window, "cbPorta")->findText(QString("COM%1").arg(n));
        ASSERT_GE(index, 0) << "COM" << n << " is listed";
        FormChild<QComboBox>(*window, "cbPorta")->setCurrentIndex(index);
        t0 = SteadyClock::now();
        window->cbPortaChange(FormChild<QComboBox>(*window, "cbPorta"));
        const auto handled = SteadyClock::now() - t0;
        EXPECT_LT(handled, 100ms) << "the window's thread waited on the change to COM" << n;
        EXPECT_TRUE(settled(*window, 5s)) << "change to COM" << n;
        const auto took = SteadyClock::now() - t0;
        RecordProperty("change_to_COM" + std::to_string(n) + "_ms", std::to_string(ms(took)));
        // Let the flood run a while, as a window left open would.
        for (int i = 0; i < 20; ++i) {
            QApplication::processEvents();
            std::this_thread::sleep_for(50ms);
        }
    }

    t0 = SteadyClock::now();
    window.reset(); // FormDestroy: detection stopped, port closed
    fmMain = nullptr;
    const auto closed = SteadyClock::now() - t0;
    EXPECT_LT(closed, 5s);
    const long grown = RssKib() - rssBefore;
    RecordProperty(
        "close_ms",
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(closed).count()));
    RecordProperty("rss_growth_kib", std::to_string(grown));
    std::printf("%s: window up %lld ms, ports listed %lld ms, close %lld ms, RSS %ld KiB (+%ld)\n",
                row.name, ms(up), ms(listed), ms(closed), RssKib(), grown);
    // Nothing a hostile server sends piles up: growth stays far below the 64 MB budget.
    EXPECT_LT(grown, 32 * 1024);
}

const Port kSlowName{Port::SlowName};
const Port kRefused{Port::Refused};
const Port kNoDevice{Port::NoDevice};
Port H(Mode m) {
    return {Port::Hostile, m};
}

INSTANTIATE_TEST_SUITE_P(
    HostilePorts, StartupTest,
    ::testing::Values(Row{"EightFullAcceptQueues", std::vector<Port>(8, H(Mode::FullBacklog)), {}},
                      Row{"EightSilentNameServers", std::vector<Port>(8, kSlowName), {}},
                      Row{"SilentFirstThenFullQueues",
                          {H(Mode::Silent), H(Mode::FullBacklog), H(Mode::FullBacklog),
                           H(Mode::FullBacklog), H(Mode::FullBacklog), H(Mode::FullBacklog),
                           H(Mode::FullBacklog), H(Mode::FullBacklog)},
                          {}},
                      Row{"EveryKindAtOnce",
                          {H(Mode::FloodRequests), H(Mode::Silent), H(Mode::FloodIacData),
                           H(Mode::FullBacklog), kSlowName, H(Mode::FloodPlainData), kRefused,
                           kNoDevice},
                          {2, 3, 6, 1}}),
    [](const ::testing::TestParamInfo<Row>& p) { return std::string(p.param.name); });

} // namespace
