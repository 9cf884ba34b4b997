// The NTFS scanner's volume work: recognises the volume from its boot
// sector, reads the MFT's own record and its bitmap, then every record in
// use in blocks of up to 256 KiB, and finally links the items to their
// parent directories.
#include "engine/scanners/ntfs_scanner.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "engine/engine_internal.h"
#include "engine/scanners/ntfs_internal.h"
#include "platform/platform.h"

using namespace NtfsLayout;
using namespace NtfsScanner;

namespace {

// Everything one scan keeps between its steps. The MFT's extents are the
// fragment lists of the $MFT items, owned by the tree.
struct NtfsScan {
  NtfsGeometry Geometry;
  std::unique_ptr<uint8_t[]> Block;
  std::unique_ptr<uint8_t[]> Bitmap;
  std::unique_ptr<Item*[]> InodeTable;
  // The items of the records after the MFT's own, until all are read.
  PendingItems Pending;
  Fragment* MftDataExtents = nullptr;
  uint64_t MftDataBytes = 0;
  Fragment* MftBitmapExtents = nullptr;
  uint64_t MftBitmapBytes = 0;
  uint64_t InodeCount = 0;
  // Inodes BlockFirst up to BlockLimit (exclusive) are in Block.
  uint64_t BlockFirst = 0;
  uint64_t BlockLimit = 0;
  // The walk over the MFT's data: the fragment that holds the current
  // block, its first VCN and the clusters of the real fragments before it.
  const Fragment* Extent = nullptr;
  uint64_t Vcn = 0;
  uint64_t RealVcn = 0;
};

bool KeepRunning(const EngineContext* Data) { return Data->Running == nullptr || IsRunning(Data); }

// Deletes the items read so far and answers 0: a failed scan leaves no
// partial tree behind.
int32_t DropTree(EngineContext* Data) {
  ReleaseItems(Data);
  return 0;
}

// Product of two counts, saturated at the largest value so that a corrupt
// size never wraps around to a small one.
uint64_t SaturatedProduct(uint64_t A, uint64_t B) {
  if (A != 0 && B > UINT64_MAX / A) return UINT64_MAX;
  return A * B;
}

bool IsInodeInUse(const NtfsScan& Scan, uint64_t Inode) {
  return (Scan.Bitmap[Inode / 8] & (1u << (Inode % 8))) != 0;
}

// ---------------------------------------------------------------------------
// The boot sector.

bool HasNtfsCookie(const BootSector& Boot) {
  return std::memcmp(Boot.OemId, OemId, sizeof Boot.OemId) == 0;
}

// A clusters-per-record value below 128 counts clusters; a larger one is a
// negative power of two (0xF6, -10, gives 1024 bytes). 0 for a value that
// gives no usable size.
uint64_t DecodeBytesPerMftRecord(uint32_t Value, uint64_t BytesPerCluster) {
  if (Value < RecordSizeIsPowerOfTwo) return Value * BytesPerCluster;
  if (Value >= RecordSizeExponentBase) return 0;
  uint32_t exponent = RecordSizeExponentBase - Value;
  return exponent < 64 ? uint64_t{1} << exponent : 0;
}

void DecodeGeometry(const BootSector& Boot, NtfsGeometry& Geometry) {
  Geometry.BytesPerSector = Boot.BytesPerSector;
  Geometry.SectorsPerCluster = Boot.SectorsPerCluster;
  Geometry.TotalSectors = Boot.TotalSectors;
  Geometry.MftStartLcn = Boot.MftStartLcn;
  Geometry.Mft2StartLcn = Boot.Mft2StartLcn;
  Geometry.BytesPerMftRecord =
      DecodeBytesPerMftRecord(Boot.ClustersPerMftRecord, BytesPerCluster(Geometry));
  Geometry.ClustersPerIndexRecord = Boot.ClustersPerIndexRecord;
}

// The geometry must allow the divisions and the record reads that follow.
bool IsGeometryUsable(EngineContext* Data, const NtfsGeometry& Geometry) {
  if (Geometry.BytesPerSector != 0 && Geometry.SectorsPerCluster != 0 &&
      Geometry.BytesPerMftRecord >= RecordHeaderSize &&
      Geometry.BytesPerMftRecord <= BlockBufferSize)
    return true;
  Report(Data, NtfsLevel::Warning, nullptr,
         L"Error: the boot sector's geometry is unusable (BytesPerSector=%I64u, "
         L"SectorsPerCluster=%I64u, BytesPerMftRecord=%I64u).",
         Geometry.BytesPerSector, Geometry.SectorsPerCluster, Geometry.BytesPerMftRecord);
  return false;
}

// The boot sector must not give the volume more clusters than the platform
// says the volume holds: after a truncated image or a damaged sector count,
// every size read from the volume would reach past its end. When the
// platform gives no size there is nothing to compare with.
bool FitsReportedSize(EngineContext* Data, const NtfsGeometry& Geometry) {
  const wchar_t* root = Data->MountPointDir != nullptr ? Data->MountPointDir : Data->MountPoint;
  uint64_t totalBytes = 0;
  uint64_t freeBytes = 0;
  if (root == nullptr ||
      Data->System->GetDiskFreeSpace(root, totalBytes, freeBytes) != WinError::Success)
    return true;
  const uint64_t clusters = Geometry.TotalSectors / Geometry.SectorsPerCluster;
  const uint64_t bytes = SaturatedProduct(clusters, BytesPerCluster(Geometry));
  if (bytes <= totalBytes) return true;
  Report(Data, NtfsLevel::Warning, nullptr,
         L"Error: the boot sector gives %I64u clusters of %I64u bytes (TotalSectors=%I64u), but "
         L"the volume holds only %I64u bytes; the image is truncated or the boot sector damaged.",
         clusters, BytesPerCluster(Geometry), Geometry.TotalSectors, totalBytes);
  return false;
}

void ReportBootSector(EngineContext* Data, const BootSector& Boot, const NtfsGeometry& Geometry) {
  constexpr int32_t level = NtfsLevel::Warning;
  Report(Data, NtfsLevel::Notice, nullptr, L"This is an NTFS disk.");
  Report(Data, level, nullptr, L"  Disk cookie: %I64X",
         LoadLe64(reinterpret_cast<const uint8_t*>(Boot.OemId)));
  Report(Data, level, nullptr, L"  BytesPerSector: %I64u", Geometry.BytesPerSector);
  Report(Data, level, nullptr, L"  TotalSectors: %I64u", Geometry.TotalSectors);
  Report(Data, level, nullptr, L"  SectorsPerCluster: %I64u", Geometry.SectorsPerCluster);
  Report(Data, level, nullptr, L"  SectorsPerTrack: %lu", uint32_t{Boot.SectorsPerTrack});
  Report(Data, level, nullptr, L"  NumberOfHeads: %lu", uint32_t{Boot.NumberOfHeads});
  Report(Data, level, nullptr, L"  MftStartLcn: %I64u", Geometry.MftStartLcn);
  Report(Data, level, nullptr, L"  Mft2StartLcn: %I64u", Geometry.Mft2StartLcn);
  Report(Data, level, nullptr, L"  BytesPerMftRecord: %I64u", Geometry.BytesPerMftRecord);
  Report(Data, level, nullptr, L"  ClustersPerIndexRecord: %I64u", Geometry.ClustersPerIndexRecord);
  Report(Data, level, nullptr, L"  MediaType: %X", uint32_t{Boot.MediaType});
  Report(Data, level, nullptr, L"  VolumeSerialNumber: %I64X", uint64_t{Boot.VolumeSerialNumber});
}

// Reads and decodes the boot sector into Scan.Geometry and sets the volume's
// figures. False (reported) when the volume is not NTFS or not usable.
bool ReadBootSector(EngineContext* Data, NtfsScan& Scan) {
  uint32_t error = ReadVolumeBytes(Data, 0, std::span<uint8_t>(Scan.Block.get(), BootSectorSize));
  if (error != WinError::Success) {
    std::wstring text = ErrorString(Data, error);
    Report(Data, NtfsLevel::Warning, nullptr, L"Error while reading bootblock: %s", text);
    return false;
  }
  const BootSector boot = LoadStruct<BootSector>(Scan.Block.get());
  if (!HasNtfsCookie(boot)) {
    Report(Data, NtfsLevel::Warning, nullptr, L"This is not an NTFS disk (different cookie).");
    return false;
  }
  Data->FileSystemKind = 1;
  NtfsGeometry& geometry = Scan.Geometry;
  DecodeGeometry(boot, geometry);
  if (!IsGeometryUsable(Data, geometry) || !FitsReportedSize(Data, geometry)) return false;
  Data->BytesPerCluster = BytesPerCluster(geometry);
  Data->TotalClusters = geometry.TotalSectors / geometry.SectorsPerCluster;
  ReportBootSector(Data, boot, geometry);
  Data->MftRecordsPerCluster = Data->BytesPerCluster / geometry.BytesPerMftRecord;
  return true;
}

// ---------------------------------------------------------------------------
// The MFT's own record and its bitmap.

// Reads inode 0, which describes the MFT itself, and takes the MFT's data
// and bitmap extents from it. False (reported) on failure.
bool ReadMftRecord(EngineContext* Data, NtfsScan& Scan) {
  const NtfsGeometry& geometry = Scan.Geometry;
  uint64_t recordSize = geometry.BytesPerMftRecord;
  uint64_t offset = geometry.MftStartLcn * BytesPerCluster(geometry);
  uint32_t error = ReadVolumeBytes(Data, offset, std::span<uint8_t>(Scan.Block.get(), recordSize));
  if (error != WinError::Success) {
    std::wstring text = ErrorString(Data, error);
    Report(Data, NtfsLevel::Warning, nullptr, L"Error while reading first MFT record: %s", text);
    return false;
  }
  if (ApplyUpdateSequence(geometry, Data, Scan.Block.get(), recordSize) == 0) return false;
  int32_t parsed =
      ParseFileRecord(Data, Scan.Block.get(), geometry, nullptr, MftRecord, 0, Scan.MftDataExtents,
                      Scan.MftDataBytes, Scan.MftBitmapExtents, Scan.MftBitmapBytes, recordSize);
  if (parsed == 0 || Scan.MftDataExtents == nullptr || Scan.MftDataBytes == 0 ||
      Scan.MftBitmapExtents == nullptr || Scan.MftBitmapBytes == 0) {
    Report(Data, NtfsLevel::Warning, nullptr, L"Fatal error, cannot process this disk.");
    return false;
  }
  Report(Data, NtfsLevel::Trace, nullptr, L"MftDataBytes = %I64u, MftBitmapBytes = %I64u",
         Scan.MftDataBytes, Scan.MftBitmapBytes);
  return true;
}

// Neither the MFT nor its bitmap can be bigger than the volume; a record 0
// that says so is corrupt, and its sizes must not decide what is allocated.
bool MftFitsVolume(EngineContext* Data, const NtfsScan& Scan, uint64_t BitmapBufferSize) {
  uint64_t volumeBytes = SaturatedProduct(Scan.Geometry.TotalSectors, Scan.Geometry.BytesPerSector);
  if (Scan.MftDataBytes <= volumeBytes && BitmapBufferSize <= volumeBytes) return true;
  Report(Data, NtfsLevel::Warning, nullptr,
         L"Error: the MFT (%I64u bytes, bitmap %I64u bytes) is bigger than the volume, the MFT "
         L"may be corrupt.",
         Scan.MftDataBytes, BitmapBufferSize);
  return false;
}

// Bytes of the bitmap's real fragments, the first counting from VCN 0, but
// no fewer than the bitmap's data size.
uint64_t BitmapBufferSize(const NtfsScan& Scan) {
  uint64_t clusterBytes = BytesPerCluster(Scan.Geometry);
  uint64_t size = 0;
  ForEachRealExtent(Scan.MftBitmapExtents, [&](const RealExtent& extent) {
    uint64_t bytes = SaturatedProduct(extent.Length, clusterBytes);
    size = bytes > UINT64_MAX - size ? UINT64_MAX : size + bytes;
    return true;
  });
  return std::max(size, Scan.MftBitmapBytes);
}

// Reads the real fragments of the MFT's bitmap one after the other into
// Scan.Bitmap. False (reported) when one cannot be read.
bool ReadBitmapExtents(EngineContext* Data, NtfsScan& Scan) {
  uint64_t clusterBytes = BytesPerCluster(Scan.Geometry);
  return ForEachRealExtent(Scan.MftBitmapExtents, [&](const RealExtent& extent) {
    const uint64_t length = extent.Length;
    Report(Data, NtfsLevel::Trace, nullptr, NtfsText::ExtentTrace, extent.Lcn, extent.RealBefore,
           length);
    Report(Data, NtfsLevel::Trace, nullptr,
           L"    Reading %I64u clusters (%I64u bytes) from LCN=%I64u", length,
           length * clusterBytes, extent.Lcn);
    std::span<uint8_t> target(Scan.Bitmap.get() + extent.RealBefore * clusterBytes,
                              length * clusterBytes);
    uint32_t error = ReadVolumeBytes(Data, extent.Lcn * clusterBytes, target);
    if (error == WinError::Success) return true;
    std::wstring text = ErrorString(Data, error);
    Report(Data, NtfsLevel::Warning, nullptr, L"  %s", text);
    return false;
  });
}

bool ReadMftBitmap(EngineContext* Data, NtfsScan& Scan) {
  Report(Data, NtfsLevel::Trace, nullptr, L"Reading $MFT::$BITMAP into memory");
  uint64_t size = BitmapBufferSize(Scan);
  if (!MftFitsVolume(Data, Scan, size)) return false;
  Scan.Bitmap.reset(new (std::nothrow) uint8_t[size]);
  if (Scan.Bitmap == nullptr) {
    ReportNoMemory(Data);
    return false;
  }
  std::memset(Scan.Bitmap.get(), 0, size);
  Report(Data, NtfsLevel::Trace, nullptr, L"Reading $MFT::$BITMAP into memory");
  return ReadBitmapExtents(Data, Scan);
}

// One entry per inode; entry 0 stands for the MFT, which is the tree so far.
bool MakeInodeTable(EngineContext* Data, NtfsScan& Scan) {
  Scan.InodeCount = std::min(SaturatedProduct(Scan.MftBitmapBytes, 8),
                             Scan.MftDataBytes / Scan.Geometry.BytesPerMftRecord);
  Scan.InodeTable.reset(new (std::nothrow) Item*[Scan.InodeCount]());
  if (Scan.InodeTable == nullptr) {
    ReportNoMemory(Data);
    return false;
  }
  if (Scan.InodeCount > 0) Scan.InodeTable[0] = Data->ItemTree;
  return true;
}

void CountWork(EngineContext* Data, const NtfsScan& Scan) {
  Data->WorkDone = 0;
  Data->WorkTotal = 0;
  for (uint64_t inode = 1; inode < Scan.InodeCount; ++inode)
    if (IsInodeInUse(Scan, inode)) Data->WorkTotal++;
}

// ---------------------------------------------------------------------------
// The records.

// The inode after the last one that the current MFT fragment holds.
uint64_t ExtentEndInode(const NtfsScan& Scan) {
  uint64_t clusters = Scan.Extent->NextVcn - Scan.Vcn + Scan.RealVcn;
  return clusters * BytesPerCluster(Scan.Geometry) / Scan.Geometry.BytesPerMftRecord;
}

// Moves the walk over the MFT's data to the fragment that holds Inode,
// passing over virtual fragments, which take no inode numbers. False when
// the fragments run out first.
bool SeekExtent(EngineContext* Data, NtfsScan& Scan, uint64_t Inode) {
  while (Scan.Extent != nullptr &&
         (Scan.Extent->Lcn == VirtualLcn || Inode >= ExtentEndInode(Scan))) {
    Report(Data, NtfsLevel::Trace, nullptr, L"Skipping to next extent");
    if (Scan.Extent->Lcn != VirtualLcn) Scan.RealVcn += Scan.Extent->NextVcn - Scan.Vcn;
    Scan.Vcn = Scan.Extent->NextVcn;
    Scan.Extent = Scan.Extent->Next;
  }
  if (Scan.Extent == nullptr) return false;
  Report(Data, NtfsLevel::Trace, nullptr, NtfsText::ExtentTrace, Scan.Extent->Lcn, Scan.RealVcn,
         Scan.Extent->NextVcn - Scan.Vcn);
  return true;
}

enum class BlockResult { Loaded, NoMoreExtents, ReadFailed };

// Reads the block of records that starts at Inode: up to 256 KiB, but not
// beyond the bitmap or the end of the MFT fragment that holds Inode.
BlockResult LoadBlock(EngineContext* Data, NtfsScan& Scan, uint64_t Inode) {
  SlowDown(Data);
  uint64_t recordSize = Scan.Geometry.BytesPerMftRecord;
  Scan.BlockFirst = Inode;
  Scan.BlockLimit =
      std::min(Inode + BlockBufferSize / recordSize, SaturatedProduct(Scan.MftBitmapBytes, 8));
  if (!SeekExtent(Data, Scan, Inode)) return BlockResult::NoMoreExtents;
  Scan.BlockLimit = std::min(Scan.BlockLimit, ExtentEndInode(Scan));
  uint64_t clusterBytes = BytesPerCluster(Scan.Geometry);
  uint64_t offset = (Scan.Extent->Lcn - Scan.RealVcn) * clusterBytes + Inode * recordSize;
  uint64_t records = Scan.BlockLimit - Scan.BlockFirst;
  Report(Data, NtfsLevel::Trace, nullptr,
         L"Reading block of %I64u Inodes from MFT into memory, %u bytes from LCN=%I64u", records,
         static_cast<uint32_t>(records * recordSize), offset / clusterBytes);
  uint32_t error =
      ReadVolumeBytes(Data, offset, std::span<uint8_t>(Scan.Block.get(), records * recordSize));
  if (error == WinError::Success) return BlockResult::Loaded;
  std::wstring text = ErrorString(Data, error);
  Report(Data, NtfsLevel::Warning, nullptr, L"Error while reading Inodes %I64u to %I64u: %s",
         Scan.BlockFirst, Scan.BlockLimit - 1, text);
  return BlockResult::ReadFailed;
}

void ProcessRecord(EngineContext* Data, NtfsScan& Scan, uint64_t Inode) {
  uint64_t recordSize = Scan.Geometry.BytesPerMftRecord;
  uint8_t* record = Scan.Block.get() + (Inode - Scan.BlockFirst) * recordSize;
  if (ApplyUpdateSequence(Scan.Geometry, Data, record, recordSize) == 0) {
    Report(Data, NtfsLevel::Warning, nullptr,
           L"The error occurred while processing Inode %I64u (max %I64u)", Inode, Scan.InodeCount);
    return;
  }
  ParseFileRecord(Data, record, Scan.Geometry, Scan.InodeTable.get(), Inode, Scan.InodeCount,
                  Scan.MftDataExtents, Scan.MftDataBytes, Scan.MftBitmapExtents,
                  Scan.MftBitmapBytes, recordSize, &Scan.Pending);
}

// Interprets every record in use from inode 1 on. False when a block could
// not be read; a stop request or the end of the MFT's fragments just ends
// the loop.
bool ReadRecords(EngineContext* Data, NtfsScan& Scan) {
  Scan.Extent = Scan.MftDataExtents;
  for (uint64_t inode = 1; inode < Scan.InodeCount; ++inode) {
    if (!KeepRunning(Data)) break;
    if (!IsInodeInUse(Scan, inode)) {
      Report(Data, NtfsLevel::Trace, nullptr, NtfsText::NotInUse, inode);
      continue;
    }
    Data->WorkDone++;
    if (inode >= Scan.BlockLimit) {
      BlockResult loaded = LoadBlock(Data, Scan, inode);
      if (loaded == BlockResult::NoMoreExtents) break;
      if (loaded == BlockResult::ReadFailed) return false;
    }
    ProcessRecord(Data, Scan, inode);
  }
  return true;
}

void ReportSpeed(EngineContext* Data, const NtfsScan& Scan, int64_t StartTime) {
  int64_t elapsed = Data->System->MillisecondClock() - StartTime;
  if (elapsed <= 0) return;
  Report(Data, NtfsLevel::Warning, nullptr, L"  Analysis speed: %I64u items per second",
         SaturatedProduct(Scan.InodeCount, 1000) / static_cast<uint64_t>(elapsed));
}

// Sets every item's parent directory from its parent inode. The root
// directory and parents that produced no item leave it empty. The items
// still pending are taken in the order they were made, which is the order
// they lie in memory.
void LinkParents(EngineContext* Data, const NtfsScan& Scan) {
  auto link = [&](Item* item) {
    uint64_t parent = item->ParentInode;
    bool linked = parent != RootDirectoryRecord && parent < Scan.InodeCount;
    item->ParentDirectory = linked ? Scan.InodeTable[parent] : nullptr;
  };
  for (Item* item = TreeSmallest(Data->ItemTree); item != nullptr; item = TreeNext(item))
    link(item);
  Scan.Pending.ForEach(link);
}

int32_t ScanOpenVolume(EngineContext* Data) {
  NtfsScan scan;
  scan.Block.reset(new (std::nothrow) uint8_t[BlockBufferSize]);
  if (scan.Block == nullptr) {
    ReportNoMemory(Data);
    return 0;
  }
  if (!ReadBootSector(Data, scan)) return 0;
  ItemArena* arena = ArenaOf(Data);
  if (arena == nullptr) {
    ReportNoMemory(Data);
    return 0;
  }
  if (!ReadMftRecord(Data, scan)) return DropTree(Data);
  if (!ReadMftBitmap(Data, scan) || !MakeInodeTable(Data, scan)) return DropTree(Data);
  int64_t start = Data->System->MillisecondClock();
  CountWork(Data, scan);
  scan.Pending.Start(*arena);
  if (!ReadRecords(Data, scan)) return DropTree(Data);
  ReportSpeed(Data, scan, start);
  scan.Block.reset();
  scan.Bitmap.reset();
  if (!KeepRunning(Data)) return DropTree(Data);
  LinkParents(Data, scan);
  scan.InodeTable.reset();
  scan.Pending.TreeInsertPending(Data);
  return 1;
}

}  // namespace

