// Windows error codes. Every platform backend answers with these, so that the
// engine's logic reads the same on every system.
#pragma once

#include <cstdint>

namespace WinError {
constexpr uint32_t Success = 0;
constexpr uint32_t FileNotFound = 2;
constexpr uint32_t PathNotFound = 3;
constexpr uint32_t AccessDenied = 5;
constexpr uint32_t InvalidHandle = 6;
constexpr uint32_t NotEnoughMemory = 8;
constexpr uint32_t NoMoreFiles = 18;
constexpr uint32_t WriteProtect = 19;
constexpr uint32_t NotReady = 21;
constexpr uint32_t GenFailure = 31;
constexpr uint32_t SharingViolation = 32;
constexpr uint32_t HandleEof = 38;
constexpr uint32_t NotSupported = 50;
constexpr uint32_t InvalidParameter = 87;
constexpr uint32_t DiskFull = 112;
constexpr uint32_t InsufficientBuffer = 122;
constexpr uint32_t InvalidName = 123;
constexpr uint32_t MoreData = 234;
constexpr uint32_t UnrecognizedVolume = 1005;
constexpr uint32_t FileCorrupt = 1392;
constexpr uint32_t DiskCorrupt = 1393;
}  // namespace WinError

// English text of the codes above; null for a code not in the list.
const wchar_t* WinErrorText(uint32_t Code);
