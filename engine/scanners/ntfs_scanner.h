// The NTFS scanner: builds the item tree of an NTFS volume from its master
// file table.
#pragma once

#include <cstdint>

#include "engine/korvane_engine.h"

// 1 when the volume is NTFS and its items were read, 0 otherwise.
int32_t ScanNtfsVolume(EngineContext* Data);
