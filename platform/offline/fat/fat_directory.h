// FAT directory entries: the 32-byte short entry, the long-name entries
// before it, 8.3 names, DOS times, and name comparison.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/offline/fat/fat_boot.h"
#include "platform/platform.h"

namespace FatDisk {

// Fields of a short directory entry (byte offsets).
namespace Entry {
constexpr size_t NameOffset = 0;  // 8 + 3 bytes, space padded
constexpr size_t NameLength = 11;
constexpr size_t BaseLength = 8;
constexpr size_t AttributesOffset = 11;
constexpr size_t CaseOffset = 12;          // Windows NT's lower-case bits
constexpr size_t CreateTenthsOffset = 13;  // 10 ms units, 0..199
constexpr size_t CreateTimeOffset = 14;
constexpr size_t CreateDateOffset = 16;
constexpr size_t AccessDateOffset = 18;
constexpr size_t ClusterHighOffset = 20;  // FAT32 only
constexpr size_t WriteTimeOffset = 22;
constexpr size_t WriteDateOffset = 24;
constexpr size_t ClusterLowOffset = 26;
constexpr size_t SizeOffset = 28;

constexpr uint8_t EndMarker = 0x00;      // first name byte: no entries follow
constexpr uint8_t DeletedMarker = 0xE5;  // first name byte: a free slot
constexpr uint8_t StoredE5 = 0x05;       // first name byte standing for 0xE5
constexpr uint8_t AttributeMask = 0x3F;
constexpr uint8_t LongNameAttributes = 0x0F;
constexpr uint8_t VolumeLabel = 0x08;
constexpr uint8_t Directory = 0x10;
constexpr uint8_t LowerCaseBase = 0x08;
constexpr uint8_t LowerCaseExtension = 0x10;
constexpr char DotName[] = ".          ";
constexpr char DotDotName[] = "..         ";
}  // namespace Entry

// Fields of a long-name entry.
namespace LongName {
constexpr size_t OrdinalOffset = 0;
constexpr size_t ChecksumOffset = 13;
constexpr uint8_t LastFlag = 0x40;  // on the first entry stored, holding the name's end
constexpr uint8_t OrdinalMask = 0x3F;
constexpr uint8_t MaxEntries = 20;  // 255 characters
constexpr size_t CharsPerEntry = 13;
// Where the 13 UTF-16 units of one entry lie: 5 at 1, 6 at 14, 2 at 28.
constexpr size_t UnitOffsets[CharsPerEntry] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
}  // namespace LongName

// One decoded directory entry: a short entry with its long name, if any.
struct DirEntry {
  std::wstring Name;       // as Windows shows it: the long name, else the 8.3 name
  std::wstring ShortName;  // the 8.3 name as stored, "NAME.EXT"
  bool HasLongName = false;
  bool IsDot = false;     // "."
  bool IsDotDot = false;  // ".."
  uint8_t Attributes = 0;
  uint32_t FirstCluster = 0;
  uint32_t Size = 0;
  FileTimes Times{};
  uint64_t EntryOffset = 0;  // volume byte offset of the 32-byte short entry

  bool IsDirectory() const { return (Attributes & Entry::Directory) != 0; }
};

// The bytes of one directory in order, read in pieces (clusters, or the
// whole FAT12/16 root) and where each piece lies on the volume.
struct DirectoryBytes {
  std::vector<uint8_t> Bytes;
  std::vector<uint64_t> PieceOffsets;
  uint32_t PieceBytes = 0;

  uint64_t OffsetOf(size_t At) const { return PieceOffsets[At / PieceBytes] + At % PieceBytes; }
};

// Decodes the entries up to the end marker, "." and ".." included; deleted
// entries, volume labels and long names whose checksum or order is wrong
// are left out.
void DecodeDirectory(const DirectoryBytes& Directory, FatType Type, std::vector<DirEntry>& Entries);

uint32_t EntryCluster(const uint8_t* Entry, FatType Type);
void SetEntryCluster(uint8_t* Entry, FatType Type, uint32_t Cluster);
uint8_t ShortNameChecksum(const uint8_t* Name);
bool IsDotDotEntry(const uint8_t* Entry);
bool IsDotEntry(const uint8_t* Entry);

// A DOS date and time to 100 ns units since 1601-01-01; 0 when the date is
// zero or a field is out of range. DOS times are local time: the result is
// converted to UTC by this system's time zone.
uint64_t DosTimeToFileTime(uint16_t Date, uint16_t Time, uint8_t Tenths);

// Names compared as Windows does on FAT: ignoring case.
wchar_t FoldCase(wchar_t Character);
bool SameName(std::wstring_view A, std::wstring_view B);

}  // namespace FatDisk
