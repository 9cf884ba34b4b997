// The check of a FAT volume before it may be written, on copy 1 of the FAT
// (the copy Windows and fsck.fat read). Every file and directory reached
// from the root must have a whole chain of its own: one that ends, never
// loops, never reaches a free, bad or missing cluster, and shares no cluster
// with another item. A fault there refuses writes.
//
// Clusters in use that nothing reaches from the root are leaked, as a move
// stopped part way leaves them (its copy before the switch, its source after
// it). Whatever their links say, even into a file's chain, fsck.fat counts
// them as lost clusters: they are no reason to refuse, and staying in use
// they are never reused or freed here. A stopped move also leaves the other
// FAT copies behind copy 1, ".." entries and FAT32's backup RootClus naming
// a moved directory's old first cluster: the first move sets them right.
#include <algorithm>

#include "platform/linux/drive_table.h"
#include "platform/offline/fat/fat_volume.h"

using namespace FatDisk;

namespace {

std::string PathText(const std::vector<std::wstring>& Path) {
  std::wstring joined;
  for (const std::wstring& component : Path) joined += L"\\" + component;
  return WideToUtf8(joined.empty() ? L"\\" : joined);
}

std::string Count(uint64_t Number, const char* One, const char* Many) {
  return std::to_string(Number) + " " + (Number == 1 ? One : Many);
}

}  // namespace

// Who holds each cluster, found by walking the tree from the root.
struct FatVolume::Ownership {
  static constexpr uint32_t None = 0;
  std::vector<uint32_t> OwnerOf;                 // per cluster: an index below, or None
  std::vector<std::vector<std::wstring>> Paths;  // per owner; index 0 is None
  std::vector<uint32_t> Firsts;                  // per owner, its first cluster
  // A ".." entry that does not name the parent's first cluster.
  struct DotDot {
    uint64_t Offset;
    uint32_t Parent;
    uint32_t Named;
  };
  std::vector<DotDot> DotDots;
};

void FatVolume::CheckVolume(const std::string& Mismatch) {
  Ownership owners;
  const std::string damage = WalkOwners(owners);
  if (!damage.empty()) {
    if (Mismatch.empty())
      RefuseWrites(WinError::DiskCorrupt, VolumeCondition::Damaged, damage + "; moves are refused");
    else
      RefuseWrites(WinError::DiskCorrupt, VolumeCondition::Damaged,
                   Mismatch + ", and copy 1 is damaged: " + damage +
                       "; moves are refused, reading uses copy 1");
    return;
  }
  if (!Mismatch.empty()) {
    m_Repairs.FatCopies = true;
    m_AfterRepairs.emplace_back(m_Remarks.size(),
                                Mismatch +
                                    "; copy 1 is sound, and the other copies were brought "
                                    "in step with it before the first move.");
    m_Remarks.push_back(Mismatch +
                        "; copy 1 is sound and is the one read, and the other copies "
                        "will be brought in step with it at the first move.");
  }
  NoteLeaks(owners);
  NoteStaleEntries(owners);
}

// Claims the chain of every item from the root down, directories listed as
// they are reached. Each cluster is claimed once and each directory cluster
// read once, so the walk never takes more steps than the volume has
// clusters and items. The first fault found, or "".
std::string FatVolume::WalkOwners(Ownership& Owners) {
  Owners.OwnerOf.assign(static_cast<size_t>(m_Geometry.ClusterCount) + FirstCluster,
                        Ownership::None);
  Owners.Paths.resize(1);
  Owners.Firsts.resize(1);
  struct Pending {
    FatNode Node;
    uint32_t Parent;  // what its ".." names: the parent's first cluster, 0 for the root
  };
  std::vector<Pending> pending{{Root(), 0}};
  while (!pending.empty()) {
    const Pending next = std::move(pending.back());
    pending.pop_back();
    const FatNode& node = next.Node;
    if (std::string fault = ClaimChain(Owners, node); !fault.empty()) return fault;
    if (!node.IsDirectory()) continue;
    DirectoryBytes bytes;
    if (ReadDirectory(node, bytes) != WinError::Success)
      return "the directory '" + PathText(node.Path) + "' cannot be read";
    if (!node.IsRoot) {
      if (!BeginsWithDotEntries(bytes))
        return "'" + PathText(node.Path) +
               "' is marked as a directory but does not begin with '.' and '..' entries";
      const uint32_t named = EntryCluster(&bytes.Bytes[DirEntryBytes], Type());
      if (named != next.Parent)
        Owners.DotDots.push_back({bytes.OffsetOf(DirEntryBytes), next.Parent, named});
    }
    std::vector<DirEntry> entries;
    DecodeDirectory(bytes, Type(), entries);
    for (DirEntry& entry : entries) {
      if (entry.IsDot || entry.IsDotDot) continue;
      pending.push_back({node.Child(std::move(entry)), node.IsRoot ? 0 : node.FirstCluster()});
    }
  }
  return "";
}

