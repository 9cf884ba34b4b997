// The volume backend of the Linux platform for FAT12/16/32 volumes in image
// files and unmounted block devices: every volume control is answered from
// the raw bytes by FatVolume.
//
// All handles of one source share one FatVolume, kept open while any handle
// is; an item handle holds its path and looks it up again on each call, so it
// follows moves of itself and of the directories above it. A source that
// cannot be opened for writing is opened read-only: GetVolumeInformation then
// reports FileReadOnlyVolume and MoveFile answers WriteProtect.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/linux/linux_platform.h"
#include "platform/offline/offline_common.h"

class FatBackend : public VolumeBackend {
 public:
  using SourceOpener = ::SourceOpener;
  FatBackend();
  explicit FatBackend(SourceOpener Opener);
  ~FatBackend() override;

  // Image files and block devices whose file system is "vfat", "fat12",
  // "fat16", "fat32" or "msdos", or not known yet and a FAT boot sector.
  bool Serves(const DriveEntry& Entry) const override;

  uint32_t GetVolumeInformation(const DriveEntry& Entry, uint32_t& Flags) override;
  uint32_t GetDiskFreeSpace(const DriveEntry& Entry, uint64_t& TotalBytes,
                            uint64_t& FreeBytes) override;
  uint32_t OpenVolume(const DriveEntry& Entry, std::unique_ptr<PlatformFile>& Volume) override;
  uint32_t OpenFile(const DriveEntry& Entry, const Components& Path, OpenKind Kind,
                    std::unique_ptr<PlatformFile>& File) override;
  uint32_t FindFirstFile(const DriveEntry& Entry, const Components& Mask,
                         std::unique_ptr<PlatformFind>& Find, FindData& Data) override;
  uint32_t ReadFileHead(const DriveEntry& Entry, const Components& Path, std::span<uint8_t> Buffer,
                        uint32_t& BytesRead) override;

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
  uint32_t FindNextFile(PlatformFind& Find, FindData& Data) override;

  // The sentence for the user from the last opening of the drive's source:
  // why it is read-only or could not be opened; empty when it opened
  // writable.
  std::string Notice(const DriveEntry& Entry) const override;

 private:
  struct SharedVolume;
  struct Handle;

  // The open volume of the entry's source, opened when no handle holds it.
  uint32_t Acquire(const DriveEntry& Entry, std::shared_ptr<SharedVolume>& Volume);
  Handle* AsHandle(PlatformFile& File);
  bool LooksLikeFat(const std::string& Source) const;
  uint32_t CollectMatches(SharedVolume& Shared, const Components& Mask,
                          std::vector<FindData>& Found);

  SourceOpener m_Opener;
  mutable std::mutex m_Mutex;  // guards the two maps
  OpenVolumes<SharedVolume> m_Volumes;
  std::map<std::string, std::string> m_Notices;
};
