#include "platform/offline/ntfs/ntfs_check.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "base/little_endian.h"
#include "base/ntfs_layout.h"
#include "base/utf.h"
#include "platform/linux/drive_table.h"
#include "platform/offline/ntfs/ntfs_internal.h"

namespace NtfsDisk {

namespace {

constexpr size_t RecordsPerRead = 256;
constexpr size_t BitmapBytesPerRead = 64 * 1024;
constexpr size_t UsaSectorBytes = NtfsLayout::UpdateSequenceBlock;

// Raw record layout: the header fields read before the record is trusted.
constexpr size_t UsaOffsetAt = offsetof(NtfsLayout::FileRecordHeader, UpdateSequenceOffset),
                 UsaCountAt = offsetof(NtfsLayout::FileRecordHeader, UpdateSequenceCount),
                 AttrsOffsetAt = offsetof(NtfsLayout::FileRecordHeader, FirstAttributeOffset),
                 FlagsAt = offsetof(NtfsLayout::FileRecordHeader, Flags),
                 BytesInUseAt = offsetof(NtfsLayout::FileRecordHeader, BytesInUse),
                 BaseRecordAt = offsetof(NtfsLayout::FileRecordHeader, BaseRecord);

std::string Utf8(std::span<const char16_t> Name) { return WideToUtf8(WideFromUtf16(Name)); }

// Why the library failed, for a sentence; memory exhaustion is no damage.
std::string LibraryReason() {
  if (errno == ENOMEM) throw std::bad_alloc();
  const std::string message = LibraryError();
  return message.empty() ? std::string(std::strerror(errno)) : message;
}

// -- Raw records -----------------------------------------------------------

enum class Sequence { Valid, NoSignature, Mismatch };

// Whether a record as stored carries "FILE" and an update sequence array
// whose number ends every 512-byte sector; a valid record is fixed up.
Sequence FixUp(std::span<uint8_t> Record) {
  if (LoadLe32(Record.data()) != NtfsLayout::FileRecordMagic) return Sequence::NoSignature;
  const size_t sectors = Record.size() / UsaSectorBytes;
  const size_t offset = LoadLe16(Record.data() + UsaOffsetAt);
  const size_t count = LoadLe16(Record.data() + UsaCountAt);
  if (count != sectors + 1 || offset % 2 || offset < BaseRecordAt ||
      offset + 2 * count > UsaSectorBytes - 2)
    return Sequence::Mismatch;
  const uint16_t number = LoadLe16(Record.data() + offset);
  for (size_t i = 1; i <= sectors; i++)
    if (LoadLe16(Record.data() + i * UsaSectorBytes - 2) != number) return Sequence::Mismatch;
  for (size_t i = 1; i <= sectors; i++)
    std::memcpy(Record.data() + i * UsaSectorBytes - 2, Record.data() + offset + 2 * i, 2);
  return Sequence::Valid;
}

// The name in a $FILE_NAME value of Length bytes; false when it does not
// fit. Dos tells an 8.3 name.
bool FileNameValue(const uint8_t* Value, size_t Length, std::string& Name, bool& Dos) {
  constexpr size_t charsAt = sizeof(NtfsLayout::FileNameAttribute);
  if (Length < charsAt) return false;
  const auto fixed = LoadStruct<NtfsLayout::FileNameAttribute>(Value);
  if (charsAt + 2 * size_t{fixed.NameLength} > Length) return false;
  Name = WideToUtf8(WideFromUtf16Le(Value + charsAt, fixed.NameLength));
  Dos = fixed.NameSpace == NtfsLayout::NameSpaceDos;
  return true;
}

// The name in the record's resident $FILE_NAME, the long one before the
// 8.3 one; empty when none can be read. Trusts no length in the record.
std::string NameIn(std::span<const uint8_t> Record) {
  const uint8_t* base = Record.data();
  const size_t end = std::min<size_t>(LoadLe32(base + BytesInUseAt), Record.size());
  std::string found;
  constexpr size_t header = sizeof(NtfsLayout::ResidentAttributeHeader);
  for (size_t at = LoadLe16(base + AttrsOffsetAt); at + header <= end;) {
    const auto attribute = LoadStruct<NtfsLayout::ResidentAttributeHeader>(base + at);
    const uint32_t type = attribute.Header.Type, length = attribute.Header.Length;
    if (type == NtfsLayout::EndOfAttributes || length < header || length > end - at) break;
    const size_t valueAt = attribute.ValueOffset, valueLength = attribute.ValueLength;
    std::string name;
    bool dos = false;
    if (type == NtfsLayout::AttributeType::FileName && attribute.Header.NonResident == 0 &&
        valueAt <= length && valueLength <= length - valueAt &&
        FileNameValue(base + at + valueAt, valueLength, name, dos)) {
      if (!dos) return name;
      if (found.empty()) found = name;
    }
    at += length;
  }
  return found;
}

std::string RecordText(uint64_t Record, const std::string& Name) {
  return "record " + std::to_string(Record) + (Name.empty() ? "" : " (" + Name + ")");
}

// -- Owned clusters --------------------------------------------------------

// One bit per cluster of the volume: whether an attribute owns it.
class ClusterOwners {
 public:
  explicit ClusterOwners(uint64_t Clusters) : m_Clusters(Clusters), m_Words((Clusters + 63) / 64) {}

