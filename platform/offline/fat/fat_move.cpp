// The move request. Order of writes, with the two flushes that keep it:
//   1. copy the clusters to the destination and link them into a chain that
//      ends where the moved range ended (allocated but unreachable: leaked at
//      worst); flush, read the copy back and compare it with the source (a
//      copy that differs is unlinked again and the move refused);
//   2. switch the one pointer into the range (predecessor FAT entry, the
//      directory entry, or FAT32's RootClus in both boot sectors), then the
//      ".." entries of a moved directory's subdirectories; flush;
//   3. free the source clusters and update FSInfo. This is not flushed on
//      its own: the next move's first flush or the close of the volume
//      carries it, and until then the source is at worst leaked.
// Each FAT change goes to every FAT copy, copy 1 first. Before the first
// move writes, what a stopped move left is set right (RepairBeforeFirstMove).
#include "platform/offline/fat/fat_move.h"

#include <algorithm>
#include <new>

using namespace FatDisk;

namespace {

// Moved data passes through memory in pieces of this size (at least one cluster).
constexpr uint64_t MoveChunkBytes = 1 << 20;

}  // namespace

uint32_t FatVolume::MoveClusters(const FatNode& Node, uint64_t StartingVcn, uint64_t DestinationLcn,
                                 uint64_t Count) {
  try {
    if (Node.IsRoot && Type() != FatType::Fat32) return WinError::AccessDenied;
    if (!m_Refusal.empty()) return m_RefusalCode;
    MovePlan plan;
    uint32_t error = PlanMove(Node, StartingVcn, DestinationLcn, Count, plan);
    if (error == WinError::Success) error = RepairBeforeFirstMove();
    if (error == WinError::Success) error = CopyToDestination(plan);
    if (error == WinError::Success) error = VerifyDestination(plan);
    if (error == WinError::Success) error = Switch(plan);
    // A moved directory's entries lie elsewhere now (a failed write has
    // dropped the whole cache already).
    if (error == WinError::Success && plan.Node.IsDirectory()) NoteDirectoryMoved(plan);
    if (error == WinError::Success) error = FreeSource(plan);
    return error;
  } catch (const std::bad_alloc&) {
    return WinError::NotEnoughMemory;
  }
}

// Brings the other FAT copies in step with copy 1 and points stale ".."
// entries and FAT32's backup RootClus where they belong, then flushes. Each
// write is one the stopped move meant to make, so stopping here again leaves
// a volume as continuable as before.
uint32_t FatVolume::RepairBeforeFirstMove() {
  if (!m_Repairs.Pending()) return WinError::Success;
  uint32_t error = WinError::Success;
  if (m_Repairs.FatCopies) error = m_Fat.BringCopiesInStep(*m_Io);
  for (const auto& [offset, cluster] : m_Repairs.DotDots)
    if (error == WinError::Success) error = WriteEntryCluster(offset, cluster);
  if (error == WinError::Success && m_Repairs.BackupRootCluster)
    error = PatchRootCluster(m_Geometry.BackupBootSector, m_Geometry.RootCluster);
  if (error == WinError::Success) error = FlushWrites();
  if (error != WinError::Success) return Written(error);
  ForgetDirectories();
  m_Repairs = Repairs();
  for (auto& [index, text] : m_AfterRepairs) m_Remarks[index] = std::move(text);
  m_AfterRepairs.clear();
  return WinError::Success;
}

uint32_t FatVolume::PlanMove(const FatNode& Node, uint64_t Vcn, uint64_t Lcn, uint64_t Count,
                             MovePlan& Plan) {
  uint32_t error = WinError::Success;
  if (Node.IsRoot)
    Plan.Node = Root();
  else
    error = Lookup(Node.Path, Plan.Node);
  if (error == WinError::Success) error = Chain(Plan.Node, Plan.Chain);
  if (error != WinError::Success) return error;
  const uint64_t length = Plan.Chain.size();
  if (Count == 0 || Vcn >= length || Count > length - Vcn) return WinError::InvalidParameter;
  if (Lcn >= ClusterCount() || Count > ClusterCount() - Lcn) return WinError::InvalidParameter;
  Plan.Vcn = Vcn;
  Plan.Count = Count;
  Plan.Destination = static_cast<uint32_t>(Lcn + FirstCluster);
  for (uint64_t i = 0; i < Count; i++)
    if (m_Fat.Get(Plan.Destination + static_cast<uint32_t>(i)) != 0)
      return WinError::InvalidParameter;
  Plan.Successor = m_Fat.Get(Plan.Source(Count - 1));
  if (Vcn == 0 && !Plan.Node.IsRoot && Plan.Node.IsDirectory())
    return PlanDirectoryFixups(Plan.Node, Plan);
  return WinError::Success;
}

