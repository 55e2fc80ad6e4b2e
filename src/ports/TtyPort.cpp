// The local serial device backend: a POSIX tty driven by poll().
//
// No wait here is without a limit. Reads take the caller's; a write takes the line time of its
// bytes plus a margin (WriteLimit), for the driver to take them and for them to leave. tcdrain()
// has no limit (a USB adapter that stops draining holds it for ever), so the wait for the bytes to
// leave is done here: the driver's output queue (TIOCOUTQ), then its transmitter where the driver
// tells (TIOCSERGETLSR), looked at in short steps. What has not left by the limit is discarded.
#include "platform/Clock.h"
#include "platform/Texts.h"
#include "platform/UniqueFd.h"
#include "platform/WakeEvent.h"
#include "ports/LineSpeeds.h"
#include "ports/LocalRead.h"
#include "ports/SerialPort.h"
#include "ports/TtyLock.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace ports {
namespace {

// The termios code of each speed in kLineSpeeds; 0 (B0) for any other.
constexpr speed_t TermiosCode(std::uint32_t baud) {
    switch (baud) {
    case 1200:
        return B1200;
    case 2400:
        return B2400;
    case 4800:
        return B4800;
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    case 230400:
        return B230400;
    default:
        return 0;
    }
}

// A speed added to the list needs its code here too.
static_assert(std::ranges::all_of(kLineSpeeds,
                                  [](std::uint32_t baud) { return TermiosCode(baud) != 0; }));

using platform::Text;

PortError OsError(Text what, int errnum) {
    return {errnum, platform::Say(what) + ": " + std::strerror(errnum)};
}

// The speed code for `baud`, or 0 (B0, which would hang the line up) when it is not offered.
speed_t SpeedCodeFor(std::uint32_t baud) {
    return IsLineSpeed(baud) ? TermiosCode(baud) : 0;
}

// The speed in bit/s that `code` stands for, or 0 when it is none of those offered.
std::uint32_t SpeedOf(speed_t code) {
    const auto* found = std::ranges::find_if(
        kLineSpeeds, [code](std::uint32_t baud) { return TermiosCode(baud) == code; });
    return found != std::end(kLineSpeeds) ? *found : 0;
}

// Raw bytes both ways: no translation, echo, signals or software flow control.
constexpr tcflag_t kRawIflagOff = IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                                  IXOFF | IXANY | INPCK | IMAXBEL;
constexpr tcflag_t kRawOflagOff = OPOST;
constexpr tcflag_t kRawLflagOff = ECHO | ECHONL | ECHOE | ECHOK | ICANON | ISIG | IEXTEN;
// 8N1, receiver on, modem lines ignored, no RTS/CTS handshake.
constexpr tcflag_t kRawCflagOff = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;
constexpr tcflag_t kRawCflagOn = CS8 | CLOCAL | CREAD;

void MakeRaw(termios& tio) {
    tio.c_iflag &= ~kRawIflagOff;
    tio.c_oflag &= ~kRawOflagOff;
    tio.c_lflag &= ~kRawLflagOff;
    tio.c_cflag &= ~kRawCflagOff;
    tio.c_cflag |= kRawCflagOn;
    // read() returns what is there at once; poll() does the waiting.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
}

bool IsRaw(const termios& tio) {
    return (tio.c_iflag & kRawIflagOff) == 0 && (tio.c_oflag & kRawOflagOff) == 0 &&
           (tio.c_lflag & kRawLflagOff) == 0 &&
           (tio.c_cflag & (kRawCflagOff | kRawCflagOn)) == kRawCflagOn && tio.c_cc[VMIN] == 0 &&
           tio.c_cc[VTIME] == 0;
}

// Closes a device this process marked exclusive. The mark belongs to the tty, not to our
// descriptor: where the tty outlives our close (a pty whose other side stays open, a device
// someone else also has open) it would turn every later opener but root away.
void CloseExclusive(platform::UniqueFd& fd) {
    (void)::ioctl(fd.get(), TIOCNXCL);
    fd.reset();
}

class TtyPort final : public SerialPort {
public:
    TtyPort(platform::UniqueFd fd, platform::WakeEvent cancel, std::unique_ptr<DeviceLock> lock)
        : m_fd(std::move(fd)), m_cancel(std::move(cancel)), m_lock(std::move(lock)) {}

