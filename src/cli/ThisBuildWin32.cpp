// No window here: with no command the program prints its usage (window/NoWindowWin32.cpp).
#include "cli/ThisBuild.h"

bool BuildHasWindow() {
    return false;
}
