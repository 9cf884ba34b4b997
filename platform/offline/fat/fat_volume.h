// A FAT12/16/32 volume read and rewritten through a SectorIo: the cluster
// bitmap, directories with long names, path lookup, the extents of a file or
// directory, and the move request with Windows FSCTL_MOVE_FILE semantics.
// Clusters are named as Windows names them on FAT: LCN 0 is cluster 2.
//
// A move copies the data to the destination and links it into a chain of
// its own, flushes and checks it, then points the file at it (and the
// entries that point into it), flushes, and only then frees the source:
// stopped at any write, or losing whatever was not flushed, every file still
// reads back its content, and at worst clusters are leaked.
//
// Such a volume can be moved on. Clusters in use that no file reaches are
// leaked: they stay in use, never freed nor reused, and a remark says so
// once. What else a stopped move leaves (FAT copies that differ, ".."
// entries and FAT32's backup RootClus that still name a directory's old
// place) is set right at the next first move, before its first write.
//
// Not synchronized: a caller that shares one volume between threads holds a
// lock around every call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/linux/linux_platform.h"
#include "platform/linux/sector_io.h"
#include "platform/offline/fat/fat_boot.h"
#include "platform/offline/fat/fat_directory.h"
#include "platform/offline/fat/fat_table.h"
#include "platform/platform.h"

// A file or directory of the volume, as found by Lookup or List. It is a
// snapshot: MoveClusters looks its path up again, so a node stays usable
// after moves of itself and of the directories above it.
struct FatNode {
  bool IsRoot = false;
  std::vector<std::wstring> Path;  // components from the root; empty for the root
  FatDisk::DirEntry Entry;         // unset for the root

  // The node of an entry listed in this directory.
  FatNode Child(FatDisk::DirEntry Listed) const {
    FatNode child;
    child.Path = Path;
    child.Path.push_back(Listed.Name);
    child.Entry = std::move(Listed);
    return child;
  }

  bool IsDirectory() const { return IsRoot || Entry.IsDirectory(); }
  // 0 for the FAT12/16 root, which has no clusters.
  uint32_t FirstCluster() const { return Entry.FirstCluster; }
  // The 8.3 alias as FindFirstFile reports it: only when it differs from
  // the long name.
  std::wstring Alias() const {
    return Entry.HasLongName && Entry.ShortName != Entry.Name ? Entry.ShortName : std::wstring();
  }
};

class FatVolume {
 public:
  // Validates the boot sector, loads the FAT and compares its copies. A
  // volume that is not FAT answers UnrecognizedVolume, a damaged one
  // DiskCorrupt, with Why naming the field, the value found and the value
  // expected. A volume that can be read but not written (read-only source,
  // a dirty flag, a file's chain broken or shared, copy 1 of the FAT failing
  // that check) opens with Success and Why saying why moves are refused; Why
  // is empty otherwise. Opening never writes.
  static uint32_t Open(std::unique_ptr<SectorIo> Io, std::unique_ptr<FatVolume>& Volume,
                       std::string& Why);
  // Flushes the free of the last move's source when that is still pending.
  ~FatVolume();

  const FatDisk::Geometry& Geometry() const { return m_Geometry; }
  FatDisk::FatType Type() const { return m_Geometry.Type; }
  uint64_t ClusterCount() const { return m_Geometry.ClusterCount; }
  uint32_t BytesPerCluster() const { return m_Geometry.BytesPerCluster; }
  uint64_t FreeClusters() const { return m_FreeClusters; }
  // Why moves are refused; empty when the volume can be written.
  const std::string& WriteRefusal() const { return m_Refusal; }
  bool Writable() const { return m_Refusal.empty(); }
  // What kind of reason WriteRefusal is; Writable when there is none.
  VolumeCondition Condition() const { return m_Condition; }
  // What the user should be told once about the volume: leaked clusters,
  // FAT copies brought in step.
  const std::vector<std::string>& Remarks() const { return m_Remarks; }

