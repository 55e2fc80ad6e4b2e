/*
 * Gives fixed answers for the build whose one program also has the window.
 */
#include "cli/ThisBuild.h"

bool BuildHasWindow() {
    return true;
}

const char* CommandName() {
    return "atualiza";
}
