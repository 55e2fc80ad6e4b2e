// Which of several ports lead to a device that opens, found out all at once.
#pragma once

#include "ports/SerialPort.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace ports {

// Probes ports by name (COM1..COM8), all at once, each device on its own thread, so that slow
// or unreachable network ports cost the time of the slowest one, not of their sum. Names that
// resolve to the same address share one probe: probing one device twice at once would find it
// busy. One thread creates, waits on and destroys a survey; the probes themselves touch no
// state of any link.
class PortSurvey {
public:
    struct Result {
        bool opened = false; // the probe opened the device
        std::string address; // what the name resolved to; "" when it names no device
        PortError error;     // why the probe failed, with the name and address
    };

    explicit PortSurvey(const std::vector<std::string>& names); // starts every probe
    ~PortSurvey();                                              // waits for those still running
    PortSurvey(const PortSurvey&) = delete;
    PortSurvey& operator=(const PortSurvey&) = delete;

    // Waits for the probe of names[index] and returns its outcome.
    Result Wait(std::size_t index);

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// The failure of a port name (COM1..COM8) that leads to no device, with the way to give it one.
PortError NoDeviceError(const std::string& name);

} // namespace ports