  // The root directory; Lookup of a path (components, case-insensitive on the
  // long and the 8.3 name): FileNotFound when the last component is missing,
  // PathNotFound when a directory on the way is.
  FatNode Root() const;
  uint32_t Lookup(const std::vector<std::wstring>& Path, FatNode& Node);
  // The entries of a directory, without "." and "..". FileCorrupt for a
  // directory other than the root that does not begin with its "." and ".."
  // entries: its clusters hold something else.
  uint32_t List(const FatNode& Directory, std::vector<FatNode>& Entries);
  // The clusters of a node in order; empty for an item without clusters.
  // FileCorrupt when the chain is broken or loops.
  uint32_t Chain(const FatNode& Node, std::vector<uint32_t>& Clusters);
  // Retrieval pointers from VCN 0; HandleEof for an item without clusters
  // (the FAT12/16 root directory among them).
  uint32_t Extents(const FatNode& Node, std::vector<RetrievalExtent>& Extents);
  // File content from Offset, up to the file size.
  uint32_t ReadContent(const FatNode& Node, uint64_t Offset, std::span<uint8_t> Buffer,
                       uint32_t& BytesRead);

  // One bit per cluster from FirstLcn on, least significant first, 1 = in
  // use (bad and leaked clusters included); FirstLcn + Count must not pass
  // the end.
  void Bitmap(uint64_t FirstLcn, uint64_t Count, std::span<uint8_t> Bits) const;
  // Raw bytes of the source from Offset; HandleEof at or past its end.
  uint32_t ReadRaw(uint64_t Offset, std::span<uint8_t> Buffer, uint32_t& BytesRead);
  // Makes every write that a file's content or place depends on durable. A
  // completed move leaves nothing of that kind: only the free of its source
  // may wait for the next move's flush or the close (clusters no file
  // refers to, leaked at worst).
  uint32_t Flush();

  // Moves Count clusters of the node from StartingVcn on to the free
  // clusters from DestinationLcn on. InvalidParameter (nothing written) when
  // the VCN range is not inside the node's clusters or the destination is not
  // entirely free inside the volume; AccessDenied for the FAT12/16 root;
  // WriteProtect or DiskCorrupt when the volume cannot be written (see
  // WriteRefusal); FileCorrupt when the destination does not read back.
  // The first move that passes these checks first sets right what a stopped
  // move left behind (see above).
  uint32_t MoveClusters(const FatNode& Node, uint64_t StartingVcn, uint64_t DestinationLcn,
                        uint64_t Count);

 private:
  struct MovePlan;
  struct Ownership;
  // What a stopped move left that the first move sets right.
  struct Repairs {
    bool FatCopies = false;  // other copies of the FAT differ from copy 1
    std::vector<std::pair<uint64_t, uint32_t>> DotDots;  // entry offset, the cluster it must name
    bool BackupRootCluster = false;  // FAT32's backup boot sector names the old root
    bool Pending() const { return FatCopies || !DotDots.empty() || BackupRootCluster; }
  };
  FatVolume() = default;

  uint32_t Load(std::unique_ptr<SectorIo> Io, std::string& Why);
  std::string DirtyFlag() const;
  uint32_t ChainFrom(uint32_t First, std::vector<uint32_t>& Clusters) const;
  uint32_t ReadDirectory(const FatNode& Directory, FatDisk::DirectoryBytes& Bytes);
  struct CachedDirectory;
  // The decoded entries of a directory, "." and ".." included, from the
  // cache of directories read; Read stays valid until the next call.
  // FileCorrupt as List.
  uint32_t DirectoryEntries(const FatNode& Directory, const CachedDirectory*& Read);
  void CacheDirectory(std::unique_ptr<CachedDirectory> Directory);
  // Drops one cached directory, or every one (a write failed, repairs were
  // made).
  void EvictDirectory(uint32_t FirstCluster);
  void ForgetDirectories();
  // Keeps the cache in step with a move: the new first cluster written into
  // an entry, and a directory whose clusters moved (its pieces, the offsets
  // of its entries and, with its first cluster, its key and its ".").
  void NoteEntryCluster(uint64_t EntryOffset, uint32_t Cluster);
  void NoteDirectoryMoved(const MovePlan& Plan);
  uint32_t FindChild(const FatNode& Directory, const std::wstring& Name, FatNode& Child);
  void RefuseWrites(uint32_t Code, VolumeCondition Condition, const std::string& Why);

