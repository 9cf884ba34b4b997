// The Linux platform backend: answers the drive queries from its drive table
// and hands every volume and item operation to the volume backend that serves
// the drive (offline FAT, offline NTFS, mounted directory).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/linux/drive_table.h"
#include "platform/platform.h"

class VolumeBackend;

// What keeps a volume from being written, as a front end must tell it.
enum class VolumeCondition {
  Writable,    // nothing keeps it from being written
  ReadOnly,    // only read, for a reason outside the volume: its source is mounted or held,
               // cannot be written, or was opened read-only on purpose; analysis is sound
  NeedsCheck,  // its own flags say it was not put away cleanly (dirty, unclean journal,
               // hibernated): the system's checker must see it first
  Damaged,     // its structures are damaged: nothing is written, figures are not to be trusted
  Unreadable,  // it could not be opened at all
};

// A backend's word on a volume besides the Windows controls.
struct VolumeStatus {
  VolumeCondition Condition = VolumeCondition::Writable;
  std::string Notice;                // why it is not writable, in one sentence; else empty
  bool InMotion = false;             // another Korvane writes it while this one reads it
  std::vector<std::string> Remarks;  // to tell the user once: leaked clusters and the checker
                                     // that reclaims them, FAT copies brought in step, ...
};

// An open volume or item made by a volume backend. The routing hands it back
// to that backend, so a backend's handles derive from this.
struct BackendFile : PlatformFile {
  explicit BackendFile(VolumeBackend& Owner) : Backend(Owner) {}
  VolumeBackend& Backend;
};

// An open directory enumeration made by a volume backend.
struct BackendFind : PlatformFind {
  explicit BackendFind(VolumeBackend& Owner) : Backend(Owner) {}
  VolumeBackend& Backend;
};

// Serves the volumes of one kind. Paths arrive resolved into the drive entry
// and the components below its root (see SplitItemPath); handles arrive as
// the backend made them. The entry lapses when the table changes, so a handle
// copies what it needs. Whatever a backend does not override answers
// NotSupported.
class VolumeBackend {
 public:
  virtual ~VolumeBackend() = default;
  // True when this backend serves the volume (by its kind and file system).
  virtual bool Serves(const DriveEntry& Entry) const = 0;

  using Components = std::vector<std::wstring>;
  virtual uint32_t GetVolumeInformation(const DriveEntry&, uint32_t&) { return NotSupported; }
  virtual uint32_t GetDiskFreeSpace(const DriveEntry&, uint64_t&, uint64_t&) {
    return NotSupported;
  }
  virtual uint32_t OpenVolume(const DriveEntry&, std::unique_ptr<PlatformFile>&) {
    return NotSupported;
  }
  virtual uint32_t OpenFile(const DriveEntry&, const Components&, OpenKind,
                            std::unique_ptr<PlatformFile>&) {
    return NotSupported;
  }
  virtual uint32_t FindFirstFile(const DriveEntry&, const Components&,
                                 std::unique_ptr<PlatformFind>&, FindData&) {
    return NotSupported;
  }
  virtual uint32_t ReadFileHead(const DriveEntry&, const Components&, std::span<uint8_t>,
                                uint32_t&) {
    return NotSupported;
  }

  virtual uint32_t IsVolumeMounted(PlatformFile&) { return NotSupported; }
  virtual uint32_t ReadVolume(PlatformFile&, uint64_t, std::span<uint8_t>, uint32_t&) {
    return NotSupported;
  }
  virtual uint32_t GetVolumeBitmap(PlatformFile&, uint64_t, VolumeBitmapHead&, std::span<uint8_t>) {
    return NotSupported;
  }
  virtual uint32_t GetRetrievalPointers(PlatformFile&, uint64_t, uint64_t&,
                                        std::vector<RetrievalExtent>&, uint32_t) {
    return NotSupported;
  }
  virtual uint32_t MoveFile(PlatformFile&, PlatformFile&, uint64_t, uint64_t, uint32_t) {
    return NotSupported;
  }
  virtual uint32_t GetNtfsVolumeData(PlatformFile&, NtfsVolumeData&) { return NotSupported; }
  virtual uint32_t GetFileTimes(PlatformFile&, FileTimes&) { return NotSupported; }
  virtual uint32_t FlushFileBuffers(PlatformFile&) { return NotSupported; }
  virtual uint32_t FindNextFile(PlatformFind&, FindData&) { return NotSupported; }
  // What the backend knows of the volume as last opened: whether it can be
  // written and why not, and what the user should be told.
  virtual VolumeStatus Status(const DriveEntry&) const { return {}; }

 private:
  static constexpr uint32_t NotSupported = WinError::NotSupported;
};

// A local time to UTC (both 100 ns units since 1601-01-01) by this system's
// time zone rules for that moment.
uint32_t LocalToUtcFileTime(uint64_t LocalTime, uint64_t& UtcTime);

// Whether the CapEff line of a /proc/<pid>/status text has this capability
// bit; false when the line is missing or unreadable.
bool HasEffectiveCapability(const std::string& ProcStatus, unsigned Capability);
constexpr unsigned CapSysAdmin = 21;  // CAP_SYS_ADMIN of <linux/capability.h>

class LinuxPlatform : public Platform {
 public:
  // The table of drives. Not synchronized: fill it before the engine runs.
  DriveTable& Drives() { return m_Drives; }
  // Adds a backend; the first one that serves a drive gets its operations.
  void AddBackend(std::unique_ptr<VolumeBackend> Backend);
  // The backend's word on a drive (see VolumeBackend::Status); Writable with
  // nothing to say for an unknown letter or one no backend serves.
  VolumeStatus VolumeStatusOf(wchar_t Letter) const;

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
  // Where an operation on a path or a volume goes. Error is Success when
  // Entry and Backend are set.
  struct Target {
    const DriveEntry* Entry = nullptr;
    VolumeBackend* Backend = nullptr;
    VolumeBackend::Components Components;  // below the root, for a path
    uint32_t Error = WinError::Success;
  };

  // The drive of a root ("X:\", "X:") or device path (with or without
  // trailing backslash), FileNotFound when unknown; or the drive and the
  // components of a path ("X:\a\b", "\\?\Volume{GUID}\a\b"), InvalidName
  // when malformed, PathNotFound when the drive is unknown. With the backend
  // that serves the drive; NotSupported when none does.
  Target RouteRoot(const std::wstring& Root) const;
  Target RoutePath(const std::wstring& Path) const;
  Target WithBackend(Target Found) const;

  DriveTable m_Drives;
  std::vector<std::unique_ptr<VolumeBackend>> m_Backends;
};
