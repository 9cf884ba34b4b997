// Analysis of a folder of this machine's own file system: items from the
// directory enumeration, extents from FIEMAP, compared with filefrag.
#include "platform/mounted/mounted_backend.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>

#include "platform/linux/linux_platform.h"
#include "tests/support/fat_fixture.h"
#include "tests/support/test_support.h"

namespace {

// {physical first block, length} of each run, adjacent runs merged.
using Runs = std::vector<std::pair<uint64_t, uint64_t>>;

// Merging lets two lists that cut the same clusters at different points compare equal: {100, 4}
// then {104, 2} becomes {100, 6}, while {100, 4} then {110, 2} stays two runs. Just the last run
// is looked at, so callers must add runs in file order.
void AddRun(Runs& runs, uint64_t first, uint64_t length) {
  if (!runs.empty() && runs.back().first + runs.back().second == first)
    runs.back().second += length;
  else
    runs.push_back({first, length});
}

// The runs filefrag -v reports for a file (its "ext: logical: physical:
// length:" table).
Runs FilefragRuns(const std::string& path) {
  std::string output;
  // The block size of 4096 puts filefrag's numbers in the same unit as the 4096-byte clusters the
  // tests ask ReadFileExtents for. Without it the runs could not be compared.
  RunCommand("filefrag -v -b4096 " + ShellQuote(path), &output);
  Runs runs;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    unsigned long long logical0, logical1, physical0, physical1, length;
    unsigned index;
    // A line counts when all six numbers are read, which drops the headings and the summary around
    // the table. The logical range and the physical end are parsed only to get to the length.
    if (sscanf(line.c_str(), " %u: %llu.. %llu: %llu.. %llu: %llu:", &index, &logical0,
               &logical1, &physical0, &physical1, &length) == 6)
      AddRun(runs, physical0, length);
  }
  return runs;
}

// An extent stores the VCN at which it ends, not its length, so the length is the distance from
// the previous end. {100, next 2}, {hole, next 256}, {300, next 258} gives {100, 2} and {300, 2}.
// The hole adds no run, as filefrag lists none, but vcn must still advance past it or the next
// length would come out too big.
Runs RunsOf(const std::vector<RetrievalExtent>& extents) {
  Runs runs;
  uint64_t vcn = 0;
  for (const RetrievalExtent& extent : extents) {
    if (extent.Lcn != VirtualLcn) AddRun(runs, extent.Lcn, extent.NextVcn - vcn);
    vcn = extent.NextVcn;
  }
  return runs;
}

// The same conversion for the linked fragments of an item, so that what the analysis stored can be
// held against the same filefrag runs. An item without fragments gives an empty list.
Runs RunsOf(const Item* item) {
  Runs runs;
  uint64_t vcn = 0;
  for (const Fragment* f = item->Fragments; f != nullptr; f = f->Next) {
    if (f->Lcn != VirtualLcn) AddRun(runs, f->Lcn, f->NextVcn - vcn);
    vcn = f->NextVcn;
  }
  return runs;
}

