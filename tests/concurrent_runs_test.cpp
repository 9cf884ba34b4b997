// Two runs in one process share nothing: each carries its own platform,
// callbacks, status, cluster map, log and report.
#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>

#include "engine/korvane_run.h"
#include "frontend/callbacks.h"
#include "frontend/language_texts.h"
#include "platform/linux/linux_platform.h"
#include "platform/offline/fat/fat_backend.h"
#include "tests/support/fat_fixture.h"

namespace {

// One analysis of one image: its own platform with the image at D:, its own
// front-end state writing its own log and report.
struct Analysis {
  Analysis(const LanguageTexts& texts, const std::string& image, const ScratchDir& dir,
           const std::string& name)
      : State(texts), LogPath(dir.File(name + ".log")), ReportPath(dir.File(name + ".html")) {
    System.AddBackend(std::make_unique<FatBackend>());
    wchar_t letter = 0;
    Added = System.Drives().Add(image, SourceKind::ImageFile, DriveType::Fixed, L'D', letter) ==
            WinError::Success;
    State.Log.SetLogFile(LogPath);
    State.Report.SetReportFile(ReportPath);
    State.nCurVolume = State.DiskMaps.Add(L"D:");
    State.DiskMaps.SizeAll();
    State.VolumeDone = [this](EngineContext* data) {
      Files = data->FileCount;
      Fragmented = data->FragmentedItemCount;
      Clusters = data->TotalClusters;
    };
  }
  // Runs the analysis; Start (when given) holds the first callback until
  // the other run has reached its own, so that both are under way at once.
  void Run(std::latch* start) {
    Start = start;
    RunContext context;
    context.System = &System;
    context.Callbacks = State.Callbacks();
    context.Callbacks.ShowStatus = [](void* user, EngineContext* data) {
      auto* self = static_cast<Analysis*>(user);
      if (self->Start != nullptr) std::exchange(self->Start, nullptr)->arrive_and_wait();
      ShowStatusProc(&self->State, data);
    };
    context.Callbacks.ShowStatusUser = this;
    RunSettings settings;
    settings.Path = L"D:";
    Outcomes = RunVoldex(context, settings);
  }
  std::string Log() const {
    std::vector<uint8_t> bytes = ReadWholeFile(LogPath);
    return std::string(bytes.begin(), bytes.end());
  }

  LinuxPlatform System;
  FrontendState State;
  std::string LogPath, ReportPath;
  bool Added = false;
  std::latch* Start = nullptr;
  std::vector<VolumeResult> Outcomes;
  uint64_t Files = 0, Fragmented = 0, Clusters = 0;
};

TEST(ConcurrentRuns, TwoAnalysesOnTwoThreadsKeepTheirOwnFiguresAndLogs) {
  ScratchDir dir;
  const std::string fragmented = MakeFragmentedFatImage(dir, 16);
  const std::string small = MakeFatImage(dir, "small.img", 12, 2048, 4);
  ASSERT_FALSE(fragmented.empty());
  ASSERT_FALSE(small.empty());
  WriteFile(dir.File("only.txt"), PatternContent(7, 5000));
  ASSERT_TRUE(McopyIn(small, dir.File("only.txt"), "/ONLY.TXT"));
  const LanguageTexts texts;

  // Alone, one after the other: the figures each run must give.
  Analysis aloneA(texts, fragmented, dir, "alone-a");
  Analysis aloneB(texts, small, dir, "alone-b");
  ASSERT_TRUE(aloneA.Added && aloneB.Added);
  aloneA.Run(nullptr);
  aloneB.Run(nullptr);
  ASSERT_GT(aloneA.Files, 0u);
  ASSERT_EQ(aloneB.Files, 1u);
  ASSERT_NE(aloneA.Clusters, aloneB.Clusters);

  Analysis a(texts, fragmented, dir, "a");
  Analysis b(texts, small, dir, "b");
  std::latch start(2);
  std::thread first([&] { a.Run(&start); });
  std::thread second([&] { b.Run(&start); });
  first.join();
  second.join();

  for (const Analysis* run : {&a, &b}) {
    ASSERT_EQ(run->Outcomes.size(), 1u);
    EXPECT_EQ(run->Outcomes[0].Outcome, VolumeOutcome::Processed);
  }
  EXPECT_EQ(a.Files, aloneA.Files);
  EXPECT_EQ(a.Fragmented, aloneA.Fragmented);
  EXPECT_EQ(a.Clusters, aloneA.Clusters);
  EXPECT_EQ(b.Files, aloneB.Files);
  EXPECT_EQ(b.Fragmented, aloneB.Fragmented);
  EXPECT_EQ(b.Clusters, aloneB.Clusters);
  // Each log holds its own volume's summary and nothing of the other's.
  const std::string totalA = std::to_string(aloneA.Clusters) + " clusters";
  const std::string totalB = std::to_string(aloneB.Clusters) + " clusters";
  EXPECT_NE(a.Log().find(totalA), std::string::npos);
  EXPECT_EQ(a.Log().find(totalB), std::string::npos);
  EXPECT_NE(b.Log().find(totalB), std::string::npos);
  EXPECT_EQ(b.Log().find(totalA), std::string::npos);
  EXPECT_EQ(a.Log().find("Finished"), a.Log().rfind("Finished"));
  EXPECT_EQ(b.Log().find("Finished"), b.Log().rfind("Finished"));
  // And each map its own volume: the cells differ.
  EXPECT_FALSE(a.State.DiskMaps.Snapshot(0).m_arrDraw.empty());
  bool differ = false;
  const DiskMap mapA = a.State.DiskMaps.Snapshot(0);
  const DiskMap mapB = b.State.DiskMaps.Snapshot(0);
  for (size_t i = 0; i < mapA.m_arrDraw.size(); i++)
    differ |= mapA.m_arrDraw[i].m_nColour != mapB.m_arrDraw[i].m_nColour;
  EXPECT_TRUE(differ);
}

}  // namespace
