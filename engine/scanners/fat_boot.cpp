// Recognising a FAT boot sector, deriving the volume's geometry from it and
// reporting its fields.
#include "engine/scanners/fat_boot.h"

#include <string>

#include "base/utf.h"
#include "engine/engine_internal.h"
#include "engine/scanners/fat_layout.h"

using namespace FatLayout;

namespace {

// Bytes of a fixed-width text field as a narrow (UTF-8) string, ended at the
// width or at a zero byte; every byte stands for the character of the same
// value.
std::string EightBitText(const uint8_t* Bytes, size_t Width) {
  std::string text;
  for (size_t i = 0; i < Width && Bytes[i] != 0; ++i) AppendUtf8(text, Bytes[i]);
  return text;
}

void ReportNotFat(EngineContext* Data, const wchar_t* Text) {
  Report(Data, FatLevel::Warning, nullptr, Text);
}

bool HasBootCookie(const uint8_t* Boot) {
  bool shortJump = Boot[JumpOffset] == JumpShort && Boot[JumpNopOffset] == JumpNop;
  bool nearJump = Boot[JumpOffset] == JumpNear;
  return LoadLe16(Boot + SignatureOffset) == BootSignature && (shortJump || nearJump);
}

int32_t FatBitsFor(uint64_t CountofClusters) {
  if (CountofClusters < Fat12ClusterLimit) return 12;
  if (CountofClusters < Fat16ClusterLimit) return 16;
  return 32;
}

void ReportFat16Fields(EngineContext* Data, const uint8_t* Boot) {
  constexpr int32_t level = FatLevel::Warning;
  Report(Data, level, nullptr, L"  BS_DrvNum: %u", uint32_t{Boot[Fat16DriveNumberOffset]});
  Report(Data, level, nullptr, L"  BS_BootSig: %u", uint32_t{Boot[Fat16BootSignatureOffset]});
  Report(Data, level, nullptr, L"  BS_VolID: %u", LoadLe32(Boot + Fat16VolumeIdOffset));
  std::string label = EightBitText(Boot + Fat16VolumeLabelOffset, VolumeLabelWidth);
  Report(Data, level, nullptr, L"  VolLab: %S", label.c_str());
  std::string type = EightBitText(Boot + Fat16FileSystemTypeOffset, FileSystemTypeWidth);
  Report(Data, level, nullptr, L"  FilSysType: %S", type.c_str());
}

void ReportFat32Fields(EngineContext* Data, const uint8_t* Boot) {
  constexpr int32_t level = FatLevel::Warning;
  auto word = [Boot](size_t offset) { return uint32_t{LoadLe16(Boot + offset)}; };
  Report(Data, level, nullptr, L"  FATSz32: %lu", LoadLe32(Boot + Fat32FatSizeOffset));
  Report(Data, level, nullptr, L"  ExtFlags: %lu", word(Fat32ExtFlagsOffset));
  Report(Data, level, nullptr, L"  FSVer: %lu", word(Fat32VersionOffset));
  Report(Data, level, nullptr, L"  RootClus: %lu", LoadLe32(Boot + Fat32RootClusterOffset));
  Report(Data, level, nullptr, L"  FSInfo: %lu", word(Fat32FsInfoOffset));
  Report(Data, level, nullptr, L"  BkBootSec: %lu", word(Fat32BackupBootOffset));
  Report(Data, level, nullptr, L"  DrvNum: %lu", uint32_t{Boot[Fat32DriveNumberOffset]});
  Report(Data, level, nullptr, L"  BootSig: %lu", uint32_t{Boot[Fat32BootSignatureOffset]});
  Report(Data, level, nullptr, L"  VolID: %lu", LoadLe32(Boot + Fat32VolumeIdOffset));
  std::string label = EightBitText(Boot + Fat32VolumeLabelOffset, VolumeLabelWidth);
  Report(Data, level, nullptr, L"  VolLab: %S", label.c_str());
  std::string type = EightBitText(Boot + Fat32FileSystemTypeOffset, FileSystemTypeWidth);
  Report(Data, level, nullptr, L"  FilSysType: %S", type.c_str());
}

}  // namespace

uint64_t FatReservedSectors(const uint8_t* Boot) { return LoadLe16(Boot + ReservedSectorsOffset); }

uint64_t FatNumberOfFats(const uint8_t* Boot) { return Boot[NumberFatsOffset]; }

uint64_t FatRootEntriesCount(const uint8_t* Boot) {
  return LoadLe16(Boot + RootEntriesCountOffset);
}

uint64_t FatRootCluster(const uint8_t* Boot) { return LoadLe32(Boot + Fat32RootClusterOffset); }

