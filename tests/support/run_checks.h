// Checks shared by the tests that run the engine end to end over real
// volumes: the figures and items of the last finished volume, the promise
// each mode makes, and a stop after a number of moves.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/korvane_engine.h"

// The figures and items of the last volume that reached the end of a run.
struct FinishedRun {
  uint64_t TotalClusters = 0, FreeClusters = 0, GapCount = 0, BiggestGap = 0;
  uint64_t FileCount = 0, DirectoryCount = 0, FragmentedItemCount = 0, FragmentedClusters = 0;
  struct Seen {
    uint64_t Lcn;
    uint64_t Clusters;
    int Runs;
    bool Directory, Movable, SpaceHog;
    uint64_t Bytes;
    uint64_t End;  // the highest end of its real fragments
  };
  std::map<std::wstring, Seen> Items;  // by long path
  uint64_t Zones[4] = {};
  std::vector<LcnRange> MftExcludes;  // the non-empty reserved ranges
  uint64_t UnmovableClusters = 0;     // of the items unmovable or excluded at the end
};
FinishedRun& LastRun();

// How far the first full repaint in the recorded callback lines reaches:
// the end of the run of paints that follows "ResetDisplay <clear>", each
// starting where the one before ended (0 without a repaint).
uint64_t RepaintedClusters(const std::vector<std::wstring>& Lines);

// A ShowStatus callback: records the call and keeps the figures at the end.
void KeepFigures(EngineContext* Data);
// As KeepFigures; also checks that each zone's movable items lie in the
// order of sort field Field (0 name ... 4 creation time), -1 for no check.
void CheckSortOrder(EngineContext* Data);
void ExpectSortOrder(int Field);
bool SortOrderHeld();

// A ShowMove callback that calls StopVoldex(Word) after Moves moves.
void StopAfterMoves(Item*, uint64_t, uint64_t, uint64_t, uint64_t);
void ArmStop(int32_t* Word, int Moves);

struct ModeCase {
  int32_t Mode;
  const char* Name;
};
extern const ModeCase AllModes[11];

// Free runs of clusters counted independently of the engine.
struct FreeRuns {
  uint64_t Clusters = 0, Count = 0, Biggest = 0;
  uint64_t First = 0;  // LCN of the first free cluster, when Count > 0
  std::vector<LcnRange> Runs;
};
// Counts the free runs of a bitmap of Clusters bits (1 = in use), with the
// given ranges counted as in use.
FreeRuns CountFreeRuns(const std::vector<uint8_t>& Bitmap, uint64_t Clusters,
                       const std::vector<LcnRange>& Reserved = {});

// Expects what the mode promises of the last finished run:
//  1-3: no movable item fragmented;
//  4: no free space below the highest movable data, but for the holes that
//     failed moves leave (at most the clusters of the items that turned out
//     unmovable);
//  5: the data reaches the last cluster, unless the run reported the gap
//     above it as skipped ("Skipping gap, cannot fill: begin[size]" among
//     Messages) because nothing could be moved into it;
//  6-10: each zone sorted.
void CheckPromise(int32_t Mode, const FreeRuns& Free,
                  const std::vector<std::pair<int32_t, std::wstring>>& Messages = {});
