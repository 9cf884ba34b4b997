// The engine callbacks of the front end: status texts, progress samples, log
// lines and cluster-map cells.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/format.h"
#include "frontend/callbacks.h"
#include "frontend/language_texts.h"
#include "frontend/log.h"
#include "frontend/report.h"
#include "tests/support/fat_fixture.h"
#include "tests/support/test_support.h"

namespace {

// Calls the front end's callbacks by hand, with counters set in a test context in place of a
// running engine, and checks what they leave in the shared FrontendState: status texts and
// samples, log lines in a scratch folder, and cells of the disk maps. Status, log and maps carry
// over from one call to the next within a test, so the order of the calls is part of what is
// tested. The clock is pinned to FakeNow, which lets sample times be compared exactly.
constexpr uint64_t FakeNow = 1234567;

class FrontendCallbacks : public ::testing::Test {
 protected:
  void SetUp() override {
    m_state.Clock = [] { return FakeNow; };
    m_state.Log.SetLogFile(m_dir.File("run.log"));
    // A heap string held by a raw pointer: a test that changes the mount point has to free this
    // one first.
    m_data.Data.MountPoint = DuplicateString(L"D:");
  }
  // The log's lines, without the time prefixes and the byte-order mark.
  std::vector<std::string> LogLines() const {
    std::vector<uint8_t> bytes = ReadWholeFile(m_dir.File("run.log"));
    std::string text(bytes.begin(), bytes.end());
    // The mark has to go before the prefixes are cut: its three bytes would shift the first line's
    // colons away from positions 2 and 5.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find("\r\n", start);
      // A last line without a line end runs to the end of the text; start then lands past the size
      // and ends the loop.
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(start, end - start));
      start = end + 2;
    }
    // The prefix "hh:mm:ss " is nine characters, so "10:00:00 Analyze" becomes "Analyze". Indented
    // continuation lines carry no prefix and stay whole, as does a path like "D:\dir", whose colon
    // is at position 1.
    for (std::string& line : lines)
      if (line.size() > 9 && line[2] == ':' && line[5] == ':' && line[8] == ' ') line.erase(0, 9);
    return lines;
  }
  ScratchDir m_dir;
  TestContext m_data;
  LanguageTexts m_texts;
  // Declared after m_texts because members are initialised in declaration order and the state is
  // built on the texts.
  FrontendState m_state{m_texts};
};

// The cluster count picks the singular or plural text, and a FromVcn other than 0 adds ", VCN=7"
// to the log line but not to the status text. The four rows combine both choices.
TEST_F(FrontendCallbacks, MoveTextsAndLogLines) {
  struct Case {
    uint64_t Clusters, FromVcn;
    const wchar_t* Move;
    const char* Detail;
  };
  const Case cases[] = {
      {1, 7, L"Moving 1 cluster from 100 to 200", "  Moving 1 cluster from 100 to 200, VCN=7."},
      {5, 7, L"Moving 5 clusters from 100 to 200", "  Moving 5 clusters from 100 to 200, VCN=7."},
      {1, 0, L"Moving 1 cluster from 100 to 200", "  Moving 1 cluster from 100 to 200."},
      {5, 0, L"Moving 5 clusters from 100 to 200", "  Moving 5 clusters from 100 to 200."},
  };
  Item* item = MakeItem({{100, 5}}, L"file.txt");
  item->LongPath = DuplicateString(L"D:\\dir\\file.txt");
  for (const Case& c : cases) {
    // Without this the second row would find four lines in the log instead of its own two.
    m_state.Log.ClearLogFile();
    ReportMoveProc(&m_state, item, c.Clusters, 100, 200, c.FromVcn);
    EXPECT_EQ(m_state.ReadSharedStatus().szMove, c.Move);
    EXPECT_EQ(LogLines(), (std::vector<std::string>{"D:\\dir\\file.txt", c.Detail}));
  }
  // The item was never put into a tree, so the test itself has to release it.
  FreeItem(item);
}

// With neither a name nor a path the item is named by its place. The virtual extent has no cluster
// on disk; 300 is the first real one and also the source of the move.
TEST_F(FrontendCallbacks, MoveOfAnItemWithoutPathNamesItsCluster) {
  Item* item = MakeItem({{VirtualLcn, 2}, {300, 4}});
  ReportMoveProc(&m_state, item, 4, 300, 10, 2);
  EXPECT_EQ(LogLines().front(), "[at cluster 300]");
  FreeItem(item);
}

