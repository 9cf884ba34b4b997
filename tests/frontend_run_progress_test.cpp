#include "frontend/run_progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "frontend/callbacks.h"
#include "frontend/run_names.h"

namespace {

SharedStatus Sampled(uint64_t PhaseStart, uint64_t Sample, uint64_t Done, uint64_t Total) {
  SharedStatus status;
  status.nPhaseStartMs = PhaseStart;
  status.nSampleMs = Sample;
  status.nSampleDone = Done;
  status.nSampleTotal = Total;
  return status;
}

TEST(RunProgress, ExtrapolatesTheLastSampleByTheClockAndNeverPassesAHundred) {
  const struct {
    const char* What;
    SharedStatus Status;
    uint64_t Now;
    bool Computed;
    const wchar_t* Text;
  } cases[] = {
      {"half done at the sample, now at the sample", Sampled(0, 2000, 50, 100), 2000, true,
       L"50.00%"},
      {"the clock runs on from the sample", Sampled(0, 2000, 25, 100), 3000, true, L"37.50%"},
      {"far beyond the end is capped", Sampled(0, 2000, 90, 100), 10000, true, L"100.00%"},
      {"a long pause makes it jump ahead", Sampled(1000, 3000, 10, 100), 21000, true, L"100.00%"},
      {"no work total yet", Sampled(0, 5000, 10, 0), 6000, false, nullptr},
      {"the sample is from the phase's first second", Sampled(0, 1000, 10, 100), 6000, false,
       nullptr},
      {"just over a second", Sampled(0, 1001, 10, 100), 1001, true, L"10.00%"},
  };
  for (const auto& c : cases) {
    double fraction = -1;
    EXPECT_EQ(PhaseProgress(c.Status, c.Now, fraction), c.Computed) << c.What;
    if (c.Computed) {
      EXPECT_EQ(ProgressText(fraction), c.Text) << c.What;
    }
  }
}

// Every mode number has a word of its own that names it back, and a line
// of what it does; the words of before still work.
TEST(RunProgress, EveryModeHasAWordAndASummary) {
  for (int32_t number = 0; number < RunModeCount; number++) {
    const RunMode mode = static_cast<RunMode>(number);
    RunMode parsed = RunMode::Analyze;
    ASSERT_TRUE(ParseRunMode(RunModeWord(mode), parsed)) << number;
    EXPECT_EQ(parsed, mode) << RunModeWord(mode);
    EXPECT_GT(std::string(RunModeSummary(mode)).size(), 10u) << number;
  }
  for (const char* word : {"analyze", "defrag-only", "defrag-optimize", "forced-fill",
                           "move-to-end", "sort-name", "sort-size", "sort-access", "sort-change",
                           "sort-creation"}) {
    RunMode parsed = RunMode::Analyze;
    EXPECT_TRUE(ParseRunMode(word, parsed)) << word;
  }
  RunMode parsed = RunMode::Analyze;
  ASSERT_TRUE(ParseRunMode("defrag-optimize", parsed));
  EXPECT_EQ(parsed, RunMode::DefragmentOptimize);
}

TEST(RunProgress, StatusTextsAndCounts) {
  EXPECT_EQ(RunStatusText(L"Defragment", L"37.25%"), L"Defragment (37.25%)");
  EXPECT_EQ(RunStatusText(L"Analyze", L""), L"Analyze");

  std::wstring files, directories, clusters;
  ASSERT_TRUE(SplitCounts(L"1234,56,7890", files, directories, clusters));
  EXPECT_EQ(files + L"|" + directories + L"|" + clusters, L"1234|56|7890");
  ASSERT_TRUE(SplitCounts(L"1,2,3,4", files, directories, clusters));
  EXPECT_EQ(clusters, L"3,4");  // split at the first two commas only
  ASSERT_TRUE(SplitCounts(L"1,2", files, directories, clusters));
  EXPECT_EQ(directories, L"2");
  EXPECT_TRUE(clusters.empty());
  EXPECT_FALSE(SplitCounts(L"", files, directories, clusters));
  EXPECT_FALSE(SplitCounts(L"12", files, directories, clusters));
}

// A status cell too narrow for its text loses letters of the phase, never
// the figure.
TEST(RunProgress, AStatusTextTooLongIsShortenedBeforeTheFigure) {
  const auto within = [](size_t limit) {
    return [limit](const std::wstring& text) { return text.size() <= limit; };
  };
  const struct {
    size_t Limit;
    const wchar_t* Phase;
    const wchar_t* Progress;
    const wchar_t* Shown;
  } cases[] = {
      {40, L"Zone 3: Fast Optimize", L"93.12%", L"Zone 3: Fast Optimize (93.12%)"},
      {22, L"Zone 3: Fast Optimize", L"93.12%", L"Zone 3: Fast\u2026 (93.12%)"},
      {10, L"Defragment", L"93.12%", L"\u2026 (93.12%)"},
      {3, L"Defragment", L"93.12%", L"93.12%"},
      {4, L"Analyze", L"", L"Analyze"},  // no figure: the cell cuts it as it does any text
  };
  for (const auto& c : cases)
    EXPECT_EQ(FitRunStatusText(c.Phase, c.Progress, within(c.Limit)), c.Shown) << c.Limit;
}

// The whole run's progress over the phases a mode runs: the phase with its
// zone, an overall fraction weighted by the phases that never goes back, the
// working time without pauses and the time left once it can be judged.
TEST(RunProgress, TheWholeRunAdvancesOverTheModesPhases) {
  RunProgress progress(RunMode::DefragmentOptimize, 1, 1000);
  uint64_t left = 0;
  EXPECT_FALSE(progress.LeftMs(1000, left));
  struct Step {
    RunPhase Phase;
    int32_t Zone;
    uint64_t Done, Total;
    double Overall;  // weights 1 analysis, 3 defragment, 1 each fixup and zone: 9 in all
  };
  const Step steps[] = {
      {RunPhase::Analyze, -1, 50, 100, 0.5 / 9},
      {RunPhase::Analyze, -1, 100, 100, 1.0 / 9},
      {RunPhase::Defragment, -1, 0, 0, 1.0 / 9},
      {RunPhase::Defragment, -1, 20, 40, 2.5 / 9},
      {RunPhase::Defragment, -1, 10, 40, 2.5 / 9},  // a sample going back moves nothing back
      {RunPhase::Fixup, -1, 1, 2, 4.5 / 9},
      {RunPhase::FastOptimize, 0, 0, 0, 5.0 / 9},
      {RunPhase::FastOptimize, 2, 0, 10, 7.0 / 9},  // zone 1 skipped: counted as done
      {RunPhase::Fixup, -1, 5, 10, 8.5 / 9},
      {RunPhase::Finished, -1, 0, 0, 1.0},
  };
  uint64_t now = 1000;
  RunPhase last = RunPhase::None;
  int32_t lastZone = -2;
  for (const Step& step : steps) {
    now += 1000;
    if (step.Phase != last || step.Zone != lastZone) progress.PhaseBegan(step.Phase, step.Zone, now);
    last = step.Phase;
    lastZone = step.Zone;
    progress.Sample(step.Done, step.Total, now);
    EXPECT_EQ(progress.Phase(), step.Phase);
    EXPECT_EQ(progress.Zone(), step.Zone);
    EXPECT_NEAR(progress.Overall(), step.Overall, 1e-9) << RunPhaseName(step.Phase);
  }
}

TEST(RunProgress, PausedTimeIsNoWorkAndTheTimeLeftWaitsForEnoughToJudge) {
  RunProgress progress(RunMode::Defragment, 2, 10000);  // two volumes, 4 weights each
  uint64_t left = 0;
  progress.PhaseBegan(RunPhase::Analyze, -1, 10000);
  progress.Sample(1, 1000, 11000);
  EXPECT_FALSE(progress.LeftMs(11000, left)) << "a second and a tenth of a percent";
  progress.Sample(1000, 1000, 12000);  // the first volume's analysis: 1/8 of the run
  EXPECT_EQ(progress.ElapsedMs(12000), 2000u);
  EXPECT_FALSE(progress.LeftMs(12000, left)) << "under three seconds of work";
  progress.Pause(12000);
  EXPECT_EQ(progress.ElapsedMs(60000), 2000u);  // the clock of work stands while paused
  progress.Resume(72000);
  EXPECT_EQ(progress.ElapsedMs(73000), 3000u);
  ASSERT_TRUE(progress.LeftMs(73000, left));
  EXPECT_EQ(left, 21000u);  // 3 s for an eighth: 21 s for the rest
  EXPECT_EQ(RunProgressText(progress, L"Analyze", 73000, L"elapsed", L"left"),
            L"Analyze 100%, 0:03 elapsed, 0:21 left");
  // The second volume: its analysis starts the next half.
  progress.PhaseBegan(RunPhase::Defragment, -1, 73000);
  progress.PhaseBegan(RunPhase::Finished, -1, 74000);
  EXPECT_DOUBLE_EQ(progress.Overall(), 0.5);
  progress.PhaseBegan(RunPhase::Analyze, -1, 75000);
  progress.Sample(500, 1000, 76000);
  EXPECT_DOUBLE_EQ(progress.Overall(), 0.5 + 0.5 / 8);
  EXPECT_EQ(DurationText(3725000), L"1:02:05");
  EXPECT_EQ(DurationText(65000), L"1:05");
}

// The engine's thread halts at the gate while paused and goes on at Resume;
// a thread that never pauses is never held.
TEST(RunProgress, ThePauseGateHoldsTheWorkerUntilResumed) {
  PauseGate gate;
  gate.WaitWhilePaused();  // not paused: returns at once
  gate.Pause();
  EXPECT_TRUE(gate.Paused());
  std::atomic<bool> passed{false};
  std::thread worker([&] {
    gate.WaitWhilePaused();
    passed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(passed.load());
  gate.Resume();
  worker.join();
  EXPECT_TRUE(passed.load());
  EXPECT_FALSE(gate.Paused());
}

}  // namespace
