// NtfsBackend on real images made by mkntfs and the ntfs-3g tools: the
// volume controls answer as Windows answers them and agree with ntfsinfo and
// The Sleuth Kit; moves keep every file's bytes and the volume consistent
// (ntfsresize), even when the machine stops after any write; unsafe volumes
// are served read-only and never written.
#include "platform/offline/ntfs/ntfs_backend.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/offline/ntfs/ntfs_lib.h"
#include "tests/support/ntfs_fixture.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using Components = VolumeBackend::Components;

// The fixture's fragmented volume and the contents of its files, made once
// for the run; tests work on copies.
const std::string& PristineImage() {
  // Both statics are built at the first call, and cache before image, because the image is made
  // inside it. Statics are destroyed in reverse order, so the folder outlives the path string that
  // points into it.
  static ScratchDir cache;
  static const std::string image = MakeFragmentedNtfsImage(cache);
  return image;
}

// Maps a path inside the volume, such as "/frag1.bin", to the bytes the file held before a test
// touched it. Tests look paths up with at(), which throws for a path that is not in
// FragmentedNtfsFiles().
const std::map<std::string, std::string>& PristineContents() {
  static const auto contents = NtfsSnapshot(PristineImage(), FragmentedNtfsFiles());
  return contents;
}

// Gives a private copy of the pristine image, so a test may write to it. The answer is an empty
// string when the pristine image could not be made or the copy failed; check it before use, since
// an empty path only fails later and less clearly.
std::string WorkCopy(const ScratchDir& Dir, const std::string& Name = "work.img") {
  const std::string copy = Dir.File(Name);
  if (PristineImage().empty() ||
      RunCommand("cp " + ShellQuote(PristineImage()) + " " + ShellQuote(copy)) != 0)
    return "";
  return copy;
}

// Builds the drive entry that both the open and the later queries by entry use. An empty
// FileSystem stands for a source whose type was not detected.
DriveEntry EntryFor(const std::string& Source, const std::string& FileSystem = "ntfs",
                    SourceKind Kind = SourceKind::ImageFile) {
  return DriveEntry{L'N', Source, Kind, DriveType::Fixed, VolumeGuidPath(Source), FileSystem, ""};
}

// "Docs\notes.txt:summary" as components.
Components PathOf(const std::wstring& Path) {
  // SplitComponents is given a path with a leading backslash, so one is added here and callers
  // write paths without it. An empty path skips the split and stays an empty component list, which
  // OpenFile takes as the root directory.
  Components parts;
  if (!Path.empty()) {
    EXPECT_TRUE(SplitComponents(L"\\" + Path, parts)) << WideToUtf8(Path);
  }
  return parts;
}

// cmp exits with 0 only when both files can be read and match in content and in length, so a
// missing file counts as different.
bool SameBytes(const std::string& A, const std::string& B) {
  return RunCommand("cmp -s " + ShellQuote(A) + " " + ShellQuote(B)) == 0;
}

void Overwrite(const std::string& Path, uint64_t Offset, const std::string& Bytes) {
  // Opening for both input and output keeps the existing content and length. With output alone the
  // stream would truncate the image to nothing before the write.
  std::fstream file(Path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(static_cast<std::streamoff>(Offset));
  file.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
}

// The number ntfsinfo -m prints after Key, such as "MFT Zone End:".
uint64_t NtfsInfoValue(const std::string& Image, const std::string& Key) {
  // The exit status is not checked: a failed run prints no key, and the search below then gives
  // the value for "not found".
  std::string output;
  RunCommand("ntfsinfo -m " + ShellQuote(Image), &output);
  const size_t at = output.find(Key);
  // stoull skips the blanks after the key and stops at the first character that is no decimal
  // digit. A missing key gives all ones, a number no volume field should equal, so the comparison
  // in the test fails instead of passing by chance.
  return at == std::string::npos ? ~uint64_t{0} : std::stoull(output.substr(at + Key.size()));
}

// Asks ifind for the MFT record number of a path. A failure gives 0, which is the record of $MFT
// itself and so never the number of one of the test files.
uint64_t InodeOf(const std::string& Image, const std::string& NtfsPath) {
  std::string output;
  if (RunCommand("ifind -n " + ShellQuote(NtfsPath) + " " + ShellQuote(Image), &output) != 0)
    return 0;
  return std::stoull(output);
}

// The clusters istat lists for an attribute ("$DATA", "N/A" for unnamed):
// one LCN per cluster, 0 for a hole.
std::vector<uint64_t> IstatClusters(const std::string& Image, uint64_t Inode,
                                    const std::string& Type, const std::string& Name) {
  std::string output;
  RunCommand("istat " + ShellQuote(Image) + " " + std::to_string(Inode), &output);
  std::istringstream lines(output);
  std::string line;
  // True while the lines read belong to the attribute asked for. A line starting with "Type: "
  // opens an attribute, and the lines up to the next such line are its cluster numbers.
  bool inside = false;
  std::vector<uint64_t> clusters;
  while (std::getline(lines, line)) {
    if (line.rfind("Type: ", 0) == 0) {
      // The wanted attribute ends where the next one begins, so only the first match is collected
      // and the rest of the output is not read.
      if (inside) break;
      // The delimiters make the match exact: " (" after the type keeps a longer type name from
      // matching, and the blank after the name keeps "summary" from matching a stream called
      // "summary2".
      inside = line.rfind("Type: " + Type + " (", 0) == 0 &&
               line.find("Name: " + Name + " ") != std::string::npos;
      continue;
    }
    std::istringstream numbers(line);
    // Extraction stops at the first word that is not a number, so a line of text adds nothing.
    // Outside the wanted attribute the condition is false at once and the line is skipped.
    for (uint64_t lcn = 0; inside && numbers >> lcn;) clusters.push_back(lcn);
  }
  return clusters;
}

// One LCN per cluster, 0 for a hole, as istat lists them.
std::vector<uint64_t> ClusterList(const std::vector<RetrievalExtent>& Extents) {
  std::vector<uint64_t> clusters;
  for (const RetrievalExtent& extent : Extents) {
    // The list holds one entry per cluster from VCN 0, so its size is the VCN the next extent
    // starts at. Extents {NextVcn 3, Lcn 100} and {NextVcn 5, VirtualLcn} give 100, 101, 102, 0,
    // 0. The extents must therefore begin at VCN 0 and follow each other without a gap.
    const uint64_t start = clusters.size();
    for (uint64_t vcn = start; vcn < extent.NextVcn; vcn++)
      clusters.push_back(extent.Lcn == VirtualLcn ? 0 : extent.Lcn + (vcn - start));
  }
  return clusters;
}

std::vector<uint8_t> WholeBitmap(NtfsBackend& Backend, PlatformFile& Volume, uint64_t& Clusters) {
  // 65536 bytes hold the bits of 524288 clusters, far more than the test images have, so the call
  // must answer Success and not MoreData. Bytes behind the volume's last cluster keep their zeros
  // and would look free, which is why callers must stop at Clusters.
  std::vector<uint8_t> bits(1 << 16);
  VolumeBitmapHead head{};
  EXPECT_EQ(Backend.GetVolumeBitmap(Volume, 0, head, bits), WinError::Success);
  // BitmapSize counts the clusters from the starting LCN on. With a start of 0 that is the whole
  // volume.
  Clusters = head.BitmapSize;
  return bits;
}

// A set bit means the cluster is in use, and the lowest bit of a byte is its first cluster. LCN
// 8195 is bit 3 of byte 1024. The caller must keep Lcn inside the bitmap, as the index is not
// checked.
bool InUse(const std::vector<uint8_t>& Bits, uint64_t Lcn) {
  return (Bits[Lcn / 8] >> (Lcn % 8)) & 1;
}

// The first LCN from From on where Count clusters are free.
uint64_t FreeRun(NtfsBackend& Backend, PlatformFile& Volume, uint64_t Count, uint64_t From = 0) {
  uint64_t clusters = 0;
  const std::vector<uint8_t> bits = WholeBitmap(Backend, Volume, clusters);
  uint64_t run = 0;
  // run is the length of the free stretch that ends at lcn, and a used cluster resets it to 0.
  // With Count 4 and clusters 10 to 13 free, run reaches 4 at 13 and the answer is 13 + 1 - 4 =
  // 10. Count must be at least 1.
  for (uint64_t lcn = From; lcn < clusters; lcn++) {
    run = InUse(bits, lcn) ? 0 : run + 1;
    if (run == Count) return lcn + 1 - Count;
  }
  // No gap is large enough. All ones lies outside any volume, so a move to it cannot pass for a
  // good one.
  return ~uint64_t{0};
}

// An opened volume of an image with a backend of its own.
struct Session {
  // The constructor opens the volume but asserts nothing, because some tests expect the open to
  // fail. Each test looks at Error before it dereferences Volume. A different Opener lets a test
  // wrap the source or refuse access to it.
  explicit Session(const std::string& Image, NtfsBackend::SourceOpener Opener = OpenSource)
      : Backend(std::move(Opener)), Entry(EntryFor(Image)) {
    Error = Backend.OpenVolume(Entry, Volume);
  }
  // Path is written relative to the root, without a leading backslash, and may name a stream after
  // a colon.
  uint32_t Open(const std::wstring& Path, std::unique_ptr<PlatformFile>& File,
                OpenKind Kind = OpenKind::File) {
    return Backend.OpenFile(Entry, PathOf(Path), Kind, File);
  }
  // The result of AllExtents is dropped here, so a file without clusters is no error for this
  // helper. Callers that need clusters check the list for emptiness or compare it with an expected
  // one.
  std::vector<uint64_t> Clusters(PlatformFile& File) {
    std::vector<RetrievalExtent> extents;
    AllExtents(Backend, File, 1000, extents);
    return ClusterList(extents);
  }
  // The order of the members matters: they are destroyed from last to first, so the volume handle
  // goes before the backend that made it. File handles that a test declares after its Session are
  // likewise released before the Session.
  NtfsBackend Backend;
  DriveEntry Entry;
  std::unique_ptr<PlatformFile> Volume;
  // What OpenVolume answered. It is assigned in the constructor's body, after the backend and the
  // entry exist.
  uint32_t Error;
};

}  // namespace