// The numbers of a move do not fit %s, which would take them for string pointers. The text is
// therefore shown with its placeholders as written.
TEST_F(FrontendCallbacks, TranslatedMoveTextWithWrongPlaceholdersIsNotRead) {
  m_texts.SetLanguageTexts({{L"M_MOVE1", L"%s %s %s %d"}});
  ReportMoveProc(&m_state, nullptr, 1, 3, 4, 0);
  EXPECT_EQ(m_state.ReadSharedStatus().szMove, L"%s %s %s %d");
  EXPECT_EQ(LogLines().front(), "[no item]");
}

TEST_F(FrontendCallbacks, OnlyLevelsZeroAndOneReachTheLog) {
  auto args = MakeFormatArgs(L"x");
  for (int32_t level : {0, 1, 2, 3, 6})
    ReportMessageProc(&m_state, level, nullptr, L"level %s", args.data(), args.size());
  // Level 0 would be logged, but a null format leaves no line, so the count below stays at two.
  ReportMessageProc(&m_state, 0, nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"level x", "level x"}));
}

TEST_F(FrontendCallbacks, MessageAboutAnItemStartsWithItsPath) {
  Item* item = MakeItem({{10, 1}});
  item->LongPath = DuplicateString(L"D:\\\u00E9t\u00E9.txt");
  // The argument is 64 bits wide to match %I64u.
  auto args = MakeFormatArgs(uint64_t{87});
  ReportMessageProc(&m_state, 1, item, L"error %I64u", args.data(), args.size());
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"D:\\\xC3\xA9t\xC3\xA9.txt", "  error 87"}));
  FreeItem(item);
}

// A null context and one with neither files nor directories get the same notice, and no counts are
// shown. A single directory is enough to leave this state, as CountersFollowTheRunAtEveryPhase
// shows.
TEST_F(FrontendCallbacks, AnalyzeWithoutCountsShowsTheMasksNotice) {
  ReportAnalyzeProc(&m_state, nullptr, nullptr);
  EXPECT_EQ(m_state.ReadSharedStatus().szMove, L"Applying Exclude and SpaceHogs masks");
  m_data.Data.FileCount = 0;
  ReportAnalyzeProc(&m_state, &m_data.Data, nullptr);
  EXPECT_EQ(m_state.ReadSharedStatus().szMove, L"Applying Exclude and SpaceHogs masks");
  EXPECT_EQ(m_state.ReadSharedStatus().szCounts, L"");
}

TEST_F(FrontendCallbacks, AnalyzeCountsAndPicksTheVolumeByName) {
  m_state.DiskMaps.Add(L"C:");
  // Lower case on purpose: the mount point is "D:", so the lookup has to ignore case to arrive at
  // index 1.
  m_state.DiskMaps.Add(L"d:");
  ReportMoveProc(&m_state, nullptr, 1, 1, 2, 0);  // leaves a move text to be cleared
  m_data.Data.FileCount = 12;
  m_data.Data.DirectoryCount = 3;
  m_data.Data.TotalItemClusters = 4000;
  ReportAnalyzeProc(&m_state, &m_data.Data, nullptr);
  // The order is files, directories, clusters.
  EXPECT_EQ(m_state.ReadSharedStatus().szCounts, L"12,3,4000");
  EXPECT_EQ(m_state.ReadSharedStatus().szMove, L"");
  EXPECT_EQ(m_state.nCurVolume, 1);
  free(m_data.Data.MountPoint);
  m_data.Data.MountPoint = DuplicateString(L"Z:");  // not listed: the volume stays
  ReportAnalyzeProc(&m_state, &m_data.Data, nullptr);
  EXPECT_EQ(m_state.nCurVolume, 1);
}

