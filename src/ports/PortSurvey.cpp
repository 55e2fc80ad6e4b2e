#include "ports/PortSurvey.h"

#include "platform/Texts.h"
#include "platform/Thread.h"
#include "ports/PortNames.h"

#include <thread>

namespace ports {

struct PortSurvey::State {
    std::vector<std::string> names;
    std::vector<std::string> addresses;
    std::vector<std::size_t> probeOf; // names[i] is answered by probe probeOf[i]
    std::vector<PortError> errors;
    std::vector<std::thread> probes;
};

PortSurvey::PortSurvey(const std::vector<std::string>& names) : m_state(std::make_unique<State>()) {
    State& s = *m_state;
    s.names = names;
    std::vector<std::string> distinct; // what each probe opens
    std::vector<std::string> devices;  // the same, symbolic links followed
    for (const std::string& name : names) {
        const std::string address = ResolvePort(name); // reads the environment
        s.addresses.push_back(address);
        // Two addresses of one device (a link and its target): one probe for both.
        const std::string device = DeviceIdentity(address);
        std::size_t probe = 0;
        while (probe < devices.size() && devices[probe] != device)
            ++probe;
        if (probe == devices.size()) {
            distinct.push_back(address);
            devices.push_back(device);
        }
        s.probeOf.push_back(probe);
    }
    s.errors.resize(distinct.size());
    s.probes.resize(distinct.size()); // stays empty (not joinable) for a name with no device
    for (std::size_t i = 0; i < distinct.size(); ++i) {
        if (distinct[i].empty())
            continue;
        // Each thread writes only its own slot; Wait reads it after the join.
        s.probes[i] = platform::StartThread([&error = s.errors[i], address = distinct[i]] {
            error = OpenSerialPort(address, true).error;
        });
    }
}

PortSurvey::~PortSurvey() {
    for (std::thread& probe : m_state->probes)
        if (probe.joinable())
            probe.join();
}

PortSurvey::Result PortSurvey::Wait(std::size_t index) {
    State& s = *m_state;
    const std::string& name = s.names.at(index);
    const std::string& address = s.addresses[index];
    if (address.empty())
        return {false, address, NoDeviceError(name)};
    std::thread& probe = s.probes[s.probeOf[index]];
    if (probe.joinable())
        probe.join();
    PortError error = s.errors[s.probeOf[index]];
    if (error)
        error.message = name + " (" + address + "): " + error.message;
    return {!error, address, error};
}

PortError NoDeviceError(const std::string& name) {
    return {0, platform::Say(platform::Text::PortNoDevice, {name})};
}

} // namespace ports
