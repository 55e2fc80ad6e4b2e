/*
 * Yields no port, only an error that carries the path.
 */
#include "platform/SerialPort.h"

namespace platform {

OpenResult OpenTtyPort(const std::string& path, bool) {
    return {nullptr, {0, "tty backend not built yet: " + path}};
}

} // namespace platform
