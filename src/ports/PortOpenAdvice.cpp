// A local port's fixes on Linux: permissions by group, and the programs that grab adapters. A
// stale lock has none here: its own text names the process and the command that removes it.
#include "ports/PortOpenAdvice.h"

#include "ports/PortsSystem.h"

#include <cerrno>

namespace ports::system {

std::span<const LocalFix> LocalPortFixes() {
    using platform::Text;
    static constexpr LocalFix kFixes[] = {
        {EACCES, Text::FixJoinDialout}, {EPERM, Text::FixJoinDialout}, {EBUSY, Text::FixBusyLinux},
        {ENOENT, Text::FixDeviceGone},  {ENODEV, Text::FixDeviceGone}, {ENXIO, Text::FixDeviceGone},
        {EIO, Text::FixDeviceGone},
    };
    return kFixes;
}

DeniedBoxWords DeniedPortsWords() {
    DeniedBoxWords words;
    words.heading = "Sem permissão para abrir a porta serial:";
    words.advice = "Inclua o usuário no grupo dialout\r\n"
                   "(sudo adduser $USER dialout),\r\n"
                   "depois saia da sessão e entre de novo.";
    return words;
}

} // namespace ports::system
