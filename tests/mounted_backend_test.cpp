// Analysis of a folder of this machine's own file system: items from the
// directory enumeration, extents from FIEMAP, compared with filefrag.
#include "platform/mounted/mounted_backend.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <sstream>

#include "platform/linux/linux_platform.h"
#include "tests/support/fat_fixture.h"
#include "tests/support/test_support.h"

namespace {

// {physical first block, length} of each run, adjacent runs merged.
using Runs = std::vector<std::pair<uint64_t, uint64_t>>;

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
  RunCommand("filefrag -v -b4096 " + ShellQuote(path), &output);
  Runs runs;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    unsigned long long logical0, logical1, physical0, physical1, length;
    unsigned index;
    if (sscanf(line.c_str(), " %u: %llu.. %llu: %llu.. %llu: %llu:", &index, &logical0,
               &logical1, &physical0, &physical1, &length) == 6)
      AddRun(runs, physical0, length);
  }
  return runs;
}

Runs RunsOf(const std::vector<RetrievalExtent>& extents) {
  Runs runs;
  uint64_t vcn = 0;
  for (const RetrievalExtent& extent : extents) {
    if (extent.Lcn != VirtualLcn) AddRun(runs, extent.Lcn, extent.NextVcn - vcn);
    vcn = extent.NextVcn;
  }
  return runs;
}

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
  int sparse = open(dir.File("sparse.bin").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(sparse, 0);
  std::string block = PatternContent(2, 8192);
  ASSERT_EQ(pwrite(sparse, block.data(), block.size(), 0), 8192);
  ASSERT_EQ(pwrite(sparse, block.data(), block.size(), 1 << 20), 8192);
  close(sparse);
  mkdir(dir.File("sub").c_str(), 0755);
  WriteFile(dir.File("sub/nested.dat"), PatternContent(3, 70000));
  ASSERT_EQ(symlink(dir.Path().c_str(), dir.File("loop").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.File("pipe").c_str(), 0644), 0);
  sync();
}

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
  ASSERT_GE(extents.size(), 3u);
  EXPECT_EQ(extents[1].Lcn, VirtualLcn);  // the hole between the two blocks
  EXPECT_EQ(extents[1].NextVcn, 256u);
}

// Items of the last finished volume: path and runs.
std::map<std::wstring, Runs> g_items;
void KeepItems(EngineContext* data) {
  if (data->Phase != 7) return;
  g_items.clear();
  for (Item* item = TreeSmallest(data->ItemTree); item != nullptr; item = TreeNext(item))
    g_items[item->LongPath] = RunsOf(item);
}

TEST(MountedBackend, AnalysisOfAFolderListsItsFilesWithTheirExtents) {
  ScratchDir dir;
  FillFolder(dir);
  LinuxPlatform platform;
  platform.AddBackend(std::make_unique<MountedBackend>());
  wchar_t letter = 0;
  ASSERT_EQ(platform.Drives().Add(dir.Path(), SourceKind::MountedDirectory, DriveType::Fixed, L'M',
                                  letter),
            WinError::Success);
  Recorded().Clear();
  RunVoldexOn(platform, L"M:", 0, 100, 1.0, nullptr, nullptr, nullptr, nullptr, KeepItems, nullptr,
              nullptr, RecordReportMessage, nullptr, nullptr, nullptr);
  std::map<std::wstring, std::string> expected = {
      {L"m:\\small.txt", "small.txt"}, {L"m:\\large.bin", "large.bin"},
      {L"m:\\sparse.bin", "sparse.bin"}, {L"m:\\sub\\nested.dat", "sub/nested.dat"},
      {L"m:\\sub", "sub"}};
  for (const auto& [path, local] : expected) {
    ASSERT_EQ(g_items.count(path), 1u) << WideToUtf8(path);
    EXPECT_EQ(g_items[path], FilefragRuns(dir.File(local))) << WideToUtf8(path);
  }
  // Empty files have no clusters; the link and the pipe are no items.
  EXPECT_EQ(g_items.size(), expected.size());
  EXPECT_TRUE(Recorded().HasMessage(L"This is not a FAT or NTFS disk, using the slow scanner."));
}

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

}  // namespace
