#include "engine/scanners/ntfs_scanner.h"

// FIXME: reading the master file table comes with NTFS support; until then
// NTFS volumes are left to the directory walk.
int32_t ScanNtfsVolume(EngineContext*) { return 0; }
