// The window program on Windows (atualiza.exe, a program of the window subsystem: started from
// Explorer or the Start menu it opens no console). The command line is atualiza-cli.exe; words
// given to this one are refused with a box that says so, since this program has no console to
// write its answers to.
#include "window/Program.h"

#include "platform/Desktop.h"
#include "platform/Process.h"
#include "platform/Signals.h"
#include "trace/TraceFile.h"
#include "update/ExitCodes.h"
#include "window/MainWindowWin32.h"

#include <windows.h>

#include <commctrl.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr char kNoWordsHere[] = "Este programa é a janela do atualiza e não recebe parâmetros.\r\n"
                                "Para a linha de comando, use atualiza-cli.exe.";

// What reaches the entry point is said in a box titled as the program, and the program ends.
void ShowException(const std::string& what) {
    platform::ShowDesktopBox(nullptr, what, "atualiza", MB_OK | MB_ICONERROR);
}

} // namespace

int ProgramMain(int /*argc*/, char** /*argv*/) {
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
    ::InitCommonControlsEx(&controls);
    // A support technician's record of the line, as the command line's --trace writes it.
    std::unique_ptr<TraceFile> trace;
    if (const char* path = std::getenv("ATUALIZA_TRACE"); path && *path) {
        trace = std::make_unique<TraceFile>(path);
        if (!trace->ok())
            trace.reset();
    }
    try {
        if (!TfmMain::RegisterWindowClass(instance))
            throw std::runtime_error("the window's class could not be registered");
        TfmMain window(instance, trace.get());
        window.Show();
        MSG message{};
        while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
            if (!window.TakesInput(message))
                continue;
            // Tab and the arrow keys move between the controls, as in a dialog.
            if (::IsDialogMessageW(window.Handle(), &message))
                continue;
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        }
        TfmMain::RethrowFromHandlers(); // the window goes first, then the box says why
    } catch (const std::exception& e) {
        ShowException(e.what());
    } catch (...) {
        ShowException(std::string());
    }
    return 0;
}

int main(int argc, char** argv) {
    platform::OpenStandardStreams();
    platform::TakeStops();
    const std::vector<std::string> words = platform::ProgramWords(argc, argv);
    if (!words.empty()) {
        platform::ShowDesktopBox(nullptr, kNoWordsHere, "atualiza", MB_OK | MB_ICONWARNING);
        return kExitUsage; // as the command line's own usage error
    }
    return ProgramMain(argc, argv);
}
