// Turns a planned demo volume into bytes: the reserved sectors, both FATs,
// the directories and the files, each written where the plan put it.
#include "demo/demo_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/fat_layout.h"
#include "base/little_endian.h"
#include "base/win_errors.h"

namespace Demo {
namespace {

using namespace FatLayout;

// Sector 7: the FSInfo copy sits as far behind the backup boot sector as the primary does behind
// sector 0.
constexpr uint64_t BackupFsInfoSectorNumber = BackupBootSectorNumber + FsInfoSectorNumber;
constexpr uint64_t FatEntryBytes = Fat32EntryBytes;

// Boot sector values.
constexpr uint8_t JumpDisplacement = 0x58;  // to the boot code right after the parameters
// A short jump counts from the end of its own two bytes, so 2 + 0x58 lands on offset 0x5A, where
// the boot code must begin.
static_assert(offsetof(Fat32BootSector, BootCode) == 2 + JumpDisplacement);
// int 18h (no bootable disk: try the next device), then wait forever.
constexpr std::array<uint8_t, 4> BootCode = {0xCD, 0x18, 0xEB, 0xFE};
constexpr char OemName[] = "KORVANE ";
// Used twice, in the boot sector and as the name of the root's volume entry, so it must be exactly
// 11 characters.
constexpr char VolumeLabel[] = "KORVANEDEMO";
constexpr char FileSystemType[] = "FAT32   ";
constexpr uint16_t SectorsPerTrack = 32;
constexpr uint16_t NumberOfHeads = 64;
constexpr uint8_t DriveNumberHardDisk = 0x80;

// FAT entries 0 and 1, and the end of a chain.
constexpr uint32_t FatEntryZero = 0x0FFFFF00 | MediaFixedDisk;
constexpr uint32_t FatEntryOne = 0x0FFFFFFF;  // clean unmount, no disk errors
constexpr uint32_t FatEndOfChain = Fat32EndOfChainMark;

// Every time stamp: 2024-03-15 10:30:00.
constexpr uint16_t FixedDosDate = DosDate(2024, 3, 15);
constexpr uint16_t FixedDosTime = DosTime(10, 30, 0);

// A text field of exactly its width, without the literal's NUL.
template <size_t Width, size_t Length>
void CopyText(char (&Field)[Width], const char (&Text)[Length]) {
  // Length counts the literal's NUL, so a text of the wrong width fails to compile instead of
  // shifting or cutting the field.
  static_assert(Length == Width + 1);
  std::memcpy(Field, Text, Width);
}

ShortName NameOf(const char (&Text)[ShortNameLength + 1]) {
  ShortName name;
  std::copy(Text, Text + ShortNameLength, name.begin());
  return name;
}

// ---------------------------------------------------------------------------
// Reserved sectors and the FAT.

std::vector<uint8_t> BootSector(const Volume& Vol) {
  const Geometry& geo = Vol.Geo;
  Fat32BootSector boot{};
  BiosParameterBlock& bpb = boot.Bpb;
  bpb.Jump[0] = JumpShort;
  bpb.Jump[1] = JumpDisplacement;
  bpb.Jump[2] = JumpNop;
  CopyText(bpb.OemName, OemName);
  bpb.BytesPerSector = static_cast<uint16_t>(BytesPerSector);
  // The field is one byte wide, so the plan has to keep the cluster size within it.
  bpb.SectorsPerCluster = static_cast<uint8_t>(geo.SectorsPerCluster);
  bpb.ReservedSectors = static_cast<uint16_t>(ReservedSectors);
  bpb.NumberOfFats = static_cast<uint8_t>(NumberOfFats);
  bpb.MediaType = MediaFixedDisk;
  bpb.SectorsPerTrack = SectorsPerTrack;
  bpb.NumberOfHeads = NumberOfHeads;
  bpb.TotalSectors32 = static_cast<uint32_t>(geo.TotalSectors);
  boot.Fat32.SectorsPerFat32 = static_cast<uint32_t>(geo.FatSectors);
  boot.Fat32.RootCluster = RootCluster;
  boot.Fat32.FsInfoSector = static_cast<uint16_t>(FsInfoSectorNumber);
  boot.Fat32.BackupBootSector = static_cast<uint16_t>(BackupBootSectorNumber);
  boot.Ext.DriveNumber = DriveNumberHardDisk;
  boot.Ext.BootSignature = ExtendedBootSignature;
  // Derived from the seed, so planning with the same seed gives the same serial number.
  boot.Ext.VolumeId = VolumeId(Vol.Seed);
  CopyText(boot.Ext.VolumeLabel, VolumeLabel);
  CopyText(boot.Ext.FileSystemType, FileSystemType);
  std::copy(BootCode.begin(), BootCode.end(), boot.BootCode);
  boot.Signature = BootSignature;
  std::vector<uint8_t> sector(BytesPerSector, 0);
  StoreStruct(sector.data(), boot);
  return sector;
}

// The free count, and as next-free hint the cluster after the last one
// allocated (where new files would continue the layout).
std::vector<uint8_t> FsInfo(const Volume& Vol) {
  uint64_t highest = RootCluster;
  // Every chain is searched in full, because the last cluster of a fragmented chain need not be
  // its highest.
  for (const Node& item : Vol.Nodes)
    for (uint32_t cluster : item.Chain) highest = std::max<uint64_t>(highest, cluster);
  // One past the last valid cluster number: 1000 clusters are numbered 2 to 1001, so end is 1002.
  const uint64_t end = Vol.Geo.Clusters + FirstDataCluster;
  FsInfoSector info{};
  info.LeadSignature = FsInfoLeadSignature;
  info.StructSignature = FsInfoStructSignature;
  info.FreeCount = static_cast<uint32_t>(Vol.Geo.Clusters - UsedClusters(Vol));
  // With end at 1002, a highest cluster of 1000 gives the hint 1001; a highest of 1001 leaves no
  // cluster to name, so the hint is marked unknown.
  info.NextFree = highest + 1 < end ? static_cast<uint32_t>(highest + 1) : FsInfoUnknown;
  info.TrailSignature = FsInfoTrailSignature;
  std::vector<uint8_t> sector(BytesPerSector, 0);
  StoreStruct(sector.data(), info);
  return sector;
}

// Builds one table, which WriteReserved stores twice. Entries that no chain touches stay zero,
// which marks their clusters free. FatSectors must cover every planned cluster number, since the
// stores are not bounds-checked.
std::vector<uint8_t> FatTable(const Volume& Vol) {
  std::vector<uint8_t> fat(Vol.Geo.FatSectors * BytesPerSector, 0);
  StoreLe32(fat.data(), FatEntryZero);
  StoreLe32(fat.data() + FatEntryBytes, FatEntryOne);
  for (const Node& item : Vol.Nodes) {
    for (size_t i = 0; i < item.Chain.size(); i++) {
      // Each entry names the next cluster of its chain: for 5, 6, 9, entry 5 holds 6, entry 6
      // holds 9 and entry 9 the end mark.
      const uint32_t next = i + 1 < item.Chain.size() ? item.Chain[i + 1] : FatEndOfChain;
      StoreLe32(fat.data() + item.Chain[i] * FatEntryBytes, next);
    }
  }
  return fat;
}

// ---------------------------------------------------------------------------
// Directory entries.

uint32_t FirstCluster(const Node& Item) { return Item.Chain.empty() ? 0 : Item.Chain[0]; }

// Serves items, the dot entries and the volume label alike; callers pass cluster 0 where there is
// no chain to point at and size 0 for whatever is not a file.
void ShortEntry(uint8_t* Entry, const ShortName& Name, uint8_t Attributes, uint32_t Cluster,
                uint32_t Size) {
  DirectoryEntry entry{};
  std::copy(Name.begin(), Name.end(), entry.Name);
  entry.Attributes = Attributes;
  entry.CreationTime = FixedDosTime;
  entry.CreationDate = FixedDosDate;
  entry.LastAccessDate = FixedDosDate;
  // FAT32 splits the cluster number over two fields: 0x00012345 is stored as 0x0001 here and
  // 0x2345 in the low half.
  entry.FirstClusterHigh = static_cast<uint16_t>(Cluster >> 16);
  entry.WriteTime = FixedDosTime;
  entry.WriteDate = FixedDosDate;
  entry.FirstClusterLow = static_cast<uint16_t>(Cluster);
  entry.FileSize = Size;
  StoreStruct(Entry, entry);
}

// The long-name entries of Item, last part first, then its short entry.
// Names are ASCII, so each character widens to one UTF-16 unit.
uint8_t* ItemEntries(uint8_t* Entry, const Node& Item) {
  const size_t parts = LongNameEntries(Item);
  // Every long part carries this checksum of the short name, and readers drop parts that do not
  // match, so it must come from the same 11 bytes that ShortEntry writes below.
  const uint8_t checksum = ShortNameChecksum(Item.Short.data());
  // Counting down to 1 keeps the unsigned counter from wrapping, and a plain 8.3 name with 0 parts
  // skips the loop.
  for (size_t part = parts; part >= 1; part--, Entry += DirEntrySize) {
    LongNameEntry header{};
    // The flag goes on the highest part, which comes first on disk: three parts get the ordinals
    // 0x43, 0x02, 0x01.
    header.Ordinal = static_cast<uint8_t>(part | (part == parts ? LongLastPartFlag : 0));
    header.Attributes = AttributeLongName;
    header.Checksum = checksum;
    // Stored before the characters, because the header covers the whole entry and would overwrite
    // them with its empty name fields.
    StoreStruct(Entry, header);
    size_t index = (part - 1) * LongCharsPerPart;
    for (const CharacterRun& run : LongNameRuns) {
      for (size_t i = 0; i < run.Count; i++, index++) {
        // A name of 15 characters puts its last two into part 2, then one end mark and ten padding
        // units. A name of exactly 13 fills its part and gets no end mark.
        const uint16_t unit = index < Item.LongName.size()
                                  ? static_cast<uint8_t>(Item.LongName[index])
                              : index == Item.LongName.size() ? LongNameEnd
                                                              : LongNamePadding;
        StoreLe16(Entry + run.Offset + 2 * i, unit);
      }
    }
  }
  const uint8_t attributes = Item.Directory ? AttributeDirectory : AttributeArchive;
  // A directory's size field must be 0 on FAT; its Bytes count entries and only serve the plan.
  ShortEntry(Entry, Item.Short, attributes, FirstCluster(Item),
             static_cast<uint32_t>(Item.Directory ? 0 : Item.Bytes));
  return Entry + DirEntrySize;
}

std::vector<uint8_t> DirectoryContent(const Volume& Vol, uint32_t Dir) {
  const Node& dir = Vol.Nodes[Dir];
  // Zero-filled because a zero first name byte ends the listing. The chain must be long enough for
  // all entries, as the pointer advances without a check.
  std::vector<uint8_t> bytes(dir.Chain.size() * Vol.Geo.BytesPerCluster, 0);
  uint8_t* entry = bytes.data();
  // The root starts with the volume label and has no dot entries; every other folder starts with
  // "." and "..".
  if (Dir == 0) {
    ShortEntry(entry, NameOf(VolumeLabel), AttributeVolumeId, 0, 0);
    entry += DirEntrySize;
  } else {
    ShortEntry(entry, NameOf(DotName), AttributeDirectory, FirstCluster(dir), 0);
    // ".." of a folder in the root points at cluster 0, not at RootClus.
    const uint32_t parent = dir.Parent == 0 ? 0 : FirstCluster(Vol.Nodes[dir.Parent]);
    ShortEntry(entry + DirEntrySize, NameOf(DotDotName), AttributeDirectory, parent, 0);
    entry += 2 * DirEntrySize;
  }
  for (uint32_t child : dir.Children) entry = ItemEntries(entry, Vol.Nodes[child]);
  return bytes;
}

// ---------------------------------------------------------------------------
// Writing.

uint32_t ErrnoCode(int Error) {
  switch (Error) {
    case ENOENT:
    case ENOTDIR: return WinError::PathNotFound;
    case ENOSPC:
    case EFBIG:
    case EDQUOT: return WinError::DiskFull;
    case EROFS: return WinError::WriteProtect;
    case ENOMEM: return WinError::NotEnoughMemory;
    case ENAMETOOLONG: return WinError::InvalidName;
    default: return WinError::AccessDenied;
  }
}

// A temporary file next to the target, removed unless committed.
class TempImage {
 public:
  // Sharing the target's folder keeps both names on one file system, which rename needs.
  explicit TempImage(const std::string& Target) : m_target(Target), m_path(Target + ".XXXXXX") {}
  ~TempImage() {
    if (m_fd >= 0) close(m_fd);
    // Without m_created, a failed mkstemp would lead to unlinking a name this object never made.
    if (!m_committed && m_created) unlink(m_path.c_str());
  }
  TempImage(const TempImage&) = delete;
  TempImage& operator=(const TempImage&) = delete;

