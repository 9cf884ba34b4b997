/*
 * Runs one defragmentation of an image and sets its speed against dd copying the same amount of
 * data. The engine callbacks add to a single process-wide record, which the report reads
 * afterwards. The defragmentation has to come first, because the byte count handed to dd is worked
 * out from the clusters it moved. Nothing resets the record, so a second run in the same process
 * would add to the figures of the first.
 */
#include "bench/bench_support.h"

#include <cstdio>

#include "engine/format.h"
#include "engine/korvane_run.h"
#include "platform/linux/linux_platform.h"
#include "tests/support/fat_fixture.h"

// The record is made at the first call and shared from then on; the callbacks reach it this way
// because they have no parameter for a caller's own data.
RelocationFigures& Relocation() {
  static RelocationFigures figures;
  return figures;
}

// Sums the length of each reported move, so a cluster moved twice counts twice and the total can
// exceed the fragmented clusters.
void CountMove(Item*, uint64_t Clusters, uint64_t, uint64_t, uint64_t) {
  Relocation().ClustersMoved += Clusters;
}

void TakeFigures(EngineContext* Data) {
  // Only the first call in phase 2 stores the figure; the flag keeps later calls, made while files
  // move, from replacing it.
  if (Data->Phase == 2 && !Relocation().FiguresTaken) {
    Relocation().FragmentedClusters = Data->FragmentedClusters;
    Relocation().FiguresTaken = true;
  }
}

void ShowMessage(int32_t Level, Item*, const wchar_t* Format, const FormatArg* Args,
                 int32_t Count) {
  if (Level <= 1) std::printf("%ls\n", FormatMessageText(Format, Args, Count).c_str());
}

double SecondsSince(std::chrono::steady_clock::time_point Start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
}

double TimeDdCopy(const std::string& Image, uint64_t Bytes, uint64_t SeekMiB) {
  // Rounds up to whole MiB, as dd counts in blocks of 1M: 1048577 bytes become 2, and 0 stays 0.
  const uint64_t mib = (Bytes + (1 << 20) - 1) >> 20;
  const auto start = std::chrono::steady_clock::now();
  // Without notrunc dd would cut the image at the seek offset. The copy overwrites whatever lies
  // there, so it must not run before the defragmentation.
  RunCommand("dd if=" + ShellQuote(Image) + " of=" + ShellQuote(Image) +
             " bs=1M count=" + std::to_string(mib) + " seek=" + std::to_string(SeekMiB) +
             " conv=notrunc,fsync status=none");
  return SecondsSince(start);
}

void PrintRelocation(uint64_t ClusterBytes, double DefragSeconds, double DdSeconds) {
  const RelocationFigures& figures = Relocation();
  const uint64_t bytes = figures.ClustersMoved * ClusterBytes;
  // Rounded as in TimeDdCopy, so that dd's speed is worked out from what dd really copied: 257
  // clusters of 4096 bytes are about 1.004 MiB for the engine but 2 MiB for dd.
  const uint64_t mib = (bytes + (1 << 20) - 1) >> 20;
  const double megabyte = 1024.0 * 1024.0;
  std::printf("relocated:          %llu clusters, %.1f MiB in %.2f s = %.1f MiB/s\n",
              static_cast<unsigned long long>(figures.ClustersMoved), bytes / megabyte,
              DefragSeconds, bytes / megabyte / DefragSeconds);
  std::printf("dd conv=fsync:      %llu MiB in %.2f s = %.1f MiB/s\n",
              static_cast<unsigned long long>(mib), DdSeconds, mib / DdSeconds);
  // 256 MiB relocated in 4 s is 64 MiB/s; if dd needs 2 s for them, at 128 MiB/s, this prints
  // 0.50.
  std::printf("relocation speed:   %.2f of dd\n",
              (bytes / megabyte / DefragSeconds) / (mib / DdSeconds));
  std::printf("fragmented before:  %llu clusters\n",
              static_cast<unsigned long long>(figures.FragmentedClusters));
  // 1500 clusters moved against 1000 fragmented print 1.50; an image with no fragmented clusters
  // prints 0.00 instead of dividing by zero.
  std::printf("moved / fragmented: %.2f\n",
              figures.FragmentedClusters != 0
                  ? static_cast<double>(figures.ClustersMoved) /
                        static_cast<double>(figures.FragmentedClusters)
                  : 0.0);
  std::fflush(stdout);
}

int BenchDefragment(const char* Program, std::unique_ptr<VolumeBackend> Backend,
                    const std::string& Image, uint64_t ClusterBytes, uint64_t ImageMiB) {
  LinuxPlatform platform;
  platform.AddBackend(std::move(Backend));
  wchar_t letter = 0;
  if (platform.Drives().Add(Image, SourceKind::ImageFile, DriveType::Fixed, L'K', letter) != 0) {
    std::fprintf(stderr, "%s: %s: cannot add the image\n", Program, Image.c_str());
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  RunVoldexOn(platform, L"K:", 1, 100, 1.0, nullptr, nullptr, nullptr, nullptr, TakeFigures,
              CountMove, nullptr, ShowMessage, nullptr, nullptr, nullptr);
  // Taken before dd starts, so that the copy is not counted in the engine's time.
  const double defragSeconds = SecondsSince(start);
  const double ddSeconds =
      TimeDdCopy(Image, Relocation().ClustersMoved * ClusterBytes, ImageMiB / 2);
  PrintRelocation(ClusterBytes, defragSeconds, ddSeconds);
  return 0;
}
