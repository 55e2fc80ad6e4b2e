// What this build has besides the command line, for the text that describes it: the Linux build
// has the window (ThisBuild.cpp); the Windows build is the command line alone, on COM ports
// (ThisBuildWin32.cpp).
#pragma once

// Whether `atualiza` with no command opens the window.
bool BuildHasWindow();