  uint32_t Create(uint64_t Size, std::string& Why) {
    // mkstemp replaces the X's inside m_path, so later calls use the real name.
    m_fd = mkstemp(m_path.data());
    if (m_fd < 0 && (errno == ENOENT || errno == ENOTDIR)) {
      Why = "the folder for " + m_target + " does not exist";
      return WinError::PathNotFound;
    }
    if (m_fd < 0) return Failed("cannot create a file next to", Why);
    m_created = true;
    // mkstemp gives access to the owner alone, hence the new mode. Growing the file by ftruncate
    // makes everything not written later read as zero, including unused clusters and the slack
    // after file ends.
    if (fchmod(m_fd, 0644) != 0 || ftruncate(m_fd, static_cast<off_t>(Size)) != 0)
      return Failed("cannot size the image", Why);
    return WinError::Success;
  }

  // pwrite may store only part of the bytes, so the loop advances all three values until nothing
  // is left; an interrupted call is simply repeated.
  uint32_t Write(uint64_t Offset, const uint8_t* Bytes, size_t Length, std::string& Why) {
    while (Length > 0) {
      const ssize_t done = pwrite(m_fd, Bytes, Length, static_cast<off_t>(Offset));
      if (done < 0 && errno == EINTR) continue;
      if (done <= 0) return Failed("cannot write the image", Why);
      Bytes += done;
      Length -= static_cast<size_t>(done);
      Offset += static_cast<uint64_t>(done);
    }
    return WinError::Success;
  }

