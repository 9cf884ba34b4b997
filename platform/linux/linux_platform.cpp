/*
 * Answers Windows-style volume and file calls on Linux by finding the drive a path names and
 * handing the call to a backend that serves it. Path calls go through RouteRoot or RoutePath,
 * which look the drive up in m_Drives and then ask the objects in m_Backends, so backends must be
 * added before a routed call can succeed. Calls on an open handle skip that lookup and go to the
 * backend recorded in the handle. The remaining code answers system questions itself: privilege,
 * one registry value, error texts, clocks and the conversion of local file times to UTC.
 */
#include "platform/linux/linux_platform.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <cwctype>
#include <fstream>
#include <sstream>
#include <string_view>

#include "platform/linux/drive_detect.h"

namespace {

// With the escapes resolved this is \\?\Volume{, the start that tells a device path from a drive
// letter path.
constexpr std::wstring_view VolumePathPrefix = L"\\\\?\\Volume{";
constexpr std::wstring_view FileSystemRegistryKey =
    L"SYSTEM\\CurrentControlSet\\Control\\FileSystem";
constexpr std::wstring_view LastAccessRegistryValue = L"NtfsDisableLastAccessUpdate";
// A device path without its trailing backslash: \\?\Volume{ + 36 + }.
constexpr size_t VolumeNameLength = VolumeGuidPathLength - 1;

// FILETIME counts 100 ns units from 1601-01-01 UTC, 11644473600 s before the
// Unix epoch.
constexpr int64_t FileTimeEpochOffsetSeconds = 11644473600;
constexpr int64_t FileTimeUnitsPerSecond = 10000000;
constexpr int64_t NanosecondsPerFileTimeUnit = 100;

// An empty Prefix matches any Text. The length test comes first because the loop indexes Text by
// positions of Prefix.
bool StartsWithNoCase(std::wstring_view Text, std::wstring_view Prefix) {
  if (Text.size() < Prefix.size()) return false;
  for (size_t i = 0; i < Prefix.size(); i++)
    if (std::towlower(Text[i]) != std::towlower(Prefix[i])) return false;
  return true;
}

// With equal lengths, a prefix match covers the whole text.
bool EqualsNoCase(std::wstring_view A, std::wstring_view B) {
  return A.size() == B.size() && StartsWithNoCase(A, B);
}

std::wstring RootOf(wchar_t Letter) { return {Letter, L':', L'\\'}; }

// Accepts either a device name or a bare drive root. A letter path with components behind the
// root, such as C:\Windows, is refused with null, so callers can't mistake a folder for its drive.
const DriveEntry* FindRoot(const DriveTable& Drives, const std::wstring& Root) {
  if (const DriveEntry* entry = Drives.FindByDeviceName(Root)) return entry;
  wchar_t letter = 0;
  std::vector<std::wstring> components;
  if (!SplitItemPath(Root, letter, components) || !components.empty()) return nullptr;
  return Drives.FindByLetter(letter);
}

// Splits Path into its drive and the components below it. Error is written only when null is
// returned, so the caller's starting value stands on success. Components may be filled even when
// no drive is found.
const DriveEntry* FindPath(const DriveTable& Drives, const std::wstring& Path,
                           std::vector<std::wstring>& Components, uint32_t& Error) {
  const DriveEntry* entry = nullptr;
  bool wellFormed = false;
  // The length test keeps both substr calls within the text, since substr throws for a start past
  // the end. A device path cut short therefore falls to the drive letter branch.
  if (StartsWithNoCase(Path, VolumePathPrefix) && Path.size() >= VolumeNameLength) {
    wellFormed = SplitComponents(Path.substr(VolumeNameLength), Components);
    if (wellFormed) entry = Drives.FindByDeviceName(Path.substr(0, VolumeNameLength));
  } else {
    wchar_t letter = 0;
    wellFormed = SplitItemPath(Path, letter, Components);
    if (wellFormed) entry = Drives.FindByLetter(letter);
  }
  // A path that parses but names no drive in the table is PathNotFound; one that doesn't parse is
  // InvalidName.
  if (!entry) Error = wellFormed ? WinError::PathNotFound : WinError::InvalidName;
  return entry;
}

// Operations on a handle go to the backend that made it; a handle from
// anywhere else is InvalidHandle.
template <class Call>
uint32_t ToMaker(PlatformFile& Handle, Call&& Forward) {
  // The pointer form of dynamic_cast gives null for a handle of another type instead of throwing,
  // and that null becomes InvalidHandle.
  auto* made = dynamic_cast<BackendFile*>(&Handle);
  return made ? Forward(made->Backend) : WinError::InvalidHandle;
}

template <class Call>
uint32_t ToMaker(PlatformFind& Handle, Call&& Forward) {
  auto* made = dynamic_cast<BackendFind*>(&Handle);
  return made ? Forward(made->Backend) : WinError::InvalidHandle;
}

}  // namespace

