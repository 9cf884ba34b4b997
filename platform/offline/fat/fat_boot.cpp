/*
 * Turns the first sector of a volume into a Geometry, or into an error code with one sentence that
 * says why not. The checks run in stages that share one Geometry: the basic fields first, then the
 * layout and the FAT type derived from them, then the fields whose valid values depend on that
 * type, and last the sizes. Each stage divides by or compares with what earlier ones have
 * accepted, so their order matters. The type text in the sector only influences which error code
 * is given; the FAT type itself follows from the cluster count.
 */
#include "platform/offline/fat/fat_boot.h"

#include <cstdio>
#include <cstring>

#include "base/win_errors.h"

namespace FatDisk {
namespace {

using FatLayout::BiosParameterBlock;
using FatLayout::Fat16BootSector;
using FatLayout::Fat32BootSector;

constexpr char FatMarker[] = "FAT";  // starts the file system type field
// Padded with spaces to eight characters, because the comparison covers the whole OEM name field.
constexpr char NtfsOemName[] = "NTFS    ";
constexpr char ExFatOemName[] = "EXFAT   ";

// Clearing the lowest set bit leaves 0 only for a power of two: 512 & 511 is 0, but 1536 & 1535 is
// 1024. Zero would pass that test, so it is excluded first; callers later divide by the values
// accepted here.
bool IsPowerOfTwo(uint32_t Value) { return Value != 0 && (Value & (Value - 1)) == 0; }

// Digits is a minimum width filled with zeros: Hex(0x55, 4) gives "0x0055".
std::string Hex(uint32_t Value, int Digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", Digits, Value);
  return text;
}

// Sets the reason and hands the code back, so that a check can fail in a single return statement.
uint32_t Refuse(std::string& Why, uint32_t Code, const std::string& Text) {
  Why = Text;
  return Code;
}

// The field name, the value found and what was expected, as one sentence.
uint32_t BadField(std::string& Why, uint32_t Code, const char* Field, uint64_t Found,
                  const std::string& Expected) {
  return Refuse(Why, Code,
                std::string(Field) + " is " + std::to_string(Found) + ", expected " + Expected);
}

// mkfs tools write "FAT12   ", "FAT16   " or "FAT32   " at one of two places;
// with it, a boot sector with a bad field is a damaged FAT volume rather
// than something else.
bool HasFatMarker(const Fat16BootSector& Fat16, const Fat32BootSector& Fat32) {
  // Only the three letters are compared, so the digits after them, even wrong ones, make no
  // difference.
  return std::memcmp(Fat16.Ext.FileSystemType, FatMarker, 3) == 0 ||
         std::memcmp(Fat32.Ext.FileSystemType, FatMarker, 3) == 0;
}

// Failures here are UnrecognizedVolume even if the sector carries a FAT marker, since
// ParseBootSector looks for the marker only afterwards.
uint32_t CheckRecognisable(const Fat16BootSector& Boot, std::string& Why) {
  const uint16_t signature = Boot.Signature;
  if (signature != FatLayout::BootSignature)
    return Refuse(Why, WinError::UnrecognizedVolume,
                  "boot sector signature is " + Hex(signature, 4) + ", expected 0xAA55");
  const uint8_t jump = Boot.Bpb.Jump[0];
  if (jump != FatLayout::JumpShort && jump != FatLayout::JumpNear)
    return Refuse(Why, WinError::UnrecognizedVolume,
                  "boot sector jump byte is " + Hex(jump, 2) + ", expected 0xEB or 0xE9");
  // NTFS and exFAT boot sectors have the same signature and a valid jump byte, so only the OEM
  // name tells them apart at this point.
  const char* oem = Boot.Bpb.OemName;
  constexpr size_t oemLength = sizeof Boot.Bpb.OemName;
  if (std::memcmp(oem, NtfsOemName, oemLength) == 0 ||
      std::memcmp(oem, ExFatOemName, oemLength) == 0)
    return Refuse(
        Why, WinError::UnrecognizedVolume,
        "boot sector names the file system \"" + std::string(oem, oemLength) + "\", not FAT");
  return WinError::Success;
}

// The fields that do not depend on the FAT type.
uint32_t CheckBasicFields(const Fat32BootSector& Boot, uint32_t Code, Geometry& G,
                          std::string& Why) {
  const BiosParameterBlock& bpb = Boot.Bpb;
  G.BytesPerSector = bpb.BytesPerSector;
  if (!IsPowerOfTwo(G.BytesPerSector) || G.BytesPerSector < MinBytesPerSector ||
      G.BytesPerSector > MaxBytesPerSector)
    return BadField(Why, Code, "BytesPerSector", G.BytesPerSector,
                    "a power of two from 512 to 4096");
  G.SectorsPerCluster = bpb.SectorsPerCluster;
  if (!IsPowerOfTwo(G.SectorsPerCluster) || G.SectorsPerCluster > MaxSectorsPerCluster)
    return BadField(Why, Code, "SectorsPerCluster", G.SectorsPerCluster,
                    "a power of two from 1 to 128");
  // The limits above keep this product at 4096 * 128 = 524288 at most, well inside 32 bits.
  G.BytesPerCluster = G.BytesPerSector * G.SectorsPerCluster;
  G.ReservedSectors = bpb.ReservedSectors;
  if (G.ReservedSectors == 0) return BadField(Why, Code, "ReservedSectors", 0, "at least 1");
  G.FatCount = bpb.NumberOfFats;
  if (G.FatCount == 0 || G.FatCount > MaxFatCount)
    return BadField(Why, Code, "NumberOfFats", G.FatCount, "1 to 4");
  G.RootEntries = bpb.RootEntries;
  // The 16-bit count wins when it is not 0. A volume of 65536 sectors or more does not fit in it
  // and needs the 32-bit field.
  const uint16_t total16 = bpb.TotalSectors16;
  G.TotalSectors = total16 != 0 ? total16 : bpb.TotalSectors32;
  if (G.TotalSectors == 0) return BadField(Why, Code, "TotalSectors", 0, "more than 0");
  // Zero here means that the 32-bit FAT32 field holds the size. On a volume that turns out to be
  // FAT12/16 that field overlays other data; CheckFat1216Fields then refuses the zero.
  const uint16_t fat16 = bpb.SectorsPerFat16;
  G.SectorsPerFat = fat16 != 0 ? fat16 : Boot.Fat32.SectorsPerFat32;
  if (G.SectorsPerFat == 0) return BadField(Why, Code, "SectorsPerFat", 0, "more than 0");
  return WinError::Success;
}

// Where the areas lie, the cluster count and from it the FAT type.
uint32_t DeriveLayout(uint32_t Code, Geometry& G, std::string& Why) {
  // Rounded up to whole sectors: 512 entries of 32 bytes are 16384 bytes, or 32 sectors of 512.
  // The sums are done in 64 bits because the FAT size may be any 32-bit number and is multiplied
  // by up to 4.
  const uint64_t rootBytes = static_cast<uint64_t>(G.RootEntries) * DirEntryBytes;
  const uint64_t rootSectors = (rootBytes + G.BytesPerSector - 1) / G.BytesPerSector;
  const uint64_t fatSectors = static_cast<uint64_t>(G.FatCount) * G.SectorsPerFat;
  const uint64_t dataSector = G.ReservedSectors + fatSectors + rootSectors;
  // Besides refusing an empty data area, this keeps the subtraction below from wrapping around.
  if (dataSector >= G.TotalSectors)
    return BadField(Why, Code, "TotalSectors", G.TotalSectors,
                    "more than the " + std::to_string(dataSector) +
                        " sectors of the reserved area, the FATs and the root directory");
  // Rounded down, as sectors at the end that do not fill a cluster belong to none: 100 data
  // sectors at 8 per cluster give 12 clusters and leave 4 sectors over.
  const uint64_t clusters = (G.TotalSectors - dataSector) / G.SectorsPerCluster;
  if (clusters == 0 || clusters > FatLayout::Fat32MaxClusters)
    return Refuse(Why, Code,
                  "the data area holds " + std::to_string(clusters) + " clusters, expected 1 to " +
                      std::to_string(FatLayout::Fat32MaxClusters));
  G.ClusterCount = static_cast<uint32_t>(clusters);
  // The limits are exclusive: a count equal to Fat12ClusterLimit is already FAT16.
  G.Type = clusters < FatLayout::Fat12ClusterLimit   ? FatType::Fat12
           : clusters < FatLayout::Fat16ClusterLimit ? FatType::Fat16
                                                     : FatType::Fat32;
  G.EntryBits = G.Type == FatType::Fat12 ? 12 : G.Type == FatType::Fat16 ? 16 : 32;
  G.FatOffset = static_cast<uint64_t>(G.ReservedSectors) * G.BytesPerSector;
  G.FatBytes = static_cast<uint64_t>(G.SectorsPerFat) * G.BytesPerSector;
  // The root directory follows the last FAT copy. With RootEntries 0, as FAT32 requires, this
  // equals DataOffset.
  G.RootDirOffset = G.FatOffset + fatSectors * G.BytesPerSector;
  G.RootDirBytes = static_cast<uint32_t>(rootBytes);
  G.DataOffset = dataSector * G.BytesPerSector;
  return WinError::Success;
}

std::string TypeName(const Geometry& G) { return "FAT" + std::to_string(G.EntryBits); }

uint32_t CheckFat1216Fields(const Fat16BootSector& Boot, uint32_t Code, Geometry& G,
                            std::string& Why) {
  const std::string reason =
      "for " + TypeName(G) + " (" + std::to_string(G.ClusterCount) + " clusters)";
  if (Boot.Bpb.SectorsPerFat16 == 0)
    return BadField(Why, Code, "SectorsPerFat16", 0, "more than 0 " + reason);
  if (G.RootEntries == 0) return BadField(Why, Code, "RootEntries", 0, "more than 0 " + reason);
  // A root directory must end on a sector boundary: 100 entries are 3200 bytes, which is no
  // multiple of 512, and the message then asks for a multiple of 512 / 32 = 16.
  if (G.RootDirBytes % G.BytesPerSector != 0)
    return BadField(
        Why, Code, "RootEntries", G.RootEntries,
        "a multiple of " + std::to_string(G.BytesPerSector / DirEntryBytes) + " (whole sectors)");
  return WinError::Success;
}

// Nothing is refused here: a sector number outside the reserved area is stored as 0, which readers
// of Geometry take as absent.
void ReadFat32Extras(const FatLayout::Fat32Parameters& Fat32, Geometry& G) {
  const uint16_t extFlags = Fat32.ExtFlags;
  G.MirroringDisabled = (extFlags & FatLayout::ExtFlagsNoMirroring) != 0;
  // While mirroring is on, the number in these bits is ignored and copy 0 stands as the active
  // one.
  G.ActiveFat = G.MirroringDisabled ? (extFlags & FatLayout::ExtFlagsActiveFatMask) : 0;
  const uint16_t fsInfo = Fat32.FsInfoSector;
  const uint16_t backup = Fat32.BackupBootSector;
  // Both live in the reserved area after the boot sector.
  G.FsInfoSector = fsInfo > 0 && fsInfo < G.ReservedSectors ? fsInfo : 0;
  G.BackupBootSector =
      backup != FatLayout::NoBackupBootSector && backup > 0 && backup < G.ReservedSectors ? backup
                                                                                          : 0;
}

uint32_t CheckFat32Fields(const Fat32BootSector& Boot, uint32_t Code, Geometry& G,
                          std::string& Why) {
  const std::string reason = "for FAT32 (" + std::to_string(G.ClusterCount) + " clusters)";
  const uint16_t fat16 = Boot.Bpb.SectorsPerFat16;
  // A value here was already taken as SectorsPerFat, so the cluster count that led to FAT32
  // contradicts the field.
  if (fat16 != 0) return BadField(Why, Code, "SectorsPerFat16", fat16, "0 " + reason);
  if (G.RootEntries != 0) return BadField(Why, Code, "RootEntries", G.RootEntries, "0 " + reason);
  const uint16_t version = Boot.Fat32.FsVersion;
  if (version != 0) return BadField(Why, Code, "FSVersion", version, "0");
  G.RootCluster = Boot.Fat32.RootCluster;
  if (!G.IsDataCluster(G.RootCluster))
    return BadField(Why, Code, "RootCluster", G.RootCluster,
                    "2 to " + std::to_string(G.LastCluster()));
  ReadFat32Extras(Boot.Fat32, G);
  // ActiveFat counts from 0, so with two FATs only 0 and 1 pass. ReadFat32Extras must run first,
  // as it sets both values.
  if (G.MirroringDisabled && G.ActiveFat >= G.FatCount)
    return BadField(Why, Code, "the active FAT of ExtFlags", G.ActiveFat,
                    "below NumberOfFats " + std::to_string(G.FatCount));
  return WinError::Success;
}

// The state byte exists only in an extended boot record; without one the
// byte is boot code.
bool IsBootDirty(const FatLayout::ExtendedBootRecord& Ext) {
  const uint8_t signature = Ext.BootSignature;
  return (signature == FatLayout::ExtendedBootSignature ||
          signature == ShortExtendedBootSignature) &&
         (Ext.Reserved & BootStateDirty) != 0;
}

uint32_t CheckSizes(uint64_t DeviceBytes, uint32_t Code, const Geometry& G, std::string& Why) {
  // Counted in bits, since a FAT12 entry takes one and a half bytes, and including the two entries
  // before cluster 2. For 2847 clusters of FAT12 that is 2849 * 12 = 34188 bits; 9 sectors of 512
  // bytes offer 36864, which is enough.
  const uint64_t needed = (static_cast<uint64_t>(G.ClusterCount) + FirstCluster) * G.EntryBits;
  const uint64_t available = G.FatBytes * 8;
  if (available < needed)
    return BadField(Why, Code, "SectorsPerFat", G.SectorsPerFat,
                    "at least " +
                        std::to_string((needed / 8 + G.BytesPerSector - 1) / G.BytesPerSector) +
                        " for " + std::to_string(G.ClusterCount) + " clusters of " + TypeName(G));
  // A source larger than the volume is accepted; only a volume reaching past the end of its source
  // is refused.
  if (G.VolumeBytes() > DeviceBytes)
    return Refuse(Why, Code,
                  "TotalSectors is " + std::to_string(G.TotalSectors) + " (" +
                      std::to_string(G.VolumeBytes()) + " bytes), expected at most " +
                      std::to_string(DeviceBytes / G.BytesPerSector) + ": the source holds only " +
                      std::to_string(DeviceBytes) + " bytes (truncated?)");
  return WinError::Success;
}

}  // namespace

// On failure Result keeps its old value and Why holds the reason; on success Why is left
// untouched.
uint32_t ParseBootSector(std::span<const uint8_t> Sector, uint64_t DeviceBytes, Geometry& Result,
                         std::string& Why) {
  // LoadStruct receives a bare pointer and cannot check the length itself, so this must come
  // first.
  if (Sector.size() < Boot::SectorBytes)
    return Refuse(Why, WinError::UnrecognizedVolume,
                  "the source holds " + std::to_string(Sector.size()) +
                      " bytes, fewer than one boot sector (512)");
  // The same bytes are read in both layouts, because the type that decides between them is not
  // known until DeriveLayout has run.
  const auto fat16 = LoadStruct<Fat16BootSector>(Sector.data());
  const auto fat32 = LoadStruct<Fat32BootSector>(Sector.data());
  uint32_t error = CheckRecognisable(fat16, Why);
  if (error != WinError::Success) return error;
  // The same bad field gives different codes: BytesPerSector 0 is DiskCorrupt beside "FAT16   "
  // and UnrecognizedVolume without a marker.
  const uint32_t code =
      HasFatMarker(fat16, fat32) ? WinError::DiskCorrupt : WinError::UnrecognizedVolume;
  Geometry g;
  error = CheckBasicFields(fat32, code, g, Why);
  // Skipped after a failure, as it divides by sector and cluster sizes that may then be 0.
  if (error == WinError::Success) error = DeriveLayout(code, g, Why);
  if (error == WinError::Success)
    error = g.Type == FatType::Fat32 ? CheckFat32Fields(fat32, code, g, Why)
                                     : CheckFat1216Fields(fat16, code, g, Why);
  if (error == WinError::Success) error = CheckSizes(DeviceBytes, code, g, Why);
  if (error != WinError::Success) return error;
  // The extended boot record lies at a different offset in each layout, so the wrong one would
  // test an unrelated byte.
  g.BootDirty = IsBootDirty(g.Type == FatType::Fat32 ? fat32.Ext : fat16.Ext);
  Result = g;
  return WinError::Success;
}

}  // namespace FatDisk
