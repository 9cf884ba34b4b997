// The check an NTFS volume passes when it is opened, before any move writes
// to it, on real images damaged at test time by patching bytes: a torn
// record, a run past the volume, two files sharing clusters, a wrong
// attribute list, a damaged $Bitmap. A damaged volume is told as damaged from
// the opening, stays read-only, the notice names the record, and the image
// keeps every byte; a sound volume still moves. Clusters in use that no file
// owns are told, never refused, and never taken.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "engine/korvane_run.h"
#include "platform/linux/linux_platform.h"
#include "platform/offline/ntfs/ntfs_backend.h"
#include "tests/support/ntfs_fixture.h"

namespace {

constexpr uint64_t ClusterBytes = 4096;
constexpr uint64_t RecordBytes = 1024;

// The little-endian number of Width bytes at At in the image.
uint64_t Read(const std::string& Image, uint64_t At, size_t Width) {
  std::ifstream file(Image, std::ios::binary);
  file.seekg(static_cast<std::streamoff>(At));
  uint8_t bytes[8] = {};
  file.read(reinterpret_cast<char*>(bytes), static_cast<std::streamsize>(Width));
  uint64_t value = 0;
  for (size_t i = Width; i-- > 0;) value = value << 8 | bytes[i];
  return value;
}

void Patch(const std::string& Image, uint64_t Offset, const std::vector<uint8_t>& Bytes) {
  std::fstream file(Image, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(static_cast<std::streamoff>(Offset));
  file.write(reinterpret_cast<const char*>(Bytes.data()),
             static_cast<std::streamsize>(Bytes.size()));
}

// Where a record lies in the image: the MFT starts at the LCN the boot
// sector gives, and mkntfs lays its first records out in one run.
uint64_t RecordOffset(const std::string& Image, uint64_t Record) {
  return Read(Image, 0x30, 8) * ClusterBytes + Record * RecordBytes;
}

// The offset in the image of the first attribute of Type in a record.
uint64_t AttributeOffset(const std::string& Image, uint64_t Record, uint32_t Type) {
  const uint64_t record = RecordOffset(Image, Record);
  for (uint64_t at = record + Read(Image, record + 0x14, 2); at < record + RecordBytes;) {
    const uint64_t type = Read(Image, at, 4), length = Read(Image, at + 4, 4);
    if (type == Type) return at;
    if (type == 0xFFFFFFFF || length == 0) break;
    at += length;
  }
  return 0;
}

// The first run of a non-resident attribute: where its LCN field lies in the
// image, how wide it is, and the LCN.
struct FirstRun {
  uint64_t Field = 0;
  size_t Width = 0;
  uint64_t Lcn = 0;
};

FirstRun FirstRunOf(const std::string& Image, uint64_t Record, uint32_t Type) {
  const uint64_t attr = AttributeOffset(Image, Record, Type);
  const uint64_t pairs = attr + Read(Image, attr + 0x20, 2);
  const uint64_t field = pairs + 1 + (Read(Image, pairs, 1) & 0xF);
  const size_t width = Read(Image, pairs, 1) >> 4;
  return {field, width, Read(Image, field, width)};
}

// Points the first run of a record's $DATA at Lcn (later runs, stored as
// deltas, move along).
void SetFirstLcn(const std::string& Image, uint64_t Record, uint64_t Lcn) {
  const FirstRun run = FirstRunOf(Image, Record, 0x80);
  ASSERT_LT(Lcn, uint64_t{1} << (8 * run.Width - 1)) << "the new LCN does not fit the field";
  std::vector<uint8_t> bytes(run.Width);
  for (size_t i = 0; i < run.Width; i++) bytes[i] = static_cast<uint8_t>(Lcn >> (8 * i));
  Patch(Image, run.Field, bytes);
}

uint64_t Sequence(const std::string& Image, uint64_t Record) {
  return Read(Image, RecordOffset(Image, Record) + 0x10, 2);
}

// The extension record of Base that holds an attribute of Type.
uint64_t ExtensionWith(const std::string& Image, uint64_t Base, uint32_t Type) {
  for (uint64_t record = 24; record < 200; record++) {
    const uint64_t at = RecordOffset(Image, record);
    if ((Read(Image, at + 0x20, 6)) == Base && AttributeOffset(Image, record, Type)) return record;
  }
  return 0;
}

// Retargets the entry of a base record's (non-resident) attribute list that
// names its second $DATA extent to Record and Instance.
void RetargetSecondDataEntry(const std::string& Image, uint64_t Base, uint64_t Record,
                             uint16_t Instance) {
  const uint64_t list = FirstRunOf(Image, Base, 0x20).Lcn * ClusterBytes;
  for (uint64_t entry = list; entry < list + ClusterBytes;) {
    const uint64_t length = Read(Image, entry + 4, 2);
    ASSERT_NE(length, 0u) << "no second $DATA entry in the attribute list";
    if (Read(Image, entry, 4) == 0x80 && Read(Image, entry + 8, 8) != 0) {
      const uint64_t reference = Record | Sequence(Image, Record) << 48;
      std::vector<uint8_t> bytes(10);
      for (size_t i = 0; i < 8; i++) bytes[i] = static_cast<uint8_t>(reference >> (8 * i));
      bytes[8] = static_cast<uint8_t>(Instance);
      bytes[9] = static_cast<uint8_t>(Instance >> 8);
      Patch(Image, entry + 0x10, bytes);
      return;
    }
    entry += length;
  }
}

// What a backend answers when a healthy file is moved to a free cluster,
// twice, and asked about the volume before the moves and afterwards.
struct Outcome {
  uint32_t FlagsBefore = ~0u;
  std::string NoticeBefore;
  VolumeCondition ConditionBefore = VolumeCondition::Unreadable;
  std::vector<std::string> Remarks;  // before the moves
  uint32_t FirstMove = ~0u;
  uint32_t SecondMove = ~0u;
  uint32_t Flags = ~0u;
  std::string Notice;
  VolumeCondition Condition = VolumeCondition::Unreadable;
};

Outcome TryMoves(const std::string& Image, const std::wstring& File) {
  NtfsBackend backend;
  const DriveEntry entry{
      L'N', Image, SourceKind::ImageFile, DriveType::Fixed, VolumeGuidPath(Image), "ntfs", ""};
  Outcome outcome;
  std::unique_ptr<PlatformFile> volume, file;
  if (backend.OpenVolume(entry, volume) != WinError::Success ||
      backend.OpenFile(entry, {File}, OpenKind::File, file) != WinError::Success)
    return outcome;
  backend.GetVolumeInformation(entry, outcome.FlagsBefore);
  const VolumeStatus opened = backend.Status(entry);
  outcome.NoticeBefore = opened.Notice;
  outcome.ConditionBefore = opened.Condition;
  outcome.Remarks = opened.Remarks;
  std::vector<uint8_t> bits(1 << 16);
  VolumeBitmapHead head{};
  backend.GetVolumeBitmap(*volume, 0, head, bits);
  uint64_t target = head.BitmapSize / 2;
  while (target < head.BitmapSize && (bits[target / 8] >> (target % 8)) & 1) target++;
  outcome.FirstMove = backend.MoveFile(*volume, *file, 0, target, 1);
  outcome.SecondMove = backend.MoveFile(*volume, *file, 0, target + 1, 1);
  backend.GetVolumeInformation(entry, outcome.Flags);
  outcome.Notice = backend.Status(entry).Notice;
  outcome.Condition = backend.Status(entry).Condition;
  return outcome;
}

// Runs the engine's defragmentation and optimisation (mode 3) over the
// image; answers what the platform then says of the volume.
VolumeStatus DefragmentRun(const std::string& Image) {
  LinuxPlatform platform;
  platform.AddBackend(std::make_unique<NtfsBackend>());
  wchar_t letter = 0;
  EXPECT_EQ(platform.Drives().Add(Image, SourceKind::ImageFile, DriveType::Fixed, L'N', letter),
            WinError::Success);
  RunVoldexOn(platform, L"N:", 3, 100, 1.0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
              nullptr, nullptr, nullptr, nullptr, nullptr);
  return platform.VolumeStatusOf(L'N');
}

std::string Copy(const ScratchDir& Dir, const std::string& From, const std::string& Name) {
  const std::string to = Dir.File(Name);
  return RunCommand("cp " + ShellQuote(From) + " " + ShellQuote(to)) == 0 ? to : "";
}

// A copy of Base in Dir with Damage done to it; "" when it cannot be made.
template <class Damage>
std::string DamagedCopy(const ScratchDir& Dir, const std::string& Base, const Damage& Do) {
  const std::string image = Copy(Dir, Base, "work.img");
  if (!image.empty()) Do(image);
  return image;
}

// Every kind of damage refuses the first move before anything is written,
// keeps refusing, and names the record in the notice.
TEST(NtfsCheck, ADamagedVolumeIsNotWritten) {
  ScratchDir dir;
  // Records 64, 65, 66 in turn; their runs interleave.
  const std::string plain = MakeNtfsImage(dir, "plain.img", 32);
  ASSERT_FALSE(plain.empty());
  ASSERT_TRUE(NtfsTool(plain, "interleave 20 8192 1 /x.bin /y.bin /z.bin"));
  // Bases 64, 65, 66 whose $DATA spans two records through an attribute list.
  const std::string listed = MakeNtfsImage(dir, "listed.img", 32);
  ASSERT_FALSE(listed.empty());
  ASSERT_TRUE(NtfsTool(listed, "interleave 400 8192 1 /a.bin /b.bin /c.bin"));

  struct Case {
    const char* What;
    const std::string* Base;
    std::function<void(const std::string&)> Damage;
    std::vector<std::string> Words;  // in the notice
  };
  const Case cases[] = {
      {"torn record",
       &plain,
       [](auto& image) {
         Patch(image, RecordOffset(image, 64) + 510, {0xEE, 0xEE});
       },
       {"Record 64 (x.bin) fails its update sequence check"}},
      {"run past the volume",
       &plain,
       [](auto& image) { SetFirstLcn(image, 64, 30000); },
       {"The $DATA of record 64 (x.bin) has a run at clusters 30000 to",
        "past the end of the volume"}},
      {"runs shared by two files",
       &plain,
       [](auto& image) { SetFirstLcn(image, 64, FirstRunOf(image, 65, 0x80).Lcn); },
       {"belongs to both the $DATA of record 64 (x.bin) and the $DATA of record 65 (y.bin)"}},
      {"run on free clusters",
       &plain,
       [](auto& image) { SetFirstLcn(image, 64, 7000); },
       {"of the $DATA of record 64 (x.bin) is marked free in $Bitmap"}},
      {"attribute list naming another file's record",
       &listed,
       [](auto& image) {
         const uint64_t other = ExtensionWith(image, 65, 0x80);
         ASSERT_NE(other, 0u);
         RetargetSecondDataEntry(image, 64, other, 0);
       },
       {"Record 64 (a.bin) has an attribute list naming record", "not an extension of it"}},
      {"extents whose VCNs do not follow on",
       &listed,
       [](auto& image) {
         const uint64_t data = AttributeOffset(image, ExtensionWith(image, 64, 0x80), 0x80);
         const uint64_t lowest = Read(image, data + 0x10, 8) + 1;
         std::vector<uint8_t> bytes(8);
         for (size_t i = 0; i < 8; i++) bytes[i] = static_cast<uint8_t>(lowest >> (8 * i));
         Patch(image, data + 0x10, bytes);
       },
       {"The $DATA of record 64 (a.bin) has an extent at VCN"}},
      {"$Bitmap cleared over the first clusters",
       &plain,
       [](auto& image) {
         Patch(image, FirstRunOf(image, 6, 0x80).Lcn * ClusterBytes, {0, 0});
       },
       {"Cluster 0 of the $DATA of record 7 ($Boot) is marked free in $Bitmap"}},
      {"MFT larger than the volume",
       &plain,
       [](auto& image) {
         // The data size of $MFT's $DATA, in record 0 and its mirror.
         const uint64_t size = AttributeOffset(image, 0, 0x80) + 0x30;
         Patch(image, size, {0, 0, 0, 0, 0, 1, 0, 0});
         Patch(image, size - RecordOffset(image, 0) + Read(image, 0x38, 8) * ClusterBytes,
               {0, 0, 0, 0, 0, 1, 0, 0});
       },
       {"The MFT gives its size as 1099511627776 bytes, more than the volume holds (33550336 "
        "bytes)"}},
      {"attribute list naming one attribute twice",
       &listed,
       [](auto& image) {
         const uint64_t data = AttributeOffset(image, 64, 0x80);
         const auto instance = static_cast<uint16_t>(Read(image, data + 0x0E, 2));
         RetargetSecondDataEntry(image, 64, 64, instance);
       },
       {"Record 64 (a.bin) has an attribute list that names one attribute of record 64 twice"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    ScratchDir work;
    const std::string image = DamagedCopy(work, *c.Base, c.Damage);
    ASSERT_FALSE(image.empty());
    const std::vector<uint8_t> before = ReadWholeFile(image);
    const Outcome outcome = TryMoves(image, c.Base == &plain ? L"z.bin" : L"c.bin");
    // Known and told from the opening on, before any move is tried.
    EXPECT_EQ(outcome.ConditionBefore, VolumeCondition::Damaged);
    EXPECT_EQ(outcome.FlagsBefore, FileReadOnlyVolume);
    EXPECT_EQ(outcome.NoticeBefore, outcome.Notice);
    EXPECT_TRUE(outcome.Remarks.empty());
    EXPECT_EQ(outcome.FirstMove, WinError::WriteProtect);
    EXPECT_EQ(outcome.SecondMove, WinError::WriteProtect);
    EXPECT_EQ(outcome.Flags, FileReadOnlyVolume);
    for (const std::string& words : c.Words) {
      EXPECT_NE(outcome.Notice.find(words), std::string::npos) << outcome.Notice;
    }
    EXPECT_NE(outcome.Notice.find("run chkdsk on Windows."), std::string::npos);
    EXPECT_EQ(outcome.Condition, VolumeCondition::Damaged);
    EXPECT_TRUE(ReadWholeFile(image) == before) << "the image was written";
    // A whole run ends, tells the damage, and writes nothing.
    const VolumeStatus status = DefragmentRun(image);
    EXPECT_EQ(status.Condition, VolumeCondition::Damaged);
    EXPECT_EQ(status.Notice, outcome.Notice);
    EXPECT_TRUE(ReadWholeFile(image) == before) << "the run wrote";
  }
}

// The fragmented fixture (attribute lists, a sparse file, named streams, a
// non-resident index) passes the check and moves.
TEST(NtfsCheck, ASoundVolumeMoves) {
  ScratchDir dir;
  const std::string image = MakeFragmentedNtfsImage(dir);
  ASSERT_FALSE(image.empty());
  const Outcome outcome = TryMoves(image, L"frag1.bin");
  EXPECT_EQ(outcome.ConditionBefore, VolumeCondition::Writable) << outcome.NoticeBefore;
  EXPECT_EQ(outcome.FlagsBefore, 0u);
  EXPECT_TRUE(outcome.Remarks.empty()) << outcome.Remarks.front();
  EXPECT_EQ(outcome.FirstMove, WinError::Success) << outcome.Notice;
  EXPECT_EQ(outcome.SecondMove, WinError::Success);
  EXPECT_EQ(outcome.Flags, 0u);
  EXPECT_EQ(outcome.Notice, "");
  EXPECT_EQ(outcome.Condition, VolumeCondition::Writable);
}

}  // namespace

namespace {

// Marks clusters in use in $Bitmap (one run on an mkntfs image), as a move
// cut short after allocating its destination leaves them.
void MarkInUse(const std::string& Image, const std::vector<uint64_t>& Lcns) {
  const uint64_t bitmap = FirstRunOf(Image, 6, 0x80).Lcn * ClusterBytes;
  for (uint64_t lcn : Lcns) {
    const auto byte = static_cast<uint8_t>(Read(Image, bitmap + lcn / 8, 1) | 1u << (lcn % 8));
    Patch(Image, bitmap + lcn / 8, {byte});
  }
}

std::string LeakRemark(uint64_t Clusters) {
  if (Clusters == 1)
    return "1 cluster is marked in use but belongs to no file (left by an interrupted move); let "
           "Windows check the volume (chkdsk) to reclaim it.";
  return std::to_string(Clusters) +
         " clusters are marked in use but belong to no file (left by an interrupted move); let "
         "Windows check the volume (chkdsk) to reclaim them.";
}

}  // namespace

// Fresh volumes of every cluster size have no cluster in use that no file
// owns, so the check counts what an interrupted move leaks exactly as
// ntfsresize does, and tells it once without refusing the volume.
TEST(NtfsCheck, FreshVolumesLeakNothing) {
  const std::pair<uint64_t, uint32_t> sizes[] = {{8, 512}, {32, 4096}, {64, 65536}};
  for (const auto& [mib, cluster] : sizes) {
    SCOPED_TRACE(std::to_string(mib) + " MiB, clusters of " + std::to_string(cluster));
    ScratchDir dir;
    const std::string image = MakeNtfsImage(dir, "fresh.img", mib, cluster);
    ASSERT_FALSE(image.empty());
    ASSERT_EQ(NtfsLeakedClusters(image), 0);
    NtfsBackend backend;
    const DriveEntry entry{
        L'N', image, SourceKind::ImageFile, DriveType::Fixed, VolumeGuidPath(image), "ntfs", ""};
    std::unique_ptr<PlatformFile> volume;
    ASSERT_EQ(backend.OpenVolume(entry, volume), WinError::Success);
    const VolumeStatus status = backend.Status(entry);
    EXPECT_EQ(status.Condition, VolumeCondition::Writable) << status.Notice;
    EXPECT_TRUE(status.Remarks.empty()) << status.Remarks.front();
  }
}

// Clusters marked in use that no file owns are a remark with their count,
// never a refusal; a move never takes them (their bits say in use), none is
// freed, and the volume is not marked dirty for them.
TEST(NtfsCheck, TellsClustersNoFileOwnsAndKeepsThem) {
  ScratchDir dir;
  const std::string plain = MakeNtfsImage(dir, "plain.img", 32);
  ASSERT_FALSE(plain.empty());
  ASSERT_TRUE(NtfsTool(plain, "interleave 20 8192 1 /x.bin /y.bin /z.bin"));
  const std::string content = NtfsCat(plain, "/z.bin");
  struct Case {
    const char* What;
    std::vector<uint64_t> Lcns;  // free on the volume, marked here
  };
  const Case cases[] = {
      {"one cluster", {6000}},
      {"a run across a byte and a word", {6010, 6011, 6012, 6013, 6014, 6015, 6016, 6017, 6018}},
      {"scattered", {5003, 6100, 6101, 7000, 8190}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    ScratchDir work;
    const std::string image = Copy(work, plain, "work.img");
    ASSERT_FALSE(image.empty());
    MarkInUse(image, c.Lcns);
    ASSERT_EQ(NtfsLeakedClusters(image), static_cast<int64_t>(c.Lcns.size()))
        << "the clusters were not free";
    const std::vector<uint8_t> before = ReadWholeFile(image);
    {
      NtfsBackend backend;
      const DriveEntry entry{
          L'N', image, SourceKind::ImageFile, DriveType::Fixed, VolumeGuidPath(image), "ntfs", ""};
      std::unique_ptr<PlatformFile> volume, file;
      ASSERT_EQ(backend.OpenVolume(entry, volume), WinError::Success);
      ASSERT_EQ(backend.OpenFile(entry, {L"z.bin"}, OpenKind::File, file), WinError::Success);
      const VolumeStatus status = backend.Status(entry);
      EXPECT_EQ(status.Condition, VolumeCondition::Writable) << status.Notice;
      EXPECT_EQ(status.Remarks, std::vector<std::string>{LeakRemark(c.Lcns.size())});
      uint32_t flags = ~0u;
      EXPECT_EQ(backend.GetVolumeInformation(entry, flags), WinError::Success);
      EXPECT_EQ(flags, 0u);
      // Onto the leaked clusters: refused before anything is written.
      EXPECT_EQ(backend.MoveFile(*volume, *file, 0, c.Lcns.front(), 1), WinError::InvalidParameter);
      EXPECT_EQ(backend.MoveFile(*volume, *file, 0, c.Lcns.back(), 1), WinError::InvalidParameter);
    }
    EXPECT_TRUE(ReadWholeFile(image) == before) << "a refused move wrote";
    // The next opening says the same and may move elsewhere.
    const Outcome again = TryMoves(image, L"z.bin");
    EXPECT_EQ(again.ConditionBefore, VolumeCondition::Writable) << again.NoticeBefore;
    EXPECT_EQ(again.Remarks, std::vector<std::string>{LeakRemark(c.Lcns.size())});
    EXPECT_EQ(again.FirstMove, WinError::Success);
    EXPECT_EQ(NtfsCat(image, "/z.bin"), content);
    EXPECT_EQ(NtfsLeakedClusters(image), static_cast<int64_t>(c.Lcns.size()));
  }
}

// -- The walk in place -----------------------------------------------------
//
// A base record without an attribute list is walked in the buffer the MFT
// was read into; the library opens the others and every record whose layout
// it would refuse. Both walks must find the same: each case is checked
// twice, once through the library alone, and the two sentences compared.

#include "platform/linux/sector_io.h"
#include "platform/offline/ntfs/ntfs_check.h"
#include "platform/offline/ntfs/ntfs_mount.h"

namespace {

// Runs Check on a read-only mount of the image; false when it cannot be
// mounted.
bool CheckImage(const std::string& Image, NtfsDisk::VolumeCheck (*Check)(ntfs_volume*),
                NtfsDisk::VolumeCheck& Result) {
  std::unique_ptr<SectorIo> io;
  std::string why;
  if (OpenSource(Image, SourceAccess::ReadOnly, io, why) != WinError::Success) return false;
  NtfsDisk::DeviceState state;
  state.Io = io.get();
  ntfs_volume* volume = NtfsDisk::MountOn(state, Image, true);
  if (!volume) return false;
  Result = Check(volume);
  NtfsDisk::Unmount(volume);
  return true;
}

// The check's finding on the image, after asserting that the walk through
// the library alone finds the same, word for word.
NtfsDisk::VolumeCheck CheckBothWays(const std::string& Image) {
  NtfsDisk::VolumeCheck inPlace, library;
  EXPECT_TRUE(CheckImage(Image, NtfsDisk::CheckVolume, inPlace)) << "cannot mount " << Image;
  EXPECT_TRUE(CheckImage(Image, NtfsDisk::CheckVolumeThroughLibrary, library));
  EXPECT_EQ(inPlace.Damage, library.Damage);
  EXPECT_EQ(inPlace.LeakedClusters, library.LeakedClusters);
  return inPlace;
}

uint64_t Get(const std::vector<uint8_t>& Bytes, size_t At, size_t Width) {
  uint64_t value = 0;
  for (size_t i = Width; i-- > 0;) value = value << 8 | Bytes.at(At + i);
  return value;
}

void Put(std::vector<uint8_t>& Bytes, size_t At, size_t Width, uint64_t Value) {
  for (size_t i = 0; i < Width; i++) Bytes.at(At + i) = static_cast<uint8_t>(Value >> (8 * i));
}

// Changes a record as the library reads it: undoes its update sequence,
// lets Edit change the bytes, and protects them again, so that the record
// still passes its update sequence check.
void EditRecord(const std::string& Image, uint64_t Record,
                const std::function<void(std::vector<uint8_t>&)>& Edit) {
  const uint64_t offset = RecordOffset(Image, Record);
  std::vector<uint8_t> bytes(RecordBytes);
  for (size_t i = 0; i < RecordBytes; i++)
    bytes[i] = static_cast<uint8_t>(Read(Image, offset + i, 1));
  const size_t usa = Get(bytes, 4, 2);
  for (size_t sector = 1; sector <= RecordBytes / 512; sector++)
    Put(bytes, sector * 512 - 2, 2, Get(bytes, usa + 2 * sector, 2));
  Edit(bytes);
  for (size_t sector = 1; sector <= RecordBytes / 512; sector++) {
    Put(bytes, usa + 2 * sector, 2, Get(bytes, sector * 512 - 2, 2));
    Put(bytes, sector * 512 - 2, 2, Get(bytes, usa, 2));
  }
  Patch(Image, offset, bytes);
}

// Where the first attribute of Type starts in a fixed-up record.
size_t AttributeAt(const std::vector<uint8_t>& Record, uint32_t Type) {
  for (size_t at = Get(Record, 0x14, 2); at + 8 <= Record.size();) {
    const uint64_t type = Get(Record, at, 4), length = Get(Record, at + 4, 4);
    if (type == Type) return at;
    if (type == 0xFFFFFFFF || length == 0) break;
    at += length;
  }
  ADD_FAILURE() << "no attribute 0x" << std::hex << Type;
  return 0;
}

// Where each pair of the run list of the non-resident attribute at At starts.
std::vector<size_t> PairsOf(const std::vector<uint8_t>& Record, size_t At) {
  std::vector<size_t> pairs;
  for (size_t pair = At + Get(Record, At + 0x20, 2); Record.at(pair) != 0;
       pair += 1 + (Record[pair] & 0xF) + (Record[pair] >> 4))
    pairs.push_back(pair);
  return pairs;
}

// Rewrites the first pair of the run list of the record's $DATA with its
// LCN stored in nine bytes, a width Windows never writes but the library
// reads; the attribute and the record grow to hold it.
void WidenFirstLcn(std::vector<uint8_t>& Record) {
  const size_t data = AttributeAt(Record, 0x80);
  const size_t length = Get(Record, data + 4, 4), inUse = Get(Record, 0x18, 4);
  const size_t pair = PairsOf(Record, data).front();
  const size_t lengthBytes = Record[pair] & 0xF, lcnBytes = Record[pair] >> 4;
  const uint64_t lcn = Get(Record, pair + 1 + lengthBytes, lcnBytes);
  ASSERT_LT(lcn, uint64_t{1} << (8 * lcnBytes - 1)) << "a negative first LCN";
  std::vector<uint8_t> widened(Record.begin() + pair, Record.begin() + pair + 1 + lengthBytes);
  widened[0] = static_cast<uint8_t>(0x90 | lengthBytes);
  for (size_t i = 0; i < 9; i++)
    widened.push_back(static_cast<uint8_t>(i < 8 ? lcn >> (8 * i) : 0));
  const size_t grow = (9 - lcnBytes + 7) / 8 * 8;
  ASSERT_LE(inUse + grow, Record.size() - 8) << "no room in the record";
  std::vector<uint8_t> edited(Record.begin(), Record.begin() + pair);
  edited.insert(edited.end(), widened.begin(), widened.end());
  edited.insert(edited.end(), Record.begin() + pair + 1 + lengthBytes + lcnBytes,
                Record.begin() + data + length);
  edited.resize(data + length + grow, 0);
  edited.insert(edited.end(), Record.begin() + data + length, Record.begin() + inUse);
  edited.resize(Record.size(), 0);
  Put(edited, data + 4, 4, length + grow);
  Put(edited, 0x18, 4, inUse + grow);
  Record = edited;
}

}  // namespace

// Layouts the walk in place must not take for sound: every length that
// leaves the record, a header the library refuses, a run list it cannot
// decode. Each is told as the library tells it, naming the record; what the
// library reads without complaint is no damage.
TEST(NtfsCheck, RecordsTheLibraryRefusesAreToldAsItTellsThem) {
  ScratchDir dir;
  // Records 64, 65, 66 in turn; x.bin's $DATA has twenty runs.
  const std::string plain = MakeNtfsImage(dir, "plain.img", 32);
  ASSERT_FALSE(plain.empty());
  ASSERT_TRUE(NtfsTool(plain, "interleave 20 8192 1 /x.bin /y.bin /z.bin"));
  using Bytes = std::vector<uint8_t>;
  constexpr uint32_t standard = 0x10, fileName = 0x30, data = 0x80;
  const std::string opened = "Record 64 (x.bin) cannot be opened: ";
  const std::string decoded =
      "The $DATA of record 64 (x.bin) has a run list that cannot be decoded";
  struct Case {
    const char* What;
    std::function<void(Bytes&)> Edit;  // of record 64, fixed up
    std::string Words;                 // at the start of the damage; "" for none
  };
  const Case cases[] = {
      {"an attribute running past the record's end",
       [&](Bytes& r) { Put(r, AttributeAt(r, data) + 4, 4, 0x1000); }, opened},
      {"an attribute running past the bytes in use",
       [&](Bytes& r) {
         Put(r, AttributeAt(r, data) + 4, 4, Get(r, 0x18, 4) - AttributeAt(r, data) + 8);
       },
       opened},
      {"an attribute of length 0", [&](Bytes& r) { Put(r, AttributeAt(r, data) + 4, 4, 0); },
       opened},
      {"a non-resident attribute shorter than its header",
       [&](Bytes& r) {
         const size_t at = AttributeAt(r, data);
         // The end marker follows the shortened attribute.
         Put(r, at + 4, 4, 0x38);
         Put(r, at + 0x38, 4, 0xFFFFFFFF);
         Put(r, 0x18, 4, at + 0x40);
       },
       opened},
      {"a first attribute outside the record", [&](Bytes& r) { Put(r, 0x14, 2, 0x0FF8); },
       "Record 64 cannot be opened: "},
      {"a first attribute in the header", [&](Bytes& r) { Put(r, 0x14, 2, 0x10); },
       "Record 64 cannot be opened: "},
      {"a first attribute off the 8-byte grid",
       [&](Bytes& r) { Put(r, 0x14, 2, Get(r, 0x14, 2) + 4); }, "Record 64 cannot be opened: "},
      {"bytes in use past the record", [&](Bytes& r) { Put(r, 0x18, 4, 0x800); }, opened},
      {"an allocated size other than the record's", [&](Bytes& r) { Put(r, 0x1C, 4, 0x800); },
       opened},
      {"no end marker",
       [&](Bytes& r) {
         Put(r, AttributeAt(r, data) + Get(r, AttributeAt(r, data) + 4, 4), 4, 0x100);
       },
       opened},
      // A type the library knows nothing of, after $DATA's.
      {"attributes out of order", [&](Bytes& r) { Put(r, AttributeAt(r, fileName), 4, 0x88); },
       "Record 64 cannot be opened: "},
      {"no $STANDARD_INFORMATION first",
       [&](Bytes& r) { Put(r, AttributeAt(r, standard), 4, 0x18); }, opened},
      {"a named $STANDARD_INFORMATION",
       [&](Bytes& r) {
         // One UTF-16 unit of name, where the value starts.
         const size_t at = AttributeAt(r, standard);
         Put(r, at + 9, 1, 1);
         Put(r, at + 10, 2, Get(r, at + 0x14, 2));
       },
       opened},
      {"a $STANDARD_INFORMATION too short",
       [&](Bytes& r) { Put(r, AttributeAt(r, standard) + 0x10, 4, 0x20); }, opened},
      // The name is read from resident $FILE_NAME attributes only.
      {"a non-resident $FILE_NAME", [&](Bytes& r) { Put(r, AttributeAt(r, fileName) + 8, 1, 1); },
       "Record 64 cannot be opened: "},
      {"a run list starting past its attribute",
       [&](Bytes& r) {
         Put(r, AttributeAt(r, data) + 0x20, 2, Get(r, AttributeAt(r, data) + 4, 4));
       },
       opened},
      {"a negative run length",
       [&](Bytes& r) {
         const size_t pair = PairsOf(r, AttributeAt(r, data)).front();
         r[pair + (r[pair] & 0xF)] |= 0x80;
       },
       decoded},
      {"a run length wider than the attribute",
       [&](Bytes& r) {
         const size_t pair = PairsOf(r, AttributeAt(r, data)).back();
         r[pair] = static_cast<uint8_t>((r[pair] & 0xF0) | 0xF);
       },
       decoded},
      {"a highest VCN past the runs",
       [&](Bytes& r) {
         const size_t at = AttributeAt(r, data);
         Put(r, at + 0x18, 8, Get(r, at + 0x18, 8) + 5);
       },
       decoded},
      {"a run list whose LCN takes nine bytes", WidenFirstLcn, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    ScratchDir work;
    const std::string image = Copy(work, plain, "work.img");
    ASSERT_FALSE(image.empty());
    EditRecord(image, 64, c.Edit);
    const NtfsDisk::VolumeCheck found = CheckBothWays(image);
    if (c.Words.empty()) {
      EXPECT_EQ(found.Damage, "");
    } else {
      EXPECT_EQ(found.Damage.rfind(c.Words, 0), 0u) << found.Damage;
      EXPECT_GT(found.Damage.size(), c.Words.size() + 50) << "no reason given: " << found.Damage;
    }
  }
}

// The findings of the check itself (shared, foreign and free clusters, runs
// past the volume, torn records), clusters no file owns and sound volumes
// of every cluster size, with attribute lists, holes and named streams:
// the walk in place finds what the library's walk finds.
TEST(NtfsCheck, BothWalksFindTheSame) {
  ScratchDir dir;
  const std::string plain = MakeNtfsImage(dir, "plain.img", 32);
  ASSERT_FALSE(plain.empty());
  ASSERT_TRUE(NtfsTool(plain, "interleave 20 8192 1 /x.bin /y.bin /z.bin"));
  const std::string fragmented = MakeFragmentedNtfsImage(dir);
  ASSERT_FALSE(fragmented.empty());
  const std::string small = MakeNtfsImage(dir, "small.img", 8, 512);
  const std::string large = MakeNtfsImage(dir, "large.img", 64, 65536);
  ASSERT_FALSE(small.empty());
  ASSERT_FALSE(large.empty());
  struct Case {
    const char* What;
    const std::string* Base;
    std::function<void(const std::string&)> Damage;
    std::string Words;  // in the damage; "" for none
    uint64_t Leaked = 0;
  };
  const auto none = [](const std::string&) {};
  const Case cases[] = {
      {"a sound volume with attribute lists, holes and streams", &fragmented, none, ""},
      {"clusters of 512 bytes", &small, none, ""},
      {"clusters of 64 KiB", &large, none, ""},
      {"runs shared by two files", &plain,
       [](auto& image) { SetFirstLcn(image, 66, FirstRunOf(image, 64, 0x80).Lcn); },
       "belongs to both the $DATA of record 64 (x.bin) and the $DATA of record 66 (z.bin)"},
      {"a run past the volume", &plain, [](auto& image) { SetFirstLcn(image, 66, 9000); },
       "The $DATA of record 66 (z.bin) has a run at clusters 9000 to"},
      {"a run on free clusters", &plain, [](auto& image) { SetFirstLcn(image, 65, 7000); },
       "of the $DATA of record 65 (y.bin) is marked free in $Bitmap"},
      {"a torn record", &plain,
       [](auto& image) {
         Patch(image, RecordOffset(image, 65) + 1022, {0xEE, 0xEE});
       },
       "Record 65 (y.bin) fails its update sequence check"},
      {"clusters no file owns", &plain,
       [](auto& image) {
         MarkInUse(image, {6000, 6001, 7777});
       },
       "", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    ScratchDir work;
    const std::string image = DamagedCopy(work, *c.Base, c.Damage);
    ASSERT_FALSE(image.empty());
    const NtfsDisk::VolumeCheck found = CheckBothWays(image);
    if (c.Words.empty()) {
      EXPECT_EQ(found.Damage, "");
    } else {
      EXPECT_NE(found.Damage.find(c.Words), std::string::npos) << found.Damage;
    }
    EXPECT_EQ(found.LeakedClusters, c.Leaked);
  }
}
