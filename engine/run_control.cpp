// The engine's entry point: selecting the volumes of a run, the checks and
// geometry of each volume, the phases of the chosen mode, the stop request
// and the throttle.
#include <cstdlib>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine_internal.h"
#include "platform/platform.h"

namespace {

constexpr int32_t MaxSpeed = 100;
constexpr int64_t MaxThrottleSleep = 30000;     // milliseconds
constexpr uint32_t StopPollInterval = 100;      // milliseconds
constexpr size_t LongestLetterDevicePath = 47;  // "\\.\" + this fits VolumeNameDir
constexpr int MaxMountNesting = 64;             // folder mounts inside folder mounts
constexpr size_t BitmapProbeBytes = 8;          // a 24-byte bitmap answer: 16 of head, 8 of bits

const wchar_t* const RegistryKey = L"SYSTEM\\CurrentControlSet\\Control\\FileSystem";
const wchar_t* const RegistryValue = L"NtfsDisableLastAccessUpdate";

void NoShowStatus(EngineContext*) {}
void NoReportMove(Item*, uint64_t, uint64_t, uint64_t, uint64_t) {}
void NoReportAnalyze(EngineContext*, Item*) {}
void NoReportMessage(int32_t, Item*, const wchar_t*, const FormatArg*, int32_t) {}
void NoPaintClusters(EngineContext*, uint64_t, uint64_t, int32_t) {}
void NoResetDisplay(const wchar_t*, const FormatArg*, int32_t) {}

wchar_t FoldLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') ? c - L'A' + L'a' : c; }

// Copies a string into a fixed VolumeName field, cut to fit.
void CopyVolumeName(wchar_t (&field)[VolumeNameLength], const std::wstring& text) {
  size_t length = text.size() < VolumeNameLength - 1 ? text.size() : VolumeNameLength - 1;
  wmemcpy(field, text.data(), length);
  field[length] = 0;
}

// Space-hog masks: the caller's, then the defaults unless the caller's list
// holds "DisableDefaults".
void SetUpSpaceHogs(EngineContext* data, wchar_t** callerMasks) {
  data->UseDefaultSpaceHogs = 1;
  data->SpaceHogs = nullptr;
  auto add = [data](const wchar_t* mask) {
    if (wchar_t** grown = AddArrayString(data->SpaceHogs, mask)) data->SpaceHogs = grown;
  };
  for (size_t i = 0; callerMasks != nullptr && callerMasks[i] != nullptr; i++) {
    if (EqualsIgnoringCase(callerMasks[i], L"DisableDefaults"))
      data->UseDefaultSpaceHogs = 0;
    else
      add(callerMasks[i]);
  }
  if (data->UseDefaultSpaceHogs == 1)
    for (size_t i = 0; DefaultSpaceHogs[i] != nullptr; i++) add(DefaultSpaceHogs[i]);
}

void FreeStringArray(wchar_t** array) {
  for (size_t i = 0; array != nullptr && array[i] != nullptr; i++) free(array[i]);
  free(array);
}

// Whether the last-access time may mark space hogs: not when the system does
// not keep it up to date.
void SetUpLastAccess(EngineContext* data) {
  data->UseLastAccessTime = 1;
  if (data->UseDefaultSpaceHogs != 1) return;
  uint32_t value = 0;
  if (GetPlatform().QueryRegistryDword(RegistryKey, RegistryValue, value) == WinError::Success &&
      value == 1)
    data->UseLastAccessTime = 0;
  if (data->UseLastAccessTime == 1)
    Report(data, Level::Error, nullptr,
           L"NtfsDisableLastAccessUpdate is inactive, using LastAccessTime for SpaceHogs.");
  else
    Report(data, Level::Error, nullptr,
           L"NtfsDisableLastAccessUpdate is active, ignoring LastAccessTime for SpaceHogs.");
}

void ResetVolumeState(EngineContext* data) {
  data->Phase = 0;
  data->Zone = -1;
  data->VolumeHandle = nullptr;
  data->MountPoint = nullptr;
  data->MountPointDir = nullptr;
  data->InputMask = nullptr;
  data->FileSystemKind = 0;
  data->MftRecordsPerCluster = 0;
  data->ItemTree = nullptr;
  data->InsertsSinceBalance = 0;
  for (LcnRange& range : data->MftExcludes) range = LcnRange{0, 0};
  data->TotalClusters = 0;
  data->BytesPerCluster = 0;
  data->VolumeName[0] = 0;
  data->VolumeNameDir[0] = 0;
  for (uint64_t& zone : data->Zones) zone = 0;
  data->DirectoryMoveFailures = 0;
  data->FreeClusters = data->GapCount = data->BiggestGap = 0;
  data->SmallGapCount = data->SmallGapClusters = 0;
  data->DirectoryCount = data->FileCount = data->FragmentedItemCount = 0;
  data->TotalBytes = data->FragmentedBytes = 0;
  data->TotalItemClusters = data->FragmentedClusters = 0;
  data->AverageDistance = 0;
  data->WorkTotal = data->WorkDone = 0;
  data->ThrottleStart = data->ThrottleLastCall = GetPlatform().MillisecondClock();
  data->ThrottleBusyTime = 0;
}

void ReleaseVolume(EngineContext* data) {
  delete data->VolumeHandle;
  data->VolumeHandle = nullptr;
  DeleteItemTree(data->ItemTree);
  data->ItemTree = nullptr;
  free(data->MountPoint);
  free(data->MountPointDir);
  free(data->InputMask);
  data->MountPoint = data->MountPointDir = data->InputMask = nullptr;
}

// A mask excludes the path when it matches it, or when it is a bare drive
// such as "D:" whose letter is the path's.
bool IsVolumeExcluded(EngineContext* data, const wchar_t* path) {
  for (size_t i = 0; data->Excludes != nullptr && data->Excludes[i] != nullptr; i++) {
    const wchar_t* mask = data->Excludes[i];
    bool excluded = MatchMask(path, mask) == 1 ||
                    (wcschr(mask, L'*') == nullptr && wcslen(mask) < 4 &&
                     FoldLetter(mask[0]) == FoldLetter(path[0]));
    if (excluded) {
      Report(data, Level::Volume, nullptr, Message(data, Msg::ExcludedVolume), path, mask);
      return true;
    }
  }
  return false;
}

// MountPoint and MountPointDir of the path.
bool SetMountPoint(EngineContext* data, const wchar_t* path) {
  std::wstring mountPoint;
  if (GetPlatform().GetVolumePathName(path, mountPoint) != WinError::Success) mountPoint = path;
  if (!mountPoint.empty() && mountPoint.back() == L'\\') mountPoint.pop_back();
  data->MountPoint = DuplicateString(mountPoint.c_str());
  data->MountPointDir = DuplicateString((mountPoint + L"\\").c_str());
  return data->MountPoint != nullptr && data->MountPointDir != nullptr;
}

// VolumeNameDir and VolumeName: the device path of the mount point, or the
// drive-letter device path when the system has no volume name for it.
bool SetVolumeName(EngineContext* data) {
  std::wstring deviceDir;
  uint32_t error = GetPlatform().GetVolumeNameForVolumeMountPoint(data->MountPointDir, deviceDir);
  if (error != WinError::Success) {
    if (wcslen(data->MountPointDir) > LongestLetterDevicePath) {
      std::wstring text = ErrorString(error);
      Report(data, Level::Volume, nullptr, Message(data, Msg::NoVolumeName), data->MountPointDir,
             text);
      return false;
    }
    deviceDir = FormatText(L"\\\\.\\%s", data->MountPointDir);
  }
  CopyVolumeName(data->VolumeNameDir, deviceDir);
  if (!deviceDir.empty() && deviceDir.back() == L'\\') deviceDir.pop_back();
  CopyVolumeName(data->VolumeName, deviceDir);
  return true;
}

// A volume that holds a hibernated system must not be changed: the system
// would resume with a stale view of it.
bool IsHibernated(EngineContext* data) {
  uint8_t head[4] = {};
  uint32_t bytesRead = 0;
  std::wstring path = std::wstring(data->MountPointDir) + L"hiberfil.sys";
  if (GetPlatform().ReadFileHead(path, head, bytesRead) != WinError::Success || bytesRead < 4)
    return false;
  uint32_t word = head[0] | head[1] << 8 | head[2] << 16 | static_cast<uint32_t>(head[3]) << 24;
  if (word == 0) return false;
  Report(data, Level::Volume, nullptr, L"Will not process this disk, it contains hybernated data.");
  return true;
}

bool OpenVolumeHandle(EngineContext* data) {
  Report(data, Level::Volume, nullptr, Message(data, Msg::OpeningVolume), data->VolumeName,
         data->MountPoint);
  std::unique_ptr<PlatformFile> volume;
  uint32_t error = GetPlatform().OpenVolume(data->VolumeName, volume);
  if (error != WinError::Success || volume == nullptr) {
    std::wstring text = ErrorString(error);
    Report(data, Level::Error, nullptr, L"Cannot open volume '%s' at mountpoint '%s': %s",
           data->VolumeName, data->MountPoint, text);
    return false;
  }
  data->VolumeHandle = volume.release();
  return true;
}

void ReadNtfsRanges(EngineContext* data) {
  NtfsVolumeData ntfs{};
  if (GetPlatform().GetNtfsVolumeData(*data->VolumeHandle, ntfs) != WinError::Success) return;
  data->BytesPerCluster = ntfs.BytesPerCluster;
  uint64_t mftClusters =
      ntfs.BytesPerCluster != 0 ? ntfs.MftValidDataLength / ntfs.BytesPerCluster : 0;
  data->MftExcludes[0] = {ntfs.MftStartLcn, ntfs.MftStartLcn + mftClusters};
  data->MftExcludes[1] = {ntfs.MftZoneStart, ntfs.MftZoneEnd};
  data->MftExcludes[2] = {ntfs.Mft2StartLcn, ntfs.Mft2StartLcn + mftClusters};
  Report(data, Level::Detail, nullptr, Message(data, Msg::MftLayout), ntfs.MftStartLcn,
         ntfs.MftZoneStart, ntfs.MftZoneEnd, ntfs.Mft2StartLcn, mftClusters);
  for (uint32_t i = 0; i < 3; i++)
    Report(data, Level::Detail, nullptr, Message(data, Msg::MftExcludeRange), i,
           data->MftExcludes[i].Start, i, data->MftExcludes[i].End);
}

// Size of the volume from its bitmap, cluster size from its free-space
// figures, and the NTFS reserved ranges.
bool ReadGeometry(EngineContext* data, const wchar_t* path) {
  VolumeBitmapHead head{};
  uint8_t bits[BitmapProbeBytes];
  uint32_t error = GetPlatform().GetVolumeBitmap(*data->VolumeHandle, 0, head, bits);
  if (error != WinError::Success && error != WinError::MoreData) {
    Report(data, Level::Volume, nullptr, Message(data, Msg::CannotDefragment), data->VolumeName,
           data->MountPoint);
    return false;
  }
  data->TotalClusters = head.StartingLcn + head.BitmapSize;
  uint64_t totalBytes = 0;
  uint64_t freeBytes = 0;
  if (GetPlatform().GetDiskFreeSpace(path, totalBytes, freeBytes) == WinError::Success &&
      data->TotalClusters != 0)
    data->BytesPerCluster = totalBytes / data->TotalClusters;
  ReadNtfsRanges(data);
  return true;
}

bool SetInputMask(EngineContext* data, const wchar_t* path) {
  size_t length = wcslen(path);
  std::wstring mask;
  if (length == 2 || length == 3)
    mask = FormatText(L"%c:\\*", FoldLetter(path[0]));
  else if (wcschr(path, L'*') != nullptr)
    mask = path;
  else
    mask = FormatText(L"%s*", path);
  data->InputMask = DuplicateString(mask.c_str());
  if (data->InputMask == nullptr) return false;
  Report(data, Level::Volume, nullptr, L"Input mask: %s", data->InputMask);
  return true;
}

// The analysis, then the phases of the mode, each only while the run goes on.
void RunPhases(EngineContext* data, int32_t mode) {
  if (!IsRunning(data)) return;
  AnalyzeVolume(data);
  auto phase = [data](auto step) {
    if (IsRunning(data)) step(data);
  };
  switch (mode) {
    case 1: phase(Defragment); break;
    case 2:
    case 3:
      phase(Defragment);
      phase(Fixup);
      phase(OptimizeVolume);
      phase(Fixup);
      break;
    case 4: phase(ForcedFill); break;
    case 5: phase(MoveUpVolume); break;
    case 6: case 7: case 8: case 9: case 10:
      if (IsRunning(data)) SortVolume(data, mode - 6);
      break;
    default: break;  // 0 and unknown modes: analysis only
  }
}

// Checks, opens and processes one volume (or the part of it below a path).
// Answers true when the volume was opened and its phases ran.
bool ProcessVolumeSteps(EngineContext* data, const wchar_t* path, int32_t mode) {
  if (IsVolumeExcluded(data, path)) return false;
  ResetDisplayText(data, Message(data, Msg::Processing), path);
  if (GetPlatform().EnableBackupPrivilege() != WinError::Success)
    Report(data, Level::Detail, nullptr, L"Info: could not elevate to SeBackupPrivilege.");
  if (!SetMountPoint(data, path) || !SetVolumeName(data) || IsHibernated(data)) return false;
  if (!OpenVolumeHandle(data) || !ReadGeometry(data, path)) return false;
  if (!SetInputMask(data, path)) return false;
  ShowDiskmap(data);
  RunPhases(data, mode);
  CallShowStatus(data, 7, -1);
  return true;
}

void ProcessVolume(EngineContext* data, const wchar_t* path, int32_t mode) {
  ResetVolumeState(data);
  try {
    ProcessVolumeSteps(data, path, mode);
  } catch (const std::bad_alloc&) {
    Report(data, Level::Error, nullptr, L"Out of memory while processing '%s'.", path);
  }
  ReleaseVolume(data);
}

// Drive types that a run over all drives leaves alone, with the reason.
const wchar_t* IgnoredDriveText(DriveType type) {
  switch (type) {
    case DriveType::Unknown:
      return L"Ignoring volume '%s' because the drive type cannot be determined.";
    case DriveType::NoRootDir: return L"Ignoring volume '%s' because there is no volume mounted.";
    case DriveType::Removable: return L"Ignoring volume '%s' because it has removable media.";
    case DriveType::Remote:
      return L"Ignoring volume '%s' because it is a remote (network) drive.";
    case DriveType::CdRom: return L"Ignoring volume '%s' because it is a CD-ROM drive.";
    case DriveType::RamDisk: return L"Ignoring volume '%s' because it is a RAM disk.";
    default: return nullptr;
  }
}

// Whether the fixed volume behind a device path can be processed: writable,
// openable and mounted.
bool IsVolumeUsable(EngineContext* data, const std::wstring& mountPoint,
                    const std::wstring& deviceDir) {
  Platform& platform = GetPlatform();
  uint32_t flags = 0;
  if (platform.GetVolumeInformation(deviceDir, flags) == WinError::Success &&
      (flags & FileReadOnlyVolume) != 0) {
    ResetDisplayText(data, Message(data, Msg::ReadOnlyVolume), mountPoint);
    return false;
  }
  std::wstring device = deviceDir;
  if (!device.empty() && device.back() == L'\\') device.pop_back();
  std::unique_ptr<PlatformFile> volume;
  uint32_t error = platform.OpenVolume(device, volume);
  if (error != WinError::Success || volume == nullptr) {
    std::wstring text = ErrorString(error);
    Report(data, Level::Error, nullptr, L"Cannot open volume '%s' at mountpoint '%s': %s", device,
           mountPoint, text);
    return false;
  }
  if (platform.IsVolumeMounted(*volume) != WinError::Success) {
    Report(data, Level::Volume, nullptr, Message(data, Msg::NotMounted), device, mountPoint);
    return false;
  }
  return true;
}

// One mount point of a run over all drives, and the volumes mounted in its
// folders.
void ProcessMountPoint(EngineContext* data, const std::wstring& mountPoint, int32_t mode,
                       int nesting) {
  if (!IsRunning(data)) return;
  ResetDisplayText(data, Message(data, Msg::AnalyzingVolume), mountPoint);
  Platform& platform = GetPlatform();
  DriveType type = platform.GetDriveType(mountPoint);
  if (type != DriveType::Fixed) {
    if (const wchar_t* text = IgnoredDriveText(type)) ResetDisplayText(data, text, mountPoint);
    return;
  }
  std::wstring deviceDir;
  uint32_t error = platform.GetVolumeNameForVolumeMountPoint(mountPoint, deviceDir);
  if (error == WinError::PathNotFound) {
    Report(data, Level::Volume, nullptr, Message(data, Msg::NotAHarddisk), mountPoint);
    return;
  }
  if (error != WinError::Success) {
    std::wstring text = ErrorString(error);
    Report(data, Level::Volume, nullptr, Message(data, Msg::NoVolumeName), mountPoint, text);
    return;
  }
  if (!IsVolumeUsable(data, mountPoint, deviceDir)) return;
  ProcessVolume(data, (mountPoint + L"*").c_str(), mode);
  std::vector<std::wstring> folders;
  if (nesting >= MaxMountNesting ||
      platform.FindVolumeMountPoints(deviceDir, folders) != WinError::Success)
    return;
  for (const std::wstring& folder : folders)
    ProcessMountPoint(data, mountPoint + folder, mode, nesting + 1);
}

void ProcessAllDrives(EngineContext* data, int32_t mode) {
  std::vector<std::wstring> roots;
  uint32_t error = GetPlatform().GetLogicalDriveStrings(roots);
  if (error != WinError::Success) {
    std::wstring text = ErrorString(error);
    Report(data, Level::Error, nullptr, Message(data, Msg::NoVolumeList), text);
  } else {
    for (const std::wstring& root : roots) ProcessMountPoint(data, root, mode, 0);
  }
  ResetDisplayText(data, Message(data, Msg::Finished));
}

void SetUpCallbacks(EngineContext* data, ShowStatusCallback showStatus,
                    ReportMoveCallback reportMove, ReportAnalyzeCallback reportAnalyze,
                    ReportMessageCallback reportMessage, PaintClustersCallback paintClusters,
                    ResetDisplayCallback resetDisplay) {
  data->ShowStatus = showStatus != nullptr ? showStatus : NoShowStatus;
  data->ReportMove = reportMove != nullptr ? reportMove : NoReportMove;
  data->ReportAnalyze = reportAnalyze != nullptr ? reportAnalyze : NoReportAnalyze;
  data->ReportMessage = reportMessage != nullptr ? reportMessage : NoReportMessage;
  data->PaintClusters = paintClusters != nullptr ? paintClusters : NoPaintClusters;
  data->ResetDisplay = resetDisplay != nullptr ? resetDisplay : NoResetDisplay;
}

}  // namespace

