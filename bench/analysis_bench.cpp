// The analysis of one image through the engine alone: no front end, no log,
// no report, no lists. Prints the items and fragments the analysis found,
// the wall time of the run and the peak resident memory of the process, so
// that the cost of the engine and its backends can be told apart from the
// cost of what a front end makes of the result.
//
//   korvane-bench-analysis IMAGE
//
// Prints one line: "items N fragments F seconds S peak_kib K"; exit status
// 0, or 1 with a message when the image could not be analysed.
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "engine/korvane_engine.h"
#include "engine/korvane_run.h"
#include "platform/default/default_platform.h"
#include "platform/linux/linux_platform.h"

namespace {

struct Counts {
  uint64_t Items = 0;
  uint64_t Fragments = 0;
  bool Taken = false;
};

Counts g_counts;  // the callbacks of RunVoldexOn take no user pointer

// Called for every item a scanner finds, and with the run's context and no
// item once the analysis has classified every item: then the tree is
// counted.
void TakeCounts(EngineContext* Data, Item* Found) {
  if (Data == nullptr || Found != nullptr || g_counts.Taken) return;
  for (Item* item = TreeSmallest(Data->ItemTree); item != nullptr; item = TreeNext(item)) {
    g_counts.Items++;
    g_counts.Fragments += static_cast<uint64_t>(FragmentCount(item));
  }
  g_counts.Taken = true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: korvane-bench-analysis IMAGE\n");
    return 2;
  }
  const std::string image = argv[1];
  std::unique_ptr<LinuxPlatform> platform = CreateLinuxPlatform();
  wchar_t letter = 0;
  if (platform->Drives().Add(image, SourceKind::ImageFile, DriveType::Fixed, L'K', letter) != 0) {
    std::fprintf(stderr, "korvane-bench-analysis: %s: cannot add the image\n", image.c_str());
    return 1;
  }
  const std::wstring drive = std::wstring(1, letter) + L":";
  const auto start = std::chrono::steady_clock::now();
  const std::vector<VolumeResult> results =
      RunVoldexOn(*platform, drive.c_str(), 0, 100, 1.0, nullptr, nullptr, nullptr, nullptr,
                  nullptr, nullptr, TakeCounts, nullptr, nullptr, nullptr, nullptr);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (AnyRefused(results) || !g_counts.Taken) {
    std::fprintf(stderr, "korvane-bench-analysis: %s: not analysed%s%ls\n", image.c_str(),
                 results.empty() || results[0].Message.empty() ? "" : ": ",
                 results.empty() ? L"" : results[0].Message.c_str());
    return 1;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("items %llu fragments %llu seconds %.3f peak_kib %ld\n",
              static_cast<unsigned long long>(g_counts.Items),
              static_cast<unsigned long long>(g_counts.Fragments), seconds, usage.ru_maxrss);
  return 0;
}
