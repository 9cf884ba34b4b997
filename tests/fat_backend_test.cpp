// FatBackend on real images: the volume controls answer as Windows answers
// them, handles of one drive share one volume and follow moves, and a source
// that cannot be written is served read-only.
#include "platform/offline/fat/fat_backend.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "platform/offline/fat/fat_volume.h"
#include "tests/support/fat_fixture.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using Components = VolumeBackend::Components;

// 153700 bytes fill 300 clusters of 512 bytes and 100 bytes of one more, so the file takes 301.
// Seed and size must match what the fixture writes as BIG.BIN, because reads are compared with
// this string.
const std::string BigContent = PatternContent(42, 300 * 512 + 100);

// A copy of the fixture's fragmented FAT16 volume, made once for the run.
std::string FragmentedCopy(const ScratchDir& Dir, const std::string& Name = "work.img") {
  // Both statics are set up on the first call and live until the process ends. Tests get a copy in
  // their own directory, so one that moves clusters does not change the image another one starts
  // from.
  static ScratchDir cache;
  static const std::string pristine = MakeFragmentedFatImage(cache, 16);
  const std::string copy = Dir.File(Name);
  // An empty result means that the image could not be made or copied, so callers assert on it
  // before they build a backend.
  if (pristine.empty() || RunCommand("cp " + ShellQuote(pristine) + " " + ShellQuote(copy)) != 0)
    return "";
  return copy;
}

// The volume's GUID path is derived from the source, so two entries for one image agree while
// entries for different images differ, although all of them carry the letter F.
DriveEntry EntryFor(const std::string& Source, const std::string& FileSystem = "vfat",
                    SourceKind Kind = SourceKind::ImageFile) {
  return DriveEntry{L'F', Source, Kind, DriveType::Fixed, VolumeGuidPath(Source), FileSystem, ""};
}

// OpenSource, counting the calls; ReadWrite refused with a reason when asked.
struct CountingOpener {
  // Shared, because the backend keeps its own copy of the lambda; a plain int would be counted
  // there and never change here.
  std::shared_ptr<int> Calls = std::make_shared<int>(0);
  // Opener() captures this by value, so it has to be set before Opener() is called.
  bool RefuseWriting = false;

  FatBackend::SourceOpener Opener() const {
    return
        [calls = Calls, refuse = RefuseWriting](const std::string& Path, SourceAccess Access,
                                                std::unique_ptr<SectorIo>& Io, std::string& Why) {
          // Counted before the refusal is decided, so a refused attempt for writing counts as
          // well.
          ++*calls;
          // Only ReadWrite is refused. A second attempt with another access reaches the real
          // OpenSource, which is what lets the backend fall back to read-only service.
          if (refuse && Access == SourceAccess::ReadWrite) {
            Why = "the card's write-protect switch is on";
            return WinError::WriteProtect;
          }
          return OpenSource(Path, Access, Io, Why);
        };
  }
};