    ~TtyPort() override {
        // A close waits for queued output to leave (the driver's closing wait, 30 s or for ever):
        // what a failed write left behind is discarded first, so the close never waits on a
        // device that takes nothing. A write that succeeded left nothing queued.
        (void)::tcflush(m_fd.get(), TCOFLUSH);
        // Closed here, not as a member: m_lock goes after the device is closed, so nobody else
        // opens it while we still do.
        CloseExclusive(m_fd);
    }

    TtyPort(const TtyPort&) = delete;
    TtyPort& operator=(const TtyPort&) = delete;

    PortError configure(std::uint32_t baud) override {
        termios tio{};
        if (::tcgetattr(m_fd.get(), &tio) != 0)
            return OsError(Text::PortReadingLine, errno);
        // Raw mode goes on whatever becomes of the speed: the caller keeps using the port, and a
        // cooked line would echo the printer's bytes back, turn LF into CR LF and hold reads
        // back until a line end.
        MakeRaw(tio);
        PortError error;
        const speed_t speed = SpeedCodeFor(baud);
        termios withSpeed = tio;
        if (speed == 0)
            error = {EINVAL, platform::Say(Text::PortUnsupportedSpeed, {std::to_string(baud)})};
        else if (::cfsetispeed(&withSpeed, speed) != 0 || ::cfsetospeed(&withSpeed, speed) != 0)
            error = OsError(Text::PortSettingSpeed, errno);
        else
            tio = withSpeed;
        if (::tcsetattr(m_fd.get(), TCSANOW, &tio) != 0)
            return OsError(Text::PortSettingLine, errno);

        // tcsetattr succeeds if any part was applied; check the parts that matter.
        termios now{};
        if (::tcgetattr(m_fd.get(), &now) != 0)
            return OsError(Text::PortReadingLine, errno);
        if (!error && (!IsRaw(now) || ::cfgetospeed(&now) != speed))
            error = {EINVAL, platform::Say(Text::PortRefusedRaw, {std::to_string(baud)})};
        m_baud.store(SpeedOf(::cfgetospeed(&now))); // what the writes' limits count with

        int lines = TIOCM_DTR | TIOCM_RTS;
        if (::ioctl(m_fd.get(), TIOCMBIS, &lines) != 0 && !NoModemLines(errno) && !error)
            error = OsError(Text::PortRaisingLines, errno);
        return error;
    }

    ReadStatus read(std::uint8_t* buf, std::size_t cap, std::size_t& got, int timeoutMs) override {
        got = 0;
        return ReadLoop(m_cancelled, m_closed, timeoutMs,
                        [&](const platform::Deadline& deadline) -> std::optional<ReadStatus> {
                            pollfd fds[2] = {{m_fd.get(), POLLIN, 0}, {m_cancel.fd(), POLLIN, 0}};
                            const int ready = ::poll(fds, 2, deadline.msLeft());
                            if (ready < 0)
                                return errno == EINTR ? std::nullopt : std::optional(Close());
                            if (fds[1].revents != 0)
                                return ReadStatus::Cancelled; // m_cancelled is set too
                            if (ready == 0)
                                return ReadStatus::Timeout;
                            const short ev = fds[0].revents;
                            const bool hangUp = (ev & (POLLHUP | POLLERR | POLLNVAL)) != 0;
                            // Bytes that came before a hang-up are still handed over.
                            const ssize_t n = ::read(m_fd.get(), buf, cap);
                            if (n > 0) {
                                got = static_cast<std::size_t>(n);
                                return ReadStatus::Data;
                            }
                            if (n < 0 && errno != EAGAIN && errno != EINTR)
                                return Close(); // EIO and friends: the device is gone
                            if (hangUp)
                                return Close();
                            // Nothing after all (with VMIN=0 a read may return 0): wait again.
                            if (deadline.passed())
                                return ReadStatus::Timeout;
                            return std::nullopt;
                        });
    }

    void cancelRead() override {
        m_cancelled.store(true);
        m_cancel.signal();
    }

    bool write(const std::uint8_t* data, std::size_t len) override {
        const auto deadline = platform::Deadline::RealAfter(WriteLimit(len, m_baud.load()));
        while (len > 0) {
            const ssize_t n = ::write(m_fd.get(), data, len);
            if (n > 0) {
                data += n;
                len -= static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno != EAGAIN)
                return false;
            // The driver's buffer is full: wait until it takes more, we are told to stop, or
            // the limit passes.
            pollfd fds[2] = {{m_fd.get(), POLLOUT, 0}, {m_cancel.fd(), POLLIN, 0}};
            const int ready = ::poll(fds, 2, deadline.msLeft());
            if (ready < 0 && errno != EINTR)
                return false;
            if (fds[1].revents != 0 || (ready == 0 && deadline.passed()))
                return Abandon();
            if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
                return false;
        }
        return Drain(deadline);
    }

