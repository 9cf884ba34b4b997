// What the FAT scanner's files share beyond base/fat_layout.h: the
// little-endian loads and volume reads, message levels and texts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/fat_layout.h"
#include "base/little_endian.h"
#include "engine/korvane_engine.h"
#include "engine/scanners/volume_read.h"

// Message levels of the scanner's reports.
namespace FatLevel {
constexpr int32_t Notice = 0;   // the FAT type, long names out of sync
constexpr int32_t Warning = 2;  // boot sector details, errors, corrupt structures
constexpr int32_t Trace = 6;    // every directory entry and read
}  // namespace FatLevel

// Texts reported from more than one place.
namespace FatText {
constexpr const wchar_t* NoMemory = L"Error: malloc() returned NULL.";
constexpr const wchar_t* ReadError = L"Error: %s";
constexpr const wchar_t* InfiniteLoop =
    L"Infinite loop in FAT detected, perhaps the disk is corrupted.";
}  // namespace FatText
