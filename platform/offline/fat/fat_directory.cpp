#include "platform/offline/fat/fat_directory.h"

#include "platform/linux/linux_platform.h"

#include <algorithm>
#include <cstring>
#include <cwctype>

#include "base/utf.h"

namespace FatDisk {
namespace {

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

constexpr uint16_t PaddingUnit = 0xFFFF;  // fills a long name's last entry after its end
// DOS date: year since 1980 in bits 9-15, month 5-8, day 0-4. DOS time:
// hours in bits 11-15, minutes 5-10, two-second units 0-4.
constexpr int DateYearShift = 9, DateMonthShift = 5;
constexpr int TimeHourShift = 11, TimeMinuteShift = 5;
constexpr uint16_t MonthMask = 0x0F, DayMask = 0x1F, MinuteMask = 0x3F, TwoSecondMask = 0x1F;
constexpr int DosEpochYear = 1980;
constexpr int FileTimeEpochYear = 1601;
constexpr uint64_t SecondsPerDay = 86400;
constexpr uint64_t UnitsPerSecond = 10000000;
constexpr uint64_t UnitsPerTenMilliseconds = 100000;
constexpr uint8_t MaxCreateTenths = 199;

wchar_t OemToWide(uint8_t Byte) { return Byte < 0x80 ? Byte : Cp437High[Byte - 0x80]; }

wchar_t LowerAscii(wchar_t c) { return c >= L'A' && c <= L'Z' ? c - L'A' + L'a' : c; }

// "NAME", "EXT" from 8 + 3 space-padded bytes, each optionally lower-cased.
std::wstring NamePart(const uint8_t* Bytes, size_t Length, bool Lower) {
  while (Length > 0 && Bytes[Length - 1] == ' ') Length--;
  std::wstring part;
  for (size_t i = 0; i < Length; i++) {
    const wchar_t c = OemToWide(Bytes[i]);
    part += Lower ? LowerAscii(c) : c;
  }
  return part;
}

std::wstring ShortName(const uint8_t* Slot, bool ApplyCaseBits) {
  uint8_t name[Entry::NameLength];
  std::memcpy(name, Slot + Entry::NameOffset, Entry::NameLength);
  if (name[0] == Entry::StoredE5) name[0] = Entry::DeletedMarker;
  const uint8_t caseBits = ApplyCaseBits ? Slot[Entry::CaseOffset] : 0;
  std::wstring base = NamePart(name, Entry::BaseLength, caseBits & Entry::LowerCaseBase);
  const std::wstring extension =
      NamePart(name + Entry::BaseLength, Entry::NameLength - Entry::BaseLength,
               caseBits & Entry::LowerCaseExtension);
  return extension.empty() ? base : base + L'.' + extension;
}

// The units up to the first NUL, surrogate pairs combined; a lone surrogate
// is kept as it is, so that distinct names stay distinct. Padding met before
// a NUL reads as U+FFFD.
std::wstring LongNameText(const std::u16string& Units) {
  std::wstring text = WideFromUtf16(std::u16string_view(Units).substr(0, Units.find(u'\0')),
                                    LoneSurrogate::Keep);
  std::replace(text.begin(), text.end(), static_cast<wchar_t>(PaddingUnit),
               static_cast<wchar_t>(ReplacementCharacter));
  return text;
}

// The long name being collected from the entries before a short entry.
struct LongNameState {
  bool Active = false;
  uint8_t NextOrdinal = 0;  // the ordinal the next entry must carry
  uint8_t Checksum = 0;
  std::u16string Units;

