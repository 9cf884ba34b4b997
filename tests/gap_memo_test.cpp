// The gap search remembers where a search of a size found nothing below its
// gap. Whatever the engine moves in between, each answer must be the one a
// walk of the whole bitmap gives.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "engine/lcn_index.h"
#include "tests/support/scripted_platform.h"
#include "tests/support/test_support.h"

namespace {

constexpr uint64_t Total = 3000;

class GapMemoTest : public ScriptedVolumeTest {
 protected:
  GapMemoTest() : ScriptedVolumeTest(Total) {}
  void TearDown() override {
    DropLcnIndex(&context.Data);
    ScriptedVolumeTest::TearDown();
  }

  // The volume's clusters in use, read afresh.
  std::vector<bool> Used() {
    std::vector<uint8_t> bits(Total / 8 + 1);
    VolumeBitmapHead head{};
    platform.GetVolumeBitmap(*context.Data.VolumeHandle, 0, head, bits);
    std::vector<bool> used(Total);
    for (uint64_t lcn = 0; lcn < Total; lcn++) used[lcn] = (bits[lcn / 8] >> (lcn % 8)) & 1;
    return used;
  }

  struct Answer {
    int32_t Found = 0;
    uint64_t Begin = 0;
    uint64_t End = 0;
    bool operator==(const Answer&) const = default;
  };

  // The lowest gap of Size from From, or the biggest (the first of equal
  // ones; one at LCN 0 counts as none) when asked: a walk of every cluster.
  Answer Reference(uint64_t from, uint64_t size, GapFit fit) {
    std::vector<bool> used = Used();
    Answer largest;
    for (uint64_t lcn = from; lcn < Total;) {
      if (used[lcn]) {
        lcn++;
        continue;
      }
      uint64_t end = lcn;
      while (end < Total && !used[end]) end++;
      if (end - lcn >= size) return {1, lcn, end};
      if (largest.Begin == 0 || end - lcn > largest.End - largest.Begin) largest = {1, lcn, end};
      lcn = end;
    }
    if (fit == GapFit::BiggestIfNone && largest.Begin != 0) return largest;
    return {};
  }

  Answer Seek(uint64_t from, uint64_t size, GapFit fit) {
    Answer answer;
    answer.Found =
        SeekGap(&context.Data, from, 0, size, fit, GapPick::Lowest, &answer.Begin, &answer.End);
    return answer;
  }
};

}  // namespace

TEST_F(GapMemoTest, AnswersAsAWalkOfTheWholeBitmapWhateverMovesBetween) {
  std::mt19937 random(11);
  // Files of one to four clusters side by side, every third cluster left
  // free, so that the volume starts as a long stretch of small holes.
  std::vector<Item*> files;
  uint64_t lcn = 1;
  for (int i = 0; lcn + 8 < Total * 2 / 3; i++) {
    uint64_t length = 1 + random() % 4;
    if (random() % 4 == 0) {
      // In two pieces with a hole between.
      files.push_back(Add(L"\\f" + std::to_wstring(i), {{lcn, 1}, {lcn + 2, length}}));
      lcn += length + 3 + random() % 2;
    } else {
      files.push_back(Add(L"\\f" + std::to_wstring(i), {{lcn, length}}));
      lcn += length + random() % 2;
    }
  }
  int moves = 0, searches = 0;
  for (int step = 0; step < 1500; step++) {
    const uint64_t from = std::vector<uint64_t>{0, 0, 1, 700}[random() % 4];
    // Mostly sizes the holes almost hold; now and then one that nothing
    // holds, for the biggest gap.
    const uint64_t size = random() % 6 == 0 ? 600 + random() % 2000 : 2 + random() % 5;
    const GapFit fit = random() % 2 == 0 ? GapFit::MustFit : GapFit::BiggestIfNone;
    ASSERT_EQ(Seek(from, size, fit), Reference(from, size, fit))
        << "step " << step << " from " << from << " size " << size;
    searches++;
    // Move a file into the lowest gap that holds it (filling holes low
    // down, releasing its old clusters), or out to a free place high up.
    Item* file = files[random() % files.size()];
    if (file->Clusters == 0) continue;
    Answer target = random() % 3 == 0 ? Reference(Total - 400 + random() % 300, file->Clusters,
                                                  GapFit::MustFit)
                                      : Reference(0, file->Clusters, GapFit::MustFit);
    if (target.Found == 0) continue;
    if (RelocateItem(&context.Data, file, target.Begin, 0, file->Clusters,
                     MoveDirection::TowardStart) == 1)
      moves++;
  }
  EXPECT_GT(moves, 300);
  EXPECT_EQ(searches, 1500);
}
