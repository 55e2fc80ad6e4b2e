// What this program has besides the command line, for the text that describes it: on Linux one
// program is the window and the command line (ThisBuild.cpp); on Windows the command line is a
// program of its own, atualiza-cli.exe, on COM ports, and the window is atualiza.exe
// (ThisBuildWin32.cpp).
#pragma once

// Whether `atualiza` with no command opens the window.
bool BuildHasWindow();