  uint32_t Commit(std::string& Why) {
    const int closed = close(m_fd);
    // Cleared before the result is checked, so the destructor cannot close the descriptor again
    // even when close failed.
    m_fd = -1;
    // close can report a write error that was delayed, so the target is replaced only after it
    // succeeds.
    if (closed != 0) return Failed("cannot write the image", Why);
    if (rename(m_path.c_str(), m_target.c_str()) != 0) return Failed("cannot replace", Why);
    m_committed = true;
    return WinError::Success;
  }

 private:
  uint32_t Failed(const char* What, std::string& Why) {
    // Saved first, because building the message may change errno.
    const int error = errno;
    Why = std::string(What) + " " + m_target + ": " + strerror(error);
    return ErrnoCode(error);
  }

  std::string m_target;
  std::string m_path;
  int m_fd = -1;
  bool m_created = false;
  bool m_committed = false;
};

uint64_t ClusterOffset(const Geometry& Geo, uint32_t Cluster) {
  // Cluster 2 is the first in the data area: with data from sector 1000 and 8 sectors per cluster,
  // cluster 5 starts at sector 1000 + 3 * 8 = 1024.
  return (Geo.FirstDataSector + (uint64_t{Cluster} - FirstDataCluster) * Geo.SectorsPerCluster) *
         BytesPerSector;
}

// Writes Bytes along Chain, one write per run of consecutive clusters.
uint32_t WriteChain(TempImage& Image, const Geometry& Geo, const std::vector<uint32_t>& Chain,
                    const std::vector<uint8_t>& Bytes, std::string& Why) {
  // start and end are positions in the chain, not cluster numbers: the chain 5, 6, 9 gives one
  // write for 5 and 6 and another for 9.
  size_t start = 0;
  while (start < Chain.size()) {
    size_t end = start + 1;
    while (end < Chain.size() && Chain[end] == Chain[end - 1] + 1) end++;
    const uint64_t from = start * Geo.BytesPerCluster;
    // Cuts the last run at the end of the data: 5000 bytes in two adjoining 4096-byte clusters are
    // one write of 5000. Bytes must reach into the chain's last cluster, or the subtraction would
    // wrap.
    const uint64_t length = std::min<uint64_t>(Bytes.size(), end * Geo.BytesPerCluster) - from;
    const uint32_t code =
        Image.Write(ClusterOffset(Geo, Chain[start]), Bytes.data() + from, length, Why);
    if (code != WinError::Success) return code;
    start = end;
  }
  return WinError::Success;
}

uint32_t WriteReserved(TempImage& Image, const Volume& Vol, std::string& Why) {
  const std::vector<uint8_t> boot = BootSector(Vol);
  const std::vector<uint8_t> info = FsInfo(Vol);
  const std::vector<uint8_t> fat = FatTable(Vol);
  // The pieces refer to the three vectors above, so each pair of copies on disk comes from the
  // same bytes.
  const struct {
    uint64_t Sector;
    const std::vector<uint8_t>& Bytes;
  } pieces[] = {{0, boot},
                {FsInfoSectorNumber, info},
                {BackupBootSectorNumber, boot},
                {BackupFsInfoSectorNumber, info},
                {ReservedSectors, fat},
                {ReservedSectors + Vol.Geo.FatSectors, fat}};
  for (const auto& piece : pieces) {
    const uint32_t code =
        Image.Write(piece.Sector * BytesPerSector, piece.Bytes.data(), piece.Bytes.size(), Why);
    if (code != WinError::Success) return code;
  }
  return WinError::Success;
}

uint32_t WriteItems(TempImage& Image, const Volume& Vol, std::string& Why) {
  for (uint32_t i = 0; i < Vol.Nodes.size(); i++) {
    const Node& item = Vol.Nodes[i];
    // An empty file owns no cluster; its directory entry alone, with cluster 0 and size 0,
    // represents it.
    if (item.Chain.empty()) continue;
    std::vector<uint8_t> bytes;
    if (item.Directory) {
      bytes = DirectoryContent(Vol, i);
    } else {
      // Contents are generated again from the seed, the item's Number and its size, so the plan
      // holds no file data and only one item's bytes are in memory at a time.
      const std::string content = DemoFileContent(Vol.Seed, item.Number, item.Bytes);
      bytes.assign(content.begin(), content.end());
    }
    const uint32_t code = WriteChain(Image, Vol.Geo, item.Chain, bytes, Why);
    if (code != WinError::Success) return code;
  }
  return WinError::Success;
}

}  // namespace

uint32_t WriteVolume(const std::string& Path, uint64_t TotalBytes, const Volume& Vol,
                     std::string& Why) {
  TempImage image(Path);
  // Each step runs only if the one before succeeded. On any failure Commit is skipped or
  // incomplete, and the destructor of image removes the temporary file.
  uint32_t code = image.Create(TotalBytes, Why);
  if (code == WinError::Success) code = WriteReserved(image, Vol, Why);
  if (code == WinError::Success) code = WriteItems(image, Vol, Why);
  if (code == WinError::Success) code = image.Commit(Why);
  return code;
}

}  // namespace Demo
