// What korvane-cli says of a volume and how it exits, by what the backend
// found: a damaged volume fails analysis and defragmentation alike and is not
// written.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/fat_fixture.h"

namespace {

int Cli(const std::string& arguments, std::string* output = nullptr) {
  return RunCommand(std::string(KORVANE_CLI) + " " + arguments + " </dev/null", output);
}

// A FAT12 image whose second file's directory entry points at the first
// file's first cluster: two items own the same clusters.
std::string CrossLinkedImage(const ScratchDir& dir) {
  const std::string image = MakeFatImage(dir, "cross.img", 12, 1024, 1);
  if (image.empty()) return "";
  WriteFile(dir.File("a.txt"), PatternContent(1, 3000));
  WriteFile(dir.File("b.txt"), PatternContent(2, 3000));
  if (!McopyIn(image, dir.File("a.txt"), "/A.TXT") || !McopyIn(image, dir.File("b.txt"), "/B.TXT"))
    return "";
  std::vector<uint8_t> bytes = ReadWholeFile(image);
  auto u16 = [&](size_t at) { return static_cast<uint32_t>(bytes[at] | bytes[at + 1] << 8); };
  const size_t root = (u16(14) + bytes[16] * u16(22)) * u16(11);
  // The entries of A.TXT and B.TXT among the first of the root (the volume
  // label comes first); the first cluster field is at byte 26 of an entry.
  auto entryOf = [&](char first) {
    for (size_t at = root; at < root + 32 * 16; at += 32)
      if (bytes[at] == first && bytes[at + 11] != 0x08) return at;
    return size_t{0};
  };
  const size_t a = entryOf('A');
  const size_t b = entryOf('B');
  if (a == 0 || b == 0) return "";
  bytes[b + 26] = bytes[a + 26];
  bytes[b + 27] = bytes[a + 27];
  WriteFile(image, std::string(bytes.begin(), bytes.end()));
  return image;
}

TEST(CliStatus, ADamagedVolumeFailsAnalysisAndDefragmentationAndStaysAsItWas) {
  ScratchDir dir;
  const std::string image = CrossLinkedImage(dir);
  ASSERT_FALSE(image.empty());
  const std::vector<uint8_t> before = ReadWholeFile(image);
  for (const char* command : {"analyze", "defrag"}) {
    std::string output;
    EXPECT_EQ(Cli(std::string(command) + " --quiet --log " + ShellQuote(dir.File("run.log")) +
                      " --report " + ShellQuote(dir.File("run.html")) + " " + ShellQuote(image),
                  &output),
              1)
        << command << "\n"
        << output;
    EXPECT_NE(output.find("belongs to both"), std::string::npos) << command << "\n"
                                                                       << output;
    EXPECT_TRUE(ReadWholeFile(image) == before) << command;
  }
}

// list names the state of a volume by what its backend found.
TEST(CliStatus, ListNamesTheStateOfAVolume) {
  ScratchDir dir;
  const std::string damaged = CrossLinkedImage(dir);
  const std::string sound = MakeFatImage(dir, "sound.img", 12, 1024, 1);
  ASSERT_FALSE(damaged.empty());
  ASSERT_FALSE(sound.empty());
  const std::pair<std::string, const char*> cases[] = {{sound, "writable"},
                                                       {damaged, "damaged"}};
  for (const auto& [image, state] : cases) {
    std::string output;
    Cli("list --json " + ShellQuote(image), &output);
    EXPECT_NE(output.find(std::string("\"state\":\"") + state + "\""), std::string::npos)
        << image << "\n"
        << output;
  }
}

// A volume that cannot be opened at all (here a FAT16 image cut in half) is
// told once, by the sentence that says why, not also by the engine's generic
// "cannot open" line.
TEST(CliStatus, AVolumeThatCannotBeOpenedIsToldInOneSentence) {
  ScratchDir dir;
  const std::string image = MakeFatImage(dir, "cut.img", 16, 16384, 1);
  ASSERT_FALSE(image.empty());
  ASSERT_EQ(truncate(image.c_str(), 8 << 20), 0);
  for (const char* command : {"analyze", "defrag"}) {
    std::string output;
    EXPECT_EQ(Cli(std::string(command) + " --quiet --log " + ShellQuote(dir.File("run.log")) +
                      " --report " + ShellQuote(dir.File("run.html")) + " " + ShellQuote(image),
                  &output),
              1)
        << command;
    EXPECT_NE(output.find("holds only 8388608 bytes"), std::string::npos) << command << output;
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << command << "\n" << output;
  }
}

TEST(CliStatus, ASoundVolumeAnalysesWithoutAWord) {
  ScratchDir dir;
  const std::string image = MakeFatImage(dir, "sound.img", 12, 1024, 1);
  ASSERT_FALSE(image.empty());
  std::string output;
  EXPECT_EQ(Cli("analyze --quiet --log " + ShellQuote(dir.File("run.log")) + " --report " +
                    ShellQuote(dir.File("run.html")) + " " + ShellQuote(image),
                &output),
            0)
      << output;
  EXPECT_EQ(output, "");
}

}  // namespace