// -- Routing ---------------------------------------------------------------

void LinuxPlatform::AddBackend(std::unique_ptr<VolumeBackend> Backend) {
  // A null backend is dropped here, so the loops over m_Backends can dereference without a test.
  // The order of adding is the order of asking: the first backend that serves a drive gets it.
  if (Backend) m_Backends.push_back(std::move(Backend));
}

// Asks the first backend that serves the drive. An unknown letter, or a drive for which no reason
// can be given, yields a default VolumeStatus.
VolumeStatus LinuxPlatform::VolumeStatusOf(wchar_t Letter) const {
  const DriveEntry* entry = m_Drives.FindByLetter(Letter);
  if (entry == nullptr) return {};
  for (const auto& backend : m_Backends)
    if (backend->Serves(*entry)) return backend->Status(*entry);
  // No backend reads what the source holds now (it may have been emptied or
  // formatted since it was detected): say what it holds.
  if (entry->Kind != SourceKind::MountedDirectory)
    if (std::string why = WhyNoVolume(entry->Source); !why.empty())
      return VolumeStatus{VolumeCondition::Unreadable, why, false, {}};
  return {};
}

// Completes a route with its backend. Callers test only Error before they dereference Entry and
// Backend, so each way out that leaves one of them null must carry an error: the route functions
// set it for a missing entry, this one for a missing backend.
LinuxPlatform::Target LinuxPlatform::WithBackend(Target Found) const {
  if (!Found.Entry) return Found;
  for (const auto& backend : m_Backends) {
    if (backend->Serves(*Found.Entry)) {
      // Target only borrows the backend; m_Backends keeps ownership, so a Target must not outlive
      // the list's element.
      Found.Backend = backend.get();
      return Found;
    }
  }
  // No backend reads this drive's file system.
  Found.Error = WinError::NotSupported;
  return Found;
}

// For calls that concern a whole volume. A path below the root finds no entry here and ends as
// FileNotFound, while RoutePath tells PathNotFound from InvalidName.
LinuxPlatform::Target LinuxPlatform::RouteRoot(const std::wstring& Root) const {
  Target found;
  found.Entry = FindRoot(m_Drives, Root);
  if (!found.Entry) found.Error = WinError::FileNotFound;
  return WithBackend(std::move(found));
}

LinuxPlatform::Target LinuxPlatform::RoutePath(const std::wstring& Path) const {
  Target found;
  found.Entry = FindPath(m_Drives, Path, found.Components, found.Error);
  return WithBackend(std::move(found));
}

// -- Drives and mount points -----------------------------------------------

uint32_t LinuxPlatform::GetLogicalDriveStrings(std::vector<std::wstring>& Roots) {
  // Lists the drives of the table whether or not a backend serves them, so a listed root can still
  // answer NotSupported when it is used.
  Roots.clear();
  for (const DriveEntry& entry : m_Drives.Entries()) Roots.push_back(RootOf(entry.Letter));
  return WinError::Success;
}

DriveType LinuxPlatform::GetDriveType(const std::wstring& Root) {
  const DriveEntry* entry = FindRoot(m_Drives, Root);
  return entry ? entry->Type : DriveType::NoRootDir;
}

// Root may be a drive letter or already a device name, as FindRoot takes both. VolumeName is left
// as it was on failure.
uint32_t LinuxPlatform::GetVolumeNameForVolumeMountPoint(const std::wstring& MountPoint,
                                                         std::wstring& VolumeName) {
  const DriveEntry* entry = FindRoot(m_Drives, MountPoint);
  if (!entry) return WinError::FileNotFound;
  VolumeName = entry->DeviceName;
  return WinError::Success;
}

uint32_t LinuxPlatform::FindVolumeMountPoints(const std::wstring& VolumeName,
                                              std::vector<std::wstring>& Paths) {
  Paths.clear();
  // Linux volumes of the table are never mounted in folders of one another.
  return FindRoot(m_Drives, VolumeName) ? WinError::Success : WinError::FileNotFound;
}

