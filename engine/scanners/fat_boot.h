// The boot sector of a FAT volume: recognising it, deriving the geometry and
// reporting its fields.
#pragma once

#include <cstdint>

#include "engine/korvane_engine.h"
#include "engine/scanners/fat_scanner.h"

// Checks the boot sector (FatLayout::BootSectorSize bytes) and fills the
// geometry, FatBits included. False, with the reason reported, when the
// sector is not that of a FAT volume the scanner can walk.
bool DecodeFatBootSector(EngineContext* Data, const uint8_t* Boot, FatGeometry& Geometry);

// Reports the geometry and the boot sector's fields, one line each.
void ReportFatBootSector(EngineContext* Data, const uint8_t* Boot, const FatGeometry& Geometry);

// The boot sector's fields that the walk needs beyond the geometry.
uint64_t FatReservedSectors(const uint8_t* Boot);
uint64_t FatNumberOfFats(const uint8_t* Boot);
uint64_t FatRootEntriesCount(const uint8_t* Boot);
uint64_t FatRootCluster(const uint8_t* Boot);
