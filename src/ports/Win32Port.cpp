// The local serial device backend on Windows: a COM port opened for overlapped I/O, the twin of
// TtyPort.cpp. The receiver's chunk rule lives in the link, which asks read() for "what is there
// now, or the first byte within n ms", as poll() and a non-blocking read give it on a tty. Here
// a read returns at once with what the driver holds (COMMTIMEOUTS MAXDWORD, 0, 0), and the wait
// for the next byte is an overlapped WaitCommEvent(EV_RXCHAR) on the same handle, waited for
// together with the cancel event: no limit here is longer than the caller's. Where the device
// has no events (Wine's pseudo-terminals), the receiver looks every kArmRecheckMs instead. (A read
// that waits for its bytes itself, with MAXDWORD, MAXDWORD, n, would do on Windows, but Wine waits
// for the whole buffer then.) A write waits at most the line time of its bytes plus a margin
// (WriteLimit), then calls its I/O off; FlushFileBuffers, which has no limit, is replaced by a
// look at the driver's output queue in short steps within the same limit.
#include "platform/Clock.h"
#include "platform/SystemError.h"
#include "platform/Texts.h"
#include "platform/UniqueHandle.h"
#include "platform/WideText.h"
#include "ports/LineSpeeds.h"
#include "ports/LocalRead.h"
#include "ports/SerialPort.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>

