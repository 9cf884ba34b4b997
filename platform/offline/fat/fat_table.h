// The file allocation table of a FAT volume, held in memory and written back
// to every FAT copy in step, and FAT32's FSInfo sector.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "platform/linux/sector_io.h"
#include "platform/offline/fat/fat_boot.h"

namespace FatDisk {

class Table {
 public:
  // Reads the entries of all clusters from FAT copy 0 (the active copy when
  // FAT32 mirroring is off) and compares every other copy with it over the
  // same bytes. Mismatch is empty when the copies agree, else it says where
  // they differ first.
  uint32_t Load(SectorIo& Io, const Geometry& G, std::string& Mismatch);
  // Reads the loaded copy again, dropping changes not yet committed.
  uint32_t Reload(SectorIo& Io);

  // The entry of a data cluster: 0 free, the next cluster, a bad or an
  // end-of-chain mark; FAT32's reserved top nibble is masked off.
  uint32_t Get(uint32_t Cluster) const;
  // Changes an entry in memory (FAT32 keeps the entry's top nibble); Commit
  // writes it out.
  void Set(uint32_t Cluster, uint32_t Value);
  // Writes the sectors changed since the last commit to every FAT copy,
  // copy 0 first, each run of adjacent sectors in one write (so a FAT12
  // entry that straddles two sectors goes out whole).
  uint32_t Commit(SectorIo& Io);

  bool IsBad(uint32_t Value) const { return Value == m_BadMark; }
  bool IsEndOfChain(uint32_t Value) const { return Value >= m_EndOfChainMin; }
  // Neither free, bad nor end of chain: a link to another cluster.
  bool IsLink(uint32_t Value) const { return Value != 0 && !IsBad(Value) && !IsEndOfChain(Value); }
  uint32_t EndOfChain() const { return m_EndOfChainMark; }

  uint64_t CountFree() const;
  // One bit per data cluster from the one at index First (cluster First + 2)
  // on, least significant first, 1 = not free; Count bits into the first
  // (Count + 7) / 8 bytes of Bits, the bits past Count cleared. First + Count
  // must not pass the last cluster.
  void UsedBits(uint64_t First, uint64_t Count, std::span<uint8_t> Bits) const;
  // Writes every sector of the other FAT copies that differs from the
  // loaded copy, over the bytes Load compares, each run of adjacent sectors
  // in one write. Nothing is flushed.
  uint32_t BringCopiesInStep(SectorIo& Io);

 private:
  uint64_t CopyOffset(uint32_t Copy) const { return m_G.FatOffset + Copy * m_G.FatBytes; }
  uint32_t LoadedCopy() const { return m_G.MirroringDisabled ? m_G.ActiveFat : 0; }
  void MarkDirty(uint64_t ByteOffset);
  void NoteUse(uint32_t Cluster);
  // Writes the given sectors of the loaded bytes to one copy.
  uint32_t WriteSectors(SectorIo& Io, uint32_t Copy, const std::set<uint32_t>& Sectors) const;

  Geometry m_G;
  uint32_t m_BadMark = 0;
  uint32_t m_EndOfChainMin = 0;
  uint32_t m_EndOfChainMark = 0;
  std::vector<uint8_t> m_Bytes;  // the first sectors of the FAT, covering every entry
  std::set<uint32_t> m_Dirty;    // sector indexes within one FAT copy
  // Whether each data cluster's entry is not free, kept as the entries
  // change: the cluster bitmap is asked for far more often than the FAT.
  std::vector<uint8_t> m_Used;
};

// FAT32's FSInfo sector: the free cluster count and the next-free hint.
struct FsInfo {
  static constexpr uint32_t Unknown = FatLayout::FsInfoUnknown;

  bool Valid = false;  // present, with all three signatures
  uint64_t Offset = 0;
  uint32_t FreeCount = Unknown;
  uint32_t NextFree = Unknown;
};

// Reads the FSInfo sector of a FAT32 volume; Info.Valid stays false when
// there is none or its signatures are wrong (then it is never written).
uint32_t ReadFsInfo(SectorIo& Io, const Geometry& G, FsInfo& Info);
// Sets the free count and the next-free hint; writes the sector only when
// they change, and never an invalid one.
uint32_t WriteFsInfo(SectorIo& Io, FsInfo& Info, uint32_t FreeCount, uint32_t NextFree);

}  // namespace FatDisk
