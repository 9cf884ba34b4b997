// Volumes that are mounted file systems of this machine (ext4, xfs, btrfs, a
// mounted vfat or ntfs3 ...), seen through a folder: analysis only. Items
// come from the system's directory enumeration, their extents from FIEMAP
// (physical blocks counted in the file system's block size become LCNs), and
// the volume bitmap from FS_IOC_GETFSMAP where the file system has it, read
// once when first asked for, otherwise from the extents of the items below
// the folder. Symbolic links and other mount points play the part of reparse
// points. Items are opened relative to the folder, which is opened once for
// each open volume; a symbolic link met on the way is refused, so nothing
// outside the folder is reached. The kind and times of an item are those of
// the open enumeration of its folder, else of its opening; an empty file is
// not opened. Moves answer NotSupported: a mounted file system is changed
// only by its own driver.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/linux_platform.h"

class MountedBackend : public VolumeBackend {
 public:
  bool Serves(const DriveEntry& Entry) const override;

  uint32_t GetVolumeInformation(const DriveEntry& Entry, uint32_t& Flags) override;
  uint32_t GetDiskFreeSpace(const DriveEntry& Entry, uint64_t& TotalBytes,
                            uint64_t& FreeBytes) override;
  uint32_t OpenVolume(const DriveEntry& Entry, std::unique_ptr<PlatformFile>& Volume) override;
  uint32_t OpenFile(const DriveEntry& Entry, const Components& Path, OpenKind Kind,
                    std::unique_ptr<PlatformFile>& File) override;
  uint32_t FindFirstFile(const DriveEntry& Entry, const Components& Mask,
                         std::unique_ptr<PlatformFind>& Find, FindData& First) override;
  uint32_t ReadFileHead(const DriveEntry& Entry, const Components& Path,
                        std::span<uint8_t> Buffer, uint32_t& BytesRead) override;

  uint32_t IsVolumeMounted(PlatformFile& Volume) override;
  uint32_t GetVolumeBitmap(PlatformFile& Volume, uint64_t StartingLcn, VolumeBitmapHead& Head,
                           std::span<uint8_t> Bits) override;
  uint32_t GetRetrievalPointers(PlatformFile& File, uint64_t StartingVcn, uint64_t& FirstVcn,
                                std::vector<RetrievalExtent>& Extents,
                                uint32_t MaxExtents) override;
  uint32_t MoveFile(PlatformFile& Volume, PlatformFile& File, uint64_t StartingVcn,
                    uint64_t StartingLcn, uint32_t ClusterCount) override;
  uint32_t GetFileTimes(PlatformFile& File, FileTimes& Times) override;
  uint32_t FlushFileBuffers(PlatformFile& File) override;
  uint32_t FindNextFile(PlatformFind& Find, FindData& Entry) override;

  // The folder of a drive, opened once and shared by the handles made for it.
  struct Folder;
  // What one enumeration found in a folder, kept while the enumeration is
  // open: the items it names are opened without being looked at again.
  struct Listing;

 private:
  // The folder of an open volume of this drive, or the folder opened anew.
  uint32_t FolderOf(const DriveEntry& Entry, std::shared_ptr<const Folder>& Found);
  // The open enumeration of this folder below the drive's folder, if any.
  std::shared_ptr<const Listing> ListingOf(const std::string& Source, std::string_view Relative);

  std::mutex m_Lock;                                     // guards the two lists below
  std::vector<std::weak_ptr<const Folder>> m_Folders;    // of the open volumes
  std::vector<std::weak_ptr<const Listing>> m_Listings;  // of the open enumerations
};

// The extents of an open file as VCN runs in units of BlockSize, holes as
// VirtualLcn, from FIEMAP. Exposed for tests.
uint32_t ReadFileExtents(int Fd, uint64_t BlockSize, std::vector<RetrievalExtent>& Runs);
