#include "cli/Options.h"

#include "cli/ThisBuild.h"
#include "firmware/FirmwareImage.h"
#include "ports/PortNames.h"

#include <algorithm>
#include <charconv>

namespace {

constexpr long kLongestWait = 24 * 3600; // --wait beyond a day is a typo

bool ParseSeconds(const std::string& text, std::chrono::seconds& out) {
    long value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || value < 0 || value > kLongestWait)
        return false;
    out = std::chrono::seconds(value);
    return true;
}

} // namespace

std::string_view CommandName(Command command) {
    switch (command) {
    case Command::Probe:
        return "probe";
    case Command::Update:
        return "update";
    case Command::Help:
        return "help";
    case Command::Version:
        break;
    }
    return "version";
}

std::optional<Command> CommandNamed(std::string_view word) {
    for (Command c : {Command::Probe, Command::Update})
        if (CommandName(c) == word)
            return c;
    return std::nullopt;
}

bool StartsWindow(const std::vector<std::string>& args) {
    // Qt's own options, single dash, that QApplication takes out of the arguments itself.
    static const std::vector<std::string> kWithValue = {"-platform",      "-platformpluginpath",
                                                        "-platformtheme", "-plugin",
                                                        "-qmljsdebugger", "-display",
                                                        "-geometry",      "-qwindowgeometry",
                                                        "-qwindowicon",   "-qwindowtitle",
                                                        "-icon",          "-title",
                                                        "-name",          "-session",
                                                        "-style",         "-stylesheet",
                                                        "-fontengine"};
    static const std::vector<std::string> kAlone = {"-reverse", "-widgetcount", "-nograb",
                                                    "-dograb",  "-sync",        "-testability"};
    auto among = [](const std::vector<std::string>& list, const std::string& word) {
        return std::find(list.begin(), list.end(), word) != list.end();
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (among(kAlone, a))
            continue;
        if (among(kWithValue, a) && i + 1 < args.size()) {
            ++i;
            continue;
        }
        // -style=fusion, -stylesheet=file.qss
        if (const auto eq = a.find('=');
            eq != std::string::npos && among(kWithValue, a.substr(0, eq)))
            continue;
        return false;
    }
    return true;
}

ParseResult ParseOptions(const std::vector<std::string>& args) {
    Options o;
    if (args.empty())
        return {std::nullopt, "no command: probe or update"};
    const std::string& command = args[0];
    if (command == "help" || command == "--help" || command == "-h")
        return {o, {}};
    if (command == "--version") {
        o.command = Command::Version;
        return {o, {}};
    }
    if (const std::optional<Command> named = CommandNamed(command))
        o.command = *named;
    else if (std::any_of(args.begin(), args.end(),
                         [](const std::string& a) { return CommandNamed(a).has_value(); }))
        return {std::nullopt, "the command comes first: atualiza probe|update [options]"};
    else
        return {std::nullopt, "unknown command '" + command + "': probe or update"};

    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        // A value that starts with '-' is the next option, not a port or a file: "./-x" is a
        // file of that name.
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size() || args[i + 1].rfind('-', 0) == 0)
                return false;
            out = args[++i];
            return true;
        };
        std::string v;
        if (a == "--help" || a == "-h") {
            o.command = Command::Help;
            return {o, {}};
        } else if (a == "--port" || a == "-p") {
            if (!value(v) || v.empty())
                return {std::nullopt, a + " needs a port: COM1..COM8, a device path or "
                                          "rfc2217://host:port"};
            o.ports.push_back(v);
        } else if (a == "--wait") {
            if (!value(v) || !ParseSeconds(v, o.wait))
                return {std::nullopt, "--wait needs a number of seconds"};
        } else if (a == "--deadline") {
            if (!value(v) || !ParseSeconds(v, o.deadline))
                return {std::nullopt, "--deadline needs a number of seconds"};
        } else if (a == "--trace") {
            if (!value(v) || v.empty())
                return {std::nullopt, "--trace needs a file (./-name for one that starts with -)"};
            o.trace = v;
        } else if (a == "--yes" || a == "-y") {
            o.yes = true;
        } else if (a == "--reinstall") {
            o.reinstall = true;
        } else if (a == "--all") {
            o.all = true;
        } else if (a == "--json") {
            o.json = true;
        } else {
            return {std::nullopt, "unknown option '" + a + "'"};
        }
    }
    if (o.all && !o.ports.empty())
        return {std::nullopt, "--all or --port, not both"};
    if (o.ports.empty() && !o.all)
        return {std::nullopt, "--port is required (or --all)"};
    for (std::size_t i = 0; i < o.ports.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (o.ports[i] == o.ports[j])
                return {std::nullopt, "--port " + o.ports[i] + " is given twice"};
    // Many workers cannot share one terminal's questions.
    if (o.command == Command::Update && ManyPrinters(o) && !o.yes)
        return {std::nullopt, "several printers at once need --yes"};
    if (o.command == Command::Probe && (o.yes || o.reinstall))
        return {std::nullopt, "--yes and --reinstall belong to update"};
    return {o, {}};
}

