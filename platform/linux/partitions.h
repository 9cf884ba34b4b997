// Disks with a partition table: a whole-disk image (the raw disk of a
// virtual machine, a card copied with dd) or a whole block device. Its
// partitions are read with libblkid's partition probing; each partition
// that holds FAT or NTFS is a volume of its own, named "PATH:N" in the
// drive table, and is read and written through a window that cannot reach
// outside the partition.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/drive_table.h"
#include "platform/linux/sector_io.h"

// One entry of a partition table.
struct DiskPartition {
  uint32_t Number = 0;     // as Linux numbers it: MBR 1 to 4 primary, 5 on logical; GPT entries
  uint64_t Offset = 0;     // bytes from the start of the disk
  uint64_t Length = 0;     // bytes
  std::string Type;        // the table's type: "0x0c" (MBR) or a GPT type GUID in lower case
  std::string TypeName;    // a readable name of a common type ("EFI system"); else empty
  std::string Name;        // the GPT partition name; empty on MBR
  bool Container = false;  // an MBR extended partition, which holds the logical ones
  bool PastEnd = false;    // the entry reaches beyond the end of the disk
  // What else it shares bytes with, by a damaged or hand-made table: "the
  // partition table" (it covers the first sector), a sector of the table
  // ("the partition table's extended boot record of partition 6 at sector
  // 12288", "the partition table's backup GPT header at sector 20479") or
  // "partition M"; empty when nothing. Writing it could then destroy the
  // other.
  std::string Overlap;
  // What libblkid finds inside: "vfat", "ntfs", "ext4", ...; empty when it
  // finds no file system (or an extended partition, which is not probed).
  std::string FileSystem;
  std::string Label;
  std::string Version;
};

struct PartitionLayout {
  std::string Scheme;  // "dos" or "gpt"
  uint64_t DiskSize = 0;
  std::vector<DiskPartition> Partitions;  // in table order
  const DiskPartition* Find(uint32_t Number) const;
};

// Which partitions ReadPartitionLayout probes for what they hold.
constexpr uint32_t EveryPartition = UINT32_MAX;
constexpr uint32_t NoPartition = 0;

// Reads the partition table of an image file or block device and probes
// what partition Probed holds (every one with EveryPartition, none with
// NoPartition; the others keep an empty FileSystem). Success with the
// layout; UnrecognizedVolume when it holds no partition table (a file
// system that starts at its first byte is no table, although a FAT boot
// sector looks like one); the error of opening or reading it otherwise.
uint32_t ReadPartitionLayout(const std::string& Path, PartitionLayout& Layout,
                             uint32_t Probed = EveryPartition);

// Whether Korvane defragments what the partition holds: FAT or NTFS, inside
// the disk, sharing no byte with the table or another partition.
bool IsDefragmentablePartition(const DiskPartition& Partition);

// What a partition is, for the lists: the file system inside, else the
// type's name, else the table's type code; with its size, such as
// "Microsoft reserved (e3c9e316-...), 16 MiB".
std::string DescribePartition(const DiskPartition& Partition);

// Every partition of a layout read from Path, for a sentence: "PATH:1 vfat,
// 100 MiB; PATH:2 Microsoft reserved (e3c9...), 16 MiB"; "" when none.
std::string ListPartitions(const std::string& Path, const PartitionLayout& Layout);

// Partition Number of Path when it holds FAT or NTFS inside the disk:
// Success with it, the table read once. Refused with a sentence in Why:
// FileNotFound (no table, no such partition), InvalidParameter (an extended
// partition, an entry that reaches past the end or overlaps another),
// UnrecognizedVolume (it holds something else), or the error of reading.
uint32_t FindPartitionVolume(const std::string& Path, uint32_t Number, DiskPartition& Partition,
                             std::string& Why);
// FindPartitionVolume's sentence alone: "" when the partition can be a volume.
std::string WhyNoPartitionVolume(const std::string& Path, uint32_t Number);

// Gives a table entry a partition's file system, label and place.
void SetPartitionEntry(DriveTable& Table, wchar_t Letter, const DiskPartition& Partition);

// A window onto a part of another source: Size() is the window's length and
// every read and write is checked against it before it reaches the source,
// so that nothing done through it can touch a byte outside.
class PartitionIo final : public SectorIo {
 public:
  PartitionIo(std::unique_ptr<SectorIo> Whole, uint64_t Offset, uint64_t Length)
      : m_Whole(std::move(Whole)), m_Offset(Offset), m_Length(Length) {}
  uint64_t Size() const override { return m_Length; }
  bool Writable() const override { return m_Whole->Writable(); }
  uint32_t Read(uint64_t Offset, std::span<uint8_t> Buffer) override;
  uint32_t Write(uint64_t Offset, std::span<const uint8_t> Buffer) override;
  uint32_t Flush() override { return m_Whole->Flush(); }
  bool WrittenElsewhere() const override { return m_Whole->WrittenElsewhere(); }

 private:
  bool InRange(uint64_t Offset, size_t Length) const {
    return Offset <= m_Length && Length <= m_Length - Offset;
  }
  std::unique_ptr<SectorIo> m_Whole;
  uint64_t m_Offset;
  uint64_t m_Length;
};

// Opens partition Number of the image or device at Path: the whole source
// through OpenSource, whose checks before writing cover the whole disk (a
// mount or holder of any of its partitions, or of a loop device bound to the
// image, refuses writing), then a PartitionIo onto the partition as the
// table says now. Refused with a sentence in Why, nothing written: no table
// or no such partition (FileNotFound), an extended partition, an entry
// that reaches past the end of the source or overlaps the table or another
// partition (InvalidParameter).
uint32_t OpenPartition(const std::string& Path, uint32_t Number, SourceAccess Access,
                       std::unique_ptr<SectorIo>& Io, std::string& Why);

// Opens the source of an offline volume of the drive table: "PATH:N" through
// OpenPartition, any other through OpenSource.
uint32_t OpenVolumeSource(const std::string& Source, SourceAccess Access,
                          std::unique_ptr<SectorIo>& Io, std::string& Why);
