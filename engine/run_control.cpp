// The engine's entry point: selecting the volumes of a run, the checks and
// geometry of each volume, the phases of the chosen mode, the stop request
// and the throttle.
#include <chrono>
#include <cstdlib>
#include <cwchar>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_internal.h"
#include "engine/korvane_run.h"
#include "engine/lcn_index.h"
#include "platform/platform.h"

namespace {

// Speed is a percentage of full speed; at this value or above SlowDown does not throttle at all.
constexpr int32_t MaxSpeed = 100;
constexpr int64_t MaxThrottleSleep = 30000;     // milliseconds
constexpr uint32_t StopPollInterval = 100;      // milliseconds
constexpr size_t LongestLetterDevicePath = 47;  // "\\.\" + this fits VolumeNameDir
constexpr int MaxMountNesting = 64;             // folder mounts inside folder mounts
constexpr size_t BitmapProbeBytes = 8;          // a 24-byte bitmap answer: 16 of head, 8 of bits

const wchar_t* const RegistryKey = L"SYSTEM\\CurrentControlSet\\Control\\FileSystem";
const wchar_t* const RegistryValue = L"NtfsDisableLastAccessUpdate";

// Folds only A to Z, which is enough for drive letters; every other character comes back
// unchanged.
wchar_t FoldLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') ? c - L'A' + L'a' : c; }

// Copies a string into a fixed VolumeName field, cut to fit.
void CopyVolumeName(wchar_t (&field)[VolumeNameLength], const std::wstring& text) {
  // One place is kept for the ending zero, so at most VolumeNameLength - 1 characters are copied.
  size_t length = text.size() < VolumeNameLength - 1 ? text.size() : VolumeNameLength - 1;
  wmemcpy(field, text.data(), length);
  field[length] = 0;
}

// Space-hog masks: the caller's, then the defaults unless the caller's list
// holds "DisableDefaults".
void SetUpSpaceHogs(EngineContext* data, wchar_t** callerMasks) {
  // The defaults are on until the scan meets the switch word, and they are added only after the
  // whole scan, so the word works at any position in the list. It is not added as a mask itself.
  data->UseDefaultSpaceHogs = 1;
  data->SpaceHogs = nullptr;
  auto add = [data](const wchar_t* mask) {
    // The list pointer is replaced only by a non-null answer; otherwise that one mask is left out
    // and the masks gathered so far stay reachable.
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

// Frees the strings first and then the array that holds their pointers. A null array is accepted,
// since the loop ends at once and free does nothing with null.
void FreeStringArray(wchar_t** array) {
  for (size_t i = 0; array != nullptr && array[i] != nullptr; i++) free(array[i]);
  free(array);
}

// Whether the last-access time may mark space hogs: not when the system does
// not keep it up to date.
void SetUpLastAccess(EngineContext* data) {
  // Needs UseDefaultSpaceHogs, so SetUpSpaceHogs has to run first. With the defaults switched off
  // the flag stays 1 and the registry is not read.
  data->UseLastAccessTime = 1;
  if (data->UseDefaultSpaceHogs != 1) return;
  uint32_t value = 0;
  // Only a successful read of exactly 1 turns the flag off; a value that cannot be read leaves it
  // on.
  if (data->System->QueryRegistryDword(RegistryKey, RegistryValue, value) == WinError::Success &&
      value == 1)
    data->UseLastAccessTime = 0;
  if (data->UseLastAccessTime == 1)
    Report(data, Level::Error, nullptr,
           L"NtfsDisableLastAccessUpdate is inactive, using LastAccessTime for SpaceHogs.");
  else
    Report(data, Level::Error, nullptr,
           L"NtfsDisableLastAccessUpdate is active, ignoring LastAccessTime for SpaceHogs.");
}

// One context serves all volumes of a run, so every per-volume field starts afresh here. Pointers
// are overwritten without being freed, so ReleaseVolume must have run for the volume before. A new
// per-volume field belongs in this list, or its value carries over to the next volume.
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
  data->TreeNodes = data->TreeMaxNodes = 0;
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
  data->UnmovableItems = data->ExcludedItems = data->RecentlyWrittenItems = 0;
  data->WorkTotal = data->WorkDone = 0;
  // Both throttle times start at the same moment with no busy time, so SlowDown does not charge
  // this volume for work done on an earlier one.
  data->ThrottleStart = data->ThrottleLastCall = data->System->MillisecondClock();
  data->ThrottleBusyTime = 0;
}

// Runs for every volume, however far it got, so each step has to cope with fields still null from
// ResetVolumeState. The index goes before the items, because its cursors hand out pointers to
// them.
void ReleaseVolume(EngineContext* data) {
  delete data->VolumeHandle;
  data->VolumeHandle = nullptr;
  DropLcnIndex(data);
  ReleaseItems(data);
  free(data->MountPoint);
  free(data->MountPointDir);
  free(data->InputMask);
  data->MountPoint = data->MountPointDir = data->InputMask = nullptr;
}

// A refusal: the message is reported as the engine always reported it, and
// its text is kept as the volume's outcome.
template <class... A>
VolumeOutcome Refuse(EngineContext* data, VolumeResult& result, VolumeOutcome outcome,
                     int32_t level, const wchar_t* format, const A&... values) {
  // The text is formatted twice, once for the report and once for the result. The outcome is both
  // stored and returned, so a caller can end with a single return statement.
  Report(data, level, nullptr, format, values...);
  result.Outcome = outcome;
  result.Message = FormatText(format, values...);
  return outcome;
}

// The same for a refusal that the engine shows as a display text.
template <class... A>
VolumeOutcome RefuseOnDisplay(EngineContext* data, VolumeResult& result, VolumeOutcome outcome,
                              const wchar_t* format, const A&... values) {
  ResetDisplayText(data, format, values...);
  result.Outcome = outcome;
  result.Message = FormatText(format, values...);
  return outcome;
}

// A mask excludes the path when it matches it, or when it is a bare drive
// such as "D:" whose letter is the path's.
bool IsVolumeExcluded(EngineContext* data, const wchar_t* path, VolumeResult& result) {
  // The first mask that fits decides, and it is the one named in the message. A null list excludes
  // nothing.
  for (size_t i = 0; data->Excludes != nullptr && data->Excludes[i] != nullptr; i++) {
    const wchar_t* mask = data->Excludes[i];
    // Any mask without a star and shorter than four characters counts as a drive, so "D:\" works
    // like "D:". For the path "d:\*" both first letters fold to d and the volume is excluded. A
    // mask such as "D:\*" is left to MatchMask.
    bool excluded = MatchMask(path, mask) == 1 ||
                    (wcschr(mask, L'*') == nullptr && wcslen(mask) < 4 &&
                     FoldLetter(mask[0]) == FoldLetter(path[0]));
    if (excluded) {
      Refuse(data, result, VolumeOutcome::Excluded, Level::Volume,
             Message(data, Msg::ExcludedVolume), path, mask);
      return true;
    }
  }
  return false;
}

// MountPoint and MountPointDir of the path.
bool SetMountPoint(EngineContext* data, const wchar_t* path) {
  std::wstring mountPoint;
  // When the system cannot name the mount point, the path itself stands in for it and the later
  // steps decide whether it is usable.
  if (data->System->GetVolumePathName(path, mountPoint) != WinError::Success) mountPoint = path;
  // Removing a final backslash first gives both fields a fixed form, whichever way the path was
  // written: "C:\" becomes "C:" in MountPoint and "C:\" in MountPointDir.
  if (!mountPoint.empty() && mountPoint.back() == L'\\') mountPoint.pop_back();
  data->MountPoint = DuplicateString(mountPoint.c_str());
  data->MountPointDir = DuplicateString((mountPoint + L"\\").c_str());
  // A null copy is the only failure reported here, which is why the caller answers false with
  // OutOfMemory.
  return data->MountPoint != nullptr && data->MountPointDir != nullptr;
}

// VolumeNameDir and VolumeName: the device path of the mount point, or the
// drive-letter device path when the system has no volume name for it.
bool SetVolumeName(EngineContext* data, VolumeResult& result) {
  std::wstring deviceDir;
  uint32_t error = data->System->GetVolumeNameForVolumeMountPoint(data->MountPointDir, deviceDir);
  if (error != WinError::Success) {
    // The fallback puts four characters before the mount point and has to fit the fixed field. A
    // longer one is refused, since a name cut short would point to something else.
    if (wcslen(data->MountPointDir) > LongestLetterDevicePath) {
      std::wstring text = ErrorString(data, error);
      Refuse(data, result, VolumeOutcome::NoVolumeName, Level::Volume,
             Message(data, Msg::NoVolumeName), data->MountPointDir, text);
      return false;
    }
    // For "C:\" this gives "\\.\C:\".
    deviceDir = FormatText(L"\\\\.\\%s", data->MountPointDir);
  }
  CopyVolumeName(data->VolumeNameDir, deviceDir);
  // The two names differ only in the final backslash. Windows opens the volume itself by the name
  // without it; with it the name means the root folder.
  if (!deviceDir.empty() && deviceDir.back() == L'\\') deviceDir.pop_back();
  CopyVolumeName(data->VolumeName, deviceDir);
  return true;
}

// A volume that holds a hibernated system must not be changed: the system
// would resume with a stale view of it.
bool IsHibernated(EngineContext* data, VolumeResult& result) {
  uint8_t head[4] = {};
  uint32_t bytesRead = 0;
  std::wstring path = std::wstring(data->MountPointDir) + L"hiberfil.sys";
  // A missing or unreadable file, or one shorter than four bytes, counts as not hibernated.
  if (data->System->ReadFileHead(path, head, bytesRead) != WinError::Success || bytesRead < 4)
    return false;
  // Joins the bytes with the lowest first: 1, 2, 0, 0 gives 1 + 512 = 513. The last byte is cast
  // before its shift, because a value of 128 or more would otherwise run into the sign bit of an
  // int.
  uint32_t word = head[0] | head[1] << 8 | head[2] << 16 | static_cast<uint32_t>(head[3]) << 24;
  // A head of four zero bytes lets the volume through; any other value refuses it, without
  // comparing it with known signatures.
  if (word == 0) return false;
  Refuse(data, result, VolumeOutcome::Hibernated, Level::Volume,
         L"Will not process this disk, it contains hybernated data.");
  return true;
}

// Opens the volume before the hibernation check and says nothing: a
// platform that reads the check's file through the opened volume (a disk
// image) then opens and checks it once, not twice. Null when it fails;
// OpenVolumeHandle then tries again and tells why.
std::unique_ptr<PlatformFile> OpenVolumeEarly(EngineContext* data) {
  std::unique_ptr<PlatformFile> volume;
  // The reset makes null the one sign of failure, even if a failed call had put something in the
  // pointer.
  if (data->System->OpenVolume(data->VolumeName, volume) != WinError::Success) volume.reset();
  return volume;
}

bool OpenVolumeHandle(EngineContext* data, VolumeResult& result,
                      std::unique_ptr<PlatformFile> volume) {
  Report(data, Level::Volume, nullptr, Message(data, Msg::OpeningVolume), data->VolumeName,
         data->MountPoint);
  uint32_t error = WinError::Success;
  // Tries again only when the early attempt gave no handle, so the error reported below comes from
  // this second attempt.
  if (volume == nullptr) error = data->System->OpenVolume(data->VolumeName, volume);
  if (error != WinError::Success || volume == nullptr) {
    std::wstring text = ErrorString(data, error);
    Refuse(data, result, VolumeOutcome::CannotOpen, Level::Error,
           L"Cannot open volume '%s' at mountpoint '%s': %s", data->VolumeName, data->MountPoint,
           text);
    return false;
  }
  // From here the context owns the handle and ReleaseVolume deletes it, also when a later step
  // refuses the volume.
  data->VolumeHandle = volume.release();
  return true;
}

void ReadNtfsRanges(EngineContext* data) {
  NtfsVolumeData ntfs{};
  // A volume that does not answer this NTFS query keeps the cluster size worked out by
  // ReadGeometry and the empty ranges set by ResetVolumeState.
  if (data->System->GetNtfsVolumeData(*data->VolumeHandle, ntfs) != WinError::Success) return;
  data->BytesPerCluster = ntfs.BytesPerCluster;
  // The division rounds down and is skipped for a cluster size of zero. With 4096-byte clusters,
  // 1048576 bytes of table make 256 clusters, so a start at 1000 gives the range 1000 to 1256, its
  // end being the first cluster after it.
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
bool ReadGeometry(EngineContext* data, const wchar_t* path, VolumeResult& result) {
  VolumeBitmapHead head{};
  uint8_t bits[BitmapProbeBytes];
  uint32_t error = data->System->GetVolumeBitmap(*data->VolumeHandle, 0, head, bits);
  // The probe has room for the bits of only 64 clusters, so MoreData is the normal answer on a
  // real volume. Only the head is used.
  if (error != WinError::Success && error != WinError::MoreData) {
    Refuse(data, result, VolumeOutcome::NoClusterMap, Level::Volume,
           Message(data, Msg::CannotDefragment), data->VolumeName, data->MountPoint);
    return false;
  }
  // BitmapSize counts the clusters from StartingLcn to the end of the volume, so the sum is the
  // whole volume even if the system began at another cluster than the one asked for.
  data->TotalClusters = head.StartingLcn + head.BitmapSize;
  uint64_t totalBytes = 0;
  uint64_t freeBytes = 0;
  // If the figures cannot be read, or the volume has no clusters, the cluster size stays 0, so
  // code that divides by it has to test for that, as ChunkLimit does.
  if (data->System->GetDiskFreeSpace(path, totalBytes, freeBytes) == WinError::Success &&
      data->TotalClusters != 0)
    data->BytesPerCluster = totalBytes / data->TotalClusters;
  // Has to come after the division above, because the exact cluster size that NTFS reports
  // replaces the computed one.
  ReadNtfsRanges(data);
  return true;
}

bool SetInputMask(EngineContext* data, const wchar_t* path) {
  // Two or three characters are taken as a drive, so "C:" and "C:\" both give "c:\*". A path with
  // a star is kept as it is, and any other path gets one at its end: "C:\Users" becomes
  // "C:\Users*", which also covers names that merely begin that way.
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
void RunPhases(EngineContext* data, RunMode mode) {
  if (!IsRunning(data)) return;
  // The analysis gathers the items anew, so an index built from earlier ones must not answer
  // searches after it.
  DropLcnIndex(data);
  AnalyzeVolume(data);
  // Tests the stop request again before each step, so a stop during one phase skips all that
  // follow without any check in the switch.
  auto phase = [data](auto step) {
    if (IsRunning(data)) step(data);
  };
  switch (mode) {
    case RunMode::Defragment: phase(Defragment); break;
    case RunMode::DefragmentOptimize:
    case RunMode::DefragmentOptimizeAlias:
      phase(Defragment);
      phase(Fixup);
      phase(OptimizeVolume);
      phase(Fixup);
      break;
    case RunMode::ForcedFill: phase(ForcedFill); break;
    case RunMode::MoveToEnd: phase(MoveUpVolume); break;
    case RunMode::SortByName:
    case RunMode::SortBySize:
    case RunMode::SortByLastAccess:
    case RunMode::SortByLastChange:
    case RunMode::SortByCreation:
      // The field is the distance of the mode from SortByName, which itself gives 0. SortField and
      // the five sort modes must therefore keep the same order and spacing; a mode inserted among
      // them would shift the fields after it.
      if (IsRunning(data))
        SortVolume(data, static_cast<SortField>(static_cast<int32_t>(mode) -
                                                static_cast<int32_t>(RunMode::SortByName)));
      break;
    default: break;  // Analyze and unknown modes: analysis only
  }
}

VolumeOutcome OutOfMemory(EngineContext* data, VolumeResult& result) {
  return Refuse(data, result, VolumeOutcome::OutOfMemory, Level::Error,
                L"Out of memory while processing '%s'.", result.Path);
}

// Checks, opens and processes one volume (or the part of it below a path).
VolumeOutcome ProcessVolumeSteps(EngineContext* data, const wchar_t* path, RunMode mode,
                                 VolumeResult& result) {
  // Comes before anything touches the volume, so an excluded one is never opened.
  if (IsVolumeExcluded(data, path, result)) return result.Outcome;
  ResetDisplayText(data, Message(data, Msg::Processing), path);
  // The missing privilege is only noted and the run goes on without it.
  if (data->System->EnableBackupPrivilege() != WinError::Success)
    Report(data, Level::Detail, nullptr, L"Info: could not elevate to SeBackupPrivilege.");
  // The next steps build on each other: the volume name is looked up from MountPointDir, the open
  // needs VolumeName, and the hibernation check needs MountPointDir.
  if (!SetMountPoint(data, path)) return OutOfMemory(data, result);
  if (!SetVolumeName(data, result)) return result.Outcome;
  std::unique_ptr<PlatformFile> volume = OpenVolumeEarly(data);
  // On a refusal here the early handle is still owned by the local pointer, which closes it on
  // return.
  if (IsHibernated(data, result)) return result.Outcome;
  // The order matters: ReadGeometry uses the VolumeHandle that OpenVolumeHandle stores, and it is
  // not called when the open fails.
  if (!OpenVolumeHandle(data, result, std::move(volume)) || !ReadGeometry(data, path, result))
    return result.Outcome;
  if (!SetInputMask(data, path)) return OutOfMemory(data, result);
  ShowDiskmap(data);
  RunPhases(data, mode);
  // Also sent when a stop request cut the phases short.
  CallShowStatus(data, RunPhase::Finished, -1);
  return VolumeOutcome::Processed;
}

VolumeResult ProcessVolume(EngineContext* data, const wchar_t* path, RunMode mode) {
  VolumeResult result;
  ResetVolumeState(data);
  // Running out of memory is caught for each volume, so a run over all drives can go on with the
  // next one. Since the handler does not return, ReleaseVolume below runs on both ways out.
  try {
    result.Path = path;
    ProcessVolumeSteps(data, path, mode, result);
  } catch (const std::bad_alloc&) {
    Report(data, Level::Error, nullptr, L"Out of memory while processing '%s'.", path);
    result.Outcome = VolumeOutcome::OutOfMemory;
  }
  ReleaseVolume(data);
  return result;
}

// Drive types that a run over all drives leaves alone, with the reason.
const wchar_t* IgnoredDriveText(DriveType type) {
  // Each text holds one %s for the mount point. A fixed drive, or a type not listed, gives null,
  // which FindFixedVolume turns into a refusal without a message.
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
                    const std::wstring& deviceDir, VolumeResult& result) {
  Platform& platform = *data->System;
  uint32_t flags = 0;
  // Only a successful answer with the read-only flag refuses the volume; if the query fails, the
  // open below decides.
  if (platform.GetVolumeInformation(deviceDir, flags) == WinError::Success &&
      (flags & FileReadOnlyVolume) != 0) {
    RefuseOnDisplay(data, result, VolumeOutcome::ReadOnly, Message(data, Msg::ReadOnlyVolume),
                    mountPoint);
    return false;
  }
  std::wstring device = deviceDir;
  if (!device.empty() && device.back() == L'\\') device.pop_back();
  // This handle serves the checks only and closes on return; ProcessVolume opens the volume again
  // for the work.
  std::unique_ptr<PlatformFile> volume;
  uint32_t error = platform.OpenVolume(device, volume);
  if (error != WinError::Success || volume == nullptr) {
    std::wstring text = ErrorString(data, error);
    Refuse(data, result, VolumeOutcome::CannotOpen, Level::Error,
           L"Cannot open volume '%s' at mountpoint '%s': %s", device, mountPoint, text);
    return false;
  }
  if (platform.IsVolumeMounted(*volume) != WinError::Success) {
    Refuse(data, result, VolumeOutcome::NotMounted, Level::Volume, Message(data, Msg::NotMounted),
           device, mountPoint);
    return false;
  }
  return true;
}

// Whether a mount point of a run over all drives names a fixed volume with
// a device path; DeviceDir answers that path.
bool FindFixedVolume(EngineContext* data, const std::wstring& mountPoint, std::wstring& deviceDir,
                     VolumeResult& result) {
  Platform& platform = *data->System;
  DriveType type = platform.GetDriveType(mountPoint);
  if (type != DriveType::Fixed) {
    const wchar_t* text = IgnoredDriveText(type);
    if (text != nullptr)
      RefuseOnDisplay(data, result, VolumeOutcome::IgnoredDriveType, text, mountPoint);
    else
      result.Outcome = VolumeOutcome::IgnoredDriveType;
    return false;
  }
  uint32_t error = platform.GetVolumeNameForVolumeMountPoint(mountPoint, deviceDir);
  // Tested before the general error, because this one has its own outcome and message.
  if (error == WinError::PathNotFound) {
    Refuse(data, result, VolumeOutcome::NotAHarddisk, Level::Volume,
           Message(data, Msg::NotAHarddisk), mountPoint);
    return false;
  }
  if (error != WinError::Success) {
    std::wstring text = ErrorString(data, error);
    Refuse(data, result, VolumeOutcome::NoVolumeName, Level::Volume,
           Message(data, Msg::NoVolumeName), mountPoint, text);
    return false;
  }
  return true;
}

// One mount point of a run over all drives, and the volumes mounted in its
// folders.
void ProcessMountPoint(EngineContext* data, const std::wstring& mountPoint, RunMode mode,
                       int nesting, std::vector<VolumeResult>& results) {
  // After a stop request the remaining mount points are skipped without an entry in the results.
  if (!IsRunning(data)) return;
  ResetDisplayText(data, Message(data, Msg::AnalyzingVolume), mountPoint);
  VolumeResult refused;
  // Used only if one of the checks below refuses the volume; otherwise ProcessVolume makes its own
  // result. The checks run in this order because the second needs the device path found by the
  // first.
  refused.Path = mountPoint;
  std::wstring deviceDir;
  if (!FindFixedVolume(data, mountPoint, deviceDir, refused) ||
      !IsVolumeUsable(data, mountPoint, deviceDir, refused)) {
    results.push_back(std::move(refused));
    return;
  }
  // The star makes the path cover the whole volume: "C:\" becomes "C:\*", which SetInputMask keeps
  // unchanged.
  results.push_back(ProcessVolume(data, (mountPoint + L"*").c_str(), mode));
  std::vector<std::wstring> folders;
  // A volume can be mounted in a folder of its own, which would make this recursion endless. The
  // roots are level 0 and volumes at level 64 are still processed, but their folders are not
  // searched.
  if (nesting >= MaxMountNesting ||
      data->System->FindVolumeMountPoints(deviceDir, folders) != WinError::Success)
    return;
  // The folder names are relative to the volume, so they are joined to its mount point: "C:\" and
  // "Data\" give "C:\Data\".
  for (const std::wstring& folder : folders)
    ProcessMountPoint(data, mountPoint + folder, mode, nesting + 1, results);
}

void ProcessAllDrives(EngineContext* data, RunMode mode, std::vector<VolumeResult>& results) {
  std::vector<std::wstring> roots;
  uint32_t error = data->System->GetLogicalDriveStrings(roots);
  // Without the list of drives there is a single refused entry with an empty path, so the caller
  // can still tell the failure from a run that found no drives.
  if (error != WinError::Success) {
    std::wstring text = ErrorString(data, error);
    VolumeResult refused;
    Refuse(data, refused, VolumeOutcome::NoVolumeList, Level::Error,
           Message(data, Msg::NoVolumeList), text);
    results.push_back(std::move(refused));
  } else {
    for (const std::wstring& root : roots) ProcessMountPoint(data, root, mode, 0, results);
  }
  ResetDisplayText(data, Message(data, Msg::Finished));
}

// A null-ended array of pointers into a list of strings, for the fields of
// the context that the engine reads as C arrays.
struct StringArray {
  explicit StringArray(const std::vector<std::wstring>& texts) {
    // These pointers borrow the text of the strings, so the list must outlive this object and stay
    // unchanged. The cast only satisfies the field's type; nothing may write through it.
    for (const std::wstring& text : texts) Pointers.push_back(const_cast<wchar_t*>(text.c_str()));
    Pointers.push_back(nullptr);
  }
  // The null end is always present, so a size of 1 means an empty list, which is answered as null.
  wchar_t** Get() { return Pointers.size() > 1 ? Pointers.data() : nullptr; }
  std::vector<wchar_t*> Pointers;
};

void RunWithContext(EngineContext& data, const RunSettings& settings,
                    std::vector<VolumeResult>& results) {
  StringArray excludes(settings.Excludes);
  StringArray spaceHogs(settings.SpaceHogs);
  // Excludes points into the local array above, so it is valid only during this function and is
  // cleared at the end.
  data.Excludes = excludes.Get();
  SetUpSpaceHogs(&data, spaceHogs.Get());
  SetUpLastAccess(&data);
  // A path selects one volume, and an empty one selects all drives.
  if (!settings.Path.empty())
    results.push_back(ProcessVolume(&data, settings.Path.c_str(), settings.Mode));
  else
    ProcessAllDrives(&data, settings.Mode, results);
  data.Excludes = nullptr;
}

}  // namespace

std::vector<VolumeResult> RunVoldex(const RunContext& Context, const RunSettings& Settings) {
  int32_t privateRunning = 0;
  int32_t privateRepaint = 0;
  EngineContext data{};
  // When the caller passes no words of its own, these locals stand in for them for the whole run,
  // so the code that reads the words needs no null test.
  data.Running = Settings.Running != nullptr ? Settings.Running : &privateRunning;
  data.RepaintRequest =
      Settings.RepaintRequest != nullptr ? Settings.RepaintRequest : &privateRepaint;
  // Set at the start of every run, so a word left at stopped by an earlier run can be used again.
  StoreWord(data.Running, RunStateRunning);
  StoreWord(data.RepaintRequest, 0);
  std::vector<VolumeResult> results;
  if (Context.System == nullptr) {
    // Also stored on this early way out, or a StopVoldex waiting on the word would not see the run
    // end.
    StoreWord(data.Running, RunStateStopped);
    return results;
  }
  data.System = Context.System;
  data.Callbacks = Context.Callbacks;
  data.Speed = Settings.Speed;
  data.FreeSpacePercent = Settings.FreeSpace;
  data.Zone = -1;
  data.Messages = Settings.Messages;
  try {
    RunWithContext(data, Settings, results);
  } catch (const std::bad_alloc&) {
    Report(&data, Level::Error, nullptr, L"Out of memory, the run ends.");
  }
  FreeStringArray(data.SpaceHogs);
  data.SpaceHogs = nullptr;
  // Stored after the masks are freed and the volumes released, so whoever waits for this value
  // sees it only when the work is over.
  StoreWord(data.Running, RunStateStopped);
  return results;
}

bool AnyRefused(const std::vector<VolumeResult>& Results) {
  // An empty list gives false, so a run that was given no platform does not count as refused.
  for (const VolumeResult& result : Results)
    if (result.Outcome != VolumeOutcome::Processed) return true;
  return false;
}

namespace {

// Asks the run to stop and waits for it, polling with Sleep.
template <class Sleeper>
void RequestStop(int32_t* running, int32_t timeOut, Sleeper&& sleep) {
  if (running == nullptr) return;
  int32_t expected = RunStateRunning;
  // Changes the word only if it says running. A plain store could overwrite a stopped word after
  // the run had ended, and the loop below would then wait for a change that never comes.
  std::atomic_ref<int32_t>(*running).compare_exchange_strong(expected, RunStateStopRequested);
  // A negative time only asks and does not wait, zero waits without limit, and a positive one
  // limits the wait.
  if (timeOut < 0) return;
  int64_t spent = 0;
  while (LoadWord(running) != RunStateStopped) {
    // The time is the sum of the sleeps asked for, tested before each sleep, so the wait goes up
    // to the next whole interval: a limit of 250 ends after three sleeps, at 300, and a limit of
    // 100 ends at 200.
    if (timeOut > 0 && spent > timeOut) return;
    sleep(StopPollInterval);
    spent += StopPollInterval;
  }
}

}  // namespace

void StopVoldexOn(Platform& System, int32_t* Running, int32_t TimeOut) {
  RequestStop(Running, TimeOut, [&System](uint32_t ms) { System.Sleep(ms); });
}

extern "C" {

void StopVoldex(int32_t* Running, int32_t TimeOut) {
  // No platform is passed in this exported form, so the waiting thread sleeps through the standard
  // library.
  RequestStop(Running, TimeOut,
              [](uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); });
}

void SlowDown(EngineContext* Data) {
  // A speed of 0 or less means no throttle, just like 100 or more; this also keeps zero out of the
  // division below.
  if (Data == nullptr || Data->System == nullptr || Data->Speed <= 0 || Data->Speed >= MaxSpeed)
    return;
  Platform& platform = *Data->System;
  int64_t now = platform.MillisecondClock();
  // The time since the last call returned counts as work. A clock that has gone back adds nothing.
  if (now > Data->ThrottleLastCall) Data->ThrottleBusyTime += now - Data->ThrottleLastCall;
  // If the clock is now before the start, the start moves with it, so the elapsed time below
  // cannot become negative and lengthen the sleep.
  if (now < Data->ThrottleStart) Data->ThrottleStart = now;
  if (Data->ThrottleBusyTime > 0) {
    // The work done so far should fill only Speed percent of the elapsed time. At speed 50, 200 ms
    // of work should take 200 * 100 / 50 = 400 ms; with 200 ms gone, the sleep is 200 ms.
    int64_t wait = Data->ThrottleBusyTime * MaxSpeed / Data->Speed - (now - Data->ThrottleStart);
    // The part cut off is not lost: the totals are kept, so later calls still find it owing.
    if (wait > MaxThrottleSleep) wait = MaxThrottleSleep;
    if (wait > 0) platform.Sleep(static_cast<uint32_t>(wait));
  }
  // Read again after the sleep, so that the sleep itself is not counted as work by the next call.
  Data->ThrottleLastCall = platform.MillisecondClock();
}

}  // extern "C"