// The type name counts without regard to case, and an empty one makes the answer depend on what
// the source holds. A mounted directory is refused even when its type is ntfs, and a missing file
// answers false instead of failing.
TEST(NtfsBackend, ServesNtfsVolumesOnly) {
  ScratchDir dir;
  const std::string ntfs = MakeNtfsImage(dir, "n.img", 8);
  const std::string fat = MakeFatImage(dir, "fat.img", 12, 1024, 1);
  ASSERT_FALSE(ntfs.empty());
  ASSERT_FALSE(fat.empty());
  struct Case {
    const char* What;
    DriveEntry Entry;
    bool Served;
  };
  const Case cases[] = {
      {"ntfs image", EntryFor(ntfs, "ntfs"), true},
      {"NTFS block device", EntryFor(ntfs, "NTFS", SourceKind::BlockDevice), true},
      {"undetected NTFS image", EntryFor(ntfs, ""), true},
      {"mounted ntfs", EntryFor(ntfs, "ntfs", SourceKind::MountedDirectory), false},
      {"vfat", EntryFor(fat, "vfat"), false},
      {"undetected FAT image", EntryFor(fat, ""), false},
      {"undetected missing file", EntryFor(dir.File("missing.img"), ""), false},
  };
  NtfsBackend backend;
  for (const Case& c : cases) EXPECT_EQ(backend.Serves(c.Entry), c.Served) << c.What;
}

// Everything the analysis asks, checked against ntfsinfo, and the image
// not changed by a byte afterwards.
TEST(NtfsBackend, AnswersVolumeQueriesAsTheToolsSeeTheVolume) {
  ScratchDir dir;
  const std::string image = WorkCopy(dir);
  ASSERT_FALSE(image.empty());
  // The expected numbers come from ntfsinfo, read before the backend opens the image, so they do
  // not depend on the code under test.
  const uint64_t clusters = NtfsInfoValue(image, "Volume Size in Clusters:");
  const uint64_t freeClusters = NtfsInfoValue(image, "Free Clusters:");
  {
    // The session lives in a block of its own so that it is closed before the images are compared.
    // A write made only at close would show up as well.
    Session session(image);
    ASSERT_EQ(session.Error, WinError::Success);
    NtfsBackend& backend = session.Backend;
    PlatformFile& volume = *session.Volume;
    // Starts with every bit set, so the 0 expected below proves that the call stored a value.
    uint32_t flags = ~0u;
    EXPECT_EQ(backend.GetVolumeInformation(session.Entry, flags), WinError::Success);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(backend.Status(session.Entry).Notice, "");
    EXPECT_EQ(backend.IsVolumeMounted(volume), WinError::Success);

    uint64_t total = 0, free = 0;
    ASSERT_EQ(backend.GetDiskFreeSpace(session.Entry, total, free), WinError::Success);
    EXPECT_EQ(total, clusters * 4096);
    EXPECT_EQ(free, freeClusters * 4096);

    uint64_t bitmapClusters = 0;
    const std::vector<uint8_t> bits = WholeBitmap(backend, volume, bitmapClusters);
    EXPECT_EQ(bitmapClusters, clusters);
    uint64_t zeros = 0;
    // Counts only up to the last cluster. The bits that fill the final byte belong to no cluster
    // and would spoil the sum.
    for (uint64_t lcn = 0; lcn < clusters; lcn++) zeros += !InUse(bits, lcn);
    EXPECT_EQ(zeros, freeClusters);

    // Paging: the start rounds down to a multiple of 8, MoreData while bits remain.
    VolumeBitmapHead head{};
    // 16 bytes hold 128 clusters, fewer than are left from LCN 8192 on, so the first call below
    // has to report MoreData.
    std::vector<uint8_t> page(16);
    EXPECT_EQ(backend.GetVolumeBitmap(volume, 8195, head, page), WinError::MoreData);
    EXPECT_EQ(head.StartingLcn, 8192u);
    // The size is counted from the rounded start, not from the 8195 asked for and not from the
    // start of the volume.
    EXPECT_EQ(head.BitmapSize, clusters - 8192);
    EXPECT_TRUE(std::equal(page.begin(), page.end(), bits.begin() + 8192 / 8));
    // From the last cluster, rounded down to a multiple of 8, at most 8 bits remain. They fit the
    // page, so the answer is Success.
    EXPECT_EQ(backend.GetVolumeBitmap(volume, clusters - 1, head, page), WinError::Success);
    EXPECT_EQ(head.StartingLcn, (clusters - 1) & ~uint64_t{7});
    // A start equal to the number of clusters is already one past the last LCN, so it is refused
    // and does not give an empty page.
    EXPECT_EQ(backend.GetVolumeBitmap(volume, clusters, head, page), WinError::InvalidParameter);

    NtfsVolumeData data{};
    ASSERT_EQ(backend.GetNtfsVolumeData(volume, data), WinError::Success);
    EXPECT_EQ(data.BytesPerCluster, NtfsInfoValue(image, "Cluster Size:"));
    EXPECT_EQ(data.MftStartLcn, NtfsInfoValue(image, "LCN of Data Attribute for FILE_MFT:"));
    EXPECT_EQ(data.Mft2StartLcn, NtfsInfoValue(image, "LCN of Data Attribute for File_MFTMirr:"));
    EXPECT_EQ(data.MftZoneStart, NtfsInfoValue(image, "MFT Zone Start:"));
    EXPECT_EQ(data.MftZoneEnd, NtfsInfoValue(image, "MFT Zone End:"));
    std::string mft;
    // Record 0 is $MFT. The init_size istat prints for it must be the valid data length the
    // backend reports.
    RunCommand("istat " + ShellQuote(image) + " 0", &mft);
    EXPECT_NE(mft.find("init_size: " + std::to_string(data.MftValidDataLength)), std::string::npos);

    std::vector<uint8_t> sector(512);
    uint32_t read = 0;
    ASSERT_EQ(backend.ReadVolume(volume, 0, sector, read), WinError::Success);
    EXPECT_EQ(read, 512u);
    // The bytes at offset 3 of the boot sector are the eight-character OEM name, padded with
    // blanks, which shows that offset 0 of the volume is the boot sector.
    EXPECT_EQ(std::string(sector.begin() + 3, sector.begin() + 11), "NTFS    ");

    // Enumerating and reading extents writes nothing either.
    std::unique_ptr<PlatformFind> find;
    FindData entry;
    EXPECT_EQ(backend.FindFirstFile(session.Entry, {L"*"}, find, entry), WinError::Success);
    std::unique_ptr<PlatformFile> file;
    ASSERT_EQ(session.Open(L"Big\\a.bin", file), WinError::Success);
    EXPECT_FALSE(session.Clusters(*file).empty());
  }
  // Compared only after the session is gone, with the image every copy is made from.
  EXPECT_TRUE(SameBytes(image, PristineImage()));
}

// Checks the backend's cluster lists against an independent reader. Path and Kind say how the
// backend opens an item; NtfsPath, Type and Name say where istat finds the same attribute. The
// cases cover a plain file, one with an attribute list, a sparse file, a named stream and a
// directory's index.
TEST(NtfsBackend, ExtentsAgreeWithIstat) {
  const std::string& image = PristineImage();
  ASSERT_FALSE(image.empty());
  struct Case {
    const wchar_t* Path;
    OpenKind Kind;
    const char* NtfsPath;
    const char* Type;
    const char* Name;
  };
  const Case cases[] = {
      {L"frag1.bin", OpenKind::File, "/frag1.bin", "$DATA", "N/A"},
      {L"Big\\a.bin", OpenKind::File, "/Big/a.bin", "$DATA", "N/A"},  // attribute list
      {L"sparse.bin", OpenKind::File, "/sparse.bin", "$DATA", "N/A"},
      {L"Docs\\notes.txt:summary", OpenKind::File, "/Docs/notes.txt", "$DATA", "summary"},
      {L"Many", OpenKind::Directory, "/Many", "$INDEX_ALLOCATION", "$I30"},
  };
  // This session works on the shared pristine image and not on a copy, so the opener ignores the
  // access asked for and opens the source read-only.
  Session session(
      image, [](const std::string& Path, SourceAccess, std::unique_ptr<SectorIo>& Io,
                std::string& Why) { return OpenSource(Path, SourceAccess::ReadOnly, Io, Why); });
  ASSERT_EQ(session.Error, WinError::Success);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.NtfsPath);
    std::unique_ptr<PlatformFile> file;
    ASSERT_EQ(session.Open(c.Path, file, c.Kind), WinError::Success);
    const std::vector<uint64_t> ours = session.Clusters(*file);
    const std::vector<uint64_t> istat =
        IstatClusters(image, InodeOf(image, c.NtfsPath), c.Type, c.Name);
    ASSERT_FALSE(istat.empty());
    // istat may list fewer clusters than the backend, so only the common beginning is compared.
    // The check for an empty list above keeps that comparison from passing without any cluster.
    ASSERT_GE(ours.size(), istat.size());
    EXPECT_EQ(std::vector<uint64_t>(ours.begin(), ours.begin() + istat.size()), istat);
  }
}

