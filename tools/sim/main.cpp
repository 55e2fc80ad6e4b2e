// atualiza-sim: the PX410 printer's side of the serial line, served over RFC 2217 on loopback,
// so the tool can be run and tested end to end without a printer.
#include "Printer.h"
#include "Scenario.h"
#include "Server.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// Printed as it stands by --help. Defaults, ranges and exit codes are repeated here by hand, so a
// change to kDefaultBaud, ExitCode or a limit in main needs the same change in this text. A
// closing parenthesis directly followed by a double quote would end the raw string.
const char kHelp[] = R"(Usage: atualiza-sim [options]

Emulates a PX410 receipt printer on an RFC 2217 (Telnet COM-PORT-OPTION) server, one client
at a time. Printer state (normal or update mode, the transfer, the image) survives reconnects.
Once listening it prints one line, rfc2217://HOST:PORT, on stdout.

Options:
  --listen HOST:PORT   address to serve (default 127.0.0.1:0, a free port)
  --scenario FILE      JSON scenario, see below
  --report FILE        JSON report, rewritten after every frame and at exit
  --image-out FILE     where the received padded image goes once the end frame is accepted
  --latency MS         the printer's own time to answer, on top of the line time (default 5)
  --baud N             line speed until the client sets one (default 9600)
  --version-text TEXT  version in the version reply, at most 9 characters (default 02.10.00)
  --speed-byte C       byte 10 of the speed reply: one character, or 0xNN (default '2' =
                       the transfer runs at 115200 bit/s; anything else means 57600)
  --identity HEX       the printer's 19-byte identity (default "PX410-SIM-000000001" in ASCII)
  --model-code TEXT    5-character model code in the identify reply (default PX410)
  --exit-after-end     exit 0 once the end frame was acknowledged and the client has left
  --timeout SEC        exit (code 3) after this many seconds, whatever happens
  --quiet              no progress lines on stderr
  --help               this text

Options given here win over the same settings in the scenario.
Each reply leaves after the line time of the frame and the reply (10 bits a byte at the speed
in force) plus the latency. Exit codes: 0 stopped by SIGTERM/SIGINT or --exit-after-end,
1 cannot serve, 2 bad options or scenario, 3 --timeout.

Scenario file (every key optional):
  {
    "version_text": "02.10.00",
    "identity": "50 58 34 31 30 2d 53 49 4d 2d 30 30 30 30 30 30 30 30 31",
    "speed_byte": "2",                 (or a number 0..255)
    "model_code": "PX410",
    "cts": [{"at_ms": 0, "on": true}, {"at_ms": 3000, "on": false}, {"at_ms": 3500, "on": true}],
    "replies": [
      {"frame": "header", "reply": "nak2", "count": 1},
      {"frame": "block", "index": 5, "reply": "split", "gap_ms": 300},
      {"frame": "block", "index": 9, "reply": "slow", "delay_ms": 7000},
      {"frame": "identify", "reply": "wrong_model"},
      {"frame": "version", "reply": "silence", "count": 0},
      {"frame": "end", "reply": "bytes", "bytes": "06 41"}
    ],
    "disconnect_at": {"frame": "block", "index": 20}
  }
  cts: the CTS line over time, ms since start; each change is notified at once (CTS is on
    until a step says otherwise).
  frame: identify, version, speed, update_mode, header, block (optional "index"), end.
  reply: ack (06), ack00 (06 00), ack41 (06 41), nak1..nak4 (15 01..15 04), nak (15),
    nak05 (15 05), split (15, then 02 after gap_ms, default 300), silence (no reply),
    slow (the usual reply after delay_ms, default 7000), wrong_model (identify only),
    bytes (the hex in "bytes"), disconnect (no reply; the connection is closed).
  count: how many matching frames get the override before the printer answers normally
    again (default 1; 0 = always). The first matching entry with uses left applies.
  A frame answered with an ACK form (or silence, slow, disconnect) is taken if it is valid;
  one answered with a NAK is not, and NAK 3 / NAK 4 also restart / abandon the transfer.
  disconnect_at: the same as a "disconnect" reply for that frame.

A healthy printer answers: identify 16 bytes (06, model code, zeros); version 32 bytes
(06, version text at 1..9, identity at 12..30); speed 12 bytes (byte 10 the speed byte);
update mode 06, or 15 for a wrong identity or check byte; header 06; block 06, or 15 01 for a
bad checksum, a block before the header, or one out of order (a repeat of the last block is
taken again); end 06, 15 04 if blocks are missing or the image sum differs from the header's.
After a completed transfer the printer is back in normal mode. An unfinished frame is dropped
after 1 s without input.