  // Marks [First, First + Count), inside the volume; false with Clash set to
  // the first cluster some attribute owned already.
  bool Claim(uint64_t First, uint64_t Count, uint64_t& Clash) {
    for (uint64_t lcn = First, end = First + Count; lcn < end;) {
      const uint64_t bit = lcn % 64, span = std::min<uint64_t>(64 - bit, end - lcn);
      const uint64_t mask = (span == 64 ? ~uint64_t{0} : (uint64_t{1} << span) - 1) << bit;
      uint64_t& word = m_Words[lcn / 64];
      if (word & mask) {
        Clash = lcn - bit + std::countr_zero(word & mask);
        return false;
      }
      word |= mask;
      lcn += span;
    }
    return true;
  }

  // Compares Bits (bytes of $Bitmap from cluster FirstLcn, a multiple of
  // 64) with the owners: answers whether an owned cluster is left clear,
  // with Lcn the first such; otherwise adds to Unowned the clusters marked
  // that nobody owns.
  bool FirstUnmarked(uint64_t FirstLcn, std::span<const uint8_t> Bits, uint64_t& Lcn,
                     uint64_t& Unowned) const {
    for (size_t byte = 0; byte < Bits.size() && (FirstLcn + byte * 8) / 64 < m_Words.size();
         byte += 8) {
      uint64_t marked = 0;
      if (Bits.size() - byte >= 8) {
        marked = LoadLe64(Bits.data() + byte);
      } else {
        for (size_t i = 0; byte + i < Bits.size(); i++)
          marked |= static_cast<uint64_t>(Bits[byte + i]) << (8 * i);
      }
      const uint64_t word = (FirstLcn + byte * 8) / 64;
      if (const uint64_t loose = m_Words[word] & ~marked) {
        Lcn = word * 64 + std::countr_zero(loose);
        return true;
      }
      // The bits past the last cluster are no clusters.
      if (word + 1 == m_Words.size() && m_Clusters % 64)
        marked &= (uint64_t{1} << (m_Clusters % 64)) - 1;
      Unowned += std::popcount(marked & ~m_Words[word]);
    }
    return false;
  }

 private:
  uint64_t m_Clusters;
  std::vector<uint64_t> m_Words;
};

// -- The walk --------------------------------------------------------------

struct RunsFree {
  void operator()(runlist_element* Runs) const { std::free(Runs); }
};

// One extent of a non-resident attribute: its bytes, header to end, and the
// header fields the check reads.
struct Extent {
  std::span<const uint8_t> Bytes;
  uint32_t Type = 0;
  size_t NameAt = 0;
  size_t NameLength = 0;  // UTF-16 units
  int64_t LowestVcn = 0;
  int64_t HighestVcn = 0;
  int64_t AllocatedSize = 0;
};

// An extent met through the library's walk, where the library has checked
// that the attribute lies inside its record.
Extent ExtentOf(const ATTR_RECORD& Attr) {
  return {std::span(reinterpret_cast<const uint8_t*>(&Attr), le32_to_cpu(Attr.length)),
          le32_to_cpu(Attr.type),
          le16_to_cpu(Attr.name_offset),
          Attr.name_length,
          sle64_to_cpu(Attr.lowest_vcn),
          sle64_to_cpu(Attr.highest_vcn),
          sle64_to_cpu(Attr.allocated_size)};
}

// The sign-extended little-endian number of Width bytes, 1 to 8.
int64_t LoadSigned(const uint8_t* Bytes, size_t Width) {
  uint64_t value = 0;
  for (size_t i = Width; i-- > 0;) value = value << 8 | Bytes[i];
  const size_t unused = 64 - 8 * Width;
  return static_cast<int64_t>(value << unused) >> unused;
}

// The attribute whose extents a base record's walk is meeting.
struct OpenAttribute {
  uint32_t Type = 0;
  std::u16string Name;
  int64_t NextVcn = 0;  // where the next extent must start
  int64_t EndVcn = 0;   // the allocated size in clusters
  bool Open = false;
};

struct BaseWalk {
  uint64_t Record = 0;
  uint16_t Sequence = 0;
  std::span<const uint8_t> Raw;  // the base record, fixed up
  ntfs_inode* Inode = nullptr;   // when walked through the library
  std::string Name;              // from the base record; read when first told
  bool NameRead = false;
  bool Listed = false;  // has an attribute list
  OpenAttribute Attribute;
  std::set<std::pair<uint64_t, uint16_t>> Seen;  // (record, instance) met through the list
};

class Check {
 public:
  // InPlace walks records without an attribute list in the buffer they were
  // read into and decodes plain run lists itself; otherwise the library
  // opens every base record and decodes every run list.
  Check(ntfs_volume* Volume, bool InPlace)
      : m_Volume(Volume),
        m_InPlace(InPlace),
        m_Owners(static_cast<uint64_t>(Volume->nr_clusters)),
        // Each pair of a run list takes two bytes at least; besides them, a
        // decoded list holds a lead, a tail and its end.
        m_Runs(Volume->mft_record_size / 2 + 4) {}
  VolumeCheck Run();

