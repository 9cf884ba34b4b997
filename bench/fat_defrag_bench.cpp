// Defragments a generated FAT32 image with a few hundred megabytes of
// fragmented data and prints, in one run, the bytes relocated per second
// next to dd copying the same number of bytes within the same image, and the
// clusters moved divided by the clusters that were fragmented.
//
//   korvane-bench-fat [FOLDER]      (default: a new folder under /tmp)
#include <chrono>
#include <cstdio>
#include <string>

#include "engine/format.h"
#include "engine/korvane_engine.h"
#include "platform/linux/linux_platform.h"
#include "platform/offline/fat_backend.h"
#include "tests/fat_fixture.h"

namespace {

constexpr uint64_t ImageMiB = 768;
constexpr int SectorsPerCluster = 8;  // 4 KiB clusters
constexpr uint64_t ClusterBytes = 512 * SectorsPerCluster;
constexpr int FillFiles = 60000;      // one cluster each, every other one deleted
constexpr int BigFiles = 4;
constexpr uint64_t BigFileBytes = 64ull << 20;

uint64_t g_clustersMoved = 0;
uint64_t g_fragmentedClusters = 0;
bool g_figuresTaken = false;

void CountMove(Item*, uint64_t clusters, uint64_t, uint64_t, uint64_t) {
  g_clustersMoved += clusters;
}

// Volume-level messages, so that a refused image says why.
void ShowMessage(int32_t level, Item*, const wchar_t* format, const FormatArg* args,
                 int32_t count) {
  if (level <= 1) std::printf("%ls\n", FormatMessageText(format, args, count).c_str());
}

void TakeFigures(EngineContext* data) {
  if (data->Phase == 2 && !g_figuresTaken) {
    g_fragmentedClusters = data->FragmentedClusters;
    g_figuresTaken = true;
  }
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// A FAT32 image whose big files are scattered over the holes left between
// small files.
std::string MakeImage(const std::string& folder) {
  std::string image = folder + "/bench.img";
  std::string fill = folder + "/fill";
  RunCommand("rm -rf " + ShellQuote(fill) + " && mkdir -p " + ShellQuote(fill));
  RunCommand("mkfs.fat -C -F 32 -s " + std::to_string(SectorsPerCluster) + " " +
             ShellQuote(image) + " " + std::to_string(ImageMiB * 1024));
  std::string names;
  for (int i = 0; i < FillFiles; i++) {
    std::string name = "F" + std::to_string(i);
    WriteFile(fill + "/" + name, PatternContent(i, 100));
  }
  for (int dirIndex = 0; dirIndex < FillFiles / 5000; dirIndex++) {
    std::string dosDir = "/D" + std::to_string(dirIndex);
    Mmd(image, dosDir);
    std::string copy = "cd " + ShellQuote(fill) + " && mcopy -i " + ShellQuote(image);
    std::string remove = "mdel -i " + ShellQuote(image);
    for (int i = dirIndex * 5000; i < (dirIndex + 1) * 5000; i++) {
      copy += " F" + std::to_string(i);
      if (i % 2 == 1) remove += " ::" + dosDir + "/F" + std::to_string(i);
    }
    RunCommand(copy + " ::" + dosDir + "/");
    RunCommand(remove);
  }
  ResetFsInfoHint(image);
  for (int i = 0; i < BigFiles; i++) {
    std::string local = folder + "/big" + std::to_string(i);
    WriteFile(local, PatternContent(1000 + i, BigFileBytes));
    McopyIn(image, local, "/BIG" + std::to_string(i) + ".BIN");
  }
  RunCommand("rm -rf " + ShellQuote(fill) + " " + ShellQuote(folder) + "/big*");
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  ScratchDir scratch;
  std::string folder = argc > 1 ? argv[1] : scratch.Path();
  std::printf("making a %llu MiB FAT32 image in %s ...\n",
              static_cast<unsigned long long>(ImageMiB), folder.c_str());
  std::string image = MakeImage(folder);

  LinuxPlatform platform;
  platform.AddBackend(std::make_unique<FatBackend>());
  wchar_t letter = 0;
  if (platform.Drives().Add(image, SourceKind::ImageFile, DriveType::Fixed, L'K', letter) != 0) {
    std::fprintf(stderr, "korvane-bench-fat: %s: cannot add the image\n", image.c_str());
    return 1;
  }
  SetPlatform(&platform);
  auto start = std::chrono::steady_clock::now();
  RunVoldex(L"K:", 1, 100, 1.0, nullptr, nullptr, nullptr, nullptr, TakeFigures, CountMove,
            nullptr, ShowMessage, nullptr, nullptr, nullptr);
  double defragSeconds = Seconds(start);
  SetPlatform(nullptr);

  uint64_t bytes = g_clustersMoved * ClusterBytes;
  uint64_t mib = (bytes + (1 << 20) - 1) >> 20;
  // dd copies the same amount inside the same image, from its start to its
  // second half, and waits for the data to reach the disk.
  start = std::chrono::steady_clock::now();
  RunCommand("dd if=" + ShellQuote(image) + " of=" + ShellQuote(image) +
             " bs=1M count=" + std::to_string(mib) + " seek=" + std::to_string(ImageMiB / 2) +
             " conv=notrunc,fsync status=none");
  double ddSeconds = Seconds(start);

  double megabyte = 1024.0 * 1024.0;
  std::printf("relocated:          %llu clusters, %.1f MiB in %.2f s = %.1f MiB/s\n",
              static_cast<unsigned long long>(g_clustersMoved), bytes / megabyte, defragSeconds,
              bytes / megabyte / defragSeconds);
  std::printf("dd conv=fsync:      %llu MiB in %.2f s = %.1f MiB/s\n",
              static_cast<unsigned long long>(mib), ddSeconds, mib / ddSeconds);
  std::printf("relocation speed:   %.2f of dd\n",
              (bytes / megabyte / defragSeconds) / (mib / ddSeconds));
  std::printf("fragmented before:  %llu clusters\n",
              static_cast<unsigned long long>(g_fragmentedClusters));
  std::printf("moved / fragmented: %.2f\n",
              g_fragmentedClusters != 0
                  ? static_cast<double>(g_clustersMoved) / g_fragmentedClusters
                  : 0.0);
  return 0;
}
