// An NTFS volume in an image file or an unmounted block device, read and
// written through libntfs-3g on Korvane's own SectorIo. Answers the volume
// controls: bitmap, retrieval pointers, the move, NTFS volume data, path
// lookup with stream paths, directory listing, file times.
//
// Analysis never writes: the library mounts the volume read-only, once the
// boot sector's sector count is found to fit the source. Opening checks the
// volume: whether it is hibernated, marked dirty or holds an unclean journal,
// and the check of its records and runs (ntfs_check.h), which tells damage
// and counts leaked clusters. The first move remounts it read-write, and
// only when the source was opened for writing and all of that found nothing.
// Items are named by MFT reference and attribute, never by library
// pointers, so the remount is invisible to handles.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/linux/linux_platform.h"
#include "platform/linux/sector_io.h"
#include "platform/offline/ntfs/ntfs_name_cache.h"
#include "platform/offline/ntfs/ntfs_names.h"
#include "platform/offline/offline_common.h"
#include "platform/platform.h"

struct _ntfs_volume;
struct _ntfs_inode;

namespace NtfsDisk {

struct DeviceState;
struct InodeCloser;

// An attribute of a file or directory: what a handle names.
struct NtfsItem {
  uint64_t Reference = 0;  // MFT reference: record number and sequence number
  uint32_t Type = 0x80;    // attribute type ($DATA)
  std::u16string Name;     // attribute name; empty for the unnamed one
  bool IsDirectory = false;
  bool IsRoot = false;
  bool NamedStream = false;  // the path named a stream or type explicitly
};

// Whether sector 0 carries the NTFS OEM id.
bool HasNtfsBootSector(SectorIo& Io);

// Records below this are metadata files that are never moved.
constexpr uint64_t FirstMovableRecord = 24;

class NtfsVolume {
 public:
  using Components = std::vector<std::wstring>;

  // Mounts the volume on Io read-only and checks it. UnrecognizedVolume when
  // sector 0 is no NTFS boot sector, DiskCorrupt when the boot sector gives
  // more sectors than Io holds or the library cannot mount it; Why then says
  // what is wrong (NotEnoughMemory when the check runs out of memory). On
  // success Why is empty or says why the volume cannot be written
  // (WriteRefusal).
  static uint32_t Open(std::unique_ptr<SectorIo> Io, const std::string& Name,
                       std::unique_ptr<NtfsVolume>& Volume, std::string& Why);
  ~NtfsVolume();
  NtfsVolume(const NtfsVolume&) = delete;
  NtfsVolume& operator=(const NtfsVolume&) = delete;

  // Whether moves may write; otherwise WriteRefusal says why not.
  bool Writable() const { return m_WriteRefusal.empty(); }
  const std::string& WriteRefusal() const { return m_WriteRefusal; }
  // What kind of reason WriteRefusal is; Writable when there is none.
  VolumeCondition Condition() const { return m_Condition; }
  // What the user should be told once about the volume.
  const std::vector<std::string>& Remarks() const { return m_Remarks; }

  uint64_t ClusterCount() const;
  uint32_t BytesPerCluster() const;
  uint32_t FreeClusters(uint64_t& Count);
  uint32_t VolumeData(NtfsVolumeData& Data) const;
  uint32_t ReadRaw(uint64_t Offset, std::span<uint8_t> Buffer, uint32_t& BytesRead);
  // One bit per cluster from FirstLcn (a multiple of 8), Count clusters at
  // most. Answered from a copy of $Bitmap read once per mount and kept in
  // step with every write the library makes; read through the library when
  // $Bitmap is not plain or another Korvane is writing the source, and read
  // again after a write failed.
  uint32_t Bitmap(uint64_t FirstLcn, uint64_t Count, std::span<uint8_t> Bits);

  // The item a path names (components below the root, the last one possibly
  // "name:stream:$TYPE"). A plain directory opens its $I30 index allocation,
  // and answers AccessDenied for OpenKind::File.
  uint32_t Lookup(const Components& Path, OpenKind Kind, NtfsItem& Item);
  // The entries of a directory whose names (long or 8.3) match Pattern,
  // without "." and "..", without the metadata files of the root.
  uint32_t List(const NtfsItem& Folder, const std::wstring& Pattern, std::vector<FindData>& Found);
  uint32_t Times(const NtfsItem& Item, FileTimes& Result);
  // The extents of the item's attribute; HandleEof when it has no clusters.
  uint32_t Extents(const NtfsItem& Item, std::vector<RetrievalExtent>& Result);
  uint32_t ReadHead(const NtfsItem& Item, std::span<uint8_t> Buffer, uint32_t& BytesRead);
  // FSCTL_MOVE_FILE for the item's attribute.
  uint32_t Move(const NtfsItem& Item, uint64_t StartingVcn, uint64_t StartingLcn,
                uint32_t ClusterCount);
  uint32_t Flush();

 private:
  NtfsVolume(std::unique_ptr<SectorIo> Io, std::string Name);
  uint32_t Mount(bool ReadOnly, std::string& Why);
  // Why the volume must not be written and what kind of reason that is; an
  // empty reason when it may be.
  struct Refusal {
    VolumeCondition Condition = VolumeCondition::Writable;
    std::string Why;
  };
  Refusal CheckSafeToWrite();
  Refusal CheckState();
  void RefuseWrites(Refusal Reason);
  Refusal CheckJournal();
  uint32_t EnsureReadWrite();
  uint32_t BitmapBytes(uint64_t FirstByte, std::span<uint8_t> Bytes);
  uint32_t FindChild(_ntfs_inode* Folder, const std::wstring& Name, uint64_t& Reference);
  using Inode = std::unique_ptr<_ntfs_inode, InodeCloser>;
  bool Recall(uint64_t Folder, const std::wstring& Name, Inode& Child);
  uint32_t WalkTo(uint64_t Folder, Inode& Opened, const std::wstring& Name, Inode& Child);
  void KeepNames(_ntfs_inode* Folder, uint64_t Reference);
  uint32_t ItemFor(_ntfs_inode* Inode, const StreamPath& Stream, OpenKind Kind, NtfsItem& Item);

  std::unique_ptr<SectorIo> m_Io;
  std::unique_ptr<DeviceState> m_Device;
  std::string m_Name;
  _ntfs_volume* m_Volume = nullptr;  // null when a remount failed
  bool m_ReadWrite = false;
  std::string m_WriteRefusal;
  VolumeCondition m_Condition = VolumeCondition::Writable;
  std::vector<std::string> m_Remarks;
  // Names of folders looked into often, by folder reference; emptied at
  // every mount. Nothing the backend writes changes a name.
  NameCache m_Names;
  uint64_t m_RootReference = 0;  // the root's, once opened
  // Since the last flush nothing but a finished move's release was written.
  bool m_OnlyReleaseUnflushed = false;
};

}  // namespace NtfsDisk