 private:
  bool Fail(std::string What) {
    m_Damage = std::move(What);
    return false;
  }
  bool InUse(uint64_t Record) const {
    return Record / 8 < m_InUse.size() && (m_InUse[Record / 8] >> (Record % 8)) & 1;
  }
  bool ReadMftBitmap();
  bool CheckRecords();
  bool CheckRecord(uint64_t Record, std::span<uint8_t> Raw);
  bool WalkBase(uint64_t Record, std::span<uint8_t> Raw);
  bool WalkableInPlace(uint64_t Record, std::span<uint8_t> Raw);
  bool WalkInPlace(BaseWalk& Walk);
  bool WalkThroughLibrary(BaseWalk& Walk);
  bool CheckPlace(BaseWalk& Walk, const ntfs_attr_search_ctx& Context);
  bool CheckExtent(BaseWalk& Walk, const Extent& Attr);
  bool CheckRuns(BaseWalk& Walk, const runlist_element* Runs, int64_t Lowest, int64_t& Vcn);
  bool FinishAttribute(BaseWalk& Walk);
  bool Own(BaseWalk& Walk, uint64_t Lcn, uint64_t Count);
  bool CheckBitmap(uint64_t& Unmarked, uint64_t& Unowned);
  std::string OwnerOf(uint64_t Lcn);
  std::string Who(BaseWalk& Walk);
  std::string AttributeText(BaseWalk& Walk);

