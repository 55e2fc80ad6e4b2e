// Every test process, and every child it starts, runs in the tool's default language whatever
// the developer's locale: the tool's own lines are Portuguese, so tests read them as such. A test
// of the English lines asks for them itself (ChildEnvOptions::lang).
#include "ChildEnv.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

class DefaultLanguage final : public ::testing::Environment {
public:
    void SetUp() override {
        ::unsetenv("LC_ALL");
        ::unsetenv("LC_MESSAGES");
        ::setenv("LANG", kDefaultLang, 1);
    }
};

[[maybe_unused]] ::testing::Environment* const g_defaultLanguage =
    ::testing::AddGlobalTestEnvironment(new DefaultLanguage);

} // namespace
