// On-disk structures of FAT12, FAT16 and FAT32 volumes: the boot sector with
// its BIOS parameter block and the FAT12/16 or FAT32 extension, the FAT32
// FSInfo sector, the 32-byte directory entry and the long-name entry, with
// the values they hold. The structs are packed and their sizes and field
// offsets checked here; they are read and written whole with LoadStruct and
// StoreStruct (base/little_endian.h), or field by field at offsetof.
#pragma once

#include <cstddef>
#include <cstdint>

namespace FatLayout {

#pragma pack(push, 1)

// Bytes 0 to 35 of every FAT boot sector.
struct BiosParameterBlock {
  uint8_t Jump[3];  // EB xx 90, or E9 xx xx
  char OemName[8];
  uint16_t BytesPerSector;
  uint8_t SectorsPerCluster;
  uint16_t ReservedSectors;
  uint8_t NumberOfFats;
  uint16_t RootEntries;     // 0 on FAT32
  uint16_t TotalSectors16;  // 0 when TotalSectors32 holds the count
  uint8_t MediaType;
  uint16_t SectorsPerFat16;  // 0 on FAT32
  uint16_t SectorsPerTrack;
  uint16_t NumberOfHeads;
  uint32_t HiddenSectors;
  uint32_t TotalSectors32;
};

// What follows the parameters on FAT12/16 (at 36) and on FAT32 (at 64).
struct ExtendedBootRecord {
  uint8_t DriveNumber;
  uint8_t Reserved;
  uint8_t BootSignature;  // ExtendedBootSignature when the fields after it are set
  uint32_t VolumeId;
  char VolumeLabel[11];
  char FileSystemType[8];  // "FAT12   ", "FAT16   ", "FAT32   ": informative only
};

// The FAT32 fields between the parameters and the extended boot record.
struct Fat32Parameters {
  uint32_t SectorsPerFat32;
  uint16_t ExtFlags;
  uint16_t FsVersion;
  uint32_t RootCluster;
  uint16_t FsInfoSector;
  uint16_t BackupBootSector;
  uint8_t Reserved[12];
};

struct Fat16BootSector {
  BiosParameterBlock Bpb;
  ExtendedBootRecord Ext;
  uint8_t BootCode[448];
  uint16_t Signature;
};

struct Fat32BootSector {
  BiosParameterBlock Bpb;
  Fat32Parameters Fat32;
  ExtendedBootRecord Ext;
  uint8_t BootCode[420];
  uint16_t Signature;
};

// FAT32's hints for the allocator, in a sector of the reserved area.
struct FsInfoSector {
  uint32_t LeadSignature;
  uint8_t Reserved1[480];
  uint32_t StructSignature;
  uint32_t FreeCount;  // FsInfoUnknown when not known
  uint32_t NextFree;   // where to look for a free cluster; FsInfoUnknown when not known
  uint8_t Reserved2[12];
  uint32_t TrailSignature;
};

// A file, a folder or the volume label.
struct DirectoryEntry {
  uint8_t Name[11];  // 8 + 3 bytes in the OEM code page, space padded
  uint8_t Attributes;
  uint8_t CaseFlags;          // LowerCaseBase, LowerCaseExtension (Windows NT)
  uint8_t CreationTenths;     // 10 ms units, 0 to 199
  uint16_t CreationTime;      // DOS time
  uint16_t CreationDate;      // DOS date
  uint16_t LastAccessDate;    // DOS date
  uint16_t FirstClusterHigh;  // FAT32 only
  uint16_t WriteTime;
  uint16_t WriteDate;
  uint16_t FirstClusterLow;
  uint32_t FileSize;
};

// One of the entries before a short entry that hold its long name, 13
// UTF-16 units each, the entry with the name's end stored first.
struct LongNameEntry {
  uint8_t Ordinal;  // part number, LongLastPartFlag on the last part
  uint16_t Name1[5];
  uint8_t Attributes;  // AttributeLongName
  uint8_t Type;        // 0
  uint8_t Checksum;    // of the short entry's 11 name bytes
  uint16_t Name2[6];
  uint16_t FirstCluster;  // 0
  uint16_t Name3[2];
};

#pragma pack(pop)

static_assert(sizeof(BiosParameterBlock) == 36);
static_assert(offsetof(BiosParameterBlock, BytesPerSector) == 0x0B);
static_assert(offsetof(BiosParameterBlock, RootEntries) == 0x11);
static_assert(offsetof(BiosParameterBlock, SectorsPerFat16) == 0x16);
static_assert(offsetof(BiosParameterBlock, TotalSectors32) == 0x20);
static_assert(sizeof(ExtendedBootRecord) == 26);
static_assert(sizeof(Fat32Parameters) == 28);
static_assert(sizeof(Fat16BootSector) == 512);
static_assert(offsetof(Fat16BootSector, Ext) == 0x24);
static_assert(offsetof(Fat16BootSector, Ext.FileSystemType) == 0x36);
static_assert(offsetof(Fat16BootSector, Signature) == 0x1FE);
static_assert(sizeof(Fat32BootSector) == 512);
static_assert(offsetof(Fat32BootSector, Fat32.RootCluster) == 0x2C);
static_assert(offsetof(Fat32BootSector, Fat32.BackupBootSector) == 0x32);
static_assert(offsetof(Fat32BootSector, Ext) == 0x40);
static_assert(offsetof(Fat32BootSector, Ext.FileSystemType) == 0x52);
static_assert(offsetof(Fat32BootSector, BootCode) == 0x5A);
static_assert(offsetof(Fat32BootSector, Signature) == 0x1FE);
static_assert(sizeof(FsInfoSector) == 512);
static_assert(offsetof(FsInfoSector, StructSignature) == 0x1E4);
static_assert(offsetof(FsInfoSector, NextFree) == 0x1EC);
static_assert(offsetof(FsInfoSector, TrailSignature) == 0x1FC);
static_assert(sizeof(DirectoryEntry) == 32);
static_assert(offsetof(DirectoryEntry, CaseFlags) == 12);
static_assert(offsetof(DirectoryEntry, FirstClusterHigh) == 20);
static_assert(offsetof(DirectoryEntry, FirstClusterLow) == 26);
static_assert(offsetof(DirectoryEntry, FileSize) == 28);
static_assert(sizeof(LongNameEntry) == 32);
static_assert(offsetof(LongNameEntry, Name1) == 1);
static_assert(offsetof(LongNameEntry, Checksum) == 13);
static_assert(offsetof(LongNameEntry, Name2) == 14);
static_assert(offsetof(LongNameEntry, Name3) == 28);

// -- Boot sector -----------------------------------------------------------

constexpr size_t BootSectorSize = 512;
static_assert(sizeof(Fat16BootSector) == BootSectorSize &&
              sizeof(Fat32BootSector) == BootSectorSize);
constexpr uint16_t BootSignature = 0xAA55;
constexpr uint8_t JumpShort = 0xEB;  // followed by a displacement and a NOP
constexpr uint8_t JumpNop = 0x90;
constexpr uint8_t JumpNear = 0xE9;
constexpr uint8_t ExtendedBootSignature = 0x29;
constexpr uint8_t MediaFixedDisk = 0xF8;
// FAT32 ExtFlags: with mirroring off only the active FAT is used.
constexpr uint16_t ExtFlagsNoMirroring = 0x0080;
constexpr uint16_t ExtFlagsActiveFatMask = 0x000F;
constexpr uint16_t NoBackupBootSector = 0xFFFF;

// -- FSInfo ----------------------------------------------------------------

constexpr uint32_t FsInfoLeadSignature = 0x41615252;    // "RRaA"
constexpr uint32_t FsInfoStructSignature = 0x61417272;  // "rrAa"
constexpr uint32_t FsInfoTrailSignature = 0xAA550000;
constexpr uint32_t FsInfoUnknown = 0xFFFFFFFF;

// -- The FAT ---------------------------------------------------------------

// The FAT type follows from the number of data clusters alone.
constexpr uint64_t Fat12ClusterLimit = 4085;   // below: FAT12
constexpr uint64_t Fat16ClusterLimit = 65525;  // below: FAT16, otherwise FAT32
// FAT32 entries hold 28-bit cluster numbers; more data clusters than this
// cannot be addressed.
constexpr uint64_t Fat32MaxClusters = 0x0FFFFFF5;
// The first cluster of the data area; entries 0 and 1 hold no chain.
constexpr uint32_t FirstDataCluster = 2;
// An entry at or above these ends a chain.
constexpr uint32_t Fat12EndOfChain = 0xFF8;
constexpr uint32_t Fat16EndOfChain = 0xFFF8;
constexpr uint32_t Fat32EndOfChain = 0x0FFFFFF8;
// The end-of-chain value writers store.
constexpr uint32_t Fat12EndOfChainMark = 0xFFF;
constexpr uint32_t Fat16EndOfChainMark = 0xFFFF;
constexpr uint32_t Fat32EndOfChainMark = 0x0FFFFFFF;
// A cluster marked bad.
constexpr uint32_t Fat12BadCluster = 0xFF7;
constexpr uint32_t Fat16BadCluster = 0xFFF7;
constexpr uint32_t Fat32BadCluster = 0x0FFFFFF7;
constexpr uint32_t Fat12EntryMask = 0x0FFF;
constexpr uint32_t Fat16EntryMask = 0xFFFF;
constexpr uint32_t Fat32EntryMask = 0x0FFFFFFF;  // the top four bits are reserved
constexpr int Fat12OddShift = 4;                 // an odd cluster's entry is the high 12 bits
constexpr uint32_t Fat32EntryBytes = 4;

// -- Directory entries -----------------------------------------------------

constexpr size_t DirEntrySize = sizeof(DirectoryEntry);
constexpr size_t ShortNameLength = sizeof(DirectoryEntry::Name);
constexpr size_t ShortBaseLength = 8;
constexpr size_t ShortExtensionLength = ShortNameLength - ShortBaseLength;

// The first name byte.
constexpr uint8_t EndOfDirectoryMarker = 0x00;  // no entries follow
constexpr uint8_t DeletedEntryMarker = 0xE5;    // a free slot
constexpr uint8_t EscapedE5Marker = 0x05;       // a name whose first byte is 0xE5
constexpr uint8_t NamePadding = ' ';
constexpr char DotName[] = ".          ";
constexpr char DotDotName[] = "..         ";
static_assert(sizeof(DotName) == ShortNameLength + 1 && sizeof(DotDotName) == ShortNameLength + 1);

constexpr uint8_t AttributeReadOnly = 0x01;
constexpr uint8_t AttributeHidden = 0x02;
constexpr uint8_t AttributeSystem = 0x04;
constexpr uint8_t AttributeVolumeId = 0x08;
constexpr uint8_t AttributeDirectory = 0x10;
constexpr uint8_t AttributeArchive = 0x20;
constexpr uint8_t AttributeMask = 0x3F;
constexpr uint8_t AttributeLongName = 0x0F;  // read-only, hidden, system and volume ID at once

// CaseFlags: the short name is shown with this part in lower case.
constexpr uint8_t LowerCaseBase = 0x08;
constexpr uint8_t LowerCaseExtension = 0x10;

// -- Long names ------------------------------------------------------------

constexpr uint8_t LongLastPartFlag = 0x40;
constexpr uint8_t LongPartNumberMask = 0x3F;
constexpr size_t LongCharsPerPart = 13;
constexpr size_t LongMaxNameLength = 255;
constexpr uint16_t LongNameEnd = 0x0000;      // after the last unit, when there is room
constexpr uint16_t LongNamePadding = 0xFFFF;  // fills the last part behind the end

// Where the 13 units of a long-name entry lie.
struct CharacterRun {
  size_t Offset;
  size_t Count;
};
constexpr CharacterRun LongNameRuns[] = {
    {offsetof(LongNameEntry, Name1), sizeof(LongNameEntry::Name1) / 2},
    {offsetof(LongNameEntry, Name2), sizeof(LongNameEntry::Name2) / 2},
    {offsetof(LongNameEntry, Name3), sizeof(LongNameEntry::Name3) / 2},
};
static_assert(sizeof(LongNameEntry::Name1) + sizeof(LongNameEntry::Name2) +
                  sizeof(LongNameEntry::Name3) ==
              2 * LongCharsPerPart);

// The checksum a long name carries of its short entry's 11 name bytes:
// rotate the 8-bit sum right by one bit, then add the next byte.
constexpr uint8_t ShortNameChecksum(const uint8_t* Name) {
  uint8_t sum = 0;
  for (size_t i = 0; i < ShortNameLength; ++i)
    sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + Name[i]);
  return sum;
}

// -- DOS dates and times ---------------------------------------------------

// Date: years since 1980 in bits 9-15, month in 5-8, day in 0-4.
constexpr int DosYearShift = 9;
constexpr uint16_t DosYearMask = 0x7F;
constexpr int DosMonthShift = 5;
constexpr uint16_t DosMonthMask = 0x0F;
constexpr uint16_t DosDayMask = 0x1F;
constexpr int DosEpochYear = 1980;
// Time: hours in bits 11-15, minutes in 5-10, seconds / 2 in 0-4.
constexpr int DosHourShift = 11;
constexpr uint16_t DosHourMask = 0x1F;
constexpr int DosMinuteShift = 5;
constexpr uint16_t DosMinuteMask = 0x3F;
constexpr uint16_t DosTwoSecondsMask = 0x1F;

constexpr uint16_t DosDate(int Year, int Month, int Day) {
  return static_cast<uint16_t>(((Year - DosEpochYear) << DosYearShift) | (Month << DosMonthShift) |
                               Day);
}
constexpr uint16_t DosTime(int Hour, int Minute, int Second) {
  return static_cast<uint16_t>((Hour << DosHourShift) | (Minute << DosMinuteShift) | (Second / 2));
}

}  // namespace FatLayout
