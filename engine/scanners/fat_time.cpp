// Time stamps of FAT directory entries: DOS dates and times are local time
// with a two-second resolution; file times count 100 ns units from
// 1601-01-01.
#include "base/fat_layout.h"
#include "engine/scanners/fat_scanner.h"
#include "platform/platform.h"

using namespace FatLayout;

namespace {

constexpr uint64_t FileTimeEpochYear = 1601;  // starts a 400-year cycle
constexpr uint64_t UnitsPerSecond = 10000000;
constexpr uint64_t SecondsPerDay = 86400;
constexpr uint64_t UnitsPerTenMilliseconds = 100000;

bool IsLeapYear(uint64_t Year) {
  return (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0;
}

uint64_t DaysInMonth(uint64_t Year, uint64_t Month) {
  constexpr uint64_t days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Month must be 1 to 12, since it indexes the table unchecked.
  return Month == 2 && IsLeapYear(Year) ? 29 : days[Month - 1];
}

// Days from 1601-01-01 to the given date, which must exist.
uint64_t DaysSinceEpoch(uint64_t Year, uint64_t Month, uint64_t Day) {
  uint64_t years = Year - FileTimeEpochYear;
  // Counting from 1601 lets plain divisions find the leap days of the completed years: for 2000,
  // 399 years give 145635 + 99 - 3 + 0 = 145731 days.
  uint64_t days = years * 365 + years / 4 - years / 100 + years / 400;
  for (uint64_t month = 1; month < Month; ++month) days += DaysInMonth(Year, month);
  // Day counts from 1, so 1601-01-01 itself gives 0.
  return days + Day - 1;
}

}  // namespace

bool DosDateTimeToFileTime(uint16_t DosDate, uint16_t DosTime, uint64_t& FileTime) {
  uint64_t year = uint64_t{DosEpochYear} + ((DosDate >> DosYearShift) & DosYearMask);
  uint64_t month = (DosDate >> DosMonthShift) & DosMonthMask;
  uint64_t day = DosDate & DosDayMask;
  uint64_t hour = (DosTime >> DosHourShift) & DosHourMask;
  uint64_t minute = (DosTime >> DosMinuteShift) & DosMinuteMask;
  uint64_t twoSeconds = DosTime & DosTwoSecondsMask;
  // The month is tested first because DaysInMonth would index outside its table for month 0.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return false;
  // The seconds field counts pairs, so its limit of 29 means 58 seconds.
  if (hour > 23 || minute > 59 || twoSeconds > 29) return false;
  uint64_t seconds = DaysSinceEpoch(year, month, day) * SecondsPerDay + hour * 3600 +
                     minute * 60 + twoSeconds * 2;
  // Set only on success; a rejected date or time leaves the caller's value unchanged.
  FileTime = seconds * UnitsPerSecond;
  return true;
}

uint64_t FatTimeToUtc(Platform& System, uint64_t LocalFileTime, uint32_t TenMilliseconds) {
  uint64_t utc = 0;
  if (System.LocalFileTimeToFileTime(LocalFileTime, utc) != WinError::Success) return 0;
  // Adds the detail that two-second DOS times lack: 150 gives 15000000 units, or 1.5 seconds.
  return utc + uint64_t{TenMilliseconds} * UnitsPerTenMilliseconds;
}
