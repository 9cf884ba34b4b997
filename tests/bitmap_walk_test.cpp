// The whole-volume walks (the gap search, the free-space statistics and the
// bitmap pass of the disk map) checked against a plain walk, cluster by
// cluster, over random bitmaps: volumes whose sizes are no multiple of 8 or
// 64, answers that begin at odd LCNs and carry junk past their last
// cluster, MFT ranges anywhere, and answers that fail part of the way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ostream>
#include <random>

#include "engine/bitmap_walk.h"
#include "tests/support/scripted_platform.h"
#include "tests/support/test_support.h"

namespace {

constexpr uint64_t AnswerClusters = uint64_t{BitmapWalk::AnswerBytes} * 8;

// A scripted platform whose bitmap comes from Used, one entry per cluster.
// An answer begins at the asked LCN rounded down to a multiple of Rounding
// (1 begins it where asked), the bytes past its last cluster hold junk, and
// the answer numbered FailingAnswer of each walk (from 0) fails.
class SplitBitmapPlatform : public ScriptedPlatform {
 public:
  uint32_t GetVolumeBitmap(PlatformFile&, uint64_t StartingLcn, VolumeBitmapHead& Head,
                           std::span<uint8_t> Bits) override {
    if (Answers++ == FailingAnswer) return WinError::NotReady;
    const uint64_t total = Used.size();
    if (StartingLcn >= total) return WinError::InvalidParameter;
    Head.StartingLcn = StartingLcn - StartingLcn % Rounding;
    Head.BitmapSize = total - Head.StartingLcn;
    const uint64_t count = std::min<uint64_t>(Bits.size() * 8, Head.BitmapSize);
    static constexpr uint8_t Junk[] = {0xff, 0x00, 0x5a, 0xa5};
    std::fill(Bits.begin(), Bits.end(), Junk[Answers % 4]);
    for (uint64_t i = 0; i < count; i += 8) {
      uint8_t byte = Bits[i / 8];
      for (uint64_t bit = 0; bit < 8 && i + bit < count; bit++) {
        const auto mask = static_cast<uint8_t>(1u << bit);
        byte = Used[Head.StartingLcn + i + bit] != 0 ? byte | mask : byte & ~mask;
      }
      Bits[i / 8] = byte;
    }
    return count < Head.BitmapSize ? WinError::MoreData : WinError::Success;
  }