void NtfsScanner::ReportNoMemory(EngineContext* Data) {
  Report(Data, NtfsLevel::Warning, nullptr, NtfsText::NoMemory);
}

// The update sequence blocks are 512 bytes whatever the sector size (a
// volume of 4096-byte sectors has 4096-byte records of eight blocks), so the
// geometry does not enter into it.
int32_t ApplyUpdateSequence(const NtfsGeometry&, EngineContext* Data, uint8_t* Record,
                            uint64_t Length) {
  if (Record == nullptr || Length < MinimumRecordSize) return 0;
  if (LoadLe32(Record) != FileRecordMagic) {
    Report(Data, NtfsLevel::Warning, nullptr,
           L"This is not a valid MFT record, it does not begin with FILE (maybe trying to read "
           L"past the end?).");
    ShowHex(Data, Record, Length);
    return 0;
  }
  uint64_t arrayOffset = LoadLe16(Record + offsetof(FileRecordHeader, UpdateSequenceOffset));
  uint64_t entries = LoadLe16(Record + offsetof(FileRecordHeader, UpdateSequenceCount));
  // The array and every protected word must lie inside the record; a record
  // that claims more is damaged and is not used.
  if (entries > 0 &&
      (arrayOffset + 2 * entries > Length || (entries - 1) * UpdateSequenceBlock > Length)) {
    Report(Data, NtfsLevel::Warning, nullptr,
           L"Warning: USA data indicates that data is missing, the MFT may be corrupt.");
    return 0;
  }
  const uint8_t* sequence = Record + arrayOffset;
  for (uint64_t i = 1; i < entries; ++i) {
    uint8_t* word = Record + i * UpdateSequenceBlock - 2;
    if (LoadLe16(word) != LoadLe16(sequence)) {
      Report(Data, NtfsLevel::Warning, nullptr,
             L"Error: USA fixup word is not equal to the Update Sequence Number, the MFT may be "
             L"corrupt.");
      return 0;
    }
    std::memcpy(word, sequence + 2 * i, 2);
  }
  return 1;
}

int32_t ScanNtfsVolume(EngineContext* Data) {
  if (Data == nullptr) return 0;
  try {
    return ScanOpenVolume(Data);
  } catch (const std::bad_alloc&) {
    ReportNoMemory(Data);
    return DropTree(Data);
  }
}
