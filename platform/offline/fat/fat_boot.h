// The boot sector of a FAT12/16/32 volume and the geometry derived from it:
// where the FAT copies, the fixed root directory (FAT12/16) and the data
// clusters lie. Everything here lives in namespace FatDisk, the offline FAT
// backend's own vocabulary.
#pragma once

#include <cstdint>
#include <new>
#include <stdexcept>
#include <span>
#include <string>

#include "base/win_errors.h"

namespace FatDisk {

// Little-endian loads and stores on byte buffers.
inline uint16_t Load16(const uint8_t* Bytes) {
  return static_cast<uint16_t>(Bytes[0] | (Bytes[1] << 8));
}
inline uint32_t Load32(const uint8_t* Bytes) {
  return static_cast<uint32_t>(Bytes[0]) | (static_cast<uint32_t>(Bytes[1]) << 8) |
         (static_cast<uint32_t>(Bytes[2]) << 16) | (static_cast<uint32_t>(Bytes[3]) << 24);
}
inline void Store16(uint8_t* Bytes, uint16_t Value) {
  Bytes[0] = static_cast<uint8_t>(Value);
  Bytes[1] = static_cast<uint8_t>(Value >> 8);
}
inline void Store32(uint8_t* Bytes, uint32_t Value) {
  for (int i = 0; i < 4; i++) Bytes[i] = static_cast<uint8_t>(Value >> (8 * i));
}

// Boot sector fields (byte offsets).
namespace Boot {
constexpr size_t JumpOffset = 0;
constexpr size_t OemNameOffset = 3;
constexpr size_t OemNameLength = 8;
constexpr size_t BytesPerSectorOffset = 11;
constexpr size_t SectorsPerClusterOffset = 13;
constexpr size_t ReservedSectorsOffset = 14;
constexpr size_t FatCountOffset = 16;
constexpr size_t RootEntriesOffset = 17;
constexpr size_t TotalSectors16Offset = 19;
constexpr size_t SectorsPerFat16Offset = 22;
constexpr size_t TotalSectors32Offset = 32;
constexpr size_t FileSystemType16Offset = 54;  // "FAT12   " / "FAT16   "
// FAT32 extended fields.
constexpr size_t SectorsPerFat32Offset = 36;
constexpr size_t ExtFlagsOffset = 40;
constexpr size_t FsVersionOffset = 42;
constexpr size_t RootClusterOffset = 44;
constexpr size_t FsInfoSectorOffset = 48;
constexpr size_t BackupBootSectorOffset = 50;
constexpr size_t FileSystemType32Offset = 82;  // "FAT32   "
constexpr size_t SignatureOffset = 510;

constexpr size_t SectorBytes = 512;  // what is read to recognise a volume
constexpr uint16_t Signature = 0xAA55;
constexpr uint8_t ShortJump = 0xEB;
constexpr uint8_t NearJump = 0xE9;
constexpr uint16_t ExtFlagsNoMirroring = 0x0080;
constexpr uint16_t ExtFlagsActiveFatMask = 0x000F;
constexpr uint16_t NoBackupBootSector = 0xFFFF;
}  // namespace Boot

constexpr uint32_t MinBytesPerSector = 512;
constexpr uint32_t MaxBytesPerSector = 4096;
constexpr uint32_t MaxSectorsPerCluster = 128;
constexpr uint32_t MaxFatCount = 4;
constexpr uint32_t DirEntryBytes = 32;
// Cluster counts that decide the FAT type.
constexpr uint32_t Fat12ClusterLimit = 4085;
constexpr uint32_t Fat16ClusterLimit = 65525;
// FAT32 entries hold 28 bits; the highest cluster number is 0x0FFFFFF6 less one.
constexpr uint32_t Fat32MaxClusters = 0x0FFFFFF5;
// The first data cluster; LCN 0 is cluster 2.
constexpr uint32_t FirstCluster = 2;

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
