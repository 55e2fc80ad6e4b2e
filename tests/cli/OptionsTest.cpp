// The command line's words: what parses, what is refused, and which words start it at all.
#include "cli/Options.h"
#include "cli/Output.h"

#include <gtest/gtest.h>

namespace {

TEST(OptionsTest, ParsesTheCommandsAndRefusesWhatIsWrong) {
    struct Row {
        std::vector<std::string> args;
        bool ok;
        const char* errorHas; // for a refusal
    };
    const Row rows[] = {
        {{"probe", "--port", "COM1"}, true, ""},
        {{"update", "-p", "/dev/ttyUSB0", "--yes", "--reinstall", "--json"}, true, ""},
        {{"update", "--port", "rfc2217://h:2217", "--wait", "3", "--trace", "t.txt"}, true, ""},
        {{"update", "--help"}, true, ""},
        {{"probe"}, false, "--port is required"},
        {{"probe", "--all", "--json"}, true, ""},
        {{"update", "--all", "--yes"}, true, ""},
        {{"update", "--port", "COM1", "--port", "COM2", "--yes"}, true, ""},
        {{"update", "--all"}, false, "need --yes"},
        {{"update", "--port", "COM1", "--port", "COM2"}, false, "need --yes"},
        {{"probe", "--all", "--port", "COM1"}, false, "not both"},
        {{"probe", "--port", "COM1", "--port", "COM1"}, false, "given twice"},
        {{"probe", "--port"}, false, "needs a port"},
        {{"probe", "--port", "COM1", "--wait", "-1"}, false, "seconds"},
        {{"probe", "--port", "COM1", "--wait", "3s"}, false, "seconds"},
        {{"probe", "--port", "COM1", "--yes"}, false, "belong to update"},
        {{"update", "--port", "COM1", "--force"}, false, "unknown option '--force'"},
        {{"flash", "--port", "COM1"}, false, "unknown command"},
    };
    for (const Row& row : rows) {
        std::string words;
        for (const auto& a : row.args)
            words += a + " ";
        SCOPED_TRACE(words);
        const ParseResult r = ParseOptions(row.args);
        EXPECT_EQ(r.options.has_value(), row.ok);
        if (!row.ok) {
            EXPECT_NE(r.error.find(row.errorHas), std::string::npos) << r.error;
        }
    }
    const Options o = *ParseOptions({"update", "--port", "COM3", "--wait", "7", "--yes"}).options;
    EXPECT_EQ(o.command, Command::Update);
    EXPECT_EQ(o.ports, std::vector<std::string>{"COM3"});
    EXPECT_EQ(o.wait, std::chrono::seconds(7));
    EXPECT_TRUE(o.yes);
    EXPECT_FALSE(o.reinstall);
    EXPECT_EQ(ParseOptions({"probe", "--port", "COM1"}).options->wait, std::chrono::seconds(10));
}

TEST(OptionsTest, OnlyACommandWordLeavesTheWindowOut) {
    EXPECT_TRUE(IsCommandLine({"probe"}));
    EXPECT_TRUE(IsCommandLine({"update", "--port", "COM1"}));
    EXPECT_TRUE(IsCommandLine({"--help"}));
    EXPECT_FALSE(IsCommandLine({}));
    EXPECT_FALSE(IsCommandLine({"-platform", "xcb"})); // Qt's own options still reach the window
    EXPECT_FALSE(IsCommandLine({"COM1"}));
}

TEST(OptionsTest, BoxTextsBecomeOneLineAndJsonStringsEscape) {
    EXPECT_EQ(OneLine("Impressora já possui versão atualizada!\r\n\nDeseja continuar?"),
              "Impressora já possui versão atualizada! Deseja continuar?");
    EXPECT_EQ(OneLine("Somente para impressora V.02.10.00\r\n ou superior"),
              "Somente para impressora V.02.10.00 ou superior");
    EXPECT_EQ(JsonString("a\"b\\c\x01 é"), "\"a\\\"b\\\\c\\u0001 é\"");
}

} // namespace
