// Whole updates through the window, the link and RFC 2217 against the emulator, in real time:
// from the click on "Atualizar" to the closing box, with the application ending each time.
#include "ToolRun.h"

#include <QJsonArray>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

int HeaderBaud(const QJsonObject& report) {
    for (const auto& f : report.value("frames").toArray())
        if (f.toObject().value("kind").toString() == "header")
            return f.toObject().value("baud").toInt();
    return 0;
}

// The application ended as it must after every update: exit code 0, window destroyed,
// detection stopped, port closed.
void ExpectEndedCleanly(const ToolRun& run) {
    EXPECT_TRUE(run.clicked);
    EXPECT_EQ(run.code, 0);
    EXPECT_TRUE(run.endedCleanly);
}

TEST(UpdateE2ETest, CleanUpdateAt115200DeliversTheImageByteForByte) {
    const ToolRun run = RunTool({});
    ASSERT_TRUE(run.sim->ok()) << run.sim->error();
    ExpectEndedCleanly(run);
    ASSERT_FALSE(run.boxes.empty());
    EXPECT_EQ(run.boxes.front().text, "Confirma atualização?");
    EXPECT_EQ(run.lastBox(), kSuccessBox);
    const QJsonObject report = run.report();
    EXPECT_TRUE(report.value("complete").toBool());
    EXPECT_EQ(HeaderBaud(report), 115200);
    EXPECT_EQ(CountFrames(report, "block"), ImageBlocks());
    EXPECT_EQ(report.value("image_sha256").toString(), Sha256Hex(PaddedImageFile()));
    EXPECT_EQ(run.receivedImage(), PaddedImageFile());
}

// The printer starts over at block 10, then refuses block 12 of the second pass: the pass starts
// again at block 0 at 57600 bit/s without a header, and the refusal after a restart is "[3]".
// (A restart that runs on to the whole image: tests/faults.)
TEST(UpdateE2ETest, At57600ARestartMidTransferStartsAgainAtBlockZero) {
    SimOptions options;
    options.args = {"--speed-byte", "1"};
    options.scenarioJson = R"({"replies":[{"frame":"block","index":10,"reply":"nak3"},
                                          {"frame":"block","index":12,"reply":"nak4"}]})";
    const ToolRun run = RunTool(options);
    ASSERT_TRUE(run.sim->ok()) << run.sim->error();
    ExpectEndedCleanly(run);
    EXPECT_EQ(run.lastBox(), TransferErrorBox(3));
    const QJsonObject report = run.report();
    EXPECT_FALSE(report.value("complete").toBool());
    EXPECT_EQ(HeaderBaud(report), 57600);
    EXPECT_EQ(CountFrames(report, "header"), 1);
    // Blocks 0-10, then 0-12: the printer started over at block 10.
    EXPECT_EQ(CountFrames(report, "block"), 11 + 13);
    EXPECT_EQ(report.value("blocks_received").toInt(), 12);
}

TEST(UpdateE2ETest, Nak4AbortShowsItsBoxAndEndsTheApplication) {
    SimOptions options;
    options.scenarioJson = R"({"replies":[{"frame":"block","index":2,"reply":"nak4"}]})";
    const ToolRun run = RunTool(options);
    ASSERT_TRUE(run.sim->ok()) << run.sim->error();
    ExpectEndedCleanly(run);
    ASSERT_FALSE(run.boxes.empty());
    EXPECT_EQ(run.lastBox(), TransferErrorBox(3));
    EXPECT_EQ(run.boxes.back().caption, "Erro");
    EXPECT_FALSE(run.report().value("complete").toBool());
}

TEST(UpdateE2ETest, WindowWritesTheLineTraceWhenAsked) {
    char path[] = "/tmp/atualiza-window-trace-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ::setenv("ATUALIZA_TRACE", path, 1);
    SimOptions options;
    options.scenarioJson = R"({"replies":[{"frame":"header","reply":"nak4"}]})";
    const ToolRun run = RunTool(options);
    ::unsetenv("ATUALIZA_TRACE");
    ASSERT_TRUE(run.sim->ok()) << run.sim->error();
    EXPECT_EQ(run.lastBox(), TransferErrorBox(0));
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    ::unlink(path);
    for (const char* expected :
         {"RTS off", "CTS on", "send IdentifyCommand", "send SpeedQuery", "at 115200 bit/s",
          "send HeaderFrame blocks 171", "recv 2 bytes: 15 04 (NAK 4)", "close "})
        EXPECT_NE(text.str().find(expected), std::string::npos) << expected << "\n" << text.str();
}

} // namespace
