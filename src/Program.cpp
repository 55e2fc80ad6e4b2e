/*
 * Initializes the application, creates the main form, then runs it; an exception from these steps
 * is shown to the user.
 */
#include "Program.h"

#include "Main.h"
#include "platform/Application.h"

#include <exception>

using platform::Application;

int ProgramMain(int argc, char** argv) {
    static int s_argc = 0; // Qt keeps references to these for the application's life
    s_argc = argc;
    try {
        Application.Initialize(s_argc, argv);
        Application.CreateForm(fmMain);
        Application.Run();
    } catch (const std::exception& e) {
        Application.ShowException(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        // Not a std::exception, so there is no what() text to pass.
        Application.ShowException(QString());
    }
    return 0;
}