extern "C" {

void RunVoldex(const wchar_t* Path, int32_t Mode, int32_t Speed, double FreeSpace,
               wchar_t** Excludes, wchar_t** SpaceHogs, int32_t* Running,
               int32_t* RepaintRequest, ShowStatusCallback ShowStatus,
               ReportMoveCallback ReportMove, ReportAnalyzeCallback ReportAnalyze,
               ReportMessageCallback ReportMessage, PaintClustersCallback PaintClusters,
               ResetDisplayCallback ResetDisplay, wchar_t** Messages) {
  int32_t privateRunning = 0;
  int32_t privateRepaint = 0;
  EngineContext data{};
  data.Running = Running != nullptr ? Running : &privateRunning;
  data.RepaintRequest = RepaintRequest != nullptr ? RepaintRequest : &privateRepaint;
  StoreWord(data.Running, RunStateRunning);
  StoreWord(data.RepaintRequest, 0);
  data.Speed = Speed;
  data.FreeSpacePercent = FreeSpace;
  data.Excludes = Excludes;
  data.Zone = -1;
  SetUpCallbacks(&data, ShowStatus, ReportMove, ReportAnalyze, ReportMessage, PaintClusters,
                 ResetDisplay);
  data.Messages = Messages;
  SetUpSpaceHogs(&data, SpaceHogs);
  SetUpLastAccess(&data);
  try {
    if (Path != nullptr && Path[0] != 0)
      ProcessVolume(&data, Path, Mode);
    else
      ProcessAllDrives(&data, Mode);
  } catch (const std::bad_alloc&) {
    Report(&data, Level::Error, nullptr, L"Out of memory, the run ends.");
  }
  FreeStringArray(data.SpaceHogs);
  data.SpaceHogs = nullptr;
  StoreWord(data.Running, RunStateStopped);
}

void StopVoldex(int32_t* Running, int32_t TimeOut) {
  if (Running == nullptr) return;
  int32_t expected = RunStateRunning;
  std::atomic_ref<int32_t>(*Running).compare_exchange_strong(expected, RunStateStopRequested);
  if (TimeOut < 0) return;
  int64_t spent = 0;
  while (LoadWord(Running) != RunStateStopped) {
    if (TimeOut > 0 && spent > TimeOut) return;
    GetPlatform().Sleep(StopPollInterval);
    spent += StopPollInterval;
  }
}

void SlowDown(EngineContext* Data) {
  if (Data == nullptr || Data->Speed <= 0 || Data->Speed >= MaxSpeed) return;
  Platform& platform = GetPlatform();
  int64_t now = platform.MillisecondClock();
  if (now > Data->ThrottleLastCall) Data->ThrottleBusyTime += now - Data->ThrottleLastCall;
  if (now < Data->ThrottleStart) Data->ThrottleStart = now;
  if (Data->ThrottleBusyTime > 0) {
    int64_t wait = Data->ThrottleBusyTime * MaxSpeed / Data->Speed - (now - Data->ThrottleStart);
    if (wait > MaxThrottleSleep) wait = MaxThrottleSleep;
    if (wait > 0) platform.Sleep(static_cast<uint32_t>(wait));
  }
  Data->ThrottleLastCall = platform.MillisecondClock();
}

}  // extern "C"
