/*
 * Opens a FAT volume over a SectorIo and answers queries on it: chains, extents, listings, path
 * lookups, content and the used-cluster bitmap. Load comes first, because the queries rest on the
 * geometry and FAT it keeps in memory. Lookup goes name by name through FindChild, which searches
 * decoded directories that DirectoryEntries takes from the cache or builds from ReadDirectory and
 * ChainFrom. The cached directories, the map of their pieces and the byte total describe one state
 * and must change together. Moves report write results through Written, which after a failure
 * refuses further moves and drops the cache.
 */
#include "platform/offline/fat/fat_volume.h"

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>

#include "platform/linux/drive_table.h"
#include "platform/offline/offline_common.h"

using namespace FatDisk;

namespace {

// The directory cache holds at most this much memory (about 250,000 entries
// of 8.3 names), and always the directory read last.
constexpr size_t CachedBytesLimit = size_t{64} << 20;

}  // namespace

// -- Opening ---------------------------------------------------------------

uint32_t FatVolume::Open(std::unique_ptr<SectorIo> Io, std::unique_ptr<FatVolume>& Volume,
                         std::string& Why) {
  Volume.reset();
  Why.clear();
  if (!Io) {
    Why = "no source to read";
    return WinError::InvalidParameter;
  }
  const uint32_t error = Guarded([&] {
    std::unique_ptr<FatVolume> volume(new FatVolume());
    const uint32_t loaded = volume->Load(std::move(Io), Why);
    if (loaded != WinError::Success) return loaded;
    // Success with a non-empty Why means the volume is readable but refuses moves. The text is
    // copied before ownership passes to Volume, so an exception in the copy leaves Volume empty.
    Why = volume->m_Refusal;
    Volume = std::move(volume);
    return WinError::Success;
  });
  if (error == WinError::NotEnoughMemory) Why = "not enough memory to hold the FAT";
  return error;
}

FatVolume::~FatVolume() {
  // The flush result is dropped because a destructor cannot report it; what is pending is only the
  // free of a source no file refers to. The flag starts false, so m_Io is not touched when a
  // volume is destroyed before Load has set it.
  if (m_FreeUnflushed) m_Io->Flush();
}

uint32_t FatVolume::Load(std::unique_ptr<SectorIo> Io, std::string& Why) {
  m_Io = std::move(Io);
  const uint64_t size = m_Io->Size();
  // The buffer shrinks with a source smaller than a boot sector, so the read stays inside the
  // source and ParseBootSector gets the short buffer to judge.
  std::vector<uint8_t> boot(static_cast<size_t>(std::min<uint64_t>(size, Boot::SectorBytes)));
  uint32_t error = m_Io->Read(0, boot);
  if (error != WinError::Success) {
    Why = "the boot sector could not be read";
    return error;
  }
  error = ParseBootSector(boot, size, m_Geometry, Why);
  if (error != WinError::Success) return error;
  std::string mismatch;
  error = m_Fat.Load(*m_Io, m_Geometry, mismatch);
  if (error == WinError::Success) error = ReadFsInfo(*m_Io, m_Geometry, m_FsInfo);
  if (error != WinError::Success) {
    Why = "the FAT could not be read";
    return error;
  }
  // The free count comes from the FAT entries themselves, not from FSInfo, whose stored count is
  // only a hint and may be unknown or stale.
  m_FreeClusters = m_Fat.CountFree();
  // The cheap reasons to refuse writes are tried first. CheckVolume, and with it the mismatch
  // text, is reached only for a writable, mirrored volume without a dirty mark.
  if (!m_Io->Writable()) {
    RefuseWrites(WinError::WriteProtect, VolumeCondition::ReadOnly, "the source is open read-only");
  } else if (m_Geometry.MirroringDisabled) {
    // FIXME: volumes with FAT mirroring off (one active FAT) are read only.
    RefuseWrites(WinError::NotSupported, VolumeCondition::ReadOnly,
                 "FAT mirroring is off (only FAT " + std::to_string(m_Geometry.ActiveFat + 1) +
                     " is active); moves are not supported on such volumes");
  } else if (std::string dirty = DirtyFlag(); !dirty.empty()) {
    RefuseWrites(WinError::WriteProtect, VolumeCondition::NeedsCheck,
                 dirty + "; until then it is only analysed.");
  } else {
    CheckVolume(mismatch);
  }
  return WinError::Success;
}

