// The window's first look at the machine's ports, with no Qt: which of COM1..COM8 can be opened,
// the first of them opened on the window's link, and the devices this user may not open. It
// waits on every port it probes, so it runs on the thread that owns the link, never on the
// window's.
#pragma once

#include "link/SerialLink.h"
#include "ports/SerialPort.h"

#include <cstdint>
#include <string>
#include <vector>

struct StartupPorts {
    std::vector<std::string> listed; // the names that opened, in order: the port list
    bool opened = false;             // listed[0] is open on the link at the start speed
    std::vector<std::string> denied; // "address (COMn)": devices this user may not open
};

// Probes COM1..COM8 all at once and opens the first that answers on `link` at `speed` while the
// later ones are still being probed. Every open failure is said on stderr. With no port at
// all, the link is still asked to open nothing, and fails as it must.
StartupPorts SurveyStartupPorts(SerialLink& link, std::uint32_t speed);

// Tells whoever started the tool from a terminal why a port would not open. Any thread.
void ReportOpenFailure(const ports::PortError& error);