Report (JSON object):
  frames        every frame or odd input: at_ms (since start), baud, kind (identify, version,
                speed, update_mode, header, block, end; unknown = skipped bytes, cut = frame
                cut by a disconnect, incomplete = dropped after a pause), length, valid, index
                (blocks), note (why not valid), override (scenario reply used), bytes (hex,
                not for blocks), speed_mismatch (the transfer speed expected, when the line
                was at another one)
  replies       at_ms, bytes (hex), frame, index, sent (false: lost to a disconnect)
  line          at_ms, what (baud, rts, dtr, purge, flow, datasize, parity, stopsize), value
  connections   at_ms, event (open, close, refused), peer or why
  cts_changes   at_ms, on
  and mode, baud, cts, rts, dtr, blocks_expected, blocks_received, header_sum, image_sum,
  image_bytes, image_sha256 (of the padded image as received), complete, connections_total,
  address, exit (signal, time-out, transfer complete).
)";

// Read end first, write end second. It is global because a signal handler gets no pointer to other
// state.
int g_stopPipe[2] = {-1, -1};

// Turns a signal into a readable descriptor, which Server::run takes as its cue to stop. The
// handler does nothing but write, one of the few calls allowed in signal context.
extern "C" void OnStopSignal(int) {
    const char byte = 1;
    // A failed write on a full pipe loses nothing, since bytes already waiting there keep the read
    // end readable.
    const ssize_t ignored = ::write(g_stopPipe[1], &byte, 1);
    (void)ignored;
}

// Accepts a decimal number from lo to hi, both included, and leaves `out` untouched on failure.
bool ParseNumber(const char* text, long long lo, long long hi, long long& out) {
    char* end = nullptr;
    // strtoll sets errno on overflow but doesn't clear it on success, so an old error would
    // otherwise reject a good number.
    errno = 0;
    const long long v = std::strtoll(text, &end, 10);
    // end == text catches text without digits, and *end catches trailing characters, as in
    // "9600x".
    if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

// Returns the exit code so that main can report and leave in one statement.
int Usage(const std::string& message) {
    std::fprintf(stderr, "atualiza-sim: %s (see --help)\n", message.c_str());
    return sim::ExitUsage;
}

} // namespace