// Why the volume is marked as not cleanly unmounted, with what clears the
// mark, or "" when it is clean. fsck.fat clears the dirty flag and the
// clean-shutdown bit, but not the disk-error bit.
std::string FatVolume::DirtyFlag() const {
  if (m_Geometry.BootDirty)
    return "The volume was not cleanly unmounted (the dirty flag of its boot sector is set): "
           "run fsck.fat on it first";
  if (Type() == FatType::Fat12) return "";
  // Entry 1 belongs to no data cluster. FAT16 and FAT32 keep two status flags in its high bits,
  // where a set bit is the good state, so a cleared one is what gets reported.
  const uint32_t flags = m_Fat.Get(1);
  const bool fat16 = Type() == FatType::Fat16;
  const uint32_t rest = fat16 ? Fat16FlagFreeBits : Fat32FlagFreeBits;
  if ((flags & rest) != rest) return "";  // no end-of-chain mark: no flags
  if (!(flags & (fat16 ? Fat16CleanShutdown : Fat32CleanShutdown)))
    return "The volume was not cleanly unmounted (the clean-shutdown bit of FAT entry 1 is "
           "cleared): run fsck.fat on it first";
  if (!(flags & (fat16 ? Fat16NoDiskError : Fat32NoDiskError)))
    return "The volume met a disk error when it was last used (the no-error bit of FAT entry 1 "
           "is cleared): let Windows check its surface (chkdsk /r) first, fsck.fat does not "
           "clear this bit";
  return "";
}

void FatVolume::RefuseWrites(uint32_t Code, VolumeCondition Condition, const std::string& Why) {
  // The first reason stays: text, code and condition are set together once and later calls change
  // none of them. Why must not be empty, since an empty m_Refusal is what Writable takes for
  // permission.
  if (!m_Refusal.empty()) return;
  m_Refusal = Why;
  m_RefusalCode = Code;
  m_Condition = Condition;
}

// A failed write leaves the disk between two consistent states that the
// memory copy no longer matches: reread the FAT and move nothing more.
uint32_t FatVolume::Written(uint32_t Error) {
  if (Error == WinError::Success) return Error;
  RefuseWrites(Error, VolumeCondition::ReadOnly, "a write failed during a move (error " + std::to_string(Error) +
                          "); reopen the volume before moving more");
  // If the reread fails too, the old free count stays. The caller gets the original write error
  // either way.
  if (m_Fat.Reload(*m_Io) == WinError::Success) m_FreeClusters = m_Fat.CountFree();
  // Cached entries may already carry clusters that the failed move never got onto the disk, so
  // directories must be read again.
  ForgetDirectories();
  return Error;
}

// -- Chains and extents ----------------------------------------------------

// A chain that comes back to a cluster it has passed loops: the cluster met
// at step 1, 2, 4, 8, ... is kept, and meeting it again ends the walk
// (Brent's search), within about three times the chain's distinct clusters.
uint32_t FatVolume::ChainFrom(uint32_t First, std::vector<uint32_t>& Clusters) const {
  Clusters.clear();
  // First cluster 0 means an item without clusters, which is a valid empty chain and not a damaged
  // one.
  if (First == 0) return WinError::Success;
  uint32_t cluster = First;
  // Zero matches no data cluster, so the loop test cannot fire before a first cluster is kept.
  uint32_t kept = 0;
  size_t keepAt = 1;
  // The range test comes before the FAT is indexed, so a link pointing outside the volume ends the
  // walk. For a loop 5, 6, 7, 5, ... the kept cluster is 6 at size 1, 7 at size 2 and 6 again at
  // size 4; the walk stops on the next 6, after 7 steps. The ClusterCount bound ends it in any
  // case.
  while (m_Geometry.IsDataCluster(cluster) && Clusters.size() < m_Geometry.ClusterCount &&
         cluster != kept) {
    if (Clusters.size() == keepAt) {
      kept = cluster;
      keepAt *= 2;
    }
    Clusters.push_back(cluster);
    const uint32_t next = m_Fat.Get(cluster);
    if (m_Fat.IsEndOfChain(next)) return WinError::Success;
    if (!m_Fat.IsLink(next)) break;  // free or bad
    cluster = next;
  }
  // The partial chain is dropped, so a caller never works on the beginning of a broken one.
  Clusters.clear();
  return WinError::FileCorrupt;
}

