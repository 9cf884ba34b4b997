// The NTFS backend answers the cluster bitmap from a copy of $Bitmap kept in
// memory. After every move, refused move and failed write the copy must
// equal $Bitmap on disk as a fresh opening of the image reads it: a cluster
// answered free that is in use would be overwritten by the next move.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/utf.h"
#include "platform/offline/ntfs/ntfs_volume.h"
#include "tests/support/ntfs_fixture.h"
#include "tests/support/test_support.h"

namespace {

using NtfsDisk::NtfsItem;
using NtfsDisk::NtfsVolume;

const std::string& PristineImage() {
  static ScratchDir cache;
  static const std::string image = MakeFragmentedNtfsImage(cache);
  return image;
}

std::string WorkCopy(const ScratchDir& Dir) {
  const std::string copy = Dir.File("work.img");
  if (PristineImage().empty() ||
      RunCommand("cp " + ShellQuote(PristineImage()) + " " + ShellQuote(copy)) != 0)
    return "";
  return copy;
}

std::unique_ptr<NtfsVolume> OpenVolume(const std::string& Image, SourceAccess Access,
                                       std::unique_ptr<SectorIo> Io = nullptr) {
  std::string why;
  if (!Io) {
    EXPECT_EQ(OpenSource(Image, Access, Io, why), WinError::Success) << why;
  }
  std::unique_ptr<NtfsVolume> volume;
  EXPECT_EQ(NtfsVolume::Open(std::move(Io), Image, volume, why), WinError::Success) << why;
  return volume;
}

std::vector<uint8_t> WholeBitmap(NtfsVolume& Volume) {
  std::vector<uint8_t> bits((Volume.ClusterCount() + 7) / 8);
  EXPECT_EQ(Volume.Bitmap(0, Volume.ClusterCount(), bits), WinError::Success);
  return bits;
}

// What a fresh opening of the image reads of $Bitmap.
std::vector<uint8_t> BitmapOnDisk(const std::string& Image) {
  const std::unique_ptr<NtfsVolume> fresh = OpenVolume(Image, SourceAccess::ReadOnly);
  return fresh ? WholeBitmap(*fresh) : std::vector<uint8_t>();
}

// "" when the volume answers the bitmap the disk holds; otherwise the first
// cluster where they differ.
std::string AgainstDisk(NtfsVolume& Volume, const std::string& Image) {
  const std::vector<uint8_t> answered = WholeBitmap(Volume), disk = BitmapOnDisk(Image);
  if (answered.size() != disk.size()) return "the bitmaps differ in size";
  for (uint64_t lcn = 0; lcn < answered.size() * 8; lcn++) {
    const bool used = (answered[lcn / 8] >> (lcn % 8)) & 1, onDisk = (disk[lcn / 8] >> (lcn % 8)) & 1;
    if (used != onDisk)
      return "cluster " + std::to_string(lcn) + " is answered " + (used ? "in use" : "free") +
             " but is " + (onDisk ? "in use" : "free") + " on disk";
  }
  return "";
}

// The first LCN of Count free clusters by Bits; ~0 when there is none.
uint64_t FreeRun(const std::vector<uint8_t>& Bits, uint64_t Count, uint64_t From = 0) {
  uint64_t run = 0;
  for (uint64_t lcn = From; lcn < Bits.size() * 8; lcn++) {
    run = (Bits[lcn / 8] >> (lcn % 8)) & 1 ? 0 : run + 1;
    if (run == Count) return lcn + 1 - Count;
  }
  return ~uint64_t{0};
}

NtfsItem FileItem(NtfsVolume& Volume, const std::wstring& Name) {
  NtfsItem item;
  EXPECT_EQ(Volume.Lookup({Name}, OpenKind::File, item), WinError::Success)
      << WideToUtf8(Name);
  return item;
}

NtfsItem ItemIn(NtfsVolume& Volume, const std::wstring& Folder, const std::wstring& Name) {
  NtfsItem item;
  EXPECT_EQ(Volume.Lookup({Folder, Name}, OpenKind::File, item), WinError::Success)
      << WideToUtf8(Name);
  return item;
}

uint64_t ClusterCountOf(NtfsVolume& Volume, const NtfsItem& Item) {
  std::vector<RetrievalExtent> extents;
  EXPECT_EQ(Volume.Extents(Item, extents), WinError::Success);
  return extents.empty() ? 0 : extents.back().NextVcn;
}

// Moves Count clusters of the item from Vcn to the first free run after
// the metadata and answers the move's result.
uint32_t MoveToFreeRun(NtfsVolume& Volume, const NtfsItem& Item, uint64_t Vcn, uint64_t Count) {
  const uint64_t lcn = FreeRun(WholeBitmap(Volume), Count, 64);
  EXPECT_NE(lcn, ~uint64_t{0});
  return Volume.Move(Item, Vcn, lcn, static_cast<uint32_t>(Count));
}

}  // namespace