bool DecodeFatBootSector(EngineContext* Data, const uint8_t* Boot, FatGeometry& Geometry) {
  if (!HasBootCookie(Boot)) {
    ReportNotFat(Data, L"This is not a FAT disk (different cookie).");
    return false;
  }
  Geometry.BytesPerSector = LoadLe16(Boot + BytesPerSectorOffset);
  if (Geometry.BytesPerSector == 0) {
    ReportNotFat(Data, L"This is not a FAT disk (BytesPerSector is zero).");
    return false;
  }
  Geometry.SectorsPerCluster = Boot[SectorsPerClusterOffset];
  if (Geometry.SectorsPerCluster == 0) {
    ReportNotFat(Data, L"This is not a FAT disk (SectorsPerCluster is zero).");
    return false;
  }
  uint64_t total16 = LoadLe16(Boot + TotalSectors16Offset);
  Geometry.TotalSectors = total16 != 0 ? total16 : LoadLe32(Boot + TotalSectors32Offset);
  Geometry.RootDirSectors =
      (FatRootEntriesCount(Boot) * DirEntrySize + Geometry.BytesPerSector - 1) /
      Geometry.BytesPerSector;
  uint64_t fatSize16 = LoadLe16(Boot + FatSize16Offset);
  Geometry.FATSz = fatSize16 != 0 ? fatSize16 : LoadLe32(Boot + Fat32FatSizeOffset);
  // Every term is at most 32 bits wide, so the sums cannot overflow; the
  // data area, however, may begin past the end of a corrupt volume.
  Geometry.FirstDataSector = FatReservedSectors(Boot) +
                             FatNumberOfFats(Boot) * Geometry.FATSz + Geometry.RootDirSectors;
  if (Geometry.FirstDataSector > Geometry.TotalSectors) {
    ReportNotFat(Data, L"This is not a FAT disk (FirstDataSector is beyond TotalSectors).");
    return false;
  }
  Geometry.DataSec = Geometry.TotalSectors - Geometry.FirstDataSector;
  Geometry.CountofClusters = Geometry.DataSec / Geometry.SectorsPerCluster;
  if (Geometry.CountofClusters > Fat32MaxClusters) {
    ReportNotFat(Data, L"This is not a FAT disk (CountofClusters is too big).");
    return false;
  }
  Geometry.FatBits = FatBitsFor(Geometry.CountofClusters);
  return true;
}

void ReportFatBootSector(EngineContext* Data, const uint8_t* Boot, const FatGeometry& Geometry) {
  constexpr int32_t level = FatLevel::Warning;
  auto word = [Boot](size_t offset) { return uint32_t{LoadLe16(Boot + offset)}; };
  std::string oemName = EightBitText(Boot + OemNameOffset, OemNameWidth);
  Report(Data, level, nullptr, L"  OEMName: %S", oemName.c_str());
  Report(Data, level, nullptr, L"  BytesPerSector: %I64u", Geometry.BytesPerSector);
  Report(Data, level, nullptr, L"  TotalSectors: %I64u", Geometry.TotalSectors);
  Report(Data, level, nullptr, L"  SectorsPerCluster: %I64u", Geometry.SectorsPerCluster);
  Report(Data, level, nullptr, L"  RootDirSectors: %I64u", Geometry.RootDirSectors);
  Report(Data, level, nullptr, L"  FATSz: %I64u", Geometry.FATSz);
  Report(Data, level, nullptr, L"  FirstDataSector: %I64u", Geometry.FirstDataSector);
  Report(Data, level, nullptr, L"  DataSec: %I64u", Geometry.DataSec);
  Report(Data, level, nullptr, L"  CountofClusters: %I64u", Geometry.CountofClusters);
  Report(Data, level, nullptr, L"  ReservedSectors: %lu", word(ReservedSectorsOffset));
  Report(Data, level, nullptr, L"  NumberFATs: %lu", uint32_t{Boot[NumberFatsOffset]});
  Report(Data, level, nullptr, L"  RootEntriesCount: %lu", word(RootEntriesCountOffset));
  Report(Data, level, nullptr, L"  MediaType: %X", uint32_t{Boot[MediaTypeOffset]});
  Report(Data, level, nullptr, L"  SectorsPerTrack: %lu", word(SectorsPerTrackOffset));
  Report(Data, level, nullptr, L"  NumberOfHeads: %lu", word(NumberOfHeadsOffset));
  Report(Data, level, nullptr, L"  HiddenSectors: %lu", LoadLe32(Boot + HiddenSectorsOffset));
  if (Geometry.FatBits == 32) {
    ReportFat32Fields(Data, Boot);
  } else {
    ReportFat16Fields(Data, Boot);
  }
}
