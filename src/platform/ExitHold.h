// Keeps exit() from ending the process under a running transfer. A library may call exit() from
// deep inside when the world around it goes away (Qt's X11 backend does when the display
// connection breaks: a logout, a dropped ssh -X, xkill); exit() would then run the static
// destructors while the update's thread still uses the objects they tear down.
//
// While a hold is set, an exit() from any thread runs the hold's function instead: it lets the
// transfer finish and returns the status the process then ends with, by _exit(), with no static
// destructors. Without a hold, exit() is left alone.
//
// Threads: Set and Clear on one thread (the face's); the hold's function runs on the thread that
// called exit().
#pragma once

#include <functional>

namespace platform {

// Sets the hold (replacing one already set). `finish` must stay callable until Clear.
void SetExitHold(std::function<int()> finish);
// Lets exit() behave as usual again.
void ClearExitHold();

} // namespace platform