std::string UsageText() {
    constexpr std::string_view kCommands =
        R"(atualiza probe  --port P [--wait S] [--deadline S] [--json] [--trace FILE]
       atualiza update --port P [--yes] [--reinstall] [--wait S] [--deadline S] [--json]
                       [--trace FILE]
       atualiza --help | --version
)";
    if (!BuildHasWindow())
        return "Usage: " + std::string(kCommands);
    return "Usage: atualiza                      the window (Qt's own options such as -platform "
           "xcb too)\n       " +
           std::string(kCommands);
}

std::string HelpText() {
    constexpr std::string_view kCommandsBesideTheWindow =
        R"(probe    finds the printer on port P as the window does (RTS pulse, waits for CTS, two
         identify commands, version query; up to six attempts) and prints its version,
         identity and the transfer speed it asks for.
update   identifies the printer the same way, then updates its firmware. Every question and
         message of the window becomes a line, prefixed with its caption.
)";
    constexpr std::string_view kCommandsAlone =
        R"(probe    finds the printer on port P (RTS pulse, waits for CTS, two identify commands,
         version query; up to six attempts) and prints its version, identity and the
         transfer speed it asks for.
update   identifies the printer the same way, then updates its firmware. Every question and
         message becomes a line, prefixed with its caption.
)";
    const bool window = BuildHasWindow();
    std::string text = UsageText() + "\n";
    text += window ? kCommandsBesideTheWindow : kCommandsAlone;
    text += "\n";
    // What a port may be is the system's to say.
    const char* lead = "  -p, --port P     ";
    for (const std::string_view line : ports::PortFormsHelp()) {
        text += lead;
        text += line;
        text += "\n";
        lead = "                   ";
    }
    text +=
        R"(      --all        COM1..COM8 at once instead of --port, one worker process per port
                   (update: where a supported printer answers); --port may also be repeated
      --wait S     give up when CTS stays off this many seconds (default 10): the printer
                   seems to be off or unplugged
      --deadline S give up when the update is not confirmed this many seconds after the
                   start (outcome stopped, exit 4, nothing sent to switch the printer);
                   never once it is confirmed. 0, the default: no deadline
  -y, --yes        answer "Confirma atualização?" with yes; without a terminal the update
                   is declined unless this is given
      --reinstall  also update a printer that already has this version (with --yes, or
                   asked on a terminal); without it such a printer is left alone, exit 0
      --json       one JSON object per line on stdout (events detected, box, progress,
                   result); nothing is asked
      --trace FILE every frame sent and reply received, with times, for support
  -h, --help       this text
      --version    the tool's version and the firmware version it carries, one line

Exit codes:
  0  updated; already current (not reinstalled); probe: a supported printer answered
  1  the tool itself failed, or its output could not be written; several printers: a
     worker crashed before its confirmation
  2  the command line is wrong
  3  no supported printer answered, or the port cannot be opened
  4  refused: version below 02.10.00, the confirmation declined, or a test build;
     stopped before the confirmation (--deadline passed, stdout closed; several
     printers: a stop)
  5  "Tente novamente!": the printer did not answer a query or the update-mode command
     (after the latter it may be in its update mode: switch it off and on)
  6  the transfer failed ("Erro ao transferir arquivo [n]."; n in the JSON result), or the
     port could not be reopened at the transfer speed; several printers: a worker died
     after its confirmation
)";
    if (window)
        text += "\nThe window writes the same trace as --trace when ATUALIZA_TRACE=FILE is set.\n";
    return text;
}

std::string ToolVersionLine() {
    std::string line =
        std::string("atualiza ") + ATUALIZA_VERSION + ", firmware " + std::string(TargetVersion);
    if (FirmwareIsPlaceholder)
        line += ", test build (emulator only)";
    return line + "\n";
}
