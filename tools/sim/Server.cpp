/*
 * Runs the emulated printer behind a TCP socket for one client at a time, in a single thread
 * around poll(). Received bytes go through the Telnet codec, which splits line commands from data;
 * commands change the line state, and data is assembled into frames that the printer model
 * answers. Answers are not sent at once but queued with a due time, and run() sends them when that
 * time comes. Each step is noted in the report, which is rewritten as events happen. listen() has
 * to succeed before run(), and a client can vanish inside any send, so code after a send checks
 * m_clientFd again.
 */
#include "Server.h"

#include "Sha256.h"

#include <QJsonObject>
#include <QString>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace sim {
namespace {

constexpr std::size_t kReadSize = 4096;
constexpr std::size_t kHexLogLimit = 64; // bytes of an odd input shown in the report
constexpr timeval kSendTimeout{2, 0};
constexpr int kDrainReads = 64; // reads of a departing client before a newcomer is judged    // a
                                // client that stops reading can't stall us for good

QString Hex(const std::vector<std::uint8_t>& bytes, std::size_t limit = SIZE_MAX) {
    // The limit counts bytes, not characters: 70 bytes with a limit of 64 give 64 hex pairs and
    // then the dots.
    const std::size_t n = std::min(bytes.size(), limit);
    std::string text = ToHex(bytes.data(), n);
    if (n < bytes.size())
        text += " ...";
    return QString::fromStdString(text);
}

} // namespace

// The report path and the speed are read from m_options because the parameter has been moved from.
// Members are built in declaration order, so m_options must be declared before m_report and
// m_line.
Server::Server(ServerOptions options, PrinterConfig config)
    : m_options(std::move(options)), m_printer(std::move(config)), m_report(m_options.reportPath),
      m_line(m_options.baud) {
    // CTS steps at 0 ms set the starting state without a change notice.
    while (m_nextCtsStep < m_options.cts.size() &&
           m_options.cts[m_nextCtsStep].at == std::chrono::milliseconds{0})
        m_cts = m_options.cts[m_nextCtsStep++].on;
}

Server::~Server() {
    if (m_clientFd >= 0)
        ::close(m_clientFd);
    if (m_listenFd >= 0)
        ::close(m_listenFd);
}

// Time since m_start on the steady clock. Every due time in this class is on this scale, so a
// change of the system's wall clock moves no reply, CTS step or time-out.
std::chrono::milliseconds Server::now() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 m_start);
}

// Returns an error text, or an empty string on success. The host must be a numeric IPv4 address,
// as inet_pton resolves no names. After a failure the socket stays in m_listenFd and the
// destructor closes it.
std::string Server::listen() {
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0)
        return std::string("socket: ") + std::strerror(errno);
    const int one = 1;
    ::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(m_options.port);
    if (::inet_pton(AF_INET, m_options.host.c_str(), &addr.sin_addr) != 1)
        return "not an IPv4 address: " + m_options.host;
    if (::bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return "bind " + m_options.host + ":" + std::to_string(m_options.port) + ": " +
               std::strerror(errno);
    if (::listen(m_listenFd, 4) != 0)
        return std::string("listen: ") + std::strerror(errno);
    // With port 0 the system picks a free port, so the real number is read back from the socket.
    // address() depends on it and is right only after this point.
    socklen_t len = sizeof addr;
    ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    m_report.set("address", QString::fromStdString(address()));
    flushReport();
    return {};
}

std::string Server::address() const {
    return "rfc2217://" + m_options.host + ":" + std::to_string(m_port);
}

// Copies the current state of the line and the printer into the report and writes it out. Callers
// add their list entries first, so that one write carries both.
void Server::flushReport() {
    m_report.set("mode", m_printer.updateMode() ? "update" : "normal");
    m_report.set("baud", static_cast<qint64>(m_line.baud()));
    m_report.set("cts", m_cts);
    m_report.set("rts", m_line.rts());
    m_report.set("dtr", m_line.dtr());
    m_report.set("blocks_expected", m_printer.blockCount());
    m_report.set("blocks_received", m_printer.nextIndex());
    m_report.set("header_sum", m_printer.headerSum());
    // Summing and hashing cover the whole image, while this runs on every event. Both are redone
    // only when the change counter has moved.
    if (m_summedChanges != m_printer.imageChanges()) {
        m_imageSum = m_printer.imageSum();
        m_imageSha256 = Sha256::hex(m_printer.image().data(), m_printer.image().size());
        m_summedChanges = m_printer.imageChanges();
    }
    m_report.set("image_sum", m_imageSum);
    m_report.set("image_bytes", static_cast<qint64>(m_printer.image().size()));
    m_report.set("image_sha256", QString::fromStdString(m_imageSha256));
    m_report.set("complete", m_printer.complete());
    m_report.set("connections_total", m_connections);
    if (!m_imageError.empty())
        m_report.set("image_error", QString::fromStdString(m_imageError));
    const std::string error = m_report.flush();
    // A failure that lasts would repeat on each write, so it is printed only when the text differs
    // from the last one. A successful write clears the memory, and the same error is then printed
    // again.
    if (!error.empty() && error != m_reportError)
        std::fprintf(stderr, "atualiza-sim: report: %s\n", error.c_str());
    m_reportError = error;
}

