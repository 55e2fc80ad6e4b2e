// How one printer's run ended: one type from the update procedure to whatever reports it (the
// command line's result line and exit code, the window's exit code), with its names and exit
// codes in one table.
#pragma once

#include "update/ExitCodes.h"

#include <optional>
#include <string_view>

enum class Outcome {
    // What the update procedure ends with.
    Updated,        // box 12
    AlreadyCurrent, // box 1 answered No: nothing sent
    Declined,       // box 3 answered No: nothing sent
    TooOld,         // box 2: nothing sent
    TestImage,      // box 13: this copy carries the test image; nothing sent
    TryAgain,       // box 4 or 5; the program keeps running
    TransferError,  // boxes 6-11, 14 (reopen), 15 and 16: the program ends
    // The command line's own: the update procedure never ends with these.
    Found,     // probe: a supported printer answered
    NoPrinter, // no supported printer answered, or CTS stayed off
    PortError, // the port cannot be opened
    NoDevice,  // many printers: a COMn with no device gets no worker
    Crashed,   // many printers: a worker ended without a result its exit status agrees with
    Stopped,   // gave up before its confirmation: --deadline, its reader gone, or a stop
};

// The exit code of a process whose run ended with `outcome` (Crashed: 1; after the confirmation
// the fleet makes it 6).
int ExitCodeOf(Outcome outcome);
// The outcome's name in the command line's output ("updated", "transfer-error"), and back.
std::string_view OutcomeName(Outcome outcome);
std::optional<Outcome> OutcomeNamed(std::string_view name);
