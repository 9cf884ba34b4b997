#include "tests/support/scripted_platform.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Used as the Lcn of an extent that maps file clusters to nothing on disk. Such an extent still
// advances the file's VCN, but it takes no space on the volume and can't be moved.
constexpr uint64_t Hole = VirtualLcn;
constexpr uint64_t MaxU64 = std::numeric_limits<uint64_t>::max();

// Extents as (NextVcn, Lcn) pairs, which gtest can compare and print.
using Runs = std::vector<std::pair<uint64_t, uint64_t>>;

// An extent stores only where it ends, so a run begins at the previous NextVcn, or at 0 for the
// first one. {{4, 10}, {8, 20}} therefore means VCN 0-3 at LCN 10-13 and VCN 4-7 at LCN 20-23.
Runs RunsOf(const std::vector<RetrievalExtent>& extents) {
  Runs runs;
  for (const RetrievalExtent& extent : extents) runs.emplace_back(extent.NextVcn, extent.Lcn);
  return runs;
}

std::vector<RetrievalExtent> ExtentsOf(const Runs& runs) {
  std::vector<RetrievalExtent> extents;
  for (const auto& [nextVcn, lcn] : runs) extents.push_back({nextVcn, lcn});
  return extents;
}

// With no runs the file has no clusters, and asking for its retrieval pointers gives HandleEof.
// The path is the full one including the mount point, since the tests look files up by that path.
ScriptedFile MakeFile(const std::wstring& path, const Runs& runs = {}, uint32_t attributes = 0) {
  ScriptedFile file;
  file.Path = path;
  file.Attributes = attributes;
  file.Extents = ExtentsOf(runs);
  return file;
}

ScriptedFile MakeDirectory(const std::wstring& path) {
  return MakeFile(path, {}, FileAttribute::Directory);
}

// Pass the volume that AddVolume returned, because the device name is read from it. The name ends
// in a backslash, which would name the root folder rather than the volume, so the last character
// is cut off before opening.
std::unique_ptr<PlatformFile> OpenVolumeOf(ScriptedPlatform& platform,
                                           const ScriptedVolume& volume) {
  std::unique_ptr<PlatformFile> handle;
  std::wstring name = volume.DeviceName.substr(0, volume.DeviceName.size() - 1);
  // EXPECT is used because the ASSERT macros need a function returning void. A failed open is thus
  // reported here while the caller still receives the pointer.
  EXPECT_EQ(platform.OpenVolume(name, handle), WinError::Success);
  return handle;
}

// OpenKind::File is refused for directories, so callers that open a folder or a root must pass
// OpenKind::Directory. That kind opens plain files too, which lets a test use it for both.
std::unique_ptr<PlatformFile> OpenItem(ScriptedPlatform& platform, const std::wstring& path,
                                       OpenKind kind = OpenKind::File) {
  std::unique_ptr<PlatformFile> handle;
  EXPECT_EQ(platform.OpenFile(path, kind, handle), WinError::Success) << path;
  return handle;
}

// ---------------------------------------------------------------- bitmap

// Used clusters: 0-1 (system), 9-11 and 19 (a file), on a volume of Total.
ScriptedVolume BitmapVolume(uint64_t total) {
  ScriptedVolume volume;
  volume.TotalClusters = total;
  volume.SystemUsed = {{0, 2}};
  // The extents put VCN 0-2 at LCN 9-11 and VCN 3 at LCN 19. With the lowest LCN in bit 0 of a
  // byte, the bitmap starts 0x03 for clusters 0-1, 0x0E for 9-11 and 0x08 for 19.
  volume.Files = {MakeFile(L"C:\\f", {{3, 9}, {4, 19}})};
  return volume;
}

// HeadStart is StartingLcn rounded down to a multiple of 8, and BitmapSize counts the clusters
// from there to the volume's end, not those that fit the buffer. For Total 24 and StartingLcn 11
// that gives 8 and 16. Result is MoreData when BufferBytes holds fewer than BitmapSize bits.
struct BitmapCase {
  uint64_t Total;
  uint64_t StartingLcn;
  size_t BufferBytes;
  uint64_t HeadStart;
  uint64_t BitmapSize;
  uint32_t Result;
  std::vector<uint8_t> Bytes;  // the bytes filled; the rest of the buffer stays untouched
};

class ScriptedPlatformBitmap : public ::testing::TestWithParam<BitmapCase> {};

TEST_P(ScriptedPlatformBitmap, PagesTheBitmap) {
  const BitmapCase& c = GetParam();
  ScriptedPlatform platform;
  auto volume = OpenVolumeOf(platform, platform.AddVolume(BitmapVolume(c.Total)));
  // The fill value makes an untouched byte differ from a written byte of free clusters, so a call
  // that clears the buffer beyond the bitmap's end fails the comparison.
  std::vector<uint8_t> bits(c.BufferBytes, 0xFF);
  VolumeBitmapHead head{};
  EXPECT_EQ(platform.GetVolumeBitmap(*volume, c.StartingLcn, head, bits), c.Result);
  EXPECT_EQ(head.StartingLcn, c.HeadStart);
  EXPECT_EQ(head.BitmapSize, c.BitmapSize);
  std::vector<uint8_t> expected = c.Bytes;
  expected.resize(c.BufferBytes, 0xFF);
  EXPECT_EQ(bits, expected);
}

// The totals of 20 and 21 leave a partial last byte. From LCN 8 of 21 there are 13 bits, so one
// byte gives MoreData and two give Success. With 20 clusters, the bits of the last byte past
// cluster 19 must read as zero. An empty buffer still gets a filled head.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptedPlatformBitmap,
    ::testing::Values(
        BitmapCase{24, 0, 3, 0, 24, WinError::Success, {0x03, 0x0E, 0x08}},
        BitmapCase{24, 0, 2, 0, 24, WinError::MoreData, {0x03, 0x0E}},
        BitmapCase{24, 0, 5, 0, 24, WinError::Success, {0x03, 0x0E, 0x08}},
        BitmapCase{24, 0, 0, 0, 24, WinError::MoreData, {}},
        BitmapCase{24, 11, 2, 8, 16, WinError::Success, {0x0E, 0x08}},
        BitmapCase{24, 11, 1, 8, 16, WinError::MoreData, {0x0E}},
        BitmapCase{20, 16, 1, 16, 4, WinError::Success, {0x08}},
        BitmapCase{20, 19, 2, 16, 4, WinError::Success, {0x08}},
        BitmapCase{21, 8, 1, 8, 13, WinError::MoreData, {0x0E}},
        BitmapCase{21, 8, 2, 8, 13, WinError::Success, {0x0E, 0x08}}));