uint32_t FatVolume::Chain(const FatNode& Node, std::vector<uint32_t>& Clusters) {
  return Guarded([&] {
    if (Node.IsRoot && Type() != FatType::Fat32) {
      Clusters.clear();
      return WinError::Success;
    }
    return ChainFrom(Node.FirstCluster(), Clusters);
  });
}

uint32_t FatVolume::Extents(const FatNode& Node, std::vector<RetrievalExtent>& Extents) {
  return Guarded([&] {
    Extents.clear();
    std::vector<uint32_t> clusters;
    const uint32_t error = Chain(Node, clusters);
    if (error != WinError::Success) return error;
    // An item without clusters ends here, so the caller can tell it from a mapped one by the code
    // alone.
    if (clusters.empty()) return WinError::HandleEof;
    // NextVcn is the first VCN after the run. Clusters 5, 6, 7, 10 give {3, LCN 3} and {4, LCN 8}:
    // 6 and 7 extend the first extent, 10 starts another, and FirstCluster turns cluster numbers
    // into LCNs.
    for (size_t vcn = 0; vcn < clusters.size(); vcn++) {
      if (vcn > 0 && clusters[vcn] == clusters[vcn - 1] + 1)
        Extents.back().NextVcn = vcn + 1;
      else
        Extents.push_back({vcn + 1, static_cast<uint64_t>(clusters[vcn]) - FirstCluster});
    }
    return WinError::Success;
  });
}

// -- Directories -----------------------------------------------------------

FatNode FatVolume::Root() const {
  FatNode root;
  root.IsRoot = true;
  root.Entry.Attributes = FatLayout::AttributeDirectory;
  // On FAT32 the root is an ordinary chain. On FAT12/16 it lies in a fixed area outside the
  // clusters, and 0 stands for it, also as its cache key.
  root.Entry.FirstCluster = Type() == FatType::Fat32 ? m_Geometry.RootCluster : 0;
  return root;
}

uint32_t FatVolume::ReadDirectory(const FatNode& Directory, DirectoryBytes& Bytes) {
  Bytes = DirectoryBytes();
  // The fixed root area is handled as a single piece, so later steps that turn offsets into
  // positions need no special case for it.
  if (Directory.IsRoot && Type() != FatType::Fat32) {
    Bytes.PieceBytes = m_Geometry.RootDirBytes;
    Bytes.PieceOffsets.push_back(m_Geometry.RootDirOffset);
    Bytes.Bytes.resize(m_Geometry.RootDirBytes);
    return m_Io->Read(m_Geometry.RootDirOffset, Bytes.Bytes);
  }
  std::vector<uint32_t> clusters;
  uint32_t error = ChainFrom(Directory.FirstCluster(), clusters);
  if (error != WinError::Success) return error;
  const uint32_t bpc = m_Geometry.BytesPerCluster;
  Bytes.PieceBytes = bpc;
  // Sized in full before the loop, so each cluster is read straight into its place. Pieces follow
  // the chain's order, which need not be ascending on disk.
  Bytes.Bytes.resize(clusters.size() * static_cast<size_t>(bpc));
  for (size_t i = 0; i < clusters.size(); i++) {
    Bytes.PieceOffsets.push_back(m_Geometry.ClusterOffset(clusters[i]));
    error = m_Io->Read(Bytes.PieceOffsets.back(), std::span<uint8_t>(&Bytes.Bytes[i * bpc], bpc));
    if (error != WinError::Success) return error;
  }
  return WinError::Success;
}

namespace {

// A key of a name that names equal to it as SameName compares them share.
uint32_t NameKey(std::wstring_view Name) {
  uint32_t key = 2166136261u;  // FNV-1a
  // Folding must agree with SameName, or equal names would get different keys and lookups would
  // miss them. Different names can share a key, so FindChild still compares the names.
  for (wchar_t c : Name) key = (key ^ static_cast<uint32_t>(FoldCase(c))) * 16777619u;
  return key;
}

}  // namespace

