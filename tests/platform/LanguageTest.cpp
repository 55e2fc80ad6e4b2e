// The language of the tool's own lines: what the locale's variables ask for, and the table that
// gives each text in both languages.
#include "platform/Language.h"
#include "platform/Texts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

namespace {

using platform::Language;

TEST(LanguageTest, TheFirstLocaleVariableSetDecides) {
    struct Row {
        const char* lcAll; // nullptr: unset
        const char* lcMessages;
        const char* lang;
        Language expected;
    };
    const Row rows[] = {
        {nullptr, nullptr, nullptr, Language::Portuguese}, // nothing set
        {nullptr, nullptr, "C", Language::Portuguese},
        {nullptr, nullptr, "POSIX", Language::Portuguese},
        {nullptr, nullptr, "C.UTF-8", Language::Portuguese},
        {nullptr, nullptr, "pt_BR.UTF-8", Language::Portuguese},
        {nullptr, nullptr, "de_DE.UTF-8", Language::Portuguese},
        {nullptr, nullptr, "en_US.UTF-8", Language::English},
        {nullptr, nullptr, "en_GB", Language::English},
        {nullptr, nullptr, "en", Language::English},
        {nullptr, nullptr, "en@boldquot", Language::English},
        {nullptr, nullptr, "eng", Language::Portuguese}, // not "en" followed by a territory
        {nullptr, "en_US.UTF-8", "pt_BR.UTF-8", Language::English},
        {nullptr, "pt_BR.UTF-8", "en_US.UTF-8", Language::Portuguese},
        {"C", "en_US.UTF-8", "en_US.UTF-8", Language::Portuguese},
        {"en_US.UTF-8", "pt_BR.UTF-8", "C", Language::English},
        {"", "", "en_US.UTF-8", Language::English}, // empty counts as unset
        {"", "C.UTF-8", "en_US.UTF-8", Language::Portuguese},
    };
    const auto put = [](const char* name, const char* value) {
        if (value == nullptr)
            ::unsetenv(name);
        else
            ::setenv(name, value, 1);
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("LC_ALL=") + (row.lcAll ? row.lcAll : "(unset)") +
                     " LC_MESSAGES=" + (row.lcMessages ? row.lcMessages : "(unset)") +
                     " LANG=" + (row.lang ? row.lang : "(unset)"));
        put("LC_ALL", row.lcAll);
        put("LC_MESSAGES", row.lcMessages);
        put("LANG", row.lang);
        EXPECT_EQ(platform::SystemLanguage(), row.expected);
    }
}

// Each text has both forms, and both take the same parts: a translation that drops or adds a
// placeholder would lose a port name or an error number.
TEST(LanguageTest, EveryTextHasBothFormsWithTheSameParts) {
    // The placeholders "{1}".."{9}" a form holds, each as often as it holds it.
    const auto parts = [](const std::string& form) {
        std::multiset<std::string> found;
        for (std::size_t at = 0; at + 3 <= form.size(); ++at)
            if (form[at] == '{' && form[at + 1] >= '1' && form[at + 1] <= '9' &&
                form[at + 2] == '}')
                found.insert(form.substr(at, 3));
        return found;
    };
    ASSERT_GT(platform::kTextCount, 0u);
    for (std::size_t i = 0; i < platform::kTextCount; ++i) {
        SCOPED_TRACE("text " + std::to_string(i));
        const auto text = static_cast<platform::Text>(i);
        // Without parts the placeholders stay visible, so they can be compared.
        const std::string portuguese =
            platform::TextIn(Language::Portuguese, text, {"{1}", "{2}", "{3}", "{4}"});
        const std::string english =
            platform::TextIn(Language::English, text, {"{1}", "{2}", "{3}", "{4}"});
        EXPECT_FALSE(portuguese.empty());
        EXPECT_FALSE(english.empty());
        EXPECT_EQ(parts(portuguese), parts(english)) << portuguese << "\n" << english;
    }
}

TEST(LanguageTest, PartsFillTheirPlaces) {
    using platform::Text;
    EXPECT_EQ(platform::TextIn(Language::Portuguese, Text::NetConnectFailed,
                               {"Conexão recusada. (erro WSA 10061)"}),
              "falha ao conectar por TCP: Conexão recusada. (erro WSA 10061)");
    EXPECT_EQ(platform::TextIn(Language::English, Text::LockStale, {"/run/lock/LCK..ttyS9", "x"}),
              "stale lock file /run/lock/LCK..ttyS9 left by x; this user may not remove it: sudo "
              "rm /run/lock/LCK..ttyS9");
}

} // namespace
