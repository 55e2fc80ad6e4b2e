// Where the X11 tests keep their screenshots and the program's output, and how they read it back.
// Header only: ATUALIZA_BINARY_DIR is the test program's own definition.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

inline std::string OutputDir() {
    const std::string dir = ATUALIZA_BINARY_DIR "/tests/window_x11/output";
    std::filesystem::create_directories(dir);
    return dir;
}

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}
