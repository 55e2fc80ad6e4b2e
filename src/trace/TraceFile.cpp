#include "trace/TraceFile.h"

#include "protocol/Frames.h"

#include <cerrno>
#include <cstring>

std::string TraceHex(const std::uint8_t* data, std::size_t length, std::size_t shown) {
    std::string text;
    char byte[4];
    for (std::size_t i = 0; i < length && i < shown; ++i) {
        std::snprintf(byte, sizeof byte, i == 0 ? "%02x" : " %02x", data[i]);
        text += byte;
    }
    if (length > shown)
        text += " ... (" + std::to_string(length - shown) + " more)";
    return text;
}

TraceFile::TraceFile(const std::string& path) : m_file(std::fopen(path.c_str(), "w")) {
    if (!m_file)
        m_error = path + ": " + std::strerror(errno);
}

TraceFile::~TraceFile() {
    if (m_file)
        std::fclose(m_file);
}

void TraceFile::Line(const std::string& text) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    std::lock_guard lock(m_mutex);
    if (!m_file)
        return;
    std::fprintf(m_file, "%10.3f %s\n", seconds, text.c_str());
    std::fflush(m_file);
}

void TraceFile::Sent(const std::uint8_t* data, std::size_t length, bool ok) {
    std::string what = DescribeFrame(data, length);
    if (what.empty())
        what = std::to_string(length) + " bytes: " + TraceHex(data, length);
    Line("send " + what + (ok ? "" : " (not sent: no port or write failed)"));
}

void TraceFile::Received(const std::uint8_t* data, std::size_t length, WaitMode mode) {
    if (length == 0) {
        Line(mode == WaitUnlimited
                 ? std::string("recv nothing")
                 : "recv nothing within " + std::to_string(WaitLimit(mode).count()) + " ms");
        return;
    }
    std::string text = "recv " + std::to_string(length) + " bytes: " + TraceHex(data, length);
    // Short replies are the ones the header, block and end frames get.
    if (length <= 2)
        text += std::string(" (") +
                ReplyClassName(ClassifyReply(data, static_cast<std::uint16_t>(length))) + ")";
    Line(text);
}

void TraceFile::Note(const std::string& event) {
    Line(event);
}
