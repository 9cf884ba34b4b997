// FatVolume on real images made by mkfs.fat and mtools: what it reads must
// agree with mtools and fsck.fat, and every move must leave a volume that
// fsck.fat finds clean with every file's content unchanged, even when the
// writes stop part way.
#include "platform/offline/fat/fat_volume.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <regex>
#include <set>

#include "engine/korvane_run.h"
#include "platform/linux/drive_table.h"
#include "platform/linux/linux_platform.h"
#include "platform/offline/fat/fat_backend.h"
#include "tests/support/fat_fixture.h"
#include "tests/support/run_checks.h"

namespace {

using namespace FatDisk;
namespace fs = std::filesystem;

constexpr uint64_t NoRun = std::numeric_limits<uint64_t>::max();
const std::string BigContent = PatternContent(42, 300 * 512 + 100);

// A write that went through a FileIo, or a flush (Bytes then empty).
struct IoEvent {
  bool Flush = false;
  uint64_t Offset = 0;
  std::vector<uint8_t> Bytes;
};

// An image file as a SectorIo. With ReadRanges set, every read is noted
// there. With FailAfter set, every write after the
// first FailAfter writes fails, as if the machine stopped there; with
// GarbleFirstWrite, the first write lands with one bit flipped. With Log
// set, every write and flush is appended to it.
class FileIo final : public SectorIo {
 public:
  FileIo(const std::string& Path, bool CanWrite, int64_t FailAfter = -1)
      : m_Writable(CanWrite), m_FailAfter(FailAfter) {
    m_Fd = open(Path.c_str(), CanWrite ? O_RDWR : O_RDONLY);
    m_Size = m_Fd >= 0 ? static_cast<uint64_t>(lseek(m_Fd, 0, SEEK_END)) : 0;
  }
  ~FileIo() override {
    if (m_Fd >= 0) close(m_Fd);
  }
  uint64_t Size() const override { return m_Size; }
  bool Writable() const override { return m_Writable; }
  uint32_t Read(uint64_t Offset, std::span<uint8_t> Buffer) override {
    if (Offset > m_Size || Buffer.size() > m_Size - Offset) return WinError::HandleEof;
    if (ReadRanges) ReadRanges->emplace_back(Offset, Buffer.size());
    const ssize_t got = pread(m_Fd, Buffer.data(), Buffer.size(), static_cast<off_t>(Offset));
    return got == static_cast<ssize_t>(Buffer.size()) ? WinError::Success : WinError::NotReady;
  }
  uint32_t Write(uint64_t Offset, std::span<const uint8_t> Buffer) override {
    if (!m_Writable) return WinError::WriteProtect;
    if (Offset > m_Size || Buffer.size() > m_Size - Offset) return WinError::HandleEof;
    if (m_FailAfter >= 0 && *Writes >= m_FailAfter) return WinError::NotReady;
    std::vector<uint8_t> bytes(Buffer.begin(), Buffer.end());
    if (GarbleFirstWrite && *Writes == 0 && !bytes.empty()) bytes[bytes.size() / 2] ^= 0x10;
    ++*Writes;
    Ranges->emplace_back(Offset, Buffer.size());
    const ssize_t put = pwrite(m_Fd, bytes.data(), bytes.size(), static_cast<off_t>(Offset));
    if (Log) Log->push_back({false, Offset, std::move(bytes)});
    return put == static_cast<ssize_t>(Buffer.size()) ? WinError::Success : WinError::NotReady;
  }
  uint32_t Flush() override {
    if (Log) Log->push_back({true, 0, {}});
    return WinError::Success;
  }

  bool GarbleFirstWrite = false;
  std::shared_ptr<int64_t> Writes = std::make_shared<int64_t>(0);
  // Offset and length of every write that went through.
  std::shared_ptr<std::vector<std::pair<uint64_t, uint64_t>>> Ranges =
      std::make_shared<std::vector<std::pair<uint64_t, uint64_t>>>();
  std::shared_ptr<std::vector<IoEvent>> Log;
  // Offset and length of every read, when set.
  std::shared_ptr<std::vector<std::pair<uint64_t, uint64_t>>> ReadRanges;