// Claims the clusters of one item for it, up to the end of its chain.
std::string FatVolume::ClaimChain(Ownership& Owners, const FatNode& Node) {
  const auto self = static_cast<uint32_t>(Owners.Paths.size());
  Owners.Paths.push_back(Node.Path);
  Owners.Firsts.push_back(Node.FirstCluster());
  if (Node.IsRoot && Type() != FatType::Fat32) return "";
  // The words of a fault are put together only when one is found.
  uint32_t previous = 0;
  uint32_t cluster = Node.FirstCluster();
  auto reached = [&] {
    return previous != 0
               ? "FAT entry of cluster " + std::to_string(previous) + " links to " +
                     std::to_string(cluster)
               : "the first cluster of '" + PathText(Node.Path) + "' is " + std::to_string(cluster);
  };
  while (cluster != 0) {
    if (!m_Geometry.IsDataCluster(cluster))
      return reached() + ", outside the clusters 2 to " + std::to_string(m_Geometry.LastCluster());
    const uint32_t value = m_Fat.Get(cluster);
    if (value == 0) return reached() + ", a free cluster";
    if (m_Fat.IsBad(value)) return reached() + ", a cluster marked bad";
    const uint32_t owner = Owners.OwnerOf[cluster];
    if (owner == self)
      return "the chain through cluster " + std::to_string(cluster) + " loops back on itself";
    if (owner != Ownership::None) {
      const std::string both = "cluster " + std::to_string(cluster) + " belongs to both '" +
                               PathText(Owners.Paths[owner]) + "' and '" + PathText(Node.Path) +
                               "'";
      // Two chains that run into each other in the FAT; else a directory
      // entry points into another item's chain, which the FAT alone does
      // not show.
      if (previous != 0 && cluster != Owners.Firsts[owner])
        return reached() +
               ", which another cluster links to as well (cross-linked chains): " + both;
      return both;
    }
    Owners.OwnerOf[cluster] = self;
    if (m_Fat.IsEndOfChain(value)) break;
    previous = cluster;
    cluster = value;
  }
  return "";
}

bool FatVolume::IsLeaked(const Ownership& Owners, uint32_t Cluster) const {
  if (!m_Geometry.IsDataCluster(Cluster)) return false;
  const uint32_t value = m_Fat.Get(Cluster);
  return value != 0 && !m_Fat.IsBad(value) && Owners.OwnerOf[Cluster] == Ownership::None;
}

// Counts the leaked clusters and the chains they form, for one remark: a
// chain begins where no other leaked cluster links to it, and leaked
// clusters that only link to each other in a ring are one chain more.
void FatVolume::NoteLeaks(const Ownership& Owners) {
  const uint32_t last = m_Geometry.LastCluster();
  std::vector<bool> linked(static_cast<size_t>(last) + 1, false);
  uint64_t clusters = 0;
  for (uint32_t cluster = FirstCluster; cluster <= last; cluster++) {
    if (!IsLeaked(Owners, cluster)) continue;
    clusters++;
    const uint32_t next = m_Fat.Get(cluster);
    if (m_Fat.IsLink(next) && IsLeaked(Owners, next)) linked[next] = true;
  }
  if (clusters == 0) return;
  // Each leaked cluster is visited once: from its chain's start, or as the
  // first of a ring.
  std::vector<bool> visited(static_cast<size_t>(last) + 1, false);
  auto follow = [&](uint32_t cluster) {
    while (IsLeaked(Owners, cluster) && !visited[cluster]) {
      visited[cluster] = true;
      const uint32_t next = m_Fat.Get(cluster);
      if (!m_Fat.IsLink(next)) break;
      cluster = next;
    }
  };
  uint64_t chains = 0;
  for (uint32_t cluster = FirstCluster; cluster <= last; cluster++)
    if (IsLeaked(Owners, cluster) && !linked[cluster]) {
      chains++;
      follow(cluster);
    }
  for (uint32_t cluster = FirstCluster; cluster <= last; cluster++)
    if (IsLeaked(Owners, cluster) && !visited[cluster]) {
      chains++;
      follow(cluster);
    }
  const bool one = clusters == 1;
  m_Remarks.push_back(Count(clusters, "cluster", "clusters") + " in " +
                      Count(chains, "chain", "chains") + (one ? " belongs" : " belong") +
                      " to no file (left by an interrupted move); run fsck.fat -a on the "
                      "unmounted volume to reclaim " +
                      (one ? "it." : "them."));
}

// ".." entries, and FAT32's backup RootClus, that name a leaked cluster
// where the directory's first cluster belongs: a stopped move of that
// directory left them. Anything else that differs is not ours to change.
void FatVolume::NoteStaleEntries(const Ownership& Owners) {
  for (const Ownership::DotDot& dotDot : Owners.DotDots)
    if (IsLeaked(Owners, dotDot.Named))
      m_Repairs.DotDots.emplace_back(dotDot.Offset, dotDot.Parent);
  if (Type() == FatType::Fat32 && m_Geometry.BackupBootSector != 0) {
    const uint32_t bps = m_Geometry.BytesPerSector;
    std::vector<uint8_t> boot(bps), backup(bps);
    if (m_Io->Read(0, boot) == WinError::Success &&
        m_Io->Read(static_cast<uint64_t>(m_Geometry.BackupBootSector) * bps, backup) ==
            WinError::Success) {
      auto fields = LoadStruct<FatLayout::Fat32BootSector>(backup.data());
      const uint32_t named = fields.Fat32.RootCluster;
      fields.Fat32.RootCluster = m_Geometry.RootCluster;
      StoreStruct(backup.data(), fields);
      m_Repairs.BackupRootCluster =
          named != m_Geometry.RootCluster && backup == boot && IsLeaked(Owners, named);
    }
  }
  if (m_Repairs.DotDots.empty() && !m_Repairs.BackupRootCluster) return;
  std::string stale;
  if (!m_Repairs.DotDots.empty())
    stale = Count(m_Repairs.DotDots.size(), "'..' entry", "'..' entries");
  if (m_Repairs.BackupRootCluster)
    stale += std::string(stale.empty() ? "" : " and ") + "the backup boot sector's root cluster";
  const std::string what =
      "An interrupted move left " + stale + " naming the old place of a moved directory";
  m_AfterRepairs.emplace_back(m_Remarks.size(),
                              what + "; this was set right before the first move.");
  m_Remarks.push_back(what + "; the first move sets this right.");
}
