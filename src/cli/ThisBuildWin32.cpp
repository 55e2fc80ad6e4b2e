// No window in this program (atualiza-cli.exe; the window is atualiza.exe): with no command it
// prints its usage (window/NoWindowWin32.cpp).
#include "cli/ThisBuild.h"

bool BuildHasWindow() {
    return false;
}
