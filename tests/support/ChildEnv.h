// The environment of every program a test starts (atualiza, atualiza-sim, a test program run
// again as its own child): what it inherits from the test, with the machine kept out. No display
// unless the test brings its own, no system bus but a stand-in logind's, so a test never takes a
// real inhibitor lock on a developer's desktop nor depends on what the machine runs.
#pragma once

#include <string>
#include <utility>
#include <vector>

// Names to set and to drop, applied to the test's own environment. A later value of a name wins,
// and a name both dropped and set is set.
struct ChildEnv {
    std::vector<std::pair<std::string, std::string>> set; // name, value
    std::vector<std::string> unset;
};

// A system bus that is not there: logind cannot be asked, so nothing is held off.
inline constexpr const char* kNoSystemBus = "unix:path=/nonexistent/atualiza-no-system-bus";
// The locale every test process and child has (support/TestLanguage.cpp), LC_ALL and LC_MESSAGES
// unset: C, so the tool's own lines are in its default language, Portuguese.
inline constexpr const char* kDefaultLang = "C.UTF-8";

// Without a session bus, libdbus would try to start one through the X server.
inline constexpr const char* kNoSessionBus = "unix:path=/nonexistent/atualiza-no-session-bus";

struct ChildEnvOptions {
    // QT_QPA_PLATFORM. A plugin that cannot exist makes any use of the GUI end the run.
    std::string platform = "no-such-platform";
    // Each member has its own initializer: a caller names only what it changes ({.display = x})
    // with no warning about the others.
    std::string display{};   // DISPLAY: a test's own X server (":N"); "" for no display at all
    std::string systemBus{}; // DBUS_SYSTEM_BUS_ADDRESS: a stand-in logind's bus; "" for none
    bool testImage = true;   // ATUALIZA_TEST_IMAGE=1; false: not set at all
    // LANG, with LC_ALL and LC_MESSAGES unset: the language of the tool's own lines.
    std::string lang = kDefaultLang;
};

// What every child gets: the options above, WAYLAND_DISPLAY and ATUALIZA_TRACE never, and no
// session bus of the machine's. Callers add their own names (ports, ...) to the result.
ChildEnv MakeChildEnv(const ChildEnvOptions& options = {});

// This process's environment with `env` applied, as execve takes it. Built before fork: after
// it, the child only reads it.
class EnvBlock {
public:
    explicit EnvBlock(const ChildEnv& env);
    EnvBlock(const EnvBlock&) = delete;
    EnvBlock& operator=(const EnvBlock&) = delete;

    char** get() { return m_pointers.data(); }

private:
    std::vector<std::string> m_entries;
    std::vector<char*> m_pointers;
};

// Copies of the sanitizer suppressions that ASAN_, LSAN_, TSAN_ and UBSAN_OPTIONS name, readable
// by any user, for a child that runs as another user (nobody): the originals sit in the checkout,
// whose folder may be closed to others (a clone under root's home or a mode 700 folder), and a
// sanitizer that cannot read its suppressions ends the program. Removed when this goes.
class SharedSuppressions {
public:
    SharedSuppressions();
    ~SharedSuppressions();
    SharedSuppressions(const SharedSuppressions&) = delete;
    SharedSuppressions& operator=(const SharedSuppressions&) = delete;

    // "" when every copy was made; otherwise what failed.
    const std::string& error() const { return m_error; }
    // Points the options of `env` at the copies.
    void applyTo(ChildEnv& env) const;

private:
    std::string m_dir;
    std::string m_error;
    std::vector<std::pair<std::string, std::string>> m_options; // name, rewritten value
};