 private:
  int m_Fd = -1;
  uint64_t m_Size = 0;
  bool m_Writable;
  int64_t m_FailAfter;
};

// A copy of the fixture's fragmented volume, made once per FAT type for the
// whole test run (making one takes hundreds of mtools calls).
std::string FragmentedCopy(const ScratchDir& Dir, int Bits, const std::string& Name = "work.img") {
  static ScratchDir cache;
  static std::map<int, std::string> pristine;
  if (!pristine.count(Bits)) pristine[Bits] = MakeFragmentedFatImage(cache, Bits);
  if (pristine[Bits].empty()) return "";
  const std::string copy = Dir.File(Name);
  if (RunCommand("cp --sparse=always " + ShellQuote(pristine[Bits]) + " " + ShellQuote(copy)) != 0)
    return "";
  return copy;
}

std::unique_ptr<FatVolume> OpenImage(const std::string& Image, bool Writable = true) {
  std::unique_ptr<FatVolume> volume;
  std::string why;
  const uint32_t error = FatVolume::Open(std::make_unique<FileIo>(Image, Writable), volume, why);
  EXPECT_EQ(error, WinError::Success) << why;
  return volume;
}

FatNode NodeAt(FatVolume& Volume, const std::vector<std::wstring>& Path) {
  FatNode node;
  EXPECT_EQ(Volume.Lookup(Path, node), WinError::Success) << WideToUtf8(Path.back());
  return node;
}

std::string DosPath(const std::vector<std::wstring>& Path) {
  std::string dos;
  for (const std::wstring& part : Path) dos += "/" + WideToUtf8(part);
  return dos.empty() ? "/" : dos;
}

// Count bytes of a file from Offset on (all of it by default), read in one go.
std::vector<uint8_t> FileBytes(const std::string& Path, uint64_t Offset = 0,
                               uint64_t Count = NoRun) {
  std::ifstream in(Path, std::ios::binary);
  in.seekg(0, std::ios::end);
  const uint64_t size = static_cast<uint64_t>(in.tellg());
  std::vector<uint8_t> bytes(Offset < size ? std::min(Count, size - Offset) : 0);
  in.seekg(static_cast<std::streamoff>(Offset));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// Every file of the image with its content, as mtools extracts them.
std::map<std::string, std::string> Contents(const ScratchDir& Dir, const std::string& Image) {
  const std::string out = Dir.File("extracted");
  fs::remove_all(out);
  fs::create_directory(out);
  EXPECT_EQ(RunCommand("mcopy -s -n -i " + ShellQuote(Image) + " '::*' " + ShellQuote(out)), 0);
  std::map<std::string, std::string> files;
  for (const auto& item : fs::recursive_directory_iterator(out)) {
    if (!item.is_regular_file()) continue;
    const std::vector<uint8_t> bytes = FileBytes(item.path().string());
    files[fs::relative(item.path(), out).string()] = std::string(bytes.begin(), bytes.end());
  }
  fs::remove_all(out);
  return files;
}

using ClusterRuns = std::vector<std::pair<uint32_t, uint32_t>>;  // first and last cluster

// The chain as mshowfat prints it: "::/BIG.BIN <3-12> <20>".
ClusterRuns ShowFat(const std::string& Image, const std::string& DosPath) {
  std::string output;
  RunCommand("mshowfat -i " + ShellQuote(Image) + " " + ShellQuote("::" + DosPath), &output);
  ClusterRuns runs;
  static const std::regex run("<([0-9]+)(-([0-9]+))?>");
  for (auto it = std::sregex_iterator(output.begin(), output.end(), run);
       it != std::sregex_iterator(); ++it) {
    const uint32_t first = std::stoul((*it)[1]);
    runs.emplace_back(first, (*it)[3].matched ? std::stoul((*it)[3]) : first);
  }
  return runs;
}

ClusterRuns RunsOf(const std::vector<RetrievalExtent>& Extents) {
  ClusterRuns runs;
  uint64_t vcn = 0;
  for (const RetrievalExtent& extent : Extents) {
    const uint32_t first = static_cast<uint32_t>(extent.Lcn + FirstCluster);
    runs.emplace_back(first, first + static_cast<uint32_t>(extent.NextVcn - vcn) - 1);
    vcn = extent.NextVcn;
  }
  return runs;
}

ClusterRuns ExtentRuns(FatVolume& Volume, const FatNode& Node) {
  std::vector<RetrievalExtent> extents;
  EXPECT_EQ(Volume.Extents(Node, extents), WinError::Success);
  return RunsOf(extents);
}

std::vector<uint8_t> BitmapOf(const FatVolume& Volume) {
  std::vector<uint8_t> bits((Volume.ClusterCount() + 7) / 8);
  Volume.Bitmap(0, Volume.ClusterCount(), bits);
  return bits;
}

bool InUse(const std::vector<uint8_t>& Bits, uint64_t Lcn) {
  return (Bits[Lcn / 8] >> (Lcn % 8)) & 1;
}

// The first LCN from From on where Count clusters in a row are free.
uint64_t FreeRun(const FatVolume& Volume, uint64_t Count, uint64_t From = 0) {
  const std::vector<uint8_t> bits = BitmapOf(Volume);
  uint64_t run = 0;
  for (uint64_t lcn = From; lcn < Volume.ClusterCount(); lcn++) {
    run = InUse(bits, lcn) ? 0 : run + 1;
    if (run == Count) return lcn + 1 - Count;
  }
  return NoRun;
}

uint64_t ChainLength(FatVolume& Volume, const FatNode& Node) {
  std::vector<uint32_t> chain;
  EXPECT_EQ(Volume.Chain(Node, chain), WinError::Success);
  return chain.size();
}

// fsck.fat's "used/total clusters".
std::pair<uint64_t, uint64_t> FsckClusters(const std::string& Image) {
  std::string output;
  RunCommand("fsck.fat -n " + ShellQuote(Image), &output);
  std::smatch match;
  if (!std::regex_search(output, match, std::regex("([0-9]+)/([0-9]+) clusters"))) return {};
  return {std::stoull(match[1]), std::stoull(match[2])};
}

uint32_t Load32At(const std::string& Image, uint64_t Offset) {
  return LoadLe32(FileBytes(Image, Offset, 4).data());
}

// The first cluster field of the directory entry at Offset, read from the image.
uint32_t ClusterFieldAt(const std::string& Image, FatType Type, uint64_t Offset) {
  return EntryCluster(FileBytes(Image, Offset, DirEntryBytes).data(), Type);
}

// A fragmented volume with subdirectories in DIRA, and what every move on it
// must keep: fsck.fat finds it clean, every file has its content, the free
// count (and FAT32's FSInfo copy of it) stays right.
struct MoveScenario {
  ScratchDir Dir;
  std::string Image;
  std::unique_ptr<FatVolume> Volume;
  std::map<std::string, std::string> Files;
  uint64_t Free = 0;

  explicit MoveScenario(int Bits) {
    Image = FragmentedCopy(Dir, Bits);
    WriteFile(Dir.File("inner"), PatternContent(7, 1500));
    if (Image.empty() || !Mmd(Image, "/DIRA/SUB1") || !Mmd(Image, "/DIRA/SUB2") ||
        !McopyIn(Image, Dir.File("inner"), "/DIRA/SUB1/Inner file.txt")) {
      Image.clear();
      return;
    }
    Files = Contents(Dir, Image);
    Volume = OpenImage(Image);
    if (Volume) Free = Volume->FreeClusters();
  }

  // Moves and checks the volume afterwards; the node's extents must agree
  // with mshowfat's.
  void Move(const std::vector<std::wstring>& Path, uint64_t Vcn, uint64_t Lcn, uint64_t Count) {
    SCOPED_TRACE(DosPath(Path) + " VCN " + std::to_string(Vcn) + " to LCN " + std::to_string(Lcn) +
                 " x" + std::to_string(Count));
    const FatNode node = Path.empty() ? Volume->Root() : NodeAt(*Volume, Path);
    ASSERT_EQ(Volume->MoveClusters(node, Vcn, Lcn, Count), WinError::Success);
    EXPECT_TRUE(FsckClean(Image));
    EXPECT_EQ(Contents(Dir, Image), Files);
    EXPECT_EQ(Volume->FreeClusters(), Free);
    const FatNode moved = Path.empty() ? Volume->Root() : NodeAt(*Volume, Path);
    EXPECT_EQ(ExtentRuns(*Volume, moved), ShowFat(Image, DosPath(Path)));
    if (Volume->Type() == FatType::Fat32) {
      const uint64_t fsInfo = uint64_t{Volume->Geometry().FsInfoSector} * 512;
      EXPECT_EQ(Load32At(Image, fsInfo + offsetof(FatLayout::FsInfoSector, FreeCount)), Free);
    }
  }

  uint32_t First(const std::vector<std::wstring>& Path) {
    return NodeAt(*Volume, Path).FirstCluster();
  }
};

// -- Reading ---------------------------------------------------------------

// The bitmap agrees with fsck.fat's count of used clusters and holds every
// cluster of the extents, which agree with mshowfat.
TEST(FatVolume, BitmapAndExtentsAgreeWithFsckAndMshowfat) {
  ScratchDir dir;
  for (int bits : {12, 16, 32}) {
    SCOPED_TRACE("FAT" + std::to_string(bits));
    const std::string image = FragmentedCopy(dir, bits);
    ASSERT_FALSE(image.empty());
    auto volume = OpenImage(image);
    ASSERT_TRUE(volume);
    EXPECT_TRUE(volume->Writable()) << volume->WriteRefusal();
    EXPECT_EQ(static_cast<int>(volume->Geometry().EntryBits), bits);
    const std::vector<uint8_t> bitmap = BitmapOf(*volume);
    uint64_t used = 0;
    for (uint64_t lcn = 0; lcn < volume->ClusterCount(); lcn++) used += InUse(bitmap, lcn);
    EXPECT_EQ(FsckClusters(image), std::make_pair(used, volume->ClusterCount()));
    EXPECT_EQ(volume->FreeClusters(), volume->ClusterCount() - used);
    for (std::vector<std::wstring> path : {std::vector<std::wstring>{L"BIG.BIN"},
                                           {L"A long file name.txt"},
                                           {L"DIRA"},
                                           {L"DIRB"},
                                           {L"FILL", L"F0000.DAT"},
                                           {L"DIRA", L"Entry number 0.txt"}}) {
      const FatNode node = NodeAt(*volume, path);
      const ClusterRuns runs = ExtentRuns(*volume, node);
      EXPECT_EQ(runs, ShowFat(image, DosPath(path))) << DosPath(path);
      for (const auto& [first, last] : runs)
        for (uint32_t cluster = first; cluster <= last; cluster++)
          EXPECT_TRUE(InUse(bitmap, cluster - FirstCluster));
    }
    EXPECT_GT(ExtentRuns(*volume, NodeAt(*volume, {L"BIG.BIN"})).size(), 50u);
  }
}

TEST(FatVolume, ReadsContentAndTheRootDirectoryExtents) {
  ScratchDir dir;
  for (int bits : {12, 16, 32}) {
    SCOPED_TRACE("FAT" + std::to_string(bits));
    const std::string image = FragmentedCopy(dir, bits);
    auto volume = OpenImage(image);
    ASSERT_TRUE(volume);
    std::vector<RetrievalExtent> rootExtents;
    const uint32_t rootError = volume->Extents(volume->Root(), rootExtents);
    if (bits == 32)
      EXPECT_EQ(RunsOf(rootExtents), ShowFat(image, "/"));
    else
      EXPECT_EQ(rootError, WinError::HandleEof);
    std::string content(BigContent.size(), '\0');
    uint32_t read = 0;
    const FatNode big = NodeAt(*volume, {L"BIG.BIN"});
    EXPECT_EQ(
        volume->ReadContent(
            big, 0, std::span(reinterpret_cast<uint8_t*>(content.data()), content.size()), read),
        WinError::Success);
    EXPECT_EQ(read, BigContent.size());
    EXPECT_EQ(content, BigContent);
    EXPECT_EQ(volume->ReadContent(big, BigContent.size() - 10,
                                  std::span(reinterpret_cast<uint8_t*>(content.data()), 100), read),
              WinError::Success);
    EXPECT_EQ(read, 10u);
  }
}

TEST(FatVolume, ListsLongNamesAndAliasesAndLooksUpEitherIgnoringCase) {
  ScratchDir dir;
  const std::string image = FragmentedCopy(dir, 16);
  ASSERT_FALSE(image.empty());
  auto volume = OpenImage(image);
  ASSERT_TRUE(volume);
  std::vector<FatNode> root;
  ASSERT_EQ(volume->List(volume->Root(), root), WinError::Success);
  std::map<std::wstring, const FatNode*> byName;
  for (const FatNode& node : root) byName[node.Entry.Name] = &node;
  ASSERT_TRUE(byName.count(L"A long file name.txt"));
  EXPECT_EQ(byName[L"A long file name.txt"]->Alias(), L"ALONGF~1.TXT");
  ASSERT_TRUE(byName.count(L"BIG.BIN"));
  EXPECT_EQ(byName[L"BIG.BIN"]->Alias(), L"");
  EXPECT_EQ(byName[L"BIG.BIN"]->Entry.Size, BigContent.size());
  ASSERT_TRUE(byName.count(L"DIRA"));
  EXPECT_TRUE(byName[L"DIRA"]->IsDirectory());
  EXPECT_NE(byName[L"DIRA"]->Entry.Times().LastWriteTime, 0u);
  EXPECT_EQ(byName.count(L"KORVANE"), 0u);  // the volume label is no file

  struct Case {
    std::vector<std::wstring> Path;
    uint32_t Error;
  };
  const Case cases[] = {
      {{L"big.bin"}, WinError::Success},
      {{L"a LONG file NAME.TXT"}, WinError::Success},
      {{L"alongf~1.txt"}, WinError::Success},
      {{L"dira", L"ENTRY NUMBER 0.TXT"}, WinError::Success},
      {{L"Fill", L"f0002.dat"}, WinError::Success},
      {{L"missing.txt"}, WinError::FileNotFound},
      {{L"DIRA", L"missing.txt"}, WinError::FileNotFound},
      {{L"NODIR", L"BIG.BIN"}, WinError::PathNotFound},
      {{L"BIG.BIN", L"inside"}, WinError::PathNotFound},
      {{L"FILL", L"F0001.DAT"}, WinError::FileNotFound},  // deleted by the fixture
  };
  for (const Case& c : cases) {
    FatNode node;
    EXPECT_EQ(volume->Lookup(c.Path, node), c.Error) << DosPath(c.Path);
  }
}

// A long name with a character outside the BMP, written as mtools writes
// long names and then given a surrogate pair by hand.
TEST(FatVolume, CombinesSurrogatePairsOfLongNames) {
  ScratchDir dir;
  const std::string image = MakeFatImage(dir, "small.img", 12, 1024, 1);
  ASSERT_FALSE(image.empty());
  WriteFile(dir.File("local"), "x");
  ASSERT_TRUE(McopyIn(image, dir.File("local"), "/Smile and more.txt"));
  uint64_t entry = 0;
  {
    auto volume = OpenImage(image);
    ASSERT_TRUE(volume);
    entry = NodeAt(*volume, {L"Smile and more.txt"}).Entry.EntryOffset;
  }
  // The long-name entry right before the short one holds characters 1 to 13.
  std::vector<uint8_t> bytes = FileBytes(image);
  StoreLe16(&bytes[entry - DirEntryBytes + offsetof(FatLayout::LongNameEntry, Name1)], 0xD83D);
  StoreLe16(&bytes[entry - DirEntryBytes + offsetof(FatLayout::LongNameEntry, Name1) + 2], 0xDE00);
  WriteFile(image, std::string(bytes.begin(), bytes.end()));
  auto volume = OpenImage(image);
  ASSERT_TRUE(volume);
  std::vector<FatNode> root;
  ASSERT_EQ(volume->List(volume->Root(), root), WinError::Success);
  ASSERT_EQ(root.size(), 1u);
  EXPECT_EQ(root[0].Entry.Name, L"\U0001F600ile and more.txt");
  FatNode found;
  EXPECT_EQ(volume->Lookup({L"\U0001F600ILE AND MORE.TXT"}, found), WinError::Success);
}

TEST(FatVolume, DosTimesBecomeFileTimes) {
  struct Case {
    uint16_t Date, Time;
    uint8_t Tenths;
    uint64_t Expected;
  };
  const Case cases[] = {
      {0x0021, 0x0000, 0, 119600064000000000},    // 1980-01-01 00:00:00
      {0x585D, 0xBF7D, 199, 133537247999900000},  // 2024-02-29 23:59:59.99
      {0xFF9F, 0xBF7D, 0, 159992927980000000},    // 2107-12-31 23:59:58
      {0x0000, 0x0000, 0, 0},                     // no date
      {0x01A1, 0x0000, 0, 0},                     // month 13
      {0x0020, 0x0000, 0, 0},                     // day 0
      {0x585E, 0x0000, 0, 0},                     // 2024-02-30
      {0x0021, 0xC000, 0, 0},                     // hour 24
      {0x0021, 0x0000, 200, 0},                   // tenths past 1.99 s
  };
  // DOS times are local: a zone one hour east of UTC gives times an hour
  // earlier in UTC.
  const char* saved = getenv("TZ");
  std::string previous = saved != nullptr ? saved : "";
  constexpr uint64_t Hour = 36000000000;
  for (const auto& [zone, shift] : {std::pair<const char*, uint64_t>{"UTC0", 0},
                                    std::pair<const char*, uint64_t>{"CET-1", Hour}}) {
    setenv("TZ", zone, 1);
    tzset();
    for (const Case& c : cases)
      EXPECT_EQ(DosTimeToFileTime(c.Date, c.Time, c.Tenths), c.Expected == 0 ? 0 : c.Expected - shift)
          << zone << " " << std::hex << c.Date;
  }
  if (saved != nullptr)
    setenv("TZ", previous.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

// Local times become UTC as mktime makes them, also in the hours a clock
// change skips or repeats, in zones with half-hour changes and in the day
// Samoa skipped at the end of 2011.
TEST(FatVolume, LocalTimesBecomeUtcAsMktimeMakesThem) {
  const char* zones[] = {"Europe/Berlin", "America/New_York", "Australia/Lord_Howe",
                         "Pacific/Apia", "UTC"};
  const char* saved = getenv("TZ");
  const std::string previous = saved != nullptr ? saved : "";
  constexpr int64_t EpochOffset = 11644473600;  // seconds from 1601 to 1970
  constexpr uint64_t Units = 10000000;          // 100 ns units per second
  // 2011-01-01 to 2013-01-01 in steps of 7 min 13 s, which lands in every
  // hour of every day with changing minutes.
  constexpr int64_t From = 1293840000, To = 1356998400, Step = 433;
  for (const char* zone : zones) {
    if (!std::filesystem::exists(std::string("/usr/share/zoneinfo/") + zone)) continue;
    setenv("TZ", zone, 1);
    tzset();
    int differences = 0;
    for (int64_t wall = From; wall < To && differences < 5; wall += Step) {
      time_t asUtc = static_cast<time_t>(wall);
      tm fields{};
      gmtime_r(&asUtc, &fields);
      fields.tm_isdst = -1;
      const int64_t expected = static_cast<int64_t>(mktime(&fields)) + EpochOffset;
      uint64_t utc = 0;
      ASSERT_EQ(LocalToUtcFileTime(static_cast<uint64_t>(wall + EpochOffset) * Units + 5, utc),
                WinError::Success)
          << zone << " " << wall;
      if (utc != static_cast<uint64_t>(expected) * Units + 5) {
        ADD_FAILURE() << zone << ": wall clock " << wall << " gave " << utc / Units - EpochOffset
                      << ", mktime " << expected - EpochOffset;
        differences++;
      }
    }
  }
  if (saved != nullptr)
    setenv("TZ", previous.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

// -- Moves -----------------------------------------------------------------

// A whole fragmented file into a free gap, part of it elsewhere, that part
// back next to the rest.
TEST(FatVolume, FileMovesKeepEveryFileAndAConsistentVolume) {
  for (int bits : {12, 16, 32}) {
    SCOPED_TRACE("FAT" + std::to_string(bits));
    MoveScenario s(bits);
    ASSERT_TRUE(s.Volume);
    FatVolume& volume = *s.Volume;
    const std::vector<std::wstring> big = {L"BIG.BIN"};
    const uint64_t length = ChainLength(volume, NodeAt(volume, big));
    const uint64_t whole = FreeRun(volume, length);
    ASSERT_NE(whole, NoRun);
    const uint32_t start = static_cast<uint32_t>(whole + FirstCluster);
    const uint32_t end = start + static_cast<uint32_t>(length) - 1;
    s.Move(big, 0, whole, length);
    EXPECT_EQ(ExtentRuns(volume, NodeAt(volume, big)), (ClusterRuns{{start, end}}));
    const uint64_t part = FreeRun(volume, 20, whole + length);
    ASSERT_NE(part, NoRun);
    s.Move(big, 10, part, 20);
    const uint32_t partStart = static_cast<uint32_t>(part + FirstCluster);
    EXPECT_EQ(ExtentRuns(volume, NodeAt(volume, big)),
              (ClusterRuns{{start, start + 9}, {partStart, partStart + 19}, {start + 30, end}}));
    s.Move(big, 10, whole + 10, 20);  // back where it was: one extent again
    EXPECT_EQ(ExtentRuns(volume, NodeAt(volume, big)), (ClusterRuns{{start, end}}));
  }
}

// A directory's first cluster (its "." and the ".." of its subdirectories
// follow), the rest of it, and FAT32's root directory (RootClus in the boot
// sector and its backup).
TEST(FatVolume, DirectoryMovesUpdateEveryEntryThatPointsAtThem) {
  for (int bits : {12, 16, 32}) {
    SCOPED_TRACE("FAT" + std::to_string(bits));
    MoveScenario s(bits);
    ASSERT_TRUE(s.Volume);
    FatVolume& volume = *s.Volume;
    const std::vector<std::wstring> dira = {L"DIRA"};
    const uint64_t dirLength = ChainLength(volume, NodeAt(volume, dira));
    ASSERT_GT(dirLength, 1u);
    const uint64_t dirTarget = FreeRun(volume, dirLength);  // room for all of it
    s.Move(dira, 0, dirTarget, 1);
    const uint32_t dirCluster = s.First(dira);
    EXPECT_EQ(dirCluster, dirTarget + FirstCluster);
    const Geometry& g = volume.Geometry();
    EXPECT_EQ(ClusterFieldAt(s.Image, g.Type, g.ClusterOffset(dirCluster)), dirCluster);  // "."
    for (const wchar_t* sub : {L"SUB1", L"SUB2"})                                         // ".."
      EXPECT_EQ(ClusterFieldAt(s.Image, g.Type, g.ClusterOffset(s.First({L"DIRA", sub})) + 32),
                dirCluster);
    s.Move(dira, 1, dirTarget + 1, dirLength - 1);  // the rest after it: one extent
    EXPECT_EQ(ExtentRuns(volume, NodeAt(volume, dira)),
              (ClusterRuns{{dirCluster, dirCluster + static_cast<uint32_t>(dirLength) - 1}}));

    if (bits != 32) continue;
    const uint64_t rootTarget = FreeRun(volume, 1);
    s.Move({}, 0, rootTarget, 1);
    EXPECT_EQ(Load32At(s.Image, offsetof(FatLayout::Fat32BootSector, Fat32.RootCluster)),
              rootTarget + FirstCluster);
    EXPECT_EQ(Load32At(s.Image, g.BackupBootSector * 512 +
                                    offsetof(FatLayout::Fat32BootSector, Fat32.RootCluster)),
              rootTarget + FirstCluster);
  }
}

// Every file of the volume with its content, as the volume itself lists and
// reads them, keyed as Contents keys them.
std::map<std::string, std::string> OwnContents(FatVolume& Volume) {
  std::map<std::string, std::string> files;
  std::vector<std::pair<FatNode, std::string>> pending{{Volume.Root(), ""}};
  while (!pending.empty()) {
    const auto [directory, prefix] = pending.back();
    pending.pop_back();
    std::vector<FatNode> entries;
    EXPECT_EQ(Volume.List(directory, entries), WinError::Success) << prefix;
    for (const FatNode& entry : entries) {
      const std::string name = prefix + WideToUtf8(entry.Entry.Name);
      if (entry.IsDirectory()) {
        pending.emplace_back(entry, name + "/");
        continue;
      }
      // Looked up by its path, as every call of the backend does.
      FatNode found;
      EXPECT_EQ(Volume.Lookup(entry.Path, found), WinError::Success) << name;
      std::string content(found.Entry.Size, '\0');
      uint32_t read = 0;
      EXPECT_EQ(Volume.ReadContent(
                    found, 0, std::span(reinterpret_cast<uint8_t*>(content.data()), content.size()),
                    read),
                WinError::Success)
          << name;
      content.resize(read);
      files[name] = content;
    }
  }
  return files;
}

// The volume keeps the directories it read: after moves of a directory
// (its first cluster, then the rest), of the root directory and of a
// file's first cluster, every file is still found and read whole through
// the same volume.
TEST(FatVolume, LookupsFollowTheMovesOfEveryDirectoryOnTheirWay) {
  for (int bits : {16, 32}) {
    SCOPED_TRACE("FAT" + std::to_string(bits));
    MoveScenario s(bits);
    ASSERT_TRUE(s.Volume);
    FatVolume& volume = *s.Volume;
    EXPECT_TRUE(OwnContents(volume) == s.Files);
    const std::vector<std::wstring> dira = {L"DIRA"};
    const uint64_t dirLength = ChainLength(volume, NodeAt(volume, dira));
    const uint64_t dirTarget = FreeRun(volume, dirLength);
    s.Move(dira, 0, dirTarget, 1);
    EXPECT_TRUE(OwnContents(volume) == s.Files);
    s.Move(dira, 1, dirTarget + 1, dirLength - 1);
    EXPECT_TRUE(OwnContents(volume) == s.Files);
    const std::vector<std::wstring> inner = {L"DIRA", L"SUB1", L"Inner file.txt"};
    s.Move(inner, 0, FreeRun(volume, ChainLength(volume, NodeAt(volume, inner))),
           ChainLength(volume, NodeAt(volume, inner)));
    EXPECT_TRUE(OwnContents(volume) == s.Files);
    if (bits != 32) continue;
    s.Move({}, 0, FreeRun(volume, 1), 1);
    EXPECT_TRUE(OwnContents(volume) == s.Files);
  }
}

// A FAT16 volume of 4 KiB clusters with the folders A and B of 8,200 empty
// files each (F0000.DAT, ...), then MOVE.BIN of three clusters in each and
// the folder A/SUB with IN.BIN. Its path, or "" on failure.
std::string MakeBigFoldersImage(const ScratchDir& Dir) {
  const std::string image = MakeFatImage(Dir, "folders.img", 16, 64 * 1024, 8);
  const std::string empty = Dir.File("empty");
  if (image.empty() || !fs::create_directory(empty)) return "";
  for (int i = 0; i < 8200; i++) {
    char name[16];
    std::snprintf(name, sizeof name, "F%04d.DAT", i);
    std::ofstream(empty + "/" + name);
  }
  WriteFile(Dir.File("move"), PatternContent(5, 3 * 4096 - 10));
  WriteFile(Dir.File("in"), PatternContent(6, 5000));
  for (const std::string folder : {"/A", "/B"})
    if (!Mmd(image, folder) ||
        RunCommand("cd " + ShellQuote(empty) + " && mcopy -i " + ShellQuote(image) + " * ::" +
                   folder + "/") != 0 ||
        !McopyIn(image, Dir.File("move"), folder + "/MOVE.BIN"))
      return "";
  if (!Mmd(image, "/A/SUB") || !McopyIn(image, Dir.File("in"), "/A/SUB/IN.BIN")) return "";
  return image;
}

// Reads of one whole cluster of Clusters, as a directory is read.
size_t DirectoryReads(const std::vector<std::pair<uint64_t, uint64_t>>& Reads,
                      const FatVolume& Volume, const std::vector<uint32_t>& Clusters) {
  std::set<uint64_t> offsets;
  for (uint32_t cluster : Clusters) offsets.insert(Volume.Geometry().ClusterOffset(cluster));
  return std::count_if(Reads.begin(), Reads.end(), [&](const auto& read) {
    return read.second == Volume.BytesPerCluster() && offsets.count(read.first) != 0;
  });
}

std::vector<uint32_t> ChainOf(FatVolume& Volume, const std::vector<std::wstring>& Path) {
  std::vector<uint32_t> chain;
  EXPECT_EQ(Volume.Chain(NodeAt(Volume, Path), chain), WinError::Success);
  return chain;
}

// Two folders of more entries together than a small cache would hold, with
// moves alternating between them: each is read once, however many moves
// follow. Then the folders themselves move (A whole, B but its first
// cluster): the cache follows them, so that moves of the files inside them
// and the lookups after read neither folder again, and every entry is still
// found where it lies now.
TEST(FatVolume, DirectoriesAreReadOnceWhateverMovesFollow) {
  ScratchDir dir;
  const std::string image = MakeBigFoldersImage(dir);
  ASSERT_FALSE(image.empty());
  auto reads = std::make_shared<std::vector<std::pair<uint64_t, uint64_t>>>();
  auto io = std::make_unique<FileIo>(image, true);
  io->ReadRanges = reads;
  std::unique_ptr<FatVolume> opened;
  std::string why;
  ASSERT_EQ(FatVolume::Open(std::move(io), opened, why), WinError::Success) << why;
  ASSERT_TRUE(opened->Writable()) << opened->WriteRefusal();
  FatVolume& volume = *opened;
  const std::vector<std::wstring> a = {L"A"}, b = {L"B"};
  const std::vector<std::wstring> moveA = {L"A", L"MOVE.BIN"}, moveB = {L"B", L"MOVE.BIN"};
  const std::vector<std::wstring> inner = {L"A", L"SUB", L"IN.BIN"};
  std::vector<uint32_t> folders = ChainOf(volume, a);
  const std::vector<uint32_t> chainB = ChainOf(volume, b);
  folders.insert(folders.end(), chainB.begin(), chainB.end());
  ASSERT_GT(folders.size(), 100u);
  uint64_t spots[4];
  for (int i = 0; i < 4; i++) {
    spots[i] = FreeRun(volume, 3, i == 0 ? 0 : spots[i - 1] + 3);
    ASSERT_NE(spots[i], NoRun);
  }
  reads->clear();
  for (int round = 0; round < 10; round++) {
    ASSERT_EQ(volume.MoveClusters(NodeAt(volume, moveA), 0, spots[round % 2], 3), WinError::Success);
    ASSERT_EQ(volume.MoveClusters(NodeAt(volume, moveB), 0, spots[2 + round % 2], 3),
              WinError::Success);
  }
  EXPECT_EQ(DirectoryReads(*reads, volume, folders), folders.size());  // each cluster once

  const uint64_t lengthA = ChainLength(volume, NodeAt(volume, a));
  const uint64_t lengthB = ChainLength(volume, NodeAt(volume, b));
  const uint64_t placeA = FreeRun(volume, lengthA);
  ASSERT_NE(placeA, NoRun);
  ASSERT_EQ(volume.MoveClusters(NodeAt(volume, a), 0, placeA, lengthA), WinError::Success);
  const uint64_t placeB = FreeRun(volume, lengthB - 1);
  ASSERT_NE(placeB, NoRun);
  ASSERT_EQ(volume.MoveClusters(NodeAt(volume, b), 1, placeB, lengthB - 1), WinError::Success);
  std::vector<uint32_t> moved = ChainOf(volume, a);
  EXPECT_EQ(moved.front(), placeA + FirstCluster);
  const std::vector<uint32_t> movedB = ChainOf(volume, b);
  EXPECT_EQ(movedB[1], placeB + FirstCluster);
  moved.insert(moved.end(), movedB.begin(), movedB.end());
  reads->clear();
  for (const auto& path : {moveA, moveB, inner}) {
    const uint64_t length = ChainLength(volume, NodeAt(volume, path));
    ASSERT_EQ(volume.MoveClusters(NodeAt(volume, path), 0, FreeRun(volume, length), length),
              WinError::Success)
        << DosPath(path);
  }
  std::vector<FatNode> listed;
  ASSERT_EQ(volume.List(NodeAt(volume, a), listed), WinError::Success);
  EXPECT_EQ(listed.size(), 8202u);
  EXPECT_EQ(DirectoryReads(*reads, volume, moved), 0u);
  // The entries are found where they lie now: their 8.3 names are there.
  for (const FatNode& node : {listed.front(), listed[4100], listed.back()}) {
    const std::vector<uint8_t> stored = FileBytes(image, node.Entry.EntryOffset, 11);
    const std::string name = WideToUtf8(node.Entry.ShortName);
    const size_t dot = std::min(name.find('.'), name.size());
    std::string padded = name.substr(0, dot);
    padded.resize(8, ' ');
    padded += dot < name.size() ? name.substr(dot + 1) : "";
    padded.resize(11, ' ');
    EXPECT_EQ(std::string(stored.begin(), stored.end()), padded) << name;
  }

  opened.reset();
  EXPECT_TRUE(FsckClean(image));
  auto reopened = OpenImage(image, false);
  ASSERT_TRUE(reopened);
  for (const auto& path : {a, b, moveA, moveB, inner})
    EXPECT_EQ(ExtentRuns(*reopened, NodeAt(*reopened, path)), ShowFat(image, DosPath(path)))
        << DosPath(path);
  EXPECT_EQ(Mtype(image, "/A/MOVE.BIN"), PatternContent(5, 3 * 4096 - 10));
  EXPECT_EQ(Mtype(image, "/B/MOVE.BIN"), PatternContent(5, 3 * 4096 - 10));
  EXPECT_EQ(Mtype(image, "/A/SUB/IN.BIN"), PatternContent(6, 5000));
}

// -- Refusals --------------------------------------------------------------

// The first LCN that is free while the next one is in use.
uint64_t FreeBeforeUsed(const FatVolume& Volume) {
  const std::vector<uint8_t> bits = BitmapOf(Volume);
  for (uint64_t lcn = 0; lcn + 1 < Volume.ClusterCount(); lcn++)
    if (!InUse(bits, lcn) && InUse(bits, lcn + 1)) return lcn;
  return NoRun;
}

TEST(FatVolume, MovesThatWindowsRefusesChangeNoByte) {
  ScratchDir dir;
  for (int bits : {12, 16}) {
    SCOPED_TRACE("FAT" + std::to_string(bits));
    const std::string image = FragmentedCopy(dir, bits);
    WriteFile(dir.File("empty"), "");
    ASSERT_TRUE(McopyIn(image, dir.File("empty"), "/EMPTY.TXT"));
    auto volume = OpenImage(image);
    ASSERT_TRUE(volume);
    const std::vector<uint8_t> before = FileBytes(image);
    const FatNode big = NodeAt(*volume, {L"BIG.BIN"});
    const FatNode empty = NodeAt(*volume, {L"EMPTY.TXT"});
    FatNode gone = big;
    gone.Path = {L"GONE.TXT"};
    const uint64_t length = ChainLength(*volume, big);
    const uint64_t used = NodeAt(*volume, {L"FILL", L"F0000.DAT"}).FirstCluster() - FirstCluster;
    const uint64_t free = FreeRun(*volume, 2);
    const uint64_t end = volume->ClusterCount();
    std::vector<RetrievalExtent> none;
    EXPECT_EQ(volume->Extents(empty, none), WinError::HandleEof);
    struct Case {
      const char* What;
      const FatNode& Node;
      uint64_t Vcn, Lcn, Count;
      uint32_t Error;
    };
    const Case cases[] = {
        {"onto a used cluster", big, 0, used, 1, WinError::InvalidParameter},
        {"partly onto used clusters", big, 0, FreeBeforeUsed(*volume), 2,
         WinError::InvalidParameter},
        {"past the end of the volume", big, 0, end - 1, 2, WinError::InvalidParameter},
        {"at the end of the volume", big, 0, end, 1, WinError::InvalidParameter},
        {"far past the end", big, 0, NoRun, 1, WinError::InvalidParameter},
        {"no clusters", big, 0, free, 0, WinError::InvalidParameter},
        {"a VCN past the file", big, length, free, 1, WinError::InvalidParameter},
        {"a range past the file", big, length - 1, free, 2, WinError::InvalidParameter},
        {"a VCN range that overflows", big, NoRun, free, 2, WinError::InvalidParameter},
        {"a file without clusters", empty, 0, free, 1, WinError::InvalidParameter},
        {"a file deleted since", gone, 0, free, 1, WinError::FileNotFound},
        {"the fixed root directory", volume->Root(), 0, free, 1, WinError::AccessDenied},
    };
    for (const Case& c : cases)
      EXPECT_EQ(volume->MoveClusters(c.Node, c.Vcn, c.Lcn, c.Count), c.Error) << c.What;
    EXPECT_TRUE(FileBytes(image) == before);
  }
}

// The copy is read back before the file points at it: a destination that
// reads back wrong is freed again (every FAT copy holds what it held before)
// and the file stays where it was.
TEST(FatVolume, DestinationThatReadsBackWrongIsFreedAgain) {
  ScratchDir dir;
  const std::string image = FragmentedCopy(dir, 16);
  const std::map<std::string, std::string> files = Contents(dir, image);
  auto io = std::make_unique<FileIo>(image, true);
  io->GarbleFirstWrite = true;
  std::unique_ptr<FatVolume> volume;
  std::string why;
  ASSERT_EQ(FatVolume::Open(std::move(io), volume, why), WinError::Success) << why;
  const FatNode big = NodeAt(*volume, {L"BIG.BIN"});
  const ClusterRuns before = ExtentRuns(*volume, big);
  const uint64_t length = ChainLength(*volume, big);
  const uint64_t target = FreeRun(*volume, length);
  const Geometry& g = volume->Geometry();
  const std::vector<uint8_t> fats = FileBytes(image, g.FatOffset, g.FatBytes * g.FatCount);
  EXPECT_EQ(volume->MoveClusters(big, 0, target, length), WinError::FileCorrupt);
  EXPECT_TRUE(FileBytes(image, g.FatOffset, g.FatBytes * g.FatCount) == fats);
  EXPECT_EQ(ExtentRuns(*volume, NodeAt(*volume, {L"BIG.BIN"})), before);
  EXPECT_EQ(FreeRun(*volume, length), target);
  EXPECT_TRUE(FsckClean(image));
  EXPECT_EQ(Contents(dir, image), files);
  EXPECT_EQ(volume->MoveClusters(big, 0, target, length), WinError::Success);  // writes are sound
  EXPECT_TRUE(FsckClean(image));
  EXPECT_EQ(Contents(dir, image), files);
}

TEST(FatVolume, ReadOnlySourceReadsButRefusesMoves) {
  ScratchDir dir;
  const std::string image = FragmentedCopy(dir, 16);
  const std::vector<uint8_t> before = FileBytes(image);
  std::unique_ptr<FatVolume> volume;
  std::string why;
  ASSERT_EQ(FatVolume::Open(std::make_unique<FileIo>(image, false), volume, why),
            WinError::Success);
  EXPECT_NE(why.find("read-only"), std::string::npos) << why;
  EXPECT_FALSE(volume->Writable());
  const FatNode big = NodeAt(*volume, {L"BIG.BIN"});
  EXPECT_EQ(ExtentRuns(*volume, big), ShowFat(image, "/BIG.BIN"));
  EXPECT_EQ(volume->MoveClusters(big, 0, FreeRun(*volume, 1), 1), WinError::WriteProtect);
  EXPECT_TRUE(FileBytes(image) == before);
}

struct DamageCase {
  const char* What;
  bool Fat32;
  std::function<void(uint8_t*)> Change;  // of the boot sector
  uint32_t Error;
  const char* Why;
  uint64_t TruncateTo = 0;
};

// Damages a copy of Base as the case says; opening it must fail with the
// case's error and sentence, and write nothing.
void ExpectRefused(const ScratchDir& Dir, const std::string& Base, const DamageCase& Case) {
  SCOPED_TRACE(Case.What);
  const std::string image = Dir.File("damaged.img");
  ASSERT_EQ(RunCommand("cp --sparse=always " + ShellQuote(Base) + " " + ShellQuote(image)), 0);
  std::vector<uint8_t> boot = FileBytes(image, 0, 512);
  Case.Change(boot.data());
  {
    std::fstream file(image, std::ios::binary | std::ios::in | std::ios::out);
    file.write(reinterpret_cast<const char*>(boot.data()), 512);
  }
  if (Case.TruncateTo) fs::resize_file(image, Case.TruncateTo);
  const std::vector<uint8_t> before = FileBytes(image);
  std::unique_ptr<FatVolume> volume;
  std::string why;
  EXPECT_EQ(FatVolume::Open(std::make_unique<FileIo>(image, true), volume, why), Case.Error);
  EXPECT_NE(why.find(Case.Why), std::string::npos) << why;
  EXPECT_FALSE(volume);
  EXPECT_TRUE(FileBytes(image) == before);
}

// Boot sectors with one field damaged are refused with that field named.
TEST(FatVolume, DamagedBootSectorsAreRefusedNamingTheField) {
  ScratchDir dir;
  const std::string fat16 = MakeFatImage(dir, "base16.img", 16, 4096, 1);
  const std::string fat32 = MakeFatImage(dir, "base32.img", 32, 34 * 1024, 1);
  ASSERT_FALSE(fat16.empty() || fat32.empty());
  const uint32_t corrupt = WinError::DiskCorrupt, unknown = WinError::UnrecognizedVolume;
  const DamageCase cases[] = {
      {"signature", false, [](uint8_t* b) { StoreLe16(b + 510, 0x1234); }, unknown,
       "signature is 0x1234, expected 0xAA55"},
      {"jump", false, [](uint8_t* b) { b[0] = 0; }, unknown, "jump byte is 0x00"},
      {"NTFS", false, [](uint8_t* b) { std::memcpy(b + 3, "NTFS    ", 8); }, unknown, "NTFS"},
      {"no sector size", false, [](uint8_t* b) { StoreLe16(b + 11, 0); }, corrupt,
       "BytesPerSector is 0, expected a power of two from 512 to 4096"},
      {"odd sector size", false, [](uint8_t* b) { StoreLe16(b + 11, 513); }, corrupt,
       "BytesPerSector is 513"},
      {"huge sectors", false, [](uint8_t* b) { StoreLe16(b + 11, 8192); }, corrupt,
       "BytesPerSector is 8192"},
      {"no marker", false,
       [](uint8_t* b) {
         StoreLe16(b + 11, 0);
         std::memset(b + 54, ' ', 8);
       },
       unknown, "BytesPerSector is 0"},
      {"no cluster size", false, [](uint8_t* b) { b[13] = 0; }, corrupt,
       "SectorsPerCluster is 0, expected a power of two from 1 to 128"},
      {"cluster size 3", false, [](uint8_t* b) { b[13] = 3; }, corrupt, "SectorsPerCluster is 3"},
      {"no reserved", false, [](uint8_t* b) { StoreLe16(b + 14, 0); }, corrupt,
       "ReservedSectors is 0"},
      {"no FAT", false, [](uint8_t* b) { b[16] = 0; }, corrupt, "NumberOfFats is 0"},
      {"nine FATs", false, [](uint8_t* b) { b[16] = 9; }, corrupt, "NumberOfFats is 9"},
      {"partial root", false, [](uint8_t* b) { StoreLe16(b + 17, 17); }, corrupt,
       "RootEntries is 17, expected a multiple of 16"},
      {"no size", false,
       [](uint8_t* b) {
         StoreLe16(b + 19, 0);
         StoreLe32(b + 32, 0);
       },
       corrupt, "TotalSectors is 0"},
      {"FAT too small", false, [](uint8_t* b) { StoreLe16(b + 22, 2); }, corrupt,
       "SectorsPerFat is 2, expected at least"},
      {"truncated", false, [](uint8_t*) {}, corrupt, "truncated", 1 << 20},
      {"root cluster 0", true, [](uint8_t* b) { StoreLe32(b + 44, 0); }, corrupt,
       "RootCluster is 0"},
      {"root cluster past the end", true, [](uint8_t* b) { StoreLe32(b + 44, 0x0FFFFFF0); },
       corrupt, "RootCluster is 268435440"},
      {"FAT32 with a FAT16 size", true, [](uint8_t* b) { StoreLe16(b + 22, 600); }, corrupt,
       "SectorsPerFat16 is 600, expected 0 for FAT32"},
      {"tiny source", false, [](uint8_t*) {}, unknown, "fewer than one boot sector", 100},
  };
  for (const DamageCase& c : cases) ExpectRefused(dir, c.Fat32 ? fat32 : fat16, c);
}

// Which FAT copies a patch changes.
enum class Copies { All, First, Others };

// Sets the FAT16 or FAT32 entry of a cluster in the copies given (FAT32
// keeps the entry's top four bits).
void PatchFatEntry(const std::string& Image, const Geometry& G, Copies Which, uint32_t Cluster,
                   uint32_t Value) {
  std::fstream file(Image, std::ios::binary | std::ios::in | std::ios::out);
  const uint32_t width = G.Type == FatType::Fat32 ? 4 : 2;
  for (uint32_t copy = Which == Copies::Others ? 1 : 0; copy < G.FatCount; copy++) {
    if (Which == Copies::First && copy > 0) break;
    const uint64_t at = G.FatOffset + copy * G.FatBytes + uint64_t{Cluster} * width;
    uint8_t bytes[4];
    if (width == 4) {
      StoreLe32(bytes, (Load32At(Image, at) & ~FatLayout::Fat32EntryMask) | Value);
    } else {
      StoreLe16(bytes, static_cast<uint16_t>(Value));
    }
    file.seekp(static_cast<std::streamoff>(at));
    file.write(reinterpret_cast<const char*>(bytes), width);
  }
}

void PatchFat16(const std::string& Image, const Geometry& G, bool AllCopies, uint32_t Cluster,
                uint16_t Value) {
  PatchFatEntry(Image, G, AllCopies ? Copies::All : Copies::Others, Cluster, Value);
}

// The bytes of FAT copy Copy (0 is the first) over the entries of every cluster.
std::vector<uint8_t> FatCopyBytes(const std::string& Image, const Geometry& G, uint32_t Copy) {
  const uint64_t entries = (uint64_t{G.ClusterCount} + FirstCluster) * G.EntryBits / 8;
  return FileBytes(Image, G.FatOffset + Copy * G.FatBytes, entries);
}

// Damaged FATs open for reading, explain why moves are refused, and are
// never written. (FAT copies that merely differ are no damage: see
// FatCopiesThatDifferAreBroughtInStepAtTheFirstMove.)
TEST(FatVolume, BrokenOrSharedChainsAreReadOnly) {
  ScratchDir dir;
  const std::string base = FragmentedCopy(dir, 16, "base.img");
  std::vector<uint32_t> big, small;
  Geometry g;
  uint32_t freeCluster = 0;
  {
    auto volume = OpenImage(base);
    ASSERT_TRUE(volume);
    ASSERT_EQ(volume->Chain(NodeAt(*volume, {L"BIG.BIN"}), big), WinError::Success);
    ASSERT_EQ(volume->Chain(NodeAt(*volume, {L"FILL", L"F0002.DAT"}), small), WinError::Success);
    g = volume->Geometry();
    freeCluster = static_cast<uint32_t>(FreeRun(*volume, 1) + FirstCluster);
  }
  struct Case {
    const char* What;
    bool AllCopies;
    uint32_t Cluster;
    uint32_t Value;
    const char* Why;
    uint32_t BigError;  // of BIG.BIN's extents
  };
  const Case cases[] = {
      {"loop", true, big.back(), big.front(), "loops back on itself", WinError::FileCorrupt},
      {"loop into the middle", true, big.back(), big[10], "loops back on itself",
       WinError::FileCorrupt},
      {"out of range", true, big[5], g.ClusterCount + 10, "outside the clusters 2 to",
       WinError::FileCorrupt},
      {"to a free cluster", true, big[5], freeCluster, "a free cluster", WinError::FileCorrupt},
      {"cross-linked", true, small[0], big[7], "cross-linked", WinError::Success},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    const std::string image = dir.File("broken.img");
    fs::copy_file(base, image, fs::copy_options::overwrite_existing);
    PatchFat16(image, g, c.AllCopies, c.Cluster, static_cast<uint16_t>(c.Value));
    const std::vector<uint8_t> before = FileBytes(image);
    std::unique_ptr<FatVolume> volume;
    std::string why;
    ASSERT_EQ(FatVolume::Open(std::make_unique<FileIo>(image, true), volume, why),
              WinError::Success);
    EXPECT_NE(why.find(c.Why), std::string::npos) << why;
    EXPECT_FALSE(volume->Writable());
    std::vector<RetrievalExtent> extents;
    EXPECT_EQ(volume->Extents(NodeAt(*volume, {L"BIG.BIN"}), extents), c.BigError);
    const FatNode healthy = NodeAt(*volume, {L"FILL", L"F0004.DAT"});
    EXPECT_EQ(volume->MoveClusters(healthy, 0, FreeRun(*volume, 1), 1), WinError::DiskCorrupt);
    volume.reset();
    EXPECT_TRUE(FileBytes(image) == before);
  }
}

// Copy 1 of the FAT is the one read, as Windows and fsck.fat read it. When
// another copy differs and copy 1 passes the checks, the volume is writable
// and the first move brings the other copies in step before anything else;
// opening, reading and refused moves write nothing. When copy 1 fails them,
// the volume is damaged and never written.
TEST(FatVolume, FatCopiesThatDifferAreBroughtInStepAtTheFirstMove) {
  for (int bits : {16, 32}) {
    ScratchDir dir;
    const std::string base = FragmentedCopy(dir, bits, "base.img");
    ASSERT_FALSE(base.empty());
    const std::map<std::string, std::string> files = Contents(dir, base);
    std::vector<uint32_t> big, small;
    Geometry g;
    {
      auto volume = OpenImage(base);
      ASSERT_TRUE(volume);
      ASSERT_EQ(volume->Chain(NodeAt(*volume, {L"BIG.BIN"}), big), WinError::Success);
      ASSERT_EQ(volume->Chain(NodeAt(*volume, {L"FILL", L"F0002.DAT"}), small), WinError::Success);
      g = volume->Geometry();
    }
    struct Case {
      const char* What;
      Copies Patched;
      uint32_t Cluster, Value;
      bool Continued;
      const char* Why;  // of the refusal, when not continued
    };
    const uint32_t end = bits == 16 ? 0xFFFF : 0x0FFFFFFF;
    const Case cases[] = {
        // Copy 2 still holds a chain that copy 1 has ended, as a stop
        // between the copies leaves it.
        {"copy 2 behind copy 1", Copies::Others, big[5], end, true, ""},
        {"copy 1 cross-linked, copy 2 sound", Copies::First, small[0], big[7], false,
         "cross-linked"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE("FAT" + std::to_string(bits) + ": " + c.What);
      const std::string image = dir.File("copies.img");
      fs::copy_file(base, image, fs::copy_options::overwrite_existing);
      PatchFatEntry(image, g, c.Patched, c.Cluster, c.Value);
      const std::vector<uint8_t> before = FileBytes(image);
      std::unique_ptr<FatVolume> volume;
      std::string why;
      ASSERT_EQ(FatVolume::Open(std::make_unique<FileIo>(image, true), volume, why),
                WinError::Success);
      EXPECT_EQ(volume->Writable(), c.Continued) << why;
      const FatNode bigNode = NodeAt(*volume, {L"BIG.BIN"});
      EXPECT_EQ(ExtentRuns(*volume, bigNode), ShowFat(image, "/BIG.BIN"));
      BitmapOf(*volume);
      const FatNode healthy = NodeAt(*volume, {L"FILL", L"F0004.DAT"});
      const uint64_t used = NodeAt(*volume, {L"FILL", L"F0000.DAT"}).FirstCluster() - FirstCluster;
      EXPECT_EQ(volume->MoveClusters(healthy, 0, used, 1),
                c.Continued ? WinError::InvalidParameter : WinError::DiskCorrupt);
      EXPECT_TRUE(FileBytes(image) == before) << "written before the first move";
      if (!c.Continued) {
        EXPECT_EQ(volume->Condition(), VolumeCondition::Damaged);
        EXPECT_NE(why.find("FAT copy 2 differs from copy 1"), std::string::npos) << why;
        EXPECT_NE(why.find(c.Why), std::string::npos) << why;
        EXPECT_EQ(volume->MoveClusters(healthy, 0, FreeRun(*volume, 1), 1), WinError::DiskCorrupt);
        volume.reset();
        EXPECT_TRUE(FileBytes(image) == before);
        continue;
      }
      EXPECT_EQ(why, "");
      ASSERT_EQ(volume->Remarks().size(), 1u);
      EXPECT_NE(volume->Remarks()[0].find("FAT copy 2 differs from copy 1"), std::string::npos);
      EXPECT_NE(volume->Remarks()[0].find("brought in step with it at the first move"),
                std::string::npos)
          << volume->Remarks()[0];
      EXPECT_NE(FatCopyBytes(image, g, 1), FatCopyBytes(image, g, 0));
      EXPECT_EQ(volume->MoveClusters(healthy, 0, FreeRun(*volume, 1), 1), WinError::Success);
      EXPECT_EQ(FatCopyBytes(image, g, 1), FatCopyBytes(image, g, 0));
      ASSERT_EQ(volume->Remarks().size(), 1u);
      EXPECT_NE(volume->Remarks()[0].find("were brought in step with it before the first move"),
                std::string::npos)
          << volume->Remarks()[0];
      EXPECT_EQ(volume->MoveClusters(bigNode, 0, FreeRun(*volume, big.size()), big.size()),
                WinError::Success);
      volume.reset();
      EXPECT_TRUE(FsckClean(image));
      EXPECT_EQ(Contents(dir, image), files);
    }
  }
}

// Chains that no directory entry reaches are leaked clusters, as fsck.fat
// counts them, even when they link into a file's chain, to a free cluster or
// round in a ring: no reason to refuse, told once, and never freed, reused
// or moved onto, while the files around them move.
TEST(FatVolume, ChainsNoFileReachesAreLeakedNotDamage) {
  ScratchDir dir;
  const std::string image = FragmentedCopy(dir, 16, "leaks.img");
  ASSERT_FALSE(image.empty());
  const std::map<std::string, std::string> files = Contents(dir, image);
  std::vector<uint32_t> big;
  Geometry g;
  uint32_t free = 0;
  {
    auto volume = OpenImage(image);
    ASSERT_TRUE(volume);
    ASSERT_EQ(volume->Chain(NodeAt(*volume, {L"BIG.BIN"}), big), WinError::Success);
    g = volume->Geometry();
    free = static_cast<uint32_t>(FreeRun(*volume, 10) + FirstCluster);
  }
  // free -> big[7]: into a file; free+2 -> free+3 (left free); a ring of
  // free+5 and free+6; a lone end at free+8.
  const std::pair<uint32_t, uint32_t> links[] = {{free, big[7]},
                                                 {free + 2, free + 3},
                                                 {free + 5, free + 6},
                                                 {free + 6, free + 5},
                                                 {free + 8, 0xFFFF}};
  for (const auto& [cluster, value] : links) PatchFat16(image, g, true, cluster, value);
  ASSERT_EQ(FsckLostClusters(image).Lost, 5u);
  ASSERT_EQ(FsckLostClusters(image).Other, "");
  auto volume = OpenImage(image);
  ASSERT_TRUE(volume);
  EXPECT_TRUE(volume->Writable()) << volume->WriteRefusal();
  EXPECT_EQ(volume->Condition(), VolumeCondition::Writable);
  EXPECT_EQ(volume->Remarks(),
            std::vector<std::string>{"5 clusters in 4 chains belong to no file (left by an "
                                     "interrupted move); run fsck.fat -a on the unmounted volume "
                                     "to reclaim them."});
  const std::vector<uint8_t> bits = BitmapOf(*volume);
  for (const auto& [cluster, value] : links) EXPECT_TRUE(InUse(bits, cluster - FirstCluster));
  EXPECT_FALSE(InUse(bits, free + 3 - FirstCluster));
  const FatNode node = NodeAt(*volume, {L"BIG.BIN"});
  EXPECT_EQ(volume->MoveClusters(node, 0, free - FirstCluster, 1), WinError::InvalidParameter);
  EXPECT_EQ(volume->MoveClusters(node, 0, free + 8 - FirstCluster, 1), WinError::InvalidParameter);
  // BIG.BIN moves whole, the cluster the leaked one links to included.
  EXPECT_EQ(volume->MoveClusters(node, 0, FreeRun(*volume, big.size()), big.size()),
            WinError::Success);
  volume.reset();
  const FsckFindings after = FsckLostClusters(image);
  EXPECT_EQ(after.Lost, 5u);
  EXPECT_EQ(after.Other, "");
  EXPECT_EQ(Contents(dir, image), files);
}

// A directory entry that points into the middle of another file's chain is
// invisible in the FAT alone; moving either file would rewrite the other.
TEST(FatVolume, ADirectoryEntryPointingIntoAnotherChainIsReadOnly) {
  ScratchDir dir;
  const std::string image = FragmentedCopy(dir, 16, "shared.img");
  uint64_t entryOffset = 0;
  uint32_t inside = 0;
  {
    auto volume = OpenImage(image);
    ASSERT_TRUE(volume);
    EXPECT_TRUE(volume->Writable()) << volume->WriteRefusal();
    std::vector<uint32_t> big;
    ASSERT_EQ(volume->Chain(NodeAt(*volume, {L"BIG.BIN"}), big), WinError::Success);
    inside = big[7];
    entryOffset = NodeAt(*volume, {L"FILL", L"F0002.DAT"}).Entry.EntryOffset;
  }
  {
    std::fstream file(image, std::ios::binary | std::ios::in | std::ios::out);
    uint8_t low[2];
    StoreLe16(low, static_cast<uint16_t>(inside));
    file.seekp(static_cast<std::streamoff>(entryOffset + 26));  // first cluster, low half
    file.write(reinterpret_cast<const char*>(low), 2);
  }
  const std::vector<uint8_t> before = FileBytes(image);
  std::unique_ptr<FatVolume> volume;
  std::string why;
  ASSERT_EQ(FatVolume::Open(std::make_unique<FileIo>(image, true), volume, why),
            WinError::Success);
  EXPECT_FALSE(volume->Writable());
  EXPECT_NE(why.find("belongs to both"), std::string::npos) << why;
  EXPECT_NE(why.find("BIG.BIN"), std::string::npos) << why;
  const FatNode big = NodeAt(*volume, {L"BIG.BIN"});
  EXPECT_EQ(volume->MoveClusters(big, 0, FreeRun(*volume, 1), 1), WinError::DiskCorrupt);
  volume.reset();
  EXPECT_TRUE(FileBytes(image) == before);
}

// -- Interrupted moves -----------------------------------------------------

struct StopCase {
  const char* What;
  int Bits;
  std::vector<std::wstring> Path;
  uint64_t Vcn;
  uint64_t Count;  // 0: from Vcn to the end of the chain
  // When set, the cluster before the moved range is first put here: a FAT12
  // cluster whose entry straddles two FAT sectors, so the switch of the
  // predecessor must go out in one write.
  uint32_t Predecessor = 0;
  // When set, ten clusters from this VCN on are first moved near the end of
  // the volume: freeing the source then writes FAT sectors far apart, one
  // write each.
  uint64_t FarVcn = 0;
};

// The fragmented volume with subdirectories in DIRA, prepared as the case
// says; the destination of the case's move and its cluster count.
void PrepareStopCase(const ScratchDir& Dir, const std::string& Image, const StopCase& Case,
                     uint64_t& Target, uint64_t& Count) {
  WriteFile(Dir.File("inner"), PatternContent(9, 700));
  ASSERT_TRUE(Mmd(Image, "/DIRA/SUB1") && Mmd(Image, "/DIRA/SUB2") &&
              McopyIn(Image, Dir.File("inner"), "/DIRA/SUB1/Inner file.txt"));
  auto volume = OpenImage(Image);
  ASSERT_TRUE(volume);
  if (Case.Predecessor) {
    ASSERT_EQ(Case.Predecessor * 3 / 2 % 512, 511u);  // its 12 bits span two sectors
    ASSERT_EQ(volume->MoveClusters(NodeAt(*volume, Case.Path), Case.Vcn - 1,
                                   Case.Predecessor - FirstCluster, 1),
              WinError::Success);
  }
  if (Case.FarVcn) {
    const uint64_t far = FreeRun(*volume, 10, volume->ClusterCount() - 100);
    ASSERT_NE(far, NoRun);
    ASSERT_EQ(volume->MoveClusters(NodeAt(*volume, Case.Path), Case.FarVcn, far, 10),
              WinError::Success);
  }
  const FatNode node = Case.Path.empty() ? volume->Root() : NodeAt(*volume, Case.Path);
  Count = Case.Count ? Case.Count : ChainLength(*volume, node) - Case.Vcn;
  Target = FreeRun(*volume, Count);
}

// Writes the pristine bytes back over every range written.
void Restore(const std::string& Pristine, const std::string& Work,
             const std::vector<std::pair<uint64_t, uint64_t>>& Ranges) {
  std::fstream image(Work, std::ios::binary | std::ios::in | std::ios::out);
  for (const auto& [offset, length] : Ranges) {
    const std::vector<uint8_t> bytes = FileBytes(Pristine, offset, length);
    image.seekp(static_cast<std::streamoff>(offset));
    image.write(reinterpret_cast<const char*>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
  }
}

// Runs the case's move again and again, letting one more write through each
// time, until it completes.
void RunStoppedMoves(const StopCase& Case) {
  ScratchDir dir;
  const std::string pristine = FragmentedCopy(dir, Case.Bits, "pristine.img");
  uint64_t target = 0, count = 0;
  PrepareStopCase(dir, pristine, Case, target, count);
  const std::map<std::string, std::string> files = Contents(dir, pristine);
  const std::string work = dir.File("work.img");
  ASSERT_EQ(RunCommand("cp --sparse=always " + ShellQuote(pristine) + " " + ShellQuote(work)), 0);
  for (int64_t allowed = 0;; allowed++) {
    ASSERT_LT(allowed, 100) << "the move never finished";
    auto io = std::make_unique<FileIo>(work, true, allowed);
    const std::shared_ptr<int64_t> writes = io->Writes;
    const auto ranges = io->Ranges;
    std::unique_ptr<FatVolume> volume;
    std::string why;
    ASSERT_EQ(FatVolume::Open(std::move(io), volume, why), WinError::Success) << why;
    const FatNode node = Case.Path.empty() ? volume->Root() : NodeAt(*volume, Case.Path);
    const uint32_t result = volume->MoveClusters(node, Case.Vcn, target, count);
    volume.reset();
    EXPECT_EQ(Contents(dir, work), files) << "stopped after " << allowed << " writes";
    EXPECT_EQ(*writes, allowed);
    if (result == WinError::Success) {
      EXPECT_TRUE(FsckClean(work));
      EXPECT_GE(allowed, 5);
      return;
    }
    EXPECT_TRUE(OpenImage(work)) << "stopped after " << allowed << " writes";
    Restore(pristine, work, *ranges);
  }
}

// Stops a move after each of its writes in turn (the first N succeed, the
// rest fail): after every stop each file still reads back what it held.
TEST(FatVolume, MovesStoppedAfterAnyWriteLoseNoData) {
  const StopCase cases[] = {
      {"part of a fragmented file on FAT12", 12, {L"BIG.BIN"}, 3, 40},
      {"after a straddling FAT12 entry", 12, {L"BIG.BIN"}, 4, 30, 1365},
      {"a directory with subdirectories on FAT16", 16, {L"DIRA"}, 0, 0},
      {"a directory with subdirectories on FAT32", 32, {L"DIRA"}, 0, 1},
      {"the root directory on FAT32", 32, {}, 0, 0},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.What);
    RunStoppedMoves(c);
  }
}

// A move of a case of LossCase: the node, the first VCN and the count, and
// the LCN it goes to, chosen on the volume as it is then (Big: the clusters
// of BIG.BIN before the first move).
struct LossMove {
  std::vector<std::wstring> Path;
  uint64_t Vcn;
  uint64_t Count;
  std::function<uint64_t(FatVolume& Volume, const std::vector<uint32_t>& Big)> Target;
};

struct LossCase {
  const char* What;
  int Bits;
  std::vector<LossMove> Moves;
};

// Checks every volume a power loss during the moves can leave: what was
// flushed before it, with any part of the writes since the last flush (each
// write whole or not at all). Every file must keep its content and the
// volume must open writable.
void CheckEveryLoss(MoveScenario& S, const std::vector<uint8_t>& Pristine,
                    const std::vector<IoEvent>& Log) {
  const std::string work = S.Dir.File("lost.img");
  std::vector<uint8_t> base = Pristine;  // what the flushes so far made durable
  size_t windows = 0;
  for (size_t begin = 0; begin < Log.size();) {
    size_t end = begin;
    while (end < Log.size() && !Log[end].Flush) end++;
    const size_t count = end - begin;
    ASSERT_LE(count, 10u) << "too many writes between two flushes to try every part";
    for (uint32_t subset = windows == 0 ? 0 : 1; subset < (1u << count); subset++) {
      SCOPED_TRACE("after flush " + std::to_string(windows) + ", writes kept " +
                   std::to_string(subset) + " of " + std::to_string(count));
      std::vector<uint8_t> state = base;
      for (size_t i = 0; i < count; i++) {
        if (!(subset & (1u << i))) continue;
        const IoEvent& write = Log[begin + i];
        std::copy(write.Bytes.begin(), write.Bytes.end(), state.begin() + write.Offset);
      }
      {
        std::ofstream out(work, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(state.data()),
                  static_cast<std::streamsize>(state.size()));
      }
      EXPECT_TRUE(Contents(S.Dir, work) == S.Files);
      const std::unique_ptr<FatVolume> volume = OpenImage(work);
      ASSERT_TRUE(volume);
      EXPECT_EQ(volume->WriteRefusal(), "");
    }
    for (size_t i = begin; i < end; i++)
      std::copy(Log[i].Bytes.begin(), Log[i].Bytes.end(), base.begin() + Log[i].Offset);
    windows++;
    begin = end < Log.size() ? end + 1 : end;
  }
}

// Moves one after the other on one volume, the second into clusters the
// first freed where it can: each move flushes twice (the copy with its
// linked destination, then the switch), a flush asked for after a move has
// nothing left to write, and the close flushes the last free. A power loss
// at any point, dropping any unflushed writes, loses no file.
TEST(FatVolume, MovesSurviveALossOfAnyWritesNotFlushed) {
  auto freeRun = [](uint64_t Count) {
    return
        [Count](FatVolume& Volume, const std::vector<uint32_t>&) { return FreeRun(Volume, Count); };
  };
  // Where BIG.BIN's VCN 3 was before the first move freed it.
  auto freedByFirst = [](FatVolume&, const std::vector<uint32_t>& Big) -> uint64_t {
    return Big[3] - FirstCluster;
  };
  const LossCase cases[] = {
      {"part of a file, then a whole file into what it freed, on FAT16",
       16,
       {{{L"BIG.BIN"}, 3, 4, freeRun(4)}, {{L"FILL", L"F0000.DAT"}, 0, 1, freedByFirst}}},
      {"a directory's first cluster, then the root directory, on FAT32",
       32,
       {{{L"DIRA"}, 0, 1, freeRun(1)}, {{}, 0, 1, freeRun(1)}}},
  };
  for (const LossCase& c : cases) {
    SCOPED_TRACE(c.What);
    MoveScenario s(c.Bits);
    ASSERT_TRUE(s.Volume);
    std::vector<uint32_t> big;
    ASSERT_EQ(s.Volume->Chain(NodeAt(*s.Volume, {L"BIG.BIN"}), big), WinError::Success);
    s.Volume.reset();
    const std::vector<uint8_t> pristine = FileBytes(s.Image);
    auto io = std::make_unique<FileIo>(s.Image, true);
    const auto log = io->Log = std::make_shared<std::vector<IoEvent>>();
    std::unique_ptr<FatVolume> volume;
    std::string why;
    ASSERT_EQ(FatVolume::Open(std::move(io), volume, why), WinError::Success) << why;
    auto flushes = [&] {
      return std::count_if(log->begin(), log->end(), [](const IoEvent& e) { return e.Flush; });
    };
    for (const LossMove& move : c.Moves) {
      const FatNode node = move.Path.empty() ? volume->Root() : NodeAt(*volume, move.Path);
      const uint64_t target = move.Target(*volume, big);
      const auto before = flushes();
      ASSERT_EQ(volume->MoveClusters(node, move.Vcn, target, move.Count), WinError::Success);
      EXPECT_EQ(flushes() - before, 2);
      EXPECT_EQ(volume->Flush(), WinError::Success);
      EXPECT_EQ(flushes() - before, 2);
    }
    const auto moved = flushes();
    volume.reset();
    EXPECT_EQ(flushes(), moved + 1);
    ASSERT_FALSE(log->empty());
    EXPECT_TRUE(log->back().Flush);
    EXPECT_TRUE(FsckClean(s.Image));
    EXPECT_EQ(Contents(s.Dir, s.Image), s.Files);
    CheckEveryLoss(s, pristine, *log);
  }
}

// Runs mode 2 (defragment and optimize) of the engine over the image
// through the Linux platform, as korvane-cli does; the volume's status as
// the backend told it before the run.
VolumeStatus DefragmentWhole(const std::string& Image) {
  LinuxPlatform platform;
  platform.AddBackend(std::make_unique<FatBackend>());
  wchar_t letter = 0;
  EXPECT_EQ(platform.Drives().Add(Image, SourceKind::ImageFile, DriveType::Fixed, L'F', letter),
            WinError::Success);
  uint32_t flags = 0;
  EXPECT_EQ(platform.GetVolumeInformation(platform.Drives().FindByLetter(L'F')->DeviceName, flags),
            WinError::Success);
  const VolumeStatus status = platform.VolumeStatusOf(L'F');
  RunVoldexOn(platform, L"F:", 2, 100, 1.0, nullptr, nullptr, nullptr, nullptr, KeepFigures,
              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  return status;
}

bool HasRemark(const VolumeStatus& Status, const std::string& Part) {
  return std::any_of(Status.Remarks.begin(), Status.Remarks.end(), [&](const std::string& remark) {
    return remark.find(Part) != std::string::npos;
  });
}

// Stops the case's move after each of its writes in turn, as a kill would
// (between the FAT copies too), and carries on from there: the volume opens
// writable, says once how many clusters leaked, and a whole defragmentation
// completes. fsck.fat then finds nothing but the same leaked clusters (never
// reused, never freed), the FAT copies agree, and every file is unchanged.
void ContinueStoppedMoves(const StopCase& Case) {
  ScratchDir dir;
  const std::string pristine = FragmentedCopy(dir, Case.Bits, "pristine.img");
  uint64_t target = 0, count = 0;
  PrepareStopCase(dir, pristine, Case, target, count);
  const std::map<std::string, std::string> files = Contents(dir, pristine);
  const std::string work = dir.File("work.img");
  for (int64_t allowed = 0;; allowed++) {
    SCOPED_TRACE("stopped after " + std::to_string(allowed) + " writes");
    ASSERT_LT(allowed, 100) << "the move never finished";
    ASSERT_EQ(RunCommand("cp --sparse=always " + ShellQuote(pristine) + " " + ShellQuote(work)), 0);
    uint32_t result = WinError::Success;
    Geometry g;
    {
      auto io = std::make_unique<FileIo>(work, true, allowed);
      std::unique_ptr<FatVolume> volume;
      std::string why;
      ASSERT_EQ(FatVolume::Open(std::move(io), volume, why), WinError::Success) << why;
      g = volume->Geometry();
      const FatNode node = Case.Path.empty() ? volume->Root() : NodeAt(*volume, Case.Path);
      result = volume->MoveClusters(node, Case.Vcn, target, count);
    }
    if (result == WinError::Success) return;
    const uint64_t lost = FsckLostClusters(work).Lost;
    const bool copiesDiffer = FatCopyBytes(work, g, 1) != FatCopyBytes(work, g, 0);
    const VolumeStatus status = DefragmentWhole(work);
    EXPECT_EQ(status.Condition, VolumeCondition::Writable) << status.Notice;
    EXPECT_EQ(
        HasRemark(status, std::to_string(lost) + (lost == 1 ? " cluster in" : " clusters in")),
        lost > 0);
    EXPECT_EQ(HasRemark(status, "run fsck.fat -a on the unmounted volume"), lost > 0);
    EXPECT_EQ(HasRemark(status, "will be brought in step with it at the first move"), copiesDiffer);
    const FsckFindings after = FsckLostClusters(work);
    EXPECT_EQ(after.Lost, lost);
    EXPECT_EQ(after.Other, "");
    EXPECT_EQ(FatCopyBytes(work, g, 1), FatCopyBytes(work, g, 0));
    EXPECT_EQ(Contents(dir, work), files);
  }
}

void PrintTo(const StopCase& Case, std::ostream* Out) { *Out << Case.What; }

class FatStoppedMove : public ::testing::TestWithParam<StopCase> {};

TEST_P(FatStoppedMove, CanBeContinued) {
  SCOPED_TRACE(GetParam().What);
  ContinueStoppedMoves(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    FatVolume, FatStoppedMove,
    ::testing::Values(
        StopCase{"part of a fragmented file on FAT12", 12, {L"BIG.BIN"}, 3, 40},
        StopCase{
            "a whole file whose clusters lie far apart on FAT16", 16, {L"BIG.BIN"}, 0, 0, 0, 150},
        StopCase{"a directory with subdirectories on FAT16", 16, {L"DIRA"}, 0, 0},
        StopCase{"a directory with subdirectories on FAT32", 32, {L"DIRA"}, 0, 1},
        StopCase{"the root directory on FAT32", 32, {}, 0, 0}));

}  // namespace