  std::vector<uint8_t> Used;
  uint64_t Rounding = 8;
  int FailingAnswer = -1;
  int Answers = 0;
};

// One random volume of the table.
struct Shape {
  const char* Name;
  uint64_t Total;
  uint64_t Rounding;
  int FailingAnswer;
  int Queries;      // gap searches asked
  int LongRunPercent;  // share of runs thousands of clusters long
  uint32_t Seed;
};

void PrintTo(const Shape& shape, std::ostream* out) { *out << shape.Name; }

const Shape Shapes[] = {
    {"one cluster", 1, 1, -1, 40, 0, 1},
    {"seven clusters", 7, 8, -1, 60, 0, 2},
    {"nine clusters", 9, 1, -1, 60, 0, 3},
    {"a word less one", 63, 8, -1, 100, 0, 4},
    {"a word and one", 65, 1, -1, 100, 0, 5},
    {"short runs", 1003, 8, -1, 300, 0, 6},
    {"short runs, answers where asked", 4099, 1, -1, 300, 0, 7},
    {"answers rounded to 64", 70001, 64, -1, 200, 2, 8},
    {"answers rounded to 4096", 70003, 4096, -1, 200, 2, 9},
    {"first answer fails", 5000, 8, 0, 40, 0, 10},
    {"one answer less one", AnswerClusters - 1, 8, -1, 30, 2, 11},
    {"exactly one answer", AnswerClusters, 1, -1, 30, 2, 12},
    {"three answers, odd borders", 2 * AnswerClusters + 13, 1, -1, 30, 2, 13},
    {"two answers, the second fails", 2 * AnswerClusters + 77, 8, 1, 30, 2, 14},
    {"three answers, the third fails", 2 * AnswerClusters + 5, 1, 2, 30, 2, 15},
    {"three answers rounded to 64", 2 * AnswerClusters + 100, 64, -1, 30, 3, 16},
};

// Alternating runs of used and free clusters: runs of one to three, of
// about a word, of a few hundred, and some thousands long.
std::vector<uint8_t> RandomBitmap(uint64_t total, int longRunPercent, std::mt19937& random) {
  std::vector<uint8_t> used(total);
  uint8_t state = random() % 2;
  for (uint64_t at = 0; at < total;) {
    const uint32_t kind = random() % 100;
    uint64_t length;
    if (kind < static_cast<uint32_t>(longRunPercent))
      length = 1000 + random() % 40000;
    else if (kind < 35)
      length = 1 + random() % 3;
    else if (kind < 70)
      length = 1 + random() % 70;
    else
      length = 50 + random() % 650;
    for (uint64_t i = at; i < std::min(total, at + length); i++) used[i] = state;
    at += length;
    state ^= 1;
  }
  return used;
}

// Three MFT ranges as a volume may have them, or not: unset (0, 0), inside
// the volume, empty, reaching past its end, overlapping, upside down, or
// with a border on an answer's border.
void RandomMftRanges(LcnRange (&ranges)[3], uint64_t total, std::mt19937& random) {
  for (LcnRange& range : ranges) {
    const uint32_t kind = random() % 8;
    const uint64_t start = random() % (total + 10);
    if (kind < 2) {
      range = {0, 0};
    } else if (kind == 2) {
      range = {start, start};
    } else if (kind == 3) {
      range = {start, start + 1 + random() % 3000};
    } else if (kind == 4 && total > AnswerClusters) {
      range = {AnswerClusters - random() % 3, AnswerClusters + 1 + random() % 100};
    } else if (kind == 5) {
      range = {start + 5, start};
    } else if (kind == 6) {
      range = {0, 1 + random() % 200};
    } else {
      range = {start, start + 1 + random() % 90};
    }
  }
  if (random() % 4 == 0) ranges[1] = {ranges[0].Start + 1, ranges[0].End + 7};
}

bool InRanges(const LcnRange (&ranges)[3], uint64_t lcn) {
  for (const LcnRange& range : ranges)
    if (lcn >= range.Start && lcn < range.End) return true;
  return false;
}

struct Found {
  int32_t Answer;
  uint64_t Begin, End;
  bool operator==(const Found&) const = default;
};

struct Statistics {
  uint64_t Free, Gaps, Biggest, SmallGaps, SmallClusters;
  bool operator==(const Statistics&) const = default;
};

// The volume as a plain per-cluster model: a cluster is used when its bit is
// set or it lies in an MFT range.
class Model {
 public:
  Model(const Shape& shape, const std::vector<uint8_t>& bits, const LcnRange (&ranges)[3])
      : m_shape(shape), m_ranges(ranges), m_used(bits) {
    for (uint64_t lcn = 0; lcn < m_used.size(); lcn++)
      if (InRanges(ranges, lcn)) m_used[lcn] = 1;
  }

  // Where the clusters a walk from First sees end: the failing answer's
  // first LCN, else the end of the volume; and whether a walk from First
  // that goes on to Limit meets the failure (it asks for the next answer
  // unless the last one reached past Limit or to the end of the volume).
  uint64_t SeenEnd(uint64_t first) const {
    if (m_shape.FailingAnswer < 0) return total();
    const uint64_t start = first - first % m_shape.Rounding;
    return std::min(total(), start + static_cast<uint64_t>(m_shape.FailingAnswer) * AnswerClusters);
  }
  bool Fails(uint64_t first, uint64_t limit) const {
    if (m_shape.FailingAnswer == 0) return true;
    const uint64_t end = SeenEnd(first);
    return m_shape.FailingAnswer > 0 && end < total() && end <= limit;
  }

