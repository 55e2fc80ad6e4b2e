// Long soak: ATUALIZA_SOAK_RUNS=N whole transfers, each with its own seeded mix of recoverable
// faults, alternating 115200 and 57600 bit/s. Skipped unless asked for; ATUALIZA_SOAK_SEED moves
// the seeds. Prints the figures at the end.
#include "ToolRun.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>

using namespace std::chrono_literals;

namespace {

constexpr unsigned kDefaultSeed = 4100;
constexpr int kMinFaults = 6;
constexpr int kMaxFaults = 12;
constexpr auto kRunLifetime = 280s;
const std::vector<std::string> kClasses = {"nak1", "nak2", "ack00", "ack41", "slow", "header_nak2"};

// An unset or empty variable gives the fallback. Text that is not a number comes out of atoi as 0,
// which for the run count means the test is skipped.
int EnvInt(const char* name, int fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::atoi(text) : fallback;
}

TEST(FaultSoak, SeededRecoverableFaultsAlwaysDeliverTheImage) {
    const int runs = EnvInt("ATUALIZA_SOAK_RUNS", 0);
    if (runs <= 0)
        GTEST_SKIP() << "set ATUALIZA_SOAK_RUNS=N to run N seeded random-fault transfers "
                        "(about 70 s each)";
    const auto baseSeed = static_cast<unsigned>(EnvInt("ATUALIZA_SOAK_SEED", kDefaultSeed));
    const QByteArray padded = PaddedImageFile();
    const QString paddedSha = Sha256Hex(padded);

    std::map<std::string, int> injected;
    int intact = 0;
    int resends = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; ++i) {
        // With the default base, i = 3 runs seed 4103. Starting a new soak at base 4103 draws the
        // same faults, but as run 0 it goes at 115200 instead of 57600, because the speed follows
        // the parity of i and not the seed.
        const unsigned seed = baseSeed + static_cast<unsigned>(i);
        std::mt19937 rng(seed);
        // The count and the faults come from one generator in this order, so an extra draw before
        // or between them changes the mix that every seed stands for.
        const int count = std::uniform_int_distribution<int>(kMinFaults, kMaxFaults)(rng);
        const std::vector<RandomFault> faults = DrawFaults(rng, count, kClasses);
        const bool slowLine = i % 2 == 1;
        SimOptions options;
        options.lifetime = kRunLifetime;
        options.scenarioJson = ScenarioJson(faults);
        if (slowLine)
            options.args = {"--speed-byte", "1"};
        // The scenario text has to be read here, before options is moved into RunTool.
        SCOPED_TRACE("seed " + std::to_string(seed) + ": " + options.scenarioJson);

        const ToolRun run = RunTool(std::move(options));
        // A simulator error ends the whole soak without the closing figures, while the EXPECT
        // checks below record a failure and let the remaining seeds run.
        ASSERT_TRUE(run.sim->ok()) << run.sim->error();
        EXPECT_TRUE(run.clicked);
        EXPECT_EQ(run.code, 0);
        EXPECT_TRUE(run.endedCleanly);
        EXPECT_EQ(run.lastBox(), kSuccessBox);
        const QJsonObject report = run.report();
        const std::vector<int> sent = SentBlocks(report);
        EXPECT_EQ(sent, ExpectedBlocks(faults));
        const bool whole = report.value("complete").toBool() &&
                           report.value("image_sha256").toString() == paddedSha &&
                           run.receivedImage() == padded;
        EXPECT_TRUE(whole);
        intact += whole ? 1 : 0;
        // Blocks sent beyond the image's own number count as resends: five extra add 5.
        resends += static_cast<int>(sent.size()) - ImageBlocks();
        std::string line;
        for (const RandomFault& f : faults) {
            // A nak2 on the header is counted as header_nak2, apart from a nak2 on a block.
            const std::string name = f.frame == "header" ? "header_" + f.reply : f.reply;
            ++injected[name];
            line += " " + name + (f.index >= 0 ? "@" + std::to_string(f.index) : "");
        }
        std::printf("soak run %d/%d seed %u at %s bit/s:%s -> %s\n", i + 1, runs, seed,
                    slowLine ? "57600" : "115200", line.c_str(), whole ? "intact" : "BROKEN");
        // Flushed on each run so that progress shows even when the output goes to a pipe or file.
        std::fflush(stdout);
    }
    const auto minutes = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
    std::printf("soak: %d run(s) in %.0f s, images intact %d/%d, block resends %d\n", runs,
                minutes.count(), intact, runs, resends);
    std::printf("soak: faults injected by class:");
    for (const auto& [name, n] : injected)
        std::printf(" %s=%d", name.c_str(), n);
    std::printf("\n");
}

} // namespace
