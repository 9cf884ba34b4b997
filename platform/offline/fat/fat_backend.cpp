/*
 * Connects FatVolume to the OfflineBackend template by supplying a structure of static functions
 * and instantiating the template with it. Functions that take a path look it up in the volume
 * first, hand back the code of a failed lookup, and only then ask for contents, extents, times or
 * a move. The functions keep no state of their own: what lasts between calls is the volume, a
 * folder's node or an item's path.
 */
#include "platform/offline/fat/fat_backend.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "platform/offline/fat/fat_volume.h"
#include "platform/offline/offline_backend_members.h"

using namespace FatDisk;

namespace {

constexpr std::array<std::string_view, 5> FatFileSystemNames = {"vfat", "fat12", "fat16", "fat32",
                                                                "msdos"};

bool MatchesPattern(std::wstring_view Name, std::wstring_view Pattern) {
  return MatchesWildcard(Name, Pattern, FoldCase);
}

FindData FindDataOf(const FatNode& Node) {
  FindData data;
  data.Attributes = Node.Entry.Attributes;
  // A directory reports size 0 whatever the size field of its entry holds.
  data.Size = Node.IsDirectory() ? 0 : Node.Entry.Size;
  data.Times = Node.Entry.Times();
  data.FileName = Node.Entry.Name;
  data.AlternateFileName = Node.Alias();
  return data;
}

}  // namespace

// A FatVolume behind the shared backend shape. An item handle holds the
// item's path and each call looks it up again.
struct FatTraits {
  using Volume = FatVolume;
  using Item = std::vector<std::wstring>;
  using Folder = FatNode;
  using Components = VolumeBackend::Components;
  // The notice stays what opening the source said.
  static VolumeStatus Status(const FatVolume& Volume) {
    return VolumeStatus{Volume.Condition(), Volume.WriteRefusal(), false, Volume.Remarks()};
  }
  static constexpr bool HasNtfsVolumeData = false;

  static bool IsFileSystemName(const std::string& Name) {
    return std::any_of(FatFileSystemNames.begin(), FatFileSystemNames.end(),
                       [&](std::string_view fat) { return SameFileSystemName(Name, fat); });
  }

  // A boot sector that is FAT, possibly damaged.
  static bool HasBootSector(SectorIo& Io) {
    // A source shorter than a boot sector is read only as far as it goes. The minimum is taken in
    // 64 bits before narrowing; with a 32-bit size_t, casting a 4 GiB size first would give 0.
    std::vector<uint8_t> boot(
        static_cast<size_t>(std::min<uint64_t>(Io.Size(), Boot::SectorBytes)));
    if (Io.Read(0, boot) != WinError::Success) return false;
    Geometry geometry;
    std::string why;
    const uint32_t error = ParseBootSector(boot, Io.Size(), geometry, why);
    // Corruption still counts as FAT, so a damaged volume is recognised here; other errors mean
    // no. The geometry and the reason are dropped.
    return error == WinError::Success || error == WinError::DiskCorrupt;
  }

  // Io is taken by value, so the caller has given up the source even when opening fails.
  static uint32_t Open(std::unique_ptr<SectorIo> Io, const std::string&,
                       std::unique_ptr<FatVolume>& Opened, std::string& Why) {
    return FatVolume::Open(std::move(Io), Opened, Why);
  }

  static uint32_t FreeClusters(FatVolume& Volume, uint64_t& Count) {
    Count = Volume.FreeClusters();
    return WinError::Success;
  }

  static uint32_t OpenItem(FatVolume& Volume, const Components& Path, OpenKind Kind, Item& Opened) {
    FatNode node;
    const uint32_t error = Volume.Lookup(Path, node);
    if (error != WinError::Success) return error;
    // Without backup semantics Windows refuses to open a directory.
    if (node.IsDirectory() && Kind == OpenKind::File) return WinError::AccessDenied;
    // Only the path is kept: a node stored here could still describe the clusters from before a
    // later move.
    Opened = node.Path;
    return WinError::Success;
  }

  static uint32_t ReadHead(FatVolume& Volume, const Components& Path, std::span<uint8_t> Buffer,
                           uint32_t& BytesRead) {
    FatNode node;
    const uint32_t error = Volume.Lookup(Path, node);
    if (error != WinError::Success) return error;
    if (node.IsDirectory()) return WinError::AccessDenied;
    return Volume.ReadContent(node, 0, Buffer, BytesRead);
  }

  // A missing item and a file in the folder's place both become PathNotFound, while other lookup
  // errors pass through unchanged. Found is examined only after a successful lookup.
  static uint32_t OpenFolder(FatVolume& Volume, const Components& Path, FatNode& Found) {
    const uint32_t error = Volume.Lookup(Path, Found);
    if (error == WinError::FileNotFound || (error == WinError::Success && !Found.IsDirectory()))
      return WinError::PathNotFound;
    return error;
  }

  // Answers from the node OpenFolder filled, without a new lookup, so the times are those of that
  // moment.
  static uint32_t FolderTimes(FatVolume&, const FatNode& Found, FileTimes& Times) {
    Times = Found.Entry.Times();
    return WinError::Success;
  }

  // The entries whose long or 8.3 name matches Pattern.
  static uint32_t ListMatches(FatVolume& Volume, const FatNode& Found, const std::wstring& Pattern,
                              std::vector<FindData>& Matches) {
    std::vector<FatNode> children;
    const uint32_t error = Volume.List(Found, children);
    if (error != WinError::Success) return error;
    // One test covers both names, so an entry matching by both is added once. Matches is appended
    // to, and finding nothing is still Success: the caller has to check for an empty list.
    for (const FatNode& child : children)
      if (MatchesPattern(child.Entry.Name, Pattern) ||
          MatchesPattern(child.Entry.ShortName, Pattern))
        Matches.push_back(FindDataOf(child));
    return WinError::Success;
  }

  static uint32_t Bitmap(FatVolume& Volume, uint64_t FirstLcn, uint64_t Count,
                         std::span<uint8_t> Bits) {
    Volume.Bitmap(FirstLcn, Count, Bits);
    return WinError::Success;
  }

  static uint32_t Extents(FatVolume& Volume, const Item& Path, std::vector<RetrievalExtent>& All) {
    FatNode node;
    const uint32_t error = Volume.Lookup(Path, node);
    return error == WinError::Success ? Volume.Extents(node, All) : error;
  }

  // Inside the body, Times means the output parameter, which hides the function's own name. It
  // stays untouched when the lookup fails.
  static uint32_t Times(FatVolume& Volume, const Item& Path, FileTimes& Times) {
    FatNode node;
    const uint32_t error = Volume.Lookup(Path, node);
    if (error == WinError::Success) Times = node.Entry.Times();
    return error;
  }

  // The fresh lookup matters when a file is moved in several calls, since each must start from the
  // entry as the previous one left it.
  static uint32_t Move(FatVolume& Volume, const Item& Path, uint64_t StartingVcn,
                       uint64_t StartingLcn, uint32_t ClusterCount) {
    FatNode node;
    const uint32_t error = Volume.Lookup(Path, node);
    if (error != WinError::Success) return error;
    return Volume.MoveClusters(node, StartingVcn, StartingLcn, ClusterCount);
  }
};

// Generates the backend's member functions here, where their definitions are included; a mismatch
// between FatTraits and what they use shows up as a compile error at this point.
template class OfflineBackend<FatTraits>;
