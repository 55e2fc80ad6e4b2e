// The firmware image built into the tool and the versions it is judged by.
#pragma once

#include "FirmwareImageConfig.h" // generated: length and version of the chosen image

#include <cstdint>
#include <string_view>

// Bytes in the image; fixed when the build is configured.
inline constexpr std::uint32_t FirmwareImageLength = ATUALIZA_FIRMWARE_LENGTH;
// The version the printer reports once it runs this image.
inline constexpr std::string_view TargetVersion{ATUALIZA_FIRMWARE_VERSION};
// The oldest version the tool updates from.
inline constexpr std::string_view MinimumVersion{"02.10.00"};
// True while the build carries the made-up placeholder instead of a real image.
inline constexpr bool FirmwareIsPlaceholder = ATUALIZA_FIRMWARE_PLACEHOLDER;

static_assert(TargetVersion.size() == 8 && MinimumVersion.size() == 8);

extern const std::uint8_t FirmwareImage[FirmwareImageLength];
