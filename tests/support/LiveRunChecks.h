// What the tests that run whole updates against the emulator check at the end: how the program
// ended, in words for a failure message, and whether the printer got the whole image. Header
// only; for test programs that link LiveRun and the emulator's fixture.
#pragma once

#include "LiveRun.h"
#include "SimReport.h"

#include <QJsonObject>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

// "exit N", "killed by <signal>", or "still running at the limit".
inline std::string Describe(const ExitStatus& s) {
    if (!s.ended)
        return "still running at the limit";
    if (s.signal != 0)
        return std::string("killed by ") + strsignal(s.signal);
    return "exit " + std::to_string(s.code);
}

// The emulator took the end frame with every block, and stored exactly the image.
inline void ExpectWholeImage(const SimFixture& sim) {
    const QJsonObject report = sim.waitForReport(Delivered, std::chrono::seconds(5));
    EXPECT_TRUE(report.value("complete").toBool())
        << "blocks received: " << report.value("blocks_received").toInt();
    EXPECT_GT(CountFrames(report, "end"), 0) << "no end frame";
    EXPECT_EQ(sim.storedImage(), PaddedImageFile()) << "the stored image differs";
}
