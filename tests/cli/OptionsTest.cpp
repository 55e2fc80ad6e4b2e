// The command line's words: what parses, what is refused, and which words start it at all.
#include "cli/Options.h"
#include "cli/Fleet.h"
#include "cli/Output.h"

#include <gtest/gtest.h>

#include <set>
#include <sys/wait.h>

namespace {

// One table drives ParseOptions over accepted and refused command lines, then single calls check
// the parsed values and the defaults. A parse gives either options or an error text, so each row
// states which of the two to expect.
TEST(OptionsTest, ParsesTheCommandsAndRefusesWhatIsWrong) {
    struct Row {
        std::vector<std::string> args;
        bool ok;
        // Only a fragment of the message, so the wording around it may change. The messages are
        // Portuguese and compared byte for byte, so accents here must be encoded as they are in
        // the parser.
        const char* errorHas; // for a refusal
    };
    // Several rows come in pairs that pin one rule from both sides. An update of one port parses
    // without --yes, but two ports or --all need it, while probe --all does not. --help lifts the
    // demand for a port. A trace file whose name starts with a dash can still be given as "./-x",
    // because the word itself then starts with a dot.
    const Row rows[] = {
        {{"probe", "--port", "COM1"}, true, ""},
        {{"update", "-p", "/dev/ttyUSB0", "--yes", "--reinstall", "--json"}, true, ""},
        {{"update", "--port", "rfc2217://h:2217", "--wait", "3", "--trace", "t.txt"}, true, ""},
        {{"update", "--help"}, true, ""},
        {{"probe"}, false, "--port é obrigatório"},
        {{"probe", "--all", "--json"}, true, ""},
        {{"update", "--all", "--yes"}, true, ""},
        {{"update", "--port", "COM1", "--port", "COM2", "--yes"}, true, ""},
        {{"update", "--all"}, false, "precisam de --yes"},
        {{"update", "--port", "COM1", "--port", "COM2"}, false, "precisam de --yes"},
        {{"probe", "--all", "--port", "COM1"}, false, "não os dois"},
        {{"probe", "--port", "COM1", "--port", "COM1"}, false, "foi dado duas vezes"},
        {{"probe", "--port"}, false, "precisa de uma porta"},
        {{"probe", "--port", "COM1", "--wait", "-1"}, false, "segundos"},
        {{"probe", "--port", "COM1", "--wait", "3s"}, false, "segundos"},
        {{"update", "--port", "COM1", "--deadline", "x"}, false, "--deadline"},
        {{"update", "--port", "COM1", "--deadline"}, false, "--deadline"},
        {{"probe", "--port", "COM1", "--yes"}, false, "são opções do update"},
        {{"update", "--port", "COM1", "--force"}, false, "opção desconhecida '--force'"},
        {{"flash", "--port", "COM1"}, false, "comando desconhecido"},
        {{"updte", "--port", "COM1", "--yes"}, false, "comando desconhecido 'updte'"},
        {{"--json", "probe", "--port", "COM1"}, false, "o comando vem primeiro"},
        // A value that starts with '-' is the next option, never a port or a file name.
        {{"probe", "--port", "COM1", "--trace", "--json"}, false, "--trace precisa de um arquivo"},
        {{"probe", "--port", "-x"}, false, "precisa de uma porta"},
        {{"probe", "--port", "--json"}, false, "precisa de uma porta"},
        {{"probe", "--port", "COM1", "--trace", "./-x"}, true, ""},
    };
    for (const Row& row : rows) {
        std::string words;
        for (const auto& a : row.args)
            words += a + " ";
        // The rows share the same EXPECT lines, so the joined words are what tells which row
        // failed.
        SCOPED_TRACE(words);
        const ParseResult r = ParseOptions(row.args);
        // EXPECT rather than ASSERT, so one bad row does not hide the results of the rows after
        // it.
        EXPECT_EQ(r.options.has_value(), row.ok);
        if (!row.ok) {
            EXPECT_NE(r.error.find(row.errorHas), std::string::npos) << r.error;
        }
    }
    // Copied by value on purpose: the ParseResult is a temporary, and a reference into its options
    // would dangle after this statement.
    const Options o = *ParseOptions({"update", "--port", "COM3", "--wait", "7", "--yes"}).options;
    EXPECT_EQ(o.command, Command::Update);
    // Ports are a list even when one is given, since --port may be repeated with different values.
    EXPECT_EQ(o.ports, std::vector<std::string>{"COM3"});
    EXPECT_EQ(o.wait, std::chrono::seconds(7));
    EXPECT_TRUE(o.yes);
    EXPECT_FALSE(o.reinstall);
    // Defaults when the option is not given: wait is 10 seconds and deadline is 0. A changed
    // default must be changed here too.
    EXPECT_EQ(ParseOptions({"probe", "--port", "COM1"}).options->wait, std::chrono::seconds(10));
    EXPECT_EQ(ParseOptions({"probe", "--port", "COM1"}).options->deadline, std::chrono::seconds(0));
    EXPECT_EQ(ParseOptions({"update", "--port", "COM1", "--deadline", "90"}).options->deadline,
              std::chrono::seconds(90));
}

// StartsWindow has to decide from the raw words alone, before any parsing, whether they leave the
// command line out of play. One word that does not fit is enough to answer false.
TEST(OptionsTest, OnlyNoWordsOrQtsOwnOptionsStartTheWindow) {
    struct Row {
        std::vector<std::string> args;
        bool window;
    };
    // An option's value may be the next word or follow '=', as in "-style fusion" and
    // "-style=fusion", while "-reverse" takes none. The walk must step over values: in "-platform
    // xcb probe", xcb belongs to -platform, but probe is left over and makes the answer false. One
    // dash is required, so "--platform" does not count.
    const Row rows[] = {
        {{}, true},
        {{"-platform", "xcb"}, true},
        {{"-display", ":1", "-style", "fusion", "-reverse"}, true},
        {{"-style=fusion", "-qwindowgeometry", "800x600+0+0"}, true},
        {{"-geometry", "800x600"}, true},
        {{"probe"}, false},
        {{"update", "--port", "COM1"}, false},
        {{"--help"}, false},
        {{"--version"}, false},
        {{"updte", "--port", "COM1", "--yes"}, false}, // a typo is a usage error, not a window
        {{"--json", "probe", "--port", "COM1"}, false},
        {{"COM1"}, false},
        {{"-platform"}, false},                 // its value is missing
        {{"-platform", "xcb", "probe"}, false}, // a command word among them
        {{"--platform", "xcb"}, false},
    };
    for (const Row& row : rows) {
        std::string words;
        for (const auto& a : row.args)
            words += a + " ";
        SCOPED_TRACE(words);
        EXPECT_EQ(StartsWindow(row.args), row.window);
    }
}

// The names and exit codes as the README's tables give them to scripts.
TEST(OptionsTest, EveryOutcomeHasOneNameAndItsExitCode) {
    struct Row {
        Outcome outcome;
        const char* name;
        int exit;
    };
    // Several outcomes share an exit code, so a code alone cannot be turned back into an outcome;
    // the name can. Crashed maps to 1 here, but JudgeWorker reports it as 6 once the update was
    // confirmed.
    const Row rows[] = {
        {Outcome::Found, "found", 0},
        {Outcome::Updated, "updated", 0},
        {Outcome::AlreadyCurrent, "already-current", 0},
        {Outcome::Declined, "declined", 4},
        {Outcome::TooOld, "too-old", 4},
        {Outcome::TestImage, "test-image", 4},
        {Outcome::TryAgain, "try-again", 5},
        {Outcome::TransferError, "transfer-error", 6},
        {Outcome::NoPrinter, "no-printer", 3},
        {Outcome::PortError, "port-error", 3},
        {Outcome::NoDevice, "no-device", 3},
        {Outcome::Crashed, "crashed", 1},
        {Outcome::Stopped, "stopped", 4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(OutcomeName(row.outcome), row.name);
        EXPECT_EQ(OutcomeNamed(row.name), row.outcome);
        EXPECT_EQ(ExitCodeOf(row.outcome), row.exit);
    }
    // An unknown name gives an empty optional, not some fallback outcome.
    EXPECT_FALSE(OutcomeNamed("flashed"));
    // What the writer writes, the reader reads back.
    ResultEvent r;
    r.command = Command::Update;
    r.port = "rfc2217://h:1";
    r.outcome = Outcome::TransferError;
    r.exit = 6;
    r.box = 10;
    r.errorCode = 3;
    const std::optional<Event> back = ParseEvent(Json(r));
    // ParseEvent can return other kinds of event, so the kind is checked before std::get, which
    // throws on the wrong one. ASSERT stops the test here because the lines below dereference the
    // result.
    ASSERT_TRUE(back && std::holds_alternative<ResultEvent>(*back));
    const auto& read = std::get<ResultEvent>(*back);
    EXPECT_EQ(read.outcome, Outcome::TransferError);
    EXPECT_EQ(read.port, r.port);
    EXPECT_EQ(read.errorCode, 3);
    EXPECT_EQ(read.box, 10);
    // Each printer state has one name, and the reader takes back what the writer wrote.
    std::set<std::string_view> stateNames;
    for (PrinterState state :
         {PrinterState::Normal, PrinterState::Maybe, PrinterState::UpdateMode}) {
        SCOPED_TRACE(PrinterStateName(state));
        // insert reports false in second when the name is already in the set, which is how two
        // states sharing a name would show. The set holds views, so the names must outlive it.
        EXPECT_TRUE(stateNames.insert(PrinterStateName(state)).second);
        // The same r is reused, so after the last pass it holds UpdateMode. The block below
        // searches for "update-mode" in its line and depends on that order.
        r.printerState = state;
        const std::optional<Event> again = ParseEvent(Json(r));
        ASSERT_TRUE(again && std::holds_alternative<ResultEvent>(*again));
        EXPECT_EQ(std::get<ResultEvent>(*again).printerState, state);
    }
    // A result without a printer state this program names is none of its results.
    for (const char* state : {"", "\"unknown\"", "true"}) {
        std::string line = Json(r);
        const std::string written = "\"printer_state\":\"update-mode\"";
        const std::size_t at = line.find(written);
        // Must hold before the replace, which throws when the position is npos.
        ASSERT_NE(at, std::string::npos) << line;
        // Three ways to spoil the field while the line stays valid JSON: the empty entry swaps it
        // for an unrelated key so the state is missing, the second is a string that names no
        // state, and the third is a boolean instead of a string.
        line.replace(at, written.size(),
                     *state ? "\"printer_state\":" + std::string(state) : "\"x\":0");
        EXPECT_FALSE(ParseEvent(line)) << line;
    }
}

// A worker's word counts only when its exit status agrees with it.
TEST(OptionsTest, AWorkerCountsOnlyWhenItsExitStatusAgreesWithItsResult) {
    // A result line as a worker writes it: the outcome and its exit code; the transfer's
    // outcomes leave the printer in update mode.
    auto result = [](Outcome o, int exit) {
        ResultEvent r;
        r.command = Command::Update;
        r.outcome = o;
        r.exit = exit;
        if (o == Outcome::Updated || o == Outcome::TransferError)
            r.printerState = PrinterState::UpdateMode;
        return r;
    };
    // How it ended: an exit code, or ended from outside by a stop or by anything else.
    struct Ended {
        // Empty when the process did not end by exiting itself; byStop then tells a stop from any
        // other end.
        std::optional<int> exit;
        bool byStop = false;
    };
    const Ended exited0{0}, exited1{1}, exited6{6}, killed{std::nullopt, false},
        byStop{std::nullopt, true};
    constexpr PrinterState kNormal = PrinterState::Normal, kMaybe = PrinterState::Maybe,
                           kUpdateMode = PrinterState::UpdateMode;
    struct Row {
        const char* what;
        std::optional<ResultEvent> result;
        Ended ended;
        bool confirmed;
        // Whether a stop was passed on to the worker, which is separate from byStop, the way it
        // actually ended. Stopped needs both, and no confirmation.
        bool stopped;
        Outcome outcome;
        int exit;
        PrinterState printer; // what the summary says of the printer
    };
    // A result is kept when its exit code equals the process's, or when a passed-on stop ended the
    // worker after the result line. Otherwise the outcome is Crashed, with 6 if confirmed and 1 if
    // not. So "updated, then exit 1" gives 0 against 1, hence Crashed and 6, yet the printer state
    // still comes from the result. With no result, the printer is Maybe once confirmed and Normal
    // before that.
    const Row rows[] = {
        {"updated, exit 0", result(Outcome::Updated, 0), exited0, true, false, Outcome::Updated, 0,
         kUpdateMode},
        {"transfer error, exit 6", result(Outcome::TransferError, 6), exited6, true, false,
         Outcome::TransferError, 6, kUpdateMode},
        {"updated, then exit 1", result(Outcome::Updated, 0), exited1, true, false,
         Outcome::Crashed, 6, kUpdateMode},
        {"updated, then a crash", result(Outcome::Updated, 0), killed, true, false,
         Outcome::Crashed, 6, kUpdateMode},
        {"current, then exit 6", result(Outcome::AlreadyCurrent, 0), exited6, false, false,
         Outcome::Crashed, 1, kNormal},
        {"found, then exit 1", result(Outcome::Found, 0), exited1, false, false, Outcome::Crashed,
         1, kNormal},
        {"no result, exit 0", std::nullopt, exited0, false, false, Outcome::Crashed, 1, kNormal},
        {"no result, exit 0, confirmed", std::nullopt, exited0, true, false, Outcome::Crashed, 6,
         kMaybe},
        {"killed before the confirmation", std::nullopt, killed, false, false, Outcome::Crashed, 1,
         kNormal},
        {"stopped before the confirmation", std::nullopt, byStop, false, true, Outcome::Stopped, 4,
         kNormal},
        {"ended by a stop nobody passed on", std::nullopt, byStop, false, false, Outcome::Crashed,
         1, kNormal},
        {"stopped, yet confirmed", std::nullopt, byStop, true, true, Outcome::Crashed, 6, kMaybe},
        {"stopped after its result line", result(Outcome::Updated, 0), byStop, true, true,
         Outcome::Updated, 0, kUpdateMode},
        {"ended by a stop nobody passed on, after its result", result(Outcome::Updated, 0), byStop,
         true, false, Outcome::Crashed, 6, kUpdateMode},
        {"a crash while a stop was on its way", std::nullopt, killed, false, true, Outcome::Crashed,
         1, kNormal},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        WorkerEnd end;
        end.result = row.result;
        end.exit = row.ended.exit;
        // Both kinds of outside end get the same text, so the verdict cannot come from it. With no
        // result, no confirmation and a stop passed on, only endedByStop separates Stopped with 4
        // from Crashed with 1.
        end.endedBy = row.ended.exit ? "" : "signal 15";
        end.endedByStop = row.ended.byStop;
        end.confirmed = row.confirmed;
        end.stopped = row.stopped;
        const Verdict v = JudgeWorker(end);
        // Compared by name so that a failure prints readable words instead of raw enum values.
        EXPECT_EQ(OutcomeName(v.outcome), OutcomeName(row.outcome));
        EXPECT_EQ(v.exit, row.exit);
        EXPECT_EQ(PrinterStateName(v.printer), PrinterStateName(row.printer));
    }
}

// TraceFilesFor puts the port's name before the extension of the last path part, and must keep the
// files in the order of the ports.
TEST(OptionsTest, EveryTracedPortGetsAFileOfItsOwn) {
    struct Row {
        std::string trace;
        std::vector<std::string> ports;
        std::vector<std::string> files;
    };
    // A dot counts as an extension only after the last separator: in "/tmp/a.d/t" it belongs to
    // the folder, so the port goes at the end. Characters such as ':', '/', '-' and '.' in a port
    // become '_', which makes the three pos addresses identical; the second and third then get
    // "-2" and "-3".
    const Row rows[] = {
        {"trace.txt", {"COM1", "COM2"}, {"trace.COM1.txt", "trace.COM2.txt"}},
        {"/tmp/t", {"COM1"}, {"/tmp/t.COM1"}},
        {"/tmp/a.d/t", {"COM1"}, {"/tmp/a.d/t.COM1"}},
        // Windows paths: a backslash is a folder too.
        {"C:\\logs.d\\trace", {"COM1"}, {"C:\\logs.d\\trace.COM1"}},
        {"..\\trace", {"COM1"}, {"..\\trace.COM1"}},
        {"C:\\logs\\t.txt", {"COM1"}, {"C:\\logs\\t.COM1.txt"}},
        {"t.txt",
         {"rfc2217://pos-01.lan:2217", "rfc2217://pos.01.lan:2217", "rfc2217://pos_01.lan:2217"},
         {"t.rfc2217___pos_01_lan_2217.txt", "t.rfc2217___pos_01_lan_2217-2.txt",
          "t.rfc2217___pos_01_lan_2217-3.txt"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.trace);
        const std::vector<std::string> files = TraceFilesFor(row.trace, row.ports);
        EXPECT_EQ(files, row.files);
        // A set drops duplicates, so equal sizes mean no two ports would write to the same file.
        EXPECT_EQ(std::set<std::string>(files.begin(), files.end()).size(), files.size());
    }
}

TEST(OptionsTest, BoxTextsBecomeOneLineAndJsonStringsEscape) {
    // A run of line breaks, with any space beside it, becomes a single space: "\r\n\n" here and
    // "\r\n " below each leave one.
    EXPECT_EQ(OneLine("Impressora já possui versão atualizada!\r\n\nDeseja continuar?"),
              "Impressora já possui versão atualizada! Deseja continuar?");
    EXPECT_EQ(OneLine("Somente para impressora V.02.10.00\r\n ou superior"),
              "Somente para impressora V.02.10.00 ou superior");
    EXPECT_EQ(JsonString("a\"b\\c\x01 é"), "\"a\\\"b\\\\c\\u0001 é\"");
}

} // namespace
