// Path lookup and directory listing of NtfsVolume.
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <new>

#include "platform/offline/ntfs/ntfs_internal.h"
#include "platform/offline/ntfs/ntfs_volume.h"

namespace NtfsDisk {

namespace {

constexpr size_t MaxNameUnits = 255;
// About how many index blocks one walk of a big folder's index reads: its
// depth below the root.
constexpr uint64_t BlocksPerWalk = 2;
constexpr uint32_t KeptAttributes = 0xFFFF;  // the FILE_ATTRIBUTE_ bits of $STANDARD_INFORMATION
// The smallest index entry of a directory: its header, a $FILE_NAME value
// with a one-character name, 8-byte aligned.
constexpr uint64_t SmallestIndexEntry = (0x10 + sizeof(FILE_NAME_ATTR) + 2 + 7) & ~uint64_t{7};

// How many entries a directory of the volume can list at most: its index
// lies in its record and on the volume, and "." and ".." come first. A
// damaged index that makes the library list more is going round.
uint64_t EntryBudget(const ntfs_volume* Volume) {
  const uint64_t bytes = (static_cast<uint64_t>(Volume->nr_clusters) << Volume->cluster_size_bits) +
                         Volume->mft_record_size;
  return bytes / SmallestIndexEntry + 2;
}

bool IsDotEntry(const ntfschar* Name, int Length) {
  const auto dot = cpu_to_le16('.');
  return (Length == 1 && Name[0] == dot) || (Length == 2 && Name[0] == dot && Name[1] == dot);
}

// Name may be unaligned (inside a packed record).
std::u16string UnitsOf(const void* Name, int Length) {
  std::u16string units(static_cast<size_t>(Length), u'\0');
  const auto* bytes = static_cast<const uint8_t*>(Name);
  for (int i = 0; i < Length; i++)
    units[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  return units;
}

// ntfs_readdir's callbacks run inside C code: they record, never throw.
// Each stops the listing once its budget of entries is spent.
struct NameSearch {
  const std::u16string* Name;
  ntfs_volume* Volume;
  uint64_t Budget;
  uint64_t Found = 0;
  bool Matched = false;
  bool Spent = false;
};

// Takes one entry from the budget; false (with Spent set) when none is left.
bool TakeEntry(uint64_t& Budget, bool& Spent) {
  Spent = Budget == 0;
  if (!Spent) Budget--;
  return !Spent;
}

int MatchIgnoringCase(void* Context, const ntfschar* Name, const int Length, const int, const s64,
                      const MFT_REF Reference, const unsigned) {
  auto& search = *static_cast<NameSearch*>(Context);
  if (!TakeEntry(search.Budget, search.Spent)) return 1;
  if (IsDotEntry(Name, Length)) return 0;
  if (!ntfs_names_are_equal(Name, static_cast<size_t>(Length), LibraryName(*search.Name),
                            search.Name->size(), IGNORE_CASE, search.Volume->upcase,
                            search.Volume->upcase_len))
    return 0;
  search.Found = Reference;
  search.Matched = true;
  return 1;
}

struct RawEntry {
  std::u16string Name;
  int NameType;
  uint64_t Reference;
};

struct Listing {
  std::vector<RawEntry>* Entries;
  uint64_t Budget;
  bool OutOfMemory = false;
  bool Spent = false;
};

int CollectEntry(void* Context, const ntfschar* Name, const int Length, const int NameType,
                 const s64, const MFT_REF Reference, const unsigned) {
  auto& listing = *static_cast<Listing*>(Context);
  if (!TakeEntry(listing.Budget, listing.Spent)) return 1;
  if (IsDotEntry(Name, Length) || NameType == FILE_NAME_DOS) return 0;
  try {
    listing.Entries->push_back({UnitsOf(Name, Length), NameType, Reference});
    return 0;
  } catch (...) {
    listing.OutOfMemory = true;
    return 1;
  }
}

// The first of the inode's resident $FILE_NAME attributes, whole within
// their record, for which Found answers true; null when none does.
template <typename Test>
const FILE_NAME_ATTR* FindFileName(ntfs_inode* Inode, Test Found) {
  SearchPtr search(ntfs_attr_get_search_ctx(Inode, nullptr));
  if (!search) return nullptr;
  while (
      !ntfs_attr_lookup(AT_FILE_NAME, AT_UNNAMED, 0, CASE_SENSITIVE, 0, nullptr, 0, search.get())) {
    const ATTR_RECORD* record = search->attr;
    if (record->non_resident) continue;
    const uint32_t offset = le16_to_cpu(record->value_offset);
    const uint32_t length = le32_to_cpu(record->value_length);
    if (length < sizeof(FILE_NAME_ATTR) || offset + uint64_t{length} > le32_to_cpu(record->length))
      continue;
    const auto* name =
        reinterpret_cast<const FILE_NAME_ATTR*>(reinterpret_cast<const uint8_t*>(record) + offset);
    if (sizeof(FILE_NAME_ATTR) + name->file_name_length * sizeof(ntfschar) > length) continue;
    if (Found(*name)) return name;
  }
  return nullptr;
}

std::u16string UnitsOfName(const FILE_NAME_ATTR& Name) {
  return UnitsOf(reinterpret_cast<const uint8_t*>(&Name) + offsetof(FILE_NAME_ATTR, file_name),
                 Name.file_name_length);
}

// The 8.3 name that the inode carries in Folder next to a Win32 name.
std::wstring DosAlias(ntfs_inode* Inode, uint64_t Folder) {
  const FILE_NAME_ATTR* name = FindFileName(Inode, [Folder](const FILE_NAME_ATTR& Name) {
    return Name.file_name_type == FILE_NAME_DOS && MREF_LE(Name.parent_directory) == MREF(Folder);
  });
  return name != nullptr ? WideFromUtf16(UnitsOfName(*name), LoneSurrogate::Keep) : L"";
}

// The stored name of the inode's attribute of this type whose name equals
// Name ignoring case, as Windows compares stream names.
uint32_t StoredAttrName(ntfs_inode* Inode, uint32_t Type, const std::u16string& Name,
                        std::u16string& Stored) {
  SearchPtr search(ntfs_attr_get_search_ctx(Inode, nullptr));
  if (!search) return WinError::NotEnoughMemory;
  errno = 0;
  if (ntfs_attr_lookup(static_cast<ATTR_TYPES>(cpu_to_le32(Type)), LibraryName(Name),
                       static_cast<u32>(Name.size()), IGNORE_CASE, 0, nullptr, 0, search.get()))
    return errno == ENOENT ? WinError::FileNotFound : WinError::FileCorrupt;
  const ATTR_RECORD* record = search->attr;
  const uint32_t offset = le16_to_cpu(record->name_offset);
  if (offset + uint64_t{record->name_length} * sizeof(ntfschar) > le32_to_cpu(record->length))
    return WinError::FileCorrupt;
  Stored = UnitsOf(reinterpret_cast<const uint8_t*>(record) + offset, record->name_length);
  return WinError::Success;
}

uint64_t FileTimeOf(sle64 Time) {
  const int64_t value = sle64_to_cpu(Time);
  return value > 0 ? static_cast<uint64_t>(value) : 0;
}

// Attributes, size and times from the entry's inode.
void Describe(ntfs_inode* Inode, FindData& Data) {
  Data.Attributes = le32_to_cpu(Inode->flags) & KeptAttributes;
  Data.Times = {FileTimeOf(Inode->creation_time), FileTimeOf(Inode->last_access_time),
                FileTimeOf(Inode->last_data_change_time)};
  if (IsDirectory(Inode)) {
    Data.Attributes |= FileAttribute::Directory;
    return;
  }
  AttrPtr data;
  if (OpenAttr(Inode, AttrType::Data, u"", data) == WinError::Success)
    Data.Size = static_cast<uint64_t>(data->data_size);
}

// Folder listings for the name cache: the folded hash and the reference of
// every name, 8.3 names included.
struct HashListing {
  std::vector<std::pair<uint64_t, uint64_t>>* Names;
  const ntfs_volume* Volume;
  uint64_t Budget;
  bool OutOfMemory = false;
  bool Spent = false;
};

int CollectHash(void* Context, const ntfschar* Name, const int Length, const int, const s64,
                const MFT_REF Reference, const unsigned) {
  auto& listing = *static_cast<HashListing*>(Context);
  if (!TakeEntry(listing.Budget, listing.Spent)) return 1;
  if (IsDotEntry(Name, Length)) return 0;
  try {
    const std::u16string units = UnitsOf(Name, Length);
    listing.Names->emplace_back(
        FoldedNameHash(units, reinterpret_cast<const uint16_t*>(listing.Volume->upcase),
                       listing.Volume->upcase_len),
        Reference);
    return 0;
  } catch (...) {
    listing.OutOfMemory = true;
    return 1;
  }
}

// Whether one of the inode's $FILE_NAME attributes gives exactly this name
// (case included) in the folder with exactly this reference (sequence
// number included).
bool CarriesName(ntfs_inode* Inode, uint64_t Folder, const std::u16string& Name) {
  return FindFileName(Inode, [Folder, &Name](const FILE_NAME_ATTR& Attr) {
           return le64_to_cpu(Attr.parent_directory) == Folder &&
                  Attr.file_name_length == Name.size() && UnitsOfName(Attr) == Name;
         }) != nullptr;
}

// The index blocks of a directory: what listing it reads.
uint64_t IndexBlocks(ntfs_inode* Folder) {
  AttrPtr index;
  if (OpenAttr(Folder, AttrType::IndexAllocation, DirectoryIndexName, index) != WinError::Success)
    return 0;
  const uint64_t block = std::max<uint32_t>(Folder->vol->indx_record_size, 1);
  return static_cast<uint64_t>(std::max<s64>(index->data_size, 0)) / block;
}

}  // namespace

uint32_t NtfsVolume::FindChild(ntfs_inode* Folder, const std::wstring& Name, uint64_t& Reference) {
  const std::u16string units = Utf16FromWide(Name, LoneSurrogate::Keep);
  if (units.empty() || units.size() > MaxNameUnits) return WinError::FileNotFound;
  errno = 0;
  const u64 found =
      ntfs_inode_lookup_by_name(Folder, LibraryName(units), static_cast<int>(units.size()));
  if (found != static_cast<u64>(-1)) {
    Reference = found;
    return WinError::Success;
  }
  if (errno == ENOMEM) return WinError::NotEnoughMemory;
  if (errno != ENOENT) return WinError::FileCorrupt;
  // The library matches names of the POSIX namespace (which Linux tools
  // write) only with their case; Windows ignores case for every name.
  NameSearch search{&units, m_Volume, EntryBudget(m_Volume)};
  s64 position = 0;
  if (ntfs_readdir(Folder, &position, &search, MatchIgnoringCase) && !search.Matched)
    return WinError::FileCorrupt;
  if (search.Spent) return WinError::FileCorrupt;
  if (!search.Matched) return WinError::FileNotFound;
  Reference = search.Found;
  return WinError::Success;
}

// Path lookup goes folder by folder. In each, the name cache's candidate is
// taken when it opens and carries the name in that folder; otherwise the
// folder's index is walked, and a folder walked often enough is listed into
// the cache.
uint32_t NtfsVolume::Lookup(const Components& Path, OpenKind Kind, NtfsItem& Item) {
  if (!m_Volume) return WinError::NotReady;
  StreamPath stream;
  if (!Path.empty() && !ParseStreamPath(Path.back(), stream)) return WinError::InvalidName;
  InodePtr inode;  // the inode of reference, once opened
  uint64_t reference = m_RootReference;
  if (reference == 0) {
    const uint32_t error = OpenInode(m_Volume, FILE_root, inode);
    if (error != WinError::Success) return error;
    reference = m_RootReference = ReferenceOf(inode.get());
  }
  for (size_t i = 0; i < Path.size(); i++) {
    const bool last = i + 1 == Path.size();
    if (!last && Path[i].find(L':') != std::wstring::npos) return WinError::InvalidName;
    if (inode && !IsDirectory(inode.get())) return WinError::PathNotFound;
    const std::wstring& name = last ? stream.FileName : Path[i];
    InodePtr child;
    if (!Recall(reference, name, child)) {
      uint32_t error = WalkTo(reference, inode, name, child);
      if (error == WinError::FileNotFound)
        return last ? WinError::FileNotFound : WinError::PathNotFound;
      if (error != WinError::Success) return error;
    }
    inode = std::move(child);
    reference = ReferenceOf(inode.get());
  }
  if (!inode) {
    const uint32_t error = OpenInode(m_Volume, reference, inode);
    if (error != WinError::Success) return error;
  }
  Item = NtfsItem{};
  Item.IsRoot = Path.empty();
  return ItemFor(inode.get(), stream, Kind, Item);
}

// The cache's candidate for Name in Folder, opened, when it still carries
// that name in that folder; false (Child empty) otherwise.
bool NtfsVolume::Recall(uint64_t Folder, const std::wstring& Name, Inode& Child) {
  if (!m_Names.Holds(Folder)) return false;
  const std::u16string units = Utf16FromWide(Name, LoneSurrogate::Keep);
  if (units.empty() || units.size() > MaxNameUnits) return false;
  const uint64_t candidate = m_Names.Candidate(
      Folder, FoldedNameHash(units, reinterpret_cast<const uint16_t*>(m_Volume->upcase),
                             m_Volume->upcase_len));
  if (candidate == 0) return false;
  if (OpenInode(m_Volume, candidate, Child) == WinError::Success &&
      CarriesName(Child.get(), Folder, units))
    return true;
  Child.reset();
  return false;
}

// Name in the folder by its index, the child opened. Folder is opened first
// when it is not yet (Opened), and listed into the cache when it has been
// walked about as often as a listing costs.
uint32_t NtfsVolume::WalkTo(uint64_t Folder, Inode& Opened, const std::wstring& Name,
                            Inode& Child) {
  uint32_t error = WinError::Success;
  if (!Opened) {
    error = OpenInode(m_Volume, Folder, Opened);
    if (error != WinError::Success) return error;
    if (!IsDirectory(Opened.get())) return WinError::PathNotFound;
  }
  uint64_t reference = 0;
  error = FindChild(Opened.get(), Name, reference);
  if (error != WinError::Success) return error;
  // Checked at the 1st, 2nd, 4th, ... walk: listing costs at most about
  // twice what the walks before it read.
  const uint64_t walks = m_Names.CountWalk(Folder);
  if (std::has_single_bit(walks) && walks * BlocksPerWalk >= IndexBlocks(Opened.get()))
    KeepNames(Opened.get(), Folder);
  return OpenInode(m_Volume, reference, Child);
}

// Lists the folder into the name cache; a folder that cannot be listed
// whole is never tried again.
void NtfsVolume::KeepNames(ntfs_inode* Folder, uint64_t Reference) {
  std::vector<std::pair<uint64_t, uint64_t>> names;
  HashListing listing{&names, m_Volume, EntryBudget(m_Volume)};
  s64 position = 0;
  const int failed = ntfs_readdir(Folder, &position, &listing, CollectHash);
  try {
    if (failed || listing.Spent || listing.OutOfMemory)
      m_Names.Refuse(Reference);
    else
      m_Names.Keep(Reference, std::move(names));
  } catch (const std::bad_alloc&) {
    m_Names.Clear();
  }
}

// Which attribute the last component names: a plain file its unnamed $DATA,
// a plain directory its $I30 index allocation, "name:stream:$TYPE" that one.
uint32_t NtfsVolume::ItemFor(ntfs_inode* Inode, const StreamPath& Stream, OpenKind Kind,
                             NtfsItem& Item) {
  Item.Reference = ReferenceOf(Inode);
  Item.IsDirectory = IsDirectory(Inode);
  if (!Stream.HasStream) {
    // Without backup semantics Windows refuses to open a directory.
    if (Item.IsDirectory && Kind == OpenKind::File) return WinError::AccessDenied;
    Item.Type = Item.IsDirectory ? AttrType::IndexAllocation : AttrType::Data;
    Item.Name = Item.IsDirectory ? DirectoryIndexName : u"";
    return WinError::Success;
  }
  Item.NamedStream = true;
  Item.Name = Utf16FromWide(Stream.StreamName, LoneSurrogate::Keep);
  const bool index = Item.Name == DirectoryIndexName;
  Item.Type = Stream.HasType
                  ? Stream.Type
                  : (Item.IsDirectory && index ? AttrType::IndexAllocation : AttrType::Data);
  if (Item.IsDirectory && Item.Name.empty() &&
      (Item.Type == AttrType::IndexAllocation || Item.Type == AttrType::IndexRoot))
    Item.Name = DirectoryIndexName;
  const std::u16string wanted = Item.Name;
  uint32_t error = StoredAttrName(Inode, Item.Type, wanted, Item.Name);
  // An index whose entries fit in its root has no allocation yet (a small
  // directory, $Extend\$Reparse:$R); its streams still open, without clusters.
  if (error == WinError::FileNotFound &&
      (Item.Type == AttrType::IndexAllocation || Item.Type == AttrType::Bitmap))
    error = StoredAttrName(Inode, AttrType::IndexRoot, wanted, Item.Name);
  return error;
}

uint32_t NtfsVolume::List(const NtfsItem& Folder, const std::wstring& Pattern,
                          std::vector<FindData>& Found) {
  if (!m_Volume) return WinError::NotReady;
  InodePtr folder;
  uint32_t error = OpenInode(m_Volume, Folder.Reference, folder);
  if (error != WinError::Success) return error;
  if (!IsDirectory(folder.get())) return WinError::PathNotFound;
  std::vector<RawEntry> entries;
  Listing listing{&entries, EntryBudget(m_Volume)};
  s64 position = 0;
  const int failed = ntfs_readdir(folder.get(), &position, &listing, CollectEntry);
  if (listing.OutOfMemory) return WinError::NotEnoughMemory;
  if (failed || listing.Spent) return WinError::FileCorrupt;
  const CaseFolder folding(reinterpret_cast<const uint16_t*>(m_Volume->upcase),
                           m_Volume->upcase_len);
  const bool root = MREF(Folder.Reference) == FILE_root;
  for (const RawEntry& entry : entries) {
    // Windows does not list the metadata files of the root.
    if (root && MREF(entry.Reference) < FILE_first_user) continue;
    FindData data;
    data.FileName = WideFromUtf16(entry.Name, LoneSurrogate::Keep);
    InodePtr inode;
    if (OpenInode(m_Volume, entry.Reference, inode) == WinError::Success) {
      if (entry.NameType == FILE_NAME_WIN32)
        data.AlternateFileName = DosAlias(inode.get(), Folder.Reference);
      Describe(inode.get(), data);
    }
    if (folding.Matches(data.FileName, Pattern) ||
        (!data.AlternateFileName.empty() && folding.Matches(data.AlternateFileName, Pattern)))
      Found.push_back(std::move(data));
  }
  return WinError::Success;
}

}  // namespace NtfsDisk
