// The soundness check of NTFS volumes at opening, walked two ways that must
// agree: in place, in the buffer the MFT was read into, with run lists
// decoded by Korvane; and through libntfs-3g alone. Any difference in a
// finding, a crash or a hang is a finding of the fuzzer.
//
// Input: one byte choosing what is fuzzed, then its data.
// - Bit 0 clear: the rest is a sparse image (see fuzz_volume.h) of at most
//   MaxVolumeBytes, mounted read-only through the library and checked both
//   ways; the findings and the leaked clusters must be the same. Mutations
//   of such an input mostly change the bytes of one sector in place, so that
//   the volume still mounts and its records reach the check.
// - Bit 0 set: the rest is a non-resident attribute, header to end (its
//   length and non-resident flag set from the input), with clusters of
//   2^(9 + bits 1-3) bytes. When Korvane decodes its run list, the library
//   must decode the same runs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <span>
#include <vector>

#include "base/little_endian.h"
#include "base/win_errors.h"
#include "platform/linux/sector_io.h"
#include "platform/offline/ntfs/ntfs_check.h"
#include "platform/offline/ntfs/ntfs_mount.h"
#include "tests/fuzz/fuzz_volume.h"

namespace {

constexpr uint64_t MaxVolumeBytes = 64 * 1024 * 1024;
// A sparse image: the volume's size, then sector numbers and sectors.
constexpr size_t ImageHeadBytes = 1 + 8;
constexpr size_t SectorEntryBytes = 4 + Fuzz::SectorBytes;
constexpr size_t AttributeHeaderBytes = 0x40;
constexpr size_t MaxAttributeBytes = 64 * 1024;
// The library may read one byte past the attribute's end.
constexpr size_t Slack = 8;

// The sparse image as a read-only source.
class SparseIo : public SectorIo {
 public:
  explicit SparseIo(const Fuzz::SparseImage& Image) : m_Image(Image) {}
  uint64_t Size() const override { return m_Image.VolumeBytes; }
  bool Writable() const override { return false; }
  uint32_t Read(uint64_t Offset, std::span<uint8_t> Buffer) override {
    if (Offset > m_Image.VolumeBytes || Buffer.size() > m_Image.VolumeBytes - Offset)
      return WinError::HandleEof;
    for (size_t done = 0; done < Buffer.size();) {
      const uint64_t sector = (Offset + done) / Fuzz::SectorBytes;
      const size_t within = (Offset + done) % Fuzz::SectorBytes;
      const size_t piece = std::min<size_t>(Buffer.size() - done, Fuzz::SectorBytes - within);
      const auto found = m_Image.Index.find(sector);
      if (found == m_Image.Index.end())
        std::memset(Buffer.data() + done, 0, piece);
      else
        std::memcpy(Buffer.data() + done, m_Image.Sectors.data() + found->second + within, piece);
      done += piece;
    }
    return WinError::Success;
  }
  uint32_t Write(uint64_t, std::span<const uint8_t>) override { return WinError::WriteProtect; }
  uint32_t Flush() override { return WinError::Success; }

 private:
  const Fuzz::SparseImage& m_Image;
};

// Mounts the image afresh and runs one of the checks; false when the
// library does not mount it.
bool CheckOnce(const Fuzz::SparseImage& Image, NtfsDisk::VolumeCheck (*Check)(ntfs_volume*),
               NtfsDisk::VolumeCheck& Result) {
  SparseIo io(Image);
  NtfsDisk::DeviceState state;
  state.Io = &io;
  ntfs_volume* volume = NtfsDisk::MountOn(state, "fuzz", true);
  if (volume == nullptr) return false;
  Result = Check(volume);
  NtfsDisk::Unmount(volume);
  return true;
}

void CheckBothWays(const uint8_t* Bytes, size_t Size) {
  const Fuzz::SparseImage image = Fuzz::ParseSparseImage(Bytes, Size);
  if (image.VolumeBytes > MaxVolumeBytes) return;
  NtfsDisk::VolumeCheck inPlace, library;
  if (!CheckOnce(image, NtfsDisk::CheckVolume, inPlace)) return;
  if (!CheckOnce(image, NtfsDisk::CheckVolumeThroughLibrary, library)) std::abort();
  if (inPlace.Damage != library.Damage || inPlace.LeakedClusters != library.LeakedClusters)
    std::abort();
}

void DecodeBothWays(uint8_t Choice, const uint8_t* Bytes, size_t Size) {
  const uint32_t clusterBits = 9 + ((Choice >> 1) & 7);
  const size_t length = std::max(AttributeHeaderBytes, std::min(Size, MaxAttributeBytes));
  std::vector<uint8_t> attribute(length + Slack, 0);
  std::memcpy(attribute.data(), Bytes, std::min(Size, length));
  StoreLe32(attribute.data() + 4, static_cast<uint32_t>(length));
  attribute[8] = 1;  // non-resident
  // The library's decoder reads the cluster size and nothing else of the
  // volume.
  ntfs_volume volume;
  std::memset(&volume, 0, sizeof volume);
  volume.cluster_size = uint32_t{1} << clusterBits;
  volume.cluster_size_bits = static_cast<uint8_t>(clusterBits);
  std::vector<runlist_element> runs(length / 2 + 4);
  const size_t count =
      NtfsDisk::DecodePlainRunList(std::span(attribute).first(length), clusterBits, runs);
  runlist_element* decoded = ntfs_mapping_pairs_decompress(
      &volume, reinterpret_cast<const ATTR_RECORD*>(attribute.data()), nullptr);
  if (count != 0) {
    if (decoded == nullptr) std::abort();
    for (size_t i = 0; i < count; i++)
      if (decoded[i].vcn != runs[i].vcn || decoded[i].lcn != runs[i].lcn ||
          decoded[i].length != runs[i].length)
        std::abort();
    if (runs[count - 1].length != 0) std::abort();
  }
  std::free(decoded);
}

}  // namespace

// libntfs-3g leaks on some volumes it refuses to mount: no finding of this
// target. The allocation stacks are unwound in full so that the mount shows
// in them (the library keeps no frame pointers).
extern "C" const char* __lsan_default_suppressions() { return "leak:ntfs_device_mount\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

extern "C" size_t LLVMFuzzerMutate(uint8_t* Data, size_t Size, size_t MaxSize);

// One sector of a sparse image mutated in place, most of the time;
// anything else as libFuzzer mutates it.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* Data, size_t Size, size_t MaxSize,
                                          unsigned int Seed) {
  std::minstd_rand random(Seed);
  if (Size < ImageHeadBytes + SectorEntryBytes || (Data[0] & 1) || random() % 16 == 0)
    return LLVMFuzzerMutate(Data, Size, MaxSize);
  const size_t entries = (Size - ImageHeadBytes) / SectorEntryBytes;
  uint8_t* sector = Data + ImageHeadBytes + random() % entries * SectorEntryBytes + 4;
  uint8_t mutated[Fuzz::SectorBytes];
  std::memcpy(mutated, sector, sizeof mutated);
  const size_t kept = LLVMFuzzerMutate(mutated, sizeof mutated, sizeof mutated);
  std::memcpy(sector, mutated, kept);
  return Size;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Bytes, size_t Size) {
  if (Size < 1) return 0;
  if (Bytes[0] & 1)
    DecodeBothWays(Bytes[0], Bytes + 1, Size - 1);
  else
    CheckBothWays(Bytes + 1, Size - 1);
  return 0;
}