// The memory a decoded directory holds, near enough for the bound: its
// vectors and the names that do not fit in their strings, with what the
// allocator adds to each block.
size_t FatVolume::CachedDirectory::MemoryBytes() const {
  constexpr size_t BlockOverhead = 16;
  constexpr size_t PieceNodeBytes = 64;  // a node of the piece map
  auto heap = [](const std::wstring& Text) {
    // An empty string's capacity is what fits inside the string object itself; a larger capacity
    // means a separate heap block, counted with its terminator.
    return Text.capacity() > std::wstring().capacity()
               ? (Text.capacity() + 1) * sizeof(wchar_t) + BlockOverhead
               : 0;
  };
  size_t bytes = sizeof *this + 4 * BlockOverhead;
  bytes += Entries.capacity() * sizeof(DirEntry);
  for (const DirEntry& entry : Entries) bytes += heap(entry.Name) + heap(entry.ShortName);
  bytes += Positions.capacity() * sizeof(uint32_t);
  bytes += NameIndex.capacity() * sizeof(NameIndex[0]);
  bytes += PieceOffsets.capacity() * (sizeof(uint64_t) + PieceNodeBytes);
  return bytes;
}

uint32_t FatVolume::DirectoryEntries(const FatNode& Directory, const CachedDirectory*& Read) {
  Read = nullptr;
  const bool fixedRoot = Directory.IsRoot && Type() != FatType::Fat32;
  // Key 0 cannot clash with another directory, because data clusters are numbered from 2.
  const uint32_t first = fixedRoot ? 0 : Directory.FirstCluster();
  // Only a directory that has its first cluster can be told by it.
  const bool cacheable = fixedRoot || m_Geometry.IsDataCluster(first);
  if (cacheable)
    if (auto found = m_Directories.find(first); found != m_Directories.end()) {
      // A hit counts as a use, which keeps the directory from being the next one evicted.
      found->second->LastUse = ++m_DirectoryUses;
      Read = found->second.get();
      return WinError::Success;
    }
  DirectoryBytes bytes;
  const uint32_t error = ReadDirectory(Directory, bytes);
  if (error != WinError::Success) return error;
  // A root has no "." and ".." entries, so the test is for other directories only. It runs before
  // decoding, so foreign data is neither decoded nor cached.
  if (!Directory.IsRoot && !BeginsWithDotEntries(bytes)) return WinError::FileCorrupt;
  auto read = std::make_unique<CachedDirectory>();
  read->FirstCluster = first;
  read->LastUse = ++m_DirectoryUses;
  DecodeDirectory(bytes, Type(), read->Entries);
  read->Entries.shrink_to_fit();
  // Entries lie in the order of the pieces; each one's position follows
  // from the piece its offset falls in.
  const uint32_t pieceBytes = bytes.PieceBytes;
  read->Positions.reserve(read->Entries.size());
  size_t piece = 0;
  // The piece index only moves forward. With pieces of 4096 bytes at 40960 and then 20480, an
  // entry at 20544 falls outside piece 0 and is 64 bytes into piece 1, so its position is 4160.
  for (const DirEntry& entry : read->Entries) {
    while (piece + 1 < bytes.PieceOffsets.size() &&
           (entry.EntryOffset < bytes.PieceOffsets[piece] ||
            entry.EntryOffset - bytes.PieceOffsets[piece] >= pieceBytes))
      piece++;
    read->Positions.push_back(static_cast<uint32_t>(piece * pieceBytes + entry.EntryOffset -
                                                    bytes.PieceOffsets[piece]));
  }
  read->NameIndex.reserve(read->Entries.size() * 2);
  for (uint32_t i = 0; i < read->Entries.size(); i++) {
    const DirEntry& entry = read->Entries[i];
    if (entry.IsDot || entry.IsDotDot) continue;
    const uint32_t nameKey = NameKey(entry.Name);
    const uint32_t shortKey = NameKey(entry.ShortName);
    read->NameIndex.emplace_back(nameKey, i);
    if (shortKey != nameKey) read->NameIndex.emplace_back(shortKey, i);
  }
  // Pairs sort by key and then by entry index, so among equal keys the entry that lies first in
  // the directory is met first.
  std::sort(read->NameIndex.begin(), read->NameIndex.end());
  read->NameIndex.shrink_to_fit();
  read->PieceOffsets = std::move(bytes.PieceOffsets);
  read->PieceBytes = pieceBytes;
  // Measured once the vectors have their final capacities. Eviction subtracts this same number, so
  // it must not change while the directory is cached.
  read->Bytes = read->MemoryBytes();
  if (!cacheable) {
    m_Uncached = std::move(read);
    Read = m_Uncached.get();
    return WinError::Success;
  }
  // The pointer is taken before ownership moves; the object itself stays where it is on the heap.
  Read = read.get();
  CacheDirectory(std::move(read));
  return WinError::Success;
}