TEST(NtfsBackend, PagesRetrievalPointersAndEndsWithHandleEof) {
  Session session(PristineImage());
  ASSERT_EQ(session.Error, WinError::Success);
  std::unique_ptr<PlatformFile> frag, sparse, resident, smallDir;
  ASSERT_EQ(session.Open(L"frag1.bin", frag), WinError::Success);
  std::vector<RetrievalExtent> all, paged;
  ASSERT_EQ(AllExtents(session.Backend, *frag, 1000, all), WinError::Success);
  // Enough extents to make paging one at a time a real test, and to make the use of all[1] below
  // valid.
  ASSERT_GT(all.size(), 10u);
  ASSERT_EQ(AllExtents(session.Backend, *frag, 1, paged), WinError::Success);
  // Compared cluster by cluster, so it does not matter how the extents are divided over the pages.
  EXPECT_EQ(ClusterList(paged), ClusterList(all));
  // From a VCN inside the third extent: that extent and the rest.
  std::vector<RetrievalExtent> tail;
  // Receives the VCN at which the first returned extent starts. all[1].NextVcn is the first VCN of
  // the third extent, and one more lies inside it. If the first three extents end at 4, 8 and 12,
  // asking for 9 answers 8 and returns everything but the first two extents.
  uint64_t first = 0;
  EXPECT_EQ(session.Backend.GetRetrievalPointers(*frag, all[1].NextVcn + 1, first, tail, 1000),
            WinError::Success);
  EXPECT_EQ(first, all[1].NextVcn);
  EXPECT_EQ(tail.size(), all.size() - 2);
  // NextVcn of the last extent is the first VCN behind the allocation, so nothing is left to
  // return.
  EXPECT_EQ(session.Backend.GetRetrievalPointers(*frag, all.back().NextVcn, first, tail, 1000),
            WinError::HandleEof);
  // Room for no extent at all is a buffer error, even though the file has extents to give.
  EXPECT_EQ(session.Backend.GetRetrievalPointers(*frag, 0, first, tail, 0),
            WinError::InsufficientBuffer);
  // Holes of a sparse file are virtual extents.
  ASSERT_EQ(session.Open(L"sparse.bin", sparse), WinError::Success);
  ASSERT_EQ(AllExtents(session.Backend, *sparse, 1000, all), WinError::Success);
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](auto& e) { return e.Lcn == VirtualLcn; }));
  // Resident data and a directory whose index fits its record have no clusters.
  ASSERT_EQ(session.Open(L"Docs\\notes.txt", resident), WinError::Success);
  EXPECT_EQ(session.Backend.GetRetrievalPointers(*resident, 0, first, tail, 1000),
            WinError::HandleEof);
  ASSERT_EQ(session.Open(L"Docs", smallDir, OpenKind::Directory), WinError::Success);
  EXPECT_EQ(session.Backend.GetRetrievalPointers(*smallDir, 0, first, tail, 1000),
            WinError::HandleEof);
  // The volume handle is not a file with a runlist, so it is refused as a handle and does not
  // answer HandleEof like an empty file.
  EXPECT_EQ(session.Backend.GetRetrievalPointers(*session.Volume, 0, first, tail, 1000),
            WinError::InvalidHandle);
}

// A missing last component is FileNotFound, while a missing or non-directory component before it
// is PathNotFound. A bad stream name or type is InvalidName, and so is a stream on a component in
// the middle. A directory opened as a file is AccessDenied, unless the path names one of its
// attributes in full.
TEST(NtfsBackend, OpensPathsAsWindows) {
  Session session(PristineImage());
  ASSERT_EQ(session.Error, WinError::Success);
  struct Case {
    const wchar_t* Path;
    OpenKind Kind;
    uint32_t Error;
    // Whether the opened attribute has clusters. If not, asking for its extents must give
    // HandleEof. It has no meaning in a row that expects an error.
    bool HasClusters;
  };
  const Case cases[] = {
      {L"frag1.bin", OpenKind::File, WinError::Success, true},
      {L"FRAG1.BIN", OpenKind::File, WinError::Success, true},  // case ignored
      {L"docs\\Notes.TXT", OpenKind::File, WinError::Success, false},
      {L"Docs\\notes.txt:summary:$DATA", OpenKind::File, WinError::Success, true},
      {L"Docs\\notes.txt:summary", OpenKind::File, WinError::Success, true},
      {L"Docs\\notes.txt:SUMMARY:$data", OpenKind::File, WinError::Success, true},
      {L"Docs\\notes.txt::$DATA", OpenKind::File, WinError::Success, false},
      {L"Docs\\notes.txt:other", OpenKind::File, WinError::FileNotFound, false},
      {L"Docs\\notes.txt:summary:$NOTATYPE", OpenKind::File, WinError::InvalidName, false},
      {L"Docs\\notes.txt:", OpenKind::File, WinError::InvalidName, false},
      {L"Docs", OpenKind::File, WinError::AccessDenied, false},
      {L"Docs", OpenKind::Directory, WinError::Success, false},
      {L"Many", OpenKind::Directory, WinError::Success, true},
      {L"Many:$I30:$INDEX_ALLOCATION", OpenKind::File, WinError::Success, true},
      {L"Many:$I30:$BITMAP", OpenKind::File, WinError::Success, false},
      {L"", OpenKind::Directory, WinError::Success, true},  // the root
      {L"$MFT", OpenKind::File, WinError::Success, true},
      {L"$MFT::$BITMAP", OpenKind::File, WinError::Success, true},
      {L"$Bitmap", OpenKind::File, WinError::Success, true},
      {L"$Extend\\$Reparse:$R:$INDEX_ALLOCATION", OpenKind::File, WinError::Success, false},
      {L"missing.bin", OpenKind::File, WinError::FileNotFound, false},
      {L"missing\\a.bin", OpenKind::File, WinError::PathNotFound, false},
      {L"frag1.bin\\a.bin", OpenKind::File, WinError::PathNotFound, false},
      {L"Docs:x\\notes.txt", OpenKind::File, WinError::InvalidName, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.Path));
    std::unique_ptr<PlatformFile> file;
    // The error is compared even when one is expected. Only rows that open go on to the extents,
    // because the others leave no file to ask about.
    ASSERT_EQ(session.Open(c.Path, file, c.Kind), c.Error);
    if (c.Error != WinError::Success) continue;
    std::vector<RetrievalExtent> extents;
    EXPECT_EQ(AllExtents(session.Backend, *file, 1000, extents),
              c.HasClusters ? WinError::Success : WinError::HandleEof);
  }
}