// Sends bytes exactly as given, so printer data must be Telnet-escaped by the caller. Does nothing
// without a client. On failure it calls closeClient(), which also empties m_pending: no reference
// into that queue may be held across this call.
void Server::sendRaw(const std::vector<std::uint8_t>& bytes) {
    if (m_clientFd < 0 || bytes.empty())
        return;
    std::size_t done = 0;
    while (done < bytes.size()) {
        // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a broken
        // connection into an error return; the default SIGPIPE would end the process.
        const ssize_t n =
            ::send(m_clientFd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            closeClient(std::string("send failed: ") + std::strerror(errno));
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

// Takes a waiting connection, or refuses it when the line is still in use. The printer is not
// reset here: update mode and a half-received image outlast a reconnect, only the Telnet state
// starts anew.
void Server::acceptClient() {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(m_listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    char peerText[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &peer.sin_addr, peerText, sizeof peerText);
    const QString who = QString("%1:%2").arg(peerText).arg(ntohs(peer.sin_port));
    // The current client may have hung up just before: take what it left first.
    for (int i = 0; i < kDrainReads && m_clientFd >= 0; ++i) {
        // poll() with a zero time-out comes first because recv() on this blocking socket would
        // otherwise wait. The loop ends when nothing is left, when readClient() has closed the old
        // client, or after 64 reads of 4096 bytes, 256 KiB at most.
        pollfd p{m_clientFd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0)
            break;
        readClient();
    }
    if (m_clientFd >= 0) {
        // The serial line has one end: a second program gets nothing.
        ::close(fd);
        ++m_refused;
        m_report.add(
            "connections",
            QJsonObject{{"at_ms", qint64(now().count())}, {"event", "refused"}, {"peer", who}});
        flushReport();
        return;
    }
    m_clientFd = fd;
    ++m_connections;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kSendTimeout, sizeof kSendTimeout);
    m_telnet = std::make_unique<TelnetCodec>();
    m_line.connected();
    m_comPortNoticeSent = false;
    m_lastRx = now();
    m_report.add("connections",
                 QJsonObject{{"at_ms", qint64(now().count())}, {"event", "open"}, {"peer", who}});
    std::vector<std::uint8_t> hello = m_telnet->greeting();
    // The client learns the CTS state right after the greeting, since setCts() only sends changes
    // and those made without a client went nowhere.
    const auto notice = m_line.modemNotice(m_cts);
    hello.insert(hello.end(), notice.begin(), notice.end());
    sendRaw(hello);
    flushReport();
}

// Ends the connection and accounts for what it leaves behind: skipped bytes, a cut frame and
// unsent replies each get an entry. Calling it again without a client is harmless, so run() calls
// it on every way out that may still have one.
void Server::closeClient(const std::string& why) {
    if (m_clientFd < 0)
        return;
    ::close(m_clientFd);
    // Cleared before the rest: the loops in processFrames() and acceptClient() and the check in
    // readClient() learn from it that the client is gone.
    m_clientFd = -1;
    logSkipped();
    // The partial frame has to leave the assembler, or the next client's first bytes would be
    // joined to it.
    const std::vector<std::uint8_t> cut = m_assembler.dropPartial();
    if (!cut.empty()) {
        ++m_invalidFrames;
        m_report.add("frames", QJsonObject{{"at_ms", qint64(now().count())},
                                           {"baud", qint64(m_line.baud())},
                                           {"kind", "cut"},
                                           {"length", qint64(cut.size())},
                                           {"valid", false},
                                           {"note", "frame cut by the disconnect"},
                                           {"bytes", Hex(cut, kHexLogLimit)}});
    }
    for (const Pending& p : m_pending)
        m_report.add("replies", QJsonObject{{"at_ms", qint64(now().count())},
                                            {"bytes", Hex(p.bytes)},
                                            {"frame", QString::fromStdString(p.kind)},
                                            {"index", p.index},
                                            {"sent", false}});
    m_pending.clear();
    m_report.add("connections", QJsonObject{{"at_ms", qint64(now().count())},
                                            {"event", "close"},
                                            {"why", QString::fromStdString(why)}});
    flushReport();
}

// Gives the bytes that belonged to no frame one entry and counts them as one invalid input,
// however many they are. The length is the full number even when the hex text is cut.
void Server::logSkipped() {
    const std::vector<std::uint8_t> skipped = m_assembler.takeSkipped();
    if (skipped.empty())
        return;
    ++m_invalidFrames;
    m_report.add("frames",
                 QJsonObject{{"at_ms", qint64(now().count())},
                             {"baud", qint64(m_line.baud())},
                             {"kind", "unknown"},
                             {"length", qint64(skipped.size())},
                             {"valid", false},
                             {"note", m_printer.updateMode()
                                          ? "bytes skipped: no frame starts so in update mode"
                                          : "bytes skipped: no command starts so"},
                             {"bytes", Hex(skipped, kHexLogLimit)}});
}

// Replaces the image file at each completed transfer. A failure does not stop the emulator; it is
// kept in m_imageError for the report and the summary.
void Server::writeImage() {
    if (m_options.imageOut.empty())
        return;
    const auto& image = m_printer.image();
    std::FILE* file = std::fopen(m_options.imageOut.c_str(), "wb");
    if (file == nullptr) {
        m_imageError = m_options.imageOut + ": " + std::strerror(errno);
        return;
    }
    const bool ok = std::fwrite(image.data(), 1, image.size(), file) == image.size();
    if (std::fclose(file) != 0 || !ok)
        m_imageError = m_options.imageOut + ": " + std::strerror(errno);
}

// Takes frames out of the assembler until none is complete, as one read can bring several. The
// mode is asked for again on each round because the frame just handled may have switched it, and
// that changes how the following bytes are split.
void Server::processFrames() {
    while (m_clientFd >= 0) {
        std::optional<Frame> frame = m_assembler.next(m_printer.updateMode());
        logSkipped();
        if (!frame)
            break;
        // Taken before the frame is handled, since reply delays count from the frame's arrival.
        const auto at = now();
        const std::uint32_t baud = m_line.baud();
        Response r = m_printer.handle(*frame, baud);
        ++m_frames;
        if (!r.valid)
            ++m_invalidFrames;
        QJsonObject entry{{"at_ms", qint64(at.count())},
                          {"baud", qint64(baud)},
                          {"kind", QString::fromStdString(KindName(frame->kind))},
                          {"length", qint64(frame->bytes.size())},
                          {"valid", r.valid}};
        if (r.index >= 0)
            entry.insert("index", r.index);
        if (!r.note.empty())
            entry.insert("note", QString::fromStdString(r.note));
        if (!r.override.empty())
            entry.insert("override", QString::fromStdString(r.override));
        if (frame->kind != FrameKind::Block)
            entry.insert("bytes", Hex(frame->bytes, kHexLogLimit));
        // A real printer would see only noise at another speed; here the frame is taken, and
        // the report says the tool got the speed wrong.
        const bool transferFrame = frame->kind == FrameKind::Header ||
                                   frame->kind == FrameKind::Block || frame->kind == FrameKind::End;
        // With the default speed byte, a header that arrives at 9600 gets speed_mismatch 115200 in
        // its entry and is still processed.
        if (transferFrame && baud != m_printer.transferBaud())
            entry.insert("speed_mismatch", qint64(m_printer.transferBaud()));
        m_report.add("frames", entry);
        const std::string kind = KindName(frame->kind);
        for (const ReplyPart& part : r.parts) {
            // A reply never overtakes an earlier one, and run() can rely on the front of the queue
            // being due first. Say a frame at 1000 ms has parts after 0 and 300, due at 1000 and
            // 1300. A second frame at 1100 with a part after 5 would be due at 1105 and is moved
            // to 1300.
            auto due = at + part.after;
            if (!m_pending.empty())
                due = std::max(due, m_pending.back().due);
            m_pending.push_back({due, part.bytes, kind, r.index});
        }
        // Comes before flushReport() below, so that a failed image write appears in the same
        // report as the end frame.
        if (r.completed)
            writeImage();
        if (!m_options.quiet && frame->kind == FrameKind::Block && r.valid)
            std::fprintf(stderr, "block %d/%d\n", r.index + 1, m_printer.blockCount());
        if (!m_options.quiet && frame->kind != FrameKind::Block)
            std::fprintf(stderr, "%s%s%s\n", kind.c_str(), r.valid ? "" : ": ", r.note.c_str());
        flushReport();
        // Last, so the frame is already in the report when the connection closes. The closed
        // client also ends the loop, and further frames from the same read are not handled.
        if (r.disconnect)
            closeClient("scenario: disconnect at " + kind);
    }
}

// To be called only when poll() has found the client ready, because recv() blocks. It may close
// the client, so callers must look at m_clientFd afterwards.
void Server::readClient() {
    std::uint8_t buffer[kReadSize];
    const ssize_t n = ::recv(m_clientFd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (n <= 0) {
        closeClient(n == 0 ? "client closed" : std::string("read failed: ") + std::strerror(errno));
        return;
    }
    m_lastRx = now();
    std::vector<std::uint8_t> data;
    std::vector<ComCommand> commands;
    std::vector<std::uint8_t> toClient;
    m_telnet->decode(buffer, static_cast<std::size_t>(n), data, commands, toClient);
    // All commands of one read take effect before its data is assembled, so frames in that read
    // are logged and judged at the new speed. Their answers are collected and go out together in
    // one send.
    for (const ComCommand& command : commands) {
        std::vector<ComPort::Change> changes;
        const auto answer = m_line.handle(command, m_cts, changes);
        toClient.insert(toClient.end(), answer.begin(), answer.end());
        for (const auto& change : changes)
            m_report.add("line", QJsonObject{{"at_ms", qint64(now().count())},
                                             {"what", QString::fromStdString(change.what)},
                                             {"value", qint64(change.value)}});
        if (!changes.empty())
            flushReport();
    }
    if (!m_comPortNoticeSent && m_telnet->comPortAgreed()) {
        // Some clients ignore a notice that comes before they agreed to the option.
        m_comPortNoticeSent = true;
        const auto notice = m_line.modemNotice(m_cts);
        toClient.insert(toClient.end(), notice.begin(), notice.end());
    }
    // If this send fails the client is closed and the assembler emptied; pushing the data after
    // that would leave it for the next client.
    sendRaw(toClient);
    if (m_clientFd < 0)
        return;
    m_assembler.push(data.data(), data.size());
    processFrames();
}

// Records a CTS change and tells the client, if there is one. Setting the present state again adds
// no entry and sends no notice.
void Server::setCts(bool on) {
    if (on == m_cts)
        return;
    m_cts = on;
    m_report.add("cts_changes", QJsonObject{{"at_ms", qint64(now().count())}, {"on", on}});
    sendRaw(m_line.modemNotice(on));
    flushReport();
}

// The main loop. Each round first does everything due at time t, then sleeps in poll() until the
// next due time or until a descriptor is ready. It returns on the time-out, on a completed
// transfer if asked to, on a poll error or when stopFd becomes ready.
int Server::run(int stopFd) {
    using std::chrono::milliseconds;
    bool endSeen = false;
    for (;;) {
        const milliseconds t = now();
        if (m_options.timeout && t >= *m_options.timeout) {
            closeClient("time-out");
            m_report.set("exit", "time-out");
            flushReport();
            return ExitTimeout;
        }
        // After a late wake-up several steps can be due: at 520 ms, steps at 500 and 510 both run,
        // in order, and each change is reported.
        while (m_nextCtsStep < m_options.cts.size() && m_options.cts[m_nextCtsStep].at <= t)
            setCts(m_options.cts[m_nextCtsStep++].on);
        while (!m_pending.empty() && m_pending.front().due <= t) {
            // Moved out and removed before sending, because a failed send clears the queue.
            Pending p = std::move(m_pending.front());
            m_pending.pop_front();
            ++m_replies;
            m_report.add("replies", QJsonObject{{"at_ms", qint64(now().count())},
                                                {"bytes", Hex(p.bytes)},
                                                {"frame", QString::fromStdString(p.kind)},
                                                {"index", p.index},
                                                {"sent", true}});
            // Set when the answer to an end frame falls due, not when the frame arrives. With
            // exitAfterEnd the emulator therefore stays until that answer has been handled and the
            // client has gone.
            if (p.kind == "end")
                endSeen = m_printer.complete();
            // Telnet reads a 0xFF byte as the start of a command, so the reply is escaped on its
            // way out. The report holds the bytes without the escaping.
            sendRaw(TelnetCodec::escape(p.bytes.data(), p.bytes.size()));
            flushReport();
        }
        // A pause is the only sign that the rest of a frame will not come. Without the drop, the
        // tool's next frame would be taken as the tail of the old one.
        if (m_clientFd >= 0 && m_assembler.pending() > 0 && t - m_lastRx >= kPartialFrameGap) {
            const auto dropped = m_assembler.dropPartial();
            ++m_invalidFrames;
            m_report.add("frames", QJsonObject{{"at_ms", qint64(t.count())},
                                               {"baud", qint64(m_line.baud())},
                                               {"kind", "incomplete"},
                                               {"length", qint64(dropped.size())},
                                               {"valid", false},
                                               {"note", "unfinished frame dropped after a pause"},
                                               {"bytes", Hex(dropped, kHexLogLimit)}});
            flushReport();
        }
        if (m_options.exitAfterEnd && endSeen && m_clientFd < 0) {
            m_report.set("exit", "transfer complete");
            flushReport();
            return ExitOk;
        }

        // Sleep until the next thing falls due.
        milliseconds wait{-1};
        // Keeps the shortest wait. At t = 1000, due times 1300 and 1050 give 300, then 50; a time
        // already past gives 0. If nothing is due the value stays -1, which makes poll() wait
        // without limit.
        auto consider = [&](milliseconds due) {
            const milliseconds d = std::max(due - t, milliseconds{0});
            if (wait.count() < 0 || d < wait)
                wait = d;
        };
        if (m_options.timeout)
            consider(*m_options.timeout);
        if (m_nextCtsStep < m_options.cts.size())
            consider(m_options.cts[m_nextCtsStep].at);
        if (!m_pending.empty())
            consider(m_pending.front().due);
        if (m_clientFd >= 0 && m_assembler.pending() > 0)
            consider(m_lastRx + kPartialFrameGap);
        pollfd fds[3] = {{stopFd, POLLIN, 0}, {m_listenFd, POLLIN, 0}, {m_clientFd, POLLIN, 0}};
        // The client entry comes last so that it can be left out of the count when there is none.
        const int count = m_clientFd >= 0 ? 3 : 2;
        const int rc = ::poll(fds, static_cast<nfds_t>(count), static_cast<int>(wait.count()));
        if (rc < 0 && errno != EINTR) {
            m_report.set("exit", QString("poll: ") + std::strerror(errno));
            flushReport();
            return ExitFailure;
        }
        // A time-out or an interrupted call leaves no descriptor to serve; the next round does
        // what has fallen due.
        if (rc <= 0)
            continue;
        if (fds[0].revents != 0) {
            closeClient("stopped");
            m_report.set("exit", "signal");
            flushReport();
            return ExitOk;
        }
        // The client first: a tool that closes and reconnects at once must find the line free.
        if (count == 3 && fds[2].revents != 0 && m_clientFd >= 0)
            readClient();
        if (fds[1].revents & POLLIN)
            acceptClient();
    }
}

// Builds the closing text for a person to read. The transfer part appears once there is a block
// count or a finished transfer, for example "incomplete, 3/40 blocks". The hash is computed from
// the image here, not taken from the report's stored value.
std::string Server::summary() const {
    std::string s = "atualiza-sim: " + std::to_string(m_connections) + " connection(s)";
    if (m_refused > 0)
        s += ", " + std::to_string(m_refused) + " refused";
    s += "; " + std::to_string(m_frames) + " frame(s), " + std::to_string(m_invalidFrames) +
         " invalid or skipped input(s); " + std::to_string(m_replies) + " repl" +
         (m_replies == 1 ? "y" : "ies") + " sent\n";
    s += "atualiza-sim: mode " + std::string(m_printer.updateMode() ? "update" : "normal");
    if (m_printer.blockCount() > 0 || m_printer.complete())
        s += "; transfer " + std::string(m_printer.complete() ? "complete" : "incomplete") + ", " +
             std::to_string(m_printer.nextIndex()) + "/" + std::to_string(m_printer.blockCount()) +
             " blocks, image sha256 " +
             Sha256::hex(m_printer.image().data(), m_printer.image().size());
    s += "\n";
    if (!m_imageError.empty())
        s += "atualiza-sim: image not written: " + m_imageError + "\n";
    return s;
}

} // namespace sim
