// The fault matrix: every class of header and block reply, a disconnect, CTS flapping, a printer
// that starts over twice and a seeded mix of recoverable faults, each one whole run of the
// program against atualiza-sim. Every run must end the application, with the box the reply
// calls for; a transfer that completes must deliver the image byte for byte.
//
// Rows whose fault leaves the printer behind the tool (a NAK form the tool takes as accepted)
// end with a scripted NAK 4: by the protocol's own rules the tool would otherwise resend the
// next block for ever against the printer's NAK 1.
#include "ToolRun.h"

#include <QJsonArray>

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

using namespace std::chrono_literals;

namespace {

constexpr auto kShortLifetime = 120s; // the emulator's own time-out: a net under ctest's
constexpr auto kFullLifetime = 280s;
// 2 s wait for the reply + 250 ms pause, less the emulator's own stamping on a loaded machine
// (80 ms seen); a resend without its pause (2 s) still falls short.
constexpr qint64 kHeaderResendMinMs = 2100;
constexpr qint64 kBlockResendMinMs = 700; // 250 ms wait for the reply + 500 ms pause
constexpr qint64 kRestartMinMs = 14500;   // the printer's 15 s start-over pause

struct Row {
    const char* name;
    const char* scenario;
    int box;                 // the "Erro ao transferir arquivo [n]." that ends the run
    int headers;             // header frames sent
    std::vector<int> blocks; // block indices sent, in order
    int taken;               // blocks the printer kept (its next expected index)
    // Between the last frame and the box: at least (the tool waited out its limit) ...
    std::chrono::milliseconds boxNotBefore{0};
    // ... or at most (it did not wait: the line was gone).
    std::chrono::milliseconds boxNotAfter{0};
};

std::ostream& operator<<(std::ostream& out, const Row& row) {
    return out << row.name;
}

const Row kRows[] = {
    {"HeaderAck00BlockAck00ThenNak4",
     R"({"replies":[{"frame":"header","reply":"ack00"},{"frame":"block","index":0,"reply":"ack00"},
                    {"frame":"block","index":1,"reply":"nak4"}]})",
     3,
     1,
     {0, 1},
     1},
    // 06 41 is no ACK to the tool but is one to the printer, which keeps header and blocks.
    {"HeaderAck41BlockAck41ThenSilence",
     R"({"replies":[{"frame":"header","reply":"ack41"},{"frame":"block","index":0,"reply":"ack41"},
                    {"frame":"block","index":1,"reply":"silence"}]})",
     4,
     1,
     {0, 1},
     2,
     5500ms},
    // From here to the header split the printer did not keep the header, so it would NAK 1
    // every block; the scripted block replies come first.
    {"HeaderNak1BlockNak2ThenNak4",
     R"({"replies":[{"frame":"header","reply":"nak1"},{"frame":"block","index":0,"reply":"nak2"},
                    {"frame":"block","index":0,"reply":"nak4"}]})",
     2,
     1,
     {0, 0},
     0},
    // The unrecognised 06 41 leaves the last resend reason (NAK 1) standing for the box.
    {"HeaderNak3BlockNak1Ack41ThenNak4",
     R"({"replies":[{"frame":"header","reply":"nak3"},{"frame":"block","index":0,"reply":"nak1"},
                    {"frame":"block","index":0,"reply":"ack41"},
                    {"frame":"block","index":1,"reply":"nak4"}]})",
     1,
     1,
     {0, 0, 1},
     0},
    {"HeaderLoneNakBlockNak05ThenNak4",
     R"({"replies":[{"frame":"header","reply":"nak"},{"frame":"block","index":0,"reply":"nak05"},
                    {"frame":"block","index":1,"reply":"nak4"}]})",
     3,
     1,
     {0, 1},
     0},
    {"HeaderNak05BlockLoneNakNak1ThenNak4",
     R"({"replies":[{"frame":"header","reply":"nak05"},{"frame":"block","index":0,"reply":"nak"},
                    {"frame":"block","index":1,"reply":"nak1"},
                    {"frame":"block","index":1,"reply":"nak4"}]})",
     1,
     1,
     {0, 1, 1},
     0},
    // Header: both parts are in before the tool looks 2 s later; the 02 alone is unrecognised.
    // Block: the tool looks at 250 ms and sees the lone 15. The printer answers in order, so the
    // reply to block 1 leaves right behind the 02 and reaches the tool with it as one chunk,
    // 02 15 04: unrecognised again. Block 2's NAK 4 then ends the run.
    {"HeaderSplitBlockSplitThenNak4",
     R"({"replies":[{"frame":"header","reply":"split","gap_ms":1000},
                    {"frame":"block","index":0,"reply":"split","gap_ms":2000},
                    {"frame":"block","reply":"nak4","count":0}]})",
     3,
     1,
     {0, 1, 2},
     0},
    {"HeaderNak2TwiceThenDisconnectAtBlock3",
     R"({"replies":[{"frame":"header","reply":"nak2","count":2}],
         "disconnect_at":{"frame":"block","index":3}})",
     4,
     3,
     {0, 1, 2, 3},
     4,
     0ms,
     4000ms},
    {"HeaderNak4", R"({"replies":[{"frame":"header","reply":"nak4"}]})", 0, 1, {}, 0},
    {"HeaderSilence", R"({"replies":[{"frame":"header","reply":"silence"}]})", 4, 1, {}, 0, 7000ms},
};