  Found Seek(uint64_t minimum, uint64_t maximum, uint64_t size, GapFit fit, GapPick pick) const {
    if (minimum >= total()) return {0, 0, 0};
    if (maximum == 0) maximum = total();
    const bool fails = Fails(minimum, maximum);
    const uint64_t end = std::min(maximum, SeenEnd(minimum));
    std::vector<std::pair<uint64_t, uint64_t>> gaps;
    bool previousFree = false;
    uint64_t begin = 0;
    for (uint64_t lcn = minimum; lcn < end; lcn++) {
      const bool free = m_used[lcn] == 0;
      if (free && !previousFree) begin = lcn;
      if (!free && previousFree) gaps.push_back({begin, lcn});
      previousFree = free;
    }
    if (previousFree && !fails) gaps.push_back({begin, end});
    // The rules of the choice; a gap at LCN 0 counts as none found.
    std::pair<uint64_t, uint64_t> highest{0, 0}, largest{0, 0};
    for (const auto& gap : gaps) {
      const uint64_t length = gap.second - gap.first;
      if (length >= size) {
        if (pick == GapPick::Lowest) return {1, gap.first, gap.second};
        highest = gap;
      }
      if (largest.first == 0 || length > largest.second - largest.first) largest = gap;
    }
    if (fails) return {0, 0, 0};
    if (pick == GapPick::Highest && highest.first != 0) return {1, highest.first, highest.second};
    if (fit == GapFit::BiggestIfNone && largest.first != 0)
      return {1, largest.first, largest.second};
    return {0, 0, 0};
  }

  Statistics FreeSpace() const {
    Statistics counted{};
    const bool fails = Fails(0, total());
    const uint64_t end = SeenEnd(0);
    uint64_t length = 0;
    auto count = [&counted](uint64_t gap) {
      counted.Gaps++;
      counted.Free += gap;
      counted.Biggest = std::max(counted.Biggest, gap);
      if (gap < 16) {
        counted.SmallGaps++;
        counted.SmallClusters += gap;
      }
    };
    for (uint64_t lcn = 0; lcn < end; lcn++) {
      if (m_used[lcn] == 0) {
        length++;
      } else if (length != 0) {
        count(length);
        length = 0;
      }
    }
    if (length != 0 && !fails) count(length);
    return counted;
  }

  // The disk map's bitmap pass: a run ends where the state changes and at
  // every border of an MFT range, which closes it as unmovable at a range's
  // end and in the run's own colour at its start; then the MFT ranges.
  std::vector<Painted> Map() const {
    std::vector<Painted> painted;
    const uint64_t end = SeenEnd(0);
    bool previousUsed = end == 0 || m_used[0] != 0;
    uint64_t begin = 0;
    for (uint64_t lcn = 0; lcn < end; lcn++) {
      const bool used = m_used[lcn] != 0;
      const int32_t runColour = previousUsed ? ColourUsed : ColourEmpty;
      int32_t border = -1;
      for (const LcnRange& range : m_ranges)
        if (lcn == range.Start && border < 0) border = runColour;
      for (const LcnRange& range : m_ranges)
        if (lcn == range.End) border = ColourUnmovable;
      if (border >= 0 || used != previousUsed) {
        painted.push_back({begin, lcn, border >= 0 ? border : runColour});
        begin = lcn;
      }
      previousUsed = used;
    }
    if (end > 0) painted.push_back({begin, end, previousUsed ? ColourUsed : ColourEmpty});
    for (const LcnRange& range : m_ranges)
      if (range.Start != 0) painted.push_back({range.Start, range.End, ColourMft});
    return painted;
  }

  uint64_t total() const { return m_used.size(); }

 private:
  const Shape& m_shape;
  const LcnRange (&m_ranges)[3];
  std::vector<uint8_t> m_used;
};

class BitmapWalkModelTest : public ::testing::TestWithParam<Shape> {
 protected:
  void SetUp() override {
    const Shape& shape = GetParam();
    random.seed(shape.Seed);
    context.Data.System = &platform;
    ScriptedVolume volume;
    volume.TotalClusters = shape.Total;
    ScriptedVolume& added = platform.AddVolume(volume);
    std::wstring device = added.DeviceName.substr(0, added.DeviceName.size() - 1);
    std::unique_ptr<PlatformFile> handle;
    ASSERT_EQ(platform.OpenVolume(device, handle), WinError::Success);
    context.Data.VolumeHandle = handle.release();
    context.Data.TotalClusters = shape.Total;
    platform.Used = RandomBitmap(shape.Total, shape.LongRunPercent, random);
    platform.Rounding = shape.Rounding;
    platform.FailingAnswer = shape.FailingAnswer;
  }
  void TearDown() override {
    delete context.Data.VolumeHandle;
    context.Data.VolumeHandle = nullptr;
  }
  // Each walk counts its answers from 0.
  void NewWalk() {
    platform.Answers = 0;
    Recorded().Clear();
  }

