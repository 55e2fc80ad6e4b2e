#include "platform/Inhibitor.h"

#include "platform/Texts.h"
#include "platform/UniqueFd.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <utility>

namespace platform {

namespace {

constexpr const char* LogindName = "org.freedesktop.login1";
constexpr const char* LogindPath = "/org/freedesktop/login1";
constexpr const char* LogindManager = "org.freedesktop.login1.Manager";

struct BusCloser {
    // No flush: a hung peer would make a flush wait for ever, and nothing is left to send.
    void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
struct MessageUnref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
struct SlotUnref {
    void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};

InhibitError OsError(int errnum, const std::string& what) {
    return {errnum, {}, what + ": " + std::strerror(errnum)};
}

InhibitError OsError(int errnum, Text what) {
    return OsError(errnum, Say(what));
}

// Filled by the reply handler; the reply's descriptor belongs to the message, so it is
// duplicated there, before the message goes.
struct Call {
    bool answered = false;
    int fd = -1;
    InhibitError error;
};

int OnReply(sd_bus_message* reply, void* userdata, sd_bus_error* /*unused*/) {
    auto& call = *static_cast<Call*>(userdata);
    call.answered = true;
    if (const sd_bus_error* e = sd_bus_message_get_error(reply)) {
        const int errnum = sd_bus_error_get_errno(e);
        call.error.errnum = errnum > 0 ? errnum : 0;
        call.error.name = e->name ? e->name : "";
        call.error.message =
            Say(Text::InhibitLogindSaid, {e->message ? e->message : Say(Text::InhibitNoDetail)});
        return 0;
    }
    int fd = -1;
    if (const int r = sd_bus_message_read(reply, "h", &fd); r < 0) {
        call.error = OsError(-r, Text::InhibitNoDescriptor);
        return 0;
    }
    call.fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (call.fd < 0)
        call.error = OsError(errno, Text::InhibitKeepDescriptor);
    return 0;
}

// The first entry of DBUS_SYSTEM_BUS_ADDRESS that is not a unix: socket, or "" when all are.
// Only a socket connects within the time limit: unixexec: starts a program and waits for it to
// end when the connection closes, tcp: looks its host name up with no limit of its own.
std::string NonUnixEntry(std::string_view addresses) {
    while (!addresses.empty()) {
        const std::size_t end = std::min(addresses.find(';'), addresses.size());
        const std::string_view entry = addresses.substr(0, end);
        if (!entry.empty() && entry.substr(0, 5) != "unix:")
            return std::string(entry);
        addresses.remove_prefix(std::min(end + 1, addresses.size()));
    }
    return {};
}

std::uint64_t Micros(std::chrono::steady_clock::duration d) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    return us > 0 ? static_cast<std::uint64_t>(us) : 0;
}

} // namespace

// The lock is logind's descriptor: it ends when the descriptor is closed.
struct InhibitHold {
    UniqueFd fd;
};

void InhibitHoldRelease::operator()(InhibitHold* hold) const noexcept {
    delete hold;
}

InhibitResult Inhibitor::Take(std::string_view who, std::string_view why,
                              std::chrono::milliseconds timeout) {
    InhibitResult result;
    const auto deadline = std::chrono::steady_clock::now() + timeout;

    // The same variable sd-bus reads, checked before it acts on it.
    if (const char* address = ::secure_getenv("DBUS_SYSTEM_BUS_ADDRESS")) {
        if (const std::string entry = NonUnixEntry(address); !entry.empty()) {
            result.error = {EINVAL, {}, Say(Text::InhibitOnlyUnix, {entry})};
            return result;
        }
    }

    // sd_bus_open_system only connects (without blocking) and starts the handshake; the rest
    // happens in the bounded loop below, since sd_bus_call would wait for the handshake with
    // sd-bus's own, much longer, limit.
    sd_bus* raw = nullptr;
    if (const int r = sd_bus_open_system(&raw); r < 0) {
        // The address sd-bus tried, so that the operator sees which socket was missing.
        const char* address = ::secure_getenv("DBUS_SYSTEM_BUS_ADDRESS");
        result.error =
            OsError(-r, Say(Text::InhibitNoBus,
                            {address ? address : "unix:path=/run/dbus/system_bus_socket"}));
        return result;
    }
    const std::unique_ptr<sd_bus, BusCloser> bus(raw);

    sd_bus_message* rawMessage = nullptr;
    int r = sd_bus_message_new_method_call(bus.get(), &rawMessage, LogindName, LogindPath,
                                           LogindManager, "Inhibit");
    const std::unique_ptr<sd_bus_message, MessageUnref> message(rawMessage);
    const std::string whoText(who), whyText(why);
    if (r >= 0)
        r = sd_bus_message_append(message.get(), "ssss", std::string(InhibitWhat).c_str(),
                                  whoText.c_str(), whyText.c_str(),
                                  std::string(InhibitMode).c_str());
    if (r < 0) {
        result.error = OsError(-r, Text::InhibitBuildRequest);
        return result;
    }

    Call call;
    sd_bus_slot* rawSlot = nullptr;
    r = sd_bus_call_async(bus.get(), &rawSlot, message.get(), OnReply, &call,
                          Micros(deadline - std::chrono::steady_clock::now()) + 1);
    // Declared after `bus`, so the pending call is dropped before the connection.
    const std::unique_ptr<sd_bus_slot, SlotUnref> slot(rawSlot);
    if (r < 0) {
        result.error = OsError(-r, Text::InhibitSendRequest);
        return result;
    }

    // Each round either does some work or waits; the deadline ends it in any case.
    while (!call.answered) {
        r = sd_bus_process(bus.get(), nullptr);
        if (call.answered) // first: a lock that arrived must not be dropped on the floor
            break;
        if (r < 0) {
            result.error = OsError(-r, Text::InhibitBusFailed);
            return result;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            result.error =
                OsError(ETIMEDOUT, Say(Text::InhibitNoAnswer, {std::to_string(timeout.count())}));
            return result;
        }
        if (r > 0)
            continue;
        r = sd_bus_wait(bus.get(), Micros(deadline - now));
        if (r < 0 && r != -EINTR) {
            result.error = OsError(-r, Text::InhibitBusFailed);
            return result;
        }
    }
    if (call.fd >= 0) {
        UniqueFd fd(call.fd); // closed even if the hold cannot be made
        result.lock = Inhibitor(Hold(new InhibitHold{std::move(fd)}));
    } else {
        result.error = std::move(call.error);
    }
    return result;
}

} // namespace platform
