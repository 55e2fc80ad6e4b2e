// The Win32 serial port driven one way at a time, for serial_port_test.py, which plays the
// device at the far end of a pseudo-terminal mapped as a COM port: each command prints what the
// port did, the script judges it.
//   port_check echo|configure|timeout|cancel|purge|gone|stall|twice|lines|names PORT [N]
#include "platform/Clock.h"
#include "ports/PortNames.h"
#include "ports/PortOpenAdvice.h"
#include "ports/SerialPort.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kLongWaitMs = 10000; // no step here takes this long unless the port is broken

// Read from the steady clock, so a change of the system time cannot bend the figure; parts of a
// millisecond are cut off, 299.9 giving 299.
long MsSince(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// These words are what the script compares. The switch has no default, so a compiler can warn
// about a status added later; "?" covers a value outside the four.
const char* StatusName(ports::ReadStatus s) {
    switch (s) {
    case ports::ReadStatus::Data:
        return "data";
    case ports::ReadStatus::Timeout:
        return "timeout";
    case ports::ReadStatus::Cancelled:
        return "cancelled";
    case ports::ReadStatus::Closed:
        return "closed";
    }
    return "?";
}

// Flushed line by line: stdout to a pipe is buffered, and a "ready" held back while the command
// sleeps or reads would leave the script waiting.
void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Never returns null: a failed open prints its line and ends the process with 1, so callers use
// the port unchecked. A failed configure is only reported, and the command carries on with the
// port.
std::unique_ptr<ports::SerialPort> Open(const std::string& name, std::uint32_t baud) {
    ports::OpenResult opened = ports::OpenSerialPort(ports::ResolvePort(name), false);
    if (!opened.port) {
        Say("open-error " + ports::PortOpenAdvice(opened.error.errnum, opened.error.message));
        std::exit(1);
    }
    const ports::PortError error = opened.port->configure(baud);
    Say(error ? "configure-error " + error.message : "configured");
    // The port is a member of a local, which a plain return would try to copy, and a unique_ptr
    // cannot be copied.
    return std::move(opened.port);
}

// Counts bytes, not reads, since a read may bring any part of what was sent. Each asks for a full
// buffer, so the total can pass `count`: for 100, reads of 64 and 40 end with "done 104". The 10 s
// limit is per read, not for the whole echo.
int Echo(ports::SerialPort& port, std::size_t count) {
    std::size_t total = 0;
    std::uint8_t buf[64];
    while (total < count) {
        std::size_t got = 0;
        const auto status = port.read(buf, sizeof buf, got, kLongWaitMs);
        if (status != ports::ReadStatus::Data) {
            Say(std::string("echo-stopped ") + StatusName(status));
            return 1;
        }
        total += got;
        Say("read " + std::to_string(got));
        if (!port.write(buf, got)) {
            Say("write-failed");
            return 1;
        }
    }
    Say("done " + std::to_string(total));
    return 0;
}

// The names a person gives and where they lead.
int Names() {
    struct Case {
        const char* given;
        const char* leads; // ResolvePort
        bool address;      // IsPortAddress
    };
    const Case cases[] = {
        {"COM1", "COM1", false},
        {"COM8", "COM8", false},
        {"COM12", "COM12", true},
        {"\\\\.\\COM3", "\\\\.\\COM3", true},
        {"rfc2217://host:2217", "rfc2217://host:2217", true},
        {"COM0", "", false},
        {"LPT1", "", false},
        {"/dev/ttyUSB0", "", false},
    };
    int bad = 0;
    for (const Case& c : cases) {
        const std::string leads = ports::ResolvePort(c.given);
        // The line shows only where the name led; if that looks right, it was IsPortAddress that
        // disagreed.
        if (leads != c.leads || ports::IsPortAddress(c.given) != c.address) {
            Say(std::string("name-mismatch ") + c.given + " -> " + leads);
            ++bad;
        }
    }
    // This check prints nothing itself: "names-bad" with no "name-mismatch" before it means the
    // list's length is wrong.
    if (ports::PortNameList().size() != 8)
        ++bad;
    Say(bad == 0 ? "names-ok" : "names-bad");
    return bad == 0 ? 0 : 1;
}

} // namespace

