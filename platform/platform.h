// The one interface between the engine (with its scanners) and the operating
// system. It mirrors the volume and file-system controls that Windows offers
// to defragmenters; every call answers a Windows error code (WinError), 0 for
// success. Backends live side by side under platform/.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/win_errors.h"

// The LCN of a virtual extent (a sparse or compressed hole that occupies no
// clusters): all bits set.
constexpr uint64_t VirtualLcn = ~uint64_t{0};

// An open volume or file. Backends derive from it; the engine only passes it
// back to the backend that made it.
struct PlatformFile {
  virtual ~PlatformFile() = default;
};

// GetDriveTypeW's DRIVE_ values.
enum class DriveType : uint32_t {
  Unknown = 0,
  NoRootDir = 1,
  Removable = 2,
  Fixed = 3,
  Remote = 4,
  CdRom = 5,
  RamDisk = 6,
};

// GetVolumeInformationW's flag for a volume that cannot be written.
constexpr uint32_t FileReadOnlyVolume = 0x00080000;

// File attribute bits of a directory entry.
namespace FileAttribute {
constexpr uint32_t ReadOnly = 0x1;
constexpr uint32_t Hidden = 0x2;
constexpr uint32_t System = 0x4;
constexpr uint32_t Directory = 0x10;
constexpr uint32_t Archive = 0x20;
constexpr uint32_t Temporary = 0x100;
constexpr uint32_t SparseFile = 0x200;
constexpr uint32_t ReparsePoint = 0x400;
constexpr uint32_t Compressed = 0x800;
constexpr uint32_t Offline = 0x1000;
constexpr uint32_t Encrypted = 0x4000;
}  // namespace FileAttribute

// How OpenFile opens an item: a directory for reading with backup semantics,
// anything else for reading its attributes only.
enum class OpenKind { File, Directory };

// The head of FSCTL_GET_VOLUME_BITMAP's answer; the bits follow in the
// caller's buffer, one per cluster, least significant bit first, 1 = in use.
struct VolumeBitmapHead {
  uint64_t StartingLcn;  // may be rounded down from the requested LCN
  uint64_t BitmapSize;   // clusters from StartingLcn to the end of the volume
};

// One extent of FSCTL_GET_RETRIEVAL_POINTERS's answer.
struct RetrievalExtent {
  uint64_t NextVcn;
  uint64_t Lcn;  // VirtualLcn for a hole
};

// FSCTL_GET_NTFS_VOLUME_DATA's fields that the engine reads.
struct NtfsVolumeData {
  uint64_t BytesPerCluster;
  uint64_t MftValidDataLength;
  uint64_t MftStartLcn;
  uint64_t Mft2StartLcn;
  uint64_t MftZoneStart;
  uint64_t MftZoneEnd;
};

// The three times of a file, 100 ns units since 1601-01-01 UTC.
struct FileTimes {
  uint64_t CreationTime;
  uint64_t LastAccessTime;
  uint64_t LastWriteTime;
};

// One directory entry, as FindFirstFileW/FindNextFileW report it.
struct FindData {
  uint32_t Attributes = 0;
  uint64_t Size = 0;
  FileTimes Times{};
  std::wstring FileName;           // long name
  std::wstring AlternateFileName;  // 8.3 alias, empty when there is none
};

// An open directory enumeration.
struct PlatformFind {
  virtual ~PlatformFind() = default;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // Drives and mount points.
  virtual uint32_t GetLogicalDriveStrings(std::vector<std::wstring>& Roots) = 0;
  virtual DriveType GetDriveType(const std::wstring& Root) = 0;
  // A mount point with trailing backslash gives the device path with
  // trailing backslash, such as \\?\Volume{GUID}\.
  virtual uint32_t GetVolumeNameForVolumeMountPoint(const std::wstring& MountPoint,
                                                    std::wstring& VolumeName) = 0;
  // Relative paths (with trailing backslash) of the volumes mounted in
  // folders of the volume with this device path.
  virtual uint32_t FindVolumeMountPoints(const std::wstring& VolumeName,
                                         std::vector<std::wstring>& Paths) = 0;
  // The mount point (with trailing backslash) that holds a path.
  virtual uint32_t GetVolumePathName(const std::wstring& Path, std::wstring& MountPoint) = 0;
  virtual uint32_t GetVolumeInformation(const std::wstring& VolumeName, uint32_t& Flags) = 0;
  virtual uint32_t GetDiskFreeSpace(const std::wstring& Path, uint64_t& TotalBytes,
                                    uint64_t& FreeBytes) = 0;

