// What the offline backends (FAT and NTFS) share: no exception leaves any of
// their calls, whatever the source throws, and the volume stays usable
// afterwards.
#include "platform/offline/offline_backend.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>

#include "platform/offline/fat/fat_backend.h"
#include "platform/offline/ntfs/ntfs_backend.h"
#include "tests/support/fat_fixture.h"
#include "tests/support/ntfs_fixture.h"
#include "tests/support/test_support.h"

namespace {

// What the source throws from its reads, writes and flushes.
enum class Fault { None, OutOfMemory, Failure };

// A source opened by OpenSource that throws while its fault is set.
class FaultySource final : public SectorIo {
 public:
  // The fault cell is shared with the test, which can open a volume undisturbed and set the fault
  // afterwards; the next read, write or flush then sees it.
  FaultySource(std::unique_ptr<SectorIo> Inner, std::shared_ptr<Fault> Armed)
      : m_Inner(std::move(Inner)), m_Fault(std::move(Armed)) {}
  // The size and the writable flag skip the check, so they keep answering while a fault is set.
  uint64_t Size() const override { return m_Inner->Size(); }
  bool Writable() const override { return m_Inner->Writable(); }
  uint32_t Read(uint64_t Offset, std::span<uint8_t> Buffer) override {
    Throw();
    return m_Inner->Read(Offset, Buffer);
  }
  uint32_t Write(uint64_t Offset, std::span<const uint8_t> Buffer) override {
    Throw();
    return m_Inner->Write(Offset, Buffer);
  }
  uint32_t Flush() override {
    Throw();
    return m_Inner->Flush();
  }

 private:
  // Runs before the inner source is touched, so a call that throws has read, written or flushed
  // nothing. The cell is read afresh each time, which lets setting it back to None end the fault
  // at once.
  void Throw() const {
    if (*m_Fault == Fault::OutOfMemory) throw std::bad_alloc();
    if (*m_Fault == Fault::Failure) throw std::runtime_error("the source failed");
  }
  std::unique_ptr<SectorIo> m_Inner;
  std::shared_ptr<Fault> m_Fault;
};

SourceOpener FaultyOpener(std::shared_ptr<Fault> Armed) {
  // The lambda holds its own reference to the cell, so each source it opens obeys the same fault
  // however long the backend keeps the opener.
  return [Armed](const std::string& Path, SourceAccess Access, std::unique_ptr<SectorIo>& Io,
                 std::string& Why) {
    std::unique_ptr<SectorIo> inner;
    const uint32_t error = OpenSource(Path, Access, inner, Why);
    // Wraps only a source that opened. After a failure Io is left as the caller passed it, and the
    // error and Why are those of OpenSource.
    if (error == WinError::Success) Io = std::make_unique<FaultySource>(std::move(inner), Armed);
    return error;
  };
}

using MakeBackend = std::function<std::unique_ptr<VolumeBackend>(SourceOpener)>;

// The calls that reach the source directly through a volume handle answer
// NotEnoughMemory for bad_alloc and GenFailure for anything else thrown.
TEST(OfflineBackend, AnswersAnErrorWhenTheSourceThrows) {
  ScratchDir dir;
  const std::string fat = MakeFatImage(dir, "fat.img", 16, 4096, 1);
  const std::string ntfs = MakeNtfsImage(dir, "ntfs.img", 8);
  // An empty path ends the test here, before any backend is built on it.
  ASSERT_FALSE(fat.empty() || ntfs.empty());
  struct Case {
    const char* What;
    std::string Image;
    MakeBackend Make;
    Fault Thrown;
    uint32_t Error;
  };
  const MakeBackend makeFat = [](SourceOpener Opener) {
    return std::make_unique<FatBackend>(std::move(Opener));
  };
  const MakeBackend makeNtfs = [](SourceOpener Opener) {
    return std::make_unique<NtfsBackend>(std::move(Opener));
  };
  const Case cases[] = {
      {"FAT, out of memory", fat, makeFat, Fault::OutOfMemory, WinError::NotEnoughMemory},
      {"FAT, other failure", fat, makeFat, Fault::Failure, WinError::GenFailure},
      {"NTFS, out of memory", ntfs, makeNtfs, Fault::OutOfMemory, WinError::NotEnoughMemory},
      {"NTFS, other failure", ntfs, makeNtfs, Fault::Failure, WinError::GenFailure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    // Each case gets a new cell that starts at None, because OpenVolume below must succeed before
    // the source begins to throw.
    auto fault = std::make_shared<Fault>(Fault::None);
    std::unique_ptr<VolumeBackend> backend = c.Make(FaultyOpener(fault));
    const DriveEntry entry{
        L'F', c.Image, SourceKind::ImageFile, DriveType::Fixed, VolumeGuidPath(c.Image), "", ""};
    ASSERT_TRUE(backend->Serves(entry));
    std::unique_ptr<PlatformFile> volume;
    ASSERT_EQ(backend->OpenVolume(entry, volume), WinError::Success);
    std::vector<uint8_t> sector(512);
    // Starts at 1 so that the zero expected after the failed read can only come from ReadVolume
    // clearing it.
    uint32_t bytesRead = 1;

    *fault = c.Thrown;
    EXPECT_EQ(backend->ReadVolume(*volume, 0, sector, bytesRead), c.Error);
    EXPECT_EQ(bytesRead, 0u);
    EXPECT_EQ(backend->FlushFileBuffers(*volume), c.Error);

    // Nothing stays locked or broken.
    *fault = Fault::None;
    // The same backend and handle are used again without reopening, so a success here shows that
    // the failed calls left both usable.
    EXPECT_EQ(backend->ReadVolume(*volume, 0, sector, bytesRead), WinError::Success);
    EXPECT_EQ(bytesRead, sector.size());
    EXPECT_EQ(backend->FlushFileBuffers(*volume), WinError::Success);
    // Starts at 1 for the same reason as bytesRead: the expected zero has to be written by the
    // call.
    uint32_t flags = 1;
    EXPECT_EQ(backend->GetVolumeInformation(entry, flags), WinError::Success);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(backend->Status(entry).Notice, "");
  }
}

}  // namespace
