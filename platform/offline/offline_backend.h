// The volume backend shape that the offline backends (FAT and NTFS) share:
// sources recognised and opened, one open volume per source shared by all its
// handles, volume and item handles, listings, and the per-call shape (the
// volume acquired, its lock held, the volume asked). Every public call runs
// inside the exception guard.
//
// What differs between file systems comes from Traits, a struct defined
// beside each backend:
//   Volume                 FatVolume, NtfsVolume
//   Item                   what an item handle holds to name its item
//   Folder                 a folder being listed; has a bool IsRoot
//   HasNtfsVolumeData      GetNtfsVolumeData is answered by VolumeData;
//                          otherwise NotSupported for any handle
// and static functions answering error codes (but the first three):
//   IsFileSystemName(Name), HasBootSector(Io)     recognising a source
//   Status(Volume)                                the volume's own VolumeStatus
//   Open(Io, Source, Volume, Why)                 opening its volume
//   FreeClusters(Volume, Count)
//   OpenItem(Volume, Path, Kind, Item)            what OpenFile answers
//   ReadHead(Volume, Path, Buffer, BytesRead)     what ReadFileHead answers
//   OpenFolder(Volume, Path, Folder)              PathNotFound when no folder
//   FolderTimes(Volume, Folder, Times)            for "." and ".."
//   ListMatches(Volume, Folder, Pattern, Found)   the entries matching Pattern
//   Bitmap(Volume, FirstLcn, Count, Bits)
//   Extents(Volume, Item, All), Times(Volume, Item, Times),
//   Move(Volume, Item, StartingVcn, StartingLcn, ClusterCount),
//   VolumeData(Volume, Data)
// Traits may stay incomplete where the backend's class is declared: the
// class body names none of them. The members are defined in
// offline_backend_members.h, which only a backend's source file includes: it
// defines Traits and instantiates them once
// (`template class OfflineBackend<Traits>;`), and the backend's header says so
// (`extern template class OfflineBackend<Traits>;`).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/linux_platform.h"
#include "platform/linux/partitions.h"
#include "platform/offline/offline_common.h"

template <class Traits>
class OfflineBackend : public VolumeBackend {
 public:
  using SourceOpener = ::SourceOpener;
  OfflineBackend();
  explicit OfflineBackend(SourceOpener Opener);
  ~OfflineBackend() override;

  // Image files and block devices whose file system has one of the traits'
  // names, or is not known yet and whose boot sector the traits recognise.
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

  // The volume as last opened: what opening the source said, else what the
  // open volume says now (it may have refused writing since it was opened).
  VolumeStatus Status(const DriveEntry& Entry) const override;

 private:
  struct SharedVolume;
  struct Handle;
  // Which handles a call takes.
  enum class Takes { VolumeHandle, ItemHandle, AnyHandle };

  // The open volume of the entry's source, opened when no handle holds it.
  uint32_t Acquire(const DriveEntry& Entry, std::shared_ptr<SharedVolume>& Volume);
  // Run(SharedVolume&) with the entry's volume acquired and locked.
  template <class Call>
  uint32_t OnVolume(const DriveEntry& Entry, Call&& Run);
  // Run(Handle&) with the handle's volume locked; InvalidHandle when File is
  // not a handle of this backend of the kind the call takes.
  template <class Call>
  uint32_t OnHandle(PlatformFile& File, Takes Kind, Call&& Run);
  Handle* AsHandle(PlatformFile& File, Takes Kind);
  bool LooksLikeOurs(const std::string& Source) const;
  static VolumeStatus StatusOf(const SharedVolume& Shared);
  void Remember(const SharedVolume& Shared);
  uint32_t CollectMatches(SharedVolume& Shared, const Components& Mask,
                          std::vector<FindData>& Found);

  SourceOpener m_Opener;
  mutable std::mutex m_Mutex;  // guards the two maps
  OpenVolumes<SharedVolume> m_Volumes;
  std::map<std::string, VolumeStatus> m_Statuses;  // as each source was last opened
};