    bool purge() override { return ::tcflush(m_fd.get(), TCIOFLUSH) == 0; }

    bool setRts(bool on) override {
        int line = TIOCM_RTS;
        return ::ioctl(m_fd.get(), on ? TIOCMBIS : TIOCMBIC, &line) == 0;
    }

    std::uint32_t modemStatus() override {
        int lines = 0;
        if (::ioctl(m_fd.get(), TIOCMGET, &lines) != 0)
            return 0;
        return (lines & TIOCM_CTS) != 0 ? ModemCts : 0;
    }

private:
    // A pty (or any tty without modem control) refuses the modem-line calls.
    static bool NoModemLines(int errnum) { return errnum == ENOTTY || errnum == EINVAL; }

    // Returns once the written bytes have left, as tcdrain() does, or false when the limit
    // passes first or we are told to stop.
    bool Drain(const platform::Deadline& deadline) {
        for (;;) {
            int queued = 0;
            if (::ioctl(m_fd.get(), TIOCOUTQ, &queued) != 0)
                return false;
            if (queued <= 0)
                break;
            if (!Pause(DrainStep(static_cast<std::size_t>(queued), m_baud.load()), deadline))
                return Abandon();
        }
        // The last bytes may still be in the transmitter; a driver that cannot tell (a pty, many
        // USB adapters) has none we could wait for.
        for (;;) {
            unsigned int status = 0;
            if (::ioctl(m_fd.get(), TIOCSERGETLSR, &status) != 0 || (status & TIOCSER_TEMT) != 0)
                return true;
            if (!Pause(DrainStep(1, m_baud.load()), deadline))
                return Abandon();
        }
    }

    // Waits `step`, cut short by the deadline; false when it has passed or we are told to stop.
    bool Pause(std::chrono::milliseconds step, const platform::Deadline& deadline) {
        const int left = deadline.msLeft(); // a write's deadline is a real one, never Never
        if (left == 0)
            return false;
        pollfd cancel{m_cancel.fd(), POLLIN, 0};
        const int ready = ::poll(&cancel, 1, std::min(static_cast<int>(step.count()), left));
        return ready == 0 || (ready < 0 && errno == EINTR); // a signal only cuts the step short
    }

    // A write given up: what has not left is dropped, so the rest of a cut frame never goes out
    // later, in front of the next one.
    bool Abandon() {
        (void)::tcflush(m_fd.get(), TCOFLUSH);
        return false;
    }

    ReadStatus Close() {
        m_closed.store(true);
        return ReadStatus::Closed;
    }

    platform::UniqueFd m_fd;
    platform::WakeEvent m_cancel; // signalled for good by cancelRead()
    std::unique_ptr<DeviceLock> m_lock;
    std::atomic<bool> m_cancelled{false};
    std::atomic<bool> m_closed{false};
    std::atomic<std::uint32_t> m_baud{0}; // the speed in force; 0 before configure() or unknown
};

} // namespace

OpenResult OpenTtyPort(const std::string& path, bool probeOnly) {
    // Lock under the real name, so a symlink (/dev/serial/by-id/...) meets the same lock.
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real)
        return {nullptr, OsError(Text::PortCannotOpen, errno)};
    const std::string device = real;
    std::free(real);

    auto lock = std::make_unique<DeviceLock>();
    if (PortError busy = lock->acquire(device))
        return {nullptr, busy};

    platform::UniqueFd fd(::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid())
        return {nullptr, OsError(Text::PortCannotOpen, errno)};
    // Keeps other openers out, except root; the lock file covers root too.
    if (::ioctl(fd.get(), TIOCEXCL) != 0) {
        const int errnum = errno;
        fd.reset();
        return {nullptr, errnum == ENOTTY
                             ? PortError{errnum, platform::Say(Text::PortNotSerialDevice)}
                             : OsError(Text::PortCannotTake, errnum)};
    }
    if (probeOnly) {
        CloseExclusive(fd);
        return {nullptr, {}};
    }
    platform::WakeEvent cancel;
    if (!cancel.valid()) {
        const int errnum = errno;
        CloseExclusive(fd);
        return {nullptr, OsError(Text::PortCannotOpen, errnum)};
    }
    return {std::make_unique<TtyPort>(std::move(fd), std::move(cancel), std::move(lock)), {}};
}

} // namespace ports