TEST(NtfsBackend, ListsFoldersAsWindows) {
  ScratchDir dir;
  const std::string image = WorkCopy(dir);
  ASSERT_FALSE(image.empty());
  // A Win32 name with its 8.3 alias, as Windows writes long names.
  WriteFile(dir.File("minutes"), PatternContent(6, 700));
  ASSERT_TRUE(NtfsCopyIn(image, dir.File("minutes"), "/Docs/Meeting minutes.txt"));
  {
    // The alias is set through the library directly. The volume is mounted after the copy in and
    // unmounted before the session opens the image, so no two writers hold it at once.
    ntfs_volume* volume = ntfs_mount(image.c_str(), NTFS_MNT_NONE);
    ASSERT_NE(volume, nullptr);
    ntfs_inode* folder = ntfs_pathname_to_inode(volume, nullptr, "/Docs");
    // Relative to the folder, so that the folder's inode is opened once.
    ntfs_inode* file = ntfs_pathname_to_inode(volume, folder, "Meeting minutes.txt");
    ASSERT_TRUE(folder && file);
    // The length passed below is sizeof less one, 12 characters, because the array also holds the
    // terminating zero.
    const char alias[] = "MEETIN~1.TXT";
    // Closes both inodes.
    EXPECT_EQ(ntfs_set_ntfs_dos_name(file, folder, alias, sizeof alias - 1, 0), 0);
    // Must come before the session, which has to find the alias in the image itself.
    ntfs_umount(volume, FALSE);
  }
  Session session(image);
  ASSERT_EQ(session.Error, WinError::Success);
  struct Case {
    Components Mask;
    uint32_t Error;
    std::vector<std::wstring> Names;  // the first ones found, in order
    // How many entries the whole search gives, with "." and ".." included where the folder lists
    // them. "Many" has 150 files, so "*" finds 152.
    size_t Count;
  };
  // Names come sorted without regard to case, so "Many" follows "frag2.bin". The root has no "."
  // or "..", and "*.*" also matches names without a dot. A "?" needs a character: "F1?.DAT" finds
  // f10 to f19, ten files, and not f1.dat. An empty mask finds nothing.
  const Case cases[] = {
      {{L"*"}, WinError::Success, {L"Big", L"Docs", L"frag1.bin", L"frag2.bin", L"Many"}, 6},
      {{L"*.*"}, WinError::Success, {L"Big"}, 6},
      {{L"Docs", L"*"}, WinError::Success, {L".", L"..", L"Meeting minutes.txt", L"notes.txt"}, 4},
      {{L"docs", L"meetin~1.*"}, WinError::Success, {L"Meeting minutes.txt"}, 1},  // by its alias
      {{L"Docs", L"*.TXT"}, WinError::Success, {L"Meeting minutes.txt", L"notes.txt"}, 2},
      {{L"MANY", L"F1?.DAT"}, WinError::Success, {L"f10.dat", L"f11.dat"}, 10},
      {{L"Many", L"*"}, WinError::Success, {L".", L".."}, 152},
      {{L"$MFT"}, WinError::FileNotFound, {}, 0},  // metadata files are not listed
      {{L"*.xyz"}, WinError::FileNotFound, {}, 0},
      {{L"missing", L"*"}, WinError::PathNotFound, {}, 0},
      {{L"frag1.bin", L"*"}, WinError::PathNotFound, {}, 0},
      {{}, WinError::FileNotFound, {}, 0},
  };
  for (const Case& c : cases) {
    const std::string what = c.Mask.empty() ? "(none)" : WideToUtf8(c.Mask.back());
    SCOPED_TRACE(what);
    std::unique_ptr<PlatformFind> find;
    FindData data;
    ASSERT_EQ(session.Backend.FindFirstFile(session.Entry, c.Mask, find, data), c.Error);
    if (c.Error != WinError::Success) continue;
    // FindFirstFile already delivers the first entry, so the list starts with it and FindNextFile
    // adds the rest.
    std::vector<FindData> found = {data};
    while (session.Backend.FindNextFile(*find, data) == WinError::Success) found.push_back(data);
    // The loop above already ran into the end. Asking once more must give the same answer.
    EXPECT_EQ(session.Backend.FindNextFile(*find, data), WinError::NoMoreFiles);
    EXPECT_EQ(found.size(), c.Count);
    // Stops at the shorter list. The count check above does not end the test when it fails, so a
    // short result must not be read beyond its end.
    for (size_t i = 0; i < std::min(found.size(), c.Names.size()); i++)
      EXPECT_EQ(WideToUtf8(found[i].FileName), WideToUtf8(c.Names[i]));
  }
  // What an entry carries: the alias, attributes, size, the file's times.
  std::unique_ptr<PlatformFind> find;
  FindData notes;
  ASSERT_EQ(session.Backend.FindFirstFile(session.Entry, {L"Docs", L"Meeting*"}, find, notes),
            WinError::Success);
  EXPECT_EQ(WideToUtf8(notes.AlternateFileName), "MEETIN~1.TXT");
  EXPECT_EQ(notes.Size, 700u);
  EXPECT_EQ(notes.Attributes & FileAttribute::Directory, 0u);
  std::unique_ptr<PlatformFile> file;
  FileTimes times{};
  ASSERT_EQ(session.Open(L"Docs\\MEETIN~1.TXT", file), WinError::Success);  // by its alias
  ASSERT_EQ(session.Backend.GetFileTimes(*file, times), WinError::Success);
  // The times count steps of 100 nanoseconds from the year 1601. A Unix time passed on without
  // conversion would be far too small for this bound.
  EXPECT_GT(times.CreationTime, 116444736000000000ull);  // after 1970
  EXPECT_EQ(notes.Times.CreationTime, times.CreationTime);
  EXPECT_EQ(notes.Times.LastWriteTime, times.LastWriteTime);
  FindData many;
  // A name without wildcards finds the folder itself and not what is in it.
  ASSERT_EQ(session.Backend.FindFirstFile(session.Entry, {L"Many"}, find, many), WinError::Success);
  EXPECT_NE(many.Attributes & FileAttribute::Directory, 0u);
  EXPECT_EQ(many.AlternateFileName, L"");
}

// The buffer's size limits how much is read, and read tells how much of the buffer is valid. Both
// reads are checked against a file of 300 bytes.
TEST(NtfsBackend, ReadsTheHeadOfAFile) {
  Session session(PristineImage());
  ASSERT_EQ(session.Error, WinError::Success);
  const std::string& notes = PristineContents().at("/Docs/notes.txt");
  std::vector<uint8_t> head(100);
  uint32_t read = 0;
  ASSERT_EQ(session.Backend.ReadFileHead(session.Entry, {L"Docs", L"notes.txt"}, head, read),
            WinError::Success);
  EXPECT_EQ(read, 100u);
  EXPECT_EQ(std::string(head.begin(), head.end()), notes.substr(0, 100));
  // Larger than the file, so the read is short: 300 bytes and Success, not an error.
  std::vector<uint8_t> more(1000);
  ASSERT_EQ(session.Backend.ReadFileHead(session.Entry, {L"Docs", L"notes.txt"}, more, read),
            WinError::Success);
  EXPECT_EQ(read, 300u);
  // A folder has no content to read and is AccessDenied, the same answer as opening it as a file.
  EXPECT_EQ(session.Backend.ReadFileHead(session.Entry, {L"Docs"}, head, read),
            WinError::AccessDenied);
  EXPECT_EQ(session.Backend.ReadFileHead(session.Entry, {L"hiberfil.sys"}, head, read),
            WinError::FileNotFound);
}

namespace {

// The kinds of destination a move is tried with. Only FreeGap is valid. The others each break one
// rule: the clusters must be free from the first to the last, and all of them must lie inside the
// volume.
enum class Target { FreeGap, UsedByOther, PartlyUsed, PastTheEnd };

// A destination of Count clusters of the kind asked for.
uint64_t DestinationFor(Session& S, Target To, uint64_t Count) {
  uint64_t clusters = 0;
  const std::vector<uint8_t> bits = WholeBitmap(S.Backend, *S.Volume, clusters);
  switch (To) {
    case Target::FreeGap: return FreeRun(S.Backend, *S.Volume, Count);
    // The first cluster of another file, so a move that did not look at the bitmap would overwrite
    // that file's data.
    case Target::UsedByOther: {
      std::unique_ptr<PlatformFile> other;
      EXPECT_EQ(S.Open(L"frag2.bin", other), WinError::Success);
      return S.Clusters(*other).at(0);
    }
    case Target::PartlyUsed:  // free but for its last cluster
      // Looks for a range whose last cluster is used and whose others are all free. With Count 4,
      // clusters 10 to 12 free and 13 used, it answers 10. A check of the first cluster alone
      // would let this destination pass.
      for (uint64_t lcn = 0; lcn + Count <= clusters; lcn++) {
        const uint64_t end = lcn + Count - 1;
        if (!InUse(bits, end)) continue;
        bool free = true;
        for (uint64_t i = lcn; i < end && free; i++) free = !InUse(bits, i);
        if (free) return lcn;
      }
      return ~uint64_t{0};
    // The range starts inside the volume and ends one cluster behind it. With 100 clusters and
    // Count 4 it starts at 97 and would need LCN 100, while the last one is 99.
    case Target::PastTheEnd: return clusters - Count + 1;
  }
  return 0;
}

// The clusters after moving [Vcn, Vcn + Count) to Lcn: holes stay holes.
std::vector<uint64_t> Moved(std::vector<uint64_t> Clusters, uint64_t Vcn, uint64_t Count,
                            uint64_t Lcn) {
  // A hole keeps its place in the destination range and is not closed up. {50, 0, 52} moved whole
  // to 90 becomes {90, 0, 92}, and cluster 91 is not used. Vcn + Count must not exceed the size of
  // the list, since the index is not checked.
  for (uint64_t v = Vcn; v < Vcn + Count; v++)
    if (Clusters[v] != 0) Clusters[v] = Lcn + (v - Vcn);
  return Clusters;
}

}  // namespace

