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
    const std::string image = Copy(work, *c.Base, "work.img");
    ASSERT_FALSE(image.empty());
    c.Damage(image);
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
