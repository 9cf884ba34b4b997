// One run of the engine from the command line: progress on stderr, engine
// messages up to the chosen level, Ctrl-C, SIGTERM and SIGHUP as a stop
// request, and the figures
// of every finished volume.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/korvane_run.h"
#include "frontend/disk_map.h"
#include "platform/linux/linux_platform.h"

class LanguageTexts;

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
  // The items the run left where they were, by why (see EngineContext).
  uint64_t RecentlyWrittenItems = 0, UnmovableItems = 0, ExcludedItems = 0;
  std::vector<ItemFigures> Items;  // with KeepItems only
};

struct RunRequest {
  std::wstring Path;
  RunMode Mode = RunMode::Analyze;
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
  std::wstring FileSystemName;  // the report's name for a file system the engine knows not
  bool RepaintAtEnd = false;    // MapAtEnd drawn afresh from the volume as the run left it
};

struct RunResult {
  DiskMap MapAfterAnalysis;  // the cluster map when the analysis was over
  DiskMap MapAtEnd;          // the cluster map when the run was over
  std::vector<VolumeFigures> Volumes;  // one per finished volume
  std::vector<VolumeResult> Outcomes;  // one per volume the run selected
  bool Interrupted = false;            // Ctrl-C, SIGTERM or SIGHUP
  std::string LogPath;                 // where the log and the report were written
  std::string ReportPath;
  // Why the log or the report could not be written, a sentence each ("Cannot
  // write the log /x/y.log: No such file or directory"). When OutputsFailed,
  // they could not be opened or written at the start and the engine did not
  // run; otherwise a failure came during the run (a full disk).
  std::vector<std::string> OutputFailures;
  bool OutputsFailed = false;
  VolumeStatus Status;                 // the backend's word on the volume after the run
};

// Runs the engine on the platform, its texts in the language given; Ctrl-C,
// SIGTERM and SIGHUP ask it to stop. The log and the report are opened and
// their first lines written before the engine starts: when either cannot be,
// the engine does not run at all. A stop, a second writer and the backend's remarks are
// told in the log and the report as well.
RunResult RunEngine(LinuxPlatform& System, const LanguageTexts& Texts, const RunRequest& Request);
