// The trace file on Windows: opened without following a reparse point (a symbolic link or a
// junction is refused, as a symlink is on POSIX), only when its name is no device or pipe, and
// kept only when it is a regular disk file.
#include "platform/RegularFile.h"

#include "platform/SystemError.h"
#include "platform/Texts.h"
#include "platform/WideText.h"
#include "platform/WindowsNames.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <string>

namespace platform {
int OpenRegularFile(const std::string& path, std::string& error) {
    // A device or a pipe is refused by its name, before anything opens it: opening COM1 raises
    // its control lines, and a pipe's server could act as the user.
    if (NamesNoDiskFile(path)) {
        error = Say(Text::FileNotRegular, {path, Say(Text::FileKindDeviceOrPipe)});
        return -1;
    }
    const std::wstring name = Wide(path);
    // Whatever the name leads to after all (a link the name check cannot see), a pipe's server
    // may only identify the user, never act as them; the kind is checked before any write.
    const HANDLE h =
        ::CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | SECURITY_SQOS_PRESENT |
                          SECURITY_IDENTIFICATION,
                      nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = path + ": " + SystemErrorText(::GetLastError());
        return -1;
    }
    const auto fail = [&](std::string why) {
        ::CloseHandle(h);
        error = std::move(why);
        return -1;
    };
    if (::GetFileType(h) != FILE_TYPE_DISK)
        return fail(Say(Text::FileNotRegular, {path, Say(Text::FileKindDeviceOrPipe)}));
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag))
        return fail(path + ": " + SystemErrorText(::GetLastError()));
    if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return fail(Say(Text::FileIsReparsePoint, {path}));
    if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return fail(Say(Text::FileNotRegular, {path, Say(Text::FileKindFolder)}));
    if (!::SetEndOfFile(h))
        return fail(path + ": " + SystemErrorText(::GetLastError()));
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
    if (fd < 0)
        return fail(Say(Text::FileNoDescriptor, {path}));
    return fd;
}

void CloseFile(int fd) {
    ::_close(fd);
}

} // namespace platform