// Every case runs on a fresh copy. A move that succeeds is checked through the open handle, then
// with istat, ntfscat and ntfsresize on the closed image. A refused move must leave the image as
// it was.
TEST(NtfsBackend, MovesClustersAsWindows) {
  ASSERT_FALSE(PristineImage().empty());
  const uint64_t ToEnd = ~uint64_t{0};
  struct Case {
    const char* What;
    const wchar_t* Path;
    OpenKind Kind;
    uint64_t Vcn;
    uint64_t Count;  // ToEnd: to the end of the allocation
    Target To;
    // What MoveFile must answer. Opening the item has to succeed in every row, so even the
    // metadata files are refused only when they are to be moved.
    uint32_t Error;
    const char* Inode;  // for istat: the file, the attribute's type and name
    const char* Type;
    const char* Name;
    std::vector<std::string> Unchanged;  // read back with ntfscat
  };
  // Rows that expect an error leave Inode, Type, Name and Unchanged out. The pointers are then
  // null, which is harmless only because the loop goes on to the next case before it uses them.
  const Case cases[] = {
      {"a fragmented file into a gap",
       L"frag1.bin",
       OpenKind::File,
       0,
       ToEnd,
       Target::FreeGap,
       WinError::Success,
       "/frag1.bin",
       "$DATA",
       "N/A",
       {"/frag1.bin", "/frag2.bin"}},
      {"part of a file",
       L"frag1.bin",
       OpenKind::File,
       3,
       5,
       Target::FreeGap,
       WinError::Success,
       "/frag1.bin",
       "$DATA",
       "N/A",
       {"/frag1.bin"}},
      {"the tail of a file",
       L"frag2.bin",
       OpenKind::File,
       55,
       ToEnd,
       Target::FreeGap,
       WinError::Success,
       "/frag2.bin",
       "$DATA",
       "N/A",
       {"/frag2.bin"}},
      {"a file with an attribute list",
       L"Big\\a.bin",
       OpenKind::File,
       0,
       ToEnd,
       Target::FreeGap,
       WinError::Success,
       "/Big/a.bin",
       "$DATA",
       "N/A",
       {"/Big/a.bin", "/Big/b.bin"}},
      {"the end of a file with an attribute list",
       L"Big\\b.bin",
       OpenKind::File,
       700,
       60,
       Target::FreeGap,
       WinError::Success,
       "/Big/b.bin",
       "$DATA",
       "N/A",
       {"/Big/b.bin"}},
      {"a sparse file",
       L"sparse.bin",
       OpenKind::File,
       0,
       ToEnd,
       Target::FreeGap,
       WinError::Success,
       "/sparse.bin",
       "$DATA",
       "N/A",
       {"/sparse.bin"}},
      {"a named stream",
       L"Docs\\notes.txt:summary",
       OpenKind::File,
       0,
       ToEnd,
       Target::FreeGap,
       WinError::Success,
       "/Docs/notes.txt",
       "$DATA",
       "summary",
       {"/Docs/notes.txt", "/Docs/notes.txt:summary"}},
      {"a directory's index",
       L"Many",
       OpenKind::Directory,
       0,
       ToEnd,
       Target::FreeGap,
       WinError::Success,
       "/Many",
       "$INDEX_ALLOCATION",
       "$I30",
       {"/Many/f7.dat", "/Many/f149.dat"}},
      {"onto used clusters", L"frag1.bin", OpenKind::File, 0, ToEnd, Target::UsedByOther,
       WinError::InvalidParameter},
      {"partly onto used clusters", L"frag1.bin", OpenKind::File, 0, ToEnd, Target::PartlyUsed,
       WinError::InvalidParameter},
      {"past the end of the volume", L"frag1.bin", OpenKind::File, 0, ToEnd, Target::PastTheEnd,
       WinError::InvalidParameter},
      {"past the end of the file", L"frag1.bin", OpenKind::File, 58, 3, Target::FreeGap,
       WinError::InvalidParameter},
      {"no clusters", L"frag1.bin", OpenKind::File, 0, 0, Target::FreeGap,
       WinError::InvalidParameter},
      {"resident data", L"Docs\\notes.txt", OpenKind::File, 0, 1, Target::FreeGap,
       WinError::InvalidParameter},
      {"an index without allocation", L"Docs", OpenKind::Directory, 0, 1, Target::FreeGap,
       WinError::InvalidParameter},
      {"the MFT", L"$MFT", OpenKind::File, 0, 1, Target::FreeGap, WinError::AccessDenied},
      {"the MFT's bitmap", L"$MFT::$BITMAP", OpenKind::File, 0, 1, Target::FreeGap,
       WinError::AccessDenied},
      {"the volume bitmap", L"$Bitmap", OpenKind::File, 0, 1, Target::FreeGap,
       WinError::AccessDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    ScratchDir dir;
    const std::string image = WorkCopy(dir);
    // Filled inside the block and used after it, because the tools read the image once the session
    // is closed.
    std::vector<uint64_t> expected;
    {
      Session session(image);
      ASSERT_EQ(session.Error, WinError::Success);
      std::unique_ptr<PlatformFile> file;
      ASSERT_EQ(session.Open(c.Path, file, c.Kind), WinError::Success);
      const std::vector<uint64_t> before = session.Clusters(*file);
      // The size of the list is the number of clusters including holes, so a move to the end
      // covers what lies behind Vcn. For a list of 60 clusters and a Vcn of 55 that is 5.
      const uint64_t count = c.Count == ToEnd ? before.size() - c.Vcn : c.Count;
      // Asks for at least one cluster, as FreeRun needs. In the case of a move of no clusters the
      // destination is thus a valid free one, and only the count itself can be the reason for the
      // refusal.
      const uint64_t lcn = DestinationFor(session, c.To, std::max<uint64_t>(count, 1));
      ASSERT_EQ(session.Backend.MoveFile(*session.Volume, *file, c.Vcn, lcn,
                                         static_cast<uint32_t>(count)),
                c.Error);
      if (c.Error == WinError::Success) {
        expected = Moved(before, c.Vcn, count, lcn);
        // The handle was opened before the move and must show the new layout without being opened
        // again.
        EXPECT_EQ(session.Clusters(*file), expected);
      }
    }
    if (c.Error != WinError::Success) {
      // The session is closed by now, so this also covers anything a refused move might have left
      // to be written at close.
      EXPECT_TRUE(SameBytes(image, PristineImage()));
      continue;
    }
    // Read from the image by another tool, so a layout that existed only in the backend's memory
    // would fail here.
    const std::vector<uint64_t> istat =
        IstatClusters(image, InodeOf(image, c.Inode), c.Type, c.Name);
    ASSERT_LE(istat.size(), expected.size());
    EXPECT_EQ(istat, std::vector<uint64_t>(expected.begin(), expected.begin() + istat.size()));
    // The bytes of the moved file, and of its neighbours where listed, are read with ntfscat and
    // compared with the snapshot. This catches a copy to the wrong place as well as damage to
    // another file.
    for (const std::string& path : c.Unchanged)
      EXPECT_TRUE(NtfsCat(image, path) == PristineContents().at(path)) << path;
    std::string report;
    EXPECT_TRUE(NtfsConsistent(image, &report)) << report;
  }
}

namespace {

// The fixture's fragmented items: files, an attribute-list file, a sparse
// file, a named stream and a directory's index.
const std::vector<std::pair<const wchar_t*, OpenKind>> FragmentedItems = {
    {L"frag1.bin", OpenKind::File},
    {L"frag2.bin", OpenKind::File},
    {L"Big\\a.bin", OpenKind::File},
    {L"Big\\b.bin", OpenKind::File},
    {L"Big\\c.bin", OpenKind::File},
    {L"sparse.bin", OpenKind::File},
    {L"Docs\\notes.txt:summary", OpenKind::File},
    {L"Many", OpenKind::Directory}};

// Defragments every fragmented item in one session: each is moved whole
// into the first free gap that holds it, with every handle opened before the
// first move (which remounts the volume for writing). Layouts receives
// where each item lies afterwards.
void DefragmentItems(Session& S, std::map<std::wstring, std::vector<uint64_t>>& Layouts) {
  const auto& items = FragmentedItems;
  // Sized at once and filled by index, so files[i] is always the handle of items[i].
  std::vector<std::unique_ptr<PlatformFile>> files(items.size());
  for (size_t i = 0; i < items.size(); i++)
    ASSERT_EQ(S.Open(items[i].first, files[i], items[i].second), WinError::Success);
  for (size_t i = 0; i < items.size(); i++) {
    SCOPED_TRACE(WideToUtf8(items[i].first));
    const std::vector<uint64_t> before = S.Clusters(*files[i]);
    // The bitmap is read again for each item, so the search sees the clusters that earlier moves
    // in this session took and released.
    const uint64_t lcn = FreeRun(S.Backend, *S.Volume, before.size());
    // An ASSERT in a helper only leaves the helper. Callers therefore test HasFatalFailure()
    // afterwards, or they would go on with an incomplete map of layouts.
    ASSERT_EQ(
        S.Backend.MoveFile(*S.Volume, *files[i], 0, lcn, static_cast<uint32_t>(before.size())),
        WinError::Success);
    Layouts[items[i].first] = S.Clusters(*files[i]);
    EXPECT_EQ(Layouts[items[i].first], Moved(before, 0, before.size(), lcn));
  }
  EXPECT_EQ(S.Backend.FlushFileBuffers(*S.Volume), WinError::Success);
}

}  // namespace

// One session defragments every fragmented file; afterwards every file of
// the volume reads back the same.
TEST(NtfsBackend, DefragmentsAWholeVolume) {
  ScratchDir dir;
  const std::string image = WorkCopy(dir);
  ASSERT_FALSE(image.empty());
  std::map<std::wstring, std::vector<uint64_t>> layouts;
  {
    Session session(image);
    ASSERT_EQ(session.Error, WinError::Success);
    DefragmentItems(session, layouts);
    ASSERT_FALSE(HasFatalFailure());
  }
  // A second session reads everything anew from the image, so the layouts noted by the first one
  // are compared with what was really written.
  Session reopened(image);
  ASSERT_EQ(reopened.Error, WinError::Success);
  for (const auto& [path, kind] : FragmentedItems) {
    std::unique_ptr<PlatformFile> file;
    ASSERT_EQ(reopened.Open(path, file, kind), WinError::Success);
    EXPECT_EQ(reopened.Clusters(*file), layouts[path]) << WideToUtf8(path);
  }
  EXPECT_TRUE(NtfsSnapshot(image, FragmentedNtfsFiles()) == PristineContents());
  std::string report;
  EXPECT_TRUE(NtfsConsistent(image, &report)) << report;
}

namespace {

// Opens the image, moves the whole item into the first free gap and closes,
// with the power cut after Limit writes. Answers the number of writes asked.
int64_t MoveWithPowerCut(const std::string& Image, const wchar_t* Path, int64_t Limit) {
  // Shared between this function and every PowerCutIo the opener makes, so the count goes on if
  // the source is opened more than once, and it can still be read here after the sources have been
  // handed over.
  auto writes = std::make_shared<int64_t>(0);
  Session session(Image, [writes, Limit](const std::string& Source, SourceAccess Access,
                                         std::unique_ptr<SectorIo>& Io, std::string& Why) {
    const uint32_t error = OpenSource(Source, Access, Io, Why);
    // Wraps the source only after a successful open, since otherwise there is nothing in Io to
    // pass on.
    if (error == WinError::Success) Io = std::make_unique<PowerCutIo>(std::move(Io), writes, Limit);
    return error;
  });
  EXPECT_EQ(session.Error, WinError::Success);
  std::unique_ptr<PlatformFile> file;
  EXPECT_EQ(session.Open(Path, file), WinError::Success);
  // The checks above do not stop the function, so a missing file has to end it here before the
  // handle is dereferenced.
  if (!file) return 0;
  const std::vector<uint64_t> before = session.Clusters(*file);
  const uint64_t lcn = FreeRun(session.Backend, *session.Volume, before.size());
  // The result is ignored on purpose: with a cut it may be a success or an error. What counts is
  // the state of the image, which the callers examine.
  session.Backend.MoveFile(*session.Volume, *file, 0, lcn, static_cast<uint32_t>(before.size()));
  // Both handles are released before the return, the file first, so that writes made at close are
  // counted. The session itself is destroyed only after the returned number has been read, which
  // would be too late.
  file.reset();
  session.Volume.reset();
  return *writes;
}

}  // namespace

// A move cut off after any of its writes leaves every file whole and the
// volume continuable: it opens writable, tells the clusters the cut left in
// use (as many as ntfsresize counts), and a full defragmentation afterwards
// completes with every file whole and nothing but those clusters for
// ntfsresize to find.
TEST(NtfsBackend, KeepsEveryFileWhenThePowerFailsDuringAMove) {
  ASSERT_FALSE(PristineImage().empty());
  struct Case {
    const wchar_t* Path;
    std::vector<std::string> Files;
  };
  const Case cases[] = {
      {L"frag1.bin", {"/frag1.bin", "/frag2.bin"}},
      {L"Big\\a.bin", {"/Big/a.bin", "/Big/b.bin", "/Big/c.bin"}},  // attribute list
  };
  // What the defragmentation moves, and a neighbour in the directory it moves.
  const std::vector<std::string> moved = {"/frag1.bin",
                                          "/frag2.bin",
                                          "/Big/a.bin",
                                          "/Big/b.bin",
                                          "/Big/c.bin",
                                          "/sparse.bin",
                                          "/Docs/notes.txt:summary",
                                          "/Many/f0.dat",
                                          "/Many/f149.dat"};
  for (const Case& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.Path));
    ScratchDir dir;
    const std::string image = WorkCopy(dir);
    // A first run without a cut finds out how many writes the move needs. The loop below then cuts
    // after 0, 1, 2 and so on, up to one write less than that.
    const int64_t writes = MoveWithPowerCut(image, c.Path, INT64_MAX);
    ASSERT_GT(writes, 2);
    ASSERT_LT(writes, 40);  // the move batches its writes
    for (int64_t limit = 0; limit < writes; limit++) {
      SCOPED_TRACE("power cut after write " + std::to_string(limit));
      // The run before has changed the image, so each cut starts from the pristine state. Only
      // then does the same number of writes stop the move at the same step.
      ASSERT_EQ(RunCommand("cp " + ShellQuote(PristineImage()) + " " + ShellQuote(image)), 0);
      MoveWithPowerCut(image, c.Path, limit);
      for (const std::string& path : c.Files)
        EXPECT_TRUE(NtfsCat(image, path) == PristineContents().at(path)) << path;
      // Leaked clusters, allocated but used by no file, are the one kind of leftover a cut may
      // cause. Any other finding fails.
      EXPECT_EQ(NtfsDamageBesidesLeaks(image), "");
      // Taken before the session below, so it is the number the remark must name and the number
      // that must be unchanged at the end. A negative answer is no count and ends the test.
      const int64_t leaked = NtfsLeakedClusters(image);
      ASSERT_GE(leaked, 0);
      std::map<std::wstring, std::vector<uint64_t>> layouts;
      {
        Session session(image);
        ASSERT_EQ(session.Error, WinError::Success);
        const VolumeStatus status = session.Backend.Status(session.Entry);
        EXPECT_EQ(status.Condition, VolumeCondition::Writable) << status.Notice;
        if (leaked == 0) {
          // The message after << is evaluated only when the check fails, that is when there is a
          // remark, so front() is not called on an empty list.
          EXPECT_TRUE(status.Remarks.empty()) << status.Remarks.front();
        } else {
          ASSERT_EQ(status.Remarks.size(), 1u);
          // rfind with position 0 tests how the text begins. The remark must start with the number
          // itself, and "cluster" without its plural ending fits one as well as many.
          EXPECT_EQ(status.Remarks[0].rfind(std::to_string(leaked) + " cluster", 0), 0u)
              << status.Remarks[0];
        }
        DefragmentItems(session, layouts);
        ASSERT_FALSE(HasFatalFailure());
      }
      // Checked again after the full defragmentation, this time for everything it moved and not
      // only for the file whose move was cut off.
      for (const std::string& path : moved)
        EXPECT_TRUE(NtfsCat(image, path) == PristineContents().at(path)) << path;
      EXPECT_EQ(NtfsDamageBesidesLeaks(image), "");
      EXPECT_EQ(NtfsLeakedClusters(image), leaked) << "leaked clusters were taken or freed";
    }
  }
}

