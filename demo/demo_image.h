// The built-in demo volume: a FAT32 image file written byte by byte by
// Korvane itself, with a few levels of folders, a few thousand files with
// long names, and a chosen number of fragmented files and folders, so that
// "korvane-cli demo" has something to analyse and defragment without any
// formatting tool on the machine. The same options always give the same
// bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct DemoImageOptions {
  // Size of the image file; a multiple of 512. The volume must hold at
  // least 65525 clusters to be FAT32: 64 MiB with 512-byte clusters gives
  // about 130000; 4096-byte clusters need an image of 257 MiB or more.
  uint64_t TotalBytes = 64ull << 20;
  uint32_t BytesPerCluster = 512;  // 512 to 32768, a power of two
  uint64_t Seed = 1;
  uint32_t FileCount = 3000;
  uint32_t FragmentedFileCount = 300;  // files of two clusters or more, in pieces
  uint32_t EmptyFileCount = 60;        // files of 0 bytes, without clusters
  uint32_t DirectoryCount = 40;        // folders besides the root
  uint32_t FragmentedDirectoryCount = 6;
  // Replace a file that already exists and is not empty.
  bool Overwrite = false;
};

struct DemoImageSummary {
  uint64_t BytesPerCluster = 0;
  uint64_t TotalClusters = 0;  // data clusters of the volume
  uint64_t Files = 0;          // the empty ones included
  uint64_t Directories = 0;    // the root not included
  uint64_t FragmentedFiles = 0;
  uint64_t FragmentedFileClusters = 0;
  uint64_t FragmentedDirectories = 0;
  uint64_t FragmentedDirectoryClusters = 0;
  uint64_t UsedClusters = 0;  // the root directory's included
  uint64_t FreeClusters = 0;
};

// One file or folder of the demo volume as the generator lays it out.
struct DemoItemPlan {
  std::string Path;  // long names from the root, separated by '/'
  bool Directory = false;
  uint64_t Bytes = 0;       // files only
  uint32_t Number = 0;      // files: the number their contents derive from
  bool Fragmented = false;  // chosen to lie in pieces
};

// Writes the demo image to Path (through a temporary file next to it, then
// renamed). Answers a WinError code; on failure Why says what went wrong
// and Path is left as it was.
uint32_t WriteDemoImage(const std::string& Path, const DemoImageOptions& Options,
                        DemoImageSummary& Summary, std::string& Why);

// The files and folders the options give, in the order their directory
// entries are written. Answers a WinError code (bad options: InvalidParameter).
uint32_t PlanDemoItems(const DemoImageOptions& Options, std::vector<DemoItemPlan>& Items,
                       std::string& Why);

// The contents of demo file Number of a volume made with Seed, Bytes long.
std::string DemoFileContent(uint64_t Seed, uint32_t Number, uint64_t Bytes);