  ntfs_volume* m_Volume;
  bool m_InPlace;
  std::vector<uint8_t> m_InUse;  // the MFT bitmap
  ClusterOwners m_Owners;
  std::string m_Damage;
  bool m_Clashed = false;  // the first walk met a cluster owned twice
  uint64_t m_Clash = 0;
  std::string m_SecondOwner;
  // A second walk, run only on damage, looks for the first owner of m_Sought.
  bool m_Seeking = false;
  uint64_t m_Sought = 0;
  std::string m_FirstOwner;
  // Kept from record to record so that a sound record costs no allocation.
  std::vector<uint8_t> m_Records;       // a run of the MFT as read
  BaseWalk m_Walk;                      // the base record being walked
  std::vector<size_t> m_Attributes;     // where its attributes start
  std::vector<runlist_element> m_Runs;  // the extent's runs, decoded
};

VolumeCheck Check::Run() {
  if (!ReadMftBitmap()) return {m_Damage};
  if (!CheckRecords()) {
    if (m_Clashed)
      m_Damage = "cluster " + std::to_string(m_Clash) + " belongs to both " + OwnerOf(m_Clash) +
                 " and " + m_SecondOwner;
    return {m_Damage};
  }
  uint64_t lcn = 0, unowned = 0;
  if (CheckBitmap(lcn, unowned)) {
    if (m_Damage.empty())
      m_Damage =
          "cluster " + std::to_string(lcn) + " of " + OwnerOf(lcn) + " is marked free in $Bitmap";
    return {m_Damage};
  }
  return {"", unowned};
}

// The MFT lies on the volume, so it cannot be larger; the MFT bitmap read
// and the record walk are sized from it.
bool Check::ReadMftBitmap() {
  const uint64_t volumeBytes = static_cast<uint64_t>(m_Volume->nr_clusters)
                               << m_Volume->cluster_size_bits;
  const auto mftBytes = static_cast<uint64_t>(std::max<s64>(m_Volume->mft_na->data_size, 0));
  if (mftBytes > volumeBytes)
    return Fail("the MFT gives its size as " + std::to_string(mftBytes) +
                " bytes, more than the volume holds (" + std::to_string(volumeBytes) + " bytes)");
  const uint64_t records = mftBytes >> m_Volume->mft_record_size_bits;
  m_InUse.assign((records + 7) / 8, 0);
  ClearLibraryError();
  const s64 got =
      ntfs_attr_pread(m_Volume->mftbmp_na, 0, static_cast<s64>(m_InUse.size()), m_InUse.data());
  if (got < 0) return Fail("the MFT bitmap cannot be read: " + LibraryReason());
  if (records % 8) m_InUse.back() &= static_cast<uint8_t>((1u << (records % 8)) - 1);
  return true;
}

// Reads the MFT in runs of records and checks those in use.
bool Check::CheckRecords() {
  const uint64_t size = m_Volume->mft_record_size;
  const uint64_t records = m_InUse.size() * 8;
  m_Records.resize(RecordsPerRead * size);
  for (uint64_t first = 0; first < records; first += RecordsPerRead) {
    const uint64_t count = std::min<uint64_t>(RecordsPerRead, records - first);
    if (std::all_of(m_InUse.begin() + first / 8, m_InUse.begin() + (first + count + 7) / 8,
                    [](uint8_t bits) { return bits == 0; }))
      continue;
    ClearLibraryError();
    const s64 got = ntfs_attr_pread(m_Volume->mft_na, static_cast<s64>(first * size),
                                    static_cast<s64>(count * size), m_Records.data());
    for (uint64_t record = first; record < first + count; record++) {
      if (!InUse(record)) continue;
      if (got < 0 || static_cast<uint64_t>(got) < (record - first + 1) * size)
        return Fail(RecordText(record, "") + " cannot be read from the MFT");
      if (!CheckRecord(record, std::span(m_Records).subspan((record - first) * size, size)))
        return false;
    }
  }
  return true;
}

bool Check::CheckRecord(uint64_t Record, std::span<uint8_t> Raw) {
  switch (FixUp(Raw)) {
    case Sequence::NoSignature:
      // Records 16 to 23 are reserved and may be marked in use while still
      // blank; that is not damage.
      if (Record < 24 && std::all_of(Raw.begin(), Raw.end(), [](uint8_t b) { return b == 0; }))
        return true;
      return Fail(RecordText(Record, "") + " is marked in use but is no file record");
    case Sequence::Mismatch:
      return Fail(RecordText(Record, NameIn(Raw)) + " fails its update sequence check");
    case Sequence::Valid: break;
  }
  const bool inUse = LoadLe16(Raw.data() + FlagsAt) & le16_to_cpu(MFT_RECORD_IN_USE);
  if (!inUse || LoadLe64(Raw.data() + BaseRecordAt) != 0)
    return true;  // extensions: from their base
  return WalkBase(Record, Raw);
}

// Every attribute of a base record, through its attribute list when it has
// one: where each lies and, when non-resident, its runs. A record without
// a list is walked where it was read; the library opens only the others
// and those it would refuse, so that it tells why.
bool Check::WalkBase(uint64_t Record, std::span<uint8_t> Raw) {
  BaseWalk& walk = m_Walk;
  walk.Record = Record;
  walk.Sequence = 0;
  walk.Raw = Raw;
  walk.Inode = nullptr;
  walk.Name.clear();
  walk.NameRead = false;
  walk.Listed = false;
  walk.Attribute.Open = false;
  walk.Seen.clear();
  if (m_InPlace && WalkableInPlace(Record, Raw)) return WalkInPlace(walk);
  return WalkThroughLibrary(walk);
}

// Whether the library would open the fixed-up base record as an inode
// without an attribute list and its walk would meet exactly the attributes
// that follow on in the record up to the end marker; m_Attributes holds
// where they start. Every length is checked against the record here, then
// the library's own check of a record it reads must pass too.
bool Check::WalkableInPlace(uint64_t Record, std::span<uint8_t> Raw) {
  using namespace NtfsLayout;
  // The library reads no record past the MFT's initialized size.
  const auto initialized =
      static_cast<uint64_t>(std::max<s64>(m_Volume->mft_na->initialized_size, 0));
  if (Record >= initialized >> m_Volume->mft_record_size_bits) return false;
  if (Raw.size() < sizeof(FileRecordHeader)) return false;
  const uint8_t* base = Raw.data();
  const auto header = LoadStruct<FileRecordHeader>(base);
  if (header.BytesAllocated != Raw.size() || header.BytesInUse > Raw.size()) return false;
  const size_t end = header.BytesInUse;
  size_t at = header.FirstAttributeOffset;
  if (at % 8) return false;
  m_Attributes.clear();
  uint32_t previous = AttributeType::StandardInformation;
  for (;;) {
    if (at > end || end - at < sizeof(uint32_t)) return false;
    const uint32_t type = LoadLe32(base + at);
    if (type == EndOfAttributes) break;
    if (end - at < sizeof(ResidentAttributeHeader)) return false;
    const auto attribute = LoadStruct<ResidentAttributeHeader>(base + at);
    const size_t length = attribute.Header.Length;
    if (type < previous || type == AttributeType::AttributeList ||
        length < sizeof(ResidentAttributeHeader) || length % 8 || length > end - at)
      return false;
    if (attribute.Header.NonResident &&
        (attribute.Header.NonResident != 1 || length < sizeof(NonResidentAttributeHeader)))
      return false;
    // The inode's opening looks for an unnamed resident $STANDARD_INFORMATION
    // first of all.
    if (m_Attributes.empty() &&
        (type != AttributeType::StandardInformation || attribute.Header.NameLength != 0 ||
         attribute.Header.NonResident || attribute.ValueLength < sizeof(StandardInformation) ||
         attribute.ValueOffset > length || attribute.ValueLength > length - attribute.ValueOffset))
      return false;
    m_Attributes.push_back(at);
    previous = type;
    at += length;
  }
  if (m_Attributes.empty()) return false;
  return ntfs_mft_record_check(m_Volume, static_cast<MFT_REF>(Record),
                               reinterpret_cast<MFT_RECORD*>(Raw.data())) == 0;
}

// The walk of a base record checked by WalkableInPlace, in its buffer.
bool Check::WalkInPlace(BaseWalk& Walk) {
  using namespace NtfsLayout;
  for (const size_t at : m_Attributes) {
    const auto header = LoadStruct<AttributeHeader>(Walk.Raw.data() + at);
    if (!header.NonResident) continue;
    const auto attribute = LoadStruct<NonResidentAttributeHeader>(Walk.Raw.data() + at);
    const Extent extent{Walk.Raw.subspan(at, header.Length),
                        header.Type,
                        header.NameOffset,
                        header.NameLength,
                        static_cast<int64_t>(attribute.LowestVcn),
                        static_cast<int64_t>(attribute.HighestVcn),
                        static_cast<int64_t>(attribute.AllocatedSize)};
    if (!CheckExtent(Walk, extent)) return false;
  }
  return FinishAttribute(Walk);
}

// The walk through the library: the inode, its attribute list and the
// extension records it names.
bool Check::WalkThroughLibrary(BaseWalk& Walk) {
  ClearLibraryError();
  errno = 0;
  InodePtr inode(ntfs_inode_open(m_Volume, static_cast<MFT_REF>(Walk.Record)));
  if (!inode) return Fail(Who(Walk) + " cannot be opened: " + LibraryReason());
  Walk.Inode = inode.get();
  Walk.Sequence = le16_to_cpu(inode->mrec->sequence_number);
  Walk.Listed = NInoAttrList(inode.get());
  // The inode is closed when this returns: nothing may name it after.
  struct Forget {
    BaseWalk& Walk;
    ~Forget() { Walk.Inode = nullptr; }
  } forget{Walk};
  SearchPtr context(ntfs_attr_get_search_ctx(inode.get(), nullptr));
  if (!context) throw std::bad_alloc();
  // The walk meets the attribute list itself too, in the base record. Each
  // step moves on by one list entry or one attribute of a record; more
  // steps than entries could take means the library is going round.
  const size_t limit = inode->attr_list_size / 8 + m_Volume->mft_record_size / 8;
  size_t steps = 0;
  errno = 0;
  while (ntfs_attrs_walk(context.get()) == 0) {
    if (++steps > limit) return Fail(Who(Walk) + " has an attribute list that loops");
    if (!CheckPlace(Walk, *context)) return false;
    if (context->attr->non_resident && !CheckExtent(Walk, ExtentOf(*context->attr))) return false;
    errno = 0;
  }
  if (errno != ENOENT) {
    const std::string reason = LibraryReason();
    return Fail(Who(Walk) + " has attributes that cannot be read: " + reason);
  }
  return FinishAttribute(Walk);
}

// An attribute met through the list must lie in the base record or in an
// extension record of this base in use, and be met once.
bool Check::CheckPlace(BaseWalk& Walk, const ntfs_attr_search_ctx& Context) {
  const uint64_t holder = Context.ntfs_ino->mft_no;
  if (holder != Walk.Record) {
    const MFT_RECORD& record = *Context.mrec;
    if (MREF_LE(record.base_mft_record) != Walk.Record ||
        MSEQNO_LE(record.base_mft_record) != Walk.Sequence || !(record.flags & MFT_RECORD_IN_USE))
      return Fail(Who(Walk) + " has an attribute list naming record " + std::to_string(holder) +
                  ", which is not an extension of it");
    if (!InUse(holder))
      return Fail(Who(Walk) + " has its extension record " + std::to_string(holder) +
                  " marked free in the MFT bitmap");
  }
  if (Walk.Listed && !Walk.Seen.emplace(holder, le16_to_cpu(Context.attr->instance)).second)
    return Fail(Who(Walk) + " has an attribute list that names one attribute of record " +
                std::to_string(holder) + " twice");
  return true;
}

// One extent of a non-resident attribute: it starts where the previous one
// of the same attribute ended, and its runs decode inside the volume.
bool Check::CheckExtent(BaseWalk& Walk, const Extent& Attr) {
  if (Attr.NameAt > Attr.Bytes.size() || 2 * Attr.NameLength > Attr.Bytes.size() - Attr.NameAt)
    return Fail(Who(Walk) + " has an attribute whose name lies outside it");
  const uint8_t* name = Attr.Bytes.data() + Attr.NameAt;
  OpenAttribute& open = Walk.Attribute;
  if (!open.Open || open.Type != Attr.Type || open.Name.size() != Attr.NameLength ||
      std::memcmp(open.Name.data(), name, 2 * Attr.NameLength) != 0) {
    if (!FinishAttribute(Walk)) return false;
    open.Type = Attr.Type;
    open.Name.resize(Attr.NameLength);
    std::memcpy(open.Name.data(), name, 2 * Attr.NameLength);
    open.NextVcn = 0;
    open.EndVcn = Attr.AllocatedSize >> m_Volume->cluster_size_bits;
    open.Open = true;
  }
  const int64_t lowest = Attr.LowestVcn, highest = Attr.HighestVcn;
  if (lowest != open.NextVcn || highest < lowest - 1 || highest == INT64_MAX)
    return Fail(AttributeText(Walk) + " has an extent at VCN " + std::to_string(lowest) +
                " where VCN " + std::to_string(open.NextVcn) + " should follow");
  const runlist_element* runs = m_Runs.data();
  std::unique_ptr<runlist_element, RunsFree> decoded;
  if (!m_InPlace || DecodePlainRunList(Attr.Bytes, m_Volume->cluster_size_bits, m_Runs) == 0) {
    // A run list that is not plain is left to the library, which decides
    // what it accepts.
    ClearLibraryError();
    errno = 0;
    decoded.reset(ntfs_mapping_pairs_decompress(
        m_Volume, reinterpret_cast<const ATTR_RECORD*>(Attr.Bytes.data()), nullptr));
    if (!decoded) {
      if (errno == ENOMEM) throw std::bad_alloc();
      return Fail(AttributeText(Walk) + " has a run list that cannot be decoded");
    }
    runs = decoded.get();
  }
  int64_t vcn = lowest;
  if (!CheckRuns(Walk, runs, lowest, vcn)) return false;
  // A single extent may leave its highest VCN at 0, as the library allows.
  if (vcn != highest + 1 && !(highest == 0 && lowest == 0))
    return Fail(AttributeText(Walk) + " has runs ending at VCN " + std::to_string(vcn) +
                " where its extent ends at VCN " + std::to_string(highest + 1));
  open.NextVcn = vcn;
  return true;
}

bool Check::CheckRuns(BaseWalk& Walk, const runlist_element* Runs, int64_t Lowest, int64_t& Vcn) {
  const int64_t clusters = m_Volume->nr_clusters;
  for (const runlist_element* run = Runs; run->length > 0; run++) {
    if (run->vcn + run->length <= Lowest) continue;  // the unmapped lead before this extent
    // The first extent's list ends with an unmapped run up to the allocated
    // size when further extents follow.
    if (run->lcn == LCN_RL_NOT_MAPPED) break;
    if (run->vcn != Vcn || run->length > INT64_MAX - Vcn)
      return Fail(AttributeText(Walk) + " has a run at VCN " + std::to_string(run->vcn) +
                  " where VCN " + std::to_string(Vcn) + " should follow");
    Vcn += run->length;
    if (run->lcn == LCN_HOLE) continue;
    if (run->lcn < 0) return Fail(AttributeText(Walk) + " has a run without clusters");
    if (run->lcn >= clusters || run->length > clusters - run->lcn)
      return Fail(AttributeText(Walk) + " has a run at clusters " + std::to_string(run->lcn) +
                  " to " + std::to_string(run->lcn + run->length - 1) +
                  ", past the end of the volume (" + std::to_string(clusters) + " clusters)");
    if (!Own(Walk, static_cast<uint64_t>(run->lcn), static_cast<uint64_t>(run->length)))
      return false;
  }
  return true;
}

// The extents of the attribute the walk leaves must cover its allocated size.
bool Check::FinishAttribute(BaseWalk& Walk) {
  OpenAttribute& open = Walk.Attribute;
  if (!open.Open) return true;
  open.Open = false;
  if (open.NextVcn == open.EndVcn) return true;
  return Fail(AttributeText(Walk) + " has runs for " + std::to_string(open.NextVcn) +
              " clusters where its allocated size needs " + std::to_string(open.EndVcn));
}

bool Check::Own(BaseWalk& Walk, uint64_t Lcn, uint64_t Count) {
  if (m_Seeking) {
    if (m_Sought < Lcn || m_Sought - Lcn >= Count) return true;
    m_FirstOwner = AttributeText(Walk);
    return false;
  }
  if (m_Owners.Claim(Lcn, Count, m_Clash)) return true;
  m_Clashed = true;
  m_SecondOwner = AttributeText(Walk);
  return false;
}

// Whether an owned cluster is free by $Bitmap (or $Bitmap cannot be read,
// with m_Damage set); Unmarked is the first. Otherwise Unowned counts the
// clusters marked in use that no attribute owns.
bool Check::CheckBitmap(uint64_t& Unmarked, uint64_t& Unowned) {
  std::vector<uint8_t> bits(BitmapBytesPerRead);
  const uint64_t clusters = static_cast<uint64_t>(m_Volume->nr_clusters);
  for (uint64_t first = 0; first < clusters; first += bits.size() * 8) {
    ClearLibraryError();
    if (ReadBitmapBytes(m_Volume, first / 8, bits) != WinError::Success) {
      Fail("$Bitmap cannot be read: " + LibraryReason());
      return true;
    }
    if (m_Owners.FirstUnmarked(first, bits, Unmarked, Unowned)) return true;
  }
  return false;
}

// The first attribute, in walk order, that owns the cluster: walks again.
std::string Check::OwnerOf(uint64_t Lcn) {
  m_Seeking = true;
  m_Sought = Lcn;
  m_FirstOwner.clear();
  const std::string damage = std::move(m_Damage);
  CheckRecords();
  m_Damage = damage;
  return m_FirstOwner.empty() ? "an unknown owner" : m_FirstOwner;
}

// "record 64 (x.bin)"; the name is looked up through the attribute list
// when the base record holds none.
std::string Check::Who(BaseWalk& Walk) {
  if (!Walk.NameRead) {
    Walk.Name = NameIn(Walk.Raw);
    Walk.NameRead = true;
  }
  if (Walk.Name.empty() && Walk.Inode) {
    SearchPtr context(ntfs_attr_get_search_ctx(Walk.Inode, nullptr));
    if (!context) throw std::bad_alloc();
    bool dos = true;
    while (dos && ntfs_attr_lookup(AT_FILE_NAME, AT_UNNAMED, 0, CASE_SENSITIVE, 0, nullptr, 0,
                                   context.get()) == 0) {
      const ATTR_RECORD& attr = *context->attr;
      const size_t valueAt = le16_to_cpu(attr.value_offset);
      const size_t length = le32_to_cpu(attr.value_length);
      std::string name;
      if (!attr.non_resident && valueAt + length <= le32_to_cpu(attr.length) &&
          FileNameValue(reinterpret_cast<const uint8_t*>(&attr) + valueAt, length, name, dos))
        Walk.Name = name;
    }
  }
  return RecordText(Walk.Record, Walk.Name);
}

// "the $DATA:summary of record 64 (x.bin)" for the attribute the walk is in.
std::string Check::AttributeText(BaseWalk& Walk) {
  const OpenAttribute& open = Walk.Attribute;
  std::wstring type(AttrTypeName(open.Type));
  if (type.empty()) type = L"attribute 0x" + std::to_wstring(open.Type);
  return "the " + WideToUtf8(type) + (open.Name.empty() ? "" : ":" + Utf8(open.Name)) + " of " +
         Who(Walk);
}

// The damage, as a sentence for the user.
VolumeCheck Told(VolumeCheck Result) {
  std::string& damage = Result.Damage;
  if (damage.empty()) return Result;
  damage[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(damage[0])));
  damage += "; the volume is left unchanged: run chkdsk on Windows.";
  return Result;
}

}  // namespace