  void Reset() { Active = false; }
  void Take(const uint8_t* Slot);
};

void LongNameState::Take(const uint8_t* Slot) {
  const uint8_t ordinal = Slot[LongName::OrdinalOffset];
  const uint8_t sequence = ordinal & LongName::OrdinalMask;
  const uint8_t checksum = Slot[LongName::ChecksumOffset];
  if (ordinal & LongName::LastFlag) {
    Active = sequence >= 1 && sequence <= LongName::MaxEntries;
    Checksum = checksum;
    if (Active) Units.assign(sequence * LongName::CharsPerEntry, u'\0');
  } else if (!Active || sequence != NextOrdinal || checksum != Checksum) {
    Active = false;
  }
  if (!Active) return;
  for (size_t k = 0; k < LongName::CharsPerEntry; k++)
    Units[(sequence - 1) * LongName::CharsPerEntry + k] = Load16(Slot + LongName::UnitOffsets[k]);
  NextOrdinal = sequence - 1;
}

DirEntry DecodeShortEntry(const uint8_t* Slot, FatType Type, LongNameState& Long) {
  DirEntry entry;
  entry.IsDot = IsDotEntry(Slot);
  entry.IsDotDot = IsDotDotEntry(Slot);
  entry.Attributes = Slot[Entry::AttributesOffset] & Entry::AttributeMask;
  entry.FirstCluster = EntryCluster(Slot, Type);
  entry.Size = Load32(Slot + Entry::SizeOffset);
  entry.Times.CreationTime =
      DosTimeToFileTime(Load16(Slot + Entry::CreateDateOffset),
                        Load16(Slot + Entry::CreateTimeOffset), Slot[Entry::CreateTenthsOffset]);
  entry.Times.LastAccessTime = DosTimeToFileTime(Load16(Slot + Entry::AccessDateOffset), 0, 0);
  entry.Times.LastWriteTime = DosTimeToFileTime(Load16(Slot + Entry::WriteDateOffset),
                                                Load16(Slot + Entry::WriteTimeOffset), 0);
  entry.ShortName = ShortName(Slot, false);
  if (Long.Active && Long.NextOrdinal == 0 && Long.Checksum == ShortNameChecksum(Slot)) {
    entry.Name = LongNameText(Long.Units);
    entry.HasLongName = !entry.Name.empty();
  }
  if (!entry.HasLongName) entry.Name = ShortName(Slot, true);
  Long.Reset();
  return entry;
}

bool IsLeapYear(int Year) { return (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0; }

int DaysInMonth(int Year, int Month) {
  static constexpr int Days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return Days[Month - 1] + (Month == 2 && IsLeapYear(Year));
}

// Leap days from year 1 through Year.
int64_t LeapDaysThrough(int64_t Year) { return Year / 4 - Year / 100 + Year / 400; }

int64_t DaysSince1601(int Year, int Month, int Day) {
  int64_t days = 365 * static_cast<int64_t>(Year - FileTimeEpochYear) + LeapDaysThrough(Year - 1) -
                 LeapDaysThrough(FileTimeEpochYear - 1);
  for (int month = 1; month < Month; month++) days += DaysInMonth(Year, month);
  return days + Day - 1;
}

}  // namespace

void DecodeDirectory(const DirectoryBytes& Directory, FatType Type,
                     std::vector<DirEntry>& Entries) {
  Entries.clear();
  LongNameState longName;
  const std::vector<uint8_t>& bytes = Directory.Bytes;
  for (size_t at = 0; at + DirEntryBytes <= bytes.size(); at += DirEntryBytes) {
    const uint8_t* slot = &bytes[at];
    if (slot[0] == Entry::EndMarker) break;
    const uint8_t attributes = slot[Entry::AttributesOffset] & Entry::AttributeMask;
    if (slot[0] == Entry::DeletedMarker) {
      longName.Reset();
    } else if (attributes == Entry::LongNameAttributes) {
      longName.Take(slot);
    } else if (attributes & Entry::VolumeLabel) {
      longName.Reset();
    } else {
      Entries.push_back(DecodeShortEntry(slot, Type, longName));
      Entries.back().EntryOffset = Directory.OffsetOf(at);
    }
  }
}

uint32_t EntryCluster(const uint8_t* Slot, FatType Type) {
  const uint32_t low = Load16(Slot + Entry::ClusterLowOffset);
  if (Type != FatType::Fat32) return low;
  return low | (static_cast<uint32_t>(Load16(Slot + Entry::ClusterHighOffset)) << 16);
}

void SetEntryCluster(uint8_t* Slot, FatType Type, uint32_t Cluster) {
  Store16(Slot + Entry::ClusterLowOffset, static_cast<uint16_t>(Cluster));
  if (Type == FatType::Fat32)
    Store16(Slot + Entry::ClusterHighOffset, static_cast<uint16_t>(Cluster >> 16));
}

uint8_t ShortNameChecksum(const uint8_t* Name) {
  uint8_t sum = 0;
  for (size_t i = 0; i < Entry::NameLength; i++)
    sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + Name[i]);
  return sum;
}

bool IsDotEntry(const uint8_t* Slot) {
  return std::memcmp(Slot, Entry::DotName, Entry::NameLength) == 0;
}

bool IsDotDotEntry(const uint8_t* Slot) {
  return std::memcmp(Slot, Entry::DotDotName, Entry::NameLength) == 0;
}

uint64_t DosTimeToFileTime(uint16_t Date, uint16_t Time, uint8_t Tenths) {
  const int year = DosEpochYear + (Date >> DateYearShift);
  const int month = (Date >> DateMonthShift) & MonthMask;
  const int day = Date & DayMask;
  const int hour = Time >> TimeHourShift;
  const int minute = (Time >> TimeMinuteShift) & MinuteMask;
  const int second = (Time & TwoSecondMask) * 2;
  if (Date == 0 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) ||
      hour > 23 || minute > 59 || second > 59 || Tenths > MaxCreateTenths)
    return 0;
  const uint64_t seconds = static_cast<uint64_t>(DaysSince1601(year, month, day)) * SecondsPerDay +
                           hour * 3600 + minute * 60 + second + Tenths / 100;
  const uint64_t local = seconds * UnitsPerSecond + (Tenths % 100) * UnitsPerTenMilliseconds;
  uint64_t utc = 0;
  return LocalToUtcFileTime(local, utc) == WinError::Success ? utc : 0;
}

wchar_t FoldCase(wchar_t Character) {
  if (Character >= L'a' && Character <= L'z') return Character - L'a' + L'A';
  if (Character < 0x80) return Character;
  return static_cast<wchar_t>(std::towupper(static_cast<wint_t>(Character)));
}

bool SameName(std::wstring_view A, std::wstring_view B) {
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); i++)
    if (FoldCase(A[i]) != FoldCase(B[i])) return false;
  return true;
}

}  // namespace FatDisk
