// Opening a file a user names for the program to write (a trace), safely: only a regular file,
// never through a symbolic link (on Windows, a reparse point), never a device.
#pragma once

#include <string>

namespace platform {

// The descriptor of `path`, created if missing and now empty, open for writing (WriteAll), or
// -1 with `error` set to "<path>: why".
int OpenRegularFile(const std::string& path, std::string& error);

// Closes a descriptor OpenRegularFile gave.
void CloseFile(int fd);

} // namespace platform