namespace {

// A source that counts the writes and flushes asked of it and the writes
// made before each flush.
class CountingIo : public SectorIo {
 public:
  struct Counts {
    int64_t Writes = 0;
    // Entry i is the total number of writes asked for before flush i. Five writes, a flush, two
    // writes and a flush give {5, 7}. If the last entry equals Writes, nothing has been written
    // since the last flush.
    std::vector<int64_t> WritesAtFlush;
  };
  // Takes over the source but shares the counts, so the test can still read them after the backend
  // has closed and destroyed the source.
  CountingIo(std::unique_ptr<SectorIo> Inner, std::shared_ptr<Counts> Seen)
      : m_Inner(std::move(Inner)), m_Seen(std::move(Seen)) {}
  uint64_t Size() const override { return m_Inner->Size(); }
  bool Writable() const override { return m_Inner->Writable(); }
  uint32_t Read(uint64_t Offset, std::span<uint8_t> Buffer) override {
    return m_Inner->Read(Offset, Buffer);
  }
  uint32_t Write(uint64_t Offset, std::span<const uint8_t> Buffer) override {
    // Counted before the write is passed on, so a write that fails counts as well.
    m_Seen->Writes++;
    return m_Inner->Write(Offset, Buffer);
  }
  uint32_t Flush() override {
    // Notes the count before the flush is passed on, so the entry covers exactly the writes this
    // flush is to make durable.
    m_Seen->WritesAtFlush.push_back(m_Seen->Writes);
    return m_Inner->Flush();
  }

 private:
  std::unique_ptr<SectorIo> m_Inner;
  std::shared_ptr<Counts> m_Seen;
};

}  // namespace

// A move flushes twice: after the copy, and after the new runlist. The
// release of the source is written but not flushed on its own, nor by the
// flush the engine asks after an item; the close flushes it. Lost before that flush, it only leaves the source's clusters
// allocated, and every file keeps its content.
TEST(NtfsBackend, AMoveFlushesTwiceAndLeavesItsReleaseToTheNextFlush) {
  ScratchDir dir;
  const std::string image = WorkCopy(dir);
  ASSERT_FALSE(image.empty());
  // Created before the session, so one set of counts covers the open, the move and the close.
  auto seen = std::make_shared<CountingIo::Counts>();
  int64_t switchFlushed = 0;  // writes since the open at the move's second flush
  {
    Session session(image, [seen](const std::string& Source, SourceAccess Access,
                                  std::unique_ptr<SectorIo>& Io, std::string& Why) {
      const uint32_t error = OpenSource(Source, Access, Io, Why);
      if (error == WinError::Success) Io = std::make_unique<CountingIo>(std::move(Io), seen);
      return error;
    });
    ASSERT_EQ(session.Error, WinError::Success);
    std::unique_ptr<PlatformFile> file;
    ASSERT_EQ(session.Open(L"frag1.bin", file), WinError::Success);
    const std::vector<uint64_t> before = session.Clusters(*file);
    const uint64_t lcn = FreeRun(session.Backend, *session.Volume, before.size());
    // Opening may flush too. Taking the number here leaves only the flushes of the move in the
    // difference of two checked below.
    const size_t flushesBefore = seen->WritesAtFlush.size();
    ASSERT_EQ(session.Backend.MoveFile(*session.Volume, *file, 0, lcn,
                                       static_cast<uint32_t>(before.size())),
              WinError::Success);
    ASSERT_EQ(seen->WritesAtFlush.size(), flushesBefore + 2);
    // The last entry belongs to the second flush, the one after the new runlist. This count is the
    // point up to which the second half of the test lets writes through.
    switchFlushed = seen->WritesAtFlush.back();
    EXPECT_GT(seen->Writes, switchFlushed) << "the release was not written";
    // The engine's flush after an item's moves has nothing durable to add.
    EXPECT_EQ(session.Backend.FlushFileBuffers(*file), WinError::Success);
    EXPECT_EQ(seen->WritesAtFlush.size(), flushesBefore + 2);
    // Released by hand, file before volume, so that the last writes and the flush at close happen
    // inside this block and are in the counts checked next.
    file.reset();
    session.Volume.reset();
  }
  // The last flush came after the last write, so the release of the source did not stay behind
  // unflushed.
  EXPECT_EQ(seen->WritesAtFlush.back(), seen->Writes) << "the close left writes unflushed";
  EXPECT_EQ(NtfsDamageBesidesLeaks(image), "");
  EXPECT_EQ(NtfsLeakedClusters(image), 0);

  // The same move on a fresh copy, every write after its second flush lost.
  ASSERT_EQ(RunCommand("cp " + ShellQuote(PristineImage()) + " " + ShellQuote(image)), 0);
  // Works because the helper repeats the steps above on an identical image: the same open, the
  // same file and the same first gap. The writes fall in the same order, and the limit cuts
  // exactly behind the second flush.
  MoveWithPowerCut(image, L"frag1.bin", switchFlushed);
  for (const std::string path : {"/frag1.bin", "/frag2.bin"})
    EXPECT_TRUE(NtfsCat(image, path) == PristineContents().at(path)) << path;
  EXPECT_EQ(NtfsDamageBesidesLeaks(image), "");
  EXPECT_GT(NtfsLeakedClusters(image), 0) << "the source should be left allocated";
}

