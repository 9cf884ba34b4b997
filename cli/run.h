// One run of the engine from the command line: progress on stderr, engine
// messages up to the chosen level, Ctrl-C as a stop request, and the figures
// of every finished volume.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ItemFigures {
  std::wstring Path;
  uint64_t Bytes = 0;
  uint64_t Clusters = 0;
  std::vector<std::pair<uint64_t, uint64_t>> Runs;  // {lcn, length} of each real run
  int32_t FragmentCount = 0;
  bool Directory = false, Unmovable = false, Exclude = false, SpaceHog = false;
};

struct VolumeFigures {
  std::wstring MountPoint;
  int32_t FileSystemKind = 0;
  uint64_t TotalClusters = 0, BytesPerCluster = 0, FreeClusters = 0, GapCount = 0;
  uint64_t BiggestGap = 0, SmallGapCount = 0, SmallGapClusters = 0, DirectoryCount = 0;
  uint64_t FileCount = 0, FragmentedItemCount = 0, TotalBytes = 0, FragmentedBytes = 0;
  uint64_t TotalItemClusters = 0, FragmentedClusters = 0;
  double AverageDistance = 0;
  std::vector<ItemFigures> Items;  // with KeepItems only
};

struct RunRequest {
  std::wstring Path;
  int32_t Mode = 0;
  int32_t Speed = 100;
  double FreeSpace = 1.0;
  std::vector<std::string> Excludes;
  std::vector<std::string> SpaceHogs;
  int32_t Verbose = -1;  // engine messages up to this level on stderr
  bool Quiet = false;
  bool KeepItems = false;
  std::string LogPath;     // the log; empty: beside the program
  std::string ReportPath;  // Report.html; empty: beside the program
  std::wstring VolumeName;  // "D:", the name of the volume's cluster map
};

#include "frontend/disk_map.h"

struct RunResult {
  DiskMap MapAfterAnalysis;  // the cluster map when the analysis was over
  std::vector<VolumeFigures> Volumes;  // one per finished volume
  bool Interrupted = false;            // Ctrl-C
  bool Refused = false;                // a volume was refused or failed to open
  std::vector<std::wstring> Problems;  // the engine's level 0 and 1 messages
};

// Runs the engine on the installed platform; Ctrl-C asks it to stop.
RunResult RunEngine(const RunRequest& Request);

// Whether the engine's level 0/1 message tells of a refused volume.
bool IsRefusal(const std::wstring& Message);
