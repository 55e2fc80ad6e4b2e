// The local serial device backend on Windows: a COM port opened for overlapped I/O, the twin of
// TtyPort.cpp. The receiver's chunk rule lives in the link, which asks read() for "what is there
// now, or the first byte within n ms": COMMTIMEOUTS of MAXDWORD, MAXDWORD, constant give exactly
// that (a read completes as soon as any byte is in, or after the constant), and the wait itself
// is on the overlapped event together with the cancel event, so no limit here is longer than the
// caller's.
#include "platform/Clock.h"
#include "platform/SystemError.h"
#include "ports/SerialPort.h"

#include <windows.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace ports {
namespace {

constexpr std::uint32_t kSpeeds[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
constexpr DWORD kDriverQueue = 4096;  // receive and transmit queues asked of the driver
constexpr DWORD kReadSliceMs = 60000; // one ReadFile's own limit; longer waits issue another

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

PortError OsError(const std::string& what, DWORD code) {
    return {ErrnoFor(code), what + ": " + platform::SystemErrorText(code)};
}

// "COM3" and "\\.\COM3" both name \\.\COM3; the prefix is needed from COM10 on.
std::wstring DevicePath(const std::string& name) {
    std::string path = name.rfind("\\\\.\\", 0) == 0 ? name : "\\\\.\\" + name;
    return std::wstring(path.begin(), path.end());
}

bool Supported(std::uint32_t baud) {
    for (std::uint32_t s : kSpeeds)
        if (s == baud)
            return true;
    return false;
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

class Handle {
public:
    explicit Handle(HANDLE h = nullptr) : m_h(h) {}
    ~Handle() {
        if (m_h != nullptr && m_h != INVALID_HANDLE_VALUE)
            ::CloseHandle(m_h);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return m_h; }

private:
    HANDLE m_h;
};

class Win32Port final : public SerialPort {
public:
    explicit Win32Port(HANDLE port)
        : m_port(port), m_cancel(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          m_readDone(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          m_writeDone(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

    bool ready() const {
        return m_cancel.get() != nullptr && m_readDone.get() != nullptr &&
               m_writeDone.get() != nullptr;
    }

    PortError configure(std::uint32_t baud) override {
        (void)::SetupComm(m_port.get(), kDriverQueue, kDriverQueue);
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        if (!::GetCommState(m_port.get(), &dcb))
            return OsError("reading the line settings", ::GetLastError());
        // Raw mode goes on whatever becomes of the speed, as on a tty.
        MakeRaw(dcb);
        PortError error;
        if (Supported(baud))
            dcb.BaudRate = baud;
        else
            error = {EINVAL, "unsupported speed " + std::to_string(baud) + " bit/s"};
        if (!::SetCommState(m_port.get(), &dcb))
            return OsError("setting the line", ::GetLastError());
        // A read completes at once with what is there, or with the first byte to come, or after
        // the constant with nothing; writes have no limit but the caller's cancel.
        COMMTIMEOUTS timeouts{MAXDWORD, MAXDWORD, kReadSliceMs, 0, 0};
        if (!::SetCommTimeouts(m_port.get(), &timeouts))
            return OsError("setting the time-outs", ::GetLastError());

        DCB now{};
        now.DCBlength = sizeof now;
        if (!::GetCommState(m_port.get(), &now))
            return OsError("reading the line settings", ::GetLastError());
        if (!error && (!IsRaw(now) || now.BaudRate != baud))
            error = {EINVAL, "the device refused raw 8N1 at " + std::to_string(baud) + " bit/s"};
        return error;
    }

    ReadStatus read(std::uint8_t* buf, std::size_t cap, std::size_t& got, int timeoutMs) override {
        got = 0;
        const auto deadline = platform::Deadline::RealAfterMs(timeoutMs);
        for (;;) {
            if (m_cancelled.load())
                return ReadStatus::Cancelled;
            if (m_closed.load())
                return ReadStatus::Closed;
            OVERLAPPED ov{};
            ov.hEvent = m_readDone.get();
            ::ResetEvent(ov.hEvent);
            DWORD n = 0;
            const DWORD want = static_cast<DWORD>(cap > MAXDWORD ? MAXDWORD : cap);
            if (!::ReadFile(m_port.get(), buf, want, &n, &ov)) {
                const DWORD code = ::GetLastError();
                if (code != ERROR_IO_PENDING)
                    return Close();
                const HANDLE waits[2] = {ov.hEvent, m_cancel.get()};
                const int ms = deadline.msLeft();
                const DWORD r = ::WaitForMultipleObjects(
                    2, waits, FALSE, ms < 0 ? INFINITE : static_cast<DWORD>(ms));
                if (r != WAIT_OBJECT_0)
                    ::CancelIoEx(m_port.get(), &ov); // time up or cancelled: stop this read
                // Bytes that came before the read was stopped are still handed over.
                if (!::GetOverlappedResult(m_port.get(), &ov, &n, TRUE) &&
                    ::GetLastError() != ERROR_OPERATION_ABORTED)
                    return Close();
                if (n > 0) {
                    got = n;
                    return ReadStatus::Data;
                }
                if (r == WAIT_OBJECT_0 + 1)
                    return ReadStatus::Cancelled;
                if (r != WAIT_OBJECT_0 && r != WAIT_TIMEOUT)
                    return Close();
            } else if (n > 0) {
                got = n;
                return ReadStatus::Data;
            }
            // Nothing within the read's own limit: wait again while time is left.
            if (deadline.passed())
                return ReadStatus::Timeout;
        }
    }

    void cancelRead() override {
        m_cancelled.store(true);
        ::SetEvent(m_cancel.get());
    }

    bool write(const std::uint8_t* data, std::size_t len) override {
        while (len > 0) {
            if (m_cancelled.load())
                return false;
            OVERLAPPED ov{};
            ov.hEvent = m_writeDone.get();
            ::ResetEvent(ov.hEvent);
            DWORD n = 0;
            const DWORD want = static_cast<DWORD>(len > MAXDWORD ? MAXDWORD : len);
            if (!::WriteFile(m_port.get(), data, want, &n, &ov)) {
                if (::GetLastError() != ERROR_IO_PENDING)
                    return false;
                const HANDLE waits[2] = {ov.hEvent, m_cancel.get()};
                const DWORD r = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
                if (r != WAIT_OBJECT_0)
                    ::CancelIoEx(m_port.get(), &ov);
                if (!::GetOverlappedResult(m_port.get(), &ov, &n, TRUE) || r != WAIT_OBJECT_0)
                    return false;
            }
            data += n;
            len -= n;
        }
        // Returns once the bytes have left, as tcdrain does.
        return ::FlushFileBuffers(m_port.get()) != 0;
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
    ReadStatus Close() {
        m_closed.store(true);
        return ReadStatus::Closed;
    }

    Handle m_port;
    Handle m_cancel;    // set for good by cancelRead()
    Handle m_readDone;  // the receiver's overlapped reads
    Handle m_writeDone; // the writer's overlapped writes
    std::atomic<bool> m_cancelled{false};
    std::atomic<bool> m_closed{false};
};

} // namespace

OpenResult OpenTtyPort(const std::string& path, bool probeOnly) {
    // No sharing: a second opener, in this program or another, is refused.
    const HANDLE h = ::CreateFileW(DevicePath(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return {nullptr, OsError("cannot open", ::GetLastError())};
    auto port = std::make_unique<Win32Port>(h);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!::GetCommState(h, &dcb)) {
        const DWORD code = ::GetLastError();
        return {nullptr, {ENOTTY, "not a serial device: " + platform::SystemErrorText(code)}};
    }
    if (probeOnly)
        return {nullptr, {}};
    if (!port->ready())
        return {nullptr, OsError("cannot open", ::GetLastError())};
    return {std::move(port), {}};
}

} // namespace ports
