/*
 * Defines the constant image array; bytes beyond FirmwareImageLength fail to compile, missing ones
 * become zeros.
 */
#include "FirmwareImage.h"

const std::uint8_t FirmwareImage[FirmwareImageLength] = {
#include "FirmwareImageBytes.inc"
};
