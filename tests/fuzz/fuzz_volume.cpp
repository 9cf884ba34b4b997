/*
 * Turns fuzz input into a volume that engine code can read through Data. ParseSparseImage packs
 * the given sectors into one buffer and indexes them by sector number. Both FuzzVolume
 * constructors describe a volume and hand it to Open, which registers it with the platform and
 * fills Data. Reads then go through the index when Sparse is set, and to the base class otherwise.
 */
#include "tests/fuzz/fuzz_volume.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "base/little_endian.h"
#include "base/win_errors.h"
#include "engine/format.h"

namespace Fuzz {

namespace {

constexpr size_t SizeFieldBytes = 8;
constexpr size_t SectorNumberBytes = 4;
constexpr size_t RecordBytes = SectorNumberBytes + SectorBytes;

void FormatAndDrop(void*, int32_t, Item*, const wchar_t* Format, const FormatArg* Args,
                   int32_t ArgCount) {
  if (Format != nullptr) (void)FormatMessageText(Format, Args, static_cast<size_t>(ArgCount));
}

void ResetAndDrop(void*, const wchar_t* Format, const FormatArg* Args, int32_t ArgCount) {
  if (Format != nullptr) (void)FormatMessageText(Format, Args, static_cast<size_t>(ArgCount));
}

}  // namespace

SparseImage ParseSparseImage(const uint8_t* Bytes, size_t Size) {
  SparseImage image;
  uint8_t sizeField[SizeFieldBytes] = {};
  std::memcpy(sizeField, Bytes, std::min(Size, SizeFieldBytes));
  image.VolumeBytes = LoadLe64(sizeField);
  for (size_t at = SizeFieldBytes; at < Size; at += RecordBytes) {
    uint8_t record[RecordBytes] = {};
    std::memcpy(record, Bytes + at, std::min(Size - at, RecordBytes));
    const uint64_t sector = LoadLe32(record);
    // The new slot's offset is the buffer's size before it grows. A repeated sector number finds
    // its old slot, so the buffer does not grow again. Offsets, unlike pointers, survive the
    // reallocation in resize.
    auto [slot, added] = image.Index.try_emplace(sector, image.Sectors.size());
    if (added) image.Sectors.resize(image.Sectors.size() + SectorBytes);
    std::memcpy(image.Sectors.data() + slot->second, record + SectorNumberBytes, SectorBytes);
  }
  return image;
}

uint32_t FuzzPlatform::ReadVolume(PlatformFile& Volume, uint64_t Offset, std::span<uint8_t> Buffer,
                                  uint32_t& BytesRead) {
  if (Sparse == nullptr) return ScriptedPlatform::ReadVolume(Volume, Offset, Buffer, BytesRead);
  BytesRead = 0;
  if (Offset >= Sparse->VolumeBytes) return WinError::HandleEof;
  // The check above keeps this subtraction from wrapping. A read across the end is shortened and
  // still succeeds: with 1000 volume bytes, 600 bytes asked at offset 500 give a count of 500,
  // copied as 12 bytes of sector 0 and 488 of sector 1.
  const uint64_t count = std::min<uint64_t>(Buffer.size(), Sparse->VolumeBytes - Offset);
  for (uint64_t done = 0; done < count;) {
    const uint64_t sector = (Offset + done) / SectorBytes;
    const uint64_t within = (Offset + done) % SectorBytes;
    const uint64_t piece = std::min(count - done, SectorBytes - within);
    auto found = Sparse->Index.find(sector);
    if (found == Sparse->Index.end())
      std::memset(Buffer.data() + done, 0, piece);
    else
      std::memcpy(Buffer.data() + done, Sparse->Sectors.data() + found->second + within, piece);
    done += piece;
  }
  BytesRead = static_cast<uint32_t>(count);
  return WinError::Success;
}

FuzzVolume::FuzzVolume(std::vector<uint8_t> RawBytes, uint64_t BytesPerCluster) {
  ScriptedVolume volume;
  volume.BytesPerCluster = BytesPerCluster;
  volume.TotalClusters = RawBytes.size() / BytesPerCluster;
  volume.RawBytes = std::move(RawBytes);
  Open(std::move(volume));
}

FuzzVolume::FuzzVolume(const SparseImage& Image, uint64_t BytesPerCluster) {
  ScriptedVolume volume;
  volume.BytesPerCluster = BytesPerCluster;
  // Rounds down, so a partial last cluster is not counted, though ReadVolume still serves its
  // bytes.
  volume.TotalClusters = Image.VolumeBytes / BytesPerCluster;
  m_platform.Sparse = &Image;
  Open(std::move(volume));
}

void FuzzVolume::Open(ScriptedVolume Volume) {
  Volume.MountPoint = L"C:\\";
  ScriptedVolume& added = m_platform.AddVolume(std::move(Volume));
  // These point into this object, so a copy would still use the first one's flags; hence the
  // deleted copy operations.
  Data.Running = &m_running;
  Data.RepaintRequest = &m_repaint;
  Data.Zone = -1;
  Data.Callbacks.ReportMessage = FormatAndDrop;
  Data.Callbacks.ResetDisplay = ResetAndDrop;
  Data.System = &m_platform;
  const std::wstring device = added.DeviceName.substr(0, added.DeviceName.size() - 1);
  if (m_platform.OpenVolume(device, m_handle) != WinError::Success) std::abort();
  Data.VolumeHandle = m_handle.get();
  // Must be a heap copy, because the destructor passes it to free.
  Data.MountPoint = DuplicateString(L"C:");
}

FuzzVolume::~FuzzVolume() {
  ReleaseItems(&Data);
  free(Data.MountPoint);
  free(Data.MountPointDir);
  free(Data.InputMask);
  // Data only borrows the handle, so it is cleared before the owner closes it.
  Data.VolumeHandle = nullptr;
  m_handle.reset();
}

}  // namespace Fuzz
