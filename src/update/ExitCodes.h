// The process's exit codes, one per kind of outcome, so that a script can tell them apart. The
// command line always ends with one; the window ends with one when its transfer had to finish
// without it (the display went away).
#pragma once

enum ExitCode : int {
    kExitOk = 0,            // updated; already current and not reinstalled; probe: printer found
    kExitInternal = 1,      // the tool itself failed (a bug, out of memory)
    kExitUsage = 2,         // the command line is wrong
    kExitNoPrinter = 3,     // no supported printer answered, or the port cannot be opened
    kExitRefused = 4,       // below the oldest version, declined, or a test build's image
    kExitTryAgain = 5,      // "Tente novamente!": no reply to a query or to the update-mode command
    kExitTransferError = 6, // the transfer began and failed ("Erro ao transferir arquivo [n].")
};
