#include "frontend/run_progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "frontend/callbacks.h"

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
