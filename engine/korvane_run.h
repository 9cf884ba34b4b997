// The engine's C++ entry: a run with a context of its own (the platform it
// works on and the callbacks with their user pointers), typed modes and
// phases, and a typed outcome for every volume the run selected. Nothing of a
// run is kept outside its context, so several runs may share a process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/korvane_engine.h"

// What a run does with each volume after analysing it. A value outside the
// list analyses only, as Analyze does.
enum class RunMode : int32_t {
  Analyze = 0,
  Defragment = 1,               // Defragment
  DefragmentOptimize = 2,       // Defragment, Fixup, fast optimisation, Fixup
  DefragmentOptimizeAlias = 3,  // runs as DefragmentOptimize
  ForcedFill = 4,
  MoveToEnd = 5,  // Move Up: everything to the end of the disk
  SortByName = 6,
  SortBySize = 7,
  SortByLastAccess = 8,
  SortByLastChange = 9,
  SortByCreation = 10,
};
constexpr int32_t RunModeCount = 11;

// The value of EngineContext::Phase while a phase runs.
enum class RunPhase : int32_t {
  None = 0,  // before the analysis
  Analyze = 1,
  Defragment = 2,
  ForcedFill = 3,
  ZoneSort = 4,      // with Zone 0 to 2
  FastOptimize = 5,  // with Zone 0 to 2
  MoveUp = 6,
  Finished = 7,  // the volume is done
  Fixup = 8,
};
constexpr int32_t LastRunPhase = 8;

inline RunPhase PhaseOf(const EngineContext& Data) { return static_cast<RunPhase>(Data.Phase); }

// What became of a volume the run selected. Every value but Processed is a
// refusal; its sentence for the user is in VolumeResult::Message, worded by
// the run's message table, so that no decision depends on the wording.
enum class VolumeOutcome : int32_t {
  Processed = 0,     // opened, analysed and treated as the mode asks
  Excluded,          // an exclude mask names it
  ReadOnly,          // the volume can only be read
  NotMounted,        // the volume is not mounted
  Hibernated,        // it holds a hibernated system
  NoVolumeName,      // no device path was found for its mount point
  NotAHarddisk,      // the mount point names no volume
  IgnoredDriveType,  // removable, remote, CD-ROM, RAM disk or of unknown type
  CannotOpen,        // the volume could not be opened
  NoClusterMap,      // its cluster bitmap could not be read
  NoVolumeList,      // the list of drives could not be had (no volume at all)
  OutOfMemory,
};

struct VolumeResult {
  std::wstring Path;  // the path or mount point the run named the volume by
  VolumeOutcome Outcome = VolumeOutcome::Processed;
  std::wstring Message;  // the engine's sentence for a refusal; empty when processed
};

// The platform and the callbacks of a run. System must not be null.
struct RunContext {
  Platform* System = nullptr;
  EngineCallbacks Callbacks{};
};

// What to run. The masks are copied for the run; Running and RepaintRequest
// are the caller's shared words (the run keeps private ones when null);
// Messages is a null-ended replacement message table, or null.
struct RunSettings {
  std::wstring Path;  // a drive, a folder or a mask; empty: every fixed drive
  RunMode Mode = RunMode::Analyze;
  int32_t Speed = 100;
  double FreeSpace = 1.0;
  std::vector<std::wstring> Excludes;
  std::vector<std::wstring> SpaceHogs;
  int32_t* Running = nullptr;
  int32_t* RepaintRequest = nullptr;
  wchar_t** Messages = nullptr;
};

// Runs the engine as RunVoldex does, on the context's platform and with its
// callbacks, and answers the outcome of every volume the run selected (in
// the order they were met). Never throws.
std::vector<VolumeResult> RunVoldex(const RunContext& Context, const RunSettings& Settings);

// The same with RunVoldex's arguments, whose callbacks take no user pointer,
// on the platform given. The exported RunVoldex is this on the platform the
// build makes by default.
std::vector<VolumeResult> RunVoldexOn(
    Platform& System, const wchar_t* Path, int32_t Mode, int32_t Speed, double FreeSpace,
    wchar_t** Excludes, wchar_t** SpaceHogs, int32_t* Running, int32_t* RepaintRequest,
    ShowStatusCallback ShowStatus, ReportMoveCallback ReportMove,
    ReportAnalyzeCallback ReportAnalyze, ReportMessageCallback ReportMessage,
    PaintClustersCallback PaintClusters, ResetDisplayCallback ResetDisplay, wchar_t** Messages);

// StopVoldex with its waits through the platform's Sleep (StopVoldex, which
// knows no platform, sleeps on its own).
void StopVoldexOn(Platform& System, int32_t* Running, int32_t TimeOut);

// Whether any volume of the answer was refused.
bool AnyRefused(const std::vector<VolumeResult>& Results);

// One real extent of an item (a hole has none): where it lies, the VCN it
// starts at, the real clusters of the item before it, and its length.
struct RealExtent {
  uint64_t Lcn;
  uint64_t Vcn;
  uint64_t RealBefore;
  uint64_t Length;
};

// Calls Visit(const RealExtent&) for every real extent of a fragment list in
// VCN order, passing over the holes; a Visit that answers false ends the
// walk. Answers false when it was ended.
template <class Visitor>
bool ForEachRealExtent(const Fragment* First, Visitor&& Visit) {
  uint64_t vcn = 0;
  uint64_t real = 0;
  for (const Fragment* fragment = First; fragment != nullptr; fragment = fragment->Next) {
    const uint64_t length = fragment->NextVcn - vcn;
    const uint64_t start = vcn;
    vcn = fragment->NextVcn;
    if (fragment->Lcn == VirtualLcn) continue;
    if (!Visit(RealExtent{fragment->Lcn, start, real, length})) return false;
    real += length;
  }
  return true;
}

// The same over an item's fragments.
template <class Visitor>
bool ForEachRealExtent(const Item* Target, Visitor&& Visit) {
  return ForEachRealExtent(Target->Fragments, Visit);
}