TEST(ScriptedPlatformBitmapErrors, RefusesStartPastTheEndAndScriptedErrors) {
  ScriptedPlatform platform;
  ScriptedVolume& scripted = platform.AddVolume(BitmapVolume(20));
  auto volume = OpenVolumeOf(platform, scripted);
  std::vector<uint8_t> bits(4);
  VolumeBitmapHead head{};
  // On a volume of 20 clusters the last valid start is 19, so 20 is the first value that must be
  // refused.
  EXPECT_EQ(platform.GetVolumeBitmap(*volume, 20, head, bits), WinError::InvalidParameter);
  // Set after the handle was opened, which shows that the error is looked up at the time of the
  // call.
  scripted.BitmapError = WinError::AccessDenied;
  EXPECT_EQ(platform.GetVolumeBitmap(*volume, 0, head, bits), WinError::AccessDenied);
}

// Reading one byte at a time gives the same picture as IsClusterUsed, also for
// ranges long enough to fill whole bytes and for overlapping scripts.
TEST(ScriptedPlatformBitmapErrors, PagedBitsAgreeWithIsClusterUsed) {
  ScriptedPlatform platform;
  ScriptedVolume scripted;
  scripted.TotalClusters = 100;
  // System ranges exclude their End, so these are clusters 3-60 and 90-199, the latter reaching
  // far past the 100 clusters of the volume. The file below overlaps the first range at 58-60, and
  // those three clusters must be counted once.
  scripted.SystemUsed = {{3, 61}, {90, 200}};
  scripted.Files = {MakeFile(L"C:\\a", {{5, 58}, {6, Hole}, {8, 70}})};
  ScriptedVolume& added = platform.AddVolume(scripted);
  auto volume = OpenVolumeOf(platform, added);
  uint64_t lcn = 0;
  uint32_t result = WinError::MoreData;
  // A one-byte buffer forces a new call for every eight clusters. MoreData keeps the loop going,
  // and the call that reaches the end of the volume returns Success and ends it.
  while (result == WinError::MoreData) {
    uint8_t byte = 0;
    VolumeBitmapHead head{};
    result = platform.GetVolumeBitmap(*volume, lcn, head, std::span<uint8_t>(&byte, 1));
    ASSERT_TRUE(result == WinError::Success || result == WinError::MoreData);
    // The last byte starts at cluster 96 and only four of its bits belong to the volume, so the
    // comparison stops at 100.
    for (uint64_t bit = 0; bit < 8 && head.StartingLcn + bit < 100; ++bit)
      EXPECT_EQ((byte >> bit) & 1, platform.IsClusterUsed(added, head.StartingLcn + bit) ? 1 : 0)
          << head.StartingLcn + bit;
    // Stepping from the returned start keeps the next request on a byte boundary. 100 clusters
    // need 13 bytes, which is why the loop leaves lcn at 104.
    lcn = head.StartingLcn + 8;
  }
  EXPECT_EQ(lcn, 104u);
  EXPECT_TRUE(platform.IsClusterUsed(added, 60));
  EXPECT_TRUE(platform.IsClusterUsed(added, 71));
  EXPECT_FALSE(platform.IsClusterUsed(added, 72));
  // In use: 3-62 (with the file's 58-62), 70-71, and 90-99 clipped to the volume.
  EXPECT_EQ(platform.FreeClusters(added), 100u - 60 - 2 - 10);
}

// ---------------------------------------------------------------- retrieval pointers

struct RetrievalCase {
  uint64_t StartingVcn;
  uint32_t MaxExtents;
  uint32_t Result;
  // This is where the first returned extent begins, which may lie before StartingVcn. Asking for
  // VCN 4 returns the extent covering VCN 3-5, so the value is 3. Without it a caller couldn't
  // tell the length of that extent. It isn't compared for HandleEof.
  uint64_t FirstVcn;
  Runs Extents;
};

// Nine file clusters: VCN 0-1 at LCN 10-11, VCN 2 a hole, VCN 3-5 at 20-22, VCN 6 at 30 and VCN
// 7-8 at 40-41. VCN 9 is therefore the first one past the end.
const Runs RetrievalFile = {{2, 10}, {3, Hole}, {6, 20}, {7, 30}, {9, 40}};

class ScriptedPlatformRetrieval : public ::testing::TestWithParam<RetrievalCase> {};

TEST_P(ScriptedPlatformRetrieval, PagesTheExtents) {
  const RetrievalCase& c = GetParam();
  ScriptedPlatform platform;
  ScriptedVolume volume;
  volume.TotalClusters = 64;
  volume.Files = {MakeFile(L"C:\\f", RetrievalFile)};
  platform.AddVolume(volume);
  auto file = OpenItem(platform, L"C:\\f");
  // An arbitrary value that no case expects, so a call that succeeds without setting firstVcn is
  // noticed.
  uint64_t firstVcn = 12345;
  std::vector<RetrievalExtent> extents = ExtentsOf({{1, 1}});  // must be cleared
  EXPECT_EQ(platform.GetRetrievalPointers(*file, c.StartingVcn, firstVcn, extents, c.MaxExtents),
            c.Result);
  if (c.Result != WinError::HandleEof) {
    EXPECT_EQ(firstVcn, c.FirstVcn);
  }
  EXPECT_EQ(RunsOf(extents), c.Extents);
}

// A limit of exactly five extents fits the whole file and must give Success; MoreData is due only
// when extents remain. The hole counts as an extent and is returned like the others. The largest
// possible VCN must give HandleEof just as VCN 9 does.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptedPlatformRetrieval,
    ::testing::Values(RetrievalCase{0, 10, WinError::Success, 0, RetrievalFile},
                      RetrievalCase{0, 5, WinError::Success, 0, RetrievalFile},
                      RetrievalCase{0, 2, WinError::MoreData, 0, {{2, 10}, {3, Hole}}},
                      RetrievalCase{2, 1, WinError::MoreData, 2, {{3, Hole}}},
                      RetrievalCase{4, 2, WinError::MoreData, 3, {{6, 20}, {7, 30}}},
                      RetrievalCase{8, 9, WinError::Success, 7, {{9, 40}}},
                      RetrievalCase{9, 9, WinError::HandleEof, 0, {}},
                      RetrievalCase{MaxU64, 9, WinError::HandleEof, 0, {}}));

TEST(ScriptedPlatformRetrievalEof, ItemsWithoutClustersAnswerEof) {
  ScriptedPlatform platform;
  ScriptedVolume volume;
  volume.TotalClusters = 64;
  // The second extent of the broken file ends at VCN 4, where the first one already ended, so it
  // would cover no clusters. NextVcn has to rise from extent to extent.
  volume.Files = {MakeFile(L"C:\\empty"), MakeFile(L"C:\\broken", {{4, 1}, {4, 9}})};
  platform.AddVolume(volume);
  uint64_t firstVcn = 0;
  std::vector<RetrievalExtent> extents;
  for (const wchar_t* path : {L"C:\\empty", L"C:\\"}) {
    // The list mixes a plain file with the root directory, and the Directory kind can open both.
    auto file = OpenItem(platform, path, OpenKind::Directory);
    EXPECT_EQ(platform.GetRetrievalPointers(*file, 0, firstVcn, extents, 4), WinError::HandleEof)
        << path;
    EXPECT_TRUE(extents.empty());
  }
  // A badly scripted extent list is reported, not walked.
  auto broken = OpenItem(platform, L"C:\\broken");
  EXPECT_EQ(platform.GetRetrievalPointers(*broken, 0, firstVcn, extents, 4),
            WinError::FileCorrupt);
}

