// The emulator's one thread: a poll loop serving one RFC 2217 client at a time on loopback,
// feeding the printer and sending its replies at their due time.
#pragma once

#include "FrameAssembler.h"
#include "Printer.h"
#include "Report.h"
#include "Scenario.h"
#include "Telnet.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim {

inline constexpr std::uint32_t kDefaultBaud = 9600;
inline constexpr std::chrono::milliseconds kPartialFrameGap{
    1000}; // an unfinished frame is dropped after this quiet time

struct ServerOptions {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;            // 0: the system picks a free one
    std::uint32_t baud = kDefaultBaud; // line speed until a client sets one
    std::string reportPath;
    std::string imageOut;
    bool exitAfterEnd = false;
    std::optional<std::chrono::milliseconds> timeout;
    bool quiet = false; // no progress lines
    std::vector<CtsStep> cts;
};

enum ExitCode : int { ExitOk = 0, ExitFailure = 1, ExitUsage = 2, ExitTimeout = 3 };

class Server {
public:
    Server(ServerOptions options, PrinterConfig config);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and listens; an error text on failure.
    std::string listen();
    // "rfc2217://127.0.0.1:PORT" once listening.
    std::string address() const;
    // Serves until `stopFd` becomes readable, the time-out passes, or (with exitAfterEnd) the
    // client leaves after a completed transfer. Returns the exit code.
    int run(int stopFd);
    // A few lines for a person.
    std::string summary() const;

private:
    struct Pending {
        std::chrono::milliseconds due{0};
        std::vector<std::uint8_t> bytes;
        std::string kind;
        int index = -1;
    };

    std::chrono::milliseconds now() const;
    void acceptClient();
    void closeClient(const std::string& why);
    void readClient();
    void processFrames();
    void logSkipped();
    void sendRaw(const std::vector<std::uint8_t>& bytes);
    void setCts(bool on);
    void flushReport();
    void writeImage();

    ServerOptions m_options;
    Printer m_printer;
    Report m_report;
    ComPort m_line;
    std::unique_ptr<TelnetCodec> m_telnet;
    FrameAssembler m_assembler;
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    int m_listenFd = -1;
    int m_clientFd = -1;
    std::uint16_t m_port = 0;
    bool m_cts = true;
    std::size_t m_nextCtsStep = 0;
    bool m_comPortNoticeSent = false;
    std::deque<Pending> m_pending;
    std::chrono::milliseconds m_lastRx{0};
    int m_connections = 0;
    int m_refused = 0;
    int m_frames = 0;
    int m_invalidFrames = 0;
    int m_replies = 0;
    std::string m_imageError;
    // The image's sum and hash as last reported, and the image they were worked out from: the
    // report is rewritten after every frame and reply, the image changes once a block.
    std::optional<std::uint64_t> m_summedChanges;
    std::uint16_t m_imageSum = 0;
    std::string m_imageSha256;
    std::string m_reportError;
};

} // namespace sim
