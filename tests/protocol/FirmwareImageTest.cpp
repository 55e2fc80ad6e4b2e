/*
 * Compares the built-in firmware image and its version strings with fixed values; an image other
 * than the placeholder skips the byte checks.
 */
#include "firmware/FirmwareImage.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(FirmwareImage, Versions) {
    EXPECT_EQ(TargetVersion.size(), 8u);
    EXPECT_EQ(MinimumVersion, "02.10.00");
    if (FirmwareIsPlaceholder) {
        EXPECT_EQ(TargetVersion, "02.60.05");
    }
}

TEST(FirmwareImage, PlaceholderFollowsItsRule) {
    if (!FirmwareIsPlaceholder) {
        GTEST_SKIP() << "built with another image";
    }
    ASSERT_EQ(FirmwareImageLength, 174212u);
    EXPECT_EQ(FirmwareImage[0], 0x3C);
    EXPECT_EQ(FirmwareImage[FirmwareImageLength - 1], 0xC8);
    // The rule written in src/firmware/CMakeLists.txt, over every byte.
    std::uint32_t x = 0;
    std::uint32_t mismatches = 0;
    for (std::uint32_t i = 0; i < FirmwareImageLength; ++i) {
        // Unsigned wrap-around is part of the rule. The first step gives 1013904223, or
        // 0x3C6EF35F, whose top byte is the 0x3C expected at index 0.
        x = 1664525u * x + 1013904223u;
        mismatches += FirmwareImage[i] != static_cast<std::uint8_t>(x >> 24) ? 1 : 0;
    }
    EXPECT_EQ(mismatches, 0u);
}

} // namespace
