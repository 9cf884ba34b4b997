// FAT directory entries: the 32-byte short entry, the long-name entries
// before it, 8.3 names, DOS times, and name comparison.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/fat_layout.h"
#include "platform/offline/fat/fat_boot.h"
#include "platform/platform.h"

namespace FatDisk {

// The date and time fields of a short entry as stored: local time, which
// only the time zone turns into file times.
struct DosStamps {
  uint16_t CreationDate = 0;
  uint16_t CreationTime = 0;
  uint16_t LastAccessDate = 0;
  uint16_t WriteDate = 0;
  uint16_t WriteTime = 0;
  uint8_t CreationTenths = 0;
};

// One decoded directory entry: a short entry with its long name, if any.
struct DirEntry {
  std::wstring Name;       // as Windows shows it: the long name, else the 8.3 name
  std::wstring ShortName;  // the 8.3 name as stored, "NAME.EXT"
  uint64_t EntryOffset = 0;  // volume byte offset of the 32-byte short entry
  uint32_t FirstCluster = 0;
  uint32_t Size = 0;
  DosStamps Stamps;
  uint8_t Attributes = 0;
  bool HasLongName = false;
  bool IsDot = false;     // "."
  bool IsDotDot = false;  // ".."

  bool IsDirectory() const { return (Attributes & FatLayout::AttributeDirectory) != 0; }
  // The stamps as file times in UTC. The conversion goes through the time
  // zone and costs more than decoding the entry, so it is made only here,
  // for the entries whose times are asked for.
  FileTimes Times() const;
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
void DecodeDirectory(const DirectoryBytes& Directory, FatType Type,
                     std::vector<DirEntry>& Entries);

// The first cluster of the 32-byte short entry at Entry (the high half on
// FAT32 only), and setting it.
uint32_t EntryCluster(const uint8_t* Entry, FatType Type);
void SetEntryCluster(uint8_t* Entry, FatType Type, uint32_t Cluster);
bool IsDotDotEntry(const uint8_t* Entry);
bool IsDotEntry(const uint8_t* Entry);
// Every directory but the root begins with its "." and ".." entries; a
// "directory" without them holds something else.
bool BeginsWithDotEntries(const DirectoryBytes& Directory);

// A DOS date and time to 100 ns units since 1601-01-01; 0 when the date is
// zero or a field is out of range. DOS times are local time: the result is
// converted to UTC by this system's time zone.
uint64_t DosTimeToFileTime(uint16_t Date, uint16_t Time, uint8_t Tenths);

// Names compared as Windows does on FAT: ignoring case.
wchar_t FoldCase(wchar_t Character);
bool SameName(std::wstring_view A, std::wstring_view B);

}  // namespace FatDisk