namespace ports {
namespace {

constexpr DWORD kDriverQueue = 4096; // receive and transmit queues asked of the driver
constexpr DWORD kArmRecheckMs = 50;  // see WaitForByte

// What is left of a write's deadline (always a real one, never Never), as Windows takes it.
DWORD WaitMs(const platform::Deadline& deadline) {
    return static_cast<DWORD>(std::max(0, deadline.msLeft()));
}

// The errno that the advice (ports/PortOpenAdvice) is chosen by, for a Windows error code.
int ErrnoFor(DWORD code) {
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
        return ENOENT;
    case ERROR_ACCESS_DENIED: // a COM port another program holds says this
    case ERROR_SHARING_VIOLATION:
        return EBUSY;
    case ERROR_GEN_FAILURE:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_BAD_COMMAND:
    case ERROR_NOT_READY:
        return EIO;
    default:
        return EINVAL;
    }
}

using platform::Text;

PortError OsError(Text what, DWORD code) {
    return {ErrnoFor(code), platform::Say(what) + ": " + platform::SystemErrorText(code)};
}

// "COM3" and "\\.\COM3" both name \\.\COM3; the prefix is needed from COM10 on.
std::wstring DevicePath(const std::string& name) {
    return platform::Wide(name.rfind("\\\\.\\", 0) == 0 ? name : "\\\\.\\" + name);
}

// Raw 8N1 with no flow control of any kind; DTR and RTS on.
void MakeRaw(DCB& dcb) {
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fTXContinueOnXoff = TRUE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
}

bool IsRaw(const DCB& dcb) {
    return dcb.ByteSize == 8 && dcb.Parity == NOPARITY && dcb.StopBits == ONESTOPBIT &&
           !dcb.fOutxCtsFlow && !dcb.fOutxDsrFlow && !dcb.fOutX && !dcb.fInX &&
           dcb.fRtsControl != RTS_CONTROL_HANDSHAKE && dcb.fRtsControl != RTS_CONTROL_TOGGLE &&
           dcb.fDtrControl != DTR_CONTROL_HANDSHAKE;
}

class Win32Port final : public SerialPort {
public:
    explicit Win32Port(HANDLE port)
        : m_port(port), m_cancel(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          m_readDone(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          m_writeDone(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          m_waitDone(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

    // The port is closed first: that ends the receiver's pending wait while the OVERLAPPED it
    // writes to still exists. What a failed write left queued is dropped before, so the close
    // never waits for a device that takes nothing; a write that succeeded left nothing queued.
    ~Win32Port() override {
        (void)::PurgeComm(m_port.get(), PURGE_TXABORT | PURGE_TXCLEAR);
        m_port.reset();
    }
    Win32Port(const Win32Port&) = delete;
    Win32Port& operator=(const Win32Port&) = delete;

    bool ready() const {
        return m_cancel.get() != nullptr && m_readDone.get() != nullptr &&
               m_writeDone.get() != nullptr && m_waitDone.get() != nullptr;
    }

    PortError configure(std::uint32_t baud) override {
        (void)::SetupComm(m_port.get(), kDriverQueue, kDriverQueue);
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        if (!::GetCommState(m_port.get(), &dcb))
            return OsError(Text::PortReadingLine, ::GetLastError());
        // Raw mode goes on whatever becomes of the speed, as on a tty.
        MakeRaw(dcb);
        PortError error;
        if (IsLineSpeed(baud))
            dcb.BaudRate = baud;
        else
            error = {EINVAL, platform::Say(Text::PortUnsupportedSpeed, {std::to_string(baud)})};
        if (!::SetCommState(m_port.get(), &dcb))
            return OsError(Text::PortSettingLine, ::GetLastError());
        // A read returns at once with what is there; the waiting is WaitCommEvent's. A write's
        // limit is its own wait's (write()), the same under Wine, which may ignore these.
        COMMTIMEOUTS timeouts{MAXDWORD, 0, 0, 0, 0};
        if (!::SetCommTimeouts(m_port.get(), &timeouts))
            return OsError(Text::PortSettingTimeouts, ::GetLastError());
        if (!::SetCommMask(m_port.get(), EV_RXCHAR))
            return OsError(Text::PortAskingEvents, ::GetLastError());

        DCB now{};
        now.DCBlength = sizeof now;
        if (!::GetCommState(m_port.get(), &now))
            return OsError(Text::PortReadingLine, ::GetLastError());
        if (!error && (!IsRaw(now) || now.BaudRate != baud))
            error = {EINVAL, platform::Say(Text::PortRefusedRaw, {std::to_string(baud)})};
        m_baud.store(now.BaudRate); // what the writes' limits count with
        return error;
    }

    ReadStatus read(std::uint8_t* buf, std::size_t cap, std::size_t& got, int timeoutMs) override {
        got = 0;
        return ReadLoop(m_cancelled, m_closed, timeoutMs,
                        [&](const platform::Deadline& deadline) -> std::optional<ReadStatus> {
                            // What is there now (the time-outs make a read return at once)...
                            DWORD n = 0;
                            if (!TakeWaiting(buf, cap, n))
                                return Close();
                            if (n > 0) {
                                got = n;
                                return ReadStatus::Data;
                            }
                            if (deadline.passed())
                                return ReadStatus::Timeout;
                            // ...else wait for a byte to come, the cancel, or the time limit.
                            const ReadStatus waited = WaitForByte(deadline);
                            if (waited != ReadStatus::Data)
                                return waited;
                            return std::nullopt;
                        });
    }

    void cancelRead() override {
        m_cancelled.store(true);
        ::SetEvent(m_cancel.get());
    }

    bool write(const std::uint8_t* data, std::size_t len) override {
        const auto deadline = platform::Deadline::RealAfter(WriteLimit(len, m_baud.load()));
        while (len > 0) {
            if (m_cancelled.load())
                return Abandon();
            OVERLAPPED ov{};
            ov.hEvent = m_writeDone.get();
            ::ResetEvent(ov.hEvent);
            DWORD n = 0;
            const DWORD want = static_cast<DWORD>(len > MAXDWORD ? MAXDWORD : len);
            if (!::WriteFile(m_port.get(), data, want, &n, &ov)) {
                if (::GetLastError() != ERROR_IO_PENDING)
                    return false;
                const HANDLE waits[2] = {ov.hEvent, m_cancel.get()};
                const DWORD r = ::WaitForMultipleObjects(2, waits, FALSE, WaitMs(deadline));
                if (r != WAIT_OBJECT_0) {
                    // Past the limit or told to stop: the write is called off. The driver holds
                    // `ov` and the bytes until it has ended, so that end is waited for; a
                    // cancelled I/O ends at once.
                    ::CancelIoEx(m_port.get(), &ov);
                    (void)::GetOverlappedResult(m_port.get(), &ov, &n, TRUE);
                    return Abandon();
                }
                if (!::GetOverlappedResult(m_port.get(), &ov, &n, FALSE))
                    return false;
            }
            data += n;
            len -= n;
        }
        return Drain(deadline);
    }

    // Only the driver's queues: the receiver's read in progress is not aborted.
    bool purge() override { return ::PurgeComm(m_port.get(), PURGE_RXCLEAR | PURGE_TXCLEAR) != 0; }

    bool setRts(bool on) override {
        return ::EscapeCommFunction(m_port.get(), on ? SETRTS : CLRRTS) != 0;
    }

    std::uint32_t modemStatus() override {
        DWORD lines = 0;
        if (!::GetCommModemStatus(m_port.get(), &lines))
            return 0;
        return (lines & MS_CTS_ON) != 0 ? ModemCts : 0;
    }

private:
    // Reads what the driver holds, without waiting: only as many bytes as ClearCommError says
    // are in (a read for more may wait for them, under Wine whatever the time-outs say). False
    // when the device is gone.
    bool TakeWaiting(std::uint8_t* buf, std::size_t cap, DWORD& n) {
        n = 0;
        DWORD errors = 0;
        COMSTAT status{};
        if (!::ClearCommError(m_port.get(), &errors, &status))
            return false;
        if (status.cbInQue == 0)
            return true;
        OVERLAPPED ov{};
        ov.hEvent = m_readDone.get();
        ::ResetEvent(ov.hEvent);
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(cap, status.cbInQue));
        if (::ReadFile(m_port.get(), buf, want, &n, &ov))
            return true;
        return ::GetLastError() == ERROR_IO_PENDING &&
               ::GetOverlappedResult(m_port.get(), &ov, &n, TRUE);
    }

    // Waits for EV_RXCHAR. Data when a byte may be there, else Timeout, Cancelled or Closed. A
    // byte that came between the look and the wait is seen within kArmRecheckMs at the latest.
    // The receiver thread only.
    ReadStatus WaitForByte(const platform::Deadline& deadline) {
        const int left = deadline.msLeft();
        const DWORD slice = left < 0 || static_cast<DWORD>(left) > kArmRecheckMs
                                ? kArmRecheckMs
                                : static_cast<DWORD>(left);
        if (!m_waitPending && !m_noCommEvents) {
            m_waitOv = OVERLAPPED{};
            m_waitOv.hEvent = m_waitDone.get();
            ::ResetEvent(m_waitOv.hEvent);
            if (::WaitCommEvent(m_port.get(), &m_waitEvents, &m_waitOv))
                return ReadStatus::Data;
            if (::GetLastError() == ERROR_IO_PENDING)
                m_waitPending = true;
            else
                m_noCommEvents = true; // a device with no events (Wine's pseudo-terminals)
        }
        // Without events the look above is repeated every slice; a device that went away fails
        // that look.
        const HANDLE waits[2] = {m_cancel.get(), m_waitDone.get()};
        const DWORD r = ::WaitForMultipleObjects(m_waitPending ? 2 : 1, waits, FALSE, slice);
        if (r == WAIT_OBJECT_0)
            return ReadStatus::Cancelled;
        if (r == WAIT_OBJECT_0 + 1) {
            m_waitPending = false;
            DWORD ignored = 0;
            if (!::GetOverlappedResult(m_port.get(), &m_waitOv, &ignored, FALSE))
                m_noCommEvents = true;
            return ReadStatus::Data;
        }
        if (r != WAIT_TIMEOUT)
            return Close();
        // A pending wait stays armed for the next pass (a byte that came meanwhile completes
        // it), so nothing is cancelled here: Wine cannot cancel a pending WaitCommEvent.
        return deadline.passed() ? ReadStatus::Timeout : ReadStatus::Data;
    }

    ReadStatus Close() {
        m_closed.store(true);
        return ReadStatus::Closed;
    }

    // Returns once the driver's output queue is empty, as FlushFileBuffers does, or false when
    // the limit passes first or we are told to stop.
    bool Drain(const platform::Deadline& deadline) {
        for (;;) {
            DWORD errors = 0;
            COMSTAT status{};
            if (!::ClearCommError(m_port.get(), &errors, &status))
                return false;
            if (status.cbOutQue == 0)
                return true;
            const auto step = DrainStep(status.cbOutQue, m_baud.load());
            const int left = deadline.msLeft();
            if (left == 0 ||
                ::WaitForSingleObject(m_cancel.get(),
                                      static_cast<DWORD>(std::min(static_cast<int>(step.count()),
                                                                  left))) != WAIT_TIMEOUT)
                return Abandon();
        }
    }

    // A write given up: what has not left is dropped, so the rest of a cut frame never goes out
    // later, in front of the next one.
    bool Abandon() {
        (void)::PurgeComm(m_port.get(), PURGE_TXABORT | PURGE_TXCLEAR);
        return false;
    }

    platform::UniqueHandle m_port;
    platform::UniqueHandle m_cancel;    // set for good by cancelRead()
    platform::UniqueHandle m_readDone;  // the receiver's overlapped reads
    platform::UniqueHandle m_writeDone; // the writer's overlapped writes
    platform::UniqueHandle m_waitDone;  // the receiver's WaitCommEvent
    // The receiver's WaitCommEvent, which may stay pending from one read() to the next; it ends
    // when the handle is closed, before these members go.
    OVERLAPPED m_waitOv{};
    DWORD m_waitEvents = 0;
    bool m_waitPending = false;
    bool m_noCommEvents = false; // WaitCommEvent failed: the receiver looks every slice instead
    std::atomic<bool> m_cancelled{false};
    std::atomic<bool> m_closed{false};
    std::atomic<DWORD> m_baud{0}; // the speed in force; 0 before configure()
};

} // namespace

OpenResult OpenTtyPort(const std::string& path, bool probeOnly) {
    // No sharing: a second opener, in this program or another, is refused.
    const HANDLE h = ::CreateFileW(DevicePath(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return {nullptr, OsError(Text::PortCannotOpen, ::GetLastError())};
    auto port = std::make_unique<Win32Port>(h);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!::GetCommState(h, &dcb)) {
        const DWORD code = ::GetLastError();
        return {nullptr,
                {ENOTTY, platform::Say(Text::PortNotSerialDeviceBecause,
                                       {platform::SystemErrorText(code)})}};
    }
    if (probeOnly)
        return {nullptr, {}};
    if (!port->ready())
        return {nullptr, OsError(Text::PortCannotOpen, ::GetLastError())};
    return {std::move(port), {}};
}

} // namespace ports
