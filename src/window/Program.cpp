#include "window/Program.h"

#include "platform/Application.h"
#include "platform/LineWriter.h"
#include "platform/Process.h"
#include "platform/Texts.h"
#include "trace/TraceFile.h"
#include "window/MainWindow.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

using platform::Application;

int ProgramMain(int argc, char** argv) {
    // A reader of stdout or stderr that goes away (`atualiza 2>&1 | tee log`, then Ctrl-C), or a
    // trace past the file size limit, must never end the program from inside a write: the write
    // fails and the update goes on.
    platform::IgnoreWriteSignals();
    static int s_argc = 0; // Qt keeps references to these for the application's life
    s_argc = argc;
    // A support technician's record of the line, as the command line's --trace writes it.
    std::unique_ptr<TraceFile> trace;
    if (const char* path = std::getenv("ATUALIZA_TRACE"); path && *path) {
        trace = std::make_unique<TraceFile>(path);
        if (!trace->ok()) {
            std::fprintf(stderr, "atualiza: ATUALIZA_TRACE %s\n", trace->error().c_str());
            trace.reset();
        }
    }
    try {
        Application.Initialize(s_argc, argv);
        Application.CreateForm(fmMain, nullptr, trace.get());
        Application.Run();
    } catch (const std::exception& e) {
        Application.ShowException(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        Application.ShowException(QString());
    }
    if (trace && !trace->writeError().empty())
        platform::SayOnStderr(
            platform::Say(platform::Text::WindowTraceIncomplete, {trace->writeError()}));
    // Lines still on their way to stderr go out first; a terminal that stays stalled does not
    // keep the program.
    platform::StderrLines().Flush(platform::kLastWordsLimit);
    return 0;
}
