// No thread the program starts takes a stop signal (SIGINT, SIGTERM, SIGHUP, SIGQUIT): only the
// main thread does. The fleet's stop handler reads the workers' pids, and the main thread blocks
// the stops while it records a new worker or reaps an old one; a stop that came to any other
// thread then would miss the new worker, or signal a pid already handed to a stranger. Checked on
// each kind of thread the program starts, from the kernel's record of its mask.
#include "platform/LineWriter.h"
#include "platform/Thread.h"
#include "ports/PortSurvey.h"
#include "ports/SerialPort.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <memory>
#include <netdb.h>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

struct Stop {
    int signal;
    const char* name;
};
constexpr Stop kStops[] = {
    {SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGQUIT, "SIGQUIT"}};

// The stops a thread with this mask of blocked signals takes, by name.
std::string Taken(std::uint64_t blocked) {
    std::string names;
    for (const Stop& stop : kStops)
        if ((blocked & (std::uint64_t{1} << (stop.signal - 1))) == 0)
            names += std::string(stop.name) + " ";
    return names;
}

// The ids of this process's threads.
std::set<pid_t> Threads() {
    std::set<pid_t> ids;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.')
                ids.insert(static_cast<pid_t>(std::atoi(entry->d_name)));
        ::closedir(dir);
    }
    return ids;
}

// The signals thread `id` blocks, as the kernel reports them; empty once it has ended.
std::optional<std::uint64_t> BlockedBy(pid_t id) {
    std::ifstream status("/proc/self/task/" + std::to_string(id) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigBlk:", 0) == 0)
            return std::stoull(line.substr(7), nullptr, 16);
    return std::nullopt;
}

// Holds a thread of the test's making parked until the test lets it go.
std::atomic<bool> g_release{false};

void Parked() {
    for (int i = 0; i < 1000 && !g_release.load(); ++i)
        std::this_thread::sleep_for(10ms);
}

class ParkedThread final : public platform::TThread {
protected:
    void Execute() override { Parked(); }
};

// The name lookup of a network port, held until released.
int ParkedLookup(const char*, const char*, const addrinfo*, addrinfo**) {
    Parked();
    return EAI_NONAME;
}

TEST(ThreadStops, NoThreadTheProgramStartsTakesAStop) {
    struct Case {
        const char* what;
        std::size_t threads;                          // how many it starts
        std::function<std::function<void()>()> start; // returns what ends them
    };
    const Case cases[] = {
        {"stdout's and stderr's writers", 2,
         [] {
             (void)platform::StdoutLines();
             (void)platform::StderrLines();
             return [] {}; // they live as long as the process
         }},
        {"a worker thread (detection, the receiver, the update)", 1,
         [] {
             auto thread = std::make_shared<ParkedThread>();
             thread->Resume();
             return [thread] { thread->WaitFor(); };
         }},
        {"a port survey's probe, and its name lookup", 2,
         [] {
             ::setenv("ATUALIZA_COM1", "rfc2217://printer.invalid:2217", 1);
             ports::SetRfc2217AddressLookup(ParkedLookup);
             auto survey = std::make_shared<ports::PortSurvey>(std::vector<std::string>{"COM1"});
             return [survey] {
                 (void)survey->Wait(0);
                 ports::SetRfc2217AddressLookup(nullptr);
             };
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_release = false;
        const std::set<pid_t> before = Threads();
        const std::function<void()> end = c.start();
        std::set<pid_t> started;
        for (int i = 0; i < 500 && started.size() < c.threads; ++i) {
            std::this_thread::sleep_for(10ms);
            started.clear();
            for (const pid_t id : Threads())
                if (!before.contains(id))
                    started.insert(id);
        }
        EXPECT_EQ(started.size(), c.threads) << "not every thread started";
        for (const pid_t id : started) {
            const std::optional<std::uint64_t> blocked = BlockedBy(id);
            ASSERT_TRUE(blocked) << "thread " << id << " ended before it was looked at";
            EXPECT_EQ(Taken(*blocked), "") << "thread " << id << " takes these stops";
        }
        g_release = true;
        end();
    }
    // The main thread still takes them.
    const std::optional<std::uint64_t> main = BlockedBy(::getpid());
    ASSERT_TRUE(main);
    EXPECT_EQ(Taken(*main), "SIGINT SIGTERM SIGHUP SIGQUIT ");
}

} // namespace
