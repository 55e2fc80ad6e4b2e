#include "ports/SerialPort.h"

#include "ports/PortNames.h"

namespace ports {

OpenResult OpenSerialPort(const std::string& address, bool probeOnly) {
    if (address.empty())
        return {nullptr, {0, "no device for this port"}};
    if (address.rfind(kRfc2217Scheme, 0) == 0)
        return OpenRfc2217Port(address.substr(kRfc2217Scheme.size()), probeOnly);
    if (IsDevicePath(address))
        return OpenTtyPort(address, probeOnly);
    return {nullptr, {0, "not a device path or rfc2217:// address: " + address}};
}

} // namespace ports