// ---------------------------------------------------------------- moves

// A 64-cluster volume: system clusters 0-3; a.bin at 10-13, 20-23, 30-33;
// b.bin at 40-43; holes.bin at 50-51, a hole, 52-53; d.bin on another volume.
class ScriptedPlatformMoveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ScriptedVolume c;
    c.TotalClusters = 64;
    c.SystemUsed = {{0, 4}};
    // The tests address these files by index: 0 is a.bin, 1 is b.bin and 2 is holes.bin. Changing
    // the order here would break them.
    c.Files = {MakeFile(L"C:\\a.bin", {{4, 10}, {8, 20}, {12, 30}}),
               MakeFile(L"C:\\b.bin", {{4, 40}}),
               MakeFile(L"C:\\holes.bin", {{2, 50}, {4, Hole}, {6, 52}})};
    // The pointer is kept while a second volume is added below, so AddVolume must not move volumes
    // added earlier.
    C = &platform.AddVolume(c);
    ScriptedVolume d;
    d.MountPoint = L"D:\\";
    d.TotalClusters = 64;
    d.Files = {MakeFile(L"D:\\d.bin", {{4, 10}})};
    D = &platform.AddVolume(d);
    // Moves go through this handle to the C: volume, also when the file comes from D:, which is
    // how the refusal of a foreign file is tested.
    volume = OpenVolumeOf(platform, *C);
  }

  // Copies the extents out, so a snapshot taken before a move stays as it was while the live files
  // change.
  std::vector<Runs> AllExtents() const {
    std::vector<Runs> all;
    for (const ScriptedFile& file : C->Files) all.push_back(RunsOf(file.Extents));
    return all;
  }

  // Opens the item anew for each move and closes it on return. The Directory kind is needed so
  // that the refusal case for the root gets past the open and reaches MoveFile.
  uint32_t Move(const std::wstring& path, uint64_t vcn, uint64_t lcn, uint32_t count) {
    auto file = OpenItem(platform, path, OpenKind::Directory);
    return platform.MoveFile(*volume, *file, vcn, lcn, count);
  }

  ScriptedPlatform platform;
  ScriptedVolume* C = nullptr;
  ScriptedVolume* D = nullptr;
  std::unique_ptr<PlatformFile> volume;
};

// Describes moving the file's clusters Vcn to Vcn + Count - 1 to the volume's clusters from Lcn
// on. Neighbouring extents in After are merged where both their VCNs and LCNs follow on.
struct GoodMove {
  uint64_t Vcn;
  uint64_t Lcn;
  uint32_t Count;
  Runs After;  // a.bin's extents
};

class ScriptedPlatformMove : public ScriptedPlatformMoveTest,
                             public ::testing::WithParamInterface<GoodMove> {};

TEST_P(ScriptedPlatformMove, RemapsTheRangeAndFreesTheSource) {
  const GoodMove& c = GetParam();
  uint64_t freeBefore = platform.FreeClusters(*C);
  Runs before = RunsOf(C->Files[0].Extents);
  ASSERT_EQ(Move(L"C:\\a.bin", c.Vcn, c.Lcn, c.Count), WinError::Success);
  EXPECT_EQ(RunsOf(C->Files[0].Extents), c.After);
  // A move takes as many clusters as it releases, so the free count must come out unchanged.
  EXPECT_EQ(platform.FreeClusters(*C), freeBefore);
  for (uint64_t lcn = c.Lcn; lcn < c.Lcn + c.Count; ++lcn)
    EXPECT_TRUE(platform.IsClusterUsed(*C, lcn)) << lcn;
  // Source and destination never overlap, so every source cluster is free again.
  uint64_t begin = 0;
  // Walks the old extents and cuts each one to the moved range, turning a VCN into its former LCN
  // by its offset from the extent's start. For VCN 2-9 the sources are LCN 12-13, 20-23 and 30-31.
  // No check for holes is needed, as a.bin has none.
  for (const auto& [nextVcn, lcn] : before) {
    for (uint64_t vcn = std::max(begin, c.Vcn); vcn < std::min(nextVcn, c.Vcn + c.Count); ++vcn)
      EXPECT_FALSE(platform.IsClusterUsed(*C, lcn + (vcn - begin))) << vcn;
    begin = nextVcn;
  }
  ASSERT_EQ(platform.Moves.size(), 1u);
  EXPECT_EQ(platform.Moves[0], (ScriptedMove{L"C:\\a.bin", c.Vcn, c.Lcn, c.Count, 0}));
}

// Moving VCN 4-7 to LCN 14 puts them right behind VCN 0-3 at 10-13, so both become {8, 10}. In the
// split, VCN 5-6 go to 60-61, leaving VCN 4 at 20 and VCN 7 at 23. Moving VCN 2-9 to 54 leaves VCN
// 10-11 at 32-33, hence the last extent {12, 32}.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptedPlatformMove,
    ::testing::Values(
        // joins the extent before it
        GoodMove{4, 14, 4, {{8, 10}, {12, 30}}},
        // joins the extent after it
        GoodMove{0, 16, 4, {{8, 16}, {12, 30}}},
        // a block in the middle of an extent: split in three
        GoodMove{5, 60, 2, {{4, 10}, {5, 20}, {7, 60}, {8, 23}, {12, 30}}},
        // a range over two extents, ending inside the second one
        GoodMove{2, 54, 8, {{2, 10}, {10, 54}, {12, 32}}},
        // two whole extents into one place
        GoodMove{0, 54, 8, {{8, 54}, {12, 30}}}));

struct BadMove {
  const wchar_t* Name;
  const wchar_t* Path;
  uint64_t Vcn;
  uint64_t Lcn;
  uint32_t Count;
};

class ScriptedPlatformMoveRefused : public ScriptedPlatformMoveTest,
                                    public ::testing::WithParamInterface<BadMove> {};

// A refused move must be all or nothing: the extents on both volumes and the used ranges of C:
// stay the same. The attempt still enters the move log, with its error as the result.
TEST_P(ScriptedPlatformMoveRefused, ChangesNothing) {
  const BadMove& c = GetParam();
  std::vector<Runs> extentsBefore = AllExtents();
  std::vector<LcnRange> usedBefore = platform.UsedRanges(*C);
  Runs dBefore = RunsOf(D->Files[0].Extents);
  EXPECT_EQ(Move(c.Path, c.Vcn, c.Lcn, c.Count), WinError::InvalidParameter);
  EXPECT_EQ(AllExtents(), extentsBefore);
  EXPECT_EQ(RunsOf(D->Files[0].Extents), dBefore);
  std::vector<LcnRange> usedAfter = platform.UsedRanges(*C);
  ASSERT_EQ(usedAfter.size(), usedBefore.size());
  for (size_t i = 0; i < usedAfter.size(); ++i) {
    EXPECT_EQ(usedAfter[i].Start, usedBefore[i].Start);
    EXPECT_EQ(usedAfter[i].End, usedBefore[i].End);
  }
  ASSERT_EQ(platform.Moves.size(), 1u);
  EXPECT_EQ(platform.Moves[0].Result, WinError::InvalidParameter);
}