std::vector<uint8_t> FileBytes(const std::string& Path) {
  // Opened at the end, so that tellg gives the size; the read position then goes back to the
  // start.
  std::ifstream in(Path, std::ios::binary | std::ios::ate);
  std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// LCN runs as mshowfat prints the chain: "<3-12> <20>" gives {1, 10}, {18, 1}.
std::vector<std::pair<uint64_t, uint64_t>> ShowFatRuns(const std::string& Image,
                                                       const std::string& DosPath) {
  std::string output;
  RunCommand("mshowfat -i " + ShellQuote(Image) + " " + ShellQuote("::" + DosPath), &output);
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  static const std::regex run("<([0-9]+)(-([0-9]+))?>");
  for (auto it = std::sregex_iterator(output.begin(), output.end(), run);
       it != std::sregex_iterator(); ++it) {
    const uint64_t first = std::stoull((*it)[1]);
    // A single cluster such as "<20>" leaves the third group unmatched, so last equals first and
    // the run's length comes out as 1.
    const uint64_t last = (*it)[3].matched ? std::stoull((*it)[3]) : first;
    // FAT numbers its data clusters from 2 while LCNs start at 0, hence the 2 taken off the start.
    runs.emplace_back(first - 2, last - first + 1);
  }
  return runs;
}

// Turns extents, which give only the VCN where each one ends, into pairs of LCN and length that
// compare directly with ShowFatRuns. NextVcn values of 5 and 12 give lengths 5 and 7. FirstVcn
// must be the VCN at which the first extent starts.
std::vector<std::pair<uint64_t, uint64_t>> Runs(const std::vector<RetrievalExtent>& Extents,
                                                uint64_t FirstVcn = 0) {
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  for (const RetrievalExtent& extent : Extents) {
    runs.emplace_back(extent.Lcn, extent.NextVcn - FirstVcn);
    FirstVcn = extent.NextVcn;
  }
  return runs;
}

// A free LCN found through the backend's own bitmap.
uint64_t FreeLcn(FatBackend& Backend, PlatformFile& Volume) {
  // 65536 bytes hold 524288 bits, more than the clusters a FAT16 volume can have, so one call
  // returns the whole bitmap and Success rather than MoreData.
  std::vector<uint8_t> bits(1 << 16);
  VolumeBitmapHead head{};
  EXPECT_EQ(Backend.GetVolumeBitmap(Volume, 0, head, bits), WinError::Success);
  // A set bit means a cluster in use, with the lowest bit of each byte first: LCN 11 is bit 3 of
  // byte 1.
  for (uint64_t lcn = 0; lcn < head.BitmapSize; lcn++)
    if (!((bits[lcn / 8] >> (lcn % 8)) & 1)) return lcn;
  // A full volume gives all ones, which lies beyond any cluster, so a move to it cannot hit a real
  // one.
  return ~uint64_t{0};
}

// A named file system settles the answer together with the kind of source. With an empty name the
// content decides, so a damaged FAT image is still served, to be reported as damaged, while zeros
// and a missing file are left alone.
TEST(FatBackend, ServesFatImagesAndDevicesOnly) {
  ScratchDir dir;
  const std::string fat = MakeFatImage(dir, "fat.img", 12, 1024, 1);
  ASSERT_FALSE(fat.empty());
  const std::string zeros = dir.File("zeros.img");
  WriteFile(zeros, std::string(1 << 16, '\0'));
  const std::string damaged = dir.File("damaged.img");
  fs::copy_file(fat, damaged);
  {
    // Opening with both in and out keeps the rest of the image; out alone would truncate it to
    // nothing.
    std::fstream file(damaged, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(11);
    file.write("\0\0", 2);  // BytesPerSector 0: FAT, but damaged
  }
  struct Case {
    const char* What;
    DriveEntry Entry;
    bool Served;
  };
  const Case cases[] = {
      {"vfat image", EntryFor(fat, "vfat"), true},
      {"FAT32 named in capitals", EntryFor(fat, "FAT32"), true},
      {"msdos block device", EntryFor(fat, "msdos", SourceKind::BlockDevice), true},
      {"fat12", EntryFor(fat, "fat12"), true},
      {"ntfs", EntryFor(fat, "ntfs"), false},
      {"mounted vfat", EntryFor(fat, "vfat", SourceKind::MountedDirectory), false},
      {"undetected FAT image", EntryFor(fat, ""), true},
      {"undetected damaged FAT image", EntryFor(damaged, ""), true},
      {"undetected zeros", EntryFor(zeros, ""), false},
      {"undetected missing file", EntryFor(dir.File("missing.img"), ""), false},
  };
  FatBackend backend;
  for (const Case& c : cases) EXPECT_EQ(backend.Serves(c.Entry), c.Served) << c.What;
  std::unique_ptr<PlatformFile> volume;
  std::string why;
  // The damaged image still looks like FAT, so opening it reports corruption and Status can name
  // the bad field. The zeros give no sign of FAT, so the volume counts as unrecognized even though
  // its entry says vfat.
  EXPECT_EQ(backend.OpenVolume(EntryFor(damaged), volume), WinError::DiskCorrupt);
  const VolumeStatus status = backend.Status(EntryFor(damaged));
  EXPECT_EQ(status.Condition, VolumeCondition::Unreadable);
  EXPECT_NE(status.Notice.find("BytesPerSector is 0"), std::string::npos);
  EXPECT_EQ(backend.OpenVolume(EntryFor(zeros), volume), WinError::UnrecognizedVolume);
}

// The last component of a mask is the pattern and the ones before it are folders. Names are
// expected in the order the directory stores them, which is not alphabetical.
TEST(FatBackend, FindsEntriesAsWindowsDoes) {
  ScratchDir dir;
  const std::string image = FragmentedCopy(dir);
  ASSERT_FALSE(image.empty());
  FatBackend backend;
  const DriveEntry entry = EntryFor(image);
  const std::vector<std::wstring> root = {L"FILL", L"BIG.BIN", L"A long file name.txt", L"DIRA",
                                          L"DIRB"};
  struct Case {
    Components Mask;
    uint32_t Error;
    std::vector<std::wstring> Names;  // the first ones found, in order
    size_t Count;
  };
  // A folder that is missing, or that is really a file, gives PathNotFound. A pattern without a
  // match in an existing folder gives FileNotFound, and so does an empty mask, since the root has
  // no entry of its own to find. DIRA's count is the two dot entries, its 24 files and the two new
  // subdirectories.
  const Case cases[] = {
      {{L"*"}, WinError::Success, root, 5},
      {{L"*.*"}, WinError::Success, root, 5},
      {{L"*.TXT"}, WinError::Success, {L"A long file name.txt"}, 1},
      {{L"b?g.bin"}, WinError::Success, {L"BIG.BIN"}, 1},
      {{L"alongf~1.*"}, WinError::Success, {L"A long file name.txt"}, 1},  // by its alias
      {{L"DIRA", L"*"}, WinError::Success, {L".", L"..", L"Entry number 0.txt"}, 2 + 24 + 2},
      {{L"dira", L"entry number 1?.txt"},
       WinError::Success,
       {L"Entry number 10.txt", L"Entry number 12.txt", L"Entry number 14.txt",
        L"Entry number 16.txt", L"Entry number 18.txt"},
       5},
      {{L"*.xyz"}, WinError::FileNotFound, {}, 0},
      {{L"NODIR", L"*"}, WinError::PathNotFound, {}, 0},
      {{L"BIG.BIN", L"*"}, WinError::PathNotFound, {}, 0},
      {{}, WinError::FileNotFound, {}, 0},
  };
  // DIRA holds the even entries and, made below, two subdirectories.
  ASSERT_TRUE(Mmd(image, "/DIRA/SUB1") && Mmd(image, "/DIRA/SUB2"));
  for (const Case& c : cases) {
    const std::string what = c.Mask.empty() ? "(none)" : WideToUtf8(c.Mask.back());
    std::unique_ptr<PlatformFind> find;
    FindData data;
    ASSERT_EQ(backend.FindFirstFile(entry, c.Mask, find, data), c.Error) << what;
    if (c.Error != WinError::Success) continue;
    // FindFirstFile has already delivered the first entry, so the list starts with it and the loop
    // adds the rest.
    std::vector<std::wstring> names = {data.FileName};
    while (backend.FindNextFile(*find, data) == WinError::Success) names.push_back(data.FileName);
    // Asking once more after the end must give the same answer again, not start over or fail in
    // another way.
    EXPECT_EQ(backend.FindNextFile(*find, data), WinError::NoMoreFiles);
    EXPECT_EQ(names.size(), c.Count) << what;
    // Only the leading names are compared, as a case may list fewer than it finds. Taking the
    // minimum keeps resize from padding a short result with empty names.
    names.resize(std::min(names.size(), c.Names.size()));
    EXPECT_EQ(names, c.Names) << what;
  }
  std::unique_ptr<PlatformFind> find;
  FindData data;
  ASSERT_EQ(backend.FindFirstFile(entry, {L"A LONG*"}, find, data), WinError::Success);
  // The long name has a generated 8.3 alias. DIRA below already is a valid short name, so its
  // alias stays empty.
  EXPECT_EQ(data.AlternateFileName, L"ALONGF~1.TXT");
  EXPECT_EQ(data.Size, 20u);
  EXPECT_EQ(data.Attributes & FileAttribute::Directory, 0u);
  ASSERT_EQ(backend.FindFirstFile(entry, {L"DIRA"}, find, data), WinError::Success);
  EXPECT_EQ(data.AlternateFileName, L"");
  EXPECT_NE(data.Attributes & FileAttribute::Directory, 0u);
}

// A file written at 2021-06-15 12:34:56 UTC, copied in by mtools in the
// time zone of each case (DOS times are local): every call that reports
// times gives that moment back in UTC, its access date as the local
// midnight, and "." the times of its folder's own entry.
TEST(FatBackend, ReportsEachEntrysDosTimesInUtcWhereverTimesAreRead) {
  // Windows file times count units of 100 nanoseconds from 1601.
  constexpr uint64_t UnitsPerSecond = 10000000;
  constexpr uint64_t UnixEpoch = 11644473600;  // seconds from 1601 to 1970
  // The seconds are even on purpose: DOS write times are stored in steps of two seconds, so an odd
  // value would not come back unchanged.
  constexpr uint64_t Written = 1623760496;     // 2021-06-15 12:34:56 UTC
  constexpr uint64_t Midnight = 1623715200;    // 2021-06-15 00:00:00 UTC
  struct Zone {
    const char* Tz;
    int64_t EastSeconds;
  };
  const char* saved = getenv("TZ");
  // Copied into a string because the pointer from getenv may no longer be valid after setenv.
  const std::string previous = saved != nullptr ? saved : "";
  // In TZ strings the sign is that of the way back to UTC, so "CET-1" lies one hour east and
  // "EST5" five hours west. EastSeconds has the opposite sign.
  for (const Zone zone : {Zone{"UTC0", 0}, Zone{"CET-1", 3600}, Zone{"EST5", -5 * 3600}}) {
    SCOPED_TRACE(zone.Tz);
    // Set before any mtools command runs and before the backend converts a time: the commands
    // inherit the variable, and both sides must agree on the zone.
    setenv("TZ", zone.Tz, 1);
    tzset();
    ScratchDir dir;
    const std::string image = MakeFatImage(dir, "times.img", 12, 1024, 1);
    ASSERT_FALSE(image.empty());
    WriteFile(dir.File("old"), "old content");
    ASSERT_EQ(RunCommand("touch -d @" + std::to_string(Written) + " " + ShellQuote(dir.File("old"))),
              0);
    ASSERT_TRUE(Mmd(image, "/DIR"));
    ASSERT_EQ(RunCommand("mcopy -m -i " + ShellQuote(image) + " " + ShellQuote(dir.File("old")) +
                         " ::/DIR/OLD.TXT"),
              0);
    const uint64_t write = (Written + UnixEpoch) * UnitsPerSecond;
    // FAT stores only a date for the last access. In CET-1 the local midnight of 15 June is 23:00
    // UTC on the 14th, one hour before Midnight; in EST5 it is 05:00 UTC on the 15th. The file's
    // local date is the 15th in all three zones.
    const uint64_t access = (Midnight - zone.EastSeconds + UnixEpoch) * UnitsPerSecond;

    FatBackend backend;
    const DriveEntry entry = EntryFor(image);
    std::unique_ptr<PlatformFind> find;
    FindData data;
    ASSERT_EQ(backend.FindFirstFile(entry, {L"DIR", L"OLD.TXT"}, find, data), WinError::Success);
    EXPECT_EQ(data.Times.LastWriteTime, write);
    EXPECT_EQ(data.Times.LastAccessTime, access);
    // The creation time has no fixed expected value, so it is checked for being present here and
    // for being the same through an open handle below.
    EXPECT_NE(data.Times.CreationTime, 0u);
    std::unique_ptr<PlatformFile> file;
    ASSERT_EQ(backend.OpenFile(entry, {L"DIR", L"OLD.TXT"}, OpenKind::File, file),
              WinError::Success);
    FileTimes times{};
    ASSERT_EQ(backend.GetFileTimes(*file, times), WinError::Success);
    EXPECT_EQ(times.LastWriteTime, write);
    EXPECT_EQ(times.LastAccessTime, access);
    EXPECT_EQ(times.CreationTime, data.Times.CreationTime);

    FindData folder;
    ASSERT_EQ(backend.FindFirstFile(entry, {L"DIR"}, find, folder), WinError::Success);
    EXPECT_NE(folder.Times.LastWriteTime, 0u);
    ASSERT_EQ(backend.FindFirstFile(entry, {L"DIR", L"*"}, find, data), WinError::Success);
    ASSERT_EQ(data.FileName, L".");
    // The dot entry must agree with what the parent lists for the folder, so a caller sees one set
    // of times whichever way it asks.
    EXPECT_EQ(data.Times.LastWriteTime, folder.Times.LastWriteTime);
    EXPECT_EQ(data.Times.CreationTime, folder.Times.CreationTime);
  }
  // An unset TZ means the system's own zone while an empty one means something else, so a variable
  // that was not set is removed rather than set to "".
  if (saved != nullptr)
    setenv("TZ", previous.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

// Opening, reading heads and raw volume reads must fail with the specific Windows codes, since a
// caller tells a folder, a missing file and a missing path apart by them.
TEST(FatBackend, OpensAndReadsItemsAsWindowsDoes) {
  ScratchDir dir;
  const std::string image = FragmentedCopy(dir);
  ASSERT_FALSE(image.empty());
  FatBackend backend;
  const DriveEntry entry = EntryFor(image);
  struct Case {
    Components Path;
    OpenKind Kind;
    uint32_t Error;
  };
  const Case cases[] = {
      {{L"BIG.BIN"}, OpenKind::File, WinError::Success},
      {{L"big.bin"}, OpenKind::File, WinError::Success},
      {{L"ALONGF~1.TXT"}, OpenKind::File, WinError::Success},
      {{L"DIRA"}, OpenKind::File, WinError::AccessDenied},  // no backup semantics
      {{L"DIRA"}, OpenKind::Directory, WinError::Success},
      {{}, OpenKind::Directory, WinError::Success},
      {{}, OpenKind::File, WinError::AccessDenied},
      {{L"MISSING"}, OpenKind::File, WinError::FileNotFound},
      {{L"NODIR", L"X"}, OpenKind::File, WinError::PathNotFound},
  };
  for (const Case& c : cases) {
    std::unique_ptr<PlatformFile> file;
    EXPECT_EQ(backend.OpenFile(entry, c.Path, c.Kind, file), c.Error)
        << (c.Path.empty() ? "root" : WideToUtf8(c.Path.back()));
    // A failed open must leave no handle behind, and a successful one must deliver it.
    EXPECT_EQ(file != nullptr, c.Error == WinError::Success);
  }
  std::unique_ptr<PlatformFile> big;
  ASSERT_EQ(backend.OpenFile(entry, {L"BIG.BIN"}, OpenKind::File, big), WinError::Success);
  FileTimes times{};
  EXPECT_EQ(backend.GetFileTimes(*big, times), WinError::Success);
  EXPECT_GT(times.LastWriteTime, 116444736000000000u);  // after 1970
  EXPECT_EQ(backend.FlushFileBuffers(*big), WinError::Success);

  // The buffer is smaller than the file, so it is filled completely. The 200 bytes used next
  // exceed the 20-byte text file, where read has to report the shorter count.
  std::vector<uint8_t> head(1000);
  uint32_t read = 0;
  EXPECT_EQ(backend.ReadFileHead(entry, {L"BIG.BIN"}, head, read), WinError::Success);
  EXPECT_EQ(std::string(head.begin(), head.begin() + read), BigContent.substr(0, 1000));
  std::vector<uint8_t> large(200);
  EXPECT_EQ(backend.ReadFileHead(entry, {L"A long file name.txt"}, large, read), WinError::Success);
  EXPECT_EQ(std::string(large.begin(), large.begin() + read), "Korvane test volume\n");
  EXPECT_EQ(backend.ReadFileHead(entry, {L"DIRA"}, head, read), WinError::AccessDenied);
  EXPECT_EQ(backend.ReadFileHead(entry, {L"MISSING"}, head, read), WinError::FileNotFound);

  std::unique_ptr<PlatformFile> volume;
  ASSERT_EQ(backend.OpenVolume(entry, volume), WinError::Success);
  EXPECT_EQ(backend.IsVolumeMounted(*volume), WinError::Success);
  NtfsVolumeData ntfs{};
  // The NTFS query is refused, which keeps a caller from taking a FAT volume for NTFS.
  EXPECT_EQ(backend.GetNtfsVolumeData(*volume, ntfs), WinError::NotSupported);
  std::vector<uint8_t> boot(512);
  EXPECT_EQ(backend.ReadVolume(*volume, 0, boot, read), WinError::Success);
  EXPECT_EQ(read, 512u);
  const std::vector<uint8_t> bytes = FileBytes(image);
  EXPECT_EQ(boot, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 512));
  // An offset exactly at the volume's end has nothing left to read and gives HandleEof.
  EXPECT_EQ(backend.ReadVolume(*volume, fs::file_size(image), boot, read), WinError::HandleEof);
  // An item's handle is not accepted where a volume handle is needed.
  EXPECT_EQ(backend.ReadVolume(*big, 0, boot, read), WinError::InvalidHandle);
  // Starts with all bits set, so the zero expected below proves that the call wrote the value.
  uint32_t flags = ~0u;
  EXPECT_EQ(backend.GetVolumeInformation(entry, flags), WinError::Success);
  EXPECT_EQ(flags, 0u);
}

TEST(FatBackend, PagesTheBitmapAndRetrievalPointersAsWindowsDoes) {
  ScratchDir dir;
  const std::string image = FragmentedCopy(dir);
  ASSERT_FALSE(image.empty());
  FatBackend backend;
  const DriveEntry entry = EntryFor(image);
  std::unique_ptr<PlatformFile> volume, big, root;
  ASSERT_EQ(backend.OpenVolume(entry, volume), WinError::Success);
  ASSERT_EQ(backend.OpenFile(entry, {L"BIG.BIN"}, OpenKind::File, big), WinError::Success);
  ASSERT_EQ(backend.OpenFile(entry, {}, OpenKind::Directory, root), WinError::Success);

  std::vector<uint8_t> whole(1 << 16);
  VolumeBitmapHead head{};
  ASSERT_EQ(backend.GetVolumeBitmap(*volume, 0, head, whole), WinError::Success);
  // A query from LCN 0 returns the count of all clusters. It is kept here because later calls
  // overwrite head with the count from their own start.
  const uint64_t clusters = head.BitmapSize;
  uint64_t total = 0, free = 0;
  ASSERT_EQ(backend.GetDiskFreeSpace(entry, total, free), WinError::Success);
  EXPECT_EQ(total, clusters * 512);
  // Four bytes have room for only 32 clusters, so a query near the start has to report MoreData.
  std::vector<uint8_t> part(4, 0xAA);
  // The start is rounded down to a multiple of 8: LCN 13 is answered from LCN 8, so the buffer
  // holds bytes 1 to 4 of the whole bitmap and BitmapSize counts from 8.
  EXPECT_EQ(backend.GetVolumeBitmap(*volume, 13, head, part), WinError::MoreData);
  EXPECT_EQ(head.StartingLcn, 8u);
  EXPECT_EQ(head.BitmapSize, clusters - 8);
  EXPECT_EQ(part, std::vector<uint8_t>(whole.begin() + 1, whole.begin() + 5));
  // From the last cluster at most 8 bits remain, which fit the same small buffer, so this
  // succeeds. The cluster count itself is already one past the end and is refused.
  EXPECT_EQ(backend.GetVolumeBitmap(*volume, clusters - 1, head, part), WinError::Success);
  EXPECT_EQ(head.StartingLcn, (clusters - 1) & ~uint64_t{7});
  EXPECT_EQ(backend.GetVolumeBitmap(*volume, clusters, head, part), WinError::InvalidParameter);
  EXPECT_EQ(backend.GetVolumeBitmap(*big, 0, head, part), WinError::InvalidHandle);
  uint64_t used = 0;
  // The reported free space must agree with the clear bits of the bitmap, counted here one by one.
  for (uint64_t lcn = 0; lcn < clusters; lcn++) used += (whole[lcn / 8] >> (lcn % 8)) & 1;
  EXPECT_EQ(free, (clusters - used) * 512);

  std::vector<RetrievalExtent> all, paged;
  ASSERT_EQ(AllExtents(backend, *big, 1000, all), WinError::Success);
  // mshowfat reads the chain independently of the backend, so a mistake in the backend's own FAT
  // walk cannot hide.
  EXPECT_EQ(Runs(all), ShowFatRuns(image, "/BIG.BIN"));
  // Fetching with a limit of 7 must give the same runs as with 1000: nothing lost or repeated
  // where one answer ends and the next begins.
  ASSERT_EQ(AllExtents(backend, *big, 7, paged), WinError::Success);
  EXPECT_EQ(Runs(paged), Runs(all));
  std::vector<RetrievalExtent> extents;
  uint64_t first = 0;
  // Inside the second extent: answered from that extent's first VCN.
  const uint64_t inside = all[0].NextVcn + (all[1].NextVcn - all[0].NextVcn) / 2;
  EXPECT_EQ(backend.GetRetrievalPointers(*big, inside, first, extents, 1), WinError::MoreData);
  EXPECT_EQ(first, all[0].NextVcn);
  EXPECT_EQ(extents.size(), 1u);
  // The last NextVcn is the first VCN after the file, so no extent is left to return.
  EXPECT_EQ(backend.GetRetrievalPointers(*big, all.back().NextVcn, first, extents, 1),
            WinError::HandleEof);
  EXPECT_EQ(backend.GetRetrievalPointers(*big, 0, first, extents, 0), WinError::InsufficientBuffer);
  // The root directory of a FAT16 volume lies in a fixed area before the clusters, so it has no
  // extents even though it can be opened.
  EXPECT_EQ(backend.GetRetrievalPointers(*root, 0, first, extents, 10), WinError::HandleEof);
  EXPECT_EQ(backend.GetRetrievalPointers(*volume, 0, first, extents, 10), WinError::InvalidHandle);
}

// Handles of one drive share one open volume, and item handles keep
// answering for their item after it and its directory have moved.
TEST(FatBackend, HandlesShareOneVolumeAndFollowMoves) {
  ScratchDir dir;
  const std::string image = FragmentedCopy(dir);
  const std::string other = FragmentedCopy(dir, "other.img");
  ASSERT_FALSE(image.empty() || other.empty());
  // Read with mtools before the backend opens the image, as the reference for the content after
  // the moves.
  const std::string before = Mtype(image, "/DIRA/Entry number 0.txt");
  CountingOpener opener;
  FatBackend backend(opener.Opener());
  const DriveEntry entry = EntryFor(image);
  {
    // The handles live in this inner scope so that all of them are closed before fsck and mtools
    // look at the image.
    std::unique_ptr<PlatformFile> volume, again, folder, file, foreign;
    ASSERT_EQ(backend.OpenVolume(entry, volume), WinError::Success);
    ASSERT_EQ(backend.OpenVolume(entry, again), WinError::Success);
    ASSERT_EQ(backend.OpenFile(entry, {L"dira"}, OpenKind::Directory, folder), WinError::Success);
    ASSERT_EQ(backend.OpenFile(entry, {L"DIRA", L"ENTRY NUMBER 0.TXT"}, OpenKind::File, file),
              WinError::Success);
    // Four handles through one entry, two of them for the volume, cost a single opening of the
    // source.
    EXPECT_EQ(*opener.Calls, 1);  // opened once, for writing
    ASSERT_EQ(backend.OpenFile(EntryFor(other), {L"BIG.BIN"}, OpenKind::File, foreign),
              WinError::Success);
    // The foreign item belongs to another open volume. Its cluster numbers mean nothing on this
    // one, so the move is refused.
    EXPECT_EQ(backend.MoveFile(*volume, *foreign, 0, FreeLcn(backend, *volume), 1),
              WinError::InvalidParameter);
    // Volume and item are swapped here, and the kind of the first handle is checked.
    EXPECT_EQ(backend.MoveFile(*file, *volume, 0, 0, 1), WinError::InvalidHandle);

    const uint64_t folderTarget = FreeLcn(backend, *volume);
    // The folder moves through one volume handle and is queried through its own, which shows that
    // they share state. This also relocates the directory entry of the open file, and that entry
    // stores the file's first cluster, so the file's own move next works only if its handle finds
    // the entry in the new place.
    ASSERT_EQ(backend.MoveFile(*again, *folder, 0, folderTarget, 1), WinError::Success);
    std::vector<RetrievalExtent> extents;
    ASSERT_EQ(AllExtents(backend, *folder, 100, extents), WinError::Success);
    EXPECT_EQ(extents[0].Lcn, folderTarget);
    const uint64_t fileTarget = FreeLcn(backend, *volume);
    ASSERT_EQ(backend.MoveFile(*volume, *file, 0, fileTarget, 1), WinError::Success);
    ASSERT_EQ(AllExtents(backend, *file, 100, extents), WinError::Success);
    EXPECT_EQ(Runs(extents), (std::vector<std::pair<uint64_t, uint64_t>>{{fileTarget, 1}}));
    // The folder now occupies that cluster, so it is no longer a valid target.
    EXPECT_EQ(backend.MoveFile(*volume, *file, 0, folderTarget, 1), WinError::InvalidParameter);
    EXPECT_EQ(backend.FlushFileBuffers(*volume), WinError::Success);
  }
  // Every handle is closed: the source is free again, for mtools too.
  EXPECT_TRUE(FsckClean(image));
  EXPECT_EQ(Mtype(image, "/DIRA/Entry number 0.txt"), before);
  std::unique_ptr<PlatformFile> volume;
  // Closing the last handle released the volume, so this open has to go to the source again.
  ASSERT_EQ(backend.OpenVolume(entry, volume), WinError::Success);
  EXPECT_EQ(*opener.Calls, 3);  // once more for this drive (the other took one)
}

TEST(FatBackend, ServesAnUnwritableSourceReadOnly) {
  ScratchDir dir;
  const std::string image = FragmentedCopy(dir);
  ASSERT_FALSE(image.empty());
  // The bytes as they were before the backend touches the image; the comparison at the end shows
  // that nothing was written.
  const std::vector<uint8_t> before = FileBytes(image);
  CountingOpener opener;
  opener.RefuseWriting = true;
  FatBackend backend(opener.Opener());
  const DriveEntry entry = EntryFor(image);
  uint32_t flags = 0;
  ASSERT_EQ(backend.GetVolumeInformation(entry, flags), WinError::Success);
  // The refusal to open for writing does not fail the call. It shows as the read-only flag, and
  // the opener's reason is passed on as the notice.
  EXPECT_EQ(flags & FileReadOnlyVolume, FileReadOnlyVolume);
  EXPECT_EQ(backend.Status(entry).Notice, "the card's write-protect switch is on");
  EXPECT_EQ(backend.Status(entry).Condition, VolumeCondition::ReadOnly);
  std::unique_ptr<PlatformFile> volume, big;
  ASSERT_EQ(backend.OpenVolume(entry, volume), WinError::Success);
  ASSERT_EQ(backend.OpenFile(entry, {L"BIG.BIN"}, OpenKind::File, big), WinError::Success);
  std::vector<RetrievalExtent> extents;
  EXPECT_EQ(AllExtents(backend, *big, 100, extents), WinError::Success);
  // Queries work as usual on a read-only volume; only the move is refused, with the code for write
  // protection.
  EXPECT_EQ(backend.MoveFile(*volume, *big, 0, FreeLcn(backend, *volume), 1),
            WinError::WriteProtect);
  volume.reset();
  big.reset();
  EXPECT_TRUE(FileBytes(image) == before);
}

// FAT copy 2 differs from copy 1 where copy 1 is sound, as a run killed
// between the two copies leaves it: the volume is writable, reading and
// opening write nothing, and the first move brings copy 2 in step.
TEST(FatBackend, BringsDifferingFatCopiesInStepAtTheFirstMove) {
  ScratchDir dir;
  const std::string image = FragmentedCopy(dir);
  ASSERT_FALSE(image.empty());
  const std::vector<uint8_t> boot = FileBytes(image);
  // Little-endian fields of the boot sector: the sectors per FAT at offset 22 and the reserved
  // sectors before the first FAT at offset 14. The second copy follows directly after the first.
  const uint64_t fatSectors = boot[22] | (boot[23] << 8);
  const uint64_t firstFat = (boot[14] | (boot[15] << 8)) * 512;
  const uint64_t secondFat = firstFat + fatSectors * 512;
  // The entry of a free cluster far beyond the files: copy 2 alone holds a
  // chain there that copy 1 has freed already.
  {
    std::fstream file(image, std::ios::binary | std::ios::in | std::ios::out);
    // FAT16 entries take 2 bytes, so cluster 7000 lies at byte 14000 of the FAT. 14000 / 512 is 27
    // and a rest, which gives the sector 27 named in the remark.
    file.seekp(static_cast<std::streamoff>(secondFat + 2 * 7000));
    // FFFF marks the end of a chain, so copy 2 shows this cluster as in use.
    file.write("\xff\xff", 2);
  }
  // Reads the image again on each call, so it shows what is on disk at that moment.
  auto fatCopy = [&](uint64_t offset) {
    const std::vector<uint8_t> bytes = FileBytes(image);
    return std::vector<uint8_t>(bytes.begin() + offset, bytes.begin() + offset + fatSectors * 512);
  };
  // Taken after the edit, so the comparison before the move covers the differing copy too.
  const std::vector<uint8_t> before = FileBytes(image);
  FatBackend backend;
  const DriveEntry entry = EntryFor(image);
  uint32_t flags = ~0u;
  ASSERT_EQ(backend.GetVolumeInformation(entry, flags), WinError::Success);
  EXPECT_EQ(flags & FileReadOnlyVolume, 0u);
  VolumeStatus status = backend.Status(entry);
  EXPECT_EQ(status.Condition, VolumeCondition::Writable);
  // The difference is a remark and not a notice, because it does not restrict the volume.
  EXPECT_EQ(status.Notice, "");
  EXPECT_EQ(status.Remarks,
            std::vector<std::string>{
                "FAT copy 2 differs from copy 1 at byte 14000 (sector 27 of the FAT); copy 1 is "
                "sound and is the one read, and the other copies will be brought in step with it "
                "at the first move."});
  std::unique_ptr<PlatformFile> volume, big;
  ASSERT_EQ(backend.OpenVolume(entry, volume), WinError::Success);
  ASSERT_EQ(backend.OpenFile(entry, {L"BIG.BIN"}, OpenKind::File, big), WinError::Success);
  std::vector<RetrievalExtent> extents;
  EXPECT_EQ(AllExtents(backend, *big, 100, extents), WinError::Success);
  const uint64_t target = FreeLcn(backend, *volume);
  // Opening, querying extents and reading the bitmap have left every byte as it was, and the two
  // copies still differ.
  EXPECT_TRUE(FileBytes(image) == before);
  EXPECT_NE(fatCopy(secondFat), fatCopy(firstFat));
  EXPECT_EQ(backend.MoveFile(*volume, *big, 0, target, 1), WinError::Success);
  EXPECT_EQ(fatCopy(secondFat), fatCopy(firstFat));
  // Asked again because the remark now tells of a finished repair instead of one to come, while
  // the condition stays Writable.
  status = backend.Status(entry);
  EXPECT_EQ(status.Condition, VolumeCondition::Writable);
  EXPECT_EQ(status.Remarks,
            std::vector<std::string>{
                "FAT copy 2 differs from copy 1 at byte 14000 (sector 27 of the FAT); copy 1 is "
                "sound, and the other copies were brought in step with it before the first move."});
  volume.reset();
  big.reset();
  EXPECT_TRUE(FsckClean(image));
  EXPECT_EQ(Mtype(image, "/BIG.BIN"), BigContent);
}

// A random file whose entry was given the directory attribute: its bytes
// are never listed as entries, the volume is damaged (so never written),
// and the rest reads as before; korvane-cli's analysis of it ends.
TEST(FatBackend, AFileFlaggedAsADirectoryDamagesTheVolume) {
  ScratchDir dir;
  const std::string image = MakeFileFlaggedAsDirectoryImage(dir, 1);
  ASSERT_FALSE(image.empty());
  const std::vector<uint8_t> before = FileBytes(image);
  {
    // The backend and its handles end with this scope, before korvane-cli opens the same image.
    FatBackend backend;
    const DriveEntry entry = EntryFor(image);
    uint32_t flags = 0;
    ASSERT_EQ(backend.GetVolumeInformation(entry, flags), WinError::Success);
    EXPECT_EQ(flags & FileReadOnlyVolume, FileReadOnlyVolume);
    const VolumeStatus status = backend.Status(entry);
    EXPECT_EQ(status.Condition, VolumeCondition::Damaged);
    EXPECT_EQ(status.Notice,
              "'\\RAND.BIN' is marked as a directory but does not begin with '.' and '..' "
              "entries; moves are refused");
    std::unique_ptr<PlatformFind> find;
    FindData data;
    // The entry does exist and is flagged as a folder, so the answer is FileCorrupt and not
    // PathNotFound. The root listing below still shows it.
    EXPECT_EQ(backend.FindFirstFile(entry, {L"RAND.BIN", L"*"}, find, data), WinError::FileCorrupt);
    std::vector<std::wstring> names;
    ASSERT_EQ(backend.FindFirstFile(entry, {L"*"}, find, data), WinError::Success);
    // A do loop, because data already holds the first entry when it starts.
    do names.push_back(data.FileName);
    while (backend.FindNextFile(*find, data) == WinError::Success);
    EXPECT_EQ(names, (std::vector<std::wstring>{L"HELLO.TXT", L"SUB", L"RAND.BIN"}));
    // A sound folder on the damaged volume can still be searched.
    ASSERT_EQ(backend.FindFirstFile(entry, {L"SUB", L"IN.TXT"}, find, data), WinError::Success);
  }
  std::string output;
  // The tool runs under a limit of 600 seconds, so an endless analysis fails this test instead of
  // hanging the run; timeout reports such a stop with exit code 124.
  const int status = RunCommand(
      "timeout 600 " + ShellQuote(KORVANE_CLI) + " analyze " + ShellQuote(image) + " --verbose 2",
      &output);
  EXPECT_NE(status, -1) << output;   // ended by a signal
  EXPECT_NE(status, 124) << output;  // still running when timeout stopped it
  EXPECT_NE(output.find("'RAND.BIN' is flagged as a directory but does not begin with '.' and "
                        "'..' entries"),
            std::string::npos)
      << output;
  // Neither the backend nor the command-line run has changed the image.
  EXPECT_TRUE(FileBytes(image) == before);
}

// The whole way in: drive letter and device path routed by the Linux
// platform, the source opened by OpenSource, the file system still unknown.
TEST(FatBackend, DefragmentsAFileThroughTheLinuxPlatform) {
  ScratchDir dir;
  const std::string image = FragmentedCopy(dir);
  ASSERT_FALSE(image.empty());
  LinuxPlatform platform;
  wchar_t letter = 0;
  ASSERT_EQ(platform.Drives().Add(image, SourceKind::ImageFile, DriveType::Fixed, L'F', letter),
            WinError::Success);
  platform.AddBackend(std::make_unique<FatBackend>());
  std::wstring device;
  // The returned device path ends in a backslash. With it the path names the root folder, without
  // it the volume itself, so the last character is cut off for OpenVolume and kept for the search
  // in DIRB.
  ASSERT_EQ(platform.GetVolumeNameForVolumeMountPoint(L"F:\\", device), WinError::Success);
  {
    std::unique_ptr<PlatformFile> volume, big;
    ASSERT_EQ(platform.OpenVolume(device.substr(0, device.size() - 1), volume), WinError::Success);
    ASSERT_EQ(platform.OpenFile(L"F:\\BIG.BIN", OpenKind::File, big), WinError::Success);
    std::vector<uint8_t> bits(1 << 16);
    VolumeBitmapHead head{};
    ASSERT_EQ(platform.GetVolumeBitmap(*volume, 0, head, bits), WinError::Success);
    uint64_t run = 0, start = 0;
    // 153700 / 512 is 300, and one more cluster holds the remaining 100 bytes, giving 301. Adding
    // 1 is right only because the size is not a multiple of 512.
    const uint64_t length = BigContent.size() / 512 + 1;
    for (uint64_t lcn = 0; lcn < head.BitmapSize && run < length; lcn++) {
      // run counts the free clusters in a row that end at lcn, and a used one resets it to 0. With
      // LCNs 5, 6 and 7 free, run is 3 at LCN 7 and start is 7 + 1 - 3 = 5. The loop stops at the
      // first gap that is long enough.
      run = (bits[lcn / 8] >> (lcn % 8)) & 1 ? 0 : run + 1;
      start = lcn + 1 - run;
    }
    // Without a large enough gap the start would be meaningless, so the test stops here.
    ASSERT_EQ(run, length);
    // One call moves the whole file from VCN 0, although its clusters are scattered over several
    // extents. Afterwards a single extent must cover it.
    ASSERT_EQ(platform.MoveFile(*volume, *big, 0, start, static_cast<uint32_t>(length)),
              WinError::Success);
    std::vector<RetrievalExtent> extents;
    uint64_t first = 0;
    ASSERT_EQ(platform.GetRetrievalPointers(*big, 0, first, extents, 10), WinError::Success);
    EXPECT_EQ(Runs(extents), (std::vector<std::pair<uint64_t, uint64_t>>{{start, length}}));
    std::unique_ptr<PlatformFind> find;
    FindData data;
    EXPECT_EQ(platform.FindFirstFile(device + L"DIRB\\*", find, data), WinError::Success);
    EXPECT_EQ(data.FileName, L".");
  }
  EXPECT_TRUE(FsckClean(image));
  EXPECT_EQ(Mtype(image, "/BIG.BIN"), BigContent);
}

// Short names stored in upper case with the lower-case flags are listed as
// Windows lists them, with no 8.3 alias beside them, and as fls lists them;
// looking them up ignores case.
TEST(FatBackend, ListsShortNamesWithTheirLowerCaseFlags) {
  ScratchDir dir;
  const std::string image = MakeLowerCaseNamesImage(dir);
  ASSERT_FALSE(image.empty());
  FatBackend backend;
  const DriveEntry entry = EntryFor(image);
  struct Listed {
    std::wstring Alias;
    bool Directory;
  };
  std::map<std::wstring, Listed> listed;  // by path, '/' between the levels
  // The walk starts at the root, written as an empty path, and works through this list while
  // adding the folders it finds. It goes by index because push_back may move the elements.
  std::vector<std::wstring> folders = {L""};
  for (size_t next = 0; next < folders.size(); next++) {
    Components mask;
    // Splits the path at its slashes: "x" gives one component and ends the loop, as no slash is
    // found and at jumps to the size. The root's empty path gives none, so its mask is just "*".
    for (size_t at = 0; at < folders[next].size();) {
      const size_t slash = folders[next].find(L'/', at);
      mask.push_back(folders[next].substr(at, slash - at));
      at = slash == std::wstring::npos ? folders[next].size() : slash + 1;
    }
    mask.push_back(L"*");
    std::unique_ptr<PlatformFind> find;
    FindData data;
    ASSERT_EQ(backend.FindFirstFile(entry, mask, find, data), WinError::Success);
    do {
      // These entries lead back to the folder itself and its parent, so following them would keep
      // the walk from ending.
      if (data.FileName == L"." || data.FileName == L"..") continue;
      const std::wstring path =
          folders[next].empty() ? data.FileName : folders[next] + L"/" + data.FileName;
      const bool directory = (data.Attributes & FileAttribute::Directory) != 0;
      listed[path] = {data.AlternateFileName, directory};
      if (directory) folders.push_back(path);
    } while (backend.FindNextFile(*find, data) == WinError::Success);
  }
  // The flags cover the base name and the extension separately, which allows "mixed.TXT" and
  // "LOWER.txt". "Notes.txt" mixes cases within its base, which the flags cannot express, so it
  // has a long name and an alias beside it.
  const std::map<std::wstring, Listed> expected = {
      {L"x", {L"", true}},
      {L"deep", {L"", true}},
      {L"readme.txt", {L"", false}},
      {L"x/mixed.TXT", {L"", false}},
      {L"x/LOWER.txt", {L"", false}},
      {L"deep/notes", {L"", false}},
      {L"Notes.txt", {L"NOTES.TXT", false}},
      {L"UP.TXT", {L"", false}},
  };
  // Equal sizes together with each expected path being present mean that nothing extra was listed.
  ASSERT_EQ(listed.size(), expected.size());
  for (const auto& [path, want] : expected) {
    SCOPED_TRACE(WideToUtf8(path));
    ASSERT_EQ(listed.count(path), 1u);
    EXPECT_EQ(listed[path].Alias, want.Alias);
    EXPECT_EQ(listed[path].Directory, want.Directory);
  }
  // fls reads the flags the same way.
  std::string output;
  ASSERT_EQ(RunCommand("fls -r -p " + ShellQuote(image), &output), 0) << output;
  std::set<std::wstring> fls;
  std::istringstream lines(output);
  // Matches lines such as "r/r 5:", a tab and the path, and captures the path. Deleted entries
  // carry a "*" before the number and so do not match. The volume label does match and is left out
  // by its suffix.
  static const std::regex line(R"(^[rd]/[rd] \d+:\t(.*)$)");
  for (std::string text; std::getline(lines, text);) {
    std::smatch match;
    if (std::regex_match(text, match, line) &&
        match[1].str().find("(Volume Label Entry)") == std::string::npos)
      fls.insert(Utf8ToWide(match[1].str()));
  }
  std::set<std::wstring> paths;
  for (const auto& [path, item] : listed) paths.insert(path);
  EXPECT_EQ(paths, fls);
  // Lookups ignore case: the stored upper case and any other find the name.
  struct Lookup {
    Components Mask;
    std::wstring Found;
  };
  const Lookup lookups[] = {
      {{L"README.TXT"}, L"readme.txt"},
      {{L"X", L"MIXED.txt"}, L"mixed.TXT"},
      {{L"Deep", L"NOTES"}, L"notes"},
      {{L"up.txt"}, L"UP.TXT"},
  };
  // Folder names ignore case as well as the last component, and the result carries the name as
  // listed, not as asked for.
  for (const Lookup& l : lookups) {
    SCOPED_TRACE(WideToUtf8(l.Mask.back()));
    std::unique_ptr<PlatformFind> find;
    FindData data;
    ASSERT_EQ(backend.FindFirstFile(entry, l.Mask, find, data), WinError::Success);
    EXPECT_EQ(data.FileName, l.Found);
  }
}

}  // namespace
