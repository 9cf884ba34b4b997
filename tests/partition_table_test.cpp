// Where a partition table keeps its own sectors, read from sectors written
// byte by byte: sound MBR chains and GPTs give every record, header and
// array; damaged ones (a chain that loops or leaves its extended partition
// or the disk, a chain too long to follow, GPT headers with a bad
// signature, CRC, size or entry count) keep what could be read and say
// what is wrong.
#include "platform/linux/partition_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <tuple>

#include "tests/support/partition_table_writer.h"

namespace {

using Kind = TableSectorKind;

// One range the reader is expected to report. Describes is the first sector of the logical
// partition that an extended boot record holds. It stays 0 for headers, arrays, the MBR and
// records whose entries could not be used, so most cases leave it out.
struct Expected {
  Kind Of;
  uint64_t First;
  uint64_t Count;
  uint64_t Describes = 0;
  // First leads the key, so sorted lists run in disk order and a failed comparison reads from
  // sector 0 upwards. All four fields take part, so equality also checks the kind and the
  // described partition.
  auto Key() const { return std::tie(First, Count, Of, Describes); }
  bool operator<(const Expected& Other) const { return Key() < Other.Key(); }
  bool operator==(const Expected& Other) const { return Key() == Other.Key(); }
};

// GoogleTest finds this overload by argument type and uses it when a list comparison fails.
// Describes is added explicitly so that two ranges differing only there can be told apart.
void PrintTo(const Expected& Range, std::ostream* Out) {
  *Out << DescribeTableRange({Range.Of, Range.First, Range.Count, Range.Describes})
       << " describing " << Range.Describes;
}

// Converts the reader's result into comparable values. Sorting makes the test independent of the
// order in which ranges were found, but keeps duplicates, so a record reported twice still fails.
std::vector<Expected> RangesOf(const TableSectors& Found) {
  std::vector<Expected> ranges;
  for (const TableSectorRange& range : Found.Ranges)
    ranges.push_back({range.Kind, range.First, range.Count, range.Describes});
  std::sort(ranges.begin(), ranges.end());
  return ranges;
}

constexpr uint64_t MbrDisk = 32768;  // 16 MiB of 512-byte sectors
constexpr uint64_t Base = 8192;      // the extended partition's first sector
const std::string Fat = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";

// An MBR with a FAT32 primary partition and an extended partition from
// sector 8192 of 16384 sectors.
void MbrWithContainer(TableWriter& Disk) {
  // The extended partition ends before sector 8192 + 16384 = 24576, well short of the disk's 32768
  // sectors. That gap lets a case link outside the container while staying on the disk.
  Disk.Mbr(0, {{0x0c, 2048, 4096}, {0x05, Base, 16384}});
}

// An extended boot record at Base + Relative: a logical partition 2048
// sectors in, and a link to the record at Base + Next (none when 0).
void Ebr(TableWriter& Disk, uint64_t Relative, uint64_t Next) {
  // The two entries count from different origins: the logical partition's start is relative to
  // this record, the link's start to Base. Ebr(Disk, 4096, 8192) writes sector 12288, puts its
  // partition at 14336 and links to sector 16384.
  std::vector<MbrSlot> slots{{0x83, 2048, 1024}};
  if (Next != 0) slots.push_back({0x05, Next, 2048 + 1024});
  Disk.Mbr(Base + Relative, slots);
}

// The range expected for a readable record written by Ebr. The 2048 must match the partition start
// used there: EbrAt(4096) is sector 12288 describing 14336.
Expected EbrAt(uint64_t Relative) {
  return {Kind::ExtendedBootRecord, Base + Relative, 1, Base + Relative + 2048};
}

struct Case {
  const char* Name;
  TableScheme Scheme;
  uint32_t SectorSize;
  uint64_t SectorCount;
  std::function<void(TableWriter&)> Write;
  std::vector<Expected> Ranges;
  const char* Damage;  // a part of the damage message; "" when sound
  // True only where the reader must give up at its record limit. Loops, bad links and missing
  // signatures also end a chain but leave this false.
  bool ChainCut = false;
};

void PrintTo(const Case& C, std::ostream* Out) { *Out << C.Name; }

// A sound GPT of 20480 sectors of SectorSize bytes, then Damage done to it.
std::function<void(TableWriter&)> GptThen(std::function<void(TableWriter&)> Damage) {
  // Damage is captured by value because the returned function runs later, when the test body calls
  // Write.
  return [Damage](TableWriter& Disk) {
    Disk.Gpt({{{Fat, 2048, 4095}, {Fat, 4096, 8191}}});
    Damage(Disk);
  };
}

// The array takes 32 sectors: 128 entries of 128 bytes are 16384 bytes. The backup mirrors the
// primary from the disk's end, with its header in the last sector, 20479, and its array just
// before it, at 20479 - 32 = 20447. With 4096-byte sectors the same array needs 4.
const std::vector<Expected> SoundGpt512 = {{Kind::MasterBootRecord, 0, 1},
                                           {Kind::PrimaryGptHeader, 1, 1},
                                           {Kind::PrimaryGptEntries, 2, 32},
                                           {Kind::BackupGptEntries, 20447, 32},
                                           {Kind::BackupGptHeader, 20479, 1}};

const Case Cases[] = {
    {"MbrWithoutExtendedPartition", TableScheme::Mbr, 512, MbrDisk,
     [](TableWriter& Disk) { Disk.Mbr(0, {{0x0c, 2048, 4096}, {0x07, 8192, 8192}}); },
     {{Kind::MasterBootRecord, 0, 1}}, ""},
    {"ChainOfTwoRecords", TableScheme::Mbr, 512, MbrDisk,
     [](TableWriter& Disk) {
       MbrWithContainer(Disk);
       Ebr(Disk, 0, 4096);
       Ebr(Disk, 4096, 0);
     },
     {{Kind::MasterBootRecord, 0, 1}, EbrAt(0), EbrAt(4096)}, ""},
    {"EmptyExtendedPartitionKeepsItsFirstSector", TableScheme::Mbr, 512, MbrDisk,
     MbrWithContainer, {{Kind::MasterBootRecord, 0, 1}, {Kind::ExtendedBootRecord, Base, 1}}, ""},
    // fdisk makes such chains when a logical partition is added before
    // another: Linux follows them.
    {"ChainOutOfDiskOrder", TableScheme::Mbr, 512, MbrDisk,
     [](TableWriter& Disk) {
       MbrWithContainer(Disk);
       Ebr(Disk, 0, 8192);
       Ebr(Disk, 8192, 4096);
       Ebr(Disk, 4096, 0);
     },
     {{Kind::MasterBootRecord, 0, 1}, EbrAt(0), EbrAt(4096), EbrAt(8192)}, ""},
    {"ChainThatLoops", TableScheme::Mbr, 512, MbrDisk,
     [](TableWriter& Disk) {
       MbrWithContainer(Disk);
       Ebr(Disk, 0, 4096);
       Ebr(Disk, 4096, 8192);
       // The last record links back to Base + 4096 = 12288, which was already visited. Each record
       // is expected once, so the repeat must be noticed before it is added again.
       Ebr(Disk, 8192, 4096);
     },
     {{Kind::MasterBootRecord, 0, 1}, EbrAt(0), EbrAt(4096), EbrAt(8192)},
     "comes back to sector 12288"},
    {"LinkToTheContainerItself", TableScheme::Mbr, 512, MbrDisk,
     [](TableWriter& Disk) {
       MbrWithContainer(Disk);
       // Written directly because Ebr takes a Next of 0 to mean no link. Here an extended entry
       // with relative start 0 is wanted, which points back at the first record.
       Disk.Mbr(Base, {{0x83, 2048, 1024}, {0x05, 0, 100}});
     },
     {{Kind::MasterBootRecord, 0, 1}, EbrAt(0)}, "comes back to sector 8192"},
    {"LinkOutsideTheExtendedPartitionIsStillKept", TableScheme::Mbr, 512, MbrDisk,
     [](TableWriter& Disk) {
       MbrWithContainer(Disk);
       // 8192 + 20000 = 28192 lies beyond the container's end at 24576 but on the disk. The record
       // there is expected in the result as well as in the damage message.
       Ebr(Disk, 0, 20000);
       Ebr(Disk, 20000, 0);
     },
     {{Kind::MasterBootRecord, 0, 1}, EbrAt(0), EbrAt(20000)},
     "links to sector 28192, outside its extended partition"},
    {"LinkPastTheEndOfTheDisk", TableScheme::Mbr, 512, MbrDisk,
     [](TableWriter& Disk) {
       MbrWithContainer(Disk);
       // The sum 8192 + 0xFFFFFF00 does not fit in 32 bits. Cut to 32 bits it would be sector
       // 7936, which is on the disk, so the case also shows that the addition is done in a wider
       // type.
       Ebr(Disk, 0, 0xFFFFFF00);
     },
     {{Kind::MasterBootRecord, 0, 1}, EbrAt(0)}, "lies past the end of the disk"},
    {"ContainerPastTheEndOfTheDisk", TableScheme::Mbr, 512, MbrDisk,
     [](TableWriter& Disk) { Disk.Mbr(0, {{0x0f, 0xFFFFFFF0, 0xF}}); },
     {{Kind::MasterBootRecord, 0, 1}}, "lies past the end of the disk"},
    {"RecordWithoutSignatureEndsTheChain", TableScheme::Mbr, 512, MbrDisk,
     [](TableWriter& Disk) {
       MbrWithContainer(Disk);
       Ebr(Disk, 0, 4096);
       Ebr(Disk, 4096, 8192);
       // Clears the second signature byte after the record was written whole. The sector is still
       // kept, but its entries are not believed: it describes nothing and its link to Base + 8192
       // is not followed.
       Disk.Sector(Base + 4096)[511] = 0;
     },
     {{Kind::MasterBootRecord, 0, 1}, EbrAt(0), {Kind::ExtendedBootRecord, Base + 4096, 1}},
     "at sector 12288 has no boot signature"},
    {"ChainLongerThanTheBound", TableScheme::Mbr, 512, 1 << 20,
     [](TableWriter& Disk) {
       Disk.Mbr(0, {{0x05, 2048, (1 << 20) - 2048}});
       // Records sit two sectors apart, each followed by its one-sector partition: record 3 is at
       // 2054 and describes 2055. 300 records exceed the limit of 256, so the last one expected is
       // at 2048 + 2 * 255 = 2558.
       for (uint64_t i = 0; i < 300; i++)
         Disk.Mbr(2048 + 2 * i, {{0x83, 1, 1}, {0x05, 2 * (i + 1), 2}});
     },
     [] {
       std::vector<Expected> ranges{{Kind::MasterBootRecord, 0, 1}};
       for (uint64_t i = 0; i < MaxExtendedBootRecords; i++)
         ranges.push_back({Kind::ExtendedBootRecord, 2048 + 2 * i, 1, 2049 + 2 * i});
       return ranges;
     }(),
     "more than 256 extended boot records", true},
    {"MbrWithoutSignature", TableScheme::Mbr, 512, MbrDisk, [](TableWriter&) {},
     {{Kind::MasterBootRecord, 0, 1}}, "sector 0 has no boot signature"},
    {"SoundGpt", TableScheme::Gpt, 512, 20480, GptThen([](TableWriter&) {}), SoundGpt512, ""},
    {"SoundGptOf4096ByteSectors", TableScheme::Gpt, 4096, 20480, GptThen([](TableWriter&) {}),
     {{Kind::MasterBootRecord, 0, 1},
      {Kind::PrimaryGptHeader, 1, 1},
      {Kind::PrimaryGptEntries, 2, 4},
      {Kind::BackupGptEntries, 20475, 4},
      {Kind::BackupGptHeader, 20479, 1}},
     ""},
    {"PrimaryHeaderWithoutSignature", TableScheme::Gpt, 512, 20480,
     GptThen([](TableWriter& Disk) { Disk.Sector(1)[0] = 'X'; }), SoundGpt512,
     "primary GPT header at sector 1 has no GPT signature"},
    {"PrimaryHeaderFailingItsCrc", TableScheme::Gpt, 512, 20480,
     GptThen([](TableWriter& Disk) { Disk.Sector(1)[60] ^= 1; }), SoundGpt512,
     "primary GPT header at sector 1 fails its CRC"},
    {"PrimaryHeaderOfAnImpossibleSize", TableScheme::Gpt, 512, 20480,
     GptThen([](TableWriter& Disk) {
       // The header size field now exceeds the 512-byte sector. The header is not resealed, so the
       // size has to be reported even though the stored CRC no longer matches.
       Disk.Put(1, 12, 4096, 4);
     }),
     SoundGpt512, "states a size of 4096 bytes"},
    {"PrimaryHeaderNamingAnotherSector", TableScheme::Gpt, 512, 20480,
     GptThen([](TableWriter& Disk) {
       // Changes the header's own sector number, then reseals it. Without the new CRC the header
       // would be rejected for its checksum and the address check would not be exercised.
       Disk.Put(1, 24, 7, 8);
       Disk.SealGptHeader(1);
     }),
     SoundGpt512, "names another sector as its own"},
    {"BackupHeaderZeroed", TableScheme::Gpt, 512, 20480,
     GptThen([](TableWriter& Disk) { Disk.Sector(20479).assign(512, 0); }), SoundGpt512,
     "backup GPT header at sector 20479 has no GPT signature"},
    {"BothHeadersDamaged", TableScheme::Gpt, 512, 20480,
     GptThen([](TableWriter& Disk) {
       // With neither header readable, nothing tells where the arrays lie. Only the MBR and the
       // two fixed header places, sector 1 and the last sector, are expected.
       Disk.Sector(1)[0] = 'X';
       Disk.Sector(20479)[0] = 'X';
     }),
     {{Kind::MasterBootRecord, 0, 1},
      {Kind::PrimaryGptHeader, 1, 1},
      {Kind::BackupGptHeader, 20479, 1}},
     "backup GPT header at sector 20479 has no GPT signature"},
    // A sound CRC over an entry count no disk holds: the array's place is
    // kept to the end of the disk.
    {"HugeEntryCount", TableScheme::Gpt, 512, 20480,
     GptThen([](TableWriter& Disk) {
       // 0xFFFFFFFF entries of 128 bytes make the 549755813760 bytes in the message. The kept
       // range is clipped to 20480 - 2 = 20478 sectors, and the backup's ranges are unaffected.
       Disk.Put(1, 80, 0xFFFFFFFF, 4);
       Disk.SealGptHeader(1);
     }),
     {{Kind::MasterBootRecord, 0, 1},
      {Kind::PrimaryGptHeader, 1, 1},
      {Kind::PrimaryGptEntries, 2, 20478},
      {Kind::BackupGptEntries, 20447, 32},
      {Kind::BackupGptHeader, 20479, 1}},
     "states an entry array of 549755813760 bytes"},
    {"BackupPlacedInsideTheDisk", TableScheme::Gpt, 512, 20480,
     GptThen([](TableWriter& Disk) {
       // The primary now places the backup at sector 10000, where nothing was written. That place
       // is kept with the 32 sectors before it, from 9968, and the header in the disk's last
       // sector is kept too.
       Disk.Put(1, 32, 10000, 8);
       Disk.SealGptHeader(1);
     }),
     {{Kind::MasterBootRecord, 0, 1},
      {Kind::PrimaryGptHeader, 1, 1},
      {Kind::PrimaryGptEntries, 2, 32},
      {Kind::BackupGptEntries, 9968, 32},
      {Kind::BackupGptHeader, 10000, 1},
      {Kind::BackupGptHeader, 20479, 1}},
     "backup GPT header at sector 10000 has no GPT signature"},
    {"BackupPlacedPastTheDisk", TableScheme::Gpt, 512, 20480,
     GptThen([](TableWriter& Disk) {
       // The largest possible sector number, where adding even 1 would wrap to 0. The expected
       // ranges fall back to the usual backup place at the end of the disk.
       Disk.Put(1, 32, UINT64_MAX, 8);
       Disk.SealGptHeader(1);
     }),
     SoundGpt512, "outside the disk"},
    {"SectorSizeNoDiskHas", TableScheme::Gpt, 1000, 20480, [](TableWriter&) {},
     {{Kind::MasterBootRecord, 0, 1}}, "a sector size of 1000 bytes"},
    {"DiskOfOneSector", TableScheme::Gpt, 512, 1, [](TableWriter&) {},
     {{Kind::MasterBootRecord, 0, 1}}, "cannot be read"},
};

class TableSectorsTest : public ::testing::TestWithParam<Case> {};

TEST_P(TableSectorsTest, KeepsEveryRecordHeaderAndArrayThatCanBeRead) {
  const Case& c = GetParam();
  // The 1000-byte case builds its image with 512-byte sectors; the reader is still told 1000
  // below, as that is the value under test.
  TableWriter disk(c.SectorSize == 1000 ? 512 : c.SectorSize, c.SectorCount);
  c.Write(disk);
  size_t reads = 0;
  const TableSectors found = FindTableSectors(
      c.Scheme, c.SectorSize, c.SectorCount, [&](uint64_t Lba, std::span<uint8_t> Buffer) {
        reads++;
        return disk.Read(Lba, Buffer);
      });
  std::vector<Expected> wanted = c.Ranges;
  std::sort(wanted.begin(), wanted.end());
  EXPECT_EQ(RangesOf(found), wanted);
  // A sound table must give no message at all. For a damaged one a fragment is enough, so the
  // wording around it may change or name further damage.
  if (*c.Damage == '\0')
    EXPECT_EQ(found.Damage, "");
  else
    EXPECT_NE(found.Damage.find(c.Damage), std::string::npos) << found.Damage;
  EXPECT_EQ(found.ChainCut, c.ChainCut);
  // At most one read for the MBR and one per followed record, 257 in all. This shows that looping
  // and overlong chains stop.
  EXPECT_LE(reads, MaxExtendedBootRecords + 1);
  // Checked for every case, so damaged fields can never yield a range beyond the disk: the huge
  // entry count ends exactly at 2 + 20478 = 20480.
  for (const TableSectorRange& range : found.Ranges)
    EXPECT_LE(range.First + range.Count, c.SectorCount) << DescribeTableRange(range);
}

// Case names become test names, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Tables, TableSectorsTest, ::testing::ValuesIn(Cases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(GptCrc32, MatchesTheCheckValueAndAnIndependentCrc) {
  const std::string check = "123456789";
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(check.data()), check.size());
  // 0xCBF43926 is the well-known CRC-32 check value for these nine digits. Both implementations
  // are held to it, so they cannot pass by sharing the same mistake.
  EXPECT_EQ(GptCrc32(bytes), 0xCBF43926u);
  EXPECT_EQ(TestCrc32(bytes), 0xCBF43926u);
  // In two parts, as a caller that reads in pieces computes it.
  EXPECT_EQ(GptCrc32(bytes.subspan(4), GptCrc32(bytes.first(4))), 0xCBF43926u);
}

}  // namespace
