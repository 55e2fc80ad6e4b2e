#include "cli/ThisBuild.h"

bool BuildHasWindow() {
    return true;
}