namespace {

// Gives an opener for a source that can be read but not written. Reason is captured by value,
// because the opener is kept and called after this function has returned.
NtfsBackend::SourceOpener RefusingWrites(const std::string& Reason) {
  return [Reason](const std::string& Path, SourceAccess Access, std::unique_ptr<SectorIo>& Io,
                  std::string& Why) {
    // Only the request for writing is refused, with the reason in Why. The same source asked for
    // with another access opens normally, which is how the volume can still be served.
    if (Access == SourceAccess::ReadWrite) {
      Why = Reason;
      return WinError::WriteProtect;
    }
    return OpenSource(Path, Access, Io, Why);
  };
}

// Puts an 8192-byte hiberfil.sys into the root of the volume: Head first, zeros behind it. An
// empty Head gives a file of zeros only. Head must not be longer than 8192 bytes, or the unsigned
// subtraction would wrap around.
bool PutHiberfile(const ScratchDir& Dir, const std::string& Image, const std::string& Head) {
  const std::string local = Dir.File("hiberfil.sys");
  WriteFile(local, Head + std::string(8192 - Head.size(), '\0'));
  return NtfsCopyIn(Image, local, "/hiberfil.sys");
}

// Gives the LCN where a file's unnamed data starts, or 0 if istat lists no clusters. Multiplied by
// the cluster size of 4096 it is the byte offset in the image.
uint64_t FirstCluster(const std::string& Image, uint64_t Inode) {
  const std::vector<uint64_t> clusters = IstatClusters(Image, Inode, "$DATA", "N/A");
  return clusters.empty() ? 0 : clusters[0];
}

}  // namespace

