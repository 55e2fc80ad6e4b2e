/*
 * Turns a test's wishes into the exact environment its child gets. MakeChildEnv fills two lists,
 * names to set and names to drop; a caller may extend them, and SharedSuppressions::applyTo adds
 * its rewritten sanitizer options to the first. EnvBlock then merges both lists with this
 * process's own environ into an array for execve, so a change to a ChildEnv must come before its
 * EnvBlock is built.
 */
#include "ChildEnv.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>

extern char** environ;

namespace {

// The options of the sanitizers that may name a suppressions file.
constexpr const char* kSanitizerOptions[] = {"ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS",
                                             "UBSAN_OPTIONS"};
constexpr const char* kSuppressions = "suppressions=";

} // namespace

ChildEnv MakeChildEnv(const ChildEnvOptions& options) {
    ChildEnv env;
    // A developer's own trace would collect every test's lines.
    env.unset = {"WAYLAND_DISPLAY", "ATUALIZA_TRACE"};
    if (options.display.empty())
        env.unset.push_back("DISPLAY");
    else
        env.set.push_back({"DISPLAY", options.display});
    if (options.testImage)
        env.set.push_back({"ATUALIZA_TEST_IMAGE", "1"});
    else
        env.unset.push_back("ATUALIZA_TEST_IMAGE");
    // LC_ALL and LC_MESSAGES take precedence over LANG, so an inherited one would defeat the
    // language set below.
    env.unset.push_back("LC_ALL");
    env.unset.push_back("LC_MESSAGES");
    env.set.push_back({"LANG", options.lang});
    env.set.push_back({"QT_QPA_PLATFORM", options.platform});
    // Left unset, the address would fall back to the machine's own system bus; hence one is set
    // even when the option is empty.
    env.set.push_back(
        {"DBUS_SYSTEM_BUS_ADDRESS", options.systemBus.empty() ? kNoSystemBus : options.systemBus});
    env.set.push_back({"DBUS_SESSION_BUS_ADDRESS", kNoSessionBus});
    return env;
}

EnvBlock::EnvBlock(const ChildEnv& env) {
    // The '=' check matches whole names only: LANG matches LANG=C but not LANGUAGE=pt.
    const auto named = [](const std::string& entry, const std::string& name) {
        return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
               entry[name.size()] == '=';
    };
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const auto dropped = [&](const std::string& name) { return named(entry, name); };
        if (std::none_of(env.unset.begin(), env.unset.end(), dropped) &&
            std::none_of(env.set.begin(), env.set.end(),
                         [&](const auto& s) { return dropped(s.first); }))
            m_entries.push_back(entry);
    }
    // Only the last value of a repeated name goes in: A=1, B=2, A=3 gives B=2, A=3.
    for (std::size_t i = 0; i < env.set.size(); ++i) {
        const std::string& name = env.set[i].first;
        const bool setAgainLater =
            std::any_of(env.set.begin() + static_cast<std::ptrdiff_t>(i) + 1, env.set.end(),
                        [&](const auto& s) { return s.first == name; });
        if (!setAgainLater)
            m_entries.push_back(name + "=" + env.set[i].second);
    }
    // Pointers are taken once m_entries is complete, since growing it could move the strings and
    // leave them dangling.
    for (auto& entry : m_entries)
        m_pointers.push_back(entry.data());
    m_pointers.push_back(nullptr);
}

SharedSuppressions::SharedSuppressions() {
    for (const char* name : kSanitizerOptions) {
        const char* value = std::getenv(name);
        if (value == nullptr || std::strstr(value, kSuppressions) == nullptr)
            continue;
        if (m_dir.empty()) {
            char pattern[] = "/tmp/atualiza-supp-XXXXXX";
            // mkdtemp writes the final name into pattern and makes the folder 0700; 0755 lets
            // another user reach the copies.
            if (::mkdtemp(pattern) == nullptr || ::chmod(pattern, 0755) != 0) {
                m_error = std::string("a folder for the suppressions: ") + std::strerror(errno);
                return;
            }
            m_dir = pattern;
        }
        // Options are separated by ':' as the sanitizers read them; a path holds none.
        const std::string options = value;
        std::string rewritten;
        // For a=1:suppressions=/x (19 characters), at goes 0, 4, 20: with no ':' left, end becomes
        // the size of the string, and 20 ends the loop. Other options pass through unchanged.
        for (std::size_t at = 0; at <= options.size();) {
            const std::size_t end = std::min(options.find(':', at), options.size());
            std::string option = options.substr(at, end - at);
            if (option.rfind(kSuppressions, 0) == 0) {
                const std::string from = option.substr(std::strlen(kSuppressions));
                const std::string to = m_dir + "/" + name + ".supp";
                std::error_code ec;
                std::filesystem::copy_file(from, to, ec);
                if (ec || ::chmod(to.c_str(), 0644) != 0) {
                    m_error = "a copy of " + from + ": " + (ec ? ec.message() : "chmod failed");
                    return;
                }
                option = kSuppressions + to;
            }
            rewritten += (at == 0 ? "" : ":") + option;
            at = end + 1;
        }
        m_options.push_back({name, rewritten});
    }
}

SharedSuppressions::~SharedSuppressions() {
    if (!m_dir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
}

void SharedSuppressions::applyTo(ChildEnv& env) const {
    // Appended last, so that in EnvBlock they win over earlier values of the same names.
    env.set.insert(env.set.end(), m_options.begin(), m_options.end());
}
