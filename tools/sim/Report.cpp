/*
 * Gathers named lists and single values into one JSON object and puts it on disk. flush() builds
 * the object through toJson(), then goes one of three ways: nothing for an empty path, a direct
 * write into a device or pipe, or a temporary file renamed over the target. Its result is the
 * error text.
 */
#include "Report.h"

#include <QJsonDocument>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sim {

QJsonObject Report::toJson() const {
    QJsonObject root;
    for (const auto& [key, list] : m_lists)
        root.insert(QString::fromStdString(key), list);
    // Fields go in after the lists, so a field with the same key as a list replaces it in the
    // output.
    for (const auto& [key, value] : m_fields)
        root.insert(QString::fromStdString(key), value);
    return root;
}

std::string Report::flush() const {
    if (m_path.empty())
        return {};
    const QByteArray text = QJsonDocument(toJson()).toJson(QJsonDocument::Indented);
    struct stat there {};
    if (::lstat(m_path.c_str(), &there) == 0 && !S_ISREG(there.st_mode) &&
        !S_ISLNK(there.st_mode)) {
        // A rename would put a file where the device or the pipe was (as root, even /dev/null):
        // written into as it is, without waiting for a reader that is not there.
        const int fd = ::open(m_path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            return m_path + ": " + std::strerror(errno);
        const ssize_t n = ::write(fd, text.constData(), static_cast<std::size_t>(text.size()));
        const int writeErrno = errno;
        ::close(fd);
        if (n != text.size())
            return m_path + ": " + (n < 0 ? std::strerror(writeErrno) : "written in part");
        return {};
    }
    const std::string temporary = m_path + ".tmp";
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    if (file == nullptr)
        return temporary + ": " + std::strerror(errno);
    const bool written = std::fwrite(text.constData(), 1, static_cast<std::size_t>(text.size()),
                                     file) == static_cast<std::size_t>(text.size());
    // Saved before fclose, which can overwrite it. The close counts as part of the write because
    // buffered bytes may reach the system only there.
    const int writeErrno = errno;
    if (std::fclose(file) != 0 || !written)
        return temporary + ": " + std::strerror(written ? errno : writeErrno);
    if (std::rename(temporary.c_str(), m_path.c_str()) != 0)
        return m_path + ": " + std::strerror(errno);
    return {};
}

} // namespace sim