  SplitBitmapPlatform platform;
  TestContext context;
  std::mt19937 random;
};

TEST_P(BitmapWalkModelTest, SeekGapFindsWhatAPerClusterWalkFinds) {
  const Shape& shape = GetParam();
  for (int round = 0; round < 3; round++) {
    RandomMftRanges(context.Data.MftExcludes, shape.Total, random);
    const Model model(shape, platform.Used, context.Data.MftExcludes);
    for (int query = 0; query < shape.Queries; query++) {
      const uint64_t total = shape.Total;
      uint64_t minimum = random() % total;
      if (query % 10 == 0) minimum = 0;
      if (query % 17 == 3) minimum = total - random() % 3;  // at or past the end, or just before
      uint64_t maximum = 0;
      if (query % 2 == 1) maximum = random() % (total + 100);
      if (query % 9 == 5) maximum = minimum + 1 + random() % 200;
      const uint64_t sizes[] = {0, 1, 1 + random() % 8, 1 + random() % 70, 1 + random() % 900,
                                1 + random() % 50000, total};
      const uint64_t size = sizes[random() % 7];
      const GapFit fit = random() % 2 ? GapFit::MustFit : GapFit::BiggestIfNone;
      const GapPick pick = random() % 2 ? GapPick::Lowest : GapPick::Highest;
      NewWalk();
      Found found{0, 0, 0};
      found.Answer =
          SeekGap(&context.Data, minimum, maximum, size, fit, pick, &found.Begin, &found.End);
      const Found expected = model.Seek(minimum, maximum, size, fit, pick);
      ASSERT_EQ(found, expected) << shape.Name << ", round " << round << ": minimum " << minimum
                                 << ", maximum " << maximum << ", size " << size << ", fit "
                                 << static_cast<int>(fit) << ", pick " << static_cast<int>(pick);
    }
  }
}

TEST_P(BitmapWalkModelTest, StatisticsCountWhatAPerClusterWalkCounts) {
  const Shape& shape = GetParam();
  for (int round = 0; round < 6; round++) {
    RandomMftRanges(context.Data.MftExcludes, shape.Total, random);
    const Model model(shape, platform.Used, context.Data.MftExcludes);
    NewWalk();
    ComputeFreeSpaceStatistics(&context.Data);
    const Statistics counted{context.Data.FreeClusters, context.Data.GapCount,
                             context.Data.BiggestGap, context.Data.SmallGapCount,
                             context.Data.SmallGapClusters};
    EXPECT_EQ(counted, model.FreeSpace()) << shape.Name << ", round " << round;
  }
}

TEST_P(BitmapWalkModelTest, DiskMapPaintsWhatAPerClusterWalkPaints) {
  const Shape& shape = GetParam();
  for (int round = 0; round < 6; round++) {
    RandomMftRanges(context.Data.MftExcludes, shape.Total, random);
    const Model model(shape, platform.Used, context.Data.MftExcludes);
    NewWalk();
    ShowDiskmap(&context.Data);
    const std::vector<Painted> painted = PaintedRanges();
    const std::vector<Painted> expected = model.Map();
    ASSERT_EQ(painted.size(), expected.size()) << shape.Name << ", round " << round;
    for (size_t i = 0; i < painted.size(); i++)
      ASSERT_EQ(painted[i], expected[i]) << shape.Name << ", round " << round << ", paint " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(RandomVolumes, BitmapWalkModelTest, ::testing::ValuesIn(Shapes),
                         [](const ::testing::TestParamInfo<Shape>& info) {
                           std::string name;
                           for (const char* c = info.param.Name; *c != 0; c++)
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           return name;
                         });

}  // namespace