// Several ranges begin validly and fail further on: LCN 38-41 runs into b.bin at 40, LCN 62-65
// passes the end at 64, and VCN 10-12 passes the last VCN, 11. In the overflow cases the sum
// wraps, as MaxU64 - 1 + 4 becomes 2, so a plain check of start plus count against the limit would
// accept it. A destination overlapping the source is refused too.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptedPlatformMoveRefused,
    ::testing::Values(BadMove{L"NoClusters", L"C:\\a.bin", 0, 60, 0},
                      BadMove{L"OntoAnotherFile", L"C:\\a.bin", 0, 38, 4},
                      BadMove{L"OntoSystemClusters", L"C:\\a.bin", 0, 2, 2},
                      BadMove{L"OntoItsOwnClusters", L"C:\\a.bin", 0, 11, 4},
                      BadMove{L"PastTheVolumeEnd", L"C:\\a.bin", 0, 62, 4},
                      BadMove{L"StartAtTheVolumeEnd", L"C:\\a.bin", 0, 64, 1},
                      BadMove{L"LcnOverflow", L"C:\\a.bin", 0, MaxU64 - 1, 4},
                      BadMove{L"PastTheFileEnd", L"C:\\a.bin", 10, 60, 3},
                      BadMove{L"VcnOverflow", L"C:\\a.bin", MaxU64, 60, 2},
                      BadMove{L"OverAHole", L"C:\\holes.bin", 1, 60, 2},
                      BadMove{L"WhollyInAHole", L"C:\\holes.bin", 2, 60, 2},
                      BadMove{L"FileOfAnotherVolume", L"D:\\d.bin", 0, 60, 2},
                      BadMove{L"RootDirectory", L"C:\\", 0, 60, 1}),
    [](const ::testing::TestParamInfo<BadMove>& info) {
      // Test names have to be narrow strings, so the wide name is converted character by
      // character. This works as long as names stay plain ASCII; they must also be unique and made
      // of letters and digits.
      return std::string(info.param.Name, info.param.Name + wcslen(info.param.Name));
    });

// VCN 4-5 lie behind the hole and are moved alone, from LCN 52-53 to 60-61. The hole must keep its
// place in the extent list, since it fixes the VCNs of what follows.
TEST_F(ScriptedPlatformMoveTest, MovesTheRealPartsAroundAHole) {
  EXPECT_EQ(Move(L"C:\\holes.bin", 4, 60, 2), WinError::Success);
  EXPECT_EQ(RunsOf(C->Files[2].Extents), (Runs{{2, 50}, {4, Hole}, {6, 60}}));
}

TEST_F(ScriptedPlatformMoveTest, ScriptedRefusalsWin) {
  // LCN 60 is free and b.bin has clusters to move, so without the scripted error this move would
  // be valid.
  C->Files[1].MoveError = WinError::AccessDenied;
  EXPECT_EQ(Move(L"C:\\b.bin", 0, 60, 1), WinError::AccessDenied);
  // File a.bin has no error of its own, so the refusal here comes from the volume alone.
  C->ReadOnly = true;
  EXPECT_EQ(Move(L"C:\\a.bin", 0, 60, 1), WinError::WriteProtect);
  EXPECT_EQ(RunsOf(C->Files[0].Extents), (Runs{{4, 10}, {8, 20}, {12, 30}}));
  EXPECT_EQ(RunsOf(C->Files[1].Extents), (Runs{{4, 40}}));
}

// ---------------------------------------------------------------- enumeration

// C: with folders and a volume mounted in C:\Mnt\Data\.
void AddEnumerationVolumes(ScriptedPlatform& platform) {
  ScriptedVolume c;
  c.TotalClusters = 64;
  ScriptedFile a = MakeFile(L"C:\\Data\\a.txt");
  a.Bytes = 1234;
  a.Attributes = FileAttribute::Archive;
  // Three different values, so that mixing up two of the times would show in the entry test.
  a.Times = {1, 2, 3};
  a.ShortName = L"A.TXT";
  ScriptedFile longName = MakeFile(L"C:\\Data\\Long name.text");
  longName.ShortName = L"LONGNA~1.TXT";
  // The mount folder exists twice: as this reparse point entry on C:, which makes it appear when
  // C:\Mnt is listed, and as the root of the second volume, which answers for everything below it.
  ScriptedFile mountFolder = MakeDirectory(L"C:\\Mnt\\Data");
  mountFolder.Attributes |= FileAttribute::ReparsePoint;
  // The listing cases expect names in this order, so reordering the list means changing them too.
  c.Files = {MakeDirectory(L"C:\\Data"),       a,
             longName,                         MakeDirectory(L"C:\\Data\\Sub"),
             MakeFile(L"C:\\Data\\Sub\\deep"), MakeFile(L"C:\\pagefile.sys"),
             MakeDirectory(L"C:\\Empty"),      MakeDirectory(L"C:\\Mnt"),
             mountFolder};
  platform.AddVolume(c);
  ScriptedVolume mounted;
  mounted.MountPoint = L"C:\\Mnt\\Data\\";
  mounted.Files = {MakeFile(L"C:\\Mnt\\Data\\x.bin")};
  platform.AddVolume(mounted);
}

struct FindCase {
  const wchar_t* Mask;
  uint32_t Result;
  // Holds the names in the order they are returned, including the dot entries of folders that
  // aren't a volume's root.
  std::vector<std::wstring> Names;
};

class ScriptedPlatformFind : public ::testing::TestWithParam<FindCase> {};

TEST_P(ScriptedPlatformFind, ListsMatchingChildren) {
  const FindCase& c = GetParam();
  ScriptedPlatform platform;
  AddEnumerationVolumes(platform);
  std::unique_ptr<PlatformFind> find;
  FindData entry;
  std::vector<std::wstring> names;
  uint32_t result = platform.FindFirstFile(c.Mask, find, entry);
  EXPECT_EQ(result, c.Result);
  if (result == WinError::Success) {
    ASSERT_TRUE(find);
    // FindFirstFile has already delivered the first entry, so it is recorded before the next one
    // is requested.
    do names.push_back(entry.FileName);
    while ((result = platform.FindNextFile(*find, entry)) == WinError::Success);
    EXPECT_EQ(result, WinError::NoMoreFiles);
    // Asking again after the end must repeat NoMoreFiles instead of starting over.
    EXPECT_EQ(platform.FindNextFile(*find, entry), WinError::NoMoreFiles);
  } else {
    EXPECT_FALSE(find);
  }
  EXPECT_EQ(names, c.Names);
}

