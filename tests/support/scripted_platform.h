// An in-memory Platform for tests: drives, volumes, files and the
// defragmentation controls, scripted through public data members. It answers
// as Windows does, down to the error codes: a move onto clusters in use fails
// and changes nothing, a directory opened without backup semantics is denied.
//
// Choices where Windows leaves room or where this backend is stricter:
// - Path comparisons ignore ASCII letter case. Paths may carry a \\?\ prefix,
//   or start with a volume's device name (\\?\Volume{...}\), which stands for
//   its mount point.
// - GetVolumeNameForVolumeMountPoint answers InvalidName without the trailing
//   backslash and FileNotFound for a path that is no mount point.
// - FindVolumeMountPoints answers Success with an empty list when the volume
//   holds no folder mount point; an unknown device name gives PathNotFound.
// - A folder exists when it is a volume's root or a file of Directory
//   attribute; files whose folder is not scripted can still be opened.
// - FindFirstFile matches the pattern against the long and the 8.3 name, and
//   takes "*.*" as "*", as Windows does.
// - MoveFile on a read-only volume answers WriteProtect.
// Handles refer to a volume by address and to a file by its index in Files:
// volumes are never removed, and a test that reorders or erases Files while a
// handle is open gets that handle pointing elsewhere.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/korvane_engine.h"
#include "platform/platform.h"

struct ScriptedFile {
  std::wstring Path;        // full path, e.g. L"C:\\Data\\a.txt" or L"C:\\Mnt\\Data\\x.bin"
  uint32_t Attributes = 0;  // FileAttribute bits
  uint64_t Bytes = 0;
  FileTimes Times{};
  std::vector<RetrievalExtent> Extents;  // VCN order from VCN 0; Lcn == VirtualLcn for holes
  std::wstring ShortName;                // 8.3 alias, empty when none
  uint32_t OpenError = 0;                // non-zero: OpenFile answers this code
  std::vector<uint8_t> Content;          // what ReadFileHead returns
  uint32_t ReadError = 0;                // non-zero: ReadFileHead answers this code
  uint32_t MoveError = 0;  // non-zero: a well-formed MoveFile of this file answers this code
};

struct ScriptedVolume {
  std::wstring MountPoint = L"C:\\";  // "X:\\" or a folder such as L"C:\\Mnt\\Data\\"
  DriveType Type = DriveType::Fixed;
  std::wstring DeviceName;       // "\\\\?\\Volume{GUID}\\"; AddVolume makes one when empty
  uint32_t VolumeNameError = 0;  // non-zero: GetVolumeNameForVolumeMountPoint fails with it
  uint32_t OpenError = 0;        // non-zero: OpenVolume fails with it
  uint32_t FreeSpaceError = 0;   // non-zero: GetDiskFreeSpace fails with it
  uint32_t BitmapError = 0;      // non-zero: GetVolumeBitmap fails with it
  bool ReadOnly = false;         // GetVolumeInformation reports FileReadOnlyVolume
  bool Mounted = true;           // IsVolumeMounted
  uint64_t TotalClusters = 0;
  uint64_t BytesPerCluster = 4096;
  std::vector<LcnRange> SystemUsed;    // clusters in use that belong to no file
  std::optional<NtfsVolumeData> Ntfs;  // unset: GetNtfsVolumeData answers NotSupported
  std::vector<ScriptedFile> Files;     // the root directory itself is implicit
  std::vector<uint8_t> RawBytes;       // what ReadVolume reads from offset 0 on
};

struct ScriptedMove {
  std::wstring Path;  // empty when the file handle was not valid
  uint64_t Vcn;
  uint64_t Lcn;
  uint32_t Count;
  uint32_t Result;
  bool operator==(const ScriptedMove&) const = default;
};

class ScriptedPlatform : public Platform {
 public:
  ScriptedPlatform() = default;
  ScriptedPlatform(const ScriptedPlatform&) = delete;
  ScriptedPlatform& operator=(const ScriptedPlatform&) = delete;

  // Adds a volume; the reference stays valid for the platform's life. Adds
  // the trailing backslash to MountPoint and DeviceName when missing.
  ScriptedVolume& AddVolume(ScriptedVolume Volume);
  // The volume mounted there (trailing backslash optional), or null.
  ScriptedVolume* FindVolume(const std::wstring& MountPoint);
  // The file of any volume with that path, or null.
  ScriptedFile* FindFile(const std::wstring& Path);
  std::deque<ScriptedVolume> Volumes;