// Exits with 2 on usage and 1 when the port cannot be opened, the echo breaks off or a name is
// wrong. Other outcomes exit with 0, even an unexpected status, because the printed line carries
// the result.
int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    const std::string cmd = argv[1];
    if (cmd == "names")
        return Names();
    if (argc < 3)
        return 2;
    const std::string name = argv[2];
    // A missing or non-numeric N becomes 0: "echo" then finishes without reading.
    const long n = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 0;

    if (cmd == "echo") {
        auto port = Open(name, 115200);
        return Echo(*port, static_cast<std::size_t>(n));
    }
    if (cmd == "configure") {
        auto port = Open(name, static_cast<std::uint32_t>(n));
        // Held open until the far end has looked at the line and says so.
        std::uint8_t b = 0;
        std::size_t got = 0;
        (void)port->read(&b, 1, got, kLongWaitMs);
        return 0;
    }
    if (cmd == "timeout") {
        auto port = Open(name, 9600);
        std::uint8_t b = 0;
        std::size_t got = 0;
        // Started after Open, so opening and configuring are not counted in the time printed.
        const auto start = Clock::now();
        const auto status = port->read(&b, 1, got, static_cast<int>(n));
        Say(std::string(StatusName(status)) + " " + std::to_string(MsSince(start)));
        return 0;
    }
    if (cmd == "cancel") {
        auto port = Open(name, 9600);
        // Cancelling takes a second thread, as this one is blocked in the read; the time printed
        // should be near 300.
        std::thread canceller([&] {
            std::this_thread::sleep_for(300ms);
            port->cancelRead();
        });
        std::uint8_t b = 0;
        std::size_t got = 0;
        const auto start = Clock::now();
        const auto status = port->read(&b, 1, got, -1);
        // Joined before the port goes out of scope: the thread uses it by reference, and
        // destroying an unjoined std::thread ends the program.
        canceller.join();
        Say(std::string(StatusName(status)) + " " + std::to_string(MsSince(start)));
        // Once cancelled, every read says so at once.
        Say(std::string("again ") + StatusName(port->read(&b, 1, got, kLongWaitMs)));
        return 0;
    }
    if (cmd == "purge") {
        auto port = Open(name, 9600);
        Say("ready");
        std::this_thread::sleep_for(1000ms); // the far end sends what the purge must drop
        Say(port->purge() ? "purged" : "purge-failed");
        std::uint8_t buf[64];
        std::size_t got = 0;
        const auto status = port->read(buf, sizeof buf, got, kLongWaitMs);
        // Built with a length because the buffer has no terminating zero. One read is shown, so at
        // most 64 bytes.
        Say(std::string(StatusName(status)) + " " +
            std::string(reinterpret_cast<const char*>(buf), got));
        return 0;
    }
    if (cmd == "gone") {
        auto port = Open(name, 9600);
        Say("ready");
        std::uint8_t b = 0;
        std::size_t got = 0;
        const auto start = Clock::now();
        // Timeout here only lets the loop start. Up to three reads leave room for data or a
        // timeout ahead of the close, 30 s at worst.
        auto status = ports::ReadStatus::Timeout;
        for (int i = 0; i < 3 && status != ports::ReadStatus::Closed; ++i)
            status = port->read(&b, 1, got, kLongWaitMs);
        Say(std::string(StatusName(status)) + " " + std::to_string(MsSince(start)));
        // A line that is gone stays gone.
        Say(std::string("again ") + StatusName(port->read(&b, 1, got, 100)));
        return 0;
    }
    if (cmd == "stall") {
        // The far end reads nothing: frames go out until the line is full, then one must fail.
        auto port = Open(name, 115200);
        Say("ready");
        const std::vector<std::uint8_t> frame(1030, 0x5A);
        for (int i = 0; i < 500; ++i) {
            // Restarted for each frame, so the time printed is the failing write's alone. The
            // index is the number of frames written before it: "write-failed 12" means 12 * 1030 =
            // 12360 bytes went through.
            const auto start = Clock::now();
            if (!port->write(frame.data(), frame.size())) {
                Say("write-failed " + std::to_string(i) + " " + std::to_string(MsSince(start)));
                return 0;
            }
        }
        Say("all-written");
        return 0;
    }
    if (cmd == "twice") {
        auto first = Open(name, 9600);
        // Not through Open, which would exit on the refusal this command is meant to show. `first`
        // stays open until the return.
        ports::OpenResult second = ports::OpenSerialPort(ports::ResolvePort(name), false);
        Say(second.port ? "second-open-succeeded"
                        : "second-open-refused " +
                              ports::PortOpenAdvice(second.error.errnum, second.error.message));
        return 0;
    }
    if (cmd == "lines") {
        auto port = Open(name, 9600);
        Say(std::string("rts ") + (port->setRts(true) ? "set" : "refused") + " cts " +
            std::to_string(port->modemStatus()));
        return 0;
    }
    // An unknown command, noticed only once a PORT was given; no port has been opened.
    return 2;
}
