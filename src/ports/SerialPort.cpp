/*
 * Chooses the network or tty backend from the address's form alone, and rejects an address that
 * fits neither.
 */
#include "ports/SerialPort.h"

#include "platform/Texts.h"

#include "ports/PortNames.h"

namespace ports {

OpenResult OpenSerialPort(const std::string& address, bool probeOnly) {
    if (address.empty())
        return {nullptr, {0, platform::Say(platform::Text::PortNoDeviceHere)}};
    // Searching back from position 0 can match only a prefix, so the scheme is not found further
    // in.
    if (address.rfind(kRfc2217Scheme, 0) == 0)
        return OpenRfc2217Port(address.substr(kRfc2217Scheme.size()), probeOnly);
    if (IsDevicePath(address))
        return OpenTtyPort(address, probeOnly);
    // The error number stays 0 because no system call has failed.
    return {nullptr, {0, platform::Say(platform::Text::PortNotAnAddress, {address})}};
}

} // namespace ports
