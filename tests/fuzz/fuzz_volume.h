// What the fuzz targets share: an in-memory volume on the scripted platform,
// either dense (the bytes as given) or sparse (only the sectors given), and
// an engine context whose callbacks format every message and keep nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "engine/engine_internal.h"
#include "engine/korvane_engine.h"
#include "tests/support/scripted_platform.h"

namespace Fuzz {

constexpr uint64_t SectorBytes = 512;

// A sparse image as the whole-scan targets take it: 8 bytes with the
// volume's size in bytes (little-endian), then records of a 4-byte sector
// number (512-byte sectors, little-endian) followed by that sector's 512
// bytes; a short last record is padded with zeros and a sector given twice
// keeps its last bytes. Sectors not given read as zeros, reads past the
// volume's size answer HandleEof as a short image does. A FAT32 volume of
// 65525 clusters and more fits in a few kilobytes this way.
struct SparseImage {
  uint64_t VolumeBytes = 0;
  std::vector<uint8_t> Sectors;                // the given sectors, 512 bytes each
  std::unordered_map<uint64_t, size_t> Index;  // sector number -> offset in Sectors
};
SparseImage ParseSparseImage(const uint8_t* Bytes, size_t Size);

// The scripted platform serving one volume C: whose reads come from a sparse
// image, or from the scripted volume's RawBytes when none is set.
class FuzzPlatform : public ScriptedPlatform {
 public:
  uint32_t ReadVolume(PlatformFile& Volume, uint64_t Offset, std::span<uint8_t> Buffer,
                      uint32_t& BytesRead) override;
  const SparseImage* Sparse = nullptr;
};

// An engine context over one scripted volume C: opened for reading, with
// callbacks that format every message (so that a bad argument list shows)
// and throw the text away. The item tree is deleted at the end.
class FuzzVolume {
 public:
  // A dense volume holding these bytes.
  explicit FuzzVolume(std::vector<uint8_t> RawBytes, uint64_t BytesPerCluster = 4096);
  // A sparse volume; Image must outlive this object.
  explicit FuzzVolume(const SparseImage& Image, uint64_t BytesPerCluster = 4096);
  ~FuzzVolume();
  FuzzVolume(const FuzzVolume&) = delete;
  FuzzVolume& operator=(const FuzzVolume&) = delete;

  EngineContext Data{};

 private:
  void Open(ScriptedVolume Volume);

  int32_t m_running = RunStateRunning;
  int32_t m_repaint = 0;
  FuzzPlatform m_platform;
  std::unique_ptr<PlatformFile> m_handle;
};

}  // namespace Fuzz
