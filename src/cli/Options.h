// The command line's words: `atualiza probe|update --port P [options]`. Pure parsing: no I/O.
#pragma once

#include "update/ExitCodes.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class Command { Help, Version, Probe, Update };

// The word of a command that runs against printers: "probe" or "update" (the others: "help",
// "version").
std::string_view CommandName(Command command);
// The command a word names: probe or update only.
std::optional<Command> CommandNamed(std::string_view word);

struct Options {
    Command command = Command::Help;
    std::vector<std::string> ports; // --port, in the order given
    bool all = false; // --all: every COMn (update: every one where a supported printer answers)
    std::chrono::seconds wait{10}; // --wait: how long CTS may stay off
    // --deadline: a run not confirmed this long after its start gives up (outcome stopped);
    // 0, the default: no deadline. It never applies once the update is confirmed.
    std::chrono::seconds deadline{0};
    bool yes = false;       // --yes: answer the confirmation
    bool reinstall = false; // --reinstall: update a printer that is already current
    bool json = false;      // --json: one JSON object per line on stdout
    std::string trace;      // --trace FILE
};

struct ParseResult {
    std::optional<Options> options; // empty on a usage error
    std::string error;              // what is wrong, for stderr
};

// `args` are the words after the program's name. The first one is the command.
ParseResult ParseOptions(const std::vector<std::string>& args);

// The words that start the window: none, or only Qt's own single-dash options with their values
// (-platform xcb, -display :1, -style=fusion, -reverse). Anything else is the command line,
// where a word that is no command is a usage error: a script never meets a window.
bool StartsWindow(const std::vector<std::string>& args);

// Several printers: one worker process per port.
inline bool ManyPrinters(const Options& o) {
    return o.all || o.ports.size() > 1;
}

// The usage lines, for --help and after a usage error.
std::string UsageText();
// What stderr gets on a usage error: the reason `error`, the usage, and where the options are.
std::string UsageErrorText(const std::string& error);
// The text of --help.
std::string HelpText();

// The one line of --version: the tool's version, the image's version, and a test build says so.
std::string ToolVersionLine();
