/*
 * Turns phase changes, samples and times into progress fractions, time estimates and status texts.
 * One estimate covers a single phase and is extrapolated from a status snapshot; the other,
 * RunProgress, places each phase in a weighted list of steps and spreads that over all volumes.
 * Phase changes and samples both end in Advance, which keeps the overall fraction from falling. No
 * clock is read here, so the times passed to one object must come from the same clock. PauseGate
 * is separate: it blocks a waiting thread until the run is resumed.
 */
#include "frontend/run_progress.h"

#include <algorithm>
#include <cwchar>
#include <vector>

#include "frontend/callbacks.h"

namespace {
constexpr uint64_t SampleDelayMs = 1000;  // a phase's samples count after its first second
}

// Scales the share done at the last sample by the time passed since. With a phase started at 0, a
// sample at 2000 ms of 50 out of 200 and now at 3000 ms, this gives 3000 / 2000 * 0.25 = 0.375.
// Fraction is left untouched on false.
bool PhaseProgress(const SharedStatus& Status, uint64_t NowMs, double& Fraction) {
  if (Status.nSampleTotal == 0 || Status.nSampleMs <= Status.nPhaseStartMs + SampleDelayMs)
    return false;
  // Converted before subtracting, so a NowMs earlier than the phase start gives a negative value
  // that is clamped to 0 below, not a wrapped unsigned one. The test above keeps the divisor over
  // one second.
  const double elapsed = static_cast<double>(NowMs) - static_cast<double>(Status.nPhaseStartMs);
  const double sampled =
      static_cast<double>(Status.nSampleMs) - static_cast<double>(Status.nPhaseStartMs);
  Fraction = (elapsed / sampled) *
             (static_cast<double>(Status.nSampleDone) / static_cast<double>(Status.nSampleTotal));
  if (Fraction > 1.0) Fraction = 1.0;
  if (Fraction < 0.0) Fraction = 0.0;
  return true;
}

std::wstring ProgressText(double Fraction) {
  wchar_t text[32];
  std::swprintf(text, 32, L"%.2f%%", Fraction * 100.0);
  return text;
}

std::wstring RunStatusText(const std::wstring& Phase, const std::wstring& Progress) {
  return Progress.empty() ? Phase : Phase + L" (" + Progress + L")";
}

// "12,3,456" gives "12", "3" and "456"; "12,3" leaves Clusters empty. Without a comma the outputs
// keep their old values, and a third comma stays inside Clusters.
bool SplitCounts(const std::wstring& Counts, std::wstring& Files, std::wstring& Directories,
                 std::wstring& Clusters) {
  const size_t first = Counts.find(L',');
  if (first == std::wstring::npos) return false;
  const size_t second = Counts.find(L',', first + 1);
  Files = Counts.substr(0, first);
  if (second == std::wstring::npos) {
    Directories = Counts.substr(first + 1);
    Clusters.clear();
  } else {
    Directories = Counts.substr(first + 1, second - first - 1);
    Clusters = Counts.substr(second + 1);
  }
  return true;
}

void PauseGate::Pause() {
  std::lock_guard lock(m_lock);
  m_paused = true;
}

void PauseGate::Resume() {
  {
    std::lock_guard lock(m_lock);
    m_paused = false;
  }
  // Notified after the lock is released, so a woken thread does not at once block on it again.
  m_resumed.notify_all();
}

bool PauseGate::Paused() const {
  std::lock_guard lock(m_lock);
  return m_paused;
}

void PauseGate::WaitWhilePaused() {
  std::unique_lock lock(m_lock);
  // The predicate covers spurious wakeups, and a gate paused again before the waiter gets the lock
  // keeps it waiting.
  m_resumed.wait(lock, [this] { return !m_paused; });
}

std::wstring FitRunStatusText(const std::wstring& Phase, const std::wstring& Progress,
                              const std::function<bool(const std::wstring&)>& Fits) {
  std::wstring text = RunStatusText(Phase, Progress);
  if (Progress.empty() || Fits(text)) return text;
  // Drops one character more each round, so "Sort" is tried as "Sor…" down to a lone "…", each
  // with the progress behind it. If none fits, the bare progress is returned without asking Fits.
  for (size_t keep = Phase.size(); keep > 0; keep--) {
    text = RunStatusText(Phase.substr(0, keep - 1) + L"\u2026", Progress);
    if (Fits(text)) return text;
  }
  return Progress;
}