TEST(NtfsBitmapCopy, EqualsTheDiskAfterEveryMove) {
  ASSERT_FALSE(PristineImage().empty());
  ScratchDir dir;
  const std::string image = WorkCopy(dir);
  std::unique_ptr<NtfsVolume> volume = OpenVolume(image, SourceAccess::ReadWrite);
  ASSERT_TRUE(volume && volume->Writable()) << (volume ? volume->WriteRefusal() : "");
  ASSERT_EQ(AgainstDisk(*volume, image), "");

  struct Step {
    const char* What;
    std::function<uint32_t()> Run;
    uint32_t Expected;
  };
  NtfsVolume& v = *volume;
  const NtfsItem frag1 = FileItem(v, L"frag1.bin"), big = ItemIn(v, L"Big", L"a.bin");
  const NtfsItem summary = ItemIn(v, L"Docs", L"notes.txt:summary");
  const std::vector<Step> steps = {
      {"a fragmented file whole", [&] { return MoveToFreeRun(v, frag1, 0, ClusterCountOf(v, frag1)); },
       WinError::Success},
      {"the middle of a file whose runs span records (attribute list)",
       [&] { return MoveToFreeRun(v, big, 100, 300); }, WinError::Success},
      {"a named stream", [&] { return MoveToFreeRun(v, summary, 0, ClusterCountOf(v, summary)); },
       WinError::Success},
      {"onto clusters in use (refused)",
       [&] {
         std::vector<RetrievalExtent> extents;
         v.Extents(frag1, extents);
         return v.Move(summary, 0, extents.at(0).Lcn, 1);
       },
       WinError::InvalidParameter},
      {"the fragmented file back to the start of a hole",
       [&] {
         const uint64_t count = ClusterCountOf(v, frag1);
         return v.Move(frag1, 0, FreeRun(WholeBitmap(v), count, 0), static_cast<uint32_t>(count));
       },
       WinError::Success},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.What);
    EXPECT_EQ(step.Run(), step.Expected);
    EXPECT_EQ(AgainstDisk(v, image), "");
  }
  for (int i = 0; i < 20; i++) {
    SCOPED_TRACE("Many\\f" + std::to_string(i) + ".dat");
    const NtfsItem file = ItemIn(v, L"Many", L"f" + std::to_wstring(i) + L".dat");
    EXPECT_EQ(MoveToFreeRun(v, file, 0, ClusterCountOf(v, file)), WinError::Success);
    EXPECT_EQ(AgainstDisk(v, image), "");
  }
  volume.reset();
  EXPECT_TRUE(NtfsConsistent(image));
}

namespace {

// What becomes of one write that reaches $Bitmap's clusters.
enum class Fate {
  Lands,          // written, and said so
  LandsButFails,  // written, yet the source answers an error (a torn write)
  Lost,           // not written, and the source answers an error
};

// A source that deals the writes reaching $Bitmap's bytes the fates of
// Plan in turn, once armed; the other writes land.
class BitmapFaultIo : public SectorIo {
 public:
  struct Plan {
    std::vector<std::pair<uint64_t, uint64_t>> BitmapBytes;  // [first, end) on the source
    std::vector<Fate> Fates;
    size_t Next = 0;
    bool Armed = false;
  };
  BitmapFaultIo(std::unique_ptr<SectorIo> Inner, std::shared_ptr<Plan> Faults)
      : m_Inner(std::move(Inner)), m_Plan(std::move(Faults)) {}
  uint64_t Size() const override { return m_Inner->Size(); }
  bool Writable() const override { return m_Inner->Writable(); }
  uint32_t Read(uint64_t Offset, std::span<uint8_t> Buffer) override {
    return m_Inner->Read(Offset, Buffer);
  }
  uint32_t Write(uint64_t Offset, std::span<const uint8_t> Buffer) override {
    Plan& plan = *m_Plan;
    const bool bitmap = std::any_of(plan.BitmapBytes.begin(), plan.BitmapBytes.end(),
                                    [&](const std::pair<uint64_t, uint64_t>& Range) {
                                      return Offset < Range.second &&
                                             Range.first < Offset + Buffer.size();
                                    });
    Fate fate = Fate::Lands;
    if (plan.Armed && bitmap && plan.Next < plan.Fates.size()) fate = plan.Fates[plan.Next++];
    if (fate == Fate::Lost) return WinError::GenFailure;
    const uint32_t error = m_Inner->Write(Offset, Buffer);
    return fate == Fate::LandsButFails ? WinError::GenFailure : error;
  }
  uint32_t Flush() override { return m_Inner->Flush(); }

