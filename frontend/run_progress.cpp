#include "frontend/run_progress.h"

#include <cwchar>

#include "frontend/callbacks.h"

namespace {
constexpr uint64_t SampleDelayMs = 1000;  // a phase's samples count after its first second
}

bool PhaseProgress(const SharedStatus& Status, uint64_t NowMs, double& Fraction) {
  if (Status.nSampleTotal == 0 || Status.nSampleMs <= Status.nPhaseStartMs + SampleDelayMs)
    return false;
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
  m_resumed.notify_all();
}

bool PauseGate::Paused() const {
  std::lock_guard lock(m_lock);
  return m_paused;
}

void PauseGate::WaitWhilePaused() {
  std::unique_lock lock(m_lock);
  m_resumed.wait(lock, [this] { return !m_paused; });
}