uint32_t LinuxPlatform::GetVolumePathName(const std::wstring& Path, std::wstring& MountPoint) {
  std::vector<std::wstring> components;
  uint32_t error = WinError::Success;
  const DriveEntry* entry = FindPath(m_Drives, Path, components, error);
  // The finer error from FindPath is dropped: a malformed path is reported as PathNotFound too.
  if (!entry) return WinError::PathNotFound;
  // The answer keeps the form of the question: a device path gets the device name, a letter path
  // gets the root. The root is built from the table's letter, not from the one typed.
  MountPoint = StartsWithNoCase(Path, VolumePathPrefix) ? entry->DeviceName : RootOf(entry->Letter);
  return WinError::Success;
}

uint32_t LinuxPlatform::GetVolumeInformation(const std::wstring& VolumeName, uint32_t& Flags) {
  const Target target = RouteRoot(VolumeName);
  if (target.Error != WinError::Success) return target.Error;
  return target.Backend->GetVolumeInformation(*target.Entry, Flags);
}

uint32_t LinuxPlatform::GetDiskFreeSpace(const std::wstring& Path, uint64_t& TotalBytes,
                                         uint64_t& FreeBytes) {
  const Target target = RoutePath(Path);
  if (target.Error != WinError::Success) return target.Error;
  return target.Backend->GetDiskFreeSpace(*target.Entry, TotalBytes, FreeBytes);
}

// -- Volumes and items -----------------------------------------------------

uint32_t LinuxPlatform::OpenVolume(const std::wstring& VolumeName,
                                   std::unique_ptr<PlatformFile>& Volume) {
  const Target target = RouteRoot(VolumeName);
  if (target.Error != WinError::Success) return target.Error;
  // The handle the backend stores must derive from BackendFile, or the calls on handles below
  // refuse it with InvalidHandle.
  return target.Backend->OpenVolume(*target.Entry, Volume);
}

uint32_t LinuxPlatform::OpenFile(const std::wstring& Path, OpenKind Kind,
                                 std::unique_ptr<PlatformFile>& File) {
  const Target target = RoutePath(Path);
  if (target.Error != WinError::Success) return target.Error;
  return target.Backend->OpenFile(*target.Entry, target.Components, Kind, File);
}

// The mask is routed like an ordinary path, so its pattern reaches the backend among the
// components and is not interpreted here.
uint32_t LinuxPlatform::FindFirstFile(const std::wstring& Mask, std::unique_ptr<PlatformFind>& Find,
                                      FindData& Entry) {
  const Target target = RoutePath(Mask);
  if (target.Error != WinError::Success) return target.Error;
  return target.Backend->FindFirstFile(*target.Entry, target.Components, Find, Entry);
}

uint32_t LinuxPlatform::ReadFileHead(const std::wstring& Path, std::span<uint8_t> Buffer,
                                     uint32_t& BytesRead) {
  const Target target = RoutePath(Path);
  if (target.Error != WinError::Success) return target.Error;
  return target.Backend->ReadFileHead(*target.Entry, target.Components, Buffer, BytesRead);
}

uint32_t LinuxPlatform::IsVolumeMounted(PlatformFile& Volume) {
  return ToMaker(Volume, [&](VolumeBackend& Backend) { return Backend.IsVolumeMounted(Volume); });
}

uint32_t LinuxPlatform::ReadVolume(PlatformFile& Volume, uint64_t Offset, std::span<uint8_t> Buffer,
                                   uint32_t& BytesRead) {
  return ToMaker(Volume, [&](VolumeBackend& Backend) {
    return Backend.ReadVolume(Volume, Offset, Buffer, BytesRead);
  });
}

uint32_t LinuxPlatform::GetVolumeBitmap(PlatformFile& Volume, uint64_t StartingLcn,
                                        VolumeBitmapHead& Head, std::span<uint8_t> Bits) {
  return ToMaker(Volume, [&](VolumeBackend& Backend) {
    return Backend.GetVolumeBitmap(Volume, StartingLcn, Head, Bits);
  });
}

uint32_t LinuxPlatform::GetRetrievalPointers(PlatformFile& File, uint64_t StartingVcn,
                                             uint64_t& FirstVcn,
                                             std::vector<RetrievalExtent>& Extents,
                                             uint32_t MaxExtents) {
  return ToMaker(File, [&](VolumeBackend& Backend) {
    return Backend.GetRetrievalPointers(File, StartingVcn, FirstVcn, Extents, MaxExtents);
  });
}

