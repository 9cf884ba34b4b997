// The boot sector of a FAT12/16/32 volume and the geometry derived from it:
// where the FAT copies, the fixed root directory (FAT12/16) and the data
// clusters lie. Everything here lives in namespace FatDisk, the offline FAT
// backend's own vocabulary.
#pragma once

#include <cstdint>
#include <new>
#include <span>
#include <stdexcept>
#include <string>

#include "base/fat_layout.h"
#include "base/little_endian.h"
#include "base/win_errors.h"

namespace FatDisk {

// What is read to recognise a volume: its boot sector.
namespace Boot {
constexpr size_t SectorBytes = FatLayout::BootSectorSize;
}  // namespace Boot

constexpr uint32_t MinBytesPerSector = 512;
constexpr uint32_t MaxBytesPerSector = 4096;
constexpr uint32_t MaxSectorsPerCluster = 128;
constexpr uint32_t MaxFatCount = 4;
constexpr uint32_t DirEntryBytes = FatLayout::DirEntrySize;
// The first data cluster; LCN 0 is cluster 2.
constexpr uint32_t FirstCluster = FatLayout::FirstDataCluster;

// Marks of a volume that was not cleanly unmounted, as Linux's fat driver and
// fsck.fat read them. Bit 0 of the boot sector's state byte (the reserved
// byte of the extended boot record, present when its signature is 0x28 or
// 0x29) is set while a driver has the volume mounted. FAT entry 1 of FAT16
// and FAT32 holds two bits that are set on a clean volume: the clean-shutdown
// bit, cleared while DOS or Windows has it mounted, and the no-disk-error bit,
// cleared when a driver met a disk error. The bits are flags only while the
// rest of the entry is the end-of-chain mark DOS and Windows keep there (all
// ones); an entry otherwise shaped (fusefat leaves 0x8000) carries none.
constexpr uint8_t BootStateDirty = 0x01;
constexpr uint8_t ShortExtendedBootSignature = 0x28;
constexpr uint32_t Fat16CleanShutdown = 0x8000;
constexpr uint32_t Fat16NoDiskError = 0x4000;
constexpr uint32_t Fat32CleanShutdown = 0x08000000;
constexpr uint32_t Fat32NoDiskError = 0x04000000;
constexpr uint32_t Fat16FlagFreeBits = 0x3FFF;
constexpr uint32_t Fat32FlagFreeBits = 0x03FFFFFF;

enum class FatType { Fat12, Fat16, Fat32 };

struct Geometry {
  FatType Type = FatType::Fat12;
  uint32_t EntryBits = 12;  // 12, 16 or 32
  uint32_t BytesPerSector = 0;
  uint32_t SectorsPerCluster = 0;
  uint32_t BytesPerCluster = 0;
  uint32_t ReservedSectors = 0;
  uint32_t FatCount = 0;
  uint32_t SectorsPerFat = 0;
  uint32_t RootEntries = 0;  // FAT12/16
  uint64_t TotalSectors = 0;
  uint32_t ClusterCount = 0;   // data clusters, numbered 2 .. ClusterCount + 1
  uint64_t FatOffset = 0;      // byte offset of FAT copy 0
  uint64_t FatBytes = 0;       // bytes of one FAT copy (SectorsPerFat sectors)
  uint64_t RootDirOffset = 0;  // FAT12/16: the fixed root directory
  uint32_t RootDirBytes = 0;
  uint64_t DataOffset = 0;   // byte offset of cluster 2
  uint32_t RootCluster = 0;  // FAT32
  // FAT32 sectors in the reserved area; 0 when absent or out of range.
  uint32_t FsInfoSector = 0;
  uint32_t BackupBootSector = 0;
  // FAT32 ExtFlags: when mirroring is off only ActiveFat is used.
  bool MirroringDisabled = false;
  uint32_t ActiveFat = 0;
  // The dirty bit of the boot sector's state byte is set.
  bool BootDirty = false;

  uint32_t LastCluster() const { return ClusterCount + 1; }
  bool IsDataCluster(uint64_t Cluster) const {
    return Cluster >= FirstCluster && Cluster <= LastCluster();
  }
  uint64_t ClusterOffset(uint32_t Cluster) const {
    return DataOffset + static_cast<uint64_t>(Cluster - FirstCluster) * BytesPerCluster;
  }
  uint64_t VolumeBytes() const { return TotalSectors * BytesPerSector; }
};

// Decodes and validates the first 512 bytes of a volume whose source holds
// DeviceBytes bytes. UnrecognizedVolume when it is no FAT boot sector,
// DiskCorrupt when it is one with a field out of range; Why names the field,
// the value found and the value expected.
uint32_t ParseBootSector(std::span<const uint8_t> Sector, uint64_t DeviceBytes, Geometry& Result,
                         std::string& Why);

}  // namespace FatDisk
