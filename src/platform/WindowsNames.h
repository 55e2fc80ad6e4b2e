// Which names Windows opens as something other than a file on disk. Pure text, on every system,
// so that the Windows build can refuse such a name before it opens anything: opening COM1 alone
// raises its control lines, and opening a pipe lets its server act as the user.
#pragma once

#include <string_view>

namespace platform {

// Whether Windows takes `path` (UTF-8, '\' or '/' between folders) for a device, a pipe or a
// mailslot rather than a file: a reserved device name as the last part, with or without an
// extension or a folder before it (NUL, com1.txt, C:\logs\AUX.log, "CON "), anything in the
// device namespace (\\.\COM12, \\.\pipe\x, \\?\GLOBALROOT\...; \\?\C:\... and \\?\UNC\... are
// files), and a pipe or mailslot on any machine (\\host\pipe\x).
bool NamesNoDiskFile(std::string_view path);

} // namespace platform