// Adds a directory read just now; the least recently used go first while
// the cache would hold more than its bound.
void FatVolume::CacheDirectory(std::unique_ptr<CachedDirectory> Directory) {
  // Room is made before the new directory goes in, so it cannot evict itself. One larger than the
  // whole bound empties the cache and is still kept.
  while (!m_Directories.empty() && m_CachedBytes + Directory->Bytes > CachedBytesLimit) {
    auto oldest = std::min_element(
        m_Directories.begin(), m_Directories.end(),
        [](const auto& a, const auto& b) { return a.second->LastUse < b.second->LastUse; });
    EvictDirectory(oldest->first);
  }
  const uint32_t key = Directory->FirstCluster;
  EvictDirectory(key);  // a stale one under the same key
  for (uint32_t i = 0; i < Directory->PieceOffsets.size(); i++)
    m_Pieces[Directory->PieceOffsets[i]] = {key, i};
  m_CachedBytes += Directory->Bytes;
  m_Directories.emplace(key, std::move(Directory));
}

void FatVolume::EvictDirectory(uint32_t FirstCluster) {
  const auto found = m_Directories.find(FirstCluster);
  if (found == m_Directories.end()) return;
  const CachedDirectory& directory = *found->second;
  // On a damaged volume two directories may claim the same cluster, and the later one takes over
  // the piece. Only pieces still owned by this directory are erased.
  for (uint64_t offset : directory.PieceOffsets)
    if (auto piece = m_Pieces.find(offset);
        piece != m_Pieces.end() && piece->second.Directory == FirstCluster)
      m_Pieces.erase(piece);
  // The size must be subtracted before the erase, which destroys the object that directory refers
  // to.
  m_CachedBytes -= directory.Bytes;
  m_Directories.erase(found);
}

void FatVolume::ForgetDirectories() {
  m_Directories.clear();
  m_Pieces.clear();
  m_CachedBytes = 0;
  m_Uncached.reset();
}

// The piece that holds the entry names its directory and index; the entry
// is then found by its position.
void FatVolume::NoteEntryCluster(uint64_t EntryOffset, uint32_t Cluster) {
  // Finds the last piece that starts at or before the entry. With pieces at 8192 and 20480, offset
  // 20544 steps back to 20480. Every early return below leaves the cache alone: a directory it
  // does not hold is read from disk when next needed.
  auto piece = m_Pieces.upper_bound(EntryOffset);
  if (piece == m_Pieces.begin()) return;
  --piece;
  const auto found = m_Directories.find(piece->second.Directory);
  if (found == m_Directories.end()) return;
  CachedDirectory& directory = *found->second;
  if (EntryOffset - piece->first >= directory.PieceBytes) return;
  const uint64_t position =
      uint64_t{piece->second.Index} * directory.PieceBytes + (EntryOffset - piece->first);
  const auto at =
      std::lower_bound(directory.Positions.begin(), directory.Positions.end(), position);
  // Only the exact start of a decoded entry counts; an offset in between changes nothing.
  if (at == directory.Positions.end() || *at != position) return;
  directory.Entries[at - directory.Positions.begin()].FirstCluster = Cluster;
}

uint32_t FatVolume::List(const FatNode& Directory, std::vector<FatNode>& Entries) {
  return Guarded([&] {
    Entries.clear();
    if (!Directory.IsDirectory()) return WinError::PathNotFound;
    const CachedDirectory* read = nullptr;
    const uint32_t error = DirectoryEntries(Directory, read);
    if (error != WinError::Success) return error;
    for (const DirEntry& entry : read->Entries) {
      if (entry.IsDot || entry.IsDotDot) continue;
      Entries.push_back(Directory.Child(entry));
    }
    return WinError::Success;
  });
}

