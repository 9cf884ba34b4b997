// Plans the demo volume: checks the options, derives the geometry, makes
// up the tree of folders and files from the seed, gives every item its 8.3
// name and every directory its size, and allocates the clusters, with the
// chosen items cut into pieces among the others.
#include "demo/demo_plan.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "base/win_errors.h"

namespace Demo {
namespace {

using namespace FatLayout;

constexpr uint64_t FatEntryBytes = Fat32EntryBytes;
constexpr uint32_t MinClusterBytes = 512;
constexpr uint32_t MaxClusterBytes = 32768;
// Kept well below what FAT32 can address, so that the FAT held in memory
// stays small.
constexpr uint64_t MaxTotalBytes = 32ull << 30;
constexpr uint32_t MaxFileCount = 200000;
constexpr uint32_t MaxDirectoryCount = 10000;
constexpr uint64_t MaxDirectoryEntries = 65536;  // a FAT directory is at most 2 MiB

// Layout choices.
constexpr uint32_t MaxPieces = 8;  // pieces of one fragmented item
constexpr uint32_t MinFragmentedDirClusters = 3;
constexpr uint32_t GapChance = 12;  // one extent in this many is followed by a hole
constexpr uint32_t MaxGapClusters = 16;
constexpr uint32_t MaxPieceDelay = 4;    // extents between two pieces, at most
constexpr uint32_t PlainNameEvery = 16;  // files with a plain 8.3 name

// SplitMix64: a fixed sequence for a seed on every compiler and library,
// which the standard distributions do not promise.
class DemoRandom {
 public:
  explicit DemoRandom(uint64_t Seed) : m_state(Seed) {}
  uint64_t Next() {
    uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint64_t Below(uint64_t Limit) { return Limit == 0 ? 0 : Next() % Limit; }

 private:
  uint64_t m_state;
};

uint32_t Fail(std::string& Why, uint32_t Code, const std::string& Text) {
  Why = Text;
  return Code;
}

uint32_t CheckOptions(const DemoImageOptions& Options, std::string& Why) {
  const uint32_t cluster = Options.BytesPerCluster;
  if (cluster < MinClusterBytes || cluster > MaxClusterBytes || (cluster & (cluster - 1)) != 0)
    return Fail(Why, WinError::InvalidParameter,
                "cluster size " + std::to_string(cluster) +
                    " is not a power of two from 512 to 32768 bytes");
  if (Options.TotalBytes % BytesPerSector != 0 || Options.TotalBytes > MaxTotalBytes)
    return Fail(Why, WinError::InvalidParameter,
                "image size " + std::to_string(Options.TotalBytes) +
                    " is not a multiple of 512 bytes up to 32 GiB");
  if (Options.FileCount > MaxFileCount || Options.DirectoryCount > MaxDirectoryCount)
    return Fail(Why, WinError::InvalidParameter,
                "at most 200000 files and 10000 folders can be generated");
  if (uint64_t{Options.FragmentedFileCount} + Options.EmptyFileCount > Options.FileCount)
    return Fail(Why, WinError::InvalidParameter,
                "more fragmented and empty files asked for than files");
  if (Options.FragmentedDirectoryCount > Options.DirectoryCount)
    return Fail(Why, WinError::InvalidParameter, "more fragmented folders asked for than folders");
  return WinError::Success;
}

uint32_t ComputeGeometry(const DemoImageOptions& Options, Geometry& Geo, std::string& Why) {
  Geo.BytesPerCluster = Options.BytesPerCluster;
  Geo.SectorsPerCluster = Options.BytesPerCluster / BytesPerSector;
  Geo.TotalSectors = Options.TotalBytes / BytesPerSector;
  const uint64_t afterReserved =
      Geo.TotalSectors > ReservedSectors ? Geo.TotalSectors - ReservedSectors : 0;
  // Sized for every sector being a cluster, so the FAT is never too short.
  const uint64_t estimate = afterReserved / Geo.SectorsPerCluster + FirstDataCluster;
  Geo.FatSectors = (estimate * FatEntryBytes + BytesPerSector - 1) / BytesPerSector;
  Geo.FirstDataSector = ReservedSectors + NumberOfFats * Geo.FatSectors;
  if (Geo.TotalSectors > Geo.FirstDataSector)
    Geo.Clusters = (Geo.TotalSectors - Geo.FirstDataSector) / Geo.SectorsPerCluster;
  if (Geo.Clusters < Fat16ClusterLimit) {
    const uint64_t needMiB =
        (Fat16ClusterLimit * (Options.BytesPerCluster + 2 * FatEntryBytes)) / (1 << 20) + 1;
    return Fail(Why, WinError::InvalidParameter,
                "an image of " + std::to_string(Options.TotalBytes) + " bytes holds " +
                    std::to_string(Geo.Clusters) + " clusters of " +
                    std::to_string(Options.BytesPerCluster) +
                    " bytes; FAT32 needs at least 65525 (an image of about " +
                    std::to_string(needMiB) + " MiB or more)");
  }
  return WinError::Success;
}

// ---------------------------------------------------------------------------
// Names.

constexpr const char* DirectoryWords[] = {"Projects", "Holiday photos", "Music",   "Old backups",
                                          "Letters",  "Tax papers",     "Recipes", "School work",
                                          "Games",    "Drivers"};
constexpr const char* FileWords[] = {
    "Quarterly report",
    "holiday photo",
    "Budget",
    "meeting notes",
    "Invoice",
    "draft",
    "Backup copy",
    "song",
    "Letter to Anna",
    "Tax return",
    "scan",
    "Thesis chapter",
    "[old] settings",
    "a+b results",
    "Lunch, menu",
    "A rather long file name that needs several long name entries"};
constexpr const char* Extensions[] = {"txt", "docx", "jpg", "mp3",  "pdf", "xlsx",
                                      "bin", "log",  "c",   "jpeg", "html"};

std::string DirectoryName(uint32_t Index, DemoRandom& Random) {
  const char* word = DirectoryWords[Random.Below(std::size(DirectoryWords))];
  char number[16];
  snprintf(number, sizeof(number), " %02u", Index);
  return word + std::string(number);
}

std::string FileName(uint32_t Number, DemoRandom& Random) {
  char text[32];
  if (Number % PlainNameEvery == 0) {
    snprintf(text, sizeof(text), "F%07u.DAT", Number);
    return text;
  }
  const char* word = FileWords[Random.Below(std::size(FileWords))];
  snprintf(text, sizeof(text), " %04u.", Number);
  return word + std::string(text) + Extensions[Random.Below(std::size(Extensions))];
}

bool IsShortNameChar(char C) {
  if ((C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9')) return true;
  return C != 0 && strchr("$%'-_@~`!(){}^#&", C) != nullptr;
}

// The 8.3 form of a name that is one already: upper case, valid characters,
// at most 8 + 3 of them. False when it needs a long name.
bool AsPlainShortName(const std::string& Name, ShortName& Out) {
  const size_t dot = Name.find('.');
  const std::string base = Name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : Name.substr(dot + 1);
  if (base.empty() || base.size() > ShortBaseLength || ext.size() > ShortExtensionLength)
    return false;
  if (dot != std::string::npos && ext.empty()) return false;
  for (char c : base + ext)
    if (!IsShortNameChar(c)) return false;
  Out.fill(NamePadding);
  std::copy(base.begin(), base.end(), Out.begin());
  std::copy(ext.begin(), ext.end(), Out.begin() + ShortBaseLength);
  return true;
}

// Upper case, spaces and dots dropped, other characters 8.3 cannot hold
// turned into '_'.
std::string ShortNamePart(const std::string& Text, size_t Width) {
  std::string part;
  for (char c : Text) {
    if (part.size() == Width) break;
    if (c == ' ' || c == '.') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    part.push_back(IsShortNameChar(c) ? c : '_');
  }
  return part;
}

// A "BASIS~N.EXT" alias not yet used in the directory; NextTail remembers
// the numbers taken for each basis.
ShortName MakeAlias(const std::string& Name, std::set<ShortName>& Used,
                    std::map<std::string, uint32_t>& NextTail) {
  const size_t dot = Name.rfind('.');
  const bool hasExt = dot != std::string::npos && dot > 0;
  std::string basis = ShortNamePart(hasExt ? Name.substr(0, dot) : Name, ShortBaseLength);
  const std::string ext = hasExt ? ShortNamePart(Name.substr(dot + 1), ShortExtensionLength) : "";
  if (basis.empty()) basis = "_";
  uint32_t& tail = NextTail[basis + "." + ext];
  for (;;) {
    const std::string suffix = "~" + std::to_string(++tail);
    const std::string head = basis.substr(0, ShortBaseLength - suffix.size()) + suffix;
    ShortName alias;
    alias.fill(NamePadding);
    std::copy(head.begin(), head.end(), alias.begin());
    std::copy(ext.begin(), ext.end(), alias.begin() + ShortBaseLength);
    if (Used.insert(alias).second) return alias;
  }
}

// Gives every child of each directory its short name and the directory its
// size in bytes; false when a directory has more entries than FAT allows.
bool NameChildren(Volume& Vol, std::string& Why) {
  for (Node& dir : Vol.Nodes) {
    if (!dir.Directory) continue;
    std::set<ShortName> used;
    std::map<std::string, uint32_t> nextTail;
    for (uint32_t child : dir.Children) {  // plain names first: aliases never take them
      Node& item = Vol.Nodes[child];
      if (AsPlainShortName(item.LongName, item.Short)) used.insert(item.Short);
    }
    // The root holds the volume label; the others "." and "..".
    uint64_t entries = &dir == &Vol.Nodes[0] ? 1 : 2;
    for (uint32_t child : dir.Children) {
      Node& item = Vol.Nodes[child];
      ShortName plain;
      item.NeedsLongName = !AsPlainShortName(item.LongName, plain);
      if (item.NeedsLongName) item.Short = MakeAlias(item.LongName, used, nextTail);
      entries += 1 + LongNameEntries(item);
    }
    if (entries > MaxDirectoryEntries) {
      Why = "folder \"" + dir.LongName + "\" would hold " + std::to_string(entries) +
            " entries; FAT allows 65536";
      return false;
    }
    dir.Bytes = entries * DirEntrySize;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The tree of folders and files.

// Picks Count distinct numbers below Limit (a partial Fisher-Yates shuffle).
std::vector<uint32_t> PickDistinct(uint32_t Limit, uint32_t Count, DemoRandom& Random) {
  std::vector<uint32_t> all(Limit);
  for (uint32_t i = 0; i < Limit; i++) all[i] = i;
  for (uint32_t i = 0; i < Count && i < Limit; i++)
    std::swap(all[i], all[i + Random.Below(Limit - i)]);
  all.resize(std::min(Count, Limit));
  return all;
}

constexpr uint32_t MaxDepth = 6;
constexpr uint32_t ChainedDirectories = 4;  // the first folders nest in each other

void AddDirectories(Volume& Vol, const DemoImageOptions& Options, DemoRandom& Random) {
  for (uint32_t i = 1; i <= Options.DirectoryCount; i++) {
    uint32_t parent = i <= ChainedDirectories ? i - 1 : static_cast<uint32_t>(Random.Below(i));
    if (Vol.Nodes[parent].Depth >= MaxDepth) parent = 0;
    Node dir;
    dir.Directory = true;
    dir.Parent = parent;
    dir.Depth = Vol.Nodes[parent].Depth + 1;
    dir.LongName = DirectoryName(i, Random);
    Vol.Nodes[parent].Children.push_back(i);
    Vol.Nodes.push_back(std::move(dir));
  }
  for (uint32_t pick :
       PickDistinct(Options.DirectoryCount, Options.FragmentedDirectoryCount, Random))
    Vol.Nodes[pick + 1].WantFragmented = true;
}

// Sizes in bytes: fragmented files have 2 to 32 clusters; the others are
// mostly small with a few large ones.
uint64_t FileSize(bool Fragmented, uint64_t Cluster, DemoRandom& Random) {
  if (Fragmented) {
    const uint64_t clusters = 2 + Random.Below(31);
    return (clusters - 1) * Cluster + 1 + Random.Below(Cluster);
  }
  const uint64_t roll = Random.Below(100);
  const uint64_t most = roll < 70 ? 4 : roll < 95 ? 32 : 256;
  return 1 + Random.Below(most * Cluster);
}

void AddFiles(Volume& Vol, const DemoImageOptions& Options, DemoRandom& Random) {
  const uint32_t first = static_cast<uint32_t>(Vol.Nodes.size());
  std::vector<uint32_t> picks =
      PickDistinct(Options.FileCount, Options.FragmentedFileCount + Options.EmptyFileCount, Random);
  std::vector<uint8_t> kind(Options.FileCount, 0);  // 0 plain, 1 fragmented, 2 empty
  for (size_t i = 0; i < picks.size(); i++)
    kind[picks[i]] = i < Options.FragmentedFileCount ? 1 : 2;
  for (uint32_t i = 0; i < Options.FileCount; i++) {
    Node file;
    file.Number = i + 1;
    file.Parent = static_cast<uint32_t>(Random.Below(Options.DirectoryCount + 1));
    file.LongName = FileName(file.Number, Random);
    file.WantFragmented = kind[i] == 1;
    file.Bytes = kind[i] == 2 ? 0 : FileSize(kind[i] == 1, Vol.Geo.BytesPerCluster, Random);
    Vol.Nodes[file.Parent].Children.push_back(first + i);
    Vol.Nodes.push_back(std::move(file));
  }
}

// ---------------------------------------------------------------------------
// Cluster allocation. Items are laid out one after the other from the start
// of the data area, with a hole now and then. A fragmented item is cut into
// pieces: the first is placed at once, the others a few extents later, so
// that other items' clusters lie between them.

class Allocator {
 public:
  Allocator(Volume& Vol, DemoRandom& Random)
      : m_vol(Vol), m_random(Random), m_lastEnd(Vol.Nodes.size(), 0) {}

  bool PlaceRoot() { return Place(0, ClustersOf(0)); }

  bool Schedule(uint32_t Index) {
    const uint64_t clusters = ClustersOf(Index);
    if (clusters == 0) return true;
    if (!m_vol.Nodes[Index].WantFragmented || clusters < 2) return Place(Index, clusters);
    const uint64_t pieces = 2 + m_random.Below(std::min<uint64_t>(clusters, MaxPieces) - 1);
    uint64_t due = m_placed;
    for (uint64_t i = 1; i < pieces; i++) {
      due += 1 + m_random.Below(MaxPieceDelay);
      m_pending.push_back({Index, clusters / pieces, due});
    }
    return Place(Index, clusters - (pieces - 1) * (clusters / pieces)) && PlaceDue();
  }

  bool Finish() {
    for (const Pending& piece : m_pending)
      if (!Place(piece.Index, piece.Clusters)) return false;
    m_pending.clear();
    return true;
  }

 private:
  struct Pending {
    uint32_t Index;
    uint64_t Clusters;
    uint64_t Due;
  };

  uint64_t ClustersOf(uint32_t Index) const {
    const Node& item = m_vol.Nodes[Index];
    const uint64_t cluster = m_vol.Geo.BytesPerCluster;
    uint64_t clusters = (item.Bytes + cluster - 1) / cluster;
    if (item.Directory) clusters = std::max<uint64_t>(clusters, 1);
    if (item.Directory && item.WantFragmented)
      clusters = std::max<uint64_t>(clusters, MinFragmentedDirClusters);
    return clusters;
  }

  bool PlaceDue() {
    for (size_t i = 0; i < m_pending.size();) {
      if (m_pending[i].Due > m_placed) {
        i++;
        continue;
      }
      const Pending piece = m_pending[i];
      m_pending.erase(m_pending.begin() + static_cast<ptrdiff_t>(i));
      if (!Place(piece.Index, piece.Clusters)) return false;
      i = 0;
    }
    return true;
  }

  bool Place(uint32_t Index, uint64_t Clusters) {
    if (m_lastEnd[Index] == m_cursor && m_cursor != 0) m_cursor++;  // keep pieces apart
    if (m_cursor == 0) m_cursor = RootCluster;
    if (m_cursor + Clusters > m_vol.Geo.Clusters + FirstDataCluster) return false;
    std::vector<uint32_t>& chain = m_vol.Nodes[Index].Chain;
    for (uint64_t i = 0; i < Clusters; i++) chain.push_back(static_cast<uint32_t>(m_cursor + i));
    m_cursor += Clusters;
    m_lastEnd[Index] = m_cursor;
    m_placed++;
    if (Index != 0 && m_random.Below(GapChance) == 0)
      m_cursor += 1 + m_random.Below(MaxGapClusters);
    return true;
  }

  Volume& m_vol;
  DemoRandom& m_random;
  std::vector<uint64_t> m_lastEnd;  // cluster after each item's last piece
  std::vector<Pending> m_pending;
  uint64_t m_cursor = 0;
  uint64_t m_placed = 0;
};

// Each folder comes before its own files, so that the pieces of a
// fragmented folder end up among them.
bool ScheduleTree(Volume& Vol, Allocator& Alloc, uint32_t Dir) {
  if (Dir != 0 && !Alloc.Schedule(Dir)) return false;
  for (uint32_t child : Vol.Nodes[Dir].Children)
    if (!Vol.Nodes[child].Directory && !Alloc.Schedule(child)) return false;
  for (uint32_t child : Vol.Nodes[Dir].Children)
    if (Vol.Nodes[child].Directory && !ScheduleTree(Vol, Alloc, child)) return false;
  return true;
}

void CollectPlan(const Volume& Vol, uint32_t Dir, const std::string& Prefix,
                 std::vector<DemoItemPlan>& Items) {
  for (uint32_t child : Vol.Nodes[Dir].Children) {
    const Node& item = Vol.Nodes[child];
    DemoItemPlan plan;
    plan.Path = Prefix + item.LongName;
    plan.Directory = item.Directory;
    plan.Bytes = item.Directory ? 0 : item.Bytes;
    plan.Number = item.Number;
    plan.Fragmented = item.WantFragmented;
    Items.push_back(plan);
    if (item.Directory) CollectPlan(Vol, child, plan.Path + "/", Items);
  }
}

}  // namespace

uint32_t PlanVolume(const DemoImageOptions& Options, Volume& Vol, std::string& Why) {
  uint32_t code = CheckOptions(Options, Why);
  if (code == WinError::Success) code = ComputeGeometry(Options, Vol.Geo, Why);
  if (code != WinError::Success) return code;
  Vol.Seed = Options.Seed;
  DemoRandom random(Options.Seed);
  Vol.Nodes.assign(1, Node{});
  Vol.Nodes[0].Directory = true;
  AddDirectories(Vol, Options, random);
  AddFiles(Vol, Options, random);
  if (!NameChildren(Vol, Why)) return WinError::InvalidParameter;
  Allocator alloc(Vol, random);
  if (!alloc.PlaceRoot() || !ScheduleTree(Vol, alloc, 0) || !alloc.Finish())
    return Fail(Why, WinError::DiskFull,
                "the files and folders do not fit in an image of " +
                    std::to_string(Options.TotalBytes) +
                    " bytes; make it larger or ask for fewer "
                    "files");
  return WinError::Success;
}

size_t LongNameEntries(const Node& Item) {
  return Item.NeedsLongName ? (Item.LongName.size() + LongCharsPerPart - 1) / LongCharsPerPart : 0;
}

uint32_t VolumeId(uint64_t Seed) {
  DemoRandom random(Seed ^ 0x4B4F5256414E45ull);  // "KORVANE"
  return static_cast<uint32_t>(random.Next());
}

uint64_t UsedClusters(const Volume& Vol) {
  uint64_t used = 0;
  for (const Node& item : Vol.Nodes) used += item.Chain.size();
  return used;
}

void Summarize(const Volume& Vol, DemoImageSummary& Summary) {
  Summary = DemoImageSummary{};
  Summary.BytesPerCluster = Vol.Geo.BytesPerCluster;
  Summary.TotalClusters = Vol.Geo.Clusters;
  Summary.UsedClusters = UsedClusters(Vol);
  Summary.FreeClusters = Vol.Geo.Clusters - Summary.UsedClusters;
  for (size_t i = 1; i < Vol.Nodes.size(); i++) {
    const Node& item = Vol.Nodes[i];
    bool fragmented = false;
    for (size_t c = 1; c < item.Chain.size(); c++)
      fragmented |= item.Chain[c] != item.Chain[c - 1] + 1;
    (item.Directory ? Summary.Directories : Summary.Files)++;
    if (!fragmented) continue;
    (item.Directory ? Summary.FragmentedDirectories : Summary.FragmentedFiles)++;
    (item.Directory ? Summary.FragmentedDirectoryClusters : Summary.FragmentedFileClusters) +=
        item.Chain.size();
  }
}

void CollectItems(const Volume& Vol, std::vector<DemoItemPlan>& Items) {
  CollectPlan(Vol, 0, "", Items);
}

}  // namespace Demo

std::string DemoFileContent(uint64_t Seed, uint32_t Number, uint64_t Bytes) {
  Demo::DemoRandom random(Seed ^ (uint64_t{Number} * 0xD1B54A32D192ED03ull));
  std::string content(Bytes, '\0');
  for (uint64_t i = 0; i < Bytes; i += 8) {
    const uint64_t word = random.Next();
    for (uint64_t j = 0; j < 8 && i + j < Bytes; j++)
      content[i + j] = static_cast<char>(word >> (8 * j));
  }
  return content;
}
