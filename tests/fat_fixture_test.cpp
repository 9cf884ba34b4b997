// The fixture itself: its fragmented volumes must really be fragmented and
// consistent, or every test built on them proves less than it claims.
#include "tests/support/fat_fixture.h"

#include <gtest/gtest.h>

namespace {

// Number of runs in the cluster chain mshowfat prints as "<a-b> <c-d> ...".
int ChainRuns(const std::string& image, const std::string& dosPath) {
  std::string output;
  RunCommand("mshowfat -i " + ShellQuote(image) + " " + ShellQuote("::" + dosPath), &output);
  int runs = 0;
  for (char c : output) runs += c == '<';
  return runs;
}

TEST(FatFixture, FragmentedImagesAreFragmentedAndClean) {
  ScratchDir dir;
  for (int bits : {12, 16, 32}) {
    std::string image = MakeFragmentedFatImage(dir, bits);
    ASSERT_FALSE(image.empty()) << "FAT" << bits;
    EXPECT_TRUE(FsckClean(image)) << "FAT" << bits;
    EXPECT_GT(ChainRuns(image, "/BIG.BIN"), 50) << "FAT" << bits;
    EXPECT_GT(ChainRuns(image, "/DIRA"), 1) << "FAT" << bits;
    EXPECT_GT(ChainRuns(image, "/DIRB"), 1) << "FAT" << bits;
    EXPECT_EQ(Mtype(image, "/BIG.BIN"), PatternContent(42, 300 * 512 + 100)) << "FAT" << bits;
  }
}

}  // namespace
