#include "window/Program.h"

#include "platform/Application.h"
#include "trace/TraceFile.h"
#include "window/MainWindow.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

using platform::Application;

int ProgramMain(int argc, char** argv) {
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
        std::fprintf(stderr, "atualiza: ATUALIZA_TRACE %s: the trace is incomplete\n",
                     trace->writeError().c_str());
    return 0;
}
