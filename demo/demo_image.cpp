// Lays out and writes the demo FAT32 volume. The layout is decided in memory
// first (names, short aliases, sizes, every cluster chain), so that bad
// options or a volume too small are refused before anything touches the
// disk; then the reserved sectors, both FATs, the directories and the files
// are written with positioned writes into a sparse temporary file that is
// renamed over the target at the end.
#include "demo/demo_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <new>
#include <set>

#include "engine/scanners/fat_layout.h"
#include "base/win_errors.h"

namespace {

using namespace FatLayout;

// Volume geometry.
constexpr uint64_t BytesPerSector = 512;
constexpr uint64_t ReservedSectors = 32;
constexpr uint64_t NumberOfFats = 2;
constexpr uint64_t FsInfoSector = 1;
constexpr uint64_t BackupBootSector = 6;
constexpr uint64_t BackupFsInfoSector = BackupBootSector + FsInfoSector;
constexpr uint32_t RootCluster = 2;
constexpr uint64_t FatEntryBytes = 4;
constexpr uint32_t MinClusterBytes = 512;
constexpr uint32_t MaxClusterBytes = 32768;
// Kept well below what FAT32 can address, so that the FAT held in memory
// stays small.
constexpr uint64_t MaxTotalBytes = 32ull << 30;
constexpr uint32_t MaxFileCount = 200000;
constexpr uint32_t MaxDirectoryCount = 10000;
constexpr uint64_t MaxDirectoryEntries = 65536;  // a FAT directory is at most 2 MiB

// Boot sector values.
constexpr uint8_t JumpDisplacement = 0x58;  // to the boot code at 0x5A
constexpr size_t BootCodeOffset = 0x05A;
// int 18h (no bootable disk: try the next device), then wait forever.
constexpr std::array<uint8_t, 4> BootCode = {0xCD, 0x18, 0xEB, 0xFE};
constexpr char OemName[] = "KORVANE ";
constexpr char VolumeLabel[] = "KORVANEDEMO";
constexpr char FileSystemType[] = "FAT32   ";
constexpr uint8_t MediaFixedDisk = 0xF8;
constexpr uint16_t SectorsPerTrack = 32;
constexpr uint16_t NumberOfHeads = 64;
constexpr uint8_t DriveNumberHardDisk = 0x80;
constexpr uint8_t ExtendedBootSignature = 0x29;

// FSInfo sector.
constexpr size_t FsInfoLeadSignatureOffset = 0x000;
constexpr size_t FsInfoStructSignatureOffset = 0x1E4;
constexpr size_t FsInfoFreeCountOffset = 0x1E8;
constexpr size_t FsInfoNextFreeOffset = 0x1EC;
constexpr size_t FsInfoTrailSignatureOffset = 0x1FC;
constexpr uint32_t FsInfoLeadSignature = 0x41615252;
constexpr uint32_t FsInfoStructSignature = 0x61417272;
constexpr uint32_t FsInfoTrailSignature = 0xAA550000;
constexpr uint32_t FsInfoUnknown = 0xFFFFFFFF;

// FAT entries 0 and 1, and the end of a chain.
constexpr uint32_t FatEntryZero = 0x0FFFFF00 | MediaFixedDisk;
constexpr uint32_t FatEntryOne = 0x0FFFFFFF;  // clean unmount, no disk errors
constexpr uint32_t FatEndOfChain = 0x0FFFFFFF;

// Directory entries.
constexpr uint8_t AttributeArchive = 0x20;
constexpr size_t LongAttributesOffset = DirAttributesOffset;
constexpr size_t LongTypeOffset = 0x0C;
constexpr size_t LongClusterOffset = 0x1A;
constexpr uint16_t LongNameEnd = 0x0000;
constexpr uint16_t LongNamePad = 0xFFFF;
constexpr std::array<uint8_t, DirShortNameWidth> DotName = {'.', ' ', ' ', ' ', ' ', ' ',
                                                            ' ', ' ', ' ', ' ', ' '};
constexpr std::array<uint8_t, DirShortNameWidth> DotDotName = {'.', '.', ' ', ' ', ' ', ' ',
                                                               ' ', ' ', ' ', ' ', ' '};
// Every time stamp: 2024-03-15 10:30:00.
constexpr uint16_t FixedDosDate = ((2024 - 1980) << 9) | (3 << 5) | 15;
constexpr uint16_t FixedDosTime = (10 << 11) | (30 << 5) | 0;

// Layout choices.
constexpr uint32_t MaxPieces = 8;  // pieces of one fragmented item
constexpr uint32_t MinFragmentedDirClusters = 3;
constexpr uint32_t GapChance = 12;  // one extent in this many is followed by a hole
constexpr uint32_t MaxGapClusters = 16;
constexpr uint32_t MaxPieceDelay = 4;    // extents between two pieces, at most
constexpr uint32_t PlainNameEvery = 16;  // files with a plain 8.3 name

using ShortName = std::array<uint8_t, DirShortNameWidth>;

void StoreLe16(uint8_t* Bytes, uint16_t Value) {
  Bytes[0] = static_cast<uint8_t>(Value);
  Bytes[1] = static_cast<uint8_t>(Value >> 8);
}

void StoreLe32(uint8_t* Bytes, uint32_t Value) {
  for (int i = 0; i < 4; i++) Bytes[i] = static_cast<uint8_t>(Value >> (8 * i));
}

void StoreText(uint8_t* Bytes, const char* Text, size_t Width) { memcpy(Bytes, Text, Width); }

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

struct Geometry {
  uint64_t TotalSectors = 0;
  uint64_t SectorsPerCluster = 0;
  uint64_t BytesPerCluster = 0;
  uint64_t FatSectors = 0;
  uint64_t FirstDataSector = 0;
  uint64_t Clusters = 0;  // data clusters, numbered from 2
};

struct Node {
  std::string LongName;
  ShortName Short{};
  bool NeedsLongName = false;
  bool Directory = false;
  bool WantFragmented = false;
  uint32_t Parent = 0;
  uint32_t Depth = 0;
  uint32_t Number = 0;
  uint64_t Bytes = 0;  // files: their size; directories: their entries
  std::vector<uint32_t> Children;
  std::vector<uint32_t> Chain;
};

// The whole volume as laid out in memory. Node 0 is the root directory.
struct Volume {
  Geometry Geo;
  std::vector<Node> Nodes;
  uint64_t Seed = 0;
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
  if (base.empty() || base.size() > DirNameWidth || ext.size() > DirExtensionWidth) return false;
  if (dot != std::string::npos && ext.empty()) return false;
  for (char c : base + ext)
    if (!IsShortNameChar(c)) return false;
  Out.fill(NamePadding);
  std::copy(base.begin(), base.end(), Out.begin());
  std::copy(ext.begin(), ext.end(), Out.begin() + DirNameWidth);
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
  std::string basis = ShortNamePart(hasExt ? Name.substr(0, dot) : Name, DirNameWidth);
  const std::string ext = hasExt ? ShortNamePart(Name.substr(dot + 1), DirExtensionWidth) : "";
  if (basis.empty()) basis = "_";
  uint32_t& tail = NextTail[basis + "." + ext];
  for (;;) {
    const std::string suffix = "~" + std::to_string(++tail);
    const std::string head = basis.substr(0, DirNameWidth - suffix.size()) + suffix;
    ShortName alias;
    alias.fill(NamePadding);
    std::copy(head.begin(), head.end(), alias.begin());
    std::copy(ext.begin(), ext.end(), alias.begin() + DirNameWidth);
    if (Used.insert(alias).second) return alias;
  }
}

size_t LongNameEntries(const Node& Item) {
  return Item.NeedsLongName ? (Item.LongName.size() + LongCharsPerPart - 1) / LongCharsPerPart : 0;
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

uint32_t LayOut(const DemoImageOptions& Options, Volume& Vol, std::string& Why) {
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

// ---------------------------------------------------------------------------
// Reserved sectors and the FAT.

uint32_t VolumeId(uint64_t Seed) {
  DemoRandom random(Seed ^ 0x4B4F5256414E45ull);  // "KORVANE"
  return static_cast<uint32_t>(random.Next());
}

std::vector<uint8_t> BootSector(const Volume& Vol) {
  const Geometry& geo = Vol.Geo;
  std::vector<uint8_t> sector(BytesPerSector, 0);
  uint8_t* s = sector.data();
  s[JumpOffset] = JumpShort;
  s[JumpOffset + 1] = JumpDisplacement;
  s[JumpNopOffset] = JumpNop;
  StoreText(s + OemNameOffset, OemName, OemNameWidth);
  StoreLe16(s + BytesPerSectorOffset, static_cast<uint16_t>(BytesPerSector));
  s[SectorsPerClusterOffset] = static_cast<uint8_t>(geo.SectorsPerCluster);
  StoreLe16(s + ReservedSectorsOffset, static_cast<uint16_t>(ReservedSectors));
  s[NumberFatsOffset] = static_cast<uint8_t>(NumberOfFats);
  s[MediaTypeOffset] = MediaFixedDisk;
  StoreLe16(s + SectorsPerTrackOffset, SectorsPerTrack);
  StoreLe16(s + NumberOfHeadsOffset, NumberOfHeads);
  StoreLe32(s + TotalSectors32Offset, static_cast<uint32_t>(geo.TotalSectors));
  StoreLe32(s + Fat32FatSizeOffset, static_cast<uint32_t>(geo.FatSectors));
  StoreLe32(s + Fat32RootClusterOffset, RootCluster);
  StoreLe16(s + Fat32FsInfoOffset, static_cast<uint16_t>(FsInfoSector));
  StoreLe16(s + Fat32BackupBootOffset, static_cast<uint16_t>(BackupBootSector));
  s[Fat32DriveNumberOffset] = DriveNumberHardDisk;
  s[Fat32BootSignatureOffset] = ExtendedBootSignature;
  StoreLe32(s + Fat32VolumeIdOffset, VolumeId(Vol.Seed));
  StoreText(s + Fat32VolumeLabelOffset, VolumeLabel, VolumeLabelWidth);
  StoreText(s + Fat32FileSystemTypeOffset, FileSystemType, FileSystemTypeWidth);
  std::copy(BootCode.begin(), BootCode.end(), s + BootCodeOffset);
  StoreLe16(s + SignatureOffset, BootSignature);
  return sector;
}

uint64_t UsedClusters(const Volume& Vol) {
  uint64_t used = 0;
  for (const Node& item : Vol.Nodes) used += item.Chain.size();
  return used;
}

// The free count, and as next-free hint the cluster after the last one
// allocated (where new files would continue the layout).
std::vector<uint8_t> FsInfo(const Volume& Vol) {
  uint64_t highest = RootCluster;
  for (const Node& item : Vol.Nodes)
    for (uint32_t cluster : item.Chain) highest = std::max<uint64_t>(highest, cluster);
  const uint64_t end = Vol.Geo.Clusters + FirstDataCluster;
  std::vector<uint8_t> sector(BytesPerSector, 0);
  uint8_t* s = sector.data();
  StoreLe32(s + FsInfoLeadSignatureOffset, FsInfoLeadSignature);
  StoreLe32(s + FsInfoStructSignatureOffset, FsInfoStructSignature);
  StoreLe32(s + FsInfoFreeCountOffset, static_cast<uint32_t>(Vol.Geo.Clusters - UsedClusters(Vol)));
  StoreLe32(s + FsInfoNextFreeOffset,
            highest + 1 < end ? static_cast<uint32_t>(highest + 1) : FsInfoUnknown);
  StoreLe32(s + FsInfoTrailSignatureOffset, FsInfoTrailSignature);
  return sector;
}

std::vector<uint8_t> FatTable(const Volume& Vol) {
  std::vector<uint8_t> fat(Vol.Geo.FatSectors * BytesPerSector, 0);
  StoreLe32(fat.data(), FatEntryZero);
  StoreLe32(fat.data() + FatEntryBytes, FatEntryOne);
  for (const Node& item : Vol.Nodes) {
    for (size_t i = 0; i < item.Chain.size(); i++) {
      const uint32_t next = i + 1 < item.Chain.size() ? item.Chain[i + 1] : FatEndOfChain;
      StoreLe32(fat.data() + item.Chain[i] * FatEntryBytes, next);
    }
  }
  return fat;
}

// ---------------------------------------------------------------------------
// Directory entries.

uint32_t FirstCluster(const Node& Item) { return Item.Chain.empty() ? 0 : Item.Chain[0]; }

void ShortEntry(uint8_t* Entry, const ShortName& Name, uint8_t Attributes, uint32_t Cluster,
                uint32_t Size) {
  std::copy(Name.begin(), Name.end(), Entry + DirNameOffset);
  Entry[DirAttributesOffset] = Attributes;
  StoreLe16(Entry + DirCreationTimeOffset, FixedDosTime);
  StoreLe16(Entry + DirCreationDateOffset, FixedDosDate);
  StoreLe16(Entry + DirLastAccessDateOffset, FixedDosDate);
  StoreLe16(Entry + DirClusterHighOffset, static_cast<uint16_t>(Cluster >> 16));
  StoreLe16(Entry + DirWriteTimeOffset, FixedDosTime);
  StoreLe16(Entry + DirWriteDateOffset, FixedDosDate);
  StoreLe16(Entry + DirClusterLowOffset, static_cast<uint16_t>(Cluster));
  StoreLe32(Entry + DirFileSizeOffset, Size);
}

uint8_t ShortNameChecksum(const ShortName& Name) {
  uint8_t sum = 0;
  for (uint8_t c : Name) sum = static_cast<uint8_t>(((sum & 1) ? 0x80 : 0) + (sum >> 1) + c);
  return sum;
}

// The long-name entries of Item, last part first, then its short entry.
// Names are ASCII, so each character widens to one UTF-16 unit.
uint8_t* ItemEntries(uint8_t* Entry, const Node& Item) {
  const size_t parts = LongNameEntries(Item);
  const uint8_t checksum = ShortNameChecksum(Item.Short);
  for (size_t part = parts; part >= 1; part--, Entry += DirEntrySize) {
    Entry[LongSequenceOffset] = static_cast<uint8_t>(part | (part == parts ? LongLastPartFlag : 0));
    Entry[LongAttributesOffset] = AttributeLongName;
    Entry[LongTypeOffset] = 0;
    Entry[LongChecksumOffset] = checksum;
    StoreLe16(Entry + LongClusterOffset, 0);
    size_t index = (part - 1) * LongCharsPerPart;
    for (const CharacterRun& run : LongNameRuns) {
      for (size_t i = 0; i < run.Count; i++, index++) {
        const uint16_t unit = index < Item.LongName.size()
                                  ? static_cast<uint8_t>(Item.LongName[index])
                              : index == Item.LongName.size() ? LongNameEnd
                                                              : LongNamePad;
        StoreLe16(Entry + run.Offset + 2 * i, unit);
      }
    }
  }
  const uint8_t attributes = Item.Directory ? AttributeDirectory : AttributeArchive;
  ShortEntry(Entry, Item.Short, attributes, FirstCluster(Item),
             static_cast<uint32_t>(Item.Directory ? 0 : Item.Bytes));
  return Entry + DirEntrySize;
}

std::vector<uint8_t> DirectoryContent(const Volume& Vol, uint32_t Dir) {
  const Node& dir = Vol.Nodes[Dir];
  std::vector<uint8_t> bytes(dir.Chain.size() * Vol.Geo.BytesPerCluster, 0);
  uint8_t* entry = bytes.data();
  if (Dir == 0) {
    ShortName label;
    std::copy(VolumeLabel, VolumeLabel + VolumeLabelWidth, label.begin());
    ShortEntry(entry, label, AttributeVolumeId, 0, 0);
    entry += DirEntrySize;
  } else {
    ShortEntry(entry, DotName, AttributeDirectory, FirstCluster(dir), 0);
    // ".." of a folder in the root points at cluster 0, not at RootClus.
    const uint32_t parent = dir.Parent == 0 ? 0 : FirstCluster(Vol.Nodes[dir.Parent]);
    ShortEntry(entry + DirEntrySize, DotDotName, AttributeDirectory, parent, 0);
    entry += 2 * DirEntrySize;
  }
  for (uint32_t child : dir.Children) entry = ItemEntries(entry, Vol.Nodes[child]);
  return bytes;
}

// ---------------------------------------------------------------------------
// Writing.

uint32_t ErrnoCode(int Error) {
  switch (Error) {
    case ENOENT:
    case ENOTDIR: return WinError::PathNotFound;
    case ENOSPC:
    case EFBIG:
    case EDQUOT: return WinError::DiskFull;
    case EROFS: return WinError::WriteProtect;
    case ENOMEM: return WinError::NotEnoughMemory;
    case ENAMETOOLONG: return WinError::InvalidName;
    default: return WinError::AccessDenied;
  }
}

// A temporary file next to the target, removed unless committed.
class TempImage {
 public:
  explicit TempImage(const std::string& Target) : m_target(Target), m_path(Target + ".XXXXXX") {}
  ~TempImage() {
    if (m_fd >= 0) close(m_fd);
    if (!m_committed && m_created) unlink(m_path.c_str());
  }
  TempImage(const TempImage&) = delete;
  TempImage& operator=(const TempImage&) = delete;

  uint32_t Create(uint64_t Size, std::string& Why) {
    m_fd = mkstemp(m_path.data());
    if (m_fd < 0 && (errno == ENOENT || errno == ENOTDIR)) {
      Why = "the folder for " + m_target + " does not exist";
      return WinError::PathNotFound;
    }
    if (m_fd < 0) return Failed("cannot create a file next to", Why);
    m_created = true;
    if (fchmod(m_fd, 0644) != 0 || ftruncate(m_fd, static_cast<off_t>(Size)) != 0)
      return Failed("cannot size the image", Why);
    return WinError::Success;
  }

  uint32_t Write(uint64_t Offset, const uint8_t* Bytes, size_t Length, std::string& Why) {
    while (Length > 0) {
      const ssize_t done = pwrite(m_fd, Bytes, Length, static_cast<off_t>(Offset));
      if (done < 0 && errno == EINTR) continue;
      if (done <= 0) return Failed("cannot write the image", Why);
      Bytes += done;
      Length -= static_cast<size_t>(done);
      Offset += static_cast<uint64_t>(done);
    }
    return WinError::Success;
  }

  uint32_t Commit(std::string& Why) {
    const int closed = close(m_fd);
    m_fd = -1;
    if (closed != 0) return Failed("cannot write the image", Why);
    if (rename(m_path.c_str(), m_target.c_str()) != 0) return Failed("cannot replace", Why);
    m_committed = true;
    return WinError::Success;
  }

 private:
  uint32_t Failed(const char* What, std::string& Why) {
    const int error = errno;
    Why = std::string(What) + " " + m_target + ": " + strerror(error);
    return ErrnoCode(error);
  }

  std::string m_target;
  std::string m_path;
  int m_fd = -1;
  bool m_created = false;
  bool m_committed = false;
};

uint64_t ClusterOffset(const Geometry& Geo, uint32_t Cluster) {
  return (Geo.FirstDataSector + (Cluster - FirstDataCluster) * Geo.SectorsPerCluster) *
         BytesPerSector;
}

// Writes Bytes along Chain, one write per run of consecutive clusters.
uint32_t WriteChain(TempImage& Image, const Geometry& Geo, const std::vector<uint32_t>& Chain,
                    const std::vector<uint8_t>& Bytes, std::string& Why) {
  size_t start = 0;
  while (start < Chain.size()) {
    size_t end = start + 1;
    while (end < Chain.size() && Chain[end] == Chain[end - 1] + 1) end++;
    const uint64_t from = start * Geo.BytesPerCluster;
    const uint64_t length = std::min<uint64_t>(Bytes.size(), end * Geo.BytesPerCluster) - from;
    const uint32_t code =
        Image.Write(ClusterOffset(Geo, Chain[start]), Bytes.data() + from, length, Why);
    if (code != WinError::Success) return code;
    start = end;
  }
  return WinError::Success;
}

uint32_t WriteReserved(TempImage& Image, const Volume& Vol, std::string& Why) {
  const std::vector<uint8_t> boot = BootSector(Vol);
  const std::vector<uint8_t> info = FsInfo(Vol);
  const std::vector<uint8_t> fat = FatTable(Vol);
  const struct {
    uint64_t Sector;
    const std::vector<uint8_t>& Bytes;
  } pieces[] = {{0, boot},
                {FsInfoSector, info},
                {BackupBootSector, boot},
                {BackupFsInfoSector, info},
                {ReservedSectors, fat},
                {ReservedSectors + Vol.Geo.FatSectors, fat}};
  for (const auto& piece : pieces) {
    const uint32_t code =
        Image.Write(piece.Sector * BytesPerSector, piece.Bytes.data(), piece.Bytes.size(), Why);
    if (code != WinError::Success) return code;
  }
  return WinError::Success;
}

uint32_t WriteItems(TempImage& Image, const Volume& Vol, std::string& Why) {
  for (uint32_t i = 0; i < Vol.Nodes.size(); i++) {
    const Node& item = Vol.Nodes[i];
    if (item.Chain.empty()) continue;
    std::vector<uint8_t> bytes;
    if (item.Directory) {
      bytes = DirectoryContent(Vol, i);
    } else {
      const std::string content = DemoFileContent(Vol.Seed, item.Number, item.Bytes);
      bytes.assign(content.begin(), content.end());
    }
    const uint32_t code = WriteChain(Image, Vol.Geo, item.Chain, bytes, Why);
    if (code != WinError::Success) return code;
  }
  return WinError::Success;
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

// Refuses a folder, and a file with something in it unless Overwrite.
uint32_t CheckTarget(const std::string& Path, bool Overwrite, std::string& Why) {
  if (Path.empty()) return Fail(Why, WinError::InvalidName, "no image file name given");
  struct stat info {};
  if (stat(Path.c_str(), &info) != 0) return WinError::Success;
  if (S_ISDIR(info.st_mode))
    return Fail(Why, WinError::AccessDenied, Path + " is a folder, not an image file");
  if (info.st_size > 0 && !Overwrite)
    return Fail(Why, WinError::AccessDenied,
                Path + " already exists and is not empty; it is left as it is");
  return WinError::Success;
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

std::string DemoFileContent(uint64_t Seed, uint32_t Number, uint64_t Bytes) {
  DemoRandom random(Seed ^ (uint64_t{Number} * 0xD1B54A32D192ED03ull));
  std::string content(Bytes, '\0');
  for (uint64_t i = 0; i < Bytes; i += 8) {
    const uint64_t word = random.Next();
    for (uint64_t j = 0; j < 8 && i + j < Bytes; j++)
      content[i + j] = static_cast<char>(word >> (8 * j));
  }
  return content;
}

uint32_t PlanDemoItems(const DemoImageOptions& Options, std::vector<DemoItemPlan>& Items,
                       std::string& Why) {
  try {
    Items.clear();
    Volume vol;
    const uint32_t code = LayOut(Options, vol, Why);
    if (code != WinError::Success) return code;
    CollectPlan(vol, 0, "", Items);
    return WinError::Success;
  } catch (const std::bad_alloc&) {
    return Fail(Why, WinError::NotEnoughMemory, "not enough memory to lay out the demo volume");
  }
}

uint32_t WriteDemoImage(const std::string& Path, const DemoImageOptions& Options,
                        DemoImageSummary& Summary, std::string& Why) {
  try {
    Why.clear();
    uint32_t code = CheckTarget(Path, Options.Overwrite, Why);
    Volume vol;
    if (code == WinError::Success) code = LayOut(Options, vol, Why);
    if (code != WinError::Success) return code;
    TempImage image(Path);
    code = image.Create(Options.TotalBytes, Why);
    if (code == WinError::Success) code = WriteReserved(image, vol, Why);
    if (code == WinError::Success) code = WriteItems(image, vol, Why);
    if (code == WinError::Success) code = image.Commit(Why);
    if (code == WinError::Success) Summarize(vol, Summary);
    return code;
  } catch (const std::bad_alloc&) {
    return Fail(Why, WinError::NotEnoughMemory, "not enough memory to write the demo volume");
  }
}