// FileNotFound means the folder exists but nothing in it matches the mask. PathNotFound means
// there is no such folder, be it that the parent is missing, is a plain file or lies on an unknown
// drive. The mask *.* also matches names without a dot, such as Sub, and matching ignores case.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptedPlatformFind,
    ::testing::Values(
        FindCase{L"C:\\*", WinError::Success, {L"Data", L"pagefile.sys", L"Empty", L"Mnt"}},
        FindCase{L"C:\\Data\\*", WinError::Success,
                 {L".", L"..", L"a.txt", L"Long name.text", L"Sub"}},
        FindCase{L"C:\\Data\\*.*", WinError::Success,
                 {L".", L"..", L"a.txt", L"Long name.text", L"Sub"}},
        // the 8.3 alias matches too, as on Windows
        FindCase{L"c:\\DATA\\*.TXT", WinError::Success, {L"a.txt", L"Long name.text"}},
        FindCase{L"C:\\Data\\?.txt", WinError::Success, {L"a.txt"}},
        FindCase{L"C:\\Data\\s*", WinError::Success, {L"Sub"}},
        FindCase{L"C:\\Data\\*b", WinError::Success, {L"Sub"}},
        FindCase{L"\\\\?\\C:\\Data\\Sub\\*", WinError::Success, {L".", L"..", L"deep"}},
        FindCase{L"C:\\Empty\\*", WinError::Success, {L".", L".."}},
        FindCase{L"C:\\Mnt\\*", WinError::Success, {L".", L"..", L"Data"}},
        // the root of a folder-mounted volume has no dot entries
        FindCase{L"C:\\Mnt\\Data\\*", WinError::Success, {L"x.bin"}},
        FindCase{L"C:\\Empty\\*.txt", WinError::FileNotFound, {}},
        FindCase{L"C:\\Data\\x?", WinError::FileNotFound, {}},
        FindCase{L"C:\\Nowhere\\*", WinError::PathNotFound, {}},
        FindCase{L"C:\\pagefile.sys\\*", WinError::PathNotFound, {}},
        FindCase{L"Q:\\*", WinError::PathNotFound, {}}));

TEST(ScriptedPlatformFindEntry, CarriesTheScriptedFields) {
  ScriptedPlatform platform;
  AddEnumerationVolumes(platform);
  std::unique_ptr<PlatformFind> find;
  FindData entry;
  ASSERT_EQ(platform.FindFirstFile(L"C:\\Data\\a*", find, entry), WinError::Success);
  EXPECT_EQ(entry.FileName, L"a.txt");
  EXPECT_EQ(entry.AlternateFileName, L"A.TXT");
  EXPECT_EQ(entry.Size, 1234u);
  EXPECT_EQ(entry.Attributes, FileAttribute::Archive);
  EXPECT_EQ(entry.Times.CreationTime, 1u);
  EXPECT_EQ(entry.Times.LastWriteTime, 3u);
  // The mask selects the parent entry, which isn't scripted as a file but must still be reported
  // as a directory.
  ASSERT_EQ(platform.FindFirstFile(L"C:\\Data\\..", find, entry), WinError::Success);
  EXPECT_EQ(entry.Attributes, FileAttribute::Directory);
}

// ---------------------------------------------------------------- mount points

class ScriptedPlatformMounts : public ::testing::Test {
 protected:
  // D: is added before C:, so a drive list in order of addition would fail the sorting test. The
  // lowercase d: of the Media mount checks that mount points are matched to their parent volume
  // without regard to case.
  void SetUp() override {
    D = &Add(L"D:\\", DriveType::Removable);
    C = &Add(L"C:\\", DriveType::Fixed);
    Data = &Add(L"C:\\Mnt\\Data\\", DriveType::Fixed);
    Inner = &Add(L"C:\\Mnt\\Data\\Inner\\", DriveType::Fixed);
    Media = &Add(L"d:\\Media\\", DriveType::CdRom);
  }
  ScriptedVolume& Add(const std::wstring& mountPoint, DriveType type) {
    ScriptedVolume volume;
    volume.MountPoint = mountPoint;
    volume.Type = type;
    // Small enough to count by hand; the free space test relies on this number.
    volume.TotalClusters = 16;
    return platform.AddVolume(volume);
  }
  ScriptedPlatform platform;
  ScriptedVolume *C, *D, *Data, *Inner, *Media;
};

// Volumes mounted in folders have no entry in the list, though GetDriveType accepts their mount
// points. An unknown root yields NoRootDir as the drive type.
TEST_F(ScriptedPlatformMounts, ListsDriveRootsByLetter) {
  std::vector<std::wstring> roots;
  ASSERT_EQ(platform.GetLogicalDriveStrings(roots), WinError::Success);
  EXPECT_EQ(roots, (std::vector<std::wstring>{L"C:\\", L"D:\\"}));
  platform.DriveListError = WinError::NotEnoughMemory;
  EXPECT_EQ(platform.GetLogicalDriveStrings(roots), WinError::NotEnoughMemory);
  EXPECT_EQ(platform.GetDriveType(L"D:\\"), DriveType::Removable);
  EXPECT_EQ(platform.GetDriveType(L"C:\\Mnt\\Data\\"), DriveType::Fixed);
  EXPECT_EQ(platform.GetDriveType(L"Q:\\"), DriveType::NoRootDir);
}

TEST_F(ScriptedPlatformMounts, MakesDistinctDeviceNames) {
  for (const ScriptedVolume* volume : {C, D, Data, Inner, Media}) {
    // The length is 11 characters for the prefix up to the brace, 36 for the identifier and 2 for
    // the closing brace and backslash. The closing pair therefore starts at index 47.
    EXPECT_EQ(volume->DeviceName.size(), 49u);
    EXPECT_EQ(volume->DeviceName.rfind(L"\\\\?\\Volume{", 0), 0u);
    EXPECT_EQ(volume->DeviceName.substr(47), L"}\\");
  }
  EXPECT_NE(C->DeviceName, D->DeviceName);
  EXPECT_NE(Data->DeviceName, Inner->DeviceName);
}

TEST_F(ScriptedPlatformMounts, FindsTheMountPointsDirectlyInsideEachVolume) {
  // Results are relative to the volume's own mount point and end in a backslash. Inner is reported
  // for Data alone and not for C:, because it sits on the volume mounted in between.
  const std::vector<std::pair<ScriptedVolume*, std::vector<std::wstring>>> cases = {
      {C, {L"Mnt\\Data\\"}}, {Data, {L"Inner\\"}}, {D, {L"Media\\"}}, {Inner, {}}};
  for (const auto& [volume, expected] : cases) {
    // The old content must be replaced, also for Inner, where the right answer is an empty list.
    std::vector<std::wstring> paths = {L"stale"};
    EXPECT_EQ(platform.FindVolumeMountPoints(volume->DeviceName, paths), WinError::Success);
    EXPECT_EQ(paths, expected) << volume->MountPoint;
  }
  std::vector<std::wstring> paths;
  EXPECT_EQ(platform.FindVolumeMountPoints(L"\\\\?\\Volume{nope}\\", paths),
            WinError::PathNotFound);
}