// A folder with plain, sparse, empty and nested files, a symbolic link to a
// folder and a named pipe.
void FillFolder(const ScratchDir& dir) {
  WriteFile(dir.File("small.txt"), "hello\n");
  WriteFile(dir.File("large.bin"), PatternContent(1, 3 * 1024 * 1024 + 17));
  WriteFile(dir.File("empty.txt"), "");
  // Two blocks of 8192 bytes, at 0 and at 1 MiB, leave a hole between them: in clusters of 4096
  // bytes the data is at VCN 0 to 1 and 256 to 257, with nothing at 2 to 255.
  int sparse = open(dir.File("sparse.bin").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(sparse, 0);
  std::string block = PatternContent(2, 8192);
  ASSERT_EQ(pwrite(sparse, block.data(), block.size(), 0), 8192);
  ASSERT_EQ(pwrite(sparse, block.data(), block.size(), 1 << 20), 8192);
  close(sparse);
  mkdir(dir.File("sub").c_str(), 0755);
  WriteFile(dir.File("sub/nested.dat"), PatternContent(3, 70000));
  // The link points back to the folder itself, so a scan that followed it would list the same
  // files again under longer paths.
  ASSERT_EQ(symlink(dir.Path().c_str(), dir.File("loop").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.File("pipe").c_str(), 0644), 0);
  // A file system may put off choosing blocks until data is written back. Syncing first gives the
  // files their places before extents are read.
  sync();
}

// Each file is read through a plain descriptor, without a backend, so a difference here lies in
// the extent reading itself. The folder "sub" is among the names because directories occupy
// clusters too.
TEST(MountedBackend, ExtentsAgreeWithFilefrag) {
  ScratchDir dir;
  FillFolder(dir);
  for (const char* name : {"small.txt", "large.bin", "sparse.bin", "sub/nested.dat", "sub"}) {
    int fd = open(dir.File(name).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << name;
    std::vector<RetrievalExtent> extents;
    ASSERT_EQ(ReadFileExtents(fd, 4096, extents), WinError::Success) << name;
    close(fd);
    EXPECT_EQ(RunsOf(extents), FilefragRuns(dir.File(name))) << name;
    EXPECT_FALSE(extents.empty()) << name;
  }
  int fd = open(dir.File("sparse.bin").c_str(), O_RDONLY);
  std::vector<RetrievalExtent> extents;
  ReadFileExtents(fd, 4096, extents);
  close(fd);
  // The size is asserted before extents[1] is used; two pieces of data and the hole between them
  // make at least three extents.
  ASSERT_GE(extents.size(), 3u);
  EXPECT_EQ(extents[1].Lcn, VirtualLcn);  // the hole between the two blocks
  // The hole ends where the second block starts: 1 MiB / 4096 = 256.
  EXPECT_EQ(extents[1].NextVcn, 256u);
}

// A file of more pieces than the first FIEMAP answer holds: every other
// block written, 600 pieces in all, read on in later answers.
TEST(MountedBackend, ExtentsOfAFileOfManyPiecesAgreeWithFilefrag) {
  ScratchDir dir;
  int fd = open(dir.File("pieces.bin").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  std::string block = PatternContent(5, 4096);
  for (off_t piece = 0; piece < 600; piece++)
    ASSERT_EQ(pwrite(fd, block.data(), block.size(), piece * 8192), 4096);
  // Flushed before it is reopened, so that the pieces have their final blocks when the extents are
  // read.
  fsync(fd);
  close(fd);
  fd = open(dir.File("pieces.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::vector<RetrievalExtent> extents;
  ASSERT_EQ(ReadFileExtents(fd, 4096, extents), WinError::Success);
  close(fd);
  size_t holes = 0;
  for (const RetrievalExtent& extent : extents) holes += extent.Lcn == VirtualLcn ? 1 : 0;
  // There are holes only between pieces, so 600 pieces have 599. The last piece starts at byte 599
  // * 8192, which is cluster 1198, and so the file ends at VCN 1199.
  EXPECT_EQ(holes, 599u);
  EXPECT_EQ(extents.back().NextVcn, 1199u);
  EXPECT_EQ(RunsOf(extents), FilefragRuns(dir.File("pieces.bin")));
}

// Items of the last finished volume: path and runs.
std::map<std::wstring, Runs> g_items;
// Called during the run with the engine's data; calls in any phase other than 7 leave the map
// alone. Paths and runs are copied out, so the test can compare them after the run without
// touching the item tree.
void KeepItems(EngineContext* data) {
  if (data->Phase != 7) return;
  g_items.clear();
  for (Item* item = TreeSmallest(data->ItemTree); item != nullptr; item = TreeNext(item))
    g_items[item->LongPath] = RunsOf(item);
}

// Runs the whole engine over the folder with a Linux platform that has just the mounted backend
// added, then compares the items kept by KeepItems with filefrag, file by file.
TEST(MountedBackend, AnalysisOfAFolderListsItsFilesWithTheirExtents) {
  ScratchDir dir;
  FillFolder(dir);
  LinuxPlatform platform;
  platform.AddBackend(std::make_unique<MountedBackend>());
  wchar_t letter = 0;
  ASSERT_EQ(platform.Drives().Add(dir.Path(), SourceKind::MountedDirectory, DriveType::Fixed, L'M',
                                  letter),
            WinError::Success);
  // The record is shared between tests, so it is emptied here; otherwise the message looked for at
  // the end could come from an earlier run.
  Recorded().Clear();
  RunVoldexOn(platform, L"M:", 0, 100, 1.0, nullptr, nullptr, nullptr, nullptr, KeepItems, nullptr,
              nullptr, RecordReportMessage, nullptr, nullptr, nullptr);
  // The keys start with a small "m:" although the run is started on "M:"; the lookup in the map is
  // exact, so case matters.
  std::map<std::wstring, std::string> expected = {
      {L"m:\\small.txt", "small.txt"}, {L"m:\\large.bin", "large.bin"},
      {L"m:\\sparse.bin", "sparse.bin"}, {L"m:\\sub\\nested.dat", "sub/nested.dat"},
      {L"m:\\sub", "sub"}};
  for (const auto& [path, local] : expected) {
    // Asserted before g_items[path] is read, because operator[] would insert an empty entry for a
    // missing path and upset the size check below.
    ASSERT_EQ(g_items.count(path), 1u) << WideToUtf8(path);
    EXPECT_EQ(g_items[path], FilefragRuns(dir.File(local))) << WideToUtf8(path);
  }
  // Empty files have no clusters; the link and the pipe are no items.
  EXPECT_EQ(g_items.size(), expected.size());
  EXPECT_TRUE(Recorded().HasMessage(L"This is not a FAT or NTFS disk, using the slow scanner."));
}

// Volume and file both open successfully first, so NotSupported is the answer to the move itself
// and not the result of a bad handle. The last two calls pin the errors for a missing name and for
// a folder opened as a file.
TEST(MountedBackend, MovesAreNotSupported) {
  ScratchDir dir;
  WriteFile(dir.File("a.txt"), "a");
  MountedBackend backend;
  DriveEntry entry{L'M', dir.Path(), SourceKind::MountedDirectory, DriveType::Fixed, L"", "", ""};
  std::unique_ptr<PlatformFile> volume, file;
  ASSERT_EQ(backend.OpenVolume(entry, volume), WinError::Success);
  ASSERT_EQ(backend.OpenFile(entry, {L"a.txt"}, OpenKind::File, file), WinError::Success);
  EXPECT_EQ(backend.MoveFile(*volume, *file, 0, 100, 1), WinError::NotSupported);
  EXPECT_EQ(backend.OpenFile(entry, {L"missing"}, OpenKind::File, file), WinError::FileNotFound);
  mkdir(dir.File("d").c_str(), 0755);
  EXPECT_EQ(backend.OpenFile(entry, {L"d"}, OpenKind::File, file), WinError::AccessDenied);
}

DriveEntry FolderEntry(const ScratchDir& dir) {
  return DriveEntry{L'M', dir.Path(), SourceKind::MountedDirectory, DriveType::Fixed, L"", "", ""};
}

// The last component of a path. Without a slash rfind gives npos, and npos + 1 wraps to 0, so the
// whole string is returned.
std::wstring NameOf(const std::string& path) { return Utf8ToWide(path.substr(path.rfind('/') + 1)); }

// A folder of the volume is swapped for a link to another folder while the
// volume and an enumeration of its root are open, as during an analysis;
// paths that climb out of the folder are asked for too. Nothing outside
// the folder may be opened, read or listed.
TEST(MountedBackend, NothingOutsideTheFolderIsReachedThroughALinkOrAClimb) {
  ScratchDir dir, outside;
  mkdir(dir.File("sub").c_str(), 0755);
  // f.txt exists in both folders with different content, so a read that went through the swapped
  // link would show "secret" instead of failing for want of a file.
  WriteFile(dir.File("sub/f.txt"), "inside");
  WriteFile(outside.File("f.txt"), "secret");
  WriteFile(outside.File("g.txt"), "secret");
  ASSERT_EQ(symlink(outside.File("f.txt").c_str(), dir.File("link.txt").c_str()), 0);
  MountedBackend backend;
  const DriveEntry entry = FolderEntry(dir);
  std::unique_ptr<PlatformFile> volume;
  ASSERT_EQ(backend.OpenVolume(entry, volume), WinError::Success);
  std::unique_ptr<PlatformFind> rootFind;
  FindData first;
  // The enumeration must be open before the rename: this is the state in which a folder seen
  // earlier turns into a link under the same name.
  ASSERT_EQ(backend.FindFirstFile(entry, {L"*"}, rootFind, first), WinError::Success);
  ASSERT_EQ(rename(dir.File("sub").c_str(), dir.File("sub.old").c_str()), 0);
  ASSERT_EQ(symlink(outside.Path().c_str(), dir.File("sub").c_str()), 0);

  struct Case {
    VolumeBackend::Components Path;
    uint32_t Open;  // of OpenFile
    uint32_t List;  // of FindFirstFile in the item's folder, for a path with a folder
  };
  // A link on the way is refused with AccessDenied when opening and PathNotFound when listing; a
  // ".." gives InvalidName for both. In the fourth case "sub.old" is a real folder, so the first
  // ".." would still be inside and the second would leave it.
  const Case cases[] = {
      {{L"sub", L"f.txt"}, WinError::AccessDenied, WinError::PathNotFound},
      {{L"sub", L"g.txt"}, WinError::AccessDenied, WinError::PathNotFound},
      {{L"..", NameOf(outside.Path()), L"f.txt"}, WinError::InvalidName, WinError::InvalidName},
      {{L"sub.old", L"..", L"..", NameOf(outside.Path()), L"g.txt"}, WinError::InvalidName,
       WinError::InvalidName},
      {{L"link.txt"}, WinError::AccessDenied, 0},
  };
  for (const Case& test : cases) {
    std::string label = WideToUtf8(test.Path[0]) + "/.../" + WideToUtf8(test.Path.back());
    std::unique_ptr<PlatformFile> file;
    EXPECT_EQ(backend.OpenFile(entry, test.Path, OpenKind::File, file), test.Open) << label;
    EXPECT_EQ(file, nullptr) << label;
    // Zeroed first, so that the checks below can tell whether bytes from outside reached the
    // buffer even though the call reported an error.
    uint8_t head[16] = {};
    uint32_t got = 0;
    EXPECT_NE(backend.ReadFileHead(entry, test.Path, head, got), WinError::Success) << label;
    EXPECT_EQ(got, 0u) << label;
    EXPECT_NE(memcmp(head, "secret", 6), 0) << label;
    // A path of one component has no folder part to list, which is why the List value of
    // "link.txt" is an unused 0.
    if (test.Path.size() < 2) continue;
    // The last component is replaced by "*", so {sub, f.txt} becomes a listing of {sub, *}.
    VolumeBackend::Components mask(test.Path.begin(), test.Path.end() - 1);
    mask.push_back(L"*");
    std::unique_ptr<PlatformFind> find;
    FindData found;
    EXPECT_EQ(backend.FindFirstFile(entry, mask, find, found), test.List) << label;
  }
  // The folder moved aside is still read where it now is.
  std::unique_ptr<PlatformFile> file;
  EXPECT_EQ(backend.OpenFile(entry, {L"sub.old", L"f.txt"}, OpenKind::File, file),
            WinError::Success);
}

// Bits of the volume bitmap asked for from any cluster on are those of the
// map of the whole volume, and the clusters of a file are among them.
TEST(MountedBackend, BitmapOfARangeIsTheSliceOfTheWholeMap) {
  ScratchDir dir;
  WriteFile(dir.File("large.bin"), PatternContent(4, 3 * 1024 * 1024 + 5));
  sync();
  MountedBackend backend;
  const DriveEntry entry = FolderEntry(dir);
  std::unique_ptr<PlatformFile> volume, file;
  ASSERT_EQ(backend.OpenVolume(entry, volume), WinError::Success);
  VolumeBitmapHead head{};
  // Eight bytes hold 64 bits, too few for the volume, so the call answers MoreData but still fills
  // in the head, from which the full size is taken.
  uint8_t probe[8];
  ASSERT_EQ(backend.GetVolumeBitmap(*volume, 0, head, probe), WinError::MoreData);
  const uint64_t total = head.BitmapSize;
  // Keeps total - 130 below from wrapping around and the probe above too small for the whole map.
  ASSERT_GT(total, 1024u);
  std::vector<uint8_t> whole((total + 7) / 8);
  ASSERT_EQ(backend.GetVolumeBitmap(*volume, 0, head, whole), WinError::Success);
  EXPECT_EQ(head.StartingLcn, 0u);
  EXPECT_EQ(head.BitmapSize, total);

  // Starts on and off a byte boundary, in the middle and at the end. From total - 130 at least 130
  // bits remain, more than the 128 that fit, so MoreData is due; from total - 1 at most 8 remain
  // after rounding, so the call succeeds.
  for (uint64_t start : {uint64_t{0}, uint64_t{1}, uint64_t{8}, uint64_t{13}, total / 2 + 3,
                         total - 130, total - 1}) {
    uint8_t bits[16];
    // A filler pattern instead of zeros, so that bytes the call fails to write are unlikely to
    // pass for clear bits.
    memset(bits, 0xAA, sizeof bits);
    VolumeBitmapHead part{};
    // The answer starts at a whole byte: a start of 13 is rounded down to 8, and both StartingLcn
    // and BitmapSize count from there.
    const uint64_t rounded = start & ~uint64_t{7};
    const uint32_t expected = total - rounded > 128 ? WinError::MoreData : WinError::Success;
    ASSERT_EQ(backend.GetVolumeBitmap(*volume, start, part, bits), expected) << start;
    EXPECT_EQ(part.StartingLcn, rounded) << start;
    EXPECT_EQ(part.BitmapSize, total - rounded) << start;
    // Near the end fewer than 16 bytes are filled, so only the bytes the volume still has are
    // compared.
    const size_t bytes = std::min<uint64_t>(sizeof bits, (total - rounded + 7) / 8);
    EXPECT_EQ(std::vector<uint8_t>(bits, bits + bytes),
              std::vector<uint8_t>(whole.begin() + rounded / 8, whole.begin() + rounded / 8 + bytes))
        << start;
  }
  // The first cluster past the end is refused; total - 1 above is the last valid start.
  EXPECT_EQ(backend.GetVolumeBitmap(*volume, total, head, probe), WinError::InvalidParameter);

  ASSERT_EQ(backend.OpenFile(entry, {L"large.bin"}, OpenKind::File, file), WinError::Success);
  uint64_t firstVcn = 0;
  std::vector<RetrievalExtent> extents;
  ASSERT_EQ(backend.GetRetrievalPointers(*file, 0, firstVcn, extents, 1000), WinError::Success);
  // Bits are counted from the lowest of each byte: cluster 13 is bit 5 of byte 1. Holes are
  // already left out by RunsOf.
  for (const auto& [lcn, length] : RunsOf(extents))
    for (uint64_t at = lcn; at < lcn + length; at++)
      ASSERT_TRUE(whole[at / 8] & (1u << (at % 8))) << "cluster " << at << " of large.bin";
}

// Turns the file's modification time into Windows file time, units of 100 ns since 1601;
// 11644473600 is the number of seconds from then to 1970. A time of 1 s and 250 ns gives
// 11644473601 * 10000000 + 2, the rest being cut off.
uint64_t LastWriteOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return (static_cast<uint64_t>(info.st_mtim.tv_sec) + 11644473600ull) * 10000000ull +
         static_cast<uint64_t>(info.st_mtim.tv_nsec) / 100;
}

// An item opened while an enumeration of its folder is open and one opened
// without: the same times and runs, none for an empty file.
TEST(MountedBackend, ItemsAnswerTheSameWithOrWithoutAnOpenEnumeration) {
  ScratchDir dir;
  mkdir(dir.File("sub").c_str(), 0755);
  WriteFile(dir.File("sub/small.txt"), "hello\n");
  WriteFile(dir.File("sub/empty.txt"), "");
  sync();
  MountedBackend backend;
  const DriveEntry entry = FolderEntry(dir);
  std::unique_ptr<PlatformFile> volume;
  ASSERT_EQ(backend.OpenVolume(entry, volume), WinError::Success);
  // The pass without an enumeration runs first. find belongs to the loop body, so it stays null in
  // that pass, and in the second it keeps the enumeration open until the pass ends.
  for (bool listed : {false, true}) {
    std::unique_ptr<PlatformFind> find;
    FindData first;
    if (listed) {
      ASSERT_EQ(backend.FindFirstFile(entry, {L"sub", L"*"}, find, first), WinError::Success);
    }
    for (const char* name : {"small.txt", "empty.txt"}) {
      std::string label = std::string(name) + (listed ? " listed" : " not listed");
      std::unique_ptr<PlatformFile> file;
      ASSERT_EQ(backend.OpenFile(entry, {L"sub", Utf8ToWide(name)}, OpenKind::File, file),
                WinError::Success)
          << label;
      FileTimes times{};
      ASSERT_EQ(backend.GetFileTimes(*file, times), WinError::Success) << label;
      EXPECT_EQ(times.LastWriteTime, LastWriteOf(dir.File(std::string("sub/") + name))) << label;
      uint64_t firstVcn = 0;
      std::vector<RetrievalExtent> extents;
      uint32_t error = backend.GetRetrievalPointers(*file, 0, firstVcn, extents, 100);
      if (std::string(name) == "empty.txt") {
        // A file without clusters is reported as HandleEof, not as success with an empty list.
        EXPECT_EQ(error, WinError::HandleEof) << label;
      } else {
        EXPECT_EQ(error, WinError::Success) << label;
        EXPECT_EQ(RunsOf(extents), FilefragRuns(dir.File("sub/small.txt"))) << label;
      }
    }
    std::unique_ptr<PlatformFile> folder;
    // A folder opens only when asked for as a directory, with or without the enumeration.
    EXPECT_EQ(backend.OpenFile(entry, {L"sub"}, OpenKind::File, folder), WinError::AccessDenied);
    EXPECT_EQ(backend.OpenFile(entry, {L"sub"}, OpenKind::Directory, folder), WinError::Success);
  }
}

}  // namespace
