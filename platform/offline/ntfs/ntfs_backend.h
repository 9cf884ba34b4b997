// The volume backend of the Linux platform for NTFS volumes in image files
// and unmounted block devices: every volume control is answered through
// libntfs-3g on the raw bytes by NtfsVolume.
//
// All handles of one source share one NtfsVolume, kept open while any handle
// is. An item handle holds the MFT reference and attribute it names, so it
// stays valid across moves and the volume's remount for writing. A source
// that cannot be opened for writing, and a volume that must not be written
// (hibernated, marked dirty, unclean journal, or found damaged by the check
// at the first move), are served read-only: GetVolumeInformation then
// reports FileReadOnlyVolume, MoveFile answers WriteProtect and Notice says
// why.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/linux/linux_platform.h"
#include "platform/offline/offline_common.h"

class NtfsBackend : public VolumeBackend {
 public:
  using SourceOpener = ::SourceOpener;
  NtfsBackend();
  explicit NtfsBackend(SourceOpener Opener);
  ~NtfsBackend() override;

  // Image files and block devices whose file system is "ntfs", or not known
  // yet and sector 0 carries the NTFS OEM id.
  bool Serves(const DriveEntry& Entry) const override;

  uint32_t GetVolumeInformation(const DriveEntry& Entry, uint32_t& Flags) override;
  uint32_t GetDiskFreeSpace(const DriveEntry& Entry, uint64_t& TotalBytes,
                            uint64_t& FreeBytes) override;
  uint32_t OpenVolume(const DriveEntry& Entry, std::unique_ptr<PlatformFile>& Volume) override;
  // Components below the root, the last one possibly a stream path such as
  // "notes.txt:summary:$DATA" or "Documents:$I30:$INDEX_ALLOCATION".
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

  // Why the drive's volume can only be read or could not be opened, as a
  // sentence for the user; empty when it can be written.
  std::string Notice(const DriveEntry& Entry) const override;

 private:
  struct SharedVolume;
  struct Handle;

  // The open volume of the entry's source, opened when no handle holds it.
  uint32_t Acquire(const DriveEntry& Entry, std::shared_ptr<SharedVolume>& Volume);
  Handle* AsHandle(PlatformFile& File);
  bool LooksLikeNtfs(const std::string& Source) const;
  uint32_t CollectMatches(SharedVolume& Shared, const Components& Mask,
                          std::vector<FindData>& Found);

  SourceOpener m_Opener;
  mutable std::mutex m_Mutex;  // guards the two maps
  OpenVolumes<SharedVolume> m_Volumes;
  std::map<std::string, std::string> m_Notices;
};