// The longest match has to end at a path component, so C:\Mnt\DataX stays on C: although its text
// begins with C:\Mnt\Data. The answer is the mount point as scripted, including its case, whether
// the path uses a drive letter, the long path prefix or a device name.
TEST_F(ScriptedPlatformMounts, ResolvesPathsToTheLongestMountPoint) {
  const std::vector<std::pair<std::wstring, std::wstring>> cases = {
      {L"C:\\Mnt\\Data\\x.bin", L"C:\\Mnt\\Data\\"},
      {L"C:\\Mnt\\Data", L"C:\\Mnt\\Data\\"},
      {L"c:\\mnt\\data\\inner\\deep\\z", L"C:\\Mnt\\Data\\Inner\\"},
      {L"C:\\Mnt\\DataX\\y", L"C:\\"},
      {L"D:", L"D:\\"},
      {L"\\\\?\\D:\\Media\\a", L"d:\\Media\\"},
      {Data->DeviceName + L"f", L"C:\\Mnt\\Data\\"}};
  for (const auto& [path, expected] : cases) {
    std::wstring mountPoint;
    EXPECT_EQ(platform.GetVolumePathName(path, mountPoint), WinError::Success) << path;
    EXPECT_EQ(mountPoint, expected) << path;
  }
  std::wstring mountPoint;
  EXPECT_EQ(platform.GetVolumePathName(L"Q:\\x", mountPoint), WinError::PathNotFound);
}

TEST_F(ScriptedPlatformMounts, NamesTheVolumeOfAMountPoint) {
  std::wstring name;
  EXPECT_EQ(platform.GetVolumeNameForVolumeMountPoint(L"c:\\mnt\\data\\", name),
            WinError::Success);
  EXPECT_EQ(name, Data->DeviceName);
  EXPECT_EQ(platform.GetVolumeNameForVolumeMountPoint(L"C:\\Mnt\\Data", name),
            WinError::InvalidName);
  EXPECT_EQ(platform.GetVolumeNameForVolumeMountPoint(L"C:\\Mnt\\", name),
            WinError::FileNotFound);
  EXPECT_EQ(platform.GetVolumeNameForVolumeMountPoint(L"Q:\\", name), WinError::FileNotFound);
  D->VolumeNameError = WinError::AccessDenied;
  EXPECT_EQ(platform.GetVolumeNameForVolumeMountPoint(L"D:\\", name), WinError::AccessDenied);
  // An earlier call had stored a device name here, so an empty string shows that failure clears
  // the output.
  EXPECT_TRUE(name.empty());
}

TEST_F(ScriptedPlatformMounts, OpensVolumesByDeviceOrDriveLetter) {
  std::unique_ptr<PlatformFile> handle;
  std::wstring device = C->DeviceName.substr(0, C->DeviceName.size() - 1);
  const std::vector<std::pair<std::wstring, uint32_t>> cases = {
      {device, WinError::Success},
      {L"\\\\.\\d:", WinError::Success},
      {C->DeviceName, WinError::FileNotFound},  // trailing backslash names the root folder
      {L"\\\\.\\Q:", WinError::FileNotFound},
      {L"C:", WinError::FileNotFound},
      {L"", WinError::FileNotFound}};
  for (const auto& [name, result] : cases) {
    EXPECT_EQ(platform.OpenVolume(name, handle), result) << name;
    // The same handle variable serves all the cases, so a failed open must reset it and thereby
    // close whatever the previous case had opened.
    EXPECT_EQ(handle != nullptr, result == WinError::Success) << name;
  }
  C->OpenError = WinError::AccessDenied;
  EXPECT_EQ(platform.OpenVolume(device, handle), WinError::AccessDenied);
  EXPECT_EQ(platform.OpenHandles(), 0);
}

TEST_F(ScriptedPlatformMounts, ReportsReadOnlyVolumesAndFreeSpace) {
  // Starts out non-zero so that the calls must overwrite the flags instead of adding to them.
  uint32_t flags = 1;
  D->ReadOnly = true;
  EXPECT_EQ(platform.GetVolumeInformation(D->DeviceName, flags), WinError::Success);
  EXPECT_EQ(flags, FileReadOnlyVolume);
  EXPECT_EQ(platform.GetVolumeInformation(C->DeviceName, flags), WinError::Success);
  EXPECT_EQ(flags, 0u);
  EXPECT_EQ(platform.GetVolumeInformation(L"\\\\?\\Volume{nope}\\", flags),
            WinError::PathNotFound);

  // Four system clusters and two of the file are in use, while the hole takes none, which leaves
  // 10 of 16 clusters. The sizes are in bytes, with 4096 bytes to a cluster.
  Data->SystemUsed = {{0, 4}};
  Data->Files = {MakeFile(L"C:\\Mnt\\Data\\f", {{2, 8}, {3, Hole}})};
  uint64_t total = 0, free = 0;
  EXPECT_EQ(platform.GetDiskFreeSpace(L"C:\\Mnt\\Data\\", total, free), WinError::Success);
  EXPECT_EQ(total, 16u * 4096);
  EXPECT_EQ(free, 10u * 4096);
  Data->FreeSpaceError = WinError::NotReady;
  // The path may be that of a file; the volume holding it supplies the answer and the scripted
  // error.
  EXPECT_EQ(platform.GetDiskFreeSpace(L"C:\\Mnt\\Data\\f", total, free), WinError::NotReady);
  EXPECT_EQ(platform.GetDiskFreeSpace(L"Q:\\", total, free), WinError::PathNotFound);
}

// ---------------------------------------------------------------- opening items

struct OpenCase {
  std::wstring Path;
  OpenKind Kind;
  uint32_t Result;
};

class ScriptedPlatformOpen : public ::testing::TestWithParam<OpenCase> {};

TEST_P(ScriptedPlatformOpen, AnswersAsWindows) {
  const OpenCase& c = GetParam();
  ScriptedPlatform platform;
  AddEnumerationVolumes(platform);
  // Must follow the adding of the volumes, since the file is looked up in them and changed in
  // place.
  platform.FindFile(L"C:\\pagefile.sys")->OpenError = WinError::SharingViolation;
  std::unique_ptr<PlatformFile> file;
  EXPECT_EQ(platform.OpenFile(c.Path, c.Kind, file), c.Result);
  EXPECT_EQ(file != nullptr, c.Result == WinError::Success);
  // Compares the platform's count with the returned pointer, so a refused open that still counted
  // as open would be caught.
  EXPECT_EQ(platform.OpenHandles(), file ? 1 : 0);
}

