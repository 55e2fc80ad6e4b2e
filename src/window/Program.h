// The program's entry sequence, callable from main() and from end-to-end tests.
#pragma once

// Initialises the application, creates the main window and runs it until the application ends.
// An exception that reaches here is shown in a box. Always returns 0.
int ProgramMain(int argc, char** argv);