// A run that was not preceded by an analysis shows its counters from the
// counts every phase starts with, and a folder found first is no file.
TEST_F(FrontendCallbacks, CountersFollowTheRunAtEveryPhase) {
  m_data.Data.DirectoryCount = 1;  // the analysis has found a folder and no file yet
  ReportAnalyzeProc(&m_state, &m_data.Data, nullptr);
  EXPECT_EQ(m_state.ReadSharedStatus().szCounts, L"0,1,0");
  m_data.Data.Phase = static_cast<int32_t>(RunPhase::Defragment);
  m_data.Data.FileCount = 20;
  m_data.Data.DirectoryCount = 4;
  m_data.Data.TotalItemClusters = 900;
  // No analysis callback comes between the changed counts and this call: the phase change itself
  // refreshes the counters.
  ShowStatusProc(&m_state, &m_data.Data);
  EXPECT_EQ(m_state.ReadSharedStatus().szCounts, L"20,4,900");
  m_data.Data.Phase = static_cast<int32_t>(RunPhase::Analyze);  // the next volume starts afresh
  ShowStatusProc(&m_state, &m_data.Data);
  EXPECT_EQ(m_state.ReadSharedStatus().szCounts, L"");
}

TEST_F(FrontendCallbacks, PhaseTextsAndTheirLogLines) {
  struct Case {
    // Zone counts from 0 while the text counts from 1, so zone 2 in phase 5 reads "Zone 3". Phase
    // 7 is left out here because finishing a volume also writes the report and the summary, which
    // has its own test.
    int32_t Phase, Zone;
    const wchar_t* Text;
  };
  const Case cases[] = {
      {1, -1, L"Analyze"},     {2, -1, L"Defragment"},           {3, -1, L"ForcedFill"},
      {4, 0, L"Zone 1: Sort"}, {5, 2, L"Zone 3: Fast Optimize"}, {6, -1, L"Move Up"},
      {8, -1, L"Fixup"}};
  for (const Case& c : cases) {
    m_data.Data.Phase = c.Phase;
    m_data.Data.Zone = c.Zone;
    ShowStatusProc(&m_state, &m_data.Data);
    EXPECT_EQ(m_state.ReadSharedStatus().szPhase, c.Text);
    EXPECT_EQ(m_state.ReadSharedStatus().nPhaseStartMs, FakeNow);
  }
  m_data.Data.Phase = 9;  // unknown: keeps the text and logs it again
  ShowStatusProc(&m_state, &m_data.Data);
  EXPECT_EQ(m_state.ReadSharedStatus().szPhase, L"Fixup");
  const std::vector<std::string> expected = {
      "Analyze", "Defragment", "ForcedFill", "Zone 1: Sort", "Zone 3: Fast Optimize",
      "Move Up", "Fixup",      "Fixup"};
  // The log is not cleared between the phases, so it also proves their order. The second "Fixup"
  // comes from phase 9.
  EXPECT_EQ(LogLines(), expected);
}

TEST_F(FrontendCallbacks, PhaseTextIsLoggedLiterally) {
  // %u is filled with zone 1 + 1 = 2. The rest has no argument and stays, and the finished text
  // must not be taken for a format again when it is logged.
  m_texts.SetLanguageTexts({{L"M_ZONE1", L"Zone %u: 100% %s"}});
  m_data.Data.Phase = 4;
  m_data.Data.Zone = 1;
  ShowStatusProc(&m_state, &m_data.Data);
  EXPECT_EQ(m_state.ReadSharedStatus().szPhase, L"Zone 2: 100% %s");
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"Zone 2: 100% %s"}));
}

TEST_F(FrontendCallbacks, StatusWithoutDataResetsTheSampleOnly) {
  m_data.Data.Phase = 2;
  ShowStatusProc(&m_state, &m_data.Data);
  m_data.Data.WorkTotal = 50;
  m_data.Data.WorkDone = 20;
  // One tick later, so that times set from here on differ from those of the phase start.
  m_state.Clock = [] { return FakeNow + 1; };
  PaintClustersProc(&m_state, &m_data.Data, 0, 1, ColourUsed);
  // Null data zeroes the sample of 20 out of 50 and restarts both times, yet keeps the phase text
  // and writes no log line.
  ShowStatusProc(&m_state, nullptr);
  const SharedStatus status = m_state.ReadSharedStatus();
  EXPECT_EQ(status.szPhase, L"Defragment");
  EXPECT_EQ(status.nSampleDone, 0u);
  EXPECT_EQ(status.nSampleTotal, 0u);
  EXPECT_EQ(status.nSampleMs, FakeNow + 1);
  EXPECT_EQ(status.nPhaseStartMs, FakeNow + 1);
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"Defragment"}));
}

