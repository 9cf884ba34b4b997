/*
 * Decodes the raw slots of a FAT directory into DirEntry values, and reads or sets the cluster
 * that a slot names. DecodeDirectory goes through the slots once in disk order: long name slots
 * are collected in a LongNameState, and the next short entry takes the collected name if it is
 * complete and its checksum fits, or else falls back on its short name. That makes the order of
 * the slots significant, and a slot of another kind ends the collection. The remaining functions
 * turn DOS local dates into UTC file times and compare names without regard to case.
 */
#include "platform/offline/fat/fat_directory.h"

#include <algorithm>
#include <cstring>
#include <cwctype>

#include "base/utf.h"
#include "platform/linux/linux_platform.h"

namespace FatDisk {
namespace {

using FatLayout::DirectoryEntry;
using FatLayout::LongNameEntry;

// Code page 437 (the OEM code page of short names) above 0x7F.
constexpr char16_t Cp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// A long name holds at most 255 characters: 20 entries.
constexpr uint8_t MaxLongNameEntries =
    (FatLayout::LongMaxNameLength + FatLayout::LongCharsPerPart - 1) / FatLayout::LongCharsPerPart;
// File times count units of 100 nanoseconds from the start of 1601, hence the ten million per
// second below.
constexpr int FileTimeEpochYear = 1601;
constexpr uint64_t SecondsPerDay = 86400;
constexpr uint64_t UnitsPerSecond = 10000000;
constexpr uint64_t UnitsPerTenMilliseconds = 100000;
// The DOS time field counts in steps of two seconds, so this byte adds 0 to 199 hundredths to
// reach the odd second and its fraction.
constexpr uint8_t MaxCreateTenths = 199;

// The table starts at byte 0x80, which gives its first entry, U+00C7.
wchar_t OemToWide(uint8_t Byte) { return Byte < 0x80 ? Byte : Cp437High[Byte - 0x80]; }

wchar_t LowerAscii(wchar_t c) { return c >= L'A' && c <= L'Z' ? c - L'A' + L'a' : c; }

// "NAME", "EXT" from 8 + 3 space-padded bytes, each optionally lower-cased.
std::wstring NamePart(const uint8_t* Bytes, size_t Length, bool Lower) {
  while (Length > 0 && Bytes[Length - 1] == ' ') Length--;
  // Only the padding at the end is gone: spaces inside a name stay, and a field of nothing but
  // spaces gives an empty string.
  std::wstring part;
  for (size_t i = 0; i < Length; i++) {
    const wchar_t c = OemToWide(Bytes[i]);
    part += Lower ? LowerAscii(c) : c;
  }
  return part;
}

// With ApplyCaseBits the two flags act separately: "README  TXT" with only the base flag set reads
// "readme.TXT". Without it the name comes out as stored.
std::wstring ShortName(const DirectoryEntry& Slot, bool ApplyCaseBits) {
  uint8_t name[FatLayout::ShortNameLength];
  std::memcpy(name, Slot.Name, sizeof name);
  // A first byte of 0xE5 marks a deleted entry, so a name that really begins with that byte is
  // stored with another one, turned back here.
  if (name[0] == FatLayout::EscapedE5Marker) name[0] = FatLayout::DeletedEntryMarker;
  const uint8_t caseBits = ApplyCaseBits ? Slot.CaseFlags : 0;
  std::wstring base =
      NamePart(name, FatLayout::ShortBaseLength, caseBits & FatLayout::LowerCaseBase);
  const std::wstring extension =
      NamePart(name + FatLayout::ShortBaseLength, FatLayout::ShortExtensionLength,
               caseBits & FatLayout::LowerCaseExtension);
  return extension.empty() ? base : base + L'.' + extension;
}

// The units up to the first NUL, surrogate pairs combined; a lone surrogate
// is kept as it is, so that distinct names stay distinct. Padding met before
// a NUL reads as U+FFFD.
std::wstring LongNameText(const std::u16string& Units) {
  // A name that fills its last entry exactly has no NUL; find then returns npos and substr keeps
  // every unit.
  std::wstring text =
      WideFromUtf16(std::u16string_view(Units).substr(0, Units.find(u'\0')), LoneSurrogate::Keep);
  std::replace(text.begin(), text.end(), static_cast<wchar_t>(FatLayout::LongNamePadding),
               static_cast<wchar_t>(ReplacementCharacter));
  return text;
}

// The long name being collected from the entries before a short entry.
struct LongNameState {
  bool Active = false;
  uint8_t NextOrdinal = 0;  // the ordinal the next entry must carry
  uint8_t Checksum = 0;
  std::u16string Units;

