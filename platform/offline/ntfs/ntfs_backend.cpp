/*
 * Adapts NtfsVolume to the static interface that OfflineBackend is instantiated with. Open takes
 * over a sector source and yields the volume, and the remaining volume calls work on that object.
 * Paths are resolved by Lookup into an NtfsItem, which later calls for times, extents, listings
 * and moves take instead of the path. The functions keep no state of their own, and error codes
 * pass through unchanged except in OpenFolder.
 */
#include "platform/offline/ntfs/ntfs_backend.h"

#include "platform/offline/ntfs/ntfs_volume.h"
#include "platform/offline/offline_backend_members.h"

using namespace NtfsDisk;

// An NtfsVolume behind the shared backend shape. An item handle holds the
// MFT reference and attribute of its item.
struct NtfsTraits {
  using Volume = NtfsVolume;
  using Item = NtfsItem;
  using Folder = NtfsItem;
  using Components = VolumeBackend::Components;
  // The volume may have been refused writing since it was opened (the
  // library refusing the remount at the first move).
  static VolumeStatus Status(const NtfsVolume& Volume) {
    return VolumeStatus{Volume.Condition(), Volume.WriteRefusal(), false, Volume.Remarks()};
  }
  static constexpr bool HasNtfsVolumeData = true;

  static bool IsFileSystemName(const std::string& Name) { return SameFileSystemName(Name, "ntfs"); }
  static bool HasBootSector(SectorIo& Io) { return HasNtfsBootSector(Io); }

  static uint32_t Open(std::unique_ptr<SectorIo> Io, const std::string& Source,
                       std::unique_ptr<NtfsVolume>& Opened, std::string& Why) {
    // Io was taken by value, so the caller has given up the source whether or not the open
    // succeeds.
    return NtfsVolume::Open(std::move(Io), Source, Opened, Why);
  }

  static uint32_t FreeClusters(NtfsVolume& Volume, uint64_t& Count) {
    return Volume.FreeClusters(Count);
  }

  static uint32_t OpenItem(NtfsVolume& Volume, const Components& Path, OpenKind Kind,
                           NtfsItem& Opened) {
    return Volume.Lookup(Path, Kind, Opened);
  }

  static uint32_t ReadHead(NtfsVolume& Volume, const Components& Path, std::span<uint8_t> Buffer,
                           uint32_t& BytesRead) {
    NtfsItem item;
    // The item lives only for this call, so no handle is needed to read the head. When the lookup
    // fails, BytesRead is left as the caller set it.
    const uint32_t error = Volume.Lookup(Path, OpenKind::File, item);
    if (error != WinError::Success) return error;
    return Volume.ReadHead(item, Buffer, BytesRead);
  }

  static uint32_t OpenFolder(NtfsVolume& Volume, const Components& Path, NtfsItem& Found) {
    const uint32_t error = Volume.Lookup(Path, OpenKind::Directory, Found);
    // For a folder, a missing name and a name that is something else give the same answer: a
    // lookup that succeeds on a file or a named stream also becomes PathNotFound. Found may
    // already be filled in then, so it counts only on Success.
    if (error == WinError::FileNotFound ||
        (error == WinError::Success && (!Found.IsDirectory || Found.NamedStream)))
      return WinError::PathNotFound;
    return error;
  }

  static uint32_t FolderTimes(NtfsVolume& Volume, const NtfsItem& Found, FileTimes& Times) {
    // Folder and Item are the same type here, so this is the same call as in Times.
    return Volume.Times(Found, Times);
  }

  static uint32_t ListMatches(NtfsVolume& Volume, const NtfsItem& Found,
                              const std::wstring& Pattern, std::vector<FindData>& Matches) {
    return Volume.List(Found, Pattern, Matches);
  }

  static uint32_t Bitmap(NtfsVolume& Volume, uint64_t FirstLcn, uint64_t Count,
                         std::span<uint8_t> Bits) {
    return Volume.Bitmap(FirstLcn, Count, Bits);
  }

  static uint32_t Extents(NtfsVolume& Volume, const NtfsItem& Found,
                          std::vector<RetrievalExtent>& All) {
    return Volume.Extents(Found, All);
  }

  static uint32_t Times(NtfsVolume& Volume, const NtfsItem& Found, FileTimes& Times) {
    return Volume.Times(Found, Times);
  }

  static uint32_t Move(NtfsVolume& Volume, const NtfsItem& Found, uint64_t StartingVcn,
                       uint64_t StartingLcn, uint32_t ClusterCount) {
    return Volume.Move(Found, StartingVcn, StartingLcn, ClusterCount);
  }

  static uint32_t VolumeData(NtfsVolume& Volume, NtfsVolumeData& Data) {
    return Volume.VolumeData(Data);
  }
};

// The header declares this instantiation extern and only forward-declares NtfsTraits, so the
// member definitions are generated here, where the traits are complete. Without this line, users
// of NtfsBackend would not link.
template class OfflineBackend<NtfsTraits>;
