// The FAT scanner's entry point: recognises the volume from its boot sector,
// reads the first FAT into memory and walks the directory tree from the root.
#include "engine/scanners/fat_scanner.h"

#include <algorithm>
#include <array>
#include <new>

#include "engine/engine_internal.h"
#include "engine/scanners/fat_boot.h"
#include "engine/scanners/fat_internal.h"
#include "platform/platform.h"

using namespace FatLayout;

namespace {

uint64_t RoundUpToSectors(uint64_t Bytes, uint64_t BytesPerSector) {
  return (Bytes + BytesPerSector - 1) / BytesPerSector * BytesPerSector;
}

// Bytes of the FAT entries of clusters 0 to CountofClusters + 1.
uint64_t FatEntriesBytes(const FatGeometry& Geometry) {
  uint64_t entries = Geometry.CountofClusters + FirstDataCluster;
  if (Geometry.FatBits == 12) return entries + (entries + 1) / 2;
  return entries * static_cast<uint64_t>(Geometry.FatBits / 8);
}

void ReportReadError(EngineContext* Data, uint32_t Error) {
  std::wstring text = ErrorString(Data, Error);
  Report(Data, FatLevel::Warning, nullptr, FatText::ReadError, text);
}

// Reads the first FAT into Geometry.Fat, in whole sectors and no further
// than the end of the volume. False (reported) on failure.
bool ReadFirstFat(EngineContext* Data, const uint8_t* Boot, FatGeometry& Geometry) {
  uint64_t offset = FatReservedSectors(Boot) * Geometry.BytesPerSector;
  uint64_t volumeBytes = Geometry.TotalSectors * Geometry.BytesPerSector;
  uint64_t size = RoundUpToSectors(FatEntriesBytes(Geometry), Geometry.BytesPerSector);
  size = std::min(size, volumeBytes - offset);
  Report(Data, FatLevel::Warning, nullptr, L"Reading FAT, %lu bytes at offset=%I64u",
         static_cast<uint32_t>(size), offset);
  // Not zero-filled: a volume shorter than its boot sector claims then costs
  // no more memory than the bytes actually read before the short read.
  Geometry.Fat.reset(new (std::nothrow) uint8_t[size]);
  if (Geometry.Fat == nullptr) {
    Report(Data, FatLevel::Warning, nullptr, FatText::NoMemory);
    return false;
  }
  uint32_t error = ReadVolumeBytes(Data, offset, std::span<uint8_t>(Geometry.Fat.get(), size));
  if (error != WinError::Success) {
    ReportReadError(Data, error);
    Geometry.Fat.reset();
    return false;
  }
  Geometry.FatBytes = size;
  return true;
}

// The root directory of FAT12 and FAT16: a fixed area behind the FATs.
int32_t ScanFixedRootDirectory(EngineContext* Data, const uint8_t* Boot, FatGeometry& Geometry) {
  uint64_t offset =
      (FatNumberOfFats(Boot) * Geometry.FATSz + FatReservedSectors(Boot)) *
      Geometry.BytesPerSector;
  uint64_t lastByte = (Geometry.CountofClusters + 1) * Geometry.SectorsPerCluster *
                      Geometry.BytesPerSector;
  if (offset > lastByte) {
    Report(Data, FatLevel::Warning, nullptr,
           L"Trying to access %I64u, but the last sector is at %I64u", offset, lastByte);
    return 0;
  }
  uint64_t length = FatRootEntriesCount(Boot) * DirEntrySize;
  uint64_t size = RoundUpToSectors(length, Geometry.BytesPerSector);
  Report(Data, FatLevel::Trace, nullptr, L"Reading root directory, %lu bytes at offset=%I64u.",
         static_cast<uint32_t>(size), offset);
  std::unique_ptr<uint8_t[]> entries(new (std::nothrow) uint8_t[size]);
  if (entries == nullptr) {
    Report(Data, FatLevel::Warning, nullptr, FatText::NoMemory);
    return 0;
  }
  uint32_t error = ReadVolumeBytes(Data, offset, std::span<uint8_t>(entries.get(), size));
  if (error != WinError::Success) {
    ReportReadError(Data, error);
    return 0;
  }
  ScanFatDirectory(Data, Geometry, entries.get(), length, nullptr);
  return 1;
}

// The root directory of FAT32: an ordinary cluster chain. One that cannot be
// read leaves the tree empty.
void ScanChainedRootDirectory(EngineContext* Data, const uint8_t* Boot, FatGeometry& Geometry) {
  uint64_t rootCluster = FatRootCluster(Boot);
  uint64_t length = 0;
  std::unique_ptr<uint8_t[]> entries = ReadDirectoryChain(Geometry, Data, rootCluster, length);
  if (entries == nullptr) return;
  ScanFatDirectory(Data, Geometry, entries.get(), length, nullptr);
}

void TakeFatType(EngineContext* Data, const FatGeometry& Geometry) {
  Data->FileSystemKind = Geometry.FatBits;
  if (Geometry.FatBits == 12) Report(Data, FatLevel::Notice, nullptr, L"This is a FAT12 disk.");
  if (Geometry.FatBits == 16) Report(Data, FatLevel::Notice, nullptr, L"This is a FAT16 disk.");
  if (Geometry.FatBits == 32) Report(Data, FatLevel::Notice, nullptr, L"This is a FAT32 disk.");
  Data->BytesPerCluster = Geometry.SectorsPerCluster * Geometry.BytesPerSector;
  Data->TotalClusters = Geometry.CountofClusters;
}

}  // namespace


namespace {

int32_t ScanOpenVolume(EngineContext* Data) {
  std::array<uint8_t, BootSectorSize> boot{};
  uint32_t error = ReadVolumeBytes(Data, 0, boot);
  if (error != WinError::Success) {
    std::wstring text = ErrorString(Data, error);
    Report(Data, FatLevel::Warning, nullptr, L"Error while reading bootblock: %s", text);
    return 0;
  }
  FatGeometry geometry;
  if (!DecodeFatBootSector(Data, boot.data(), geometry)) return 0;
  TakeFatType(Data, geometry);
  ReportFatBootSector(Data, boot.data(), geometry);
  if (!ReadFirstFat(Data, boot.data(), geometry)) return 0;
  if (geometry.FatBits == 32) {
    ScanChainedRootDirectory(Data, boot.data(), geometry);
    return 1;
  }
  return ScanFixedRootDirectory(Data, boot.data(), geometry);
}

}  // namespace

int32_t ScanFatVolume(EngineContext* Data) {
  if (Data == nullptr) return 0;
  try {
    return ScanOpenVolume(Data);
  } catch (const std::bad_alloc&) {
    Report(Data, FatLevel::Warning, nullptr, FatText::NoMemory);
    return 0;
  }
}