// A volume that must not be written is served read-only, says why, refuses
// moves, and is left byte for byte as it was.
TEST(NtfsBackend, ServesUnsafeVolumesReadOnly) {
  ASSERT_FALSE(PristineImage().empty());
  using Prepare = std::function<bool(const ScratchDir&, const std::string&)>;
  struct Case {
    const char* What;
    Prepare Make;
    NtfsBackend::SourceOpener Opener;
    const char* Notice;  // words of the notice; "" for a writable volume
    VolumeCondition Condition;
  };
  using C = VolumeCondition;
  // "hibr" and "wake" at the start of hiberfil.sys both keep the volume read-only, while a file of
  // zeros does not. The journal case writes 8192 bytes over the start of record 2, $LogFile. The
  // last row leaves the image as it is and lets the source refuse to be written.
  const Case cases[] = {
      {"dirty flag", [](auto&, auto& image) { return NtfsTool(image, "dirty"); }, OpenSource,
       "marked dirty", C::NeedsCheck},
      {"hibernated Windows",
       [](auto& dir, auto& image) { return PutHiberfile(dir, image, "hibr"); }, OpenSource,
       "hibernated", C::NeedsCheck},
      {"hiberfil.sys after a resume",
       [](auto& dir, auto& image) { return PutHiberfile(dir, image, "wake"); }, OpenSource,
       "hibernated", C::NeedsCheck},
      {"hiberfil.sys of zeros", [](auto& dir, auto& image) { return PutHiberfile(dir, image, ""); },
       OpenSource, "", C::Writable},
      {"damaged journal",
       [](auto&, auto& image) {
         Overwrite(image, FirstCluster(image, 2) * 4096, PatternContent(9, 8192));
         return true;
       },
       OpenSource, "journal ($LogFile)", C::Damaged},
      {"write-protected source", [](auto&, auto&) { return true; },
       RefusingWrites("The card's write-protect switch is on."), "write-protect switch",
       C::ReadOnly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    ScratchDir dir;
    const std::string image = WorkCopy(dir);
    // The state to keep is the one after the preparation, so the reference copy is made only below
    // this line.
    ASSERT_TRUE(c.Make(dir, image));
    const std::string before = dir.File("before.img");
    ASSERT_EQ(RunCommand("cp " + ShellQuote(image) + " " + ShellQuote(before)), 0);
    // An empty Notice marks the row whose volume stays writable. The expected flags and the
    // attempted move follow from this one value.
    const bool readOnly = *c.Notice != '\0';
    {
      Session session(image, c.Opener);
      ASSERT_EQ(session.Error, WinError::Success);
      uint32_t flags = 0;
      ASSERT_EQ(session.Backend.GetVolumeInformation(session.Entry, flags), WinError::Success);
      EXPECT_EQ(flags, readOnly ? FileReadOnlyVolume : 0u);
      const std::string notice = session.Backend.Status(session.Entry).Notice;
      // Searching for an empty text always succeeds, so this line proves nothing for the writable
      // row. The comparison with "" further down does that.
      EXPECT_NE(notice.find(c.Notice), std::string::npos) << notice;
      EXPECT_EQ(session.Backend.Status(session.Entry).Condition, c.Condition);
      if (!readOnly) {
        EXPECT_EQ(notice, "");
      }
      std::unique_ptr<PlatformFile> file;
      ASSERT_EQ(session.Open(L"frag1.bin", file), WinError::Success);
      // Read-only service still means that files open and show their clusters.
      EXPECT_FALSE(session.Clusters(*file).empty());
      if (readOnly) {
        // The destination is a real gap of two clusters, so the request is valid in itself and
        // only the protection can refuse it.
        EXPECT_EQ(session.Backend.MoveFile(*session.Volume, *file, 0,
                                           FreeRun(session.Backend, *session.Volume, 2), 2),
                  WinError::WriteProtect);
      }
    }
    EXPECT_TRUE(SameBytes(image, before));
  }
}

// Both sessions must be alive at the same time, since the first one's hold on the image is what
// makes the second read-only. The second still opens files, and its refused move does not hinder
// the first.
TEST(NtfsBackend, ASecondKorvaneGetsTheVolumeReadOnly) {
  ScratchDir dir;
  const std::string image = WorkCopy(dir);
  ASSERT_FALSE(image.empty());
  // The order decides the roles: the session opened first keeps the right to write.
  Session first(image);
  Session second(image);
  ASSERT_EQ(first.Error, WinError::Success);
  ASSERT_EQ(second.Error, WinError::Success);
  uint32_t flags = 0;
  EXPECT_EQ(second.Backend.GetVolumeInformation(second.Entry, flags), WinError::Success);
  EXPECT_EQ(flags, FileReadOnlyVolume);
  EXPECT_NE(second.Backend.Status(second.Entry).Notice.find("another Korvane"), std::string::npos);
  std::unique_ptr<PlatformFile> mine, theirs;
  ASSERT_EQ(first.Open(L"frag1.bin", mine), WinError::Success);
  ASSERT_EQ(second.Open(L"frag1.bin", theirs), WinError::Success);
  // One destination serves for both moves. The refusal comes first, so the success after it shows
  // that the clusters were still free and the first session could still write.
  const uint64_t lcn = FreeRun(first.Backend, *first.Volume, 4);
  EXPECT_EQ(second.Backend.MoveFile(*second.Volume, *theirs, 0, lcn, 4), WinError::WriteProtect);
  EXPECT_EQ(first.Backend.MoveFile(*first.Volume, *mine, 0, lcn, 4), WinError::Success);
}

// A damaged volume gives a clear error and a notice, prints nothing, and is
// not written.
TEST(NtfsBackend, ExplainsADamagedVolume) {
  ASSERT_FALSE(PristineImage().empty());
  struct Case {
    const char* What;
    std::function<void(const std::string&)> Damage;
    uint32_t Error;
    const char* Notice;
  };
  // The offsets are boot sector fields: 13 sectors per cluster, 0x28 total sectors, 0x30 the MFT's
  // first cluster. The numbers are little-endian, so fc ff 07 is 0x07FFFC = 524284 sectors, or
  // 268433408 bytes. Strings with zero bytes carry an explicit length, since they would otherwise
  // end at the first zero. The truncated image has 67108864 - 4096 = 67104768 bytes.
  const Case cases[] = {
      {"no boot sector", [](auto& image) { Overwrite(image, 0, std::string(512, '\0')); },
       WinError::UnrecognizedVolume, "no NTFS boot sector"},
      {"no sectors per cluster", [](auto& image) { Overwrite(image, 13, std::string(1, '\0')); },
       WinError::DiskCorrupt, "cannot be opened"},
      {"MFT past the end", [](auto& image) { Overwrite(image, 0x30, std::string(7, '\x7f')); },
       WinError::DiskCorrupt, "cannot be opened"},
      {"device shorter than the volume", [](auto& image) { fs::resize_file(image, 4 << 20); },
       WinError::DiskCorrupt, "cannot be opened"},
      // The sector count is checked against the source before the library
      // sizes anything from it (0xFFFFFFFFFF made the free-cluster count spin).
      {"total sectors 0xFFFFFFFFFF",
       [](auto& image) { Overwrite(image, 0x28, std::string("\xff\xff\xff\xff\xff\0\0\0", 8)); },
       WinError::DiskCorrupt,
       "The NTFS volume cannot be opened: its boot sector gives 1099511627775 sectors of 512 "
       "bytes (562949953420800 bytes), but the source holds only 67108864 bytes (a truncated "
       "image or a damaged boot sector)."},
      {"sector count multiplied",
       [](auto& image) { Overwrite(image, 0x28, std::string("\xfc\xff\x07\0\0\0\0\0", 8)); },
       WinError::DiskCorrupt,
       "its boot sector gives 524284 sectors of 512 bytes (268433408 bytes), but the source "
       "holds only 67108864 bytes"},
      {"image truncated by a cluster",
       [](auto& image) { fs::resize_file(image, (64 << 20) - 4096); }, WinError::DiskCorrupt,
       "its boot sector gives 131071 sectors of 512 bytes (67108352 bytes), but the source "
       "holds only 67104768 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    ScratchDir dir;
    const std::string image = WorkCopy(dir);
    c.Damage(image);
    const std::string before = dir.File("before.img");
    ASSERT_EQ(RunCommand("cp " + ShellQuote(image) + " " + ShellQuote(before)), 0);
    // The library's own messages must not reach the terminal.
    const std::string errors = dir.File("stderr.txt");
    // Writes out what is still buffered, so that earlier output of the test program does not land
    // in the captured file.
    std::fflush(stderr);
    // Keeps the real standard error under a second descriptor. The redirection works on descriptor
    // 2 itself, so it also catches output that does not go through this program's own streams.
    const int saved = dup(2);
    FILE* capture = std::fopen(errors.c_str(), "w");
    dup2(fileno(capture), 2);
    Session session(image);
    // Buffered messages must go out while descriptor 2 still points to the file. Flushed after the
    // restore, they would reach the terminal and the check for an empty file would miss them.
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::fclose(capture);
    EXPECT_EQ(session.Error, c.Error);
    // Status must still answer for the entry after the open has failed, because this is where the
    // user's explanation comes from.
    const std::string notice = session.Backend.Status(session.Entry).Notice;
    EXPECT_NE(notice.find(c.Notice), std::string::npos) << notice;
    EXPECT_EQ(session.Backend.Status(session.Entry).Condition, VolumeCondition::Unreadable);
    EXPECT_EQ(fs::file_size(errors), 0u);
    EXPECT_TRUE(SameBytes(image, before));
  }
}

TEST(NtfsBackend, ADamagedRecordFailsOnlyItsFile) {
  ScratchDir dir;
  const std::string image = WorkCopy(dir);
  ASSERT_FALSE(image.empty());
  // The MFT of this image starts at cluster 4 and its records have 1024 bytes. Record 64, for
  // example, lies at 4 * 4096 + 64 * 1024 = 81920. The four bytes replaced are the record's
  // signature.
  Overwrite(image, 4 * 4096 + InodeOf(image, "/frag1.bin") * 1024, "XXXX");  // not "FILE"
  const std::string before = dir.File("before.img");
  ASSERT_EQ(RunCommand("cp " + ShellQuote(image) + " " + ShellQuote(before)), 0);
  {
    Session session(image);
    ASSERT_EQ(session.Error, WinError::Success);
    std::unique_ptr<PlatformFile> file;
    // The damage shows when the record itself is read, so only this file fails. The next line
    // opens its neighbour with the same handle variable.
    EXPECT_EQ(session.Open(L"frag1.bin", file), WinError::FileCorrupt);
    EXPECT_EQ(session.Open(L"frag2.bin", file), WinError::Success);
    std::unique_ptr<PlatformFind> find;
    FindData data;
    // Listing the folder still has to find an entry for the mask, although one of the matching
    // files cannot be opened.
    EXPECT_EQ(session.Backend.FindFirstFile(session.Entry, {L"frag*"}, find, data),
              WinError::Success);
  }
  EXPECT_TRUE(SameBytes(image, before));
}

// A shell loop that waits (ten seconds at most) until no process has the file
// open: a FUSE daemon lets go of its image, and writes its last bytes, a
// moment after the unmount returns.
namespace {
std::string WaitUntilClosed(const std::string& Path) {
  // In ls -l output each descriptor of a process shows as " -> path", and grep -F looks for that
  // text literally, so Path must be written as the kernel shows it. The loop ends as soon as no
  // line matches. After 100 rounds of 0.1 seconds it ends without an error.
  return "for i in $(seq 100); do ls -l /proc/[0-9]*/fd 2>/dev/null | grep -qF -- " +
         ShellQuote(" -> " + Path) + " || break; sleep 0.1; done";
}
}  // namespace

// Compressed files keep their virtual runs: the real clusters move, each
// compression unit still reads back. Needs FUSE to make the file.
TEST(NtfsBackend, MovesACompressedFile) {
  ScratchDir dir;
  const std::string image = MakeNtfsImage(dir, "c.img", 16);
  ASSERT_FALSE(image.empty());
  // 4000 similar lines that compress well, followed by 40000 pattern bytes, so that the file takes
  // many clusters and contains holes.
  std::string content;
  for (int i = 0; i < 4000; i++) content += "line " + std::to_string(i) + " compresses well\n";
  content += PatternContent(11, 40000);
  WriteFile(dir.File("comp.txt"), content);
  const std::string mount = dir.File("mnt");
  fs::create_directory(mount);
  // The folder gets the compressed attribute 0x800 before the file is copied in, because a new
  // file inherits it from its folder. The status is saved ahead of the unmount and the wait, so
  // neither hides an earlier failure, and both run even if a step failed. Without the wait the
  // session could open an image the daemon still writes to.
  const std::string script =
      "timeout 20 ntfs-3g -o compression " + ShellQuote(image) + " " + ShellQuote(mount) +
      " && mkdir " + ShellQuote(mount + "/c") +
      " && python3 -c 'import os,sys; os.setxattr(sys.argv[1], \"system.ntfs_attrib_be\", "
      "(0x800).to_bytes(4, \"big\"))' " +
      ShellQuote(mount + "/c") + " && cp " + ShellQuote(dir.File("comp.txt")) + " " +
      ShellQuote(mount + "/c/") + "; status=$?; fusermount -u " + ShellQuote(mount) +
      " 2>/dev/null; " + WaitUntilClosed(image) + "; exit $status";
  std::string output;
  // Any failure of the script skips the test, with its output as the reason, so a machine without
  // FUSE does not count as a failure.
  if (RunCommand(script, &output) != 0) GTEST_SKIP() << "no FUSE here: " << output;
  {
    Session session(image);
    ASSERT_EQ(session.Error, WinError::Success);
    std::unique_ptr<PlatformFile> file;
    ASSERT_EQ(session.Open(L"c\\comp.txt", file), WinError::Success);
    std::vector<uint64_t> clusters = session.Clusters(*file);
    // A 0 is a hole. Without one the file was stored uncompressed, and the moves below would not
    // test what they are meant to.
    ASSERT_TRUE(std::count(clusters.begin(), clusters.end(), 0u) > 0) << "not compressed";
    uint64_t lcn = FreeRun(session.Backend, *session.Volume, clusters.size(), 1000);
    ASSERT_EQ(session.Backend.MoveFile(*session.Volume, *file, 0, lcn,
                                       static_cast<uint32_t>(clusters.size())),
              WinError::Success);
    // Takes over the expected layout as the starting point of the second move, which then has to
    // change three entries of it and no others.
    clusters = Moved(clusters, 0, clusters.size(), lcn);
    EXPECT_EQ(session.Clusters(*file), clusters);
    // Part of the first compression unit.
    lcn = FreeRun(session.Backend, *session.Volume, 3, 2000);
    ASSERT_EQ(session.Backend.MoveFile(*session.Volume, *file, 1, lcn, 3), WinError::Success);
    EXPECT_EQ(session.Clusters(*file), Moved(clusters, 1, 3, lcn));
  }
  // Read with ntfscat after the session is closed. It decompresses the data, so a cluster out of
  // place within a compression unit would change the text.
  EXPECT_TRUE(NtfsCat(image, "/c/comp.txt") == content);
  std::string report;
  EXPECT_TRUE(NtfsConsistent(image, &report)) << report;
}