// Reads the options, then the scenario, then lays the options over it, and only then opens the
// pipe and the listening socket. Bad input therefore ends with code 2 before anything is served.
int main(int argc, char** argv) {
    sim::ServerOptions options;
    sim::PrinterConfig config;
    std::string scenarioPath;
    // These settings can also come from the scenario, which is loaded after the loop. They wait
    // here as optionals, so that "not given" stays distinct from a given value; the other options
    // go straight into their structs.
    std::optional<std::string> versionText, modelCode;
    std::optional<std::uint8_t> speedByte;
    std::optional<std::vector<std::uint8_t>> identity;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Moves i on to the value, so the loop doesn't read it as an option, and gives null when
        // the option is the last argument. The next argument is taken whatever it looks like:
        // "--report --quiet" names a report file "--quiet".
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        long long n = 0;
        if (arg == "--help" || arg == "-h") {
            std::fputs(kHelp, stdout);
            return sim::ExitOk;
        } else if (arg == "--exit-after-end") {
            options.exitAfterEnd = true;
        } else if (arg == "--quiet") {
            options.quiet = true;
        } else if (arg == "--listen" || arg == "--scenario" || arg == "--report" ||
                   arg == "--image-out" || arg == "--latency" || arg == "--baud" ||
                   arg == "--version-text" || arg == "--speed-byte" || arg == "--identity" ||
                   arg == "--model-code" || arg == "--timeout") {
            // Called once for the whole group, because a second call would consume another
            // argument.
            const char* v = value();
            if (v == nullptr)
                return Usage(arg + " needs a value");
            if (arg == "--listen") {
                const std::string text = v;
                const auto colon = text.rfind(':');
                // The npos test has to come first. npos + 1 wraps to 0, and a bare "8080" would
                // then pass as a port with no host.
                if (colon == std::string::npos ||
                    !ParseNumber(text.c_str() + colon + 1, 0, 65535, n))
                    return Usage("--listen wants HOST:PORT, got " + text);
                options.host = text.substr(0, colon);
                // The cast loses nothing, as ParseNumber has already limited n to 65535.
                options.port = static_cast<std::uint16_t>(n);
            } else if (arg == "--scenario") {
                scenarioPath = v;
            } else if (arg == "--report") {
                options.reportPath = v;
            } else if (arg == "--image-out") {
                options.imageOut = v;
            } else if (arg == "--latency") {
                if (!ParseNumber(v, 0, 60000, n))
                    return Usage("--latency wants milliseconds 0..60000");
                config.latency = std::chrono::milliseconds(n);
            } else if (arg == "--baud") {
                if (!ParseNumber(v, 50, 4000000, n))
                    return Usage("--baud wants a speed in bit/s");
                options.baud = static_cast<std::uint32_t>(n);
            } else if (arg == "--version-text") {
                // strlen counts bytes, so a character that takes several bytes in UTF-8 uses up
                // several of the nine places.
                if (std::strlen(v) > sim::kVersionTextMax)
                    return Usage("--version-text takes at most 9 characters");
                versionText = v;
            } else if (arg == "--speed-byte") {
                const std::string text = v;
                // A single character stands for its own code, so "2" and "0x32" both give 0x32,
                // while "0x02" gives the value 2.
                if (text.size() == 1)
                    speedByte = static_cast<std::uint8_t>(text[0]);
                else if (text.size() == 4 && text.compare(0, 2, "0x") == 0 &&
                         std::strtol(text.c_str() + 2, nullptr, 16) >= 0)
                    speedByte =
                        static_cast<std::uint8_t>(std::strtol(text.c_str() + 2, nullptr, 16));
                else
                    return Usage("--speed-byte wants one character or 0xNN");
            } else if (arg == "--identity") {
                std::vector<std::uint8_t> bytes;
                // The exact length matters later, when the bytes are copied over config.identity
                // without a bounds check.
                if (!sim::ParseHex(v, bytes) || bytes.size() != sim::kIdentityLength)
                    return Usage("--identity wants 19 bytes in hex");
                identity = bytes;
            } else if (arg == "--model-code") {
                if (std::strlen(v) != 5)
                    return Usage("--model-code takes exactly 5 characters");
                modelCode = v;
            } else if (arg == "--timeout") {
                if (!ParseNumber(v, 1, 86400, n))
                    return Usage("--timeout wants seconds 1..86400");
                // Converts to milliseconds without loss: 5 becomes 5000. Without the option the
                // field stays empty, which is different from a time-out of zero.
                options.timeout = std::chrono::seconds(n);
            }
        } else {
            return Usage("unknown option " + arg);
        }
    }

    // Loaded after the loop, so the position of --scenario among the arguments makes no
    // difference. If it is given twice, the last path is the one loaded.
    if (!scenarioPath.empty()) {
        sim::ScenarioResult loaded = sim::LoadScenario(scenarioPath);
        if (!loaded.error.empty()) {
            std::fprintf(stderr, "atualiza-sim: %s\n", loaded.error.c_str());
            return sim::ExitUsage;
        }
        // Only the keys present in the scenario replace a value; for the others the PrinterConfig
        // defaults stay.
        const sim::Scenario& s = loaded.scenario;
        if (s.versionText)
            config.versionText = *s.versionText;
        if (s.identity)
            config.identity = *s.identity;
        if (s.speedByte)
            config.speedByte = *s.speedByte;
        if (s.modelCode)
            config.modelCode = *s.modelCode;
        // Reply overrides and CTS steps have no command-line option, so they are taken over whole.
        config.overrides = s.replies;
        options.cts = s.cts;
    }
    // Applied last so that the command line wins: with "02.20.00" in the scenario and
    // --version-text 03.00.00, the printer reports 03.00.00.
    if (versionText)
        config.versionText = *versionText;
    if (modelCode)
        config.modelCode = *modelCode;
    if (speedByte)
        config.speedByte = *speedByte;
    if (identity)
        std::copy(identity->begin(), identity->end(), config.identity.begin());

    // The pipe must exist before the handlers are installed, or an early signal would be written
    // to descriptor -1 and lost. O_NONBLOCK keeps the handler from hanging on a full pipe.
    if (::pipe2(g_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("atualiza-sim: pipe");
        return sim::ExitFailure;
    }
    // Zeroed, so sa_flags lacks SA_RESTART and a blocking call cut short by a signal can fail with
    // EINTR.
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    // Writing to a socket the client has closed would otherwise end the process. With the signal
    // ignored, the write fails with EPIPE instead.
    std::signal(SIGPIPE, SIG_IGN);

    sim::Server server(options, config);
    // Listening comes before printing the address, because with port 0 the real port is known only
    // once the socket is bound.
    if (const std::string error = server.listen(); !error.empty()) {
        std::fprintf(stderr, "atualiza-sim: %s\n", error.c_str());
        return sim::ExitFailure;
    }
    std::printf("%s\n", server.address().c_str());
    // Stdout is fully buffered when it goes to a pipe. Without the flush, a script waiting for the
    // address would see nothing while run blocks.
    std::fflush(stdout);
    // Blocks until the server stops. Its result becomes the exit code, for example 3 after
    // --timeout.
    const int code = server.run(g_stopPipe[0]);
    // The summary goes to stdout even with --quiet, so a reader of stdout finds the address on the
    // first line and the summary after it.
    std::fputs(server.summary().c_str(), stdout);
    std::fflush(stdout);
    return code;
}
