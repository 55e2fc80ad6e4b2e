#include "platform/WindowsNames.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

// Names a trace may be given on Windows: which ones lead to a device or a pipe, known from the
// name alone.
TEST(WindowsNamesTest, DevicesAndPipesAreKnownByTheirName) {
    struct Row {
        std::string_view path;
        bool device;
    };
    const Row rows[] = {
        // Reserved names, in any case, with an extension, a stream, trailing spaces or a folder.
        {"COM1", true},
        {"com9", true},
        {"COM0", true},
        {"COM\xC2\xB9", true},
        {"LPT1", true},
        {"lpt3.log", true},
        {"NUL", true},
        {"nul.txt", true},
        {"NUL:", true},
        {"CON", true},
        {"con ", true},
        {"CON .txt", true},
        {"PRN", true},
        {"AUX.trace.txt", true},
        {"CONIN$", true},
        {"conout$", true},
        {"C:\\logs\\COM1.txt", true},
        {"C:/logs/aux", true},
        {"logs\\nul", true},
        {"C:NUL", true},
        {"..\\PRN.log", true},
        // The device namespace, with either slash.
        {"\\\\.\\COM12", true},
        {"\\\\.\\pipe\\x", true},
        {"//./pipe/x", true},
        {"\\\\.\\PhysicalDrive0", true},
        {"\\\\.", true},
        {"\\\\?\\pipe\\x", true},
        {"\\\\?\\GLOBALROOT\\Device\\Serial0", true},
        {"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\t.txt", true},
        {"\\??\\C:\\t.txt", true},
        // Pipes and mailslots on another machine, or this one by its name.
        {"\\\\localhost\\pipe\\x", true},
        {"\\\\server\\PIPE\\x", true},
        {"//server/mailslot/x", true},
        {"\\\\?\\UNC\\server\\pipe\\x", true},
        // Files.
        {"trace.txt", false},
        {"C:\\Users\\técnico\\relatório.txt", false},
        {"C:\\COM1\\trace.txt", false}, // a folder of that name holds files
        {"COM10", false},
        {"COM1x.txt", false},
        {"console.log", false},
        {"nul2", false},
        {"auxiliar.txt", false},
        {"LPT", false},
        {"\\\\?\\C:\\logs\\t.txt", false},
        {"\\\\?\\UNC\\server\\share\\t.txt", false},
        {"\\\\server\\share\\t.txt", false},
        {"\\\\server\\pipes\\t.txt", false},
        {"/tmp/atualiza-win-e2e.x/trace.txt", false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(platform::NamesNoDiskFile(row.path), row.device) << row.path;
}

} // namespace