// A missing item gives FileNotFound if its folder exists and PathNotFound if the folder is missing
// too. The File kind refuses a directory with AccessDenied, while the Directory kind opens both
// sorts. A scripted error replaces the success that pagefile.sys would otherwise give.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptedPlatformOpen,
    ::testing::Values(OpenCase{L"C:\\Data\\a.txt", OpenKind::File, WinError::Success},
                      OpenCase{L"c:\\DATA\\A.TXT", OpenKind::File, WinError::Success},
                      OpenCase{L"\\\\?\\C:\\Data\\a.txt", OpenKind::File, WinError::Success},
                      OpenCase{L"C:\\Data\\a.txt", OpenKind::Directory, WinError::Success},
                      OpenCase{L"C:\\Data", OpenKind::Directory, WinError::Success},
                      OpenCase{L"C:\\Data\\", OpenKind::Directory, WinError::Success},
                      OpenCase{L"C:\\Data", OpenKind::File, WinError::AccessDenied},
                      OpenCase{L"C:\\", OpenKind::Directory, WinError::Success},
                      OpenCase{L"C:", OpenKind::Directory, WinError::Success},
                      OpenCase{L"C:\\Mnt\\Data", OpenKind::Directory, WinError::Success},
                      OpenCase{L"C:\\Mnt\\Data\\x.bin", OpenKind::File, WinError::Success},
                      OpenCase{L"C:\\pagefile.sys", OpenKind::File, WinError::SharingViolation},
                      OpenCase{L"C:\\Data\\missing", OpenKind::File, WinError::FileNotFound},
                      OpenCase{L"C:\\Nope\\missing", OpenKind::File, WinError::PathNotFound},
                      OpenCase{L"", OpenKind::File, WinError::PathNotFound}));

TEST(ScriptedPlatformOpenByDevice, AcceptsTheDevicePathOfTheVolume) {
  ScriptedPlatform platform;
  AddEnumerationVolumes(platform);
  const ScriptedVolume& mounted = *platform.FindVolume(L"C:\\Mnt\\Data");
  // The device name ends in a backslash, so a relative path can be appended directly, and the bare
  // name opens the root folder.
  auto file = OpenItem(platform, mounted.DeviceName + L"x.bin");
  auto root = OpenItem(platform, mounted.DeviceName, OpenKind::Directory);
  // Preset to non-zero values to prove that the call writes the times, which are zero for a root
  // with none scripted.
  FileTimes times{9, 9, 9};
  EXPECT_EQ(platform.GetFileTimes(*root, times), WinError::Success);
  EXPECT_EQ(times.CreationTime, 0u);
}

// ---------------------------------------------------------------- handles

using HandleCall = std::function<uint32_t(ScriptedPlatform&, PlatformFile& volumeSlot,
                                          PlatformFile& fileSlot)>;

// Each call uses arguments that work on the fixture's volume, so when it fails, the handle is the
// reason. A call that needs one handle ignores the other slot.
struct HandleCase {
  const char* Name;
  HandleCall Call;
};

const std::vector<HandleCase>& HandleCases() {
  static const std::vector<HandleCase> cases = {
      {"IsVolumeMounted", [](ScriptedPlatform& p, PlatformFile& v, PlatformFile&) {
         return p.IsVolumeMounted(v);
       }},
      {"ReadVolume", [](ScriptedPlatform& p, PlatformFile& v, PlatformFile&) {
         uint8_t buffer[4];
         uint32_t read = 0;
         return p.ReadVolume(v, 0, buffer, read);
       }},
      {"GetVolumeBitmap", [](ScriptedPlatform& p, PlatformFile& v, PlatformFile&) {
         uint8_t bits[4];
         VolumeBitmapHead head{};
         return p.GetVolumeBitmap(v, 0, head, bits);
       }},
      {"GetNtfsVolumeData", [](ScriptedPlatform& p, PlatformFile& v, PlatformFile&) {
         NtfsVolumeData data{};
         return p.GetNtfsVolumeData(v, data);
       }},
      {"GetRetrievalPointers", [](ScriptedPlatform& p, PlatformFile&, PlatformFile& f) {
         uint64_t firstVcn = 0;
         std::vector<RetrievalExtent> extents;
         return p.GetRetrievalPointers(f, 0, firstVcn, extents, 4);
       }},
      {"GetFileTimes", [](ScriptedPlatform& p, PlatformFile&, PlatformFile& f) {
         FileTimes times{};
         return p.GetFileTimes(f, times);
       }},
      {"MoveFile", [](ScriptedPlatform& p, PlatformFile& v, PlatformFile& f) {
         // Moves the file's single cluster from LCN 2 to the free LCN 8. It succeeds only once per
         // fixture, because afterwards the file itself occupies the destination.
         return p.MoveFile(v, f, 0, 8, 1);
       }},
  };
  return cases;
}

class ScriptedPlatformHandles : public ::testing::Test {
 protected:
  void SetUp() override {
    ScriptedVolume scripted;
    scripted.TotalClusters = 16;
    // Raw bytes and NTFS data are filled in so that ReadVolume and GetNtfsVolumeData have
    // something to return in the success round.
    scripted.RawBytes = {1, 2, 3, 4};
    scripted.Ntfs = NtfsVolumeData{4096, 0, 0, 0, 0, 0};
    scripted.Files = {MakeFile(L"C:\\f", {{1, 2}})};
    volume = OpenVolumeOf(platform, platform.AddVolume(scripted));
    file = OpenItem(platform, L"C:\\f");
    // The second platform gets the same script, so its handles differ from the first one's in
    // nothing but their owner.
    otherVolume = OpenVolumeOf(other, other.AddVolume(scripted));
    otherFile = OpenItem(other, L"C:\\f");
  }
  ScriptedPlatform platform, other;
  std::unique_ptr<PlatformFile> volume, file, otherVolume, otherFile;
};

// Every call is made three times: with the right handles, with the two swapped, and with valid
// handles of the other platform. Success in the first round shows that the later refusals come
// from the handles.
TEST_F(ScriptedPlatformHandles, RefuseTheWrongKindOrAnotherPlatformsHandle) {
  for (const HandleCase& c : HandleCases()) {
    EXPECT_EQ(c.Call(platform, *volume, *file), WinError::Success) << c.Name;
    EXPECT_EQ(c.Call(platform, *file, *volume), WinError::InvalidHandle) << c.Name;
    EXPECT_EQ(c.Call(platform, *otherVolume, *otherFile), WinError::InvalidHandle) << c.Name;
  }
  EXPECT_EQ(platform.FlushFileBuffers(*file), WinError::Success);
  EXPECT_EQ(platform.FlushFileBuffers(*otherFile), WinError::InvalidHandle);
  // Refused moves are recorded too, with an empty path when the file handle is bad.
  ASSERT_EQ(platform.Moves.size(), 3u);
  // Entry 1 is the swapped call, where a volume handle stood in the file slot and so no path could
  // be recorded.
  EXPECT_EQ(platform.Moves[1].Path, L"");
  EXPECT_EQ(platform.Moves[1].Result, WinError::InvalidHandle);
}

TEST_F(ScriptedPlatformHandles, FindHandlesBelongToTheirPlatform) {
  std::unique_ptr<PlatformFind> find;
  FindData entry;
  ASSERT_EQ(other.FindFirstFile(L"C:\\*", find, entry), WinError::Success);
  EXPECT_EQ(platform.FindNextFile(*find, entry), WinError::InvalidHandle);
}