uint32_t LinuxPlatform::MoveFile(PlatformFile& Volume, PlatformFile& File, uint64_t StartingVcn,
                                 uint64_t StartingLcn, uint32_t ClusterCount) {
  // Both handles must come from the same backend.
  auto* file = dynamic_cast<BackendFile*>(&File);
  return ToMaker(Volume, [&](VolumeBackend& Backend) {
    // The backends are compared by address, so two backend objects of the same class still count
    // as different. The null test must come first, since file is null for a handle that is no
    // BackendFile.
    if (!file || &file->Backend != &Backend) return WinError::InvalidHandle;
    return Backend.MoveFile(Volume, File, StartingVcn, StartingLcn, ClusterCount);
  });
}

uint32_t LinuxPlatform::GetNtfsVolumeData(PlatformFile& Volume, NtfsVolumeData& Data) {
  return ToMaker(Volume,
                 [&](VolumeBackend& Backend) { return Backend.GetNtfsVolumeData(Volume, Data); });
}

uint32_t LinuxPlatform::GetFileTimes(PlatformFile& File, FileTimes& Times) {
  return ToMaker(File, [&](VolumeBackend& Backend) { return Backend.GetFileTimes(File, Times); });
}

uint32_t LinuxPlatform::FlushFileBuffers(PlatformFile& File) {
  return ToMaker(File, [&](VolumeBackend& Backend) { return Backend.FlushFileBuffers(File); });
}

uint32_t LinuxPlatform::FindNextFile(PlatformFind& Find, FindData& Entry) {
  return ToMaker(Find, [&](VolumeBackend& Backend) { return Backend.FindNextFile(Find, Entry); });
}

// -- System services -------------------------------------------------------

bool HasEffectiveCapability(const std::string& ProcStatus, unsigned Capability) {
  // Finds the effective capability mask in the text of a proc status file and tests one bit. For
  // example, a mask of 0000000000200000 has only bit 21 set, so Capability 21 gives true and 20
  // gives false.
  constexpr std::string_view Key = "CapEff:";
  std::string_view rest = ProcStatus;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    // When end is npos, substr takes all that is left, so a last line without a line break is
    // still examined.
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.starts_with(Key)) continue;
    line.remove_prefix(Key.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    uint64_t mask = 0;
    const auto [next, error] = std::from_chars(line.data(), line.data() + line.size(), mask, 16);
    // Fails for a mask without hexadecimal digits or one too large for 64 bits. An unreadable mask
    // counts as a missing capability.
    if (error != std::errc() || next == line.data()) return false;
    // The range test guards the shift, because shifting a 64-bit value by 64 or more is undefined.
    return Capability < 64 && ((mask >> Capability) & 1) != 0;
  }
  return false;
}

// Raises no privilege; it checks what the process already has. If the status file can't be opened,
// the text stays empty, no mask is found and the answer is AccessDenied.
uint32_t LinuxPlatform::EnableBackupPrivilege() {
  if (geteuid() == 0) return WinError::Success;
  std::ifstream status("/proc/self/status");
  std::ostringstream text;
  text << status.rdbuf();
  return HasEffectiveCapability(text.str(), CapSysAdmin) ? WinError::Success
                                                         : WinError::AccessDenied;
}

uint32_t LinuxPlatform::QueryRegistryDword(const std::wstring& Key, const std::wstring& Value,
                                           uint32_t& Data) {
  // The one value asked for: NtfsDisableLastAccessUpdate follows the
  // noatime option of the mounted folders of the table; offline volumes
  // count as "value missing".
  if (!EqualsNoCase(Key, FileSystemRegistryKey) || !EqualsNoCase(Value, LastAccessRegistryValue))
    return WinError::FileNotFound;
  return LastAccessUpdateValue(m_Drives, ReadMountInfo(), Data);
}

std::wstring LinuxPlatform::ErrorText(uint32_t Code) {
  const wchar_t* text = WinErrorText(Code);
  // A code without a text of its own still gets a sentence, and the null pointer never reaches the
  // wstring constructor.
  return text ? text : L"Unknown error.";
}

// The monotonic clock doesn't jump when the system time is set, so differences between two
// readings are usable as durations; a single reading is no time of day.
int64_t LinuxPlatform::MillisecondClock() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

uint64_t LinuxPlatform::SystemTimeAsFileTime() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // The epochs are aligned in whole seconds before scaling. The Unix epoch itself, with tv_sec 0,
  // becomes 11644473600 s and so 116444736000000000 units.
  const int64_t seconds = static_cast<int64_t>(now.tv_sec) + FileTimeEpochOffsetSeconds;
  return static_cast<uint64_t>(seconds * FileTimeUnitsPerSecond +
                               now.tv_nsec / NanosecondsPerFileTimeUnit);
}