namespace {

// The phases a mode runs on each volume, in order, with their zone (-1 for
// none) and their weight in the whole: the analysis reads the volume and
// weighs one, a phase that moves data weighs three, and Fixup, which moves
// what the phase before it left out of place, weighs one.
struct Step {
  RunPhase Phase;
  int32_t Zone;
  double Weight;
};

constexpr Step AnalyzeStep{RunPhase::Analyze, -1, 1};

// The list always starts with the analysis, so it is never empty. For DefragmentOptimize the
// weights add up to 1 + 3 + 1 + 3 + 1 = 9, so a half-done Defragment step stands at (1 + 1.5) / 9,
// about 0.28 of the volume.
std::vector<Step> StepsOf(RunMode Mode) {
  std::vector<Step> steps{AnalyzeStep};
  switch (Mode) {
    case RunMode::Defragment: steps.push_back({RunPhase::Defragment, -1, 3}); break;
    case RunMode::DefragmentOptimize:
    case RunMode::DefragmentOptimizeAlias:
      steps.push_back({RunPhase::Defragment, -1, 3});
      steps.push_back({RunPhase::Fixup, -1, 1});
      for (int32_t zone = 0; zone < 3; zone++) steps.push_back({RunPhase::FastOptimize, zone, 1});
      steps.push_back({RunPhase::Fixup, -1, 1});
      break;
    case RunMode::ForcedFill: steps.push_back({RunPhase::ForcedFill, -1, 3}); break;
    case RunMode::MoveToEnd: steps.push_back({RunPhase::MoveUp, -1, 3}); break;
    case RunMode::SortByName:
    case RunMode::SortBySize:
    case RunMode::SortByLastAccess:
    case RunMode::SortByLastChange:
    case RunMode::SortByCreation:
      for (int32_t zone = 0; zone < 3; zone++) steps.push_back({RunPhase::ZoneSort, zone, 1});
      break;
    default: break;
  }
  return steps;
}

// The volume's fraction done when Step has Fraction done.
double VolumeFraction(const std::vector<Step>& steps, int step, double fraction) {
  double total = 0, before = 0;
  for (size_t i = 0; i < steps.size(); i++) {
    total += steps[i].Weight;
    if (static_cast<int>(i) < step) before += steps[i].Weight;
  }
  // A step of -1 adds nothing and gives 0; a step equal to the list's size has every weight in
  // before already and gives 1.
  if (step >= 0 && step < static_cast<int>(steps.size()))
    before += steps[static_cast<size_t>(step)].Weight * fraction;
  return total > 0 ? before / total : 0;
}

constexpr uint64_t LeastTimeToJudgeMs = 3000;  // no estimate from less work than this
constexpr double LeastDoneToJudge = 0.01;

}  // namespace

RunProgress::RunProgress(RunMode Mode, int Volumes, uint64_t NowMs)
    : m_mode(Mode),
      m_volumes(Volumes > 0 ? Volumes : 1),
      m_steps(static_cast<int>(StepsOf(Mode).size())),
      m_startMs(NowMs) {}

void RunProgress::PhaseBegan(RunPhase Phase, int32_t Zone, uint64_t NowMs) {
  // The constructor above always sets at least one step, so zero means it has not set this object
  // up; the run then starts at NowMs.
  if (m_steps == 0) *this = RunProgress(m_mode, m_volumes, NowMs);
  const std::vector<Step> steps = StepsOf(m_mode);
  if (Phase == RunPhase::Finished) {
    m_phase = Phase;
    m_zone = -1;
    m_step = m_steps;  // the whole volume is done
    m_phaseFraction = 1;
    Advance();
    return;
  }
  if (Phase == RunPhase::Analyze && m_step >= 0) {
    // The next volume, or the same one told again.
    if (m_step >= m_steps && m_volume + 1 < m_volumes) m_volume++;
    m_step = 0;
  } else if (Phase != m_phase || Zone != m_zone) {
    // The next step of the list that is this phase; a phase the list does
    // not name keeps the step.
    for (int i = std::max(m_step + 1, 0); i < m_steps; i++) {
      const Step& step = steps[static_cast<size_t>(i)];
      if (step.Phase == Phase && (step.Zone < 0 || step.Zone == Zone)) {
        m_step = i;
        break;
      }
    }
  }
  m_phase = Phase;
  m_zone = Zone;
  m_phaseFraction = 0;
  Advance();
}

