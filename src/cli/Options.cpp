/*
 * Tells a window start from a command line, turns the latter into checked Options, and builds the
 * usage, help and version texts. ParseOptions takes the command from the first word, reads the
 * options in one pass from left to right, and checks how they fit together only after that pass.
 * The first problem found ends it with a message and no Options. The texts are returned as
 * strings, and writing them out is left to the caller.
 */
#include "cli/Options.h"

#include "cli/ThisBuild.h"
#include "firmware/FirmwareImage.h"
#include "platform/Texts.h"
#include "ports/PortNames.h"

#include <algorithm>
#include <charconv>

namespace {

using platform::Say;
using platform::Text;

constexpr long kLongestWait = 24 * 3600; // --wait beyond a day is a typo

// from_chars takes no leading blank or plus sign and stops at the first character that is no
// digit, so ptr != end is what refuses "10s"; an empty text fails through ec. Both 0 and 86400 are
// accepted. On a failure out is left alone.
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

// Compares with CommandName, so the words are spelled in one place. A new command that runs
// against printers has to join this list, or ParseOptions takes its word for an unknown one.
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
    // Each word must be accounted for, and the first that is not settles the answer as false. With
    // no words the loop does not run and the window starts.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (among(kAlone, a))
            continue;
        // The value is skipped unseen, whatever it looks like. Such an option as the last word has
        // no value to skip; it falls through to the test for '=' and ends in false.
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
        return {std::nullopt, Say(Text::UsageNoCommand)};
    const std::string& command = args[0];
    // Settled before CommandNamed is asked, since that does not know these words and they would
    // end as a usage error. o still holds its default command, Help.
    if (command == "help" || command == "--help" || command == "-h")
        return {o, {}};
    if (command == "--version") {
        o.command = Command::Version;
        return {o, {}};
    }
    // Three ways on: the first word is a command; it is not, but a later word is, so the order is
    // the complaint, as in "--port COM3 probe"; or no word is, and the first one is reported as
    // unknown.
    if (const std::optional<Command> named = CommandNamed(command))
        o.command = *named;
    else if (std::any_of(args.begin(), args.end(),
                         [](const std::string& a) { return CommandNamed(a).has_value(); }))
        return {std::nullopt, Say(Text::UsageCommandFirst, {CommandName()})};
    else
        return {std::nullopt, Say(Text::UsageUnknownCommand, {command})};

    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        // A value that starts with '-' is the next option, not a port or a file: "./-x" is a
        // file of that name.
        auto value = [&](std::string& out) {
            // i moves only when a value is taken, and the loop's own ++i then steps past it. rfind
            // at position 0 is a starts-with test, so "--wait -5" fails here, before ParseSeconds
            // sees it.
            if (i + 1 >= args.size() || args[i + 1].rfind('-', 0) == 0)
                return false;
            out = args[++i];
            return true;
        };
        std::string v;
        if (a == "--help" || a == "-h") {
            // Returned before the checks below the loop, so "probe --help" needs no port. A bad
            // option to its left is still reported first.
            o.command = Command::Help;
            return {o, {}};
        } else if (a == "--port" || a == "-p") {
            if (!value(v) || v.empty())
                return {std::nullopt, Say(Text::UsagePortNeedsValue, {a})};
            // Ports add up over repeats, while --wait, --deadline or --trace given again replaces
            // the earlier value.
            o.ports.push_back(v);
        } else if (a == "--wait") {
            if (!value(v) || !ParseSeconds(v, o.wait))
                return {std::nullopt, Say(Text::UsageNeedsSeconds, {a})};
        } else if (a == "--deadline") {
            if (!value(v) || !ParseSeconds(v, o.deadline))
                return {std::nullopt, Say(Text::UsageNeedsSeconds, {a})};
        } else if (a == "--trace") {
            if (!value(v) || v.empty())
                return {std::nullopt, Say(Text::UsageTraceNeedsFile)};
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
            return {std::nullopt, Say(Text::UsageUnknownOption, {a})};
        }
    }
    // After this check and the next, a run has either --all or at least one port, but not both.
    if (o.all && !o.ports.empty())
        return {std::nullopt, Say(Text::UsageAllOrPort)};
    if (o.ports.empty() && !o.all)
        return {std::nullopt, Say(Text::UsagePortRequired)};
    // Ports are compared as typed, character for character, each with those before it.
    for (std::size_t i = 0; i < o.ports.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (o.ports[i] == o.ports[j])
                return {std::nullopt, Say(Text::UsagePortTwice, {o.ports[i]})};
    // Many workers cannot share one terminal's questions.
    if (o.command == Command::Update && ManyPrinters(o) && !o.yes)
        return {std::nullopt, Say(Text::UsageManyNeedYes)};
    // Refused, not ignored: these two belong to an update.
    if (o.command == Command::Probe && (o.yes || o.reinstall))
        return {std::nullopt, Say(Text::UsageYesIsUpdates)};
    return {o, {}};
}

std::string UsageText() {
    // Only a build with a window offers it.
    const std::string name = CommandName();
    // The last argument is a run of blanks as wide as the name, so that a further line can be
    // indented to match.
    return Say(Text::Usage, {BuildHasWindow() ? Say(Text::UsageWindow) : std::string(), name,
                             std::string(name.size(), ' ')});
}

std::string UsageErrorText(const std::string& error) {
    return "atualiza: " + error + "\n" + UsageText() + Say(Text::UsageSeeHelp, {CommandName()}) +
           "\n";
}

std::string HelpText() {
    const bool window = BuildHasWindow();
    std::string text = UsageText() + "\n";
    text += Say(window ? Text::HelpCommandsWindow : Text::HelpCommandsAlone);
    text += "\n";
    // What a port may be is the system's to say.
    const char* lead = "  -p, --port P     ";
    // lead names the option on the first line only; the blanks that replace it are as wide, so
    // further forms line up beneath. Change the two together.
    for (const std::string& line : ports::PortFormsHelp()) {
        text += lead;
        text += line;
        text += "\n";
        lead = "                   ";
    }
    text += Say(Text::HelpOptions);
    if (window)
        text += Say(Text::HelpTraceWindow);
    return text;
}

std::string ToolVersionLine() {
    std::string line = Say(Text::VersionLine, {ATUALIZA_VERSION, TargetVersion});
    // The newline waits until after this, so the mark of a test build stays on the same line.
    if (FirmwareIsPlaceholder)
        line += Say(Text::VersionTestBuild);
    return line + "\n";
}
