#include "platform/offline/ntfs/ntfs_move.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "platform/offline/ntfs/ntfs_internal.h"

namespace NtfsDisk {

namespace {

constexpr int64_t CopyChunkClusters = 256;

// A run of real clusters inside the moved range: at From now, at To after.
struct Piece {
  int64_t Vcn;
  int64_t From;
  int64_t To;
  int64_t Length;
};

uint32_t OpenMovable(ntfs_volume* Volume, const NtfsItem& Item, InodePtr& Inode, AttrPtr& Attr) {
  if (MREF(Item.Reference) < FirstMovableRecord) return WinError::AccessDenied;
  uint32_t error = OpenInode(Volume, Item.Reference, Inode);
  if (error == WinError::Success) error = OpenAttr(Inode.get(), Item.Type, Item.Name, Attr);
  if (error == WinError::FileNotFound && Inode) return WinError::InvalidParameter;
  if (error != WinError::Success) return error;
  if (!NAttrNonResident(Attr.get())) return WinError::InvalidParameter;
  // Untested with real encrypted files: refused rather than risked.
  if (NAttrEncrypted(Attr.get())) return WinError::NotSupported;
  return ntfs_attr_map_whole_runlist(Attr.get()) ? WinError::FileCorrupt : WinError::Success;
}

// The real clusters of [Vcn, Vcn + Count) and where they go.
uint32_t CollectPieces(const ntfs_attr* Attr, int64_t Vcn, int64_t Count, int64_t Lcn,
                       std::vector<Piece>& Pieces) {
  const int64_t end = Vcn + Count;
  int64_t covered = Vcn;
  for (const runlist_element* run = Attr->rl; run->length > 0; run++) {
    const int64_t first = std::max(run->vcn, Vcn);
    const int64_t last = std::min(run->vcn + run->length, end);
    if (first >= last) continue;
    if (first != covered || (run->lcn < 0 && run->lcn != LCN_HOLE)) return WinError::FileCorrupt;
    if (run->lcn >= 0)
      Pieces.push_back({first, run->lcn + (first - run->vcn), Lcn + (first - Vcn), last - first});
    covered = last;
  }
  return covered == end ? WinError::Success : WinError::FileCorrupt;
}

// Bitmap stretches further apart than this are read and written separately.
constexpr int64_t BitmapGapBits = 8 * 65536;

struct ClusterRun {
  int64_t Lcn;
  int64_t Length;
};

std::vector<ClusterRun> RunsOf(const std::vector<Piece>& Pieces, bool Destination) {
  std::vector<ClusterRun> runs;
  for (const Piece& piece : Pieces)
    runs.push_back({Destination ? piece.To : piece.From, piece.Length});
  std::sort(runs.begin(), runs.end(),
            [](const ClusterRun& a, const ClusterRun& b) { return a.Lcn < b.Lcn; });
  return runs;
}

// Sets (Used) or clears the bits of Runs (sorted) in $Bitmap, reading and
// writing each stretch of the bitmap once, so that a move costs few writes.
uint32_t MarkRuns(ntfs_volume* Volume, const std::vector<ClusterRun>& Runs, bool Used) {
  std::vector<uint8_t> bytes;
  for (size_t first = 0; first < Runs.size();) {
    size_t last = first + 1;
    int64_t end = Runs[first].Lcn + Runs[first].Length;
    while (last < Runs.size() && Runs[last].Lcn - end < BitmapGapBits) {
      end = std::max(end, Runs[last].Lcn + Runs[last].Length);
      last++;
    }
    const int64_t firstByte = Runs[first].Lcn / 8;
    bytes.assign(static_cast<size_t>((end - 1) / 8 - firstByte + 1), 0);
    const auto count = static_cast<s64>(bytes.size());
    if (ntfs_attr_pread(Volume->lcnbmp_na, firstByte, count, bytes.data()) != count)
      return WinError::GenFailure;
    for (size_t i = first; i < last; i++) {
      for (int64_t lcn = Runs[i].Lcn; lcn < Runs[i].Lcn + Runs[i].Length; lcn++) {
        const auto mask = static_cast<uint8_t>(1u << (lcn % 8));
        uint8_t& byte = bytes[static_cast<size_t>(lcn / 8 - firstByte)];
        byte = Used ? byte | mask : byte & ~mask;
      }
      Volume->free_clusters += Used ? -Runs[i].Length : Runs[i].Length;
    }
    if (ntfs_attr_pwrite(Volume->lcnbmp_na, firstByte, count, bytes.data()) != count)
      return WinError::GenFailure;
    first = last;
  }
  return WinError::Success;
}

// The destination was free before: clearing all of it undoes any part set.
uint32_t AllocateDestination(ntfs_volume* Volume, const std::vector<Piece>& Pieces) {
  const std::vector<ClusterRun> runs = RunsOf(Pieces, true);
  const uint32_t error = MarkRuns(Volume, runs, true);
  if (error != WinError::Success) MarkRuns(Volume, runs, false);
  return error;
}

void ReleaseDestination(ntfs_volume* Volume, SectorIo& Io, const std::vector<Piece>& Pieces) {
  MarkRuns(Volume, RunsOf(Pieces, true), false);
  Io.Flush();
}

// Pieces whose destinations follow each other, written together.
std::vector<std::vector<Piece>> DestinationGroups(const std::vector<Piece>& Pieces) {
  std::vector<std::vector<Piece>> groups;
  for (const Piece& piece : Pieces) {
    if (groups.empty() || groups.back().back().To + groups.back().back().Length != piece.To)
      groups.emplace_back();
    groups.back().push_back(piece);
  }
  return groups;
}

int64_t GroupLength(const std::vector<Piece>& Group) {
  int64_t length = 0;
  for (const Piece& piece : Group) length += piece.Length;
  return length;
}

// Whether every destination cluster is free, asked once per stretch of
// destinations that follow each other rather than once per piece.
uint32_t DestinationFree(ntfs_volume* Volume, const std::vector<Piece>& Pieces) {
  for (const std::vector<Piece>& group : DestinationGroups(Pieces)) {
    bool free = false;
    const uint32_t error = ClustersFree(Volume, group.front().To, GroupLength(group), free);
    if (error != WinError::Success) return error;
    if (!free) return WinError::InvalidParameter;
  }
  return WinError::Success;
}

// Reads the sources of the group's destination clusters [Offset, Offset + Count).
uint32_t ReadSources(ntfs_volume* Volume, const std::vector<Piece>& Group, int64_t Offset,
                     int64_t Count, uint8_t* Buffer) {
  int64_t start = 0;  // of the piece within the group
  for (const Piece& piece : Group) {
    const int64_t first = std::max(Offset, start);
    const int64_t last = std::min(Offset + Count, start + piece.Length);
    if (first < last &&
        ntfs_cluster_read(Volume, piece.From + (first - start), last - first,
                          Buffer + (first - Offset) * Volume->cluster_size) != last - first)
      return WinError::GenFailure;
    start += piece.Length;
  }
  return WinError::Success;
}

// Copies the pieces, flushes, and compares every destination cluster with
// its source.
uint32_t CopyAndVerify(ntfs_volume* Volume, SectorIo& Io, const std::vector<Piece>& Pieces,
                       std::vector<uint8_t>& Source, std::vector<uint8_t>& Copy) {
  const std::vector<std::vector<Piece>> groups = DestinationGroups(Pieces);
  for (const std::vector<Piece>& group : groups) {
    const int64_t length = GroupLength(group);
    for (int64_t done = 0; done < length; done += CopyChunkClusters) {
      const int64_t count = std::min(CopyChunkClusters, length - done);
      if (ReadSources(Volume, group, done, count, Source.data()) != WinError::Success ||
          ntfs_cluster_write(Volume, group.front().To + done, count, Source.data()) != count)
        return WinError::GenFailure;
    }
  }
  if (Io.Flush() != WinError::Success) return WinError::GenFailure;
  for (const std::vector<Piece>& group : groups) {
    const int64_t length = GroupLength(group);
    for (int64_t done = 0; done < length; done += CopyChunkClusters) {
      const int64_t count = std::min(CopyChunkClusters, length - done);
      const size_t bytes = static_cast<size_t>(count) * Volume->cluster_size;
      if (ReadSources(Volume, group, done, count, Source.data()) != WinError::Success ||
          ntfs_cluster_read(Volume, group.front().To + done, count, Copy.data()) != count ||
          std::memcmp(Source.data(), Copy.data(), bytes) != 0)
        return WinError::GenFailure;
    }
  }
  return WinError::Success;
}

// The runlist after the move: the cluster at VCN v of [Vcn, Vcn + Count) at
// Lcn + (v - Vcn), holes kept, neighbouring runs joined.
std::vector<runlist_element> MovedRunlist(const runlist_element* Old, int64_t Vcn, int64_t Count,
                                          int64_t Lcn) {
  std::vector<runlist_element> runs;
  auto append = [&runs](VCN vcn, LCN lcn, s64 length) {
    if (!runs.empty()) {
      runlist_element& last = runs.back();
      if ((last.lcn == LCN_HOLE && lcn == LCN_HOLE) ||
          (last.lcn >= 0 && lcn >= 0 && last.lcn + last.length == lcn)) {
        last.length += length;
        return;
      }
    }
    runs.push_back({vcn, lcn, length});
  };
  const int64_t end = Vcn + Count;
  const runlist_element* run = Old;
  for (; run->length > 0; run++) {
    const VCN first = run->vcn, last = run->vcn + run->length;
    const VCN cutStart = std::clamp(Vcn, first, last), cutEnd = std::clamp(end, first, last);
    auto lcnAt = [run](VCN vcn) { return run->lcn >= 0 ? run->lcn + (vcn - run->vcn) : run->lcn; };
    if (first < cutStart) append(first, lcnAt(first), cutStart - first);
    if (cutStart < cutEnd)
      append(cutStart, run->lcn >= 0 ? Lcn + (cutStart - Vcn) : run->lcn, cutEnd - cutStart);
    if (cutEnd < last) append(cutEnd, lcnAt(cutEnd), last - cutEnd);
  }
  runs.push_back({run->vcn, run->lcn, 0});
  return runs;
}

// Runs cut to [First, End), closed by a terminator: what one attribute
// record maps.
std::vector<runlist_element> Slice(const std::vector<runlist_element>& Runs, VCN First, VCN End) {
  std::vector<runlist_element> slice;
  for (const runlist_element& run : Runs) {
    if (run.length == 0) break;
    const VCN first = std::max(run.vcn, First), last = std::min(run.vcn + run.length, End);
    if (first < last)
      slice.push_back({first, run.lcn >= 0 ? run.lcn + (first - run.vcn) : run.lcn, last - first});
  }
  slice.push_back({End, LCN_ENOENT, 0});
  return slice;
}

// Whether the record's mapping pairs decode to exactly Slice.
bool MapsExactly(const ntfs_volume* Volume, const ATTR_RECORD* Record,
                 const std::vector<runlist_element>& Slice) {
  runlist_element* decoded = ntfs_mapping_pairs_decompress(Volume, Record, nullptr);
  if (!decoded) return false;
  size_t next = 0;
  bool same = true;
  for (const runlist_element* run = decoded; run->length > 0 && same; run++) {
    if (run->lcn == LCN_RL_NOT_MAPPED) continue;  // before the record's first VCN
    const runlist_element& want = Slice[next++];
    same = next < Slice.size() && want.vcn == run->vcn && want.lcn == run->lcn &&
           want.length == run->length;
  }
  std::free(decoded);
  return same && next + 1 == Slice.size();
}

// Rewrites, in memory, the mapping pairs of the attribute's records that
// map [First, End) from Runs. Every record keeps the VCNs it maps, so the
// attribute list and the other records stay valid and each record can be
// written on its own: whichever records reach the disk, every cluster of the
// file still has a valid copy. NotSupported when a record has no room for
// its new mapping pairs (nothing is changed on disk then).
uint32_t RemapRecords(ntfs_volume* Volume, ntfs_inode* Inode, const ntfs_attr* Attr,
                      const std::vector<runlist_element>& Runs, VCN First, VCN End,
                      std::vector<ntfs_inode*>& Changed) {
  SearchPtr search(ntfs_attr_get_search_ctx(Inode, nullptr));
  if (!search) return WinError::NotEnoughMemory;
  while (!ntfs_attr_lookup(Attr->type, Attr->name, Attr->name_len, CASE_SENSITIVE, 0, nullptr, 0,
                           search.get())) {
    ATTR_RECORD* record = search->attr;
    if (!record->non_resident) return WinError::FileCorrupt;
    const VCN lowest = sle64_to_cpu(record->lowest_vcn);
    const VCN end = sle64_to_cpu(record->highest_vcn) + 1;
    if (end <= First || lowest >= End) continue;  // the move does not touch it
    const std::vector<runlist_element> slice = Slice(Runs, lowest, end);
    if (std::find(Changed.begin(), Changed.end(), search->ntfs_ino) == Changed.end())
      Changed.push_back(search->ntfs_ino);
    const int pairs = ntfs_get_size_for_mapping_pairs(Volume, slice.data(), lowest,
                                                      static_cast<int>(Volume->mft_record_size));
    const uint32_t offset = le16_to_cpu(record->mapping_pairs_offset);
    if (pairs <= 0) return WinError::FileCorrupt;
    const uint32_t length = (offset + static_cast<uint32_t>(pairs) + 7) & ~7u;
    if (ntfs_attr_record_resize(search->mrec, record, length)) return WinError::NotSupported;
    if (ntfs_mapping_pairs_build(Volume, reinterpret_cast<u8*>(record) + offset,
                                 static_cast<int>(length - offset), slice.data(), lowest,
                                 nullptr) ||
        !MapsExactly(Volume, record, slice))
      return WinError::FileCorrupt;
  }
  return errno == ENOENT ? WinError::Success : WinError::FileCorrupt;
}

// Puts the new runlist on disk, one MFT record write per changed record.
// Written says whether any record may have reached the disk.
uint32_t SwitchRunlist(ntfs_volume* Volume, ntfs_inode* Inode, const ntfs_attr* Attr,
                       const std::vector<runlist_element>& Runs, VCN First, VCN End,
                       bool& Written) {
  Written = false;
  std::vector<ntfs_inode*> changed;
  errno = 0;
  uint32_t error = WinError::NotEnoughMemory;
  try {
    changed.reserve(static_cast<size_t>(std::max<s32>(Inode->nr_extents, 0)) + 1);
    error = RemapRecords(Volume, Inode, Attr, Runs, First, End, changed);
  } catch (const std::bad_alloc&) {
  }
  if (error != WinError::Success) {
    // Only memory was changed: read the records again rather than keep it.
    for (ntfs_inode* owner : changed) ntfs_mft_record_read(Volume, owner->mft_no, owner->mrec);
    return error;
  }
  for (ntfs_inode* owner : changed) {
    Written = true;
    if (ntfs_mft_record_write(Volume, owner->mft_no, owner->mrec)) return WinError::GenFailure;
  }
  return WinError::Success;
}

}  // namespace

uint32_t MoveClusters(ntfs_volume* Volume, SectorIo& Io, const NtfsItem& Item, uint64_t StartingVcn,
                      uint64_t StartingLcn, uint32_t ClusterCount, bool& ReleaseOnly) {
  ReleaseOnly = false;
  if (ClusterCount == 0) return WinError::InvalidParameter;
  InodePtr inode;
  AttrPtr attr;
  uint32_t error = OpenMovable(Volume, Item, inode, attr);
  if (error != WinError::Success) return error;
  const auto allocated = static_cast<uint64_t>(attr->allocated_size >> Volume->cluster_size_bits);
  const auto clusters = static_cast<uint64_t>(Volume->nr_clusters);
  if (StartingVcn >= allocated || ClusterCount > allocated - StartingVcn ||
      StartingLcn >= clusters || ClusterCount > clusters - StartingLcn)
    return WinError::InvalidParameter;
  const auto vcn = static_cast<int64_t>(StartingVcn), lcn = static_cast<int64_t>(StartingLcn);
  std::vector<Piece> pieces;
  error = CollectPieces(attr.get(), vcn, ClusterCount, lcn, pieces);
  if (error != WinError::Success) return error;
  if (std::all_of(pieces.begin(), pieces.end(), [](const Piece& p) { return p.From == p.To; }))
    return WinError::Success;  // already there, or only holes
  error = DestinationFree(Volume, pieces);
  if (error != WinError::Success) return error;
  // Everything that may fail for want of memory comes before the first write.
  const std::vector<runlist_element> runs = MovedRunlist(attr->rl, vcn, ClusterCount, lcn);
  // The buffers hold one chunk of the copy: the moved clusters when fewer
  // (a move is mostly a few clusters; a buffer of the whole chunk would be
  // cleared at every move).
  const int64_t chunk = std::min<int64_t>(CopyChunkClusters, ClusterCount);
  std::vector<uint8_t> source(static_cast<size_t>(chunk) * Volume->cluster_size);
  std::vector<uint8_t> copy(source.size());

  error = AllocateDestination(Volume, pieces);
  if (error != WinError::Success) return error;
  error = CopyAndVerify(Volume, Io, pieces, source, copy);
  bool written = false;
  if (error == WinError::Success)
    error = SwitchRunlist(Volume, inode.get(), attr.get(), runs, vcn, vcn + ClusterCount, written);
  if (error != WinError::Success) {
    // Once a record may hold the new runlist both copies stay allocated.
    if (!written) ReleaseDestination(Volume, Io, pieces);
    return error;
  }
  // The source is freed only once the new runlist is durable. Its release
  // is not flushed on its own: the next move's first flush or the unmount
  // makes it durable, and until then a crash only leaves it allocated.
  if (Io.Flush() != WinError::Success) return WinError::GenFailure;
  MarkRuns(Volume, RunsOf(pieces, false), false);
  ReleaseOnly = true;
  return WinError::Success;
}

}  // namespace NtfsDisk
