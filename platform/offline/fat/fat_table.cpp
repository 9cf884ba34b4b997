/*
 * Keeps the file allocation table in memory as raw sector bytes, beside a bitmap with one bit per
 * data cluster that is set while the cluster's entry is not zero. Load must come first: it takes
 * the geometry, sizes the buffer and compares the other FAT copies with the one read. After that,
 * Get and Set touch memory only, and Set records which sectors it changed until Commit writes them
 * to the copies on the volume. Neither Commit nor BringCopiesInStep flushes; that is left to the
 * caller. ReadFsInfo and WriteFsInfo handle the FAT32 FSInfo sector separately and keep its last
 * known values in an FsInfo.
 */
#include "platform/offline/fat/fat_table.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/win_errors.h"

namespace FatDisk {
namespace {

constexpr uint64_t CompareChunkBytes = 1 << 20;
using FatLayout::Fat32EntryMask;
constexpr uint32_t Fat32ReservedBits = ~Fat32EntryMask;
// FAT12 packs two entries into three bytes: the even one in the low 12 bits
// of the 16-bit word at its byte offset, the odd one in the high 12 bits.
constexpr uint16_t Fat12EntryMask = FatLayout::Fat12EntryMask;
constexpr uint16_t Fat12OddShift = FatLayout::Fat12OddShift;

// The bad-cluster mark, the lowest end-of-chain value and the end-of-chain
// value written, per FAT type.
struct Marks {
  uint32_t Bad, EndOfChainMin, EndOfChain;
};
constexpr Marks Fat12Marks = {FatLayout::Fat12BadCluster, FatLayout::Fat12EndOfChain,
                              FatLayout::Fat12EndOfChainMark};
constexpr Marks Fat16Marks = {FatLayout::Fat16BadCluster, FatLayout::Fat16EndOfChain,
                              FatLayout::Fat16EndOfChainMark};
constexpr Marks Fat32Marks = {FatLayout::Fat32BadCluster, FatLayout::Fat32EndOfChain,
                              FatLayout::Fat32EndOfChainMark};

}  // namespace

uint32_t Table::Load(SectorIo& Io, const Geometry& G, std::string& Mismatch) {
  m_G = G;
  m_Dirty.clear();
  Mismatch.clear();
  const Marks& marks = G.Type == FatType::Fat12   ? Fat12Marks
                       : G.Type == FatType::Fat16 ? Fat16Marks
                                                  : Fat32Marks;
  m_BadMark = marks.Bad;
  m_EndOfChainMin = marks.EndOfChainMin;
  m_EndOfChainMark = marks.EndOfChain;
  // Rounded up twice, to whole bytes and then to whole sectors: 2,849 entries of 12 bits take
  // 4,274 bytes, which is 9 sectors of 512. WriteSectors and BringCopiesInStep rely on the buffer
  // holding whole sectors.
  const uint64_t entryBytes =
      ((static_cast<uint64_t>(G.ClusterCount) + FirstCluster) * G.EntryBits + 7) / 8;
  const uint64_t sectors = (entryBytes + G.BytesPerSector - 1) / G.BytesPerSector;
  m_Bytes.assign(sectors * G.BytesPerSector, 0);
  uint32_t error = Reload(Io);
  // Without mirroring, Commit writes the active copy only, so the others may differ and are not
  // compared.
  if (error != WinError::Success || G.MirroringDisabled) return error;
  std::vector<uint8_t> chunk;
  for (uint32_t copy = 1; copy < G.FatCount; copy++) {
    for (uint64_t done = 0; done < m_Bytes.size(); done += chunk.size()) {
      chunk.resize(std::min<uint64_t>(CompareChunkBytes, m_Bytes.size() - done));
      error = Io.Read(CopyOffset(copy) + done, chunk);
      if (error != WinError::Success) return error;
      auto differ = std::mismatch(chunk.begin(), chunk.end(), m_Bytes.begin() + done);
      // The loop then advances by the size just read, so a shorter last piece ends it exactly at
      // the buffer's end.
      if (differ.first == chunk.end()) continue;
      const uint64_t at = done + (differ.first - chunk.begin());
      // A difference is not an error: the call succeeds and the text alone reports it, for the
      // first differing byte found. Copies are numbered from 1 in the text and from 0 in the code.
      Mismatch = "FAT copy " + std::to_string(copy + 1) + " differs from copy 1 at byte " +
                 std::to_string(at) + " (sector " + std::to_string(at / G.BytesPerSector) +
                 " of the FAT)";
      return WinError::Success;
    }
  }
  return WinError::Success;
}

// Drops changes not yet committed and reads into the buffer that Load sized. The bitmap is rebuilt
// even when the read fails, so it still matches whatever bytes are in memory.
uint32_t Table::Reload(SectorIo& Io) {
  m_Dirty.clear();
  const uint32_t error = Io.Read(CopyOffset(LoadedCopy()), m_Bytes);
  m_Used.assign((static_cast<size_t>(m_G.ClusterCount) + 7) / 8, 0);
  for (uint32_t cluster = FirstCluster; cluster <= m_G.LastCluster(); cluster++) NoteUse(cluster);
  return error;
}

// Copies one entry's state into the bitmap. Bit 0 stands for FirstCluster, so cluster 10 is index
// 8: byte 1, bit 0. Bad clusters count as used because their mark is not zero. Clusters outside
// the data range are ignored, which keeps the spare bits of the last byte zero, as CountFree
// needs.
void Table::NoteUse(uint32_t Cluster) {
  if (Cluster < FirstCluster || Cluster > m_G.LastCluster()) return;
  const size_t index = Cluster - FirstCluster;
  const auto bit = static_cast<uint8_t>(1u << (index % 8));
  if (Get(Cluster) != 0)
    m_Used[index / 8] |= bit;
  else
    m_Used[index / 8] &= static_cast<uint8_t>(~bit);
}

// The cluster is not checked against the table's size; callers must pass one that has an entry.
uint32_t Table::Get(uint32_t Cluster) const {
  switch (m_G.Type) {
    case FatType::Fat12: {
      // Clusters 4 and 5 share bytes 6 to 8: 4 is the low 12 bits of the word at byte 6, 5 the
      // high 12 bits of the word at byte 7.
      const uint16_t pair = LoadLe16(&m_Bytes[Cluster + Cluster / 2]);
      return (Cluster & 1) ? pair >> Fat12OddShift : pair & Fat12EntryMask;
    }
    case FatType::Fat16: return LoadLe16(&m_Bytes[static_cast<size_t>(Cluster) * 2]);
    case FatType::Fat32:
      // The top four bits are reserved and masked off, so an entry with only those set still reads
      // as free.
      return LoadLe32(&m_Bytes[static_cast<size_t>(Cluster) * 4]) & Fat32EntryMask;
  }
  return 0;
}

// Sector numbers count from the start of the FAT, so one set serves every copy. Being a set, it
// drops repeats and stays in ascending order, which WriteSectors needs to find runs.
void Table::MarkDirty(uint64_t ByteOffset) {
  m_Dirty.insert(static_cast<uint32_t>(ByteOffset / m_G.BytesPerSector));
}

void Table::Set(uint32_t Cluster, uint32_t Value) {
  switch (m_G.Type) {
    case FatType::Fat12: {
      const size_t at = Cluster + Cluster / 2;
      uint16_t pair = LoadLe16(&m_Bytes[at]);
      const uint16_t value = Value & Fat12EntryMask;
      // The neighbour's four bits in the word must survive: writing 0x123 into 0xABCD gives 0x123D
      // for an odd cluster and 0xA123 for an even one.
      pair = (Cluster & 1) ? static_cast<uint16_t>((pair & ~(Fat12EntryMask << Fat12OddShift)) |
                                                   (value << Fat12OddShift))
                           : static_cast<uint16_t>((pair & ~Fat12EntryMask) | value);
      StoreLe16(&m_Bytes[at], pair);
      MarkDirty(at);
      // An entry can straddle two sectors: with 512-byte sectors, cluster 341 starts at byte 511
      // and ends in the next sector, so both need writing.
      MarkDirty(at + 1);
      break;
    }
    case FatType::Fat16: {
      const size_t at = static_cast<size_t>(Cluster) * 2;
      StoreLe16(&m_Bytes[at], static_cast<uint16_t>(Value));
      MarkDirty(at);
      break;
    }
    case FatType::Fat32: {
      const size_t at = static_cast<size_t>(Cluster) * 4;
      const uint32_t kept = LoadLe32(&m_Bytes[at]) & Fat32ReservedBits;
      StoreLe32(&m_Bytes[at], kept | (Value & Fat32EntryMask));
      MarkDirty(at);
      break;
    }
  }
  // Must follow the store, because NoteUse reads the new value back through Get.
  NoteUse(Cluster);
}

// Writes the changed sectors to each copy in turn, or to the active one alone without mirroring.
// On failure the dirty set is kept, so a later Commit writes the same sectors to all of its copies
// again; those already written are not undone.
uint32_t Table::Commit(SectorIo& Io) {
  for (uint32_t copy = 0; copy < m_G.FatCount; copy++) {
    if (m_G.MirroringDisabled && copy != m_G.ActiveFat) continue;
    const uint32_t error = WriteSectors(Io, copy, m_Dirty);
    if (error != WinError::Success) return error;
  }
  m_Dirty.clear();
  return WinError::Success;
}

uint64_t Table::CountFree() const {
  uint64_t used = 0;
  for (uint8_t byte : m_Used) used += std::popcount(byte);
  return m_G.ClusterCount - used;
}

// First counts from the first data cluster, not from cluster 0. The range must lie within the
// bitmap, and Bits must hold Count bits rounded up to whole bytes.
void Table::UsedBits(uint64_t First, uint64_t Count, std::span<uint8_t> Bits) const {
  const size_t bytes = static_cast<size_t>((Count + 7) / 8);
  const size_t from = static_cast<size_t>(First / 8);
  const unsigned shift = First % 8;
  if (shift == 0) {
    // The usual request, from a whole byte: a plain copy.
    std::memcpy(Bits.data(), m_Used.data() + from, bytes);
    // Bits past Count in the last byte are cleared: a Count of 10 fills two bytes and keeps only
    // the low two bits of the second.
    if (Count % 8 != 0) Bits[bytes - 1] &= static_cast<uint8_t>((1u << (Count % 8)) - 1);
    return;
  }
  for (size_t i = 0; i < bytes; i++) {
    unsigned value = m_Used[from + i] >> shift;
    // With First at 3, each result byte takes its low five bits from one bitmap byte and its top
    // three from the next. The size test stops the read at the bitmap's end.
    if (shift != 0 && from + i + 1 < m_Used.size()) value |= m_Used[from + i + 1] << (8 - shift);
    Bits[i] = static_cast<uint8_t>(value);
  }
  if (Count % 8 != 0) Bits[bytes - 1] &= static_cast<uint8_t>((1u << (Count % 8)) - 1);
}

// Takes the table in memory as the master and rewrites only the sectors of the other copies that
// differ from it. Each copy is compared in full before its first write.
uint32_t Table::BringCopiesInStep(SectorIo& Io) {
  if (m_G.MirroringDisabled) return WinError::Success;
  const uint32_t bps = m_G.BytesPerSector;
  std::vector<uint8_t> chunk;
  for (uint32_t copy = 1; copy < m_G.FatCount; copy++) {
    std::set<uint32_t> differing;
    for (uint64_t done = 0; done < m_Bytes.size(); done += chunk.size()) {
      // Both the piece size and the buffer are multiples of the sector size, so the comparison
      // below never runs past the end of a piece.
      chunk.resize(std::min<uint64_t>(CompareChunkBytes, m_Bytes.size() - done));
      const uint32_t error = Io.Read(CopyOffset(copy) + done, chunk);
      if (error != WinError::Success) return error;
      for (uint64_t at = 0; at < chunk.size(); at += bps)
        if (!std::equal(chunk.begin() + at, chunk.begin() + at + bps, m_Bytes.begin() + done + at))
          differing.insert(static_cast<uint32_t>((done + at) / bps));
    }
    const uint32_t error = WriteSectors(Io, copy, differing);
    if (error != WinError::Success) return error;
  }
  return WinError::Success;
}

uint32_t Table::WriteSectors(SectorIo& Io, uint32_t Copy, const std::set<uint32_t>& Sectors) const {
  // Runs of adjacent sectors: first sector and count.
  std::vector<std::pair<uint32_t, uint32_t>> runs;
  for (uint32_t sector : Sectors) {
    // Sectors 3, 4, 5 and 9 become the runs (3, 3) and (9, 1), so two writes instead of four. An
    // empty set writes nothing.
    if (!runs.empty() && runs.back().first + runs.back().second == sector)
      runs.back().second++;
    else
      runs.emplace_back(sector, 1);
  }
  const uint32_t bps = m_G.BytesPerSector;
  for (const auto& [first, count] : runs) {
    const std::span<const uint8_t> bytes(&m_Bytes[static_cast<size_t>(first) * bps],
                                         static_cast<size_t>(count) * bps);
    const uint32_t error = Io.Write(CopyOffset(Copy) + static_cast<uint64_t>(first) * bps, bytes);
    if (error != WinError::Success) return error;
  }
  return WinError::Success;
}

// Succeeds with Info left invalid when the volume has no FSInfo sector or its signatures do not
// match; WriteFsInfo then does nothing.
uint32_t ReadFsInfo(SectorIo& Io, const Geometry& G, FsInfo& Info) {
  Info = FsInfo();
  if (G.Type != FatType::Fat32 || G.FsInfoSector == 0) return WinError::Success;
  uint8_t sector[sizeof(FatLayout::FsInfoSector)];
  const uint64_t offset = static_cast<uint64_t>(G.FsInfoSector) * G.BytesPerSector;
  const uint32_t error = Io.Read(offset, sector);
  if (error != WinError::Success) return error;
  const auto stored = LoadStruct<FatLayout::FsInfoSector>(sector);
  if (stored.LeadSignature != FatLayout::FsInfoLeadSignature ||
      stored.StructSignature != FatLayout::FsInfoStructSignature ||
      stored.TrailSignature != FatLayout::FsInfoTrailSignature)
    return WinError::Success;
  Info.Valid = true;
  Info.Offset = offset;
  Info.FreeCount = stored.FreeCount;
  Info.NextFree = stored.NextFree;
  return WinError::Success;
}

uint32_t WriteFsInfo(SectorIo& Io, FsInfo& Info, uint32_t FreeCount, uint32_t NextFree) {
  if (!Info.Valid || (Info.FreeCount == FreeCount && Info.NextFree == NextFree))
    return WinError::Success;
  uint8_t sector[sizeof(FatLayout::FsInfoSector)];
  // Read again first, so that the fields other than the two set here go back unchanged.
  uint32_t error = Io.Read(Info.Offset, sector);
  if (error != WinError::Success) return error;
  auto stored = LoadStruct<FatLayout::FsInfoSector>(sector);
  stored.FreeCount = FreeCount;
  stored.NextFree = NextFree;
  StoreStruct(sector, stored);
  error = Io.Write(Info.Offset, sector);
  if (error != WinError::Success) return error;
  // Updated only after the write succeeded; otherwise the next call with the same values would be
  // skipped as already stored.
  Info.FreeCount = FreeCount;
  Info.NextFree = NextFree;
  return WinError::Success;
}

}  // namespace FatDisk
