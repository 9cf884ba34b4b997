// Positioned reads of the open volume for the scanners, and the
// little-endian loads of what they read (byte by byte: no alignment needed).
#pragma once

#include <cstdint>
#include <span>

#include "engine/korvane_engine.h"

// Fills Buffer from the volume at Offset. Answers 0, or the error code of a
// failed read; a short read answers HandleEof, since the buffer's tail would
// hold nothing read from the disk.
uint32_t ReadVolumeBytes(EngineContext* Data, uint64_t Offset, std::span<uint8_t> Buffer);

inline uint16_t LoadLe16(const uint8_t* Bytes) {
  return static_cast<uint16_t>(Bytes[0] | (Bytes[1] << 8));
}

inline uint32_t LoadLe32(const uint8_t* Bytes) {
  return static_cast<uint32_t>(Bytes[0]) | (static_cast<uint32_t>(Bytes[1]) << 8) |
         (static_cast<uint32_t>(Bytes[2]) << 16) | (static_cast<uint32_t>(Bytes[3]) << 24);
}

inline uint64_t LoadLe64(const uint8_t* Bytes) {
  return LoadLe32(Bytes) | (static_cast<uint64_t>(LoadLe32(Bytes + 4)) << 32);
}