uint32_t LinuxPlatform::LocalFileTimeToFileTime(uint64_t LocalTime, uint64_t& UtcTime) {
  return LocalToUtcFileTime(LocalTime, UtcTime);
}

namespace {

// The offset of local time from UTC at a moment, in seconds. localtime_r
// reads the time zone once per process, where mktime looks at the zone file
// again on every call (a stat of /etc/localtime per directory entry).
bool UtcOffsetAt(time_t Moment, long& Offset) {
  tm fields{};
  if (localtime_r(&Moment, &fields) == nullptr) return false;
  // tm_gmtoff is positive east of UTC, for example 3600 at UTC+1, so callers subtract it to get
  // from local time to UTC.
  Offset = fields.tm_gmtoff;
  return true;
}

// The wall-clock seconds as UTC through mktime, which settles the hours a
// clock change skips or repeats by the zone's rules.
bool WallToUtcByMktime(int64_t WallSeconds, int64_t& UtcSeconds) {
  time_t wall = static_cast<time_t>(WallSeconds);
  tm fields{};
  // gmtime_r only splits the wall seconds into calendar fields, without shifting them by a zone.
  // mktime then reads the same fields as local time.
  if (gmtime_r(&wall, &fields) == nullptr) return false;
  // gmtime_r leaves tm_isdst at 0, which would tell mktime that standard time applies; -1 makes it
  // find out from the zone.
  fields.tm_isdst = -1;
  const time_t utc = mktime(&fields);
  if (utc == static_cast<time_t>(-1) && WallSeconds != -1) return false;
  UtcSeconds = utc;
  return true;
}

}  // namespace

// The local wall-clock seconds less the zone's offset at that moment. Where
// the offset is the same two days before and two days after, the wall time
// names exactly one moment (no zone's offsets differ by two days); near a
// clock change mktime decides.
uint32_t LocalToUtcFileTime(uint64_t LocalTime, uint64_t& UtcTime) {
  constexpr int64_t Margin = 2 * 86400;
  const int64_t localSeconds =
      static_cast<int64_t>(LocalTime / FileTimeUnitsPerSecond) - FileTimeEpochOffsetSeconds;
  // The part below one second is set aside, because the zone functions work in whole seconds, and
  // is added back unchanged at the end.
  const uint64_t fraction = LocalTime % FileTimeUnitsPerSecond;
  long offset = 0, at = 0, before = 0, after = 0;
  int64_t utc = 0;
  // The first call treats the wall seconds as if they were UTC to get a trial offset; the others
  // check it at the resulting moment and on both sides. With an offset of 3600, wall second 7200
  // gives moment 3600, where the offset must be 3600 again. The order matters, as the later calls
  // use the offset the first one stored. One failed lookup or differing offset leaves the decision
  // to mktime.
  const bool steady =
      UtcOffsetAt(static_cast<time_t>(localSeconds), offset) &&
      UtcOffsetAt(static_cast<time_t>(localSeconds - offset), at) &&
      UtcOffsetAt(static_cast<time_t>(localSeconds - offset - Margin), before) &&
      UtcOffsetAt(static_cast<time_t>(localSeconds - offset + Margin), after) &&
      at == offset && before == offset && after == offset;
  if (steady)
    utc = localSeconds - offset;
  else if (!WallToUtcByMktime(localSeconds, utc))
    return WinError::InvalidParameter;
  const int64_t seconds = utc + FileTimeEpochOffsetSeconds;
  // A moment before 1601 has no unsigned file time. A LocalTime of 0 in a zone 3600 s ahead of UTC
  // gives -3600 here and is refused, with UtcTime untouched.
  if (seconds < 0) return WinError::InvalidParameter;
  UtcTime = static_cast<uint64_t>(seconds) * FileTimeUnitsPerSecond + fraction;
  return WinError::Success;
}

void LinuxPlatform::Sleep(uint32_t Milliseconds) {
  // nanosleep requires the nanoseconds to stay below one second, hence the split: 1500 ms becomes
  // 1 s and 500000000 ns.
  timespec wait{static_cast<time_t>(Milliseconds / 1000),
                static_cast<long>(Milliseconds % 1000) * 1000000L};
  // A signal ends nanosleep early and leaves the unslept time here. The loop goes on with that
  // rest, so interruptions don't start the full wait again; any other error ends the wait.
  timespec left{};
  while (nanosleep(&wait, &left) != 0 && errno == EINTR) wait = left;
}

