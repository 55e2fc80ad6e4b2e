// The child process handle as the fleet uses it, on each system: an end told as an exit code or
// as what ended it (never a killed child taken for one that exited 0), both streams read whole
// however the child interleaves them, its words arriving as they were given (the Windows
// command line's quoting), and nothing of the parent's inherited but the three streams.
//
// The children are this very program, started as the fleet starts its workers (the program held
// at start-up), with the first word kChild: then main() plays the child instead of the tests.
#include "platform/ChildProcess.h"
#include "platform/Process.h"
#include "platform/Signals.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr char kChild[] = "--child";

std::vector<std::string> ChildWords(std::vector<std::string> rest) {
    rest.insert(rest.begin(), {"atualiza-child", kChild});
    return rest;
}

platform::ChildRun RunChild(const std::vector<std::string>& words,
                            const std::string& program = {}) {
    std::string failure;
    std::optional<platform::ChildProcess> child =
        platform::ChildProcess::Start({words, program}, failure);
    if (!child) {
        ADD_FAILURE() << "the child did not start: " << failure;
        return {};
    }
    return platform::RunToTheEnd(*child);
}

// What the child does: "exit N", "die SIGNAL" (POSIX), "status CODE" (an exit code as Windows
// writes a status), "words" (each word back, ended by a NUL), "flood" (a MiB on each stream,
// stderr first), "fd N" (exit 0 when descriptor N is closed, 3 when it is open).
int ChildMain(const std::vector<std::string>& words) {
    const std::string what = words.size() > 1 ? words[1] : "";
    const std::string arg = words.size() > 2 ? words[2] : "";
    if (what == "exit")
        return std::stoi(arg);
    if (what == "die") {
        std::signal(std::stoi(arg), SIG_DFL);
        std::raise(std::stoi(arg));
        return 100;
    }
    if (what == "status")
        std::_Exit(static_cast<int>(std::stoul(arg, nullptr, 16)));
    if (what == "words") {
        for (std::size_t i = 1; i < words.size(); ++i)
            std::fwrite(words[i].c_str(), 1, words[i].size() + 1, stdout);
        return 0;
    }
    if (what == "flood") {
        const std::string block(1 << 20, 'e');
        std::fwrite(block.data(), 1, block.size(), stderr);
        std::fflush(stderr);
        std::string out(1 << 20, 'o');
        out.back() = '!';
        std::fwrite(out.data(), 1, out.size(), stdout);
        return 0;
    }
#ifndef _WIN32
    if (what == "fd")
        return ::fcntl(std::stoi(arg), F_GETFD) < 0 ? 0 : 3;
#endif
    return 101;
}

struct EndCase {
    const char* name;
    std::vector<std::string> words;
    std::optional<int> exit;
    const char* endedBy;
    bool endedByStop;
};

const std::vector<EndCase>& EndCases() {
    static const std::vector<EndCase> cases = {
        {"exit 0", {"exit", "0"}, 0, "", false},
        {"exit 7", {"exit", "7"}, 7, "", false},
#ifdef _WIN32
        {"an access violation", {"status", "C0000005"}, std::nullopt, "0xC0000005", false},
        {"a stop", {"status", "C000013A"}, std::nullopt, "0xC000013A", true},
#else
        {"SIGKILL", {"die", std::to_string(SIGKILL)}, std::nullopt, "sinal 9", false},
        {"SIGTERM, a stop", {"die", std::to_string(SIGTERM)}, std::nullopt, "sinal 15", true},
        {"SIGHUP, a stop", {"die", std::to_string(SIGHUP)}, std::nullopt, "sinal 1", true},
#endif
    };
    return cases;
}

TEST(ChildProcess, EachEndIsAnExitCodeOrWhatEndedIt) {
    for (const EndCase& c : EndCases()) {
        SCOPED_TRACE(c.name);
        const platform::ChildRun run = RunChild(ChildWords(c.words));
        EXPECT_EQ(run.end.exit, c.exit);
        EXPECT_EQ(run.end.endedBy, c.endedBy);
        EXPECT_EQ(run.end.endedByStop, c.endedByStop);
#ifndef _WIN32
        EXPECT_GT(run.end.maxRssKb, 0); // Wine gives an ended process no peak working set
#endif
    }
}

TEST(ChildProcess, BothStreamsAreReadWholeWhicheverFillsFirst) {
    const platform::ChildRun run = RunChild(ChildWords({"flood"}));
    EXPECT_EQ(run.end.exit, 0);
    ASSERT_EQ(run.err.size(), 1u << 20);
    EXPECT_EQ(run.err.find_first_not_of('e'), std::string::npos);
    ASSERT_EQ(run.out.size(), 1u << 20);
    EXPECT_EQ(run.out.back(), '!');
}

TEST(ChildProcess, WordsArriveAsTheyWereGiven) {
    const std::vector<std::string> given = {"plain",
                                            "two words",
                                            "",
                                            "say \"yes\"",
                                            R"(C:\Program Files\)",
                                            R"(\\host\share\)",
                                            R"(a\\"b)",
                                            "tab\there",
                                            "C:\\Usuários\\loja\\trace.txt"};
    std::vector<std::string> words = {"words"};
    words.insert(words.end(), given.begin(), given.end());
    const platform::ChildRun run = RunChild(ChildWords(words));
    EXPECT_EQ(run.end.exit, 0);
    std::vector<std::string> back;
    for (std::size_t at = 0, nul; (nul = run.out.find('\0', at)) != std::string::npos; at = nul + 1)
        back.push_back(run.out.substr(at, nul - at));
    ASSERT_FALSE(back.empty());
    back.erase(back.begin()); // "words"
    EXPECT_EQ(back, given);
}

#ifndef _WIN32
TEST(ChildProcess, InheritsTheThreeStreamsAndNothingElse) {
    // Left inheritable on purpose, as a careless caller of the program might.
    const int open = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(open, 3);
    const platform::ChildRun self = RunChild(ChildWords({"fd", std::to_string(open)}));
    EXPECT_EQ(self.end.exit, 0) << "descriptor " << open << " reached the child";
    // The same from a program given by path; its stdin is the null device.
    const platform::ChildRun shell =
        RunChild({"sh", "-c",
                  "[ -e /proc/$$/fd/" + std::to_string(open) +
                      " ] && exit 3; read line && exit 4; echo to-out; echo to-err >&2; exit 5"},
                 "/bin/sh");
    ::close(open);
    EXPECT_EQ(shell.end.exit, 5);
    EXPECT_EQ(shell.out, "to-out\n");
    EXPECT_EQ(shell.err, "to-err\n");
}
#endif

} // namespace

int main(int argc, char** argv) {
    platform::OpenStandardStreams();
    platform::TakeStops();
    platform::HoldOwnProgram();
    const std::vector<std::string> words = platform::ProgramWords(argc, argv);
    if (!words.empty() && words[0] == kChild)
        return ChildMain(words);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