VolumeCheck CheckVolume(ntfs_volume* Volume) { return Told(Check(Volume, true).Run()); }

VolumeCheck CheckVolumeThroughLibrary(ntfs_volume* Volume) {
  return Told(Check(Volume, false).Run());
}

size_t DecodePlainRunList(std::span<const uint8_t> Attribute, uint32_t ClusterSizeBits,
                          std::span<runlist_element> Runs) {
  using NtfsLayout::NonResidentAttributeHeader;
  if (Attribute.size() < sizeof(NonResidentAttributeHeader) || ClusterSizeBits > 62) return 0;
  const auto header = LoadStruct<NonResidentAttributeHeader>(Attribute.data());
  const auto lowest = static_cast<int64_t>(header.LowestVcn);
  const auto highest = static_cast<int64_t>(header.HighestVcn);
  const auto allocated = static_cast<int64_t>(header.AllocatedSize);
  if (lowest < 0 || header.RunListOffset >= Attribute.size()) return 0;
  size_t count = 0;
  const auto add = [&](int64_t Vcn, int64_t Lcn, int64_t Length) {
    if (count == Runs.size()) return false;
    Runs[count++] = {Vcn, Lcn, Length};
    return true;
  };
  // An extent after the first starts with the VCNs before it, unmapped.
  int64_t vcn = lowest, lcn = 0;
  if (vcn != 0 && !add(0, LCN_RL_NOT_MAPPED, vcn)) return 0;
  size_t at = header.RunListOffset;
  while (at < Attribute.size() && Attribute[at] != 0) {
    const size_t lengthBytes = Attribute[at] & 0xF, lcnBytes = Attribute[at] >> 4;
    if (lengthBytes == 0 || lengthBytes > 8 || lcnBytes > 8 ||
        lengthBytes + lcnBytes >= Attribute.size() - at)
      return 0;
    const int64_t length = LoadSigned(&Attribute[at + 1], lengthBytes);
    if (length < 0 || length > INT64_MAX - vcn) return 0;
    // A pair without an LCN is a hole; the LCN of the others is relative to
    // the previous one.
    int64_t runLcn = LCN_HOLE;
    if (lcnBytes != 0) {
      const int64_t delta = LoadSigned(&Attribute[at + 1 + lengthBytes], lcnBytes);
      if (delta > 0 ? lcn > INT64_MAX - delta : lcn < INT64_MIN - delta) return 0;
      lcn += delta;
      if (lcn < LCN_HOLE || (lcn != LCN_HOLE && length == 0)) return 0;
      runLcn = lcn;
    }
    if (length != 0 && !add(vcn, runLcn, length)) return 0;
    vcn += length;
    at += 1 + lengthBytes + lcnBytes;
  }
  if (at >= Attribute.size()) return 0;  // no end mark inside the attribute
  if (highest != 0 && vcn - 1 != highest) return 0;
  // The first extent covers the allocated size, the VCNs of further
  // extents unmapped.
  int64_t end = LCN_RL_NOT_MAPPED;
  if (lowest == 0) {
    const int64_t clusterBytes = int64_t{1} << ClusterSizeBits;
    if (allocated < 0 || allocated > INT64_MAX - (clusterBytes - 1)) return 0;
    const int64_t clusters = (allocated + clusterBytes - 1) >> ClusterSizeBits;
    if (clusters < vcn) return 0;
    if (clusters > vcn) {
      if (!add(vcn, LCN_RL_NOT_MAPPED, clusters - vcn)) return 0;
      vcn = clusters;
    }
    end = LCN_ENOENT;
  }
  return add(vcn, end, 0) ? count : 0;
}

}  // namespace NtfsDisk