  // Volumes and items. OpenVolume takes a device path without trailing
  // backslash; OpenFile takes an item path, possibly behind a \\?\ prefix.
  virtual uint32_t OpenVolume(const std::wstring& VolumeName,
                              std::unique_ptr<PlatformFile>& Volume) = 0;
  virtual uint32_t OpenFile(const std::wstring& Path, OpenKind Kind,
                            std::unique_ptr<PlatformFile>& File) = 0;
  virtual uint32_t IsVolumeMounted(PlatformFile& Volume) = 0;
  virtual uint32_t ReadVolume(PlatformFile& Volume, uint64_t Offset, std::span<uint8_t> Buffer,
                              uint32_t& BytesRead) = 0;
  // FSCTL_GET_VOLUME_BITMAP: fills Bits from Head.StartingLcn on; MoreData
  // when clusters remain beyond what Bits holds.
  virtual uint32_t GetVolumeBitmap(PlatformFile& Volume, uint64_t StartingLcn,
                                   VolumeBitmapHead& Head, std::span<uint8_t> Bits) = 0;
  // FSCTL_GET_RETRIEVAL_POINTERS: the extents from StartingVcn on; MoreData
  // when extents remain, HandleEof for an item without clusters.
  virtual uint32_t GetRetrievalPointers(PlatformFile& File, uint64_t StartingVcn,
                                        uint64_t& FirstVcn,
                                        std::vector<RetrievalExtent>& Extents,
                                        uint32_t MaxExtents) = 0;
  // FSCTL_MOVE_FILE. A destination that is not entirely free answers
  // InvalidParameter and changes nothing.
  virtual uint32_t MoveFile(PlatformFile& Volume, PlatformFile& File, uint64_t StartingVcn,
                            uint64_t StartingLcn, uint32_t ClusterCount) = 0;
  // Fails (NotSupported or another code) on a volume that is not NTFS.
  virtual uint32_t GetNtfsVolumeData(PlatformFile& Volume, NtfsVolumeData& Data) = 0;
  virtual uint32_t GetFileTimes(PlatformFile& File, FileTimes& Times) = 0;
  virtual uint32_t FlushFileBuffers(PlatformFile& File) = 0;

  // Directory enumeration with a mask such as C:\dir\*.
  virtual uint32_t FindFirstFile(const std::wstring& Mask, std::unique_ptr<PlatformFind>& Find,
                                 FindData& Entry) = 0;
  virtual uint32_t FindNextFile(PlatformFind& Find, FindData& Entry) = 0;
  // Reads the first bytes of a file by path (used for hiberfil.sys).
  virtual uint32_t ReadFileHead(const std::wstring& Path, std::span<uint8_t> Buffer,
                                uint32_t& BytesRead) = 0;

  // System services.
  virtual uint32_t EnableBackupPrivilege() = 0;
  // A 32-bit value below HKEY_LOCAL_MACHINE.
  virtual uint32_t QueryRegistryDword(const std::wstring& Key, const std::wstring& Value,
                                      uint32_t& Data) = 0;
  virtual std::wstring ErrorText(uint32_t Code) = 0;
  virtual int64_t MillisecondClock() = 0;
  virtual uint64_t SystemTimeAsFileTime() = 0;
  // Local time to UTC, both as 100 ns units since 1601-01-01, with the
  // system's time zone rules for that moment (LocalFileTimeToFileTime).
  virtual uint32_t LocalFileTimeToFileTime(uint64_t LocalTime, uint64_t& UtcTime) = 0;
  virtual void Sleep(uint32_t Milliseconds) = 0;
};

// The platform a program gets by default: made by the backend library this
// build links (platform/default on Linux).
std::unique_ptr<Platform> CreateDefaultPlatform();
