#include "platform/SerialPort.h"

namespace platform {

OpenResult OpenRfc2217Port(const std::string& hostPort, bool) {
    return {nullptr, {0, "rfc2217 backend not built yet: " + hostPort}};
}

} // namespace platform