// The slot of the "." entry in the directory's first cluster, and the ".."
// slot in the first cluster of each subdirectory.
uint32_t FatVolume::PlanDirectoryFixups(const FatNode& Node, MovePlan& Plan) {
  const uint32_t bps = m_Geometry.BytesPerSector;
  std::vector<uint8_t> first(m_Geometry.BytesPerCluster);
  uint32_t error = m_Io->Read(m_Geometry.ClusterOffset(Node.FirstCluster()), first);
  if (error != WinError::Success) return error;
  for (size_t at = 0; at < first.size() && first[at] != FatLayout::EndOfDirectoryMarker;
       at += DirEntryBytes)
    if (IsDotEntry(&first[at])) {
      Plan.DotOffset = at;
      break;
    }
  const CachedDirectory* read = nullptr;
  error = DirectoryEntries(Node, read);
  if (error != WinError::Success) return error;
  for (const DirEntry& entry : read->Entries) {
    if (!entry.IsDirectory() || entry.IsDot || entry.IsDotDot ||
        !m_Geometry.IsDataCluster(entry.FirstCluster))
      continue;
    const uint64_t offset = m_Geometry.ClusterOffset(entry.FirstCluster);
    // ".." is the second slot, so the first sector nearly always holds it.
    for (uint32_t span : {bps, m_Geometry.BytesPerCluster}) {
      std::vector<uint8_t> bytes(span);
      error = m_Io->Read(offset, bytes);
      if (error != WinError::Success) return error;
      size_t at = 0;
      while (at < span && bytes[at] != FatLayout::EndOfDirectoryMarker &&
             !IsDotDotEntry(&bytes[at]))
        at += DirEntryBytes;
      if (at < span && bytes[at] != FatLayout::EndOfDirectoryMarker) {
        Plan.DotDotOffsets.push_back(offset + at);
        break;
      }
      if (at < span) break;  // the end marker came first: no ".." entry
    }
  }
  return WinError::Success;
}

// The bytes that belong at the destination for moved clusters [First,
// First + Count): the source clusters, with the new "." when the directory's
// first cluster is among them.
uint32_t FatVolume::SourceChunk(const MovePlan& Plan, uint64_t First, uint64_t Count,
                                std::vector<uint8_t>& Bytes) {
  const uint32_t bpc = m_Geometry.BytesPerCluster;
  Bytes.resize(Count * bpc);
  for (uint64_t i = 0; i < Count;) {
    uint64_t run = 1;  // adjacent source clusters are read at once
    while (i + run < Count && Plan.Source(First + i + run) == Plan.Source(First + i) + run) run++;
    const std::span<uint8_t> piece(&Bytes[i * bpc], run * bpc);
    const uint32_t error = m_Io->Read(m_Geometry.ClusterOffset(Plan.Source(First + i)), piece);
    if (error != WinError::Success) return error;
    i += run;
  }
  if (First == 0 && Plan.DotOffset != MovePlan::NoDotEntry)
    SetEntryCluster(&Bytes[Plan.DotOffset], Type(), Plan.Destination);
  return WinError::Success;
}

// Writes the copy, links the destination clusters into their chain and
// flushes both.
uint32_t FatVolume::CopyToDestination(const MovePlan& Plan) {
  const uint64_t chunk = std::max<uint64_t>(1, MoveChunkBytes / BytesPerCluster());
  std::vector<uint8_t> bytes;
  for (uint64_t first = 0; first < Plan.Count; first += chunk) {
    const uint64_t count = std::min(chunk, Plan.Count - first);
    uint32_t error = SourceChunk(Plan, first, count, bytes);
    if (error != WinError::Success) return error;
    const uint32_t target = Plan.Destination + static_cast<uint32_t>(first);
    error = Written(m_Io->Write(m_Geometry.ClusterOffset(target), bytes));
    if (error != WinError::Success) return error;
  }
  for (uint64_t i = 0; i < Plan.Count; i++) {
    const uint32_t cluster = Plan.Destination + static_cast<uint32_t>(i);
    m_Fat.Set(cluster, i + 1 < Plan.Count ? cluster + 1 : Plan.Successor);
  }
  m_FreeClusters -= Plan.Count;
  uint32_t error = m_Fat.Commit(*m_Io);
  if (error == WinError::Success) error = FlushWrites();
  return Written(error);
}