 private:
  std::unique_ptr<SectorIo> m_Inner;
  std::shared_ptr<Plan> m_Plan;
};

}  // namespace

// A move writes $Bitmap twice: the destination taken, then the source
// released (or, when the move fails, the destination given back). A write
// the source reports failed may still have reached it; the copy must then
// be read again rather than kept as it was.
TEST(NtfsBitmapCopy, IsReadAgainAfterAWriteFails) {
  ASSERT_FALSE(PristineImage().empty());
  struct Case {
    const char* What;
    std::vector<Fate> Fates;
    uint32_t Expected;
  };
  const Case cases[] = {
      {"the destination taken on disk though reported failed, its giving back lost",
       {Fate::LandsButFails, Fate::Lost}, WinError::GenFailure},
      {"the destination taken, the source released on disk though reported failed",
       {Fate::Lands, Fate::LandsButFails}, WinError::Success},
      {"the destination lost, its giving back lost", {Fate::Lost, Fate::Lost},
       WinError::GenFailure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    ScratchDir dir;
    const std::string image = WorkCopy(dir);
    std::unique_ptr<SectorIo> io;
    std::string why;
    ASSERT_EQ(OpenSource(image, SourceAccess::ReadWrite, io, why), WinError::Success) << why;
    auto plan = std::make_shared<BitmapFaultIo::Plan>();
    plan->Fates = c.Fates;
    std::unique_ptr<NtfsVolume> volume =
        OpenVolume(image, SourceAccess::ReadWrite, std::make_unique<BitmapFaultIo>(std::move(io), plan));
    ASSERT_TRUE(volume && volume->Writable());
    NtfsItem bitmapFile;
    bitmapFile.Reference = 6;  // $Bitmap
    std::vector<RetrievalExtent> extents;
    ASSERT_EQ(volume->Extents(bitmapFile, extents), WinError::Success);
    const uint64_t clusterBytes = volume->BytesPerCluster();
    uint64_t vcn = 0;
    for (const RetrievalExtent& extent : extents) {
      plan->BitmapBytes.emplace_back(extent.Lcn * clusterBytes,
                                     (extent.Lcn + extent.NextVcn - vcn) * clusterBytes);
      vcn = extent.NextVcn;
    }
    // A first move remounts the volume for writing; the copy is read again
    // through that mount and then kept.
    const NtfsItem first = FileItem(*volume, L"frag1.bin");
    ASSERT_EQ(MoveToFreeRun(*volume, first, 0, ClusterCountOf(*volume, first)), WinError::Success);
    const NtfsItem file = FileItem(*volume, L"frag2.bin");
    const uint64_t count = ClusterCountOf(*volume, file);
    plan->Armed = true;
    EXPECT_EQ(MoveToFreeRun(*volume, file, 0, count), c.Expected);
    plan->Armed = false;
    EXPECT_EQ(plan->Next, c.Fates.size()) << "the move wrote $Bitmap less often than planned";
    EXPECT_EQ(AgainstDisk(*volume, image), "");
    // What a later move sees of the clusters is what the disk holds.
    EXPECT_EQ(MoveToFreeRun(*volume, file, 0, count), WinError::Success);
    EXPECT_EQ(AgainstDisk(*volume, image), "");
  }
}

// A volume analysed while another Korvane writes it answers what the disk
// holds now, not what it held when first asked.
TEST(NtfsBitmapCopy, FollowsAnotherKorvaneWritingTheSource) {
  ASSERT_FALSE(PristineImage().empty());
  ScratchDir dir;
  const std::string image = WorkCopy(dir);
  std::unique_ptr<NtfsVolume> writer = OpenVolume(image, SourceAccess::ReadWrite);
  std::unique_ptr<NtfsVolume> reader = OpenVolume(image, SourceAccess::ReadOnly);
  ASSERT_TRUE(writer && reader && writer->Writable());
  EXPECT_EQ(AgainstDisk(*reader, image), "");
  for (const wchar_t* name : {L"frag1.bin", L"frag2.bin"}) {
    SCOPED_TRACE(WideToUtf8(name));
    const NtfsItem file = FileItem(*writer, name);
    ASSERT_EQ(MoveToFreeRun(*writer, file, 0, ClusterCountOf(*writer, file)), WinError::Success);
    EXPECT_EQ(AgainstDisk(*reader, image), "");
  }
}
