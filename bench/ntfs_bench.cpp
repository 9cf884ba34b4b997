// Two measurements on generated NTFS images, printed in one run:
//  - defragmentation: files grown in interleaved chunks are defragmented;
//    the bytes relocated per second are set against dd copying as many bytes
//    within the same image, and the clusters moved against the clusters
//    that were fragmented;
//  - analysis: `korvane-cli analyze` of a volume with 200000 files, set
//    against `fls -r -p` listing the same volume and against dd reading just
//    the bytes of its master file table.
//
//   korvane-bench-ntfs [FILES]     (default 200000; works in a new folder
//                                   under /tmp)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/bench_support.h"
#include "engine/korvane_engine.h"
#include "platform/linux/linux_platform.h"
#include "platform/offline/ntfs/ntfs_backend.h"
#include "tests/support/ntfs_fixture.h"

namespace {

constexpr uint64_t DefragImageMiB = 768;
constexpr uint64_t ClusterBytes = 4096;
constexpr int InterleavedFiles = 4;
constexpr uint64_t ChunkBytes = 65536;
constexpr uint64_t Rounds = 1024;  // 64 MiB a file
constexpr uint64_t AnalysisImageMiB = 1024;

double TimeCommand(const std::string& command) {
  auto start = std::chrono::steady_clock::now();
  if (RunCommand(command) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
  return SecondsSince(start);
}

int Defragment(const ScratchDir& scratch) {
  std::printf("making a %llu MiB NTFS image with %d interleaved files ...\n",
              static_cast<unsigned long long>(DefragImageMiB), InterleavedFiles);
  const std::string image = MakeNtfsImage(scratch, "defrag.img", DefragImageMiB, ClusterBytes);
  std::string files;
  for (int i = 0; i < InterleavedFiles; i++) files += " /big" + std::to_string(i) + ".bin";
  if (image.empty() || !NtfsTool(image, "interleave " + std::to_string(Rounds) + " " +
                                            std::to_string(ChunkBytes) + " 1" + files)) {
    std::fprintf(stderr, "korvane-bench-ntfs: cannot make the image\n");
    return 1;
  }
  const int status = BenchDefragment("korvane-bench-ntfs", std::make_unique<NtfsBackend>(), image,
                                     ClusterBytes, DefragImageMiB);
  std::remove(image.c_str());
  return status;
}

// The byte offset and length of the MFT's data, read from the boot sector
// and from ntfsinfo.
bool MftPlace(const std::string& image, uint64_t& offset, uint64_t& length) {
  std::vector<uint8_t> boot(512);
  FILE* file = std::fopen(image.c_str(), "rb");
  if (file == nullptr || std::fread(boot.data(), 1, boot.size(), file) != boot.size()) {
    if (file != nullptr) std::fclose(file);
    return false;
  }
  std::fclose(file);
  uint64_t lcn = 0;
  for (int i = 7; i >= 0; i--) lcn = lcn << 8 | boot[0x30 + i];
  const uint64_t cluster = static_cast<uint64_t>(boot[0x0B] | boot[0x0C] << 8) * boot[0x0D];
  std::string size;
  RunCommand("istat " + ShellQuote(image) + " 0 | sed -n 's/.*\\$DATA (128-[0-9]*).*size: "
             "\\([0-9]*\\).*/\\1/p' | head -1",
             &size);
  offset = lcn * cluster;
  length = std::strtoull(size.c_str(), nullptr, 10);
  return length != 0;
}

int Analyse(const ScratchDir& scratch, uint64_t files) {
  std::printf("making a %llu MiB NTFS image with %llu files ...\n",
              static_cast<unsigned long long>(AnalysisImageMiB),
              static_cast<unsigned long long>(files));
  const std::string image = MakeNtfsImage(scratch, "analyse.img", AnalysisImageMiB, ClusterBytes);
  if (image.empty() || !NtfsTool(image, "populate /Files " + std::to_string(files) + " 100")) {
    std::fprintf(stderr, "korvane-bench-ntfs: cannot make the image\n");
    return 1;
  }
  uint64_t mftOffset = 0, mftBytes = 0;
  if (!MftPlace(image, mftOffset, mftBytes)) {
    std::fprintf(stderr, "korvane-bench-ntfs: cannot find the MFT\n");
    return 1;
  }
  RunCommand("cat " + ShellQuote(image) + " > /dev/null");  // all three read from the cache
  const double korvane = TimeCommand(std::string(KORVANE_CLI) + " analyze " + ShellQuote(image) +
                                     " --log " + ShellQuote(scratch.File("bench.log")) +
                                     " --report " + ShellQuote(scratch.File("bench.html")) +
                                     " > /dev/null");
  const double fls = TimeCommand("fls -r -p " + ShellQuote(image) + " > /dev/null");
  const double dd = TimeCommand("dd if=" + ShellQuote(image) +
                                " of=/dev/null iflag=skip_bytes,count_bytes skip=" +
                                std::to_string(mftOffset) + " count=" + std::to_string(mftBytes) +
                                " bs=1M status=none");
  std::printf("korvane-cli analyze: %.2f s\n", korvane);
  std::printf("fls -r -p:           %.2f s  (korvane / fls = %.2f)\n", fls, korvane / fls);
  std::printf("dd of the MFT:       %.3f s for %.1f MiB  (korvane / dd = %.1f)\n", dd,
              static_cast<double>(mftBytes) / (1024.0 * 1024.0), korvane / dd);
  std::remove(image.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress lines show at once
  ScratchDir scratch;
  const uint64_t files = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
  int status = Defragment(scratch);
  if (status == 0) status = Analyse(scratch, files);
  return status;
}