// Compares the flushed copy with the source; one that differs or cannot be
// read back is unlinked again: nothing but its own chain refers to it yet.
uint32_t FatVolume::VerifyDestination(const MovePlan& Plan) {
  const uint64_t chunk = std::max<uint64_t>(1, MoveChunkBytes / BytesPerCluster());
  std::vector<uint8_t> expected;
  std::vector<uint8_t> found;
  uint32_t error = WinError::Success;
  for (uint64_t first = 0; first < Plan.Count && error == WinError::Success; first += chunk) {
    const uint64_t count = std::min(chunk, Plan.Count - first);
    error = SourceChunk(Plan, first, count, expected);
    if (error != WinError::Success) break;
    found.resize(expected.size());
    const uint32_t target = Plan.Destination + static_cast<uint32_t>(first);
    error = m_Io->Read(m_Geometry.ClusterOffset(target), found);
    if (error == WinError::Success && found != expected) error = WinError::FileCorrupt;
  }
  if (error == WinError::Success) return error;
  const uint32_t released = ReleaseDestination(Plan);
  return released == WinError::Success ? error : released;
}

uint32_t FatVolume::ReleaseDestination(const MovePlan& Plan) {
  for (uint64_t i = 0; i < Plan.Count; i++)
    m_Fat.Set(Plan.Destination + static_cast<uint32_t>(i), 0);
  m_FreeClusters += Plan.Count;
  uint32_t error = m_Fat.Commit(*m_Io);
  if (error == WinError::Success) error = FlushWrites();
  return Written(error);
}

// Points the file at the copy, then the ".." entries of a moved directory's
// subdirectories, and flushes: from here on the copy is the file's.
uint32_t FatVolume::Switch(const MovePlan& Plan) {
  uint32_t error = SwitchPredecessor(Plan);
  for (uint64_t offset : Plan.DotDotOffsets)
    if (error == WinError::Success) error = WriteEntryCluster(offset, Plan.Destination);
  if (error == WinError::Success) error = FlushWrites();
  // Past the switch every failure, a read too, leaves the move half done.
  return Written(error);
}

uint32_t FatVolume::SwitchPredecessor(const MovePlan& Plan) {
  if (Plan.Vcn > 0) {
    m_Fat.Set(Plan.Chain[Plan.Vcn - 1], Plan.Destination);
    return Written(m_Fat.Commit(*m_Io));
  }
  if (Plan.Node.IsRoot) return WriteRootCluster(Plan.Destination);
  return WriteEntryCluster(Plan.Node.Entry.EntryOffset, Plan.Destination);
}

// Rewrites the sector that holds a directory entry with a new first cluster.
uint32_t FatVolume::WriteEntryCluster(uint64_t EntryOffset, uint32_t Cluster) {
  const uint32_t bps = m_Geometry.BytesPerSector;
  const uint64_t sectorOffset = EntryOffset - EntryOffset % bps;
  std::vector<uint8_t> sector(bps);
  const uint32_t error = m_Io->Read(sectorOffset, sector);
  if (error != WinError::Success) return error;
  SetEntryCluster(&sector[EntryOffset % bps], Type(), Cluster);
  NoteEntryCluster(EntryOffset, Cluster);
  return Written(m_Io->Write(sectorOffset, sector));
}

// FAT32's RootClus in the boot sector, then in its backup.
uint32_t FatVolume::WriteRootCluster(uint32_t Cluster) {
  uint32_t error = PatchRootCluster(0, Cluster);
  if (error != WinError::Success) return error;
  m_Geometry.RootCluster = Cluster;
  if (m_Geometry.BackupBootSector == 0) return WinError::Success;
  return PatchRootCluster(m_Geometry.BackupBootSector, Cluster);
}