  // Clearing the flag is enough, since the next entry with the last-part flag sets the other
  // fields anew.
  void Reset() { Active = false; }
  void Take(const uint8_t* Slot);
};

// Long name slots lie in reverse order, the last part first and flagged. A name of 20 characters
// takes two: the first has number 2, sizes Units to 26 NULs and fills 13 to 25; the second has
// number 1, fills 0 to 12 and leaves NextOrdinal at 0, which marks the name complete.
void LongNameState::Take(const uint8_t* Slot) {
  const LongNameEntry header = LoadStruct<LongNameEntry>(Slot);
  const uint8_t ordinal = header.Ordinal;
  const uint8_t sequence = ordinal & FatLayout::LongPartNumberMask;
  const uint8_t checksum = header.Checksum;
  constexpr size_t perEntry = FatLayout::LongCharsPerPart;
  // A flagged entry starts a new name even while another is being collected; its number says how
  // many entries the name has.
  if (ordinal & FatLayout::LongLastPartFlag) {
    Active = sequence >= 1 && sequence <= MaxLongNameEntries;
    Checksum = checksum;
    if (Active) Units.assign(sequence * perEntry, u'\0');
  } else if (!Active || sequence != NextOrdinal || checksum != Checksum) {
    // One entry out of turn or with another checksum drops the whole name, and the short entry
    // then shows its short name.
    Active = false;
  }
  if (!Active) return;
  size_t at = (sequence - 1) * perEntry;
  for (const FatLayout::CharacterRun& run : FatLayout::LongNameRuns)
    for (size_t k = 0; k < run.Count; k++) Units[at++] = LoadLe16(Slot + run.Offset + 2 * k);
  NextOrdinal = sequence - 1;
}

DirEntry DecodeShortEntry(const uint8_t* Bytes, FatType Type, LongNameState& Long) {
  const DirectoryEntry slot = LoadStruct<DirectoryEntry>(Bytes);
  DirEntry entry;
  entry.IsDot = IsDotEntry(Bytes);
  entry.IsDotDot = IsDotDotEntry(Bytes);
  entry.Attributes = slot.Attributes & FatLayout::AttributeMask;
  entry.FirstCluster = EntryCluster(Bytes, Type);
  entry.Size = slot.FileSize;
  entry.Stamps = {slot.CreationDate, slot.CreationTime, slot.LastAccessDate, slot.WriteDate,
                  slot.WriteTime, slot.CreationTenths};
  entry.ShortName = ShortName(slot, false);
  // The checksum ties the long name to this short entry. A system that knows no long names can
  // replace the short entry and leave the old long slots in front of it.
  if (Long.Active && Long.NextOrdinal == 0 &&
      Long.Checksum == FatLayout::ShortNameChecksum(slot.Name)) {
    entry.Name = LongNameText(Long.Units);
    // A long name that starts with a NUL is empty and counts as none, so the short name is used
    // below.
    entry.HasLongName = !entry.Name.empty();
  }
  if (!entry.HasLongName) entry.Name = ShortName(slot, true);
  Long.Reset();
  return entry;
}

bool IsLeapYear(int Year) { return (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0; }

// Month must be 1 to 12, as it indexes the table; the comparison adds 1 for February of a leap
// year.
int DaysInMonth(int Year, int Month) {
  static constexpr int Days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return Days[Month - 1] + (Month == 2 && IsLeapYear(Year));
}

// Leap days from year 1 through Year.
int64_t LeapDaysThrough(int64_t Year) { return Year / 4 - Year / 100 + Year / 400; }

int64_t DaysSince1601(int Year, int Month, int Day) {
  // For 1 January 1980: 379 years * 365 = 138335, plus 479 - 388 = 91 leap days, gives 138426.
  int64_t days = 365 * static_cast<int64_t>(Year - FileTimeEpochYear) + LeapDaysThrough(Year - 1) -
                 LeapDaysThrough(FileTimeEpochYear - 1);
  for (int month = 1; month < Month; month++) days += DaysInMonth(Year, month);
  return days + Day - 1;
}

}  // namespace

// The access stamp has only a date and so reads as local midnight; the write stamp has no
// hundredths and is exact to two seconds. Each stamp that is invalid becomes 0 on its own.
FileTimes DirEntry::Times() const {
  FileTimes times{};
  times.CreationTime =
      DosTimeToFileTime(Stamps.CreationDate, Stamps.CreationTime, Stamps.CreationTenths);
  times.LastAccessTime = DosTimeToFileTime(Stamps.LastAccessDate, 0, 0);
  times.LastWriteTime = DosTimeToFileTime(Stamps.WriteDate, Stamps.WriteTime, 0);
  return times;
}

void DecodeDirectory(const DirectoryBytes& Directory, FatType Type,
                     std::vector<DirEntry>& Entries) {
  Entries.clear();
  LongNameState longName;
  const std::vector<uint8_t>& bytes = Directory.Bytes;
  for (size_t at = 0; at + DirEntryBytes <= bytes.size(); at += DirEntryBytes) {
    const uint8_t* slot = &bytes[at];
    const DirectoryEntry entry = LoadStruct<DirectoryEntry>(slot);
    // This marker ends the directory, so slots after it are ignored whatever they contain.
    if (entry.Name[0] == FatLayout::EndOfDirectoryMarker) break;
    const uint8_t attributes = entry.Attributes & FatLayout::AttributeMask;
    // The order of these tests matters: a deleted slot keeps its attributes, and the long name
    // attribute includes the volume label bit, so testing for labels earlier would swallow long
    // names.
    if (entry.Name[0] == FatLayout::DeletedEntryMarker) {
      longName.Reset();
    } else if (attributes == FatLayout::AttributeLongName) {
      longName.Take(slot);
    } else if (attributes & FatLayout::AttributeVolumeId) {
      longName.Reset();
    } else {
      // The "." and ".." entries are listed too; a caller that walks the tree must skip them, as
      // WalkOwners does, or it would go round in circles.
      Entries.push_back(DecodeShortEntry(slot, Type, longName));
      Entries.back().EntryOffset = Directory.OffsetOf(at);
    }
  }
}

uint32_t EntryCluster(const uint8_t* Slot, FatType Type) {
  const DirectoryEntry entry = LoadStruct<DirectoryEntry>(Slot);
  const uint32_t low = entry.FirstClusterLow;
  // The high half counts only on FAT32: high 1 and low 2 give 65538 there, but 2 on FAT12/16.
  if (Type != FatType::Fat32) return low;
  return low | (static_cast<uint32_t>(entry.FirstClusterHigh) << 16);
}

// Only the cluster fields change: the entry is stored back whole.
void SetEntryCluster(uint8_t* Slot, FatType Type, uint32_t Cluster) {
  DirectoryEntry entry = LoadStruct<DirectoryEntry>(Slot);
  entry.FirstClusterLow = static_cast<uint16_t>(Cluster);
  // On FAT12/16 the high half keeps its bytes, matching EntryCluster, which ignores them there.
  if (Type == FatType::Fat32) entry.FirstClusterHigh = static_cast<uint16_t>(Cluster >> 16);
  StoreStruct(Slot, entry);
}

bool IsDotEntry(const uint8_t* Slot) {
  // All eleven bytes are compared, padding included, so a longer name that starts with a dot does
  // not match.
  return std::memcmp(Slot, FatLayout::DotName, FatLayout::ShortNameLength) == 0;
}

bool IsDotDotEntry(const uint8_t* Slot) {
  return std::memcmp(Slot, FatLayout::DotDotName, FatLayout::ShortNameLength) == 0;
}

bool BeginsWithDotEntries(const DirectoryBytes& Directory) {
  const std::vector<uint8_t>& bytes = Directory.Bytes;
  // The size is tested first, as the second slot may not exist. WalkOwners relies on this before
  // it reads the ".." slot.
  return bytes.size() >= 2 * DirEntryBytes && IsDotEntry(&bytes[0]) &&
         IsDotDotEntry(&bytes[DirEntryBytes]);
}

// Returns 0 when there is no date, a field is out of range or the conversion to UTC fails. Date
// 0x5A21 splits into year 1980 + 45, month 1 and day 1: 1 January 2025.
uint64_t DosTimeToFileTime(uint16_t Date, uint16_t Time, uint8_t Tenths) {
  using namespace FatLayout;
  const int year = DosEpochYear + (Date >> DosYearShift);
  const int month = (Date >> DosMonthShift) & DosMonthMask;
  const int day = Date & DosDayMask;
  const int hour = Time >> DosHourShift;
  const int minute = (Time >> DosMinuteShift) & DosMinuteMask;
  const int second = (Time & DosTwoSecondsMask) * 2;
  // The bit fields can hold more than a clock shows, such as hour 31 or second 62. The month is
  // tested before DaysInMonth uses it as an index.
  if (Date == 0 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) ||
      hour > 23 || minute > 59 || second > 59 || Tenths > MaxCreateTenths)
    return 0;
  // Tenths counts hundredths of a second: 150 adds one whole second here and the other 50, half a
  // second, below.
  const uint64_t seconds = static_cast<uint64_t>(DaysSince1601(year, month, day)) * SecondsPerDay +
                           hour * 3600 + minute * 60 + second + Tenths / 100;
  const uint64_t local = seconds * UnitsPerSecond + (Tenths % 100) * UnitsPerTenMilliseconds;
  uint64_t utc = 0;
  return LocalToUtcFileTime(local, utc) == WinError::Success ? utc : 0;
}

wchar_t FoldCase(wchar_t Character) {
  // ASCII is folded by hand and so does not depend on the locale, as towupper may for the rest.
  if (Character >= L'a' && Character <= L'z') return Character - L'a' + L'A';
  if (Character < 0x80) return Character;
  return static_cast<wchar_t>(std::towupper(static_cast<wint_t>(Character)));
}

bool SameName(std::wstring_view A, std::wstring_view B) {
  // Folding maps one character to one, so names of different length never match; this also keeps
  // the index inside B.
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); i++)
    if (FoldCase(A[i]) != FoldCase(B[i])) return false;
  return true;
}

}  // namespace FatDisk