  // The check before the volume may be written (fat_check.cpp).
  void CheckVolume(const std::string& Mismatch);
  std::string WalkOwners(Ownership& Owners);
  std::string ClaimChain(Ownership& Owners, const FatNode& Node);
  bool IsLeaked(const Ownership& Owners, uint32_t Cluster) const;
  void NoteLeaks(const Ownership& Owners);
  void NoteStaleEntries(const Ownership& Owners);
  uint32_t RepairBeforeFirstMove();

  // The steps of a move (fat_move.cpp).
  uint32_t PlanMove(const FatNode& Node, uint64_t Vcn, uint64_t Lcn, uint64_t Count,
                    MovePlan& Plan);
  uint32_t PlanDirectoryFixups(const FatNode& Node, MovePlan& Plan);
  uint32_t CopyToDestination(const MovePlan& Plan);
  uint32_t VerifyDestination(const MovePlan& Plan);
  uint32_t ReleaseDestination(const MovePlan& Plan);
  uint32_t SourceChunk(const MovePlan& Plan, uint64_t First, uint64_t Count,
                       std::vector<uint8_t>& Bytes);
  uint32_t Switch(const MovePlan& Plan);
  uint32_t SwitchPredecessor(const MovePlan& Plan);
  uint32_t WriteEntryCluster(uint64_t EntryOffset, uint32_t Cluster);
  uint32_t WriteRootCluster(uint32_t Cluster);
  uint32_t PatchRootCluster(uint32_t Sector, uint32_t Cluster);
  uint32_t FreeSource(const MovePlan& Plan);
  uint32_t FlushWrites();
  uint32_t Written(uint32_t Error);

  std::unique_ptr<SectorIo> m_Io;
  FatDisk::Geometry m_Geometry;
  FatDisk::Table m_Fat;
  FatDisk::FsInfo m_FsInfo;
  uint64_t m_FreeClusters = 0;
  std::string m_Refusal;
  VolumeCondition m_Condition = VolumeCondition::Writable;
  std::vector<std::string> m_Remarks;
  uint32_t m_RefusalCode = WinError::Success;
  Repairs m_Repairs;
  // Remarks that announce the repairs: their index and their text once the
  // repairs are made.
  std::vector<std::pair<size_t, std::string>> m_AfterRepairs;
  // The free of the last move's source is written but not flushed.
  bool m_FreeUnflushed = false;

  // Decoded directories by first cluster (0 for the FAT12/16 root), so
  // that each directory is read and decoded once and not again at every
  // lookup; kept in step with the moves. Bounded by the memory they hold:
  // the least recently used whole directories go when a new one would pass
  // the bound, never the one just read.
  std::unordered_map<uint32_t, std::unique_ptr<CachedDirectory>> m_Directories;
  size_t m_CachedBytes = 0;
  uint64_t m_DirectoryUses = 0;
  // The volume byte offset of each piece of a cached directory: which
  // directory it belongs to and its index there.
  struct PieceOwner {
    uint32_t Directory = 0;  // its first cluster, the key of m_Directories
    uint32_t Index = 0;
  };
  std::map<uint64_t, PieceOwner> m_Pieces;
  std::unique_ptr<CachedDirectory> m_Uncached;  // the last one read that has no first cluster
};

// A directory as the cache keeps it: its entries in the order they lie, the
// byte position of each within the directory (ascending), an index of the
// folded names for the lookups, and where its bytes lie (as DirectoryBytes
// has it).
struct FatVolume::CachedDirectory {
  uint32_t FirstCluster = 0;
  uint64_t LastUse = 0;
  size_t Bytes = 0;  // the memory it holds, as the bound counts it
  std::vector<FatDisk::DirEntry> Entries;
  std::vector<uint32_t> Positions;
  // (key of the folded name, entry index), sorted: each entry under its
  // name and, where that differs, its 8.3 name.
  std::vector<std::pair<uint32_t, uint32_t>> NameIndex;
  std::vector<uint64_t> PieceOffsets;
  uint32_t PieceBytes = 0;

  size_t MemoryBytes() const;
};