// Sets RootClus in one boot sector; a backup that is no boot sector is left alone.
uint32_t FatVolume::PatchRootCluster(uint32_t Sector, uint32_t Cluster) {
  const uint32_t bps = m_Geometry.BytesPerSector;
  std::vector<uint8_t> bytes(bps);
  const uint64_t offset = static_cast<uint64_t>(Sector) * bps;
  const uint32_t error = m_Io->Read(offset, bytes);
  if (error != WinError::Success) return error;
  auto boot = LoadStruct<FatLayout::Fat32BootSector>(bytes.data());
  if (boot.Signature != FatLayout::BootSignature) return WinError::Success;
  boot.Fat32.RootCluster = Cluster;
  StoreStruct(bytes.data(), boot);
  return Written(m_Io->Write(offset, bytes));
}

// Frees the source and updates FSInfo, without a flush of its own (see above).
uint32_t FatVolume::FreeSource(const MovePlan& Plan) {
  for (uint64_t i = 0; i < Plan.Count; i++) m_Fat.Set(Plan.Source(i), 0);
  m_FreeClusters += Plan.Count;
  m_FreeUnflushed = true;
  uint32_t error = Written(m_Fat.Commit(*m_Io));
  // Like a driver, FSInfo names the last cluster allocated as where to look next.
  const uint32_t lastAllocated = Plan.Destination + static_cast<uint32_t>(Plan.Count - 1);
  if (error == WinError::Success)
    error =
        Written(WriteFsInfo(*m_Io, m_FsInfo, static_cast<uint32_t>(m_FreeClusters), lastAllocated));
  return error;
}

// The moved pieces of a cached directory lie at the destination now, and so
// do the entries in them; when its first cluster moved, the directory is
// known by the new one, which its "." names too. A cached directory whose
// pieces are not the chain the move planned with is read again instead.
void FatVolume::NoteDirectoryMoved(const MovePlan& Plan) {
  const bool fixedRoot = Plan.Node.IsRoot && Type() != FatType::Fat32;
  if (fixedRoot) return;
  const uint32_t oldFirst = Plan.Chain.front();
  const auto found = m_Directories.find(oldFirst);
  if (found == m_Directories.end()) return;
  CachedDirectory& directory = *found->second;
  const uint32_t bpc = m_Geometry.BytesPerCluster;
  bool inStep = directory.PieceBytes == bpc && directory.PieceOffsets.size() == Plan.Chain.size();
  for (size_t i = 0; inStep && i < Plan.Chain.size(); i++)
    inStep = directory.PieceOffsets[i] == m_Geometry.ClusterOffset(Plan.Chain[i]);
  if (!inStep) {
    EvictDirectory(oldFirst);
    return;
  }
  for (uint64_t i = 0; i < Plan.Count; i++) {
    const uint64_t index = Plan.Vcn + i;
    if (auto piece = m_Pieces.find(directory.PieceOffsets[index]); piece != m_Pieces.end())
      m_Pieces.erase(piece);
    directory.PieceOffsets[index] =
        m_Geometry.ClusterOffset(Plan.Destination + static_cast<uint32_t>(i));
    m_Pieces[directory.PieceOffsets[index]] = {oldFirst, static_cast<uint32_t>(index)};
  }
  const uint64_t from = Plan.Vcn * bpc;
  const uint64_t to = (Plan.Vcn + Plan.Count) * bpc;
  const auto first =
      std::lower_bound(directory.Positions.begin(), directory.Positions.end(), from);
  const auto last = std::lower_bound(first, directory.Positions.end(), to);
  for (auto at = first; at != last; ++at)
    directory.Entries[at - directory.Positions.begin()].EntryOffset =
        directory.PieceOffsets[*at / bpc] + *at % bpc;
  if (Plan.Vcn != 0) return;
  std::unique_ptr<CachedDirectory> moved = std::move(found->second);
  m_Directories.erase(found);
  m_CachedBytes -= moved->Bytes;
  for (uint64_t offset : moved->PieceOffsets) m_Pieces.erase(offset);
  moved->FirstCluster = Plan.Destination;
  for (DirEntry& entry : moved->Entries)
    if (entry.IsDot) entry.FirstCluster = Plan.Destination;
  CacheDirectory(std::move(moved));
}

uint32_t FatVolume::FlushWrites() {
  const uint32_t error = m_Io->Flush();
  if (error == WinError::Success) m_FreeUnflushed = false;
  return error;
}
