// Positioned reads of the open volume for the scanners; what they read is
// decoded with the little-endian loads of base/little_endian.h.
#pragma once

#include <cstdint>
#include <span>

#include "base/little_endian.h"
#include "engine/korvane_engine.h"

// Fills Buffer from the volume at Offset. Answers 0, or the error code of a
// failed read; a short read answers HandleEof, since the buffer's tail would
// hold nothing read from the disk.
uint32_t ReadVolumeBytes(EngineContext* Data, uint64_t Offset, std::span<uint8_t> Buffer);