TEST_F(ScriptedPlatformHandles, CountsOpenHandles) {
  EXPECT_EQ(platform.OpenHandles(), 2);
  std::unique_ptr<PlatformFind> find;
  FindData entry;
  ASSERT_EQ(platform.FindFirstFile(L"C:\\*", find, entry), WinError::Success);
  EXPECT_EQ(platform.OpenHandles(), 3);
  // Failed opens leave nothing behind.
  std::unique_ptr<PlatformFile> missing;
  EXPECT_NE(platform.OpenFile(L"C:\\nope", OpenKind::File, missing), WinError::Success);
  // The failed search also resets find, which closes the search opened above and brings the count
  // from 3 back to 2.
  EXPECT_NE(platform.FindFirstFile(L"C:\\nope*", find, entry), WinError::Success);
  EXPECT_EQ(platform.OpenHandles(), 2);
  volume.reset();
  file.reset();
  EXPECT_EQ(platform.OpenHandles(), 0);
  // The count is kept per platform, so closing handles of one leaves the other's two open.
  EXPECT_EQ(other.OpenHandles(), 2);
}

TEST(ScriptedPlatformHandleLifetime, AHandleMayOutliveItsPlatform) {
  // Declared outside the inner block so that the platform is destroyed while the handle is still
  // open.
  std::unique_ptr<PlatformFile> file;
  {
    ScriptedPlatform platform;
    ScriptedVolume volume;
    volume.Files = {MakeFile(L"C:\\f")};
    platform.AddVolume(volume);
    file = OpenItem(platform, L"C:\\f");
  }
  file.reset();  // must not touch the destroyed platform
}

// ---------------------------------------------------------------- reads and services

TEST(ScriptedPlatformReads, ReadsRawBytesAndFileHeads) {
  ScriptedPlatform platform;
  ScriptedVolume scripted;
  scripted.RawBytes = {1, 2, 3, 4, 5};
  ScriptedFile hiberfil = MakeFile(L"C:\\hiberfil.sys");
  hiberfil.Content = {'h', 'i', 'b', 'r'};
  scripted.Files = {hiberfil, MakeDirectory(L"C:\\Dir")};
  ScriptedVolume& added = platform.AddVolume(scripted);
  auto volume = OpenVolumeOf(platform, added);
  std::vector<uint8_t> buffer(4, 0);
  uint32_t read = 99;
  // From offset 3 only two of the five bytes remain. A short read is still a Success, with read
  // giving the true count and the rest of the buffer left alone. Starting exactly at the end gives
  // HandleEof instead.
  EXPECT_EQ(platform.ReadVolume(*volume, 3, buffer, read), WinError::Success);
  EXPECT_EQ(read, 2u);
  EXPECT_EQ(buffer, (std::vector<uint8_t>{4, 5, 0, 0}));
  EXPECT_EQ(platform.ReadVolume(*volume, 5, buffer, read), WinError::HandleEof);
  EXPECT_EQ(read, 0u);

  // Takes a path rather than a handle, and the size of the span limits how much is read: two of
  // the file's four bytes here.
  EXPECT_EQ(platform.ReadFileHead(L"c:\\HIBERFIL.SYS", std::span(buffer).first(2), read),
            WinError::Success);
  EXPECT_EQ(read, 2u);
  EXPECT_EQ(buffer[1], 'i');
  EXPECT_EQ(platform.ReadFileHead(L"C:\\nope.sys", buffer, read), WinError::FileNotFound);
  EXPECT_EQ(platform.ReadFileHead(L"C:\\Dir", buffer, read), WinError::AccessDenied);
  added.Files[0].ReadError = WinError::SharingViolation;
  EXPECT_EQ(platform.ReadFileHead(L"C:\\hiberfil.sys", buffer, read),
            WinError::SharingViolation);
}

// While the value is unset, even the right key gives FileNotFound. Once set, it is found under
// exactly this key and value name, with the key compared without regard to case; a subkey or
// another value name isn't found.
TEST(ScriptedPlatformServices, ReadsOnlyTheLastAccessRegistryValue) {
  ScriptedPlatform platform;
  const std::wstring key = L"SYSTEM\\CurrentControlSet\\Control\\FileSystem";
  const std::wstring value = L"NtfsDisableLastAccessUpdate";
  uint32_t data = 7;
  EXPECT_EQ(platform.QueryRegistryDword(key, value, data), WinError::FileNotFound);
  platform.LastAccessRegistryValue = 0x80000003;
  EXPECT_EQ(platform.QueryRegistryDword(L"system\\currentcontrolset\\control\\filesystem",
                                        value, data),
            WinError::Success);
  EXPECT_EQ(data, 0x80000003u);
  EXPECT_EQ(platform.QueryRegistryDword(key, L"Other", data), WinError::FileNotFound);
  EXPECT_EQ(platform.QueryRegistryDword(key + L"\\Sub", value, data), WinError::FileNotFound);
  // Failed queries count as well: one before the value was set, one success and two misses.
  EXPECT_EQ(platform.RegistryQueries, 4);
}

TEST(ScriptedPlatformServices, AnswersScriptedServiceValues) {
  ScriptedPlatform platform;
  EXPECT_EQ(platform.ErrorText(WinError::AccessDenied), L"Access is denied.");
  EXPECT_EQ(platform.ErrorText(4242), L"Unknown error.");
  EXPECT_EQ(platform.EnableBackupPrivilege(), WinError::Success);
  platform.BackupPrivilegeError = WinError::AccessDenied;
  EXPECT_EQ(platform.EnableBackupPrivilege(), WinError::AccessDenied);
  // An exact expected number means that the time can't come from the machine's own clock, which
  // keeps tests repeatable.
  EXPECT_EQ(platform.SystemTimeAsFileTime(), 133000000000000000ULL);
}

TEST(ScriptedPlatformClock, SleepAdvancesTheClockThenCallsBack) {
  ScriptedPlatform platform;
  std::vector<int64_t> seen;
  // Sleep must move the clock before it calls back: Sleep(5) from 1000000 makes the callback see
  // 1000005 and record 1000010. As the callback reads the clock itself, Sleep must not hold a lock
  // at that point that MillisecondClock needs.
  platform.OnSleep = [&](uint32_t ms) { seen.push_back(platform.MillisecondClock() + ms); };
  platform.Sleep(5);
  platform.AdvanceClock(100);
  // A sleep of zero leaves the clock alone but is still logged and still calls back.
  platform.Sleep(0);
  EXPECT_EQ(platform.MillisecondClock(), 1000105);
  EXPECT_EQ(platform.Sleeps, (std::vector<uint32_t>{5, 0}));
  EXPECT_EQ(seen, (std::vector<int64_t>{1000010, 1000105}));
}

// Two threads sleep 1000 times for 2 ms, so the clock must gain 4000 and the log 2000 entries. An
// update lost between the threads would make either number too small. Both threads are joined
// first, so the final values are read when nothing changes them.
TEST(ScriptedPlatformClock, SleepsFromTwoThreadsAllCount) {
  ScriptedPlatform platform;
  auto sleeper = [&] {
    for (int i = 0; i < 1000; ++i) platform.Sleep(2);
  };
  std::thread first(sleeper), second(sleeper);
  first.join();
  second.join();
  EXPECT_EQ(platform.MillisecondClock(), 1000000 + 4000);
  EXPECT_EQ(platform.SleepLog().size(), 2000u);
}

}  // namespace
