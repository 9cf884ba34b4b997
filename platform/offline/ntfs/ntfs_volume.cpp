#include "platform/offline/ntfs/ntfs_volume.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/little_endian.h"
#include "base/ntfs_layout.h"
#include "platform/offline/ntfs/ntfs_check.h"
#include "platform/offline/ntfs/ntfs_internal.h"
#include "platform/offline/ntfs/ntfs_move.h"

namespace NtfsDisk {

namespace {

constexpr size_t BootSectorBytes = 512;
constexpr char OemId[] = "NTFS    ";
constexpr size_t OemIdOffset = 3;
constexpr size_t BytesPerSectorAt = offsetof(NtfsLayout::BootSector, BytesPerSector);
constexpr size_t TotalSectorsAt = offsetof(NtfsLayout::BootSector, TotalSectors);
constexpr size_t HiberSignatureBytes = 4;
constexpr size_t BitmapChunkBytes = 64 * 1024;

std::string Sentence(const std::string& Start, const std::string& Detail) {
  return Detail.empty() ? Start + "." : Start + ": " + Detail + ".";
}

// The name of the error that stopped the library, for a sentence.
std::string LibraryReason(int Error) {
  const std::string message = LibraryError();
  return message.empty() ? std::string(std::strerror(Error)) : message;
}

uint64_t FileTime(sle64 Time) {
  const int64_t value = sle64_to_cpu(Time);
  return value > 0 ? static_cast<uint64_t>(value) : 0;
}

// What the user is told of clusters marked in use that no file owns.
std::string LeakedRemark(uint64_t Clusters) {
  const bool one = Clusters == 1;
  return std::to_string(Clusters) + (one ? " cluster is" : " clusters are") +
         " marked in use but " + (one ? "belongs" : "belong") +
         " to no file (left by an interrupted move); let Windows check the volume (chkdsk) to "
         "reclaim " +
         (one ? "it." : "them.");
}

// Why the boot sector cannot be trusted with the source: it gives the
// volume more sectors than the source holds (a truncated image, or a
// damaged sector count). Everything the library walks is sized from that
// count, so it is checked before the library sees it; "" when it fits.
std::string GeometryMismatch(SectorIo& Io) {
  uint8_t sector[BootSectorBytes];
  if (Io.Read(0, sector) != WinError::Success) return "";  // HasNtfsBootSector read it
  const uint64_t sectorBytes = LoadLe16(sector + BytesPerSectorAt);
  const uint64_t sectors = LoadLe64(sector + TotalSectorsAt);
  // A sector size of 0 is the library's to refuse.
  if (sectorBytes == 0 || sectors <= Io.Size() / sectorBytes) return "";
  const bool fits = sectors <= UINT64_MAX / sectorBytes;
  return "its boot sector gives " + std::to_string(sectors) + " sectors of " +
         std::to_string(sectorBytes) + " bytes" +
         (fits ? " (" + std::to_string(sectors * sectorBytes) + " bytes)" : "") +
         ", but the source holds only " + std::to_string(Io.Size()) +
         " bytes (a truncated image or a damaged boot sector)";
}

}  // namespace

bool HasNtfsBootSector(SectorIo& Io) {
  if (Io.Size() < BootSectorBytes) return false;
  uint8_t sector[BootSectorBytes];
  if (Io.Read(0, sector) != WinError::Success) return false;
  return std::memcmp(sector + OemIdOffset, OemId, sizeof OemId - 1) == 0;
}

// -- Shared helpers --------------------------------------------------------

uint32_t OpenInode(ntfs_volume* Volume, uint64_t Reference, InodePtr& Inode) {
  errno = 0;
  Inode.reset(ntfs_inode_open(Volume, Reference));
  if (Inode) return WinError::Success;
  if (errno == ENOMEM) return WinError::NotEnoughMemory;
  return errno == ENOENT ? WinError::FileNotFound : WinError::FileCorrupt;
}

uint32_t OpenAttr(ntfs_inode* Inode, uint32_t Type, const std::u16string& Name, AttrPtr& Attr) {
  errno = 0;
  Attr.reset(ntfs_attr_open(Inode, static_cast<ATTR_TYPES>(cpu_to_le32(Type)), LibraryName(Name),
                            static_cast<u32>(Name.size())));
  if (Attr) return WinError::Success;
  if (errno == ENOMEM) return WinError::NotEnoughMemory;
  return errno == ENOENT ? WinError::FileNotFound : WinError::FileCorrupt;
}

bool IsDirectory(const ntfs_inode* Inode) {
  return (Inode->mrec->flags & MFT_RECORD_IS_DIRECTORY) != 0;
}

uint64_t ReferenceOf(const ntfs_inode* Inode) {
  return MK_MREF(Inode->mft_no, le16_to_cpu(Inode->mrec->sequence_number));
}

uint32_t ReadBitmapBytes(ntfs_volume* Volume, uint64_t FirstByte, std::span<uint8_t> Bytes) {
  std::fill(Bytes.begin(), Bytes.end(), uint8_t{0});
  const s64 got = ntfs_attr_pread(Volume->lcnbmp_na, static_cast<s64>(FirstByte),
                                  static_cast<s64>(Bytes.size()), Bytes.data());
  return got < 0 ? WinError::DiskCorrupt : WinError::Success;
}

uint32_t ClustersFree(ntfs_volume* Volume, int64_t Lcn, int64_t Count, bool& Free) {
  Free = true;
  std::vector<uint8_t> bytes;
  while (Count > 0 && Free) {
    const int64_t first = Lcn & ~int64_t{7};
    const int64_t span = std::min<int64_t>(Lcn + Count - first, BitmapChunkBytes * 8);
    bytes.resize(static_cast<size_t>((span + 7) / 8));
    const uint32_t error = ReadBitmapBytes(Volume, static_cast<uint64_t>(first / 8), bytes);
    if (error != WinError::Success) return error;
    const int64_t end = first + span;
    for (int64_t lcn = Lcn; lcn < end && Free; lcn++) {
      const int64_t bit = lcn - first;
      Free = !((bytes[bit / 8] >> (bit % 8)) & 1);
    }
    Count -= end - Lcn;
    Lcn = end;
  }
  return WinError::Success;
}

// -- Opening ---------------------------------------------------------------

NtfsVolume::NtfsVolume(std::unique_ptr<SectorIo> Io, std::string Name)
    : m_Io(std::move(Io)), m_Device(std::make_unique<DeviceState>()), m_Name(std::move(Name)) {
  m_Device->Io = m_Io.get();
}

NtfsVolume::~NtfsVolume() { Unmount(m_Volume); }

uint32_t NtfsVolume::Open(std::unique_ptr<SectorIo> Io, const std::string& Name,
                          std::unique_ptr<NtfsVolume>& Volume, std::string& Why) {
  Volume.reset();
  Why.clear();
  if (!Io) {
    Why = "No source to read.";
    return WinError::NotReady;
  }
  if (!HasNtfsBootSector(*Io)) {
    Why = "The volume has no NTFS boot sector.";
    return WinError::UnrecognizedVolume;
  }
  if (std::string mismatch = GeometryMismatch(*Io); !mismatch.empty()) {
    Why = Sentence("The NTFS volume cannot be opened", mismatch);
    return WinError::DiskCorrupt;
  }
  std::unique_ptr<NtfsVolume> volume(new NtfsVolume(std::move(Io), Name));
  const uint32_t error = volume->Mount(true, Why);
  if (error != WinError::Success) return error;
  try {
    volume->RefuseWrites(volume->CheckSafeToWrite());
  } catch (const std::bad_alloc&) {
    Why = "There is not enough memory to check the NTFS volume.";
    return WinError::NotEnoughMemory;
  }
  Why = volume->m_WriteRefusal;
  Volume = std::move(volume);
  return WinError::Success;
}

uint32_t NtfsVolume::Mount(bool ReadOnly, std::string& Why) {
  // The copy of $Bitmap is read again through the new mount when asked.
  m_Device->Bitmap.Drop();
  m_Names.Clear();
  m_RootReference = 0;
  m_Volume = MountOn(*m_Device, m_Name, ReadOnly);
  if (m_Volume) return WinError::Success;
  const int error = errno;
  Why = Sentence("The NTFS volume cannot be opened", LibraryReason(error));
  return error == ENOMEM ? WinError::NotEnoughMemory : WinError::DiskCorrupt;
}

void NtfsVolume::RefuseWrites(Refusal Reason) {
  if (Reason.Why.empty() || !m_WriteRefusal.empty()) return;
  m_WriteRefusal = std::move(Reason.Why);
  m_Condition = Reason.Condition;
}

// Why the volume must not be written, or "" when it may be. Windows keeps
// changes of its own in a hibernated session and in an unclean journal;
// writing under them would lose data when Windows resumes or replays.
//
// The whole-volume check runs here too, for analysis as well: a damaged
// volume is told as damaged from the start, and clusters a cut move left
// marked in use are reported (never a reason to refuse). A volume whose own
// flags ask for a check first is not walked: Windows may still have to
// finish changes that the walk would take for damage.
NtfsVolume::Refusal NtfsVolume::CheckSafeToWrite() {
  if (Refusal state = CheckState(); !state.Why.empty()) return state;
  const VolumeCheck check = CheckVolume(m_Volume);
  if (!check.Damage.empty()) return {VolumeCondition::Damaged, check.Damage};
  if (check.LeakedClusters > 0) m_Remarks.push_back(LeakedRemark(check.LeakedClusters));
  if (!m_Io->Writable())
    return {VolumeCondition::ReadOnly, "The source cannot be written; the volume is only analysed."};
  return {};
}

// What the volume's flags and files say of the way it was left: marked
// dirty, hibernated Windows, a journal with unfinished changes.
NtfsVolume::Refusal NtfsVolume::CheckState() {
  if (le16_to_cpu(m_Volume->flags) & VOLUME_IS_DIRTY)
    return {VolumeCondition::NeedsCheck,
            "The volume is marked dirty: let Windows check it (chkdsk) first; until then it is "
            "only analysed."};
  InodePtr root;
  uint64_t hiberfile = 0;
  if (OpenInode(m_Volume, FILE_root, root) != WinError::Success)
    return {VolumeCondition::Damaged, "The root folder cannot be read; the volume is only analysed."};
  uint32_t error = FindChild(root.get(), L"hiberfil.sys", hiberfile);
  if (error == WinError::Success) {
    NtfsItem item;
    item.Reference = hiberfile;
    uint8_t head[HiberSignatureBytes] = {};
    uint32_t read = 0;
    error = ReadHead(item, head, read);
    if (error != WinError::Success && error != WinError::FileNotFound)
      return {VolumeCondition::Damaged,
              "hiberfil.sys cannot be read, so a hibernated Windows cannot be ruled out; the "
              "volume is only analysed."};
    if (std::any_of(head, head + read, [](uint8_t b) { return b != 0; }))
      return {VolumeCondition::NeedsCheck,
              "Windows is hibernated on this volume (hiberfil.sys is in use): shut Windows down "
              "fully first; until then the volume is only analysed."};
  } else if (error != WinError::FileNotFound) {
    return {VolumeCondition::Damaged, "The root folder cannot be read; the volume is only analysed."};
  }
  return CheckJournal();
}

NtfsVolume::Refusal NtfsVolume::CheckJournal() {
  InodePtr log;
  AttrPtr data;
  if (OpenInode(m_Volume, FILE_LogFile, log) != WinError::Success ||
      OpenAttr(log.get(), AttrType::Data, u"", data) != WinError::Success)
    return {VolumeCondition::Damaged, "The journal ($LogFile) cannot be read; the volume is only analysed."};
  RESTART_PAGE_HEADER* restart = nullptr;
  if (!ntfs_check_logfile(data.get(), &restart))
    return {VolumeCondition::Damaged,
            "The journal ($LogFile) is damaged: let Windows check the volume first; until then "
            "it is only analysed."};
  const bool clean = ntfs_is_logfile_clean(data.get(), restart);
  std::free(restart);
  if (!clean)
    return {VolumeCondition::NeedsCheck,
            "The journal ($LogFile) holds changes Windows has not finished: start and shut down "
            "Windows first; until then the volume is only analysed."};
  return {};
}

// Remounts for writing at the first move; opening found the volume sound
// (CheckSafeToWrite). The volume stays read-only, with the reason, when the
// library refuses.
uint32_t NtfsVolume::EnsureReadWrite() {
  if (!Writable()) return WinError::WriteProtect;
  if (m_ReadWrite) return m_Volume ? WinError::Success : WinError::NotReady;
  Unmount(m_Volume);
  m_Volume = nullptr;
  std::string why;
  if (Mount(false, why) == WinError::Success && ntfs_volume_get_free_space(m_Volume) == 0) {
    m_ReadWrite = true;
    return WinError::Success;
  }
  RefuseWrites({VolumeCondition::ReadOnly, why.empty()
                                     ? "The volume cannot be opened for writing; it is only analysed."
                                     : why + " It is only analysed."});
  Unmount(m_Volume);
  m_Volume = nullptr;
  return Mount(true, why) == WinError::Success ? WinError::WriteProtect : WinError::NotReady;
}

// -- Volume queries --------------------------------------------------------

uint64_t NtfsVolume::ClusterCount() const {
  return m_Volume ? static_cast<uint64_t>(m_Volume->nr_clusters) : 0;
}

uint32_t NtfsVolume::BytesPerCluster() const { return m_Volume ? m_Volume->cluster_size : 0; }

uint32_t NtfsVolume::FreeClusters(uint64_t& Count) {
  Count = 0;
  if (!m_Volume) return WinError::NotReady;
  std::vector<uint8_t> bytes(BitmapChunkBytes);
  const uint64_t total = ClusterCount();
  for (uint64_t first = 0; first < total; first += bytes.size() * 8) {
    const uint32_t error = BitmapBytes(first / 8, bytes);
    if (error != WinError::Success) return error;
    const uint64_t bits = std::min<uint64_t>(bytes.size() * 8, total - first);
    uint64_t used = 0;
    for (uint64_t i = 0; i < bits / 8; i++) used += std::popcount(bytes[i]);
    for (uint64_t bit = bits & ~uint64_t{7}; bit < bits; bit++)
      used += (bytes[bit / 8] >> (bit % 8)) & 1;
    Count += bits - used;
  }
  return WinError::Success;
}

uint32_t NtfsVolume::VolumeData(NtfsVolumeData& Data) const {
  if (!m_Volume) return WinError::NotReady;
  Data.BytesPerCluster = m_Volume->cluster_size;
  Data.MftValidDataLength = static_cast<uint64_t>(m_Volume->mft_na->initialized_size);
  Data.MftStartLcn = static_cast<uint64_t>(m_Volume->mft_lcn);
  Data.Mft2StartLcn = static_cast<uint64_t>(m_Volume->mftmirr_lcn);
  Data.MftZoneStart = static_cast<uint64_t>(m_Volume->mft_zone_start);
  Data.MftZoneEnd = static_cast<uint64_t>(m_Volume->mft_zone_end);
  return WinError::Success;
}

uint32_t NtfsVolume::ReadRaw(uint64_t Offset, std::span<uint8_t> Buffer, uint32_t& BytesRead) {
  return ReadSourceBytes(*m_Io, Offset, Buffer, BytesRead);
}

uint32_t NtfsVolume::BitmapBytes(uint64_t FirstByte, std::span<uint8_t> Bytes) {
  BitmapCopy& copy = m_Device->Bitmap;
  // Another Korvane writing the source changes $Bitmap behind the copy.
  if (m_Io->WrittenElsewhere()) {
    copy.Drop();
    return ReadBitmapBytes(m_Volume, FirstByte, Bytes);
  }
  if (!copy.Load(m_Volume)) return ReadBitmapBytes(m_Volume, FirstByte, Bytes);
  copy.CopyOut(FirstByte, Bytes);
  return WinError::Success;
}

uint32_t NtfsVolume::Bitmap(uint64_t FirstLcn, uint64_t Count, std::span<uint8_t> Bits) {
  if (!m_Volume) return WinError::NotReady;
  Count = FirstLcn < ClusterCount() ? std::min(Count, ClusterCount() - FirstLcn) : 0;
  const size_t bytes = static_cast<size_t>(std::min<uint64_t>(Bits.size(), (Count + 7) / 8));
  const uint32_t error = BitmapBytes(FirstLcn / 8, Bits.first(bytes));
  if (error != WinError::Success) return error;
  // The bits past the last cluster are not clusters.
  if (Count % 8 && Count / 8 < bytes)
    Bits[Count / 8] &= static_cast<uint8_t>((1u << (Count % 8)) - 1);
  return WinError::Success;
}

// A flush asked for right after a move has only the release of its source
// left to write, which need not be durable (see MoveClusters): the next
// move's first flush or the unmount writes it.
uint32_t NtfsVolume::Flush() {
  if (!m_Io->Writable() || m_OnlyReleaseUnflushed) return WinError::Success;
  return m_Io->Flush();
}

// -- Items -----------------------------------------------------------------

uint32_t NtfsVolume::Times(const NtfsItem& Item, FileTimes& Result) {
  if (!m_Volume) return WinError::NotReady;
  InodePtr inode;
  const uint32_t error = OpenInode(m_Volume, Item.Reference, inode);
  if (error != WinError::Success) return error;
  Result.CreationTime = FileTime(inode->creation_time);
  Result.LastAccessTime = FileTime(inode->last_access_time);
  Result.LastWriteTime = FileTime(inode->last_data_change_time);
  return WinError::Success;
}

uint32_t NtfsVolume::Extents(const NtfsItem& Item, std::vector<RetrievalExtent>& Result) {
  Result.clear();
  if (!m_Volume) return WinError::NotReady;
  InodePtr inode;
  AttrPtr attr;
  uint32_t error = OpenInode(m_Volume, Item.Reference, inode);
  if (error == WinError::Success) error = OpenAttr(inode.get(), Item.Type, Item.Name, attr);
  // A small directory has no index allocation: no clusters, as for resident data.
  if (error == WinError::FileNotFound && inode) return WinError::HandleEof;
  if (error != WinError::Success) return error;
  if (!NAttrNonResident(attr.get())) return WinError::HandleEof;
  if (ntfs_attr_map_whole_runlist(attr.get())) return WinError::FileCorrupt;
  const int64_t end = attr->allocated_size >> m_Volume->cluster_size_bits;
  for (const runlist_element* run = attr->rl; run && run->length > 0 && run->vcn < end; run++) {
    if (run->lcn < 0 && run->lcn != LCN_HOLE) return WinError::FileCorrupt;
    const uint64_t next = static_cast<uint64_t>(std::min<int64_t>(run->vcn + run->length, end));
    const uint64_t lcn = run->lcn == LCN_HOLE ? VirtualLcn : static_cast<uint64_t>(run->lcn);
    if (lcn == VirtualLcn && !Result.empty() && Result.back().Lcn == VirtualLcn)
      Result.back().NextVcn = next;
    else
      Result.push_back({next, lcn});
  }
  return Result.empty() ? WinError::HandleEof : WinError::Success;
}

uint32_t NtfsVolume::ReadHead(const NtfsItem& Item, std::span<uint8_t> Buffer,
                              uint32_t& BytesRead) {
  BytesRead = 0;
  if (!m_Volume) return WinError::NotReady;
  if (Item.IsDirectory && !Item.NamedStream) return WinError::AccessDenied;
  InodePtr inode;
  AttrPtr attr;
  uint32_t error = OpenInode(m_Volume, Item.Reference, inode);
  if (error == WinError::Success) error = OpenAttr(inode.get(), Item.Type, Item.Name, attr);
  if (error != WinError::Success) return error;
  const s64 wanted = std::min<s64>(static_cast<s64>(Buffer.size()), attr->data_size);
  const s64 got = wanted > 0 ? ntfs_attr_pread(attr.get(), 0, wanted, Buffer.data()) : 0;
  if (got < 0) return WinError::FileCorrupt;
  BytesRead = static_cast<uint32_t>(got);
  return WinError::Success;
}

uint32_t NtfsVolume::Move(const NtfsItem& Item, uint64_t StartingVcn, uint64_t StartingLcn,
                          uint32_t ClusterCount) {
  const uint32_t error = EnsureReadWrite();
  if (error != WinError::Success) return error;
  bool releaseOnly = false;
  const uint32_t moved =
      MoveClusters(m_Volume, *m_Io, Item, StartingVcn, StartingLcn, ClusterCount, releaseOnly);
  // A move that wrote nothing leaves earlier writes as they were.
  if (releaseOnly || moved != WinError::Success) m_OnlyReleaseUnflushed = releaseOnly;
  return moved;
}

}  // namespace NtfsDisk
