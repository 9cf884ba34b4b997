// The check an NTFS volume passes before the first move writes to it, on
// real images damaged at test time by patching bytes: a torn record, a run
// past the volume, two files sharing clusters, a wrong attribute list. A
// damaged volume stays read-only, the notice names the record, and the image
// keeps every byte; a sound volume still moves.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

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
// twice, and asked about the volume afterwards.
struct Outcome {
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
    EXPECT_EQ(outcome.FirstMove, WinError::WriteProtect);
    EXPECT_EQ(outcome.SecondMove, WinError::WriteProtect);
    EXPECT_EQ(outcome.Flags, FileReadOnlyVolume);
    for (const std::string& words : c.Words) {
      EXPECT_NE(outcome.Notice.find(words), std::string::npos) << outcome.Notice;
    }
    EXPECT_NE(outcome.Notice.find("run chkdsk on Windows."), std::string::npos);
    EXPECT_EQ(outcome.Condition, VolumeCondition::Damaged);
    EXPECT_TRUE(ReadWholeFile(image) == before) << "the image was written";
  }
}

// The fragmented fixture (attribute lists, a sparse file, named streams, a
// non-resident index) passes the check and moves.
TEST(NtfsCheck, ASoundVolumeMoves) {
  ScratchDir dir;
  const std::string image = MakeFragmentedNtfsImage(dir);
  ASSERT_FALSE(image.empty());
  const Outcome outcome = TryMoves(image, L"frag1.bin");
  EXPECT_EQ(outcome.FirstMove, WinError::Success) << outcome.Notice;
  EXPECT_EQ(outcome.SecondMove, WinError::Success);
  EXPECT_EQ(outcome.Flags, 0u);
  EXPECT_EQ(outcome.Notice, "");
  EXPECT_EQ(outcome.Condition, VolumeCondition::Writable);
}

}  // namespace
