// Every test process keeps off the machine's system bus: a window test that confirms an update in
// the test process itself would otherwise ask the desktop's own logind to hold off shutdown. A
// test that wants a bus (a stand-in logind's) points DBUS_SYSTEM_BUS_ADDRESS at it itself.
#include "ChildEnv.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

class NoSystemBus final : public ::testing::Environment {
public:
    void SetUp() override { ::setenv("DBUS_SYSTEM_BUS_ADDRESS", kNoSystemBus, 1); }
};

[[maybe_unused]] ::testing::Environment* const g_noSystemBus =
    ::testing::AddGlobalTestEnvironment(new NoSystemBus);

} // namespace
