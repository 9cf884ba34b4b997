// What the window shows of a run at each tick of its timer: the progress of
// the phase from the engine's samples, the status text of the volume's row,
// and the analysis counts; and the gate that pauses the engine's thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "engine/korvane_run.h"

struct SharedStatus;

// The fraction of the phase done at NowMs, extrapolated from the last sample
// by the wall clock and capped at 1.0. False (no new figure) until the phase
// has a sample with a work total taken more than a second after it began.
bool PhaseProgress(const SharedStatus& Status, uint64_t NowMs, double& Fraction);

// "37.25%" of a fraction.
std::wstring ProgressText(double Fraction);

// The status cell of the volume's row: the phase, with the progress in
// parentheses when there is one ("Defragment (37.25%)").
std::wstring RunStatusText(const std::wstring& Phase, const std::wstring& Progress);

// The same text made to fit where Fits says it does: a text too long is
// shortened in the phase, before the figure, so that the percentage always
// shows ("Zone 3: Fast O… (37.25%)").
std::wstring FitRunStatusText(const std::wstring& Phase, const std::wstring& Progress,
                              const std::function<bool(const std::wstring&)>& Fits);

// The analysis counts "files,directories,clusters" split at their first two
// commas; false when the text holds no comma.
bool SplitCounts(const std::wstring& Counts, std::wstring& Files, std::wstring& Directories,
                 std::wstring& Clusters);

// Holds the engine's thread at its next callback while the run is paused.
// The thread waits holding nothing the display side needs.
class PauseGate {
 public:
  void Pause();
  void Resume();
  bool Paused() const;
  // Returns at once unless paused; then waits for Resume.
  void WaitWhilePaused();

 private:
  mutable std::mutex m_lock;
  std::condition_variable m_resumed;
  bool m_paused = false;
};

// The progress of a whole run: the phase under way (with its zone) and its
// fraction, an overall fraction over the phases the mode runs on every
// volume, the time spent working and an estimate of the time left. It is
// fed the engine's phase changes and work samples with the time of each;
// paused time counts as no work. The overall fraction never goes back.
class RunProgress {
 public:
  RunProgress() = default;
  // A run of Mode over Volumes volumes (at least one) starting at NowMs.
  RunProgress(RunMode Mode, int Volumes, uint64_t NowMs);

  // A phase began (the engine's ShowStatus). Analyze after Finished starts
  // the next volume.
  void PhaseBegan(RunPhase Phase, int32_t Zone, uint64_t NowMs);
  // The engine's WorkDone and WorkTotal of the phase under way.
  void Sample(uint64_t Done, uint64_t Total, uint64_t NowMs);
  void Pause(uint64_t NowMs);
  void Resume(uint64_t NowMs);

  bool Started() const { return m_steps != 0; }
  RunPhase Phase() const { return m_phase; }
  int32_t Zone() const { return m_zone; }
  // The phase's fraction done, 0 to 1.
  double PhaseFraction() const { return m_phaseFraction; }
  // The whole run's fraction done, 0 to 1; never less than before.
  double Overall() const { return m_overall; }
  // Milliseconds of work since the start, paused time left out.
  uint64_t ElapsedMs(uint64_t NowMs) const;
  // An estimate of the milliseconds left; false while none can be made
  // (too little done or too little time spent to judge).
  bool LeftMs(uint64_t NowMs, uint64_t& Left) const;

 private:
  void Advance();

  RunMode m_mode = RunMode::Analyze;
  int m_volumes = 1;
  int m_volume = 0;      // the volume under way, from 0
  int m_step = -1;       // index of the phase under way in the mode's list; -1 none yet
  int m_steps = 0;       // phases in the mode's list
  RunPhase m_phase = RunPhase::None;
  int32_t m_zone = -1;
  double m_phaseFraction = 0;
  double m_overall = 0;
  uint64_t m_startMs = 0;
  uint64_t m_pausedMs = 0;     // paused time before the current pause
  uint64_t m_pauseStart = 0;   // when the current pause began; 0 not paused
  bool m_paused = false;
};

// "1:05" of a duration, "1:02:05" from an hour on.
std::wstring DurationText(uint64_t Ms);

// The bar's text: "Defragment 37%, 0:42 elapsed, 1:10 left", the time left
// only once it can be estimated. Phase is the phase's text as shown.
std::wstring RunProgressText(const RunProgress& Progress, const std::wstring& Phase,
                             uint64_t NowMs, const std::wstring& ElapsedWord,
                             const std::wstring& LeftWord);
