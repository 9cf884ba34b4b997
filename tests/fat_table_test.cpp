// The FAT held in memory on volumes made by mkfs.fat: entries changed in
// memory reach every FAT copy in one write per run of changed sectors, with
// exactly the bytes that writing each entry on its own would leave, and the
// in-use bits of the cluster bitmap follow every change.
#include "platform/offline/fat/fat_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/win_errors.h"
#include "tests/support/fat_fixture.h"

namespace {

using namespace FatDisk;

// An image held in memory that records the place of every write.
class MemoryIo final : public SectorIo {
 public:
  explicit MemoryIo(std::vector<uint8_t> Image) : Bytes(std::move(Image)) {}
  uint64_t Size() const override { return Bytes.size(); }
  bool Writable() const override { return true; }
  uint32_t Read(uint64_t Offset, std::span<uint8_t> Buffer) override {
    if (Offset > Bytes.size() || Buffer.size() > Bytes.size() - Offset) return WinError::HandleEof;
    std::memcpy(Buffer.data(), &Bytes[Offset], Buffer.size());
    return WinError::Success;
  }
  uint32_t Write(uint64_t Offset, std::span<const uint8_t> Buffer) override {
    if (Offset > Bytes.size() || Buffer.size() > Bytes.size() - Offset) return WinError::HandleEof;
    std::memcpy(&Bytes[Offset], Buffer.data(), Buffer.size());
    Writes.emplace_back(Offset, Buffer.size());
    return WinError::Success;
  }
  uint32_t Flush() override { return WinError::Success; }

