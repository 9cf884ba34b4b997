// The engine callbacks of the front end. They run on the engine's thread and
// never touch a display: they leave texts and progress samples in the shared
// status, paint cells into the current volume's cluster map, append lines to
// the log and, when a volume is finished, write its part of the report.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "engine/korvane_engine.h"
#include "frontend/disk_map.h"

// Longest text a status field keeps; longer ones are cut to this.
constexpr size_t StatusTextLimit = 49999;

// The texts and progress samples the callbacks prepare for the display.
struct SharedStatus {
  std::wstring szPhase;        // text of the current phase
  std::wstring szProgress;     // last progress figure; written by the display side only
  std::wstring szCounts;       // analysis counts: files, directories, clusters
  std::wstring szMove;         // the move under way or the masks notice; else empty
  uint64_t nPhaseStartMs = 0;  // time of the last status callback
  uint64_t nSampleMs = 0;      // time of the last progress sample
  uint64_t nSampleDone = 0;    // WorkDone at that sample
  uint64_t nSampleTotal = 0;   // WorkTotal at that sample
  int nDebugLevel = 1;         // engine messages above this level are not logged
};

// A consistent copy of the shared status (it is guarded by a lock).
SharedStatus ReadSharedStatus();
// Empties the texts and zeroes the samples, as before a run.
void ResetSharedStatus();
// Stores the progress figure the display side computed.
void SetProgressText(const std::wstring& Text);

// What the callbacks share with the front end that drives the run. Set the
// hooks and volumes before the run starts.
struct FrontendState {
  DiskMapTable DiskMaps;            // one per listed volume, named as listed
  std::atomic<int> nCurVolume{-1};  // map that receives the cells; -1 none
  // Called at the finished phase before anything else, on the engine's
  // thread; the front end updates its volume list there.
  std::function<void(EngineContext*)> VolumeDone;
  // Milliseconds since 1970; replaceable for tests.
  std::function<uint64_t()> Clock;
};
FrontendState& Frontend();

// The text of a phase (1 to 8) in the active language; "" for another one.
std::wstring PhaseText(int32_t Phase, int32_t Zone);

void ShowStatusProc(EngineContext* Data);
void ReportMoveProc(Item* Moved, uint64_t Clusters, uint64_t FromLcn, uint64_t ToLcn,
                    uint64_t FromVcn);
void ReportAnalyzeProc(EngineContext* Data, Item* Found);
void ReportMessageProc(int32_t Level, Item* About, const wchar_t* Format, const FormatArg* Args,
                       int32_t ArgCount);
void PaintClustersProc(EngineContext* Data, uint64_t FirstLcn, uint64_t EndLcn, int32_t Colour);