qint64 Ms(std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Checks shared by every run: the application ended, cleanly, and resends kept their pauses.
void ExpectEndedWith(const ToolRun& run, const QString& box) {
    EXPECT_TRUE(run.clicked);
    EXPECT_EQ(run.code, 0);
    EXPECT_TRUE(run.endedCleanly);
    ASSERT_GE(run.boxes.size(), 2u);
    EXPECT_EQ(run.boxes.front().text, "Confirma atualização?");
    EXPECT_EQ(run.boxes.back().text, box);
    EXPECT_EQ(std::count_if(run.boxes.begin(), run.boxes.end(),
                            [](const ShownBox& b) { return b.caption == "Erro"; }),
              box == kSuccessBox ? 0 : 1);

    const QJsonObject report = run.report();
    const std::vector<qint64> headers = FrameTimes(report, "header");
    for (std::size_t i = 1; i < headers.size(); ++i)
        EXPECT_GE(headers[i] - headers[i - 1], kHeaderResendMinMs) << "header resend " << i;
    const std::vector<int> blocks = SentBlocks(report);
    const std::vector<qint64> times = FrameTimes(report, "block");
    for (std::size_t i = 1; i < blocks.size(); ++i) {
        if (blocks[i] == blocks[i - 1]) {
            EXPECT_GE(times[i] - times[i - 1], kBlockResendMinMs) << "resend of " << blocks[i];
        }
        if (blocks[i] == 0 && blocks[i - 1] != 0) {
            EXPECT_GE(times[i] - times[i - 1], kRestartMinMs) << "restart at frame " << i;
        }
    }
}

void ExpectImageDelivered(const ToolRun& run) {
    const QJsonObject report = run.report();
    const QByteArray padded = PaddedImageFile();
    EXPECT_TRUE(report.value("complete").toBool());
    EXPECT_EQ(report.value("image_sha256").toString(), Sha256Hex(padded));
    EXPECT_EQ(Sha256Hex(run.receivedImage()), Sha256Hex(padded));
    EXPECT_EQ(run.receivedImage(), padded);
}

std::vector<int> Range(int from, int to) { // [from, to]
    std::vector<int> v(static_cast<std::size_t>(to - from + 1));
    std::iota(v.begin(), v.end(), from);
    return v;
}

class FaultMatrix : public ::testing::TestWithParam<Row> {};

TEST_P(FaultMatrix, EndsWithTheBoxItsRepliesCallFor) {
    const Row& row = GetParam();
    SimOptions options;
    options.scenarioJson = row.scenario;
    options.lifetime = kShortLifetime;
    const ToolRun run = RunTool(std::move(options));
    ASSERT_TRUE(run.sim->ok()) << run.sim->error();
    ExpectEndedWith(run, TransferErrorBox(row.box));
    EXPECT_EQ(run.boxes.back().caption, "Erro");

    const QJsonObject report = run.report();
    EXPECT_EQ(CountFrames(report, "header"), row.headers);
    EXPECT_EQ(SentBlocks(report), row.blocks);
    EXPECT_EQ(CountFrames(report, "end"), 0);
    EXPECT_EQ(report.value("blocks_received").toInt(), row.taken);
    EXPECT_FALSE(report.value("complete").toBool());

    if (row.boxNotBefore.count() == 0 && row.boxNotAfter.count() == 0)
        return;
    // The emulator's clock started between simStartedBefore and simStartedAfter, so these two
    // bound the real interval from below and from above.
    const QJsonArray frames = report.value("frames").toArray();
    ASSERT_FALSE(frames.isEmpty());
    const auto lastFrame = std::chrono::milliseconds(frames.last().toObject()["at_ms"].toInteger());
    const SteadyTime box = run.boxes.back().at;
    if (row.boxNotBefore.count() > 0) {
        EXPECT_GE(Ms(box - (run.simStartedAfter + lastFrame)), row.boxNotBefore.count());
    }
    if (row.boxNotAfter.count() > 0) {
        EXPECT_LE(Ms(box - (run.simStartedBefore + lastFrame)), row.boxNotAfter.count());
    }
}

INSTANTIATE_TEST_SUITE_P(Replies, FaultMatrix, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& row) {
                             return std::string(row.param.name);
                         });

