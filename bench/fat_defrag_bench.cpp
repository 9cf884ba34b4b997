// Defragments a generated FAT32 image with a few hundred megabytes of
// fragmented data and prints, in one run, the bytes relocated per second
// next to dd copying the same number of bytes within the same image, and the
// clusters moved divided by the clusters that were fragmented.
//
//   korvane-bench-fat [FOLDER]      (default: a new folder under /tmp)
#include <chrono>
#include <cstdio>
#include <string>

#include "bench/bench_support.h"
#include "engine/korvane_engine.h"
#include "platform/linux/linux_platform.h"
#include "platform/offline/fat/fat_backend.h"
#include "tests/support/fat_fixture.h"

namespace {

constexpr uint64_t ImageMiB = 768;
constexpr int SectorsPerCluster = 8;  // 4 KiB clusters
constexpr uint64_t ClusterBytes = 512 * SectorsPerCluster;
constexpr int FillFiles = 60000;      // one cluster each, every other one deleted
constexpr int BigFiles = 4;
constexpr uint64_t BigFileBytes = 64ull << 20;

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
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress lines show at once
  ScratchDir scratch;
  std::string folder = argc > 1 ? argv[1] : scratch.Path();
  std::printf("making a %llu MiB FAT32 image in %s ...\n",
              static_cast<unsigned long long>(ImageMiB), folder.c_str());
  std::string image = MakeImage(folder);

  return BenchDefragment("korvane-bench-fat", std::make_unique<FatBackend>(), image, ClusterBytes,
                         ImageMiB);
}
