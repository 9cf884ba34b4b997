// The FAT scanner: builds the item tree of a FAT12, FAT16 or FAT32 volume
// from its boot sector, its first file allocation table and its directories,
// all read with positioned reads of the open volume.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_set>

#include "engine/korvane_engine.h"

// The decoded boot sector values of one volume, its first FAT, and the
// directories already walked.
struct FatGeometry {
  uint64_t BytesPerSector = 0;
  uint64_t SectorsPerCluster = 0;
  uint64_t TotalSectors = 0;
  uint64_t RootDirSectors = 0;
  uint64_t FirstDataSector = 0;
  uint64_t FATSz = 0;
  uint64_t DataSec = 0;
  uint64_t CountofClusters = 0;
  int32_t FatBits = 0;  // 12, 16 or 32
  // The first FAT as read from the volume, FatBytes long. Entries beyond it
  // read as free.
  std::unique_ptr<uint8_t[]> Fat;
  uint64_t FatBytes = 0;
  // The clusters of the directories read so far (the FAT32 root included).
  // Each directory cluster belongs to one directory: a directory reachable
  // twice, or from inside itself, is read once, and no cluster is read as
  // part of two directories.
  std::unordered_set<uint64_t> DirectoriesRead;
};

// Deepest directory nesting that is read; deeper subdirectories are reported
// and left out, which bounds the recursion on corrupt volumes.
constexpr uint32_t FatMaxDirectoryDepth = 256;

// Scans the open volume Data->VolumeHandle. 1 when it is a FAT volume and
// its directories were walked, 0 otherwise (reported).
int32_t ScanFatVolume(EngineContext* Data);

// Decodes Length bytes of 32-byte directory entries, inserts an item for
// each file and directory, and recurses into the subdirectories.
// ParentDirectory is null for the root directory.
void ScanFatDirectory(EngineContext* Data, FatGeometry& Geometry, const uint8_t* Entries,
                      uint64_t Length, Item* ParentDirectory);

// Reads the cluster chain of a directory that starts at FirstCluster into a
// new buffer of OutLength bytes, up to the first cluster that a directory
// read before holds (reported), and records its clusters as read. Null
// (OutLength 0) when the chain is empty, broken, looping, too big or
// unreadable, or its first cluster was read before.
std::unique_ptr<uint8_t[]> ReadDirectoryChain(FatGeometry& Geometry, EngineContext* Data,
                                              uint64_t FirstCluster, uint64_t& OutLength);

// Sets the item's Clusters and Fragments from the chain that starts at
// FirstCluster, up to its end or to the first cluster it reaches a second
// time (reported); cluster 2 becomes LCN 0.
void ChainToFragments(EngineContext* Data, const FatGeometry& Geometry, Item* Target,
                      uint64_t FirstCluster);

// The FAT entry of a cluster: the next cluster of its chain, an end-of-chain
// value, or 0 for a free cluster (also for a cluster beyond the FAT read).
uint64_t FatEntry(const FatGeometry& Geometry, uint64_t Cluster);

// Converts a local time (100 ns units since 1601-01-01) to UTC by the
// system's zone rules and adds
// TenMilliseconds; 0 when the conversion fails.
uint64_t FatTimeToUtc(Platform& System, uint64_t LocalFileTime, uint32_t TenMilliseconds);

// Converts a DOS date and time to a file time in the same (local) zone.
// False for a date or time that does not exist.
bool DosDateTimeToFileTime(uint16_t DosDate, uint16_t DosTime, uint64_t& FileTime);
