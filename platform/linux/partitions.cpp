#include "platform/linux/partitions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <new>
#include <string_view>

#include "base/win_errors.h"
#include "platform/linux/blkid_probe.h"
#include "platform/linux/block_device.h"
#include "platform/linux/drive_detect.h"
#include "platform/linux/partition_table.h"

namespace {

// libblkid gives partition starts and sizes in 512-byte units whatever the
// disk's sector size.
constexpr uint64_t BlkidSectorBytes = 512;

struct KnownType {
  std::string_view Type;
  std::string_view Name;
};

// The types a Windows, dual-boot or card layout holds, by their codes.
constexpr KnownType KnownTypes[] = {
    {"0x01", "FAT12"},
    {"0x04", "FAT16"},
    {"0x05", "extended"},
    {"0x06", "FAT16"},
    {"0x07", "NTFS or exFAT"},
    {"0x0b", "FAT32"},
    {"0x0c", "FAT32"},
    {"0x0e", "FAT16"},
    {"0x0f", "extended"},
    {"0x27", "Windows recovery"},
    {"0x82", "Linux swap"},
    {"0x83", "Linux"},
    {"0x85", "Linux extended"},
    {"0x8e", "Linux LVM"},
    {"0xee", "GPT protective"},
    {"0xef", "EFI system"},
    {"c12a7328-f81f-11d2-ba4b-00a0c93ec93b", "EFI system"},
    {"e3c9e316-0b5c-4db8-817d-f92df00215ae", "Microsoft reserved"},
    {"ebd0a0a2-b9e5-4433-87c0-68b6b72699c7", "Microsoft basic data"},
    {"de94bba4-06d1-4d40-a16a-bfd50179d6ac", "Windows recovery"},
    {"21686148-6449-6e6f-744e-656564454649", "BIOS boot"},
    {"0fc63daf-8483-4772-8e79-3d69d8477de4", "Linux file system"},
    {"0657fd6d-a4ab-43c4-84e5-0933c84b4f4f", "Linux swap"},
    {"e6d6d379-f507-44c2-a23c-238f2a3df928", "Linux LVM"},
};

std::string TypeNameOf(const std::string& Type) {
  for (const KnownType& known : KnownTypes)
    if (known.Type == Type) return std::string(known.Name);
  return {};
}

class ReadOnlyFd {
 public:
  explicit ReadOnlyFd(const std::string& Path)
      : m_Fd(open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {}
  ~ReadOnlyFd() {
    if (m_Fd >= 0) close(m_Fd);
  }
  ReadOnlyFd(const ReadOnlyFd&) = delete;
  ReadOnlyFd& operator=(const ReadOnlyFd&) = delete;
  int Get() const { return m_Fd; }

 private:
  int m_Fd;
};

// Bytes of a count of 512-byte units; a count too large for 64 bits gives
// the largest value, which lies past the end of any disk.
uint64_t SectorsToBytes(blkid_loff_t Sectors) {
  if (Sectors <= 0) return 0;
  const auto count = static_cast<uint64_t>(Sectors);
  return count > UINT64_MAX / BlkidSectorBytes ? UINT64_MAX : count * BlkidSectorBytes;
}

DiskPartition EntryOf(blkid_partition Entry, uint64_t DiskSize) {
  DiskPartition partition;
  partition.Number = static_cast<uint32_t>(std::max(blkid_partition_get_partno(Entry), 0));
  partition.Offset = SectorsToBytes(blkid_partition_get_start(Entry));
  partition.Length = SectorsToBytes(blkid_partition_get_size(Entry));
  if (const char* guid = blkid_partition_get_type_string(Entry)) {
    partition.Type = guid;
    std::transform(partition.Type.begin(), partition.Type.end(), partition.Type.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  } else {
    char code[8];
    std::snprintf(code, sizeof code, "0x%02x", blkid_partition_get_type(Entry) & 0xff);
    partition.Type = code;
  }
  partition.TypeName = TypeNameOf(partition.Type);
  if (const char* name = blkid_partition_get_name(Entry)) partition.Name = name;
  partition.Container = blkid_partition_is_extended(Entry) != 0;
  partition.PastEnd =
      partition.Offset > DiskSize || partition.Length > DiskSize - partition.Offset;
  return partition;
}

// What a partition holds, probed on the part of it that lies on the disk.
void ProbeInside(int Fd, uint64_t DiskSize, DiskPartition& Partition) {
  if (Partition.Container || Partition.Length == 0 || Partition.Offset >= DiskSize) return;
  const uint64_t length = std::min(Partition.Length, DiskSize - Partition.Offset);
  UniqueProbe probe(blkid_new_probe());
  if (!probe || blkid_probe_set_device(probe.get(), Fd, static_cast<blkid_loff_t>(Partition.Offset),
                                       static_cast<blkid_loff_t>(length)) != 0)
    return;
  if (ProbeSuperblock(probe.get(), Partition.FileSystem, Partition.Label, Partition.Version) !=
      WinError::Success) {
    Partition.FileSystem.clear();
    Partition.Label.clear();
    Partition.Version.clear();
  }
}

// Where a partition ends, held at the largest value rather than wrapping.
uint64_t EndOf(const DiskPartition& Partition) {
  return Partition.Offset + std::min(Partition.Length, UINT64_MAX - Partition.Offset);
}

bool Intersect(const DiskPartition& A, const DiskPartition& B) {
  return A.Offset < EndOf(B) && B.Offset < EndOf(A);
}

// Where the table's own sectors lie, read from the disk: the MBR and every
// extended boot record, or the protective MBR and both GPT headers with
// their entry arrays. Other schemes keep their first sector.
TableSectors ReadTableSectors(int Fd, const std::string& Scheme, uint32_t SectorSize,
                              uint64_t DiskSize) {
  const uint64_t count = SectorSize != 0 ? DiskSize / SectorSize : 0;
  if (Scheme != "dos" && Scheme != "gpt") {
    TableSectors sectors;
    if (count > 0) sectors.Ranges.push_back({TableSectorKind::MasterBootRecord, 0, 1, 0});
    return sectors;
  }
  const ReadTableSector read = [&](uint64_t Lba, std::span<uint8_t> Buffer) {
    if (Lba >= count || Buffer.size() != SectorSize) return false;
    size_t done = 0;
    while (done < Buffer.size()) {
      const ssize_t got = pread(Fd, Buffer.data() + done, Buffer.size() - done,
                                static_cast<off_t>(Lba * SectorSize + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      done += static_cast<size_t>(got);
    }
    return true;
  };
  return FindTableSectors(Scheme == "gpt" ? TableScheme::Gpt : TableScheme::Mbr, SectorSize,
                          count, read);
}

// The table's sector range for a partition's Overlap: sector 0 is "the
// partition table", any other names its part and place; an extended boot
// record names the logical partition it describes when there is one.
std::string TableOverlap(const TableSectorRange& Range, uint32_t SectorSize,
                         const std::vector<DiskPartition>& Partitions) {
  if (Range.Kind == TableSectorKind::MasterBootRecord) return "the partition table";
  if (Range.Kind == TableSectorKind::ExtendedBootRecord && Range.Describes != 0) {
    for (const DiskPartition& partition : Partitions)
      if (!partition.Container && partition.Offset / SectorSize == Range.Describes &&
          partition.Offset % SectorSize == 0)
        return "the partition table's extended boot record of partition " +
               std::to_string(partition.Number) + " at sector " + std::to_string(Range.First);
  }
  return "the partition table's " + DescribeTableRange(Range);
}

// Marks the partitions that share bytes with a sector of the table or with
// another partition. An extended partition holds its logical ones and its
// chain of records, and is no partition of its own here. When an extended
// partition's chain could not be followed to its end, its records may lie
// in any logical partition, so none of them is written.
void FindOverlaps(std::vector<DiskPartition>& Partitions, const TableSectors& Table,
                  uint32_t SectorSize, bool Dos) {
  for (DiskPartition& partition : Partitions) {
    if (partition.Container || partition.Length == 0) continue;
    for (const TableSectorRange& range : Table.Ranges) {
      const DiskPartition sectors{.Offset = range.First * SectorSize,
                                  .Length = range.Count * SectorSize};
      if (Intersect(partition, sectors)) {
        partition.Overlap = TableOverlap(range, SectorSize, Partitions);
        break;
      }
    }
    if (!partition.Overlap.empty()) continue;
    if (Dos && Table.ChainCut && partition.Number >= 5) {
      partition.Overlap =
          "the partition table's chain of extended boot records, which could not be followed "
          "to its end (" + Table.Damage + ")";
      continue;
    }
    for (const DiskPartition& other : Partitions) {
      if (&other == &partition || other.Container || other.Length == 0) continue;
      if (Intersect(partition, other)) {
        partition.Overlap = "partition " + std::to_string(other.Number);
        break;
      }
    }
  }
}

uint32_t ReadLayout(const std::string& Path, PartitionLayout& Layout, uint32_t Probed) {
  struct stat info {};
  if (stat(Path.c_str(), &info) != 0) return WinErrorFromErrno(errno);
  if (!S_ISREG(info.st_mode) && !S_ISBLK(info.st_mode)) return WinError::InvalidParameter;
  ReadOnlyFd fd(Path);
  if (fd.Get() < 0) return WinErrorFromErrno(errno);
  UniqueProbe probe(blkid_new_probe());
  if (!probe || blkid_probe_set_device(probe.get(), fd.Get(), 0, 0) != 0)
    return WinError::NotReady;
  Layout.DiskSize = static_cast<uint64_t>(std::max<blkid_loff_t>(blkid_probe_get_size(probe.get()), 0));
  // A file system at the first byte is a volume as a whole, whatever
  // partition table its boot sector resembles.
  std::string type, label, version;
  const uint32_t whole = ProbeSuperblock(probe.get(), type, label, version);
  if (whole == WinError::Success) return WinError::UnrecognizedVolume;
  if (whole != WinError::UnrecognizedVolume) return whole;
  blkid_probe_reset_superblocks_filter(probe.get());
  blkid_probe_enable_superblocks(probe.get(), 0);
  blkid_probe_enable_partitions(probe.get(), 1);
  blkid_probe_set_partitions_flags(probe.get(), BLKID_PARTS_ENTRY_DETAILS);
  if (blkid_do_fullprobe(probe.get()) < 0) return WinError::NotReady;
  blkid_partlist list = blkid_probe_get_partitions(probe.get());
  blkid_parttable table = list != nullptr ? blkid_partlist_get_table(list) : nullptr;
  if (table == nullptr) return WinError::UnrecognizedVolume;
  if (const char* scheme = blkid_parttable_get_type(table)) Layout.Scheme = scheme;
  const int count = blkid_partlist_numof_partitions(list);
  for (int i = 0; i < count; i++) {
    blkid_partition entry = blkid_partlist_get_partition(list, i);
    if (entry == nullptr) continue;
    DiskPartition partition = EntryOf(entry, Layout.DiskSize);
    if (Probed == EveryPartition || Probed == partition.Number)
      ProbeInside(fd.Get(), Layout.DiskSize, partition);
    Layout.Partitions.push_back(std::move(partition));
  }
  // The disk's logical sector size: GPT places and MBR entries count in it.
  const uint32_t sectorSize = std::max(blkid_probe_get_sectorsize(probe.get()), 512u);
  FindOverlaps(Layout.Partitions,
               ReadTableSectors(fd.Get(), Layout.Scheme, sectorSize, Layout.DiskSize), sectorSize,
               Layout.Scheme == "dos");
  return WinError::Success;
}

std::string SizeText(uint64_t Bytes) {
  constexpr const char* Units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
  size_t unit = 0;
  double value = static_cast<double>(Bytes);
  while (value >= 1024 && unit + 1 < std::size(Units)) {
    value /= 1024;
    unit++;
  }
  char text[32];
  if (unit == 0)
    std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(Bytes));
  else
    std::snprintf(text, sizeof text, value < 10 ? "%.1f %s" : "%.0f %s", value, Units[unit]);
  return text;
}

std::string OverlapSentence(const std::string& Path, const DiskPartition& Partition) {
  return "Partition " + std::to_string(Partition.Number) + " of " + Path + " overlaps " +
         Partition.Overlap +
         " (a damaged or hand-made table); writing it could destroy the other, so nothing is "
         "written there.";
}

std::string PastEndSentence(const std::string& Path, const DiskPartition& Partition,
                            uint64_t DiskSize) {
  return "Partition " + std::to_string(Partition.Number) + " of " + Path +
         " reaches past the end of the disk: its table entry ends at byte " +
         std::to_string(EndOf(Partition)) + ", the disk has " +
         std::to_string(DiskSize) +
         " bytes (a truncated image or a wrong entry). Nothing is read or written there.";
}

std::string ContainerSentence(const std::string& Path, uint32_t Number) {
  return PartitionSourceName(Path, Number) +
         " is an extended partition; its logical partitions are numbered from 5.";
}

// Whether partition Number of a layout read from Path (Read: how the read
// went) names a place a volume can be: FileNotFound when there is no table
// or no such partition, InvalidParameter for an extended partition or an
// entry past the end of the disk or overlapping; the read's error when it
// failed. Found is the partition when Success.
uint32_t CheckPlace(const std::string& Path, uint32_t Number, uint32_t Read,
                    const PartitionLayout& Layout, const DiskPartition*& Found, std::string& Why) {
  Found = nullptr;
  if (Read == WinError::UnrecognizedVolume) {
    Why = Path + " holds no partition table, so it has no partition " + std::to_string(Number) +
          ".";
    return WinError::FileNotFound;
  }
  if (Read != WinError::Success) {
    Why = "Cannot read the partition table of " + Path + ".";
    return Read;
  }
  const DiskPartition* partition = Layout.Find(Number);
  if (partition == nullptr) {
    Why = Path + " has no partition " + std::to_string(Number) + ".";
    return WinError::FileNotFound;
  }
  if (partition->Container)
    Why = ContainerSentence(Path, Number);
  else if (partition->PastEnd)
    Why = PastEndSentence(Path, *partition, Layout.DiskSize);
  else if (!partition->Overlap.empty())
    Why = OverlapSentence(Path, *partition);
  else
    Found = partition;
  return Found != nullptr ? WinError::Success : WinError::InvalidParameter;
}

}  // namespace

const DiskPartition* PartitionLayout::Find(uint32_t Number) const {
  for (const DiskPartition& partition : Partitions)
    if (partition.Number == Number) return &partition;
  return nullptr;
}

uint32_t ReadPartitionLayout(const std::string& Path, PartitionLayout& Layout, uint32_t Probed) {
  Layout = PartitionLayout{};
  try {
    const uint32_t result = ReadLayout(Path, Layout, Probed);
    if (result != WinError::Success) Layout = PartitionLayout{};
    return result;
  } catch (const std::bad_alloc&) {
    Layout = PartitionLayout{};
    return WinError::NotEnoughMemory;
  }
}

bool IsDefragmentablePartition(const DiskPartition& Partition) {
  return !Partition.Container && !Partition.PastEnd && Partition.Overlap.empty() &&
         IsDefragmentableType(Partition.FileSystem);
}

std::string DescribePartition(const DiskPartition& Partition) {
  std::string what;
  if (Partition.Container)
    what = "extended partition";
  else if (!Partition.FileSystem.empty())
    what = Partition.FileSystem;
  else if (!Partition.TypeName.empty())
    what = Partition.TypeName + " (" + Partition.Type + ")";
  else
    what = "type " + Partition.Type;
  if (!Partition.Name.empty()) what += " \"" + Partition.Name + "\"";
  what += ", " + SizeText(Partition.Length);
  if (Partition.PastEnd) what += ", reaches past the end of the disk";
  if (!Partition.Overlap.empty()) what += ", overlaps " + Partition.Overlap;
  return what;
}

std::string ListPartitions(const std::string& Path, const PartitionLayout& Layout) {
  std::string text;
  for (const DiskPartition& partition : Layout.Partitions)
    text += (text.empty() ? "" : "; ") + PartitionSourceName(Path, partition.Number) + " " +
            DescribePartition(partition);
  return text;
}

uint32_t FindPartitionVolume(const std::string& Path, uint32_t Number, DiskPartition& Partition,
                             std::string& Why) {
  Why.clear();
  try {
    PartitionLayout layout;
    const uint32_t read = ReadPartitionLayout(Path, layout, Number);
    const DiskPartition* found = nullptr;
    if (const uint32_t result = CheckPlace(Path, Number, read, layout, found, Why)) return result;
    if (!IsDefragmentablePartition(*found)) {
      const std::string source = PartitionSourceName(Path, Number);
      Why = found->FileSystem.empty()
                ? source + " holds no FAT or NTFS file system (" + DescribePartition(*found) + ")."
                : source + " holds " + found->FileSystem + ", which Korvane does not defragment.";
      return WinError::UnrecognizedVolume;
    }
    Partition = *found;
    return WinError::Success;
  } catch (const std::bad_alloc&) {
    Why.clear();
    return WinError::NotEnoughMemory;
  }
}

std::string WhyNoPartitionVolume(const std::string& Path, uint32_t Number) {
  DiskPartition partition;
  std::string why;
  FindPartitionVolume(Path, Number, partition, why);
  return why;
}

void SetPartitionEntry(DriveTable& Table, wchar_t Letter, const DiskPartition& Partition) {
  Table.SetDescription(Letter, Partition.FileSystem, Partition.Label);
  Table.SetPartitionPlace(Letter, Partition.Offset, Partition.Length);
}

uint32_t PartitionIo::Read(uint64_t Offset, std::span<uint8_t> Buffer) {
  if (!InRange(Offset, Buffer.size())) return WinError::HandleEof;
  return m_Whole->Read(m_Offset + Offset, Buffer);
}

uint32_t PartitionIo::Write(uint64_t Offset, std::span<const uint8_t> Buffer) {
  if (!m_Whole->Writable()) return WinError::WriteProtect;
  if (!InRange(Offset, Buffer.size())) return WinError::HandleEof;
  return m_Whole->Write(m_Offset + Offset, Buffer);
}

uint32_t OpenPartition(const std::string& Path, uint32_t Number, SourceAccess Access,
                       std::unique_ptr<SectorIo>& Io, std::string& Why) {
  Io.reset();
  Why.clear();
  try {
    std::unique_ptr<SectorIo> whole;
    if (const uint32_t result = OpenSource(Path, Access, whole, Why)) return result;
    // The table is read once the source is held, so that the window follows
    // the table as it is now, not as it was when the volume was listed. What
    // the partition holds is the backend's to find.
    PartitionLayout layout;
    const uint32_t read = ReadPartitionLayout(Path, layout, NoPartition);
    const DiskPartition* partition = nullptr;
    if (const uint32_t result = CheckPlace(Path, Number, read, layout, partition, Why))
      return result;
    // The disk's size as the open source has it: the window must fit in it.
    const uint64_t size = whole->Size();
    if (partition->Offset > size || partition->Length > size - partition->Offset ||
        partition->Length == 0) {
      Why = PastEndSentence(Path, *partition, size);
      return WinError::InvalidParameter;
    }
    Io = std::make_unique<PartitionIo>(std::move(whole), partition->Offset, partition->Length);
    return WinError::Success;
  } catch (const std::bad_alloc&) {
    Io.reset();
    Why.clear();
    return WinError::NotEnoughMemory;
  }
}

uint32_t OpenVolumeSource(const std::string& Source, SourceAccess Access,
                          std::unique_ptr<SectorIo>& Io, std::string& Why) {
  std::string path;
  uint32_t number = 0;
  if (SplitPartitionSource(Source, path, number))
    return OpenPartition(path, number, Access, Io, Why);
  return OpenSource(Source, Access, Io, Why);
}
