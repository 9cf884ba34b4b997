// Recognising a FAT boot sector, deriving the volume's geometry from it and
// reporting its fields.
#include "engine/scanners/fat_boot.h"

#include <string>

#include "base/utf.h"
#include "engine/engine_internal.h"
#include "engine/scanners/fat_internal.h"

using namespace FatLayout;

namespace {

// Bytes of a fixed-width text field as a narrow (UTF-8) string, ended at the
// width or at a zero byte; every byte stands for the character of the same
// value.
template <size_t Width>
std::string EightBitText(const char (&Field)[Width]) {
  std::string text;
  // The cast to unsigned char comes before widening: where char is signed, byte 0xE9 would
  // otherwise arrive as a negative number instead of 233. The width test precedes the read because
  // a field that fills its whole width carries no terminating zero.
  for (size_t i = 0; i < Width && Field[i] != 0; ++i)
    AppendUtf8(text, static_cast<unsigned char>(Field[i]));
  return text;
}

// Only reports the reason; the caller must still return false itself.
void ReportNotFat(EngineContext* Data, const wchar_t* Text) {
  Report(Data, FatLevel::Warning, nullptr, Text);
}

// The short form of the jump has a one-byte operand, so its third byte is a fixed filler that can
// be checked. In the near form that byte belongs to the operand and may hold anything. The
// signature is required with either form.
bool HasBootCookie(const Fat16BootSector& Boot) {
  bool shortJump = Boot.Bpb.Jump[0] == JumpShort && Boot.Bpb.Jump[2] == JumpNop;
  bool nearJump = Boot.Bpb.Jump[0] == JumpNear;
  return Boot.Signature == BootSignature && (shortJump || nearJump);
}

// The cluster count alone decides the type, not the type text stored in the sector. Both limits
// are exclusive: a count equal to Fat12ClusterLimit is already 16 bits.
int32_t FatBitsFor(uint64_t CountofClusters) {
  if (CountofClusters < Fat12ClusterLimit) return 12;
  if (CountofClusters < Fat16ClusterLimit) return 16;
  return 32;
}

void ReportFat16Fields(EngineContext* Data, const Fat16BootSector& Boot) {
  constexpr int32_t level = FatLevel::Warning;
  const ExtendedBootRecord& ext = Boot.Ext;
  // Brace initialisation widens each field to the 32 bits passed for formatting, and fails to
  // compile if a field could not fit.
  Report(Data, level, nullptr, L"  BS_DrvNum: %u", uint32_t{ext.DriveNumber});
  Report(Data, level, nullptr, L"  BS_BootSig: %u", uint32_t{ext.BootSignature});
  Report(Data, level, nullptr, L"  BS_VolID: %u", uint32_t{ext.VolumeId});
  std::string label = EightBitText(ext.VolumeLabel);
  Report(Data, level, nullptr, L"  VolLab: %S", label.c_str());
  std::string type = EightBitText(ext.FileSystemType);
  Report(Data, level, nullptr, L"  FilSysType: %S", type.c_str());
}

// The extended boot record follows the FAT32 parameters here, so it lies at a different offset
// than on FAT12 and FAT16. Reading it through the other layout would print unrelated bytes.
void ReportFat32Fields(EngineContext* Data, const Fat32BootSector& Boot) {
  constexpr int32_t level = FatLevel::Warning;
  const Fat32Parameters& fat32 = Boot.Fat32;
  const ExtendedBootRecord& ext = Boot.Ext;
  Report(Data, level, nullptr, L"  FATSz32: %lu", uint32_t{fat32.SectorsPerFat32});
  Report(Data, level, nullptr, L"  ExtFlags: %lu", uint32_t{fat32.ExtFlags});
  Report(Data, level, nullptr, L"  FSVer: %lu", uint32_t{fat32.FsVersion});
  Report(Data, level, nullptr, L"  RootClus: %lu", uint32_t{fat32.RootCluster});
  Report(Data, level, nullptr, L"  FSInfo: %lu", uint32_t{fat32.FsInfoSector});
  Report(Data, level, nullptr, L"  BkBootSec: %lu", uint32_t{fat32.BackupBootSector});
  Report(Data, level, nullptr, L"  DrvNum: %lu", uint32_t{ext.DriveNumber});
  Report(Data, level, nullptr, L"  BootSig: %lu", uint32_t{ext.BootSignature});
  Report(Data, level, nullptr, L"  VolID: %lu", uint32_t{ext.VolumeId});
  std::string label = EightBitText(ext.VolumeLabel);
  Report(Data, level, nullptr, L"  VolLab: %S", label.c_str());
  std::string type = EightBitText(ext.FileSystemType);
  Report(Data, level, nullptr, L"  FilSysType: %S", type.c_str());
}

}  // namespace

uint64_t FatReservedSectors(const uint8_t* Boot) {
  return LoadStruct<BiosParameterBlock>(Boot).ReservedSectors;
}

uint64_t FatNumberOfFats(const uint8_t* Boot) {
  return LoadStruct<BiosParameterBlock>(Boot).NumberOfFats;
}

uint64_t FatRootEntriesCount(const uint8_t* Boot) {
  return LoadStruct<BiosParameterBlock>(Boot).RootEntries;
}

// Reads the FAT32 layout without checking the type, so the result has meaning only when the
// decoded FatBits is 32.
uint64_t FatRootCluster(const uint8_t* Boot) {
  return LoadStruct<Fat32BootSector>(Boot).Fat32.RootCluster;
}