void RunProgress::Sample(uint64_t Done, uint64_t Total, uint64_t) {
  if (Total == 0) return;
  const double fraction = static_cast<double>(Done) / static_cast<double>(Total);
  m_phaseFraction = std::clamp(fraction, 0.0, 1.0);
  Advance();
}

void RunProgress::Advance() {
  const double volume = VolumeFraction(StepsOf(m_mode), m_step, m_phaseFraction);
  const double whole = (static_cast<double>(m_volume) + std::min(volume, 1.0)) /
                       static_cast<double>(m_volumes);
  // The maximum keeps the bar from moving back when a phase is told again and its fraction
  // restarts at 0. Halfway through the second of two volumes, whole is (1 + 0.5) / 2 = 0.75.
  m_overall = std::max(m_overall, std::min(whole, 1.0));
}

void RunProgress::Pause(uint64_t NowMs) {
  // A second Pause must not move the start of the pause, or the time before it would count as
  // running.
  if (m_paused) return;
  m_paused = true;
  m_pauseStart = NowMs;
}

void RunProgress::Resume(uint64_t NowMs) {
  if (!m_paused) return;
  m_paused = false;
  if (NowMs > m_pauseStart) m_pausedMs += NowMs - m_pauseStart;
}

uint64_t RunProgress::ElapsedMs(uint64_t NowMs) const {
  // While paused, time stands still at the start of the pause, since m_pausedMs gets that pause
  // only in Resume. Started at 0 and paused from 10 s to 15 s, the run has 15 s elapsed at 20 s.
  const uint64_t end = m_paused ? m_pauseStart : NowMs;
  if (end <= m_startMs) return 0;
  const uint64_t wall = end - m_startMs;
  return wall > m_pausedMs ? wall - m_pausedMs : 0;
}

bool RunProgress::LeftMs(uint64_t NowMs, uint64_t& Left) const {
  const uint64_t elapsed = ElapsedMs(NowMs);
  if (m_overall >= 1.0) {
    Left = 0;
    return true;
  }
  if (elapsed < LeastTimeToJudgeMs || m_overall < LeastDoneToJudge) return false;
  // Assumes the rest goes at the average pace so far: 60 s elapsed at 0.25 done leaves 60 * 0.75 /
  // 0.25 = 180 s. The lower bound on m_overall also rules out a division by zero.
  Left = static_cast<uint64_t>(static_cast<double>(elapsed) * (1.0 - m_overall) / m_overall + 0.5);
  return true;
}

std::wstring DurationText(uint64_t Ms) {
  // Rounded before the form is chosen, so 3,599,500 ms reads "1:00:00" and not "59:60".
  const uint64_t seconds = (Ms + 500) / 1000;
  wchar_t text[48];
  if (seconds >= 3600)
    std::swprintf(text, 48, L"%llu:%02llu:%02llu", static_cast<unsigned long long>(seconds / 3600),
                  static_cast<unsigned long long>(seconds / 60 % 60),
                  static_cast<unsigned long long>(seconds % 60));
  else
    std::swprintf(text, 48, L"%llu:%02llu", static_cast<unsigned long long>(seconds / 60),
                  static_cast<unsigned long long>(seconds % 60));
  return text;
}

std::wstring RunProgressText(const RunProgress& Progress, const std::wstring& Phase,
                             uint64_t NowMs, const std::wstring& ElapsedWord,
                             const std::wstring& LeftWord) {
  wchar_t percent[16];
  // The percentage is the current phase's and is cut, not rounded, so 99.9 shows as 99%; the time
  // left further down is for the whole run.
  std::swprintf(percent, 16, L"%d%%", static_cast<int>(Progress.PhaseFraction() * 100.0));
  std::wstring text = Phase + L" " + percent + L", " + DurationText(Progress.ElapsedMs(NowMs)) +
                      L" " + ElapsedWord;
  uint64_t left = 0;
  if (Progress.LeftMs(NowMs, left)) text += L", " + DurationText(left) + L" " + LeftWord;
  return text;
}
