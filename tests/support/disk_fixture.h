// Whole-disk images for tests: a partition table laid out by sfdisk at test
// time, its partitions filled with the FAT and NTFS volumes the other
// fixtures make, as a card copied with dd or a virtual machine's disk holds
// them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/fat_fixture.h"
#include "tests/support/partition_table_writer.h"

// A volume inside a test disk.
struct DiskVolume {
  uint32_t Number = 0;     // its partition number, as Linux numbers them
  uint64_t Offset = 0;     // bytes from the start of the disk
  uint64_t Length = 0;     // bytes
  std::string FileSystem;  // "vfat" or "ntfs"
  // The files a test compares before and after a run: DOS paths ("/BIG.BIN")
  // on FAT, NTFS paths ("/Big/a.bin", "/Docs/notes.txt:summary") on NTFS.
  std::vector<std::string> Files;
};

struct TestDisk {
  std::string Path;  // "" when a tool failed
  std::vector<DiskVolume> Volumes;
};

// A volume of a disk and the image file that fills it.
struct DiskFill {
  DiskVolume Volume;
  std::string Image;
};
// A sfdisk line for a partition at StartMiB of SizeMiB with this type ("c",
// "83", a GPT type GUID).
std::string SfdiskEntry(uint64_t StartMiB, uint64_t SizeMiB, const std::string& Type);
// A sparse disk image of SizeMiB whose table sfdisk writes from Script
// ("label: dos\n" and its entries), each fill copied in at its volume's
// offset (whole MiB). Volumes lists the fills; Path is "" on failure.
TestDisk AssembleDisk(const ScratchDir& Dir, const std::string& Name, uint64_t SizeMiB,
                      const std::string& Script, const std::vector<DiskFill>& Fills);
// A volume at StartMiB of SizeMiB, for a fill.
DiskVolume VolumeAt(uint32_t Number, uint64_t StartMiB, uint64_t SizeMiB,
                    const std::string& FileSystem, std::vector<std::string> Files = {});

// A sparse disk image of SizeMiB whose table Table wrote byte by byte (for
// a damaged table sfdisk does not lay out): the fills are copied in first,
// the table's sectors last, so that a sector of the table inside a fill's
// range holds the table. Path is "" on failure.
TestDisk AssembleWrittenDisk(const ScratchDir& Dir, const std::string& Name, uint64_t SizeMiB,
                             const TableWriter& Table, const std::vector<DiskFill>& Fills);

// Damaged tables that Linux still reads, 12 MiB each, where one FAT16
// partition covers a sector of the table (Volumes[0], the fragmented FAT16
// volume) and another does not (Volumes[1], 4 MiB):
// - MBR whose extended partition starts on the last sector (10239) of
//   partition 1 (1 MiB, 4 MiB), so that its first extended boot record, the
//   one of logical partition 5 (at 6 MiB), lies inside partition 1;
// - MBR whose logical partition 5 (2 MiB, 4 MiB) ends on the extended boot
//   record (sector 12287) of logical partition 6 (at 6 MiB);
// - GPT whose last usable sector is the last sector, with partition 1 at
//   1 MiB (4 MiB) and partition 2 from 5 MiB to the end (7 MiB, the
//   fragmented volume), over the backup entries and header.
TestDisk MakeEbrOnFirstPartitionDisk(const ScratchDir& Dir);
TestDisk MakeLogicalOverNextEbrDisk(const ScratchDir& Dir);
TestDisk MakeGptToTheLastSectorDisk(const ScratchDir& Dir);

// MBR with one FAT32 partition at 1 MiB (type 0x0c), as on an SD card: the
// fragmented FAT32 volume of the FAT fixture.
TestDisk MakeCardDisk(const ScratchDir& Dir);
// MBR with a FAT16 primary partition (1, the fragmented FAT16 volume) and
// an extended partition (2) holding one logical NTFS partition (5, the
// fragmented NTFS volume).
TestDisk MakeDualBootDisk(const ScratchDir& Dir);
// GPT laid out as Windows lays out its disk: a 100 MiB FAT32 EFI system
// partition (1), a 16 MiB Microsoft reserved partition without a file
// system (2), the NTFS system partition (3, the fragmented NTFS volume) and
// an 8 MiB NTFS recovery partition at the end (4).
TestDisk MakeWindowsDisk(const ScratchDir& Dir);

// MBR with two FAT partitions and a Linux one between them, 11 MiB: 1 the
// fragmented FAT16 volume (4 MiB at 1 MiB), 2 an ext4 file system (4 MiB,
// type 0x83), 3 the fragmented FAT12 volume (1 MiB at 9 MiB). Volumes lists
// partitions 1 and 3.
TestDisk MakeMixedDisk(const ScratchDir& Dir);

// SHA-256 digests of a file's bytes before Offset and from Offset+Length on:
// what a run on that range must leave alone.
std::string DigestOutside(const std::string& Path, uint64_t Offset, uint64_t Length);
// Copies Length bytes at Offset of a disk into a file of their own (the
// partition, for the checkers that read a bare volume); false on failure.
bool ExtractRange(const std::string& Disk, uint64_t Offset, uint64_t Length,
                  const std::string& To);
