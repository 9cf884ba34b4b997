/*
 * Records what a defragmentation run left behind and checks it against what its mode promises.
 * KeepFigures copies the figures out of the engine's context in phase 7 into LastRun, and
 * CheckSortOrder does the same and also compares neighbouring items. CheckPromise then judges that
 * record with the free runs from CountFreeRuns and the run's messages. The sort check and the stop
 * hook keep their settings in globals, so ExpectSortOrder and ArmStop have to be called before the
 * run they concern.
 */
#include "tests/support/run_checks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cwchar>

#include "engine/engine_internal.h"
#include "tests/support/test_support.h"

namespace {

// Negative means no order is checked.
int g_sortField = -1;
bool g_sorted = true;
int32_t* g_stopWord = nullptr;
// Negative means disarmed.
int g_movesBeforeStop = -1;

uint64_t HighestEnd(const Item* item) {
  uint64_t end = 0, vcn = 0;
  for (const Fragment* f = item->Fragments; f != nullptr; f = f->Next) {
    // A fragment's length is its NextVcn less the previous one, so vcn advances over virtual
    // fragments too, though they occupy no clusters. A fragment at 100 with NextVcn 8, a virtual
    // one up to 20 and one at 50 up to 24 end at 108 and 54, so the answer is 108.
    if (f->Lcn != VirtualLcn) end = std::max(end, f->Lcn + (f->NextVcn - vcn));
    vcn = f->NextVcn;
  }
  return end;
}

}  // namespace

FinishedRun& LastRun() {
  static FinishedRun finished;
  return finished;
}

void KeepFigures(EngineContext* data) {
  RecordShowStatus(data);
  if (data->Phase != 7) return;
  // Filled apart and assigned whole at the end, so nothing of an earlier run mixes in. A run that
  // never reaches phase 7 leaves the previous record in place.
  FinishedRun f;
  f.TotalClusters = data->TotalClusters;
  f.FreeClusters = data->FreeClusters;
  f.GapCount = data->GapCount;
  f.BiggestGap = data->BiggestGap;
  f.FileCount = data->FileCount;
  f.DirectoryCount = data->DirectoryCount;
  f.FragmentedItemCount = data->FragmentedItemCount;
  f.FragmentedClusters = data->FragmentedClusters;
  for (int i = 0; i < 4; i++) f.Zones[i] = data->Zones[i];
  for (const LcnRange& range : data->MftExcludes)
    if (range.End > range.Start) f.MftExcludes.push_back(range);
  for (Item* item = TreeSmallest(data->ItemTree); item != nullptr; item = TreeNext(item))
    if (item->Unmovable == 1 || item->Exclude == 1) f.UnmovableClusters += item->Clusters;
  for (Item* item = TreeSmallest(data->ItemTree); item != nullptr; item = TreeNext(item))
    f.Items[ItemLongPath(data, item)] = {GetItemLcn(item),
                               item->Clusters,
                               FragmentCount(item),
                               item->Directory == 1,
                               item->Unmovable == 0 && item->Exclude == 0,
                               item->SpaceHog == 1,
                               item->Bytes,
                               HighestEnd(item)};
  LastRun() = f;
}

// Counts how far the Paint lines right after the first clear cover the volume without a gap. Paint
// 0 100 and Paint 100 250 give 250; a following Paint 300 400 ends the count there, as does any
// other kind of line.
uint64_t RepaintedClusters(const std::vector<std::wstring>& Lines) {
  auto clear = std::find(Lines.begin(), Lines.end(), L"ResetDisplay <clear>");
  if (clear == Lines.end()) return 0;
  uint64_t covered = 0;
  for (auto line = clear + 1; line != Lines.end(); ++line) {
    unsigned long long first, end;
    int colour;
    if (swscanf(line->c_str(), L"Paint %llu %llu %d", &first, &end, &colour) != 3) break;
    if (first != covered) break;
    covered = end;
  }
  return covered;
}

void ExpectSortOrder(int Field) {
  g_sortField = Field;
  g_sorted = true;
}

bool SortOrderHeld() { return g_sorted; }

void CheckSortOrder(EngineContext* data) {
  KeepFigures(data);
  if (data->Phase != 7 || g_sortField < 0) return;
  Item* previous[3] = {nullptr, nullptr, nullptr};
  for (Item* item = TreeSmallest(data->ItemTree); item != nullptr; item = TreeNext(item)) {
    // Items that cannot be moved, or that occupy nothing, say nothing about the order and must not
    // become the previous item of a zone.
    if (item->Unmovable == 1 || item->Exclude == 1 || item->Clusters == 0) continue;
    // Directories, ordinary files and space hogs are each compared only among themselves. A
    // directory flagged as a space hog still counts as a directory.
    int zone = item->Directory == 1 ? 0 : (item->SpaceHog == 1 ? 2 : 1);
    if (previous[zone] != nullptr &&
        CompareForSort(static_cast<SortField>(g_sortField), previous[zone], item) > 0)
      g_sorted = false;
    previous[zone] = item;
  }
}