uint32_t FatVolume::FindChild(const FatNode& Directory, const std::wstring& Name, FatNode& Child) {
  const CachedDirectory* read = nullptr;
  const uint32_t error = DirectoryEntries(Directory, read);
  if (error != WinError::Success) return error;
  // The first entry in the directory's order whose name or 8.3 name is Name.
  const uint32_t key = NameKey(Name);
  // Index 0 is the lowest possible, so the search lands on the first pair with this key.
  for (auto it = std::lower_bound(read->NameIndex.begin(), read->NameIndex.end(),
                                  std::pair<uint32_t, uint32_t>(key, 0));
       it != read->NameIndex.end() && it->first == key; ++it) {
    const DirEntry& entry = read->Entries[it->second];
    if (!SameName(entry.Name, Name) && !SameName(entry.ShortName, Name)) continue;
    Child = FatNode();
    Child.Path = Directory.Path;
    // The path takes the long name as stored, not as asked for, so a lookup by 8.3 name or in
    // other case gives the same path as List.
    Child.Path.push_back(entry.Name);
    Child.Entry = entry;
    return WinError::Success;
  }
  return WinError::FileNotFound;
}

uint32_t FatVolume::Lookup(const std::vector<std::wstring>& Path, FatNode& Node) {
  return Guarded([&] {
    // An empty path falls through the loop and yields the root. Node is assigned only on success.
    FatNode node = Root();
    for (size_t i = 0; i < Path.size(); i++) {
      if (!node.IsDirectory()) return WinError::PathNotFound;
      FatNode child;
      const uint32_t error = FindChild(node, Path[i], child);
      if (error == WinError::FileNotFound && i + 1 < Path.size()) return WinError::PathNotFound;
      if (error != WinError::Success) return error;
      node = std::move(child);
    }
    Node = std::move(node);
    return WinError::Success;
  });
}

// -- Content and raw access ------------------------------------------------

uint32_t FatVolume::ReadContent(const FatNode& Node, uint64_t Offset, std::span<uint8_t> Buffer,
                                uint32_t& BytesRead) {
  BytesRead = 0;
  return Guarded([&] {
    if (Node.IsDirectory()) return WinError::AccessDenied;
    const uint64_t size = Node.Entry.Size;
    if (Offset >= size) return WinError::Success;
    // The third limit keeps the total within what the 32-bit BytesRead can report.
    const uint64_t wanted =
        std::min<uint64_t>({Buffer.size(), size - Offset, std::numeric_limits<uint32_t>::max()});
    std::vector<uint32_t> clusters;
    uint32_t error = ChainFrom(Node.FirstCluster(), clusters);
    if (error != WinError::Success) return error;
    const uint32_t bpc = m_Geometry.BytesPerCluster;
    uint64_t done = 0;
    // Each pass stays inside one cluster. With 4096-byte clusters, 6000 bytes from offset 5000 are
    // read as 3192 bytes from chain index 1 at 904, then 2808 from the start of index 2.
    while (done < wanted) {
      const uint64_t at = Offset + done;
      if (at / bpc >= clusters.size()) return WinError::FileCorrupt;  // chain shorter than size
      const uint64_t within = at % bpc;
      const uint64_t piece = std::min<uint64_t>(bpc - within, wanted - done);
      error = m_Io->Read(m_Geometry.ClusterOffset(clusters[at / bpc]) + within,
                         Buffer.subspan(done, piece));
      if (error != WinError::Success) return error;
      done += piece;
    }
    // Set only after the last piece, so a failed read reports 0 bytes even if part of Buffer was
    // filled.
    BytesRead = static_cast<uint32_t>(done);
    return WinError::Success;
  });
}

void FatVolume::Bitmap(uint64_t FirstLcn, uint64_t Count, std::span<uint8_t> Bits) const {
  // UsedBits requires a range inside the volume, so the count is cut here: with 100 clusters, 20
  // asked from LCN 90 become 10, and a one-byte buffer then reduces that to 8.
  Count = FirstLcn < ClusterCount() ? std::min(Count, ClusterCount() - FirstLcn) : 0;
  Count = std::min<uint64_t>(Count, Bits.size() * uint64_t{8});
  m_Fat.UsedBits(FirstLcn, Count, Bits);
}

uint32_t FatVolume::ReadRaw(uint64_t Offset, std::span<uint8_t> Buffer, uint32_t& BytesRead) {
  return ReadSourceBytes(*m_Io, Offset, Buffer, BytesRead);
}

uint32_t FatVolume::Flush() {
  // A pending free is written after the move's own flush, so nothing a file depends on is waiting;
  // the flag stays set for the next move or the close.
  if (!m_Io->Writable() || m_FreeUnflushed) return WinError::Success;
  return m_Io->Flush();
}
