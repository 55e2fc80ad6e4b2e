// The trace file on Windows: opened without following a reparse point (a symbolic link or a
// junction is refused, as a symlink is on POSIX), and only when it is a regular disk file.
#include "platform/RegularFile.h"

#include "platform/SystemError.h"
#include "platform/WideText.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <string>

namespace platform {
int OpenRegularFile(const std::string& path, std::string& error) {
    const std::wstring name = Wide(path);
    // A device name (NUL, COM1, CON) is never opened: it is no file on disk.
    const HANDLE h =
        ::CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = path + ": " + SystemErrorText(::GetLastError());
        return -1;
    }
    const auto fail = [&](std::string why) {
        ::CloseHandle(h);
        error = path + ": " + std::move(why);
        return -1;
    };
    if (::GetFileType(h) != FILE_TYPE_DISK)
        return fail("not a regular file (a device or a pipe)");
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag))
        return fail(SystemErrorText(::GetLastError()));
    if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return fail("is a symbolic link or another reparse point");
    if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return fail("not a regular file (a folder)");
    if (!::SetEndOfFile(h))
        return fail(SystemErrorText(::GetLastError()));
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
    if (fd < 0)
        return fail("no descriptor for the file");
    return fd;
}

void CloseFile(int fd) {
    ::_close(fd);
}

} // namespace platform