void StopAfterMoves(Item*, uint64_t, uint64_t, uint64_t, uint64_t) {
  // With 2 armed, two calls pass and the third stops the run; with 0 the first one does. The
  // counter then rests at -1, so the stop fires once until ArmStop is called again.
  if (g_movesBeforeStop >= 0 && g_movesBeforeStop-- == 0) StopVoldex(g_stopWord, -1);
}

void ArmStop(int32_t* Word, int Moves) {
  g_stopWord = Word;
  g_movesBeforeStop = Moves;
}

const ModeCase AllModes[11] = {{0, "analyze"},     {1, "defrag-only"},   {2, "defrag-optimize"},
                               {3, "defrag-optimize"}, {4, "forced-fill"}, {5, "move-to-end"},
                               {6, "sort-name"},   {7, "sort-size"},     {8, "sort-access"},
                               {9, "sort-change"}, {10, "sort-creation"}};

FreeRuns CountFreeRuns(const std::vector<uint8_t>& Bitmap, uint64_t Clusters,
                       const std::vector<LcnRange>& Reserved) {
  FreeRuns runs;
  uint64_t run = 0;
  // Ends the current run at the given exclusive end; with no run open it does nothing, so it may
  // be called for every used cluster.
  auto close = [&](uint64_t end) {
    if (run == 0) return;
    if (runs.Count == 0) runs.First = end - run;
    runs.Runs.push_back({end - run, end});
    runs.Count++;
    runs.Clusters += run;
    runs.Biggest = std::max(runs.Biggest, run);
    run = 0;
  };
  for (uint64_t lcn = 0; lcn < Clusters; lcn++) {
    // Clusters past the end of the bitmap count as used. Bits go from the lowest up: a byte of
    // 0xF3 has clusters 2 and 3 free, giving the run {2, 4}.
    bool used = lcn / 8 >= Bitmap.size() || (Bitmap[lcn / 8] >> (lcn % 8) & 1) != 0;
    for (const LcnRange& range : Reserved) used = used || (lcn >= range.Start && lcn < range.End);
    if (used) {
      close(lcn);
    } else {
      run++;
    }
  }
  // A run that reaches the volume's end meets no used cluster to close it.
  close(Clusters);
  return runs;
}

namespace {

// The gaps a run reported as skipped.
std::vector<LcnRange> SkippedGaps(const std::vector<std::pair<int32_t, std::wstring>>& messages) {
  std::vector<LcnRange> gaps;
  for (const auto& [level, text] : messages) {
    unsigned long long begin = 0, size = 0;
    if (swscanf(text.c_str(), L"Skipping gap, cannot fill: %llu[%llu]", &begin, &size) == 2)
      gaps.push_back({begin, begin + size});
  }
  return gaps;
}

// The run must fit within a single gap; two gaps that only cover it together do not count.
bool Inside(const LcnRange& run, const std::vector<LcnRange>& gaps) {
  for (const LcnRange& gap : gaps)
    if (run.Start >= gap.Start && run.End <= gap.End) return true;
  return false;
}

}  // namespace

// Expects LastRun to hold the run being judged, and for modes 6 and up that CheckSortOrder watched
// it. Mode 0 promises nothing and is not checked.
void CheckPromise(int32_t mode, const FreeRuns& free,
                  const std::vector<std::pair<int32_t, std::wstring>>& messages) {
  const FinishedRun& finished = LastRun();
  bool fragmented = false;
  uint64_t highestMovableEnd = 0;
  for (const auto& [path, item] : finished.Items) {
    if (!item.Movable || item.Clusters == 0) continue;
    if (item.Runs > 1) fragmented = true;
    highestMovableEnd = std::max(highestMovableEnd, item.End);
  }
  if (mode >= 1 && mode <= 3) {
    EXPECT_FALSE(fragmented) << "no movable item is fragmented";
  } else if (mode == 4) {
    // Only free space below the highest movable end counts: with that end at 1000, runs 100 to 150
    // and 980 to 1200 add 50 + 20 = 70. Up to as many clusters as the unmovable items hold are
    // tolerated.
    uint64_t holes = 0;
    for (const LcnRange& run : free.Runs)
      if (run.Start < highestMovableEnd) holes += std::min(run.End, highestMovableEnd) - run.Start;
    EXPECT_LE(holes, finished.UnmovableClusters) << "free space below the highest movable data";
  } else if (mode == 5) {
    // The data reaches the last cluster, unless the run gave up on the top
    // gap because nothing could be moved into it.
    uint64_t lastEnd = 0;
    for (const auto& [path, item] : finished.Items) lastEnd = std::max(lastEnd, item.End);
    if (lastEnd != finished.TotalClusters) {
      EXPECT_TRUE(Inside({lastEnd, finished.TotalClusters}, SkippedGaps(messages)))
          << "data ends at " << lastEnd << " of " << finished.TotalClusters;
    }
  } else if (mode >= 6) {
    EXPECT_TRUE(SortOrderHeld()) << "each zone in sort order";
  }
}
