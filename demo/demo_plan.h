// The demo volume planned in memory, before a byte is written: its geometry,
// the tree of folders and files with their long names, short aliases and
// sizes, which of them lie in pieces, and the cluster chain of every item.
// Pure computation from the options and the seed; demo_writer.h turns a
// plan into an image file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/fat_layout.h"
#include "demo/demo_image.h"

namespace Demo {

// The fixed parts of the volume's geometry.
constexpr uint64_t BytesPerSector = 512;
constexpr uint64_t ReservedSectors = 32;
constexpr uint64_t NumberOfFats = 2;
constexpr uint64_t FsInfoSectorNumber = 1;
constexpr uint64_t BackupBootSectorNumber = 6;
constexpr uint32_t RootCluster = 2;

// The 11 name bytes of a short entry, "NAME    EXT".
using ShortName = std::array<uint8_t, FatLayout::ShortNameLength>;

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

// Checks the options and lays the volume out. Answers a WinError code: bad
// options or a directory with too many entries give InvalidParameter, items
// that do not fit DiskFull; Why says which.
uint32_t PlanVolume(const DemoImageOptions& Options, Volume& Vol, std::string& Why);

// The long-name entries before the item's short entry (0 for a plain 8.3 name).
size_t LongNameEntries(const Node& Item);
// Clusters of every chain, the root directory's included.
uint64_t UsedClusters(const Volume& Vol);
// The serial number of the volume made with Seed.
uint32_t VolumeId(uint64_t Seed);
void Summarize(const Volume& Vol, DemoImageSummary& Summary);
// Every item below the root, in the order their directory entries are written.
void CollectItems(const Volume& Vol, std::vector<DemoItemPlan>& Items);

}  // namespace Demo
