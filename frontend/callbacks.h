// The engine callbacks of the front end. They run on the engine's thread and
// never touch a display: they leave texts and progress samples in the shared
// status, paint cells into the current volume's cluster map, append lines to
// the log and, when a volume is finished, write its part of the report.
//
// All they touch lives in a FrontendState that the front end owns and hands
// to the engine as the callbacks' user pointer, so two runs in one process
// share nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "engine/korvane_engine.h"
#include "frontend/disk_map.h"
#include "frontend/log.h"
#include "frontend/report.h"
#include "frontend/run_progress.h"

class LanguageTexts;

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
  RunProgress Progress;        // the whole run's progress, fed by the callbacks
};

// What the callbacks of one run share with the front end that drives it: the
// status, the cluster maps, the log and the report. Set the hooks, volumes
// and files before the run starts.
class FrontendState {
 public:
  explicit FrontendState(const LanguageTexts& Texts);
  // The same painting into maps the front end keeps beyond the run (the
  // window's maps, one per listed volume); Maps must outlive the state.
  FrontendState(const LanguageTexts& Texts, DiskMapTable& Maps);
  FrontendState(const FrontendState&) = delete;
  FrontendState& operator=(const FrontendState&) = delete;

 private:
  DiskMapTable m_ownMaps;  // the maps when the front end keeps none of its own

 public:
  DiskMapTable& DiskMaps;           // one per listed volume, named as listed
  std::atomic<int> nCurVolume{-1};  // map that receives the cells; -1 none
  // Called at the finished phase before anything else, on the engine's
  // thread; the front end updates its volume list there.
  std::function<void(EngineContext*)> VolumeDone;
  // Milliseconds since 1970; replaceable for tests.
  std::function<uint64_t()> Clock;
  RunLog Log;
  RunReport Report;

  const LanguageTexts& Texts() const { return m_texts; }

  // A consistent copy of the shared status.
  SharedStatus ReadSharedStatus() const;
  // Empties the texts and zeroes the samples, as before a run.
  void ResetSharedStatus();
  // Starts the whole run's progress model for a run of Mode over Volumes
  // volumes (after ResetSharedStatus); pausing stops its clock of work.
  void StartRunProgress(RunMode Mode, int Volumes);
  void PauseRunProgress();
  void ResumeRunProgress();
  // A copy of the whole run's progress.
  RunProgress ReadRunProgress() const;
  // The state's clock: milliseconds since 1970 (Clock when set).
  uint64_t Now() const { return NowMs(); }
  // Stores the progress figure the display side computed.
  void SetProgressText(const std::wstring& Text);

  // The text of a phase (1 to 8) in the active language; "" for another one.
  std::wstring PhaseText(int32_t Phase, int32_t Zone) const;

  // The engine callbacks with this state as their user pointer.
  EngineCallbacks Callbacks();

  // The callbacks' work; the procedures below call these.
  void ShowStatus(EngineContext* Data);
  void ReportMove(Item* Moved, uint64_t Clusters, uint64_t FromLcn, uint64_t ToLcn,
                  uint64_t FromVcn);
  void ReportAnalyze(EngineContext* Data, Item* Found);
  void ReportMessage(int32_t Level, Item* About, const wchar_t* Format, const FormatArg* Args,
                     int32_t ArgCount);
  void PaintClusters(EngineContext* Data, uint64_t FirstLcn, uint64_t EndLcn, int32_t Colour);

 private:
  uint64_t NowMs() const;
  int DebugLevel() const;
  // Points nCurVolume at the row of the volume named MountPoint, when it has
  // one. The analysis calls it for every item; a volume's name is looked up
  // once (by its address), and again at each phase.
  void FollowVolume(const wchar_t* MountPoint);
  void LogMove(Item* Moved, uint64_t Clusters, uint64_t FromLcn, uint64_t ToLcn,
               uint64_t FromVcn) const;

  const LanguageTexts& m_texts;
  mutable std::mutex m_statusLock;
  SharedStatus m_status;
  // The analysis counts behind SharedStatus::szCounts, set by ReportAnalyze.
  struct {
    bool Set = false;
    uint64_t Files = 0, Directories = 0, Clusters = 0;
  } m_counts;
  const wchar_t* m_followed = nullptr;  // the volume name nCurVolume was last looked up for
};

// The engine callbacks; User is the run's FrontendState. They never let an
// error into the engine.
void ShowStatusProc(void* User, EngineContext* Data);
void ReportMoveProc(void* User, Item* Moved, uint64_t Clusters, uint64_t FromLcn, uint64_t ToLcn,
                    uint64_t FromVcn);
void ReportAnalyzeProc(void* User, EngineContext* Data, Item* Found);
void ReportMessageProc(void* User, int32_t Level, Item* About, const wchar_t* Format,
                       const FormatArg* Args, int32_t ArgCount);
void PaintClustersProc(void* User, EngineContext* Data, uint64_t FirstLcn, uint64_t EndLcn,
                       int32_t Colour);