// Geometry is filled step by step, so after a false return it may be partly written and must not
// be used. FatBits is set last. Boot must be long enough for both sector layouts, since the FAT32
// one may be read before the type is known.
bool DecodeFatBootSector(EngineContext* Data, const uint8_t* Boot, FatGeometry& Geometry) {
  const Fat16BootSector boot = LoadStruct<Fat16BootSector>(Boot);
  const BiosParameterBlock& bpb = boot.Bpb;
  if (!HasBootCookie(boot)) {
    ReportNotFat(Data, L"This is not a FAT disk (different cookie).");
    return false;
  }
  Geometry.BytesPerSector = bpb.BytesPerSector;
  // Checked before the root directory size is divided by it.
  if (Geometry.BytesPerSector == 0) {
    ReportNotFat(Data, L"This is not a FAT disk (BytesPerSector is zero).");
    return false;
  }
  Geometry.SectorsPerCluster = bpb.SectorsPerCluster;
  if (Geometry.SectorsPerCluster == 0) {
    ReportNotFat(Data, L"This is not a FAT disk (SectorsPerCluster is zero).");
    return false;
  }
  // A zero in the 16-bit field means the count is held in the 32-bit one.
  uint64_t total16 = bpb.TotalSectors16;
  Geometry.TotalSectors = total16 != 0 ? total16 : bpb.TotalSectors32;
  // Rounds up to whole sectors. With 32-byte entries and 512-byte sectors, 100 entries give (3200
  // + 511) / 512 = 7; no entries, as on FAT32, give 0.
  Geometry.RootDirSectors =
      (FatRootEntriesCount(Boot) * DirEntrySize + Geometry.BytesPerSector - 1) /
      Geometry.BytesPerSector;
  // The type cannot choose the field, because it follows from the cluster count, which itself
  // needs this size. A zero 16-bit size selects the FAT32 field instead.
  uint64_t fatSize16 = bpb.SectorsPerFat16;
  Geometry.FATSz =
      fatSize16 != 0 ? fatSize16 : LoadStruct<Fat32BootSector>(Boot).Fat32.SectorsPerFat32;
  // Every term is at most 32 bits wide, so the sums cannot overflow; the
  // data area, however, may begin past the end of a corrupt volume.
  Geometry.FirstDataSector = FatReservedSectors(Boot) +
                             FatNumberOfFats(Boot) * Geometry.FATSz + Geometry.RootDirSectors;
  // Keeps the unsigned subtraction below from wrapping to a huge sector count. Equality passes and
  // yields an empty data area with zero clusters.
  if (Geometry.FirstDataSector > Geometry.TotalSectors) {
    ReportNotFat(Data, L"This is not a FAT disk (FirstDataSector is beyond TotalSectors).");
    return false;
  }
  Geometry.DataSec = Geometry.TotalSectors - Geometry.FirstDataSector;
  // Rounds down, so trailing sectors too few for a cluster are not counted. For example, 2880
  // sectors less 1 reserved, 2 FATs of 9 and 14 root sectors leave 2847, which at one sector per
  // cluster is 2847 clusters.
  Geometry.CountofClusters = Geometry.DataSec / Geometry.SectorsPerCluster;
  if (Geometry.CountofClusters > Fat32MaxClusters) {
    ReportNotFat(Data, L"This is not a FAT disk (CountofClusters is too big).");
    return false;
  }
  Geometry.FatBits = FatBitsFor(Geometry.CountofClusters);
  return true;
}

// Expects the Geometry of a successful decode of the same sector: derived values are printed from
// it, the others straight from the sector.
void ReportFatBootSector(EngineContext* Data, const uint8_t* Boot, const FatGeometry& Geometry) {
  constexpr int32_t level = FatLevel::Warning;
  const BiosParameterBlock bpb = LoadStruct<BiosParameterBlock>(Boot);
  std::string oemName = EightBitText(bpb.OemName);
  Report(Data, level, nullptr, L"  OEMName: %S", oemName.c_str());
  Report(Data, level, nullptr, L"  BytesPerSector: %I64u", Geometry.BytesPerSector);
  Report(Data, level, nullptr, L"  TotalSectors: %I64u", Geometry.TotalSectors);
  Report(Data, level, nullptr, L"  SectorsPerCluster: %I64u", Geometry.SectorsPerCluster);
  Report(Data, level, nullptr, L"  RootDirSectors: %I64u", Geometry.RootDirSectors);
  Report(Data, level, nullptr, L"  FATSz: %I64u", Geometry.FATSz);
  Report(Data, level, nullptr, L"  FirstDataSector: %I64u", Geometry.FirstDataSector);
  Report(Data, level, nullptr, L"  DataSec: %I64u", Geometry.DataSec);
  Report(Data, level, nullptr, L"  CountofClusters: %I64u", Geometry.CountofClusters);
  Report(Data, level, nullptr, L"  ReservedSectors: %lu", uint32_t{bpb.ReservedSectors});
  Report(Data, level, nullptr, L"  NumberFATs: %lu", uint32_t{bpb.NumberOfFats});
  Report(Data, level, nullptr, L"  RootEntriesCount: %lu", uint32_t{bpb.RootEntries});
  Report(Data, level, nullptr, L"  MediaType: %X", uint32_t{bpb.MediaType});
  Report(Data, level, nullptr, L"  SectorsPerTrack: %lu", uint32_t{bpb.SectorsPerTrack});
  Report(Data, level, nullptr, L"  NumberOfHeads: %lu", uint32_t{bpb.NumberOfHeads});
  Report(Data, level, nullptr, L"  HiddenSectors: %lu", uint32_t{bpb.HiddenSectors});
  // FAT12 shares the FAT16 layout, so only 32 needs its own branch.
  if (Geometry.FatBits == 32) {
    ReportFat32Fields(Data, LoadStruct<Fat32BootSector>(Boot));
  } else {
    ReportFat16Fields(Data, LoadStruct<Fat16BootSector>(Boot));
  }
}