  // Scripting knobs.
  uint32_t DriveListError = 0;
  std::optional<uint32_t> LastAccessRegistryValue;  // unset: the value is missing
  int RegistryQueries = 0;
  uint32_t BackupPrivilegeError = 0;
  uint64_t FileTime = 133000000000000000ULL;
  int64_t UtcOffsetMinutes = 0;  // local time minus UTC, for LocalFileTimeToFileTime

  // Virtual millisecond clock. Sleep(ms) adds ms to Clock, appends ms to
  // Sleeps and then calls OnSleep (which must not throw). Clock and the
  // platform's own use of Sleeps are safe from several threads.
  std::atomic<int64_t> Clock = 1000000;
  std::vector<uint32_t> Sleeps;
  std::function<void(uint32_t)> OnSleep;
  void AdvanceClock(int64_t Milliseconds);
  std::vector<uint32_t> SleepLog() const;  // a copy of Sleeps taken under its lock

  std::vector<ScriptedMove> Moves;  // every MoveFile request with its result

  // Volume, file and find handles open right now.
  int OpenHandles() const;
  bool IsClusterUsed(const ScriptedVolume& Volume, uint64_t Lcn) const;
  // The clusters in use (SystemUsed and the real extents of every file),
  // sorted, merged and clipped to the volume.
  std::vector<LcnRange> UsedRanges(const ScriptedVolume& Volume) const;
  uint64_t FreeClusters(const ScriptedVolume& Volume) const;

  uint32_t GetLogicalDriveStrings(std::vector<std::wstring>& Roots) override;
  DriveType GetDriveType(const std::wstring& Root) override;
  uint32_t GetVolumeNameForVolumeMountPoint(const std::wstring& MountPoint,
                                            std::wstring& VolumeName) override;
  uint32_t FindVolumeMountPoints(const std::wstring& VolumeName,
                                 std::vector<std::wstring>& Paths) override;
  uint32_t GetVolumePathName(const std::wstring& Path, std::wstring& MountPoint) override;
  uint32_t GetVolumeInformation(const std::wstring& VolumeName, uint32_t& Flags) override;
  uint32_t GetDiskFreeSpace(const std::wstring& Path, uint64_t& TotalBytes,
                            uint64_t& FreeBytes) override;

  uint32_t OpenVolume(const std::wstring& VolumeName,
                      std::unique_ptr<PlatformFile>& Volume) override;
  uint32_t OpenFile(const std::wstring& Path, OpenKind Kind,
                    std::unique_ptr<PlatformFile>& File) override;
  uint32_t IsVolumeMounted(PlatformFile& Volume) override;
  uint32_t ReadVolume(PlatformFile& Volume, uint64_t Offset, std::span<uint8_t> Buffer,
                      uint32_t& BytesRead) override;
  uint32_t GetVolumeBitmap(PlatformFile& Volume, uint64_t StartingLcn, VolumeBitmapHead& Head,
                           std::span<uint8_t> Bits) override;
  uint32_t GetRetrievalPointers(PlatformFile& File, uint64_t StartingVcn, uint64_t& FirstVcn,
                                std::vector<RetrievalExtent>& Extents,
                                uint32_t MaxExtents) override;
  uint32_t MoveFile(PlatformFile& Volume, PlatformFile& File, uint64_t StartingVcn,
                    uint64_t StartingLcn, uint32_t ClusterCount) override;
  uint32_t GetNtfsVolumeData(PlatformFile& Volume, NtfsVolumeData& Data) override;
  uint32_t GetFileTimes(PlatformFile& File, FileTimes& Times) override;
  uint32_t FlushFileBuffers(PlatformFile& File) override;

  uint32_t FindFirstFile(const std::wstring& Mask, std::unique_ptr<PlatformFind>& Find,
                         FindData& Entry) override;
  uint32_t FindNextFile(PlatformFind& Find, FindData& Entry) override;
  uint32_t ReadFileHead(const std::wstring& Path, std::span<uint8_t> Buffer,
                        uint32_t& BytesRead) override;

  uint32_t EnableBackupPrivilege() override;
  uint32_t QueryRegistryDword(const std::wstring& Key, const std::wstring& Value,
                              uint32_t& Data) override;
  std::wstring ErrorText(uint32_t Code) override;
  int64_t MillisecondClock() override;
  uint64_t SystemTimeAsFileTime() override;
  uint32_t LocalFileTimeToFileTime(uint64_t LocalTime, uint64_t& UtcTime) override;
  void Sleep(uint32_t Milliseconds) override;

 private:
  // Shared with every handle, so that a handle outliving the platform still
  // has a counter to decrement.
  std::shared_ptr<std::atomic<int>> HandleCount = std::make_shared<std::atomic<int>>(0);
  mutable std::mutex SleepMutex;
  uint64_t VolumesAdded = 0;
};
