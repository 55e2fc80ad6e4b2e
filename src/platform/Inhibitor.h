// A systemd-logind inhibitor lock: while one is held, shutdown, sleep, idle suspend and the lid
// switch wait, so that a firmware transfer is not cut off half-way. Plain POSIX and sd-bus, no
// Qt, so the command line can use it without an application object and TSan sees all of it. On
// Windows (InhibitorWin32.cpp) the lock keeps the computer from sleeping; the rest is the same.
//
// Threads. Take() may be called from any thread; each call opens, uses and closes its own bus
// connection, so calls on different threads do not share anything. One Inhibitor object is used
// by one thread at a time, like any value; it may be moved to another thread.
//
// Time. Take() blocks for at most `timeout` (connecting, authenticating and the call together):
// a hung bus or a logind that never answers costs that much and no more. For that, only unix:
// socket addresses are used: a DBUS_SYSTEM_BUS_ADDRESS with any other entry (unixexec: starts a
// program and waits for it, tcp: looks a host name up with no time limit) is refused at once,
// without connecting, as an InhibitError with EINVAL.
//
// Errors. With no system bus (a container, CI), no logind on it, or a refusal (the operator's
// session may not block shutdown), Take() returns an InhibitError holding the D-Bus error name
// and message or the errno, and no lock. The update is expected to go on without the lock; the
// caller tells the operator with InhibitFailureLine(). Nothing here prints or exits.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

// What the lock holds off and how: the update must not be interrupted, only delayed.
inline constexpr std::string_view InhibitWhat = "shutdown:sleep:idle:handle-lid-switch";
inline constexpr std::string_view InhibitMode = "block";
// Who holds the lock and why, as the desktop shows them to the operator.
inline constexpr std::string_view InhibitWho = "atualiza";
inline constexpr std::string_view InhibitWhy =
    "Atualizando o firmware da impressora: não desligue nem suspenda o computador.";
// Long enough for a busy logind, short enough that a hung bus hardly delays the update.
inline constexpr std::chrono::milliseconds InhibitTimeout{2500};

struct InhibitError {
    int errnum = 0;   // positive errno: the OS error, or the one sd-bus maps `name` to; 0 if none
    std::string name; // D-Bus error name ("org.freedesktop.DBus.Error.ServiceUnknown"), or empty
                      // when the failure came before any answer (no bus, time limit)
    std::string message; // what failed and why, with the D-Bus message or strerror(errnum)
    explicit operator bool() const { return errnum != 0 || !name.empty() || !message.empty(); }
};

struct InhibitResult;

// What holds the lock, as each system holds it: logind's descriptor (Inhibitor.cpp), or a thread
// that keeps the computer awake (InhibitorWin32.cpp). Letting it go ends the lock.
struct InhibitHold;
struct InhibitHoldRelease {
    void operator()(InhibitHold* hold) const noexcept;
};

// Holds the lock while it lives: the lock ends by Release() or the destructor. Move-only; a
// default-constructed or moved-from object holds nothing, and a lock moved onto one that holds
// a lock ends the one held till then.
class Inhibitor {
public:
    Inhibitor() = default;

    // Any thread. Asks logind on the system bus (sd_bus_open_system: DBUS_SYSTEM_BUS_ADDRESS if
    // set, and then only its unix: entries, else the standard socket) for a lock of InhibitWhat
    // in InhibitMode. On success the result holds the lock and no error; on failure an error and
    // no lock. Never prompts for authorization. `who` and `why` must be valid UTF-8.
    static InhibitResult Take(std::string_view who = InhibitWho, std::string_view why = InhibitWhy,
                              std::chrono::milliseconds timeout = InhibitTimeout);

    // Lets the lock go. Idempotent; never fails (there is nothing the caller could do).
    void Release() noexcept { m_hold.reset(); }

    bool Held() const noexcept { return m_hold != nullptr; }

private:
    using Hold = std::unique_ptr<InhibitHold, InhibitHoldRelease>;
    explicit Inhibitor(Hold hold) noexcept : m_hold(std::move(hold)) {}
    Hold m_hold;
};

struct InhibitResult {
    Inhibitor lock; // held on success
    InhibitError error;
};

// The one line (no line break at the end) that both faces print on stderr when Take() failed:
// the update goes on, and why the computer may still sleep. Control characters in the detail,
// which comes from the bus, are replaced so that it stays one line.
std::string InhibitFailureLine(const InhibitError& error);

} // namespace platform
