// What the window shows of a run at each tick of its timer: the progress of
// the phase from the engine's samples, the status text of the volume's row,
// and the analysis counts; and the gate that pauses the engine's thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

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