TEST_F(FrontendCallbacks, PaintSamplesProgressAndStoresCells) {
  m_state.DiskMaps.Add(L"D:");
  // Gives the volume its blank cells; a map without cells takes no paint.
  m_state.DiskMaps.Reset(0);
  m_data.Data.TotalClusters = 3060000;
  m_data.Data.WorkTotal = 90;
  m_data.Data.WorkDone = 30;
  // 3060000 clusters make 2000 per cell, so this range would colour cells 0 to 2. With no current
  // volume it colours nothing, but the progress sample is still taken.
  PaintClustersProc(&m_state, &m_data.Data, 0, 4000, ColourFragmented);  // no current volume yet
  EXPECT_EQ(m_state.ReadSharedStatus().nSampleDone, 30u);
  m_state.nCurVolume = 0;
  m_data.Data.WorkDone = 31;
  PaintClustersProc(&m_state, &m_data.Data, 100, 100, ColourFragmented);  // first = end
  EXPECT_EQ(m_state.ReadSharedStatus().nSampleDone, 31u);
  EXPECT_EQ(m_state.ReadSharedStatus().nSampleTotal, 90u);
  EXPECT_EQ(m_state.ReadSharedStatus().nSampleMs, FakeNow);
  // A right edge of 0 marks a cell that was never painted; this covers both calls above.
  EXPECT_EQ(m_state.DiskMaps.Snapshot(0).m_arrDraw[0].m_rect.right, 0);
  m_data.Data.WorkTotal = 0;  // no work counted: no sample, cells still drawn
  m_data.Data.WorkDone = 99;
  PaintClustersProc(&m_state, &m_data.Data, 0, 4000, ColourFragmented);
  EXPECT_EQ(m_state.ReadSharedStatus().nSampleDone, 31u);
  const DiskMap map = m_state.DiskMaps.Snapshot(0);
  for (int cell : {0, 1, 2}) EXPECT_EQ(map.m_arrDraw[cell].m_nColour, ColourFragmented);
  // The range ends at cluster 4000, whose cell 2 is still included; cell 3 is the first one left
  // alone.
  EXPECT_EQ(map.m_arrDraw[3].m_rect.right, 0);
}

TEST_F(FrontendCallbacks, FinishedPhaseCallsTheHookThenWritesReportAndSummary) {
  m_state.Report.SetReportFile(m_dir.File("Report.html"));
  std::vector<std::string> order;
  m_state.VolumeDone = [&](EngineContext* data) {
    EXPECT_EQ(data, &m_data.Data);
    // The hook looks at the report while it runs: still empty means that it was called before the
    // volume's section was written.
    order.push_back(ReadWholeFile(m_dir.File("Report.html")).empty() ? "hook first" : "late");
  };
  m_data.Data.Phase = 7;
  m_data.Data.TotalClusters = 100;
  m_data.Data.BytesPerCluster = 512;
  ShowStatusProc(&m_state, &m_data.Data);
  EXPECT_EQ(order, (std::vector<std::string>{"hook first"}));
  EXPECT_EQ(m_state.ReadSharedStatus().szPhase, L"Finished");
  const std::vector<std::string> lines = LogLines();
  // Stops the test here if lines are lacking, since the next checks index into the vector.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Finished");
  // 100 clusters of 512 bytes are 51200 bytes, too few to show in four decimals of a gigabyte.
  EXPECT_EQ(lines[1], "- Total disk space: 51200 bytes (0.0000 gigabytes), 100 clusters");
  std::vector<uint8_t> report = ReadWholeFile(m_dir.File("Report.html"));
  EXPECT_NE(std::string(report.begin(), report.end()).find(">Target partition: <"),
            std::string::npos);
}

TEST_F(FrontendCallbacks, LongTextsAreCut) {
  // Ten characters over the limit; the status keeps exactly StatusTextLimit of them.
  const std::wstring longText(StatusTextLimit + 10, L'x');
  m_texts.SetLanguageTexts({{L"M_APPLYING", longText}});
  ReportAnalyzeProc(&m_state, nullptr, nullptr);
  EXPECT_EQ(m_state.ReadSharedStatus().szMove.size(), StatusTextLimit);
}

}  // namespace
