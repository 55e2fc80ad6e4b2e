// A local port's fixes on Windows. The port backends give the errno nearest to the system's
// error (ports/Win32Port.cpp); the detail keeps the system's own text.
#include "ports/PortOpenAdvice.h"

#include "ports/PortsSystem.h"

#include <cerrno>

namespace ports::system {

std::span<const LocalFix> LocalPortFixes() {
    using platform::Text;
    static constexpr LocalFix kFixes[] = {
        {EACCES, Text::FixBusyWindows},       {EPERM, Text::FixBusyWindows},
        {EBUSY, Text::FixBusyWindows},        {ENOENT, Text::FixNoSuchPortWindows},
        {ENODEV, Text::FixNoSuchPortWindows}, {ENXIO, Text::FixNoSuchPortWindows},
        {EIO, Text::FixNoSuchPortWindows},    {ENOTTY, Text::FixNotSerialPort},
    };
    return kFixes;
}

DeniedBoxWords DeniedPortsWords() {
    // Windows refuses a COM port another program holds with "access denied".
    DeniedBoxWords words;
    words.heading = "A porta serial está em uso por outro programa:";
    words.advice = "Feche o programa que a está usando\r\n"
                   "(um terminal, o driver da impressora,\r\n"
                   "outra cópia do atualiza) e abra o\r\n"
                   "atualiza de novo.";
    return words;
}

} // namespace ports::system
