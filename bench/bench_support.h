// What the benchmarks share: engine callbacks that count the clusters moved
// and keep the figures before the first move, a stopwatch, and the report
// of a defragmentation set against dd.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/korvane_engine.h"

class VolumeBackend;

struct RelocationFigures {
  uint64_t ClustersMoved = 0;
  uint64_t FragmentedClusters = 0;  // at the end of the analysis
  bool FiguresTaken = false;
};
RelocationFigures& Relocation();

// Engine callbacks: ReportMove, ShowStatus and ReportMessage (levels 0-1,
// so that a refused image says why).
void CountMove(Item*, uint64_t Clusters, uint64_t, uint64_t, uint64_t);
void TakeFigures(EngineContext* Data);
void ShowMessage(int32_t Level, Item*, const wchar_t* Format, const FormatArg* Args,
                 int32_t Count);

double SecondsSince(std::chrono::steady_clock::time_point Start);

// Copies Bytes inside Image with dd, from its start to MiB offset SeekMiB,
// waiting for the data to reach the disk; answers the seconds it took.
double TimeDdCopy(const std::string& Image, uint64_t Bytes, uint64_t SeekMiB);

// Prints the relocation speed next to dd's and the clusters moved against
// the clusters that were fragmented.
void PrintRelocation(uint64_t ClusterBytes, double DefragSeconds, double DdSeconds);

// Defragments Image (mode 1) through Backend as drive K:, then copies as
// many bytes within the image with dd (to MiB offset ImageMiB / 2) and
// prints both speeds. Answers the program's exit status; Program names it in
// an error.
int BenchDefragment(const char* Program, std::unique_ptr<VolumeBackend> Backend,
                    const std::string& Image, uint64_t ClusterBytes, uint64_t ImageMiB);