  std::vector<uint8_t> Bytes;
  std::vector<std::pair<uint64_t, uint64_t>> Writes;  // offset and length
};

// Stores one entry into the bytes of a FAT copy the plain way, entry by
// entry; Touched gets the offsets of the bytes it changes.
void PutEntry(std::vector<uint8_t>& Fat, FatType Type, uint32_t Cluster, uint32_t Value,
              std::set<uint64_t>& Touched) {
  switch (Type) {
    case FatType::Fat12: {
      const size_t at = Cluster + Cluster / 2;
      uint16_t pair = static_cast<uint16_t>(Fat[at] | Fat[at + 1] << 8);
      pair = (Cluster & 1) ? static_cast<uint16_t>((pair & 0x000F) | (Value & 0xFFF) << 4)
                           : static_cast<uint16_t>((pair & 0xF000) | (Value & 0xFFF));
      Fat[at] = static_cast<uint8_t>(pair);
      Fat[at + 1] = static_cast<uint8_t>(pair >> 8);
      Touched.insert({at, at + 1});
      break;
    }
    case FatType::Fat16:
      Fat[Cluster * 2] = static_cast<uint8_t>(Value);
      Fat[Cluster * 2 + 1] = static_cast<uint8_t>(Value >> 8);
      Touched.insert({Cluster * 2, Cluster * 2 + 1});
      break;
    case FatType::Fat32: {
      const size_t at = size_t{Cluster} * 4;
      const uint32_t kept = (Fat[at + 3] & 0xF0u) << 24;  // the reserved top nibble stays
      const uint32_t entry = kept | (Value & 0x0FFFFFFF);
      for (int i = 0; i < 4; i++) Fat[at + i] = static_cast<uint8_t>(entry >> (8 * i));
      Touched.insert({at, at + 1, at + 2, at + 3});
      break;
    }
  }
}

// The in-use bits as Table::UsedBits gives them, and as Get says they are.
std::vector<uint8_t> UsedBitsOf(const Table& Fat, uint64_t First, uint64_t Count) {
  std::vector<uint8_t> bits((Count + 7) / 8, 0xA5);
  Fat.UsedBits(First, Count, bits);
  return bits;
}
std::vector<uint8_t> UsedBitsByEntry(const Table& Fat, uint64_t First, uint64_t Count) {
  std::vector<uint8_t> bits((Count + 7) / 8, 0);
  for (uint64_t i = 0; i < Count; i++)
    if (Fat.Get(static_cast<uint32_t>(First + i + FirstCluster)) != 0)
      bits[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  return bits;
}

struct TableCase {
  const char* What;
  int Bits;
  uint64_t KiB;
};

// Links a chain across sector boundaries, changes entries far apart (the
// FAT12 entry of cluster 341 straddles the first two sectors), frees one and
// sets one back to the value it had: each FAT copy then holds what the
// entries written one by one give, written in one write per run of changed
// sectors, and the in-use bits agree with the entries all along.
TEST(FatTable, CommitWritesEachRunOfChangedSectorsOnceToEveryCopy) {
  const TableCase cases[] = {
      {"FAT12", 12, 1024},
      {"FAT16", 16, 4096},
      {"FAT32", 32, 34 * 1024},
  };
  for (const TableCase& c : cases) {
    SCOPED_TRACE(c.What);
    ScratchDir dir;
    const std::string image = MakeFatImage(dir, "table.img", c.Bits, c.KiB, 1);
    ASSERT_FALSE(image.empty());
    MemoryIo io(ReadWholeFile(image));
    Geometry g;
    std::string why;
    ASSERT_EQ(ParseBootSector(std::span(io.Bytes).first(512), io.Bytes.size(), g, why),
              WinError::Success)
        << why;
    ASSERT_GE(g.FatCount, 2u);
    Table fat;
    std::string mismatch;
    ASSERT_EQ(fat.Load(io, g, mismatch), WinError::Success);
    ASSERT_EQ(mismatch, "");
    EXPECT_EQ(UsedBitsOf(fat, 0, g.ClusterCount), UsedBitsByEntry(fat, 0, g.ClusterCount));

    // Cluster 2 may hold FAT32's root directory: what it is linked to stays.
    const uint32_t last = g.LastCluster();
    std::vector<std::pair<uint32_t, uint32_t>> changes;
    for (uint32_t cluster = 100; cluster < 300; cluster++)
      changes.emplace_back(cluster, cluster + 1);
    changes.emplace_back(300, fat.EndOfChain());
    changes.emplace_back(340, 341);
    changes.emplace_back(341, fat.EndOfChain());
    changes.emplace_back(last, fat.EndOfChain());
    changes.emplace_back(last - 1, last);
    changes.emplace_back(150, 0);  // a free one inside the chain
    changes.emplace_back(500, 7);  // set and then set back
    changes.emplace_back(500, fat.Get(500));
    std::vector<uint8_t> reference(io.Bytes.begin() + g.FatOffset,
                                   io.Bytes.begin() + g.FatOffset + g.FatBytes);
    std::set<uint64_t> touched;
    for (const auto& [cluster, value] : changes) {
      fat.Set(cluster, value);
      PutEntry(reference, g.Type, cluster, value, touched);
      EXPECT_EQ(fat.Get(cluster), value) << cluster;
    }
    EXPECT_EQ(UsedBitsOf(fat, 0, g.ClusterCount), UsedBitsByEntry(fat, 0, g.ClusterCount));
    EXPECT_EQ(UsedBitsOf(fat, 93, 301), UsedBitsByEntry(fat, 93, 301));  // neither end whole
    uint64_t free = 0;
    for (uint32_t cluster = FirstCluster; cluster <= last; cluster++) free += fat.Get(cluster) == 0;
    EXPECT_EQ(fat.CountFree(), free);

    ASSERT_EQ(fat.Commit(io), WinError::Success);
    for (uint32_t copy = 0; copy < g.FatCount; copy++) {
      const uint64_t begin = g.FatOffset + copy * g.FatBytes;
      EXPECT_TRUE(std::equal(reference.begin(), reference.end(), io.Bytes.begin() + begin))
          << "FAT copy " << copy + 1;
    }
    // The sectors the changed entries touch, in runs of adjacent ones: one
    // write each, copy 1 first.
    std::set<uint64_t> sectors;
    for (uint64_t at : touched) sectors.insert(at / g.BytesPerSector);
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    for (uint64_t sector : sectors) {
      if (!runs.empty() && runs.back().first + runs.back().second == sector)
        runs.back().second++;
      else
        runs.emplace_back(sector, 1);
    }
    std::vector<std::pair<uint64_t, uint64_t>> expected;
    for (uint32_t copy = 0; copy < g.FatCount; copy++)
      for (const auto& [first, count] : runs)
        expected.emplace_back(g.FatOffset + copy * g.FatBytes + first * g.BytesPerSector,
                              count * g.BytesPerSector);
    EXPECT_EQ(io.Writes, expected);

    // Nothing left to write; a change not committed is dropped by Reload.
    io.Writes.clear();
    ASSERT_EQ(fat.Commit(io), WinError::Success);
    EXPECT_TRUE(io.Writes.empty());
    fat.Set(600, 601);
    ASSERT_EQ(fat.Reload(io), WinError::Success);
    EXPECT_EQ(fat.Get(600), 0u);
    EXPECT_EQ(UsedBitsOf(fat, 0, g.ClusterCount), UsedBitsByEntry(fat, 0, g.ClusterCount));
  }
}

}  // namespace