// CTS comes and goes, at first faster than the printer settles, then once for longer: the
// printer is lost and found again, and the update runs (here to NAK 1, NAK 2, NAK 4 on block 1).
// The spells are long enough for a loaded machine: 3 s past the settling and probe delay to be
// found, and 1.5 s of CTS off, many times the CTS watch's interval, to be lost.
TEST(FaultRuns, CtsFlappingDuringDetectionThenIdentifiedAndUpdated) {
    constexpr auto kLastCtsOn = 7500ms;
    constexpr auto kCtsSettled = kLastCtsOn + 400ms;
    SimOptions options;
    options.lifetime = kShortLifetime;
    options.scenarioJson = R"({"cts":[{"at_ms":0,"on":false},{"at_ms":300,"on":true},
        {"at_ms":700,"on":false},{"at_ms":1100,"on":true},{"at_ms":6000,"on":false},
        {"at_ms":7500,"on":true}],
        "replies":[{"frame":"block","index":1,"reply":"nak1"},
                   {"frame":"block","index":1,"reply":"nak2"},
                   {"frame":"block","index":1,"reply":"nak4"}]})";
    // The report is rewritten on frames only, so the emulator's clock is judged from here.
    SteadyTime simStarted{};
    const ToolRun run = RunTool(std::move(options), [&](const SimFixture&) {
        if (simStarted == SteadyTime{})
            simStarted = std::chrono::steady_clock::now();
        return std::chrono::steady_clock::now() - simStarted > kCtsSettled;
    });
    ASSERT_TRUE(run.sim->ok()) << run.sim->error();
    ExpectEndedWith(run, TransferErrorBox(2));
    const QJsonObject report = run.report();
    // Found during the flapping, lost when CTS dropped, found again once it stayed on; the last
    // version query is the update's own.
    const std::vector<qint64> versions = FrameTimes(report, "version");
    ASSERT_GE(versions.size(), 3u);
    EXPECT_GT(versions[versions.size() - 2], kLastCtsOn.count());
    EXPECT_EQ(CountFrames(report, "header"), 1);
    EXPECT_EQ(SentBlocks(report), (std::vector<int>{0, 1, 1, 1}));
    EXPECT_EQ(report.value("blocks_received").toInt(), 1);
}

// The printer runs behind the tool twice (a lone 15, then a 15 05, both taken by the tool as
// accepted but not by the printer) and each time starts over with NAK 3. The header stands; the
// tool starts again at block 0 after 15 s and the image still arrives whole.
TEST(FaultRuns, PrinterChangesItsMindTwiceAndTheImageArrivesWhole) {
    SimOptions options;
    options.lifetime = kFullLifetime;
    options.scenarioJson = R"({"replies":[
        {"frame":"block","index":3,"reply":"nak"},{"frame":"block","index":4,"reply":"nak3"},
        {"frame":"block","index":20,"reply":"nak05"},{"frame":"block","index":21,"reply":"nak3"}]})";
    const ToolRun run = RunTool(std::move(options));
    ASSERT_TRUE(run.sim->ok()) << run.sim->error();
    ExpectEndedWith(run, kSuccessBox);
    const QJsonObject report = run.report();
    EXPECT_EQ(CountFrames(report, "header"), 1);
    std::vector<int> expected = Range(0, 4);
    for (const auto& pass : {Range(0, 21), Range(0, ImageBlocks() - 1)})
        expected.insert(expected.end(), pass.begin(), pass.end());
    EXPECT_EQ(SentBlocks(report), expected);
    EXPECT_EQ(CountFrames(report, "end"), 1);
    ExpectImageDelivered(run);
}

// Recoverable faults on blocks drawn with a fixed seed: every NAK costs one resend, nothing more.
TEST(FaultRuns, SeededMixOfRecoverableFaultsDeliversTheImageByteForByte) {
    constexpr unsigned kSeed = 20240611;
    constexpr int kFaults = 8;
    std::mt19937 rng(kSeed);
    const std::vector<RandomFault> faults = DrawFaults(rng, kFaults, {"nak1", "nak2", "ack00"});
    SimOptions options;
    options.lifetime = kFullLifetime;
    options.scenarioJson = ScenarioJson(faults);
    SCOPED_TRACE(options.scenarioJson);
    const ToolRun run = RunTool(std::move(options));
    ASSERT_TRUE(run.sim->ok()) << run.sim->error();
    ExpectEndedWith(run, kSuccessBox);
    const QJsonObject report = run.report();
    EXPECT_EQ(CountFrames(report, "header"), 1);
    EXPECT_EQ(SentBlocks(report), ExpectedBlocks(faults));
    ExpectImageDelivered(run);
}

} // namespace
