// Queries on an item's fragment list, item memory, and the two item
// operations that reach the volume: opening an item and reading its extents.
#include <algorithm>
#include <cstdlib>
#include <cwchar>
#include <iterator>
#include <memory>
#include <new>
#include <vector>

#include "engine/engine_internal.h"
#include "platform/platform.h"

namespace {

// Most extents asked for in one retrieval-pointers request, and most
// requests for one item before the answer is taken for a loop.
constexpr uint32_t ExtentsPerRequest = 1000;
constexpr int MaxRetrievalRequests = 1000;

// The three tests that decide whether the real-cluster block [offset,
// offset + size) is split by the end of the run [begin, end). Unsigned
// arithmetic throughout, wrap-around included.
enum class RunVerdict { NotFragmented, Fragmented, Undecided };

// For the block [16, 32): the run [0, 20) ends inside it and gives Fragmented, [0, 16) and [0, 32)
// leave it Undecided, and a run that begins at 32 gives NotFragmented.
RunVerdict JudgeRun(uint64_t begin, uint64_t end, uint64_t offset, uint64_t size) {
  if (begin >= offset + size) return RunVerdict::NotFragmented;
  if (begin > offset) return RunVerdict::Fragmented;
  // Last clusters are compared, not ends, so a run that stops exactly where the block stops does
  // not split it. For an empty run end - 1 wraps to the largest value, which is below no block's
  // last cluster.
  if (end - 1 >= offset && end - 1 < offset + size - 1) return RunVerdict::Fragmented;
  return RunVerdict::Undecided;
}

// Appends one extent to the item's list; false when memory ran out.
bool AppendFragment(Item* target, Fragment*& tail, uint64_t lcn, uint64_t nextVcn) {
  // The zeroed block leaves Next null, which ends the list. It comes from the malloc family
  // because FreeFragments releases it with free.
  auto* fragment = static_cast<Fragment*>(calloc(1, sizeof(Fragment)));
  if (fragment == nullptr) return false;
  fragment->Lcn = lcn;
  fragment->NextVcn = nextVcn;
  if (tail == nullptr)
    target->Fragments = fragment;
  else
    tail->Next = fragment;
  tail = fragment;
  return true;
}

// One time already set is enough to leave all three alone. When the query fails they stay 0, so a
// later call tries again.
void FillTimes(EngineContext* data, Item* target, PlatformFile* file) {
  if (target->CreationTime != 0 || target->LastAccessTime != 0 || target->ChangeTime != 0) return;
  FileTimes times{};
  if (data->System->GetFileTimes(*file, times) != WinError::Success) return;
  target->CreationTime = times.CreationTime;
  target->LastAccessTime = times.LastAccessTime;
  target->ChangeTime = times.LastWriteTime;
}

// Takes one answer's extents into the list. False when an extent does not
// go forward in VCNs, which no file system answers.
bool TakeExtents(EngineContext* data, Item* target, Fragment*& tail, uint64_t& vcn,
                 const std::vector<RetrievalExtent>& extents) {
  for (const RetrievalExtent& extent : extents) {
    // An empty extent is refused too. Past this test NextVcn - vcn is above 0 and cannot wrap.
    if (extent.NextVcn <= vcn) return false;
    if (extent.Lcn == VirtualLcn) {
      Report(data, Level::ItemDetail, nullptr, Message(data, Msg::ExtentVirtual), vcn,
             extent.NextVcn);
      // A hole stays in the list because the next extent's first VCN is read from its NextVcn, but
      // it adds nothing to Clusters: a hole up to VCN 16 and a real extent up to 24 count 8.
      AppendFragment(target, tail, extent.Lcn, extent.NextVcn);
    } else {
      Report(data, Level::ItemDetail, nullptr, Message(data, Msg::Extent), extent.Lcn, vcn,
             extent.NextVcn);
      if (AppendFragment(target, tail, extent.Lcn, extent.NextVcn))
        target->Clusters += extent.NextVcn - vcn;
    }
    vcn = extent.NextVcn;
  }
  return true;
}

}  // namespace

// The copy belongs to the caller, who releases it with free. Null comes back both for null text
// and when memory ran out.
wchar_t* DuplicateString(const wchar_t* Text) {
  if (Text == nullptr) return nullptr;
  size_t length = wcslen(Text);
  auto* copy = static_cast<wchar_t*>(malloc((length + 1) * sizeof(wchar_t)));
  if (copy != nullptr) wmemcpy(copy, Text, length + 1);
  return copy;
}

// An arena list is only unlinked, since its fragments lie inside slabs and cannot be passed to
// free one by one; the arena's destructor releases them.
void FreeFragments(Item* Owner, const ItemArena* Arena) {
  Fragment* fragment = Owner->Fragments;
  // A list is replaced whole, so its first fragment tells whose it is.
  if (Arena != nullptr && fragment != nullptr && Arena->Holds(fragment)) fragment = nullptr;
  while (fragment != nullptr) {
    Fragment* next = fragment->Next;
    free(fragment);
    fragment = next;
  }
  Owner->Fragments = nullptr;
}

// For malloc'd items only, and it does not unlink the item from a tree. A short name may be the
// same pointer as the long one, so the two are compared first to avoid freeing a block twice.
void FreeItem(Item* Doomed) {
  if (Doomed == nullptr) return;
  if (Doomed->ShortPath != Doomed->LongPath) free(Doomed->ShortPath);
  if (Doomed->ShortFilename != Doomed->LongFilename) free(Doomed->ShortFilename);
  free(Doomed->LongPath);
  free(Doomed->LongFilename);
  FreeFragments(Doomed);
  free(Doomed);
}

// Frees whole slabs without looking into the items, so whatever these own from malloc has to be
// released before, as ReleaseItems does.
ItemArena::~ItemArena() {
  for (Item* slab : m_ItemSlabs) free(slab);
  for (void* slab : m_ByteSlabs) free(slab);
}

// Keeps the ranges sorted by address, which the binary search in Holds relies on. On false nothing
// was added, and the caller gives its slab back.
bool ItemArena::AddRange(const void* Begin, size_t Bytes) {
  const auto begin = reinterpret_cast<uintptr_t>(Begin);
  try {
    const std::pair<uintptr_t, uintptr_t> range{begin, begin + Bytes};
    m_Ranges.insert(std::upper_bound(m_Ranges.begin(), m_Ranges.end(), range), range);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

Item* ItemArena::NewItem() {
  // True when every slab is full, and also on the first call, where both sides are 0.
  if (m_ItemCount == m_ItemSlabs.size() * ItemsPerSlab) {
    auto* slab = static_cast<Item*>(malloc(ItemsPerSlab * sizeof(Item)));
    if (slab == nullptr) return nullptr;
    try {
      m_ItemSlabs.push_back(slab);
    } catch (const std::bad_alloc&) {
      free(slab);
      return nullptr;
    }
    if (!AddRange(slab, ItemsPerSlab * sizeof(Item))) {
      // The slab count must stay in step with m_ItemCount, or the test for full slabs would no
      // longer match.
      m_ItemSlabs.pop_back();
      free(slab);
      return nullptr;
    }
  }
  Item* made = ItemAt(m_ItemCount++);
  *made = Item{};
  return made;
}

void* ItemArena::Allocate(size_t Bytes) {
  constexpr size_t align = alignof(Item);
  // Rounds up to a multiple of the alignment, so that m_Free stays aligned for the next block:
  // with an alignment of 8, 10 bytes become 16.
  Bytes = (Bytes + align - 1) / align * align;
  if (Bytes > m_FreeBytes) {
    // A block larger than a quarter slab gets a slab of its own, so that
    // the rest of the current one is not given up for it.
    const bool own = Bytes > ByteSlabSize / 4;
    const size_t size = own ? Bytes : ByteSlabSize;
    auto* slab = static_cast<char*>(malloc(size));
    if (slab == nullptr) return nullptr;
    try {
      m_ByteSlabs.push_back(slab);
    } catch (const std::bad_alloc&) {
      free(slab);
      return nullptr;
    }
    if (!AddRange(slab, size)) {
      m_ByteSlabs.pop_back();
      free(slab);
      return nullptr;
    }
    // The current slab and its remaining bytes stay in use for later small blocks.
    if (own) return slab;
    m_Free = slab;
    m_FreeBytes = size;
  }
  void* block = m_Free;
  m_Free += Bytes;
  m_FreeBytes -= Bytes;
  return block;
}

Fragment* ItemArena::NewFragment() {
  auto* fragment = static_cast<Fragment*>(Allocate(sizeof(Fragment)));
  if (fragment != nullptr) *fragment = Fragment{};
  return fragment;
}

wchar_t* ItemArena::CopyString(const wchar_t* Text, size_t Length) {
  auto* copy = static_cast<wchar_t*>(Allocate((Length + 1) * sizeof(wchar_t)));
  if (copy == nullptr) return nullptr;
  wmemcpy(copy, Text, Length);
  copy[Length] = 0;
  return copy;
}

wchar_t* ItemArena::CopyString(const wchar_t* Text) {
  return Text == nullptr ? nullptr : CopyString(Text, wcslen(Text));
}

// Finds the first range that begins above the address; only the one before it can hold it. With
// ranges [100, 200) and [300, 400), 300 is held, while 250 falls to the first range and is past
// its end. UINTPTR_MAX makes a range that begins exactly at the address count as before it.
bool ItemArena::Holds(const void* Block) const {
  const auto at = reinterpret_cast<uintptr_t>(Block);
  auto after = std::upper_bound(m_Ranges.begin(), m_Ranges.end(),
                                std::pair<uintptr_t, uintptr_t>{at, UINTPTR_MAX});
  return after != m_Ranges.begin() && at < std::prev(after)->second;
}

// The slot stays counted in the arena and is not used again. The pointers are wiped, not freed, so
// names or extents from malloc must be released before.
void ItemArena::Discard(Item* Given) {
  *Given = Item{};
  Given->Parent = Given;
}

// Made on first use; null when memory ran out, and then the next call tries again.
ItemArena* ArenaOf(EngineContext* Data) {
  if (Data->Arena == nullptr) Data->Arena = new (std::nothrow) ItemArena;
  return Data->Arena;
}

void ReleaseItems(EngineContext* Data) {
  ItemArena* arena = Data->Arena;
  if (arena == nullptr) {
    DeleteItemTree(Data->ItemTree);
  } else {
    // The arena's items, in the tree or not, in the order they lie in memory;
    // only what they got from malloc is freed one by one.
    for (uint64_t number = 0; number < arena->ItemCount(); number++) {
      Item* item = arena->ItemAt(number);
      if (ItemArena::IsDiscarded(item)) continue;
      if (item->ShortPath != item->LongPath && !arena->Holds(item->ShortPath)) free(item->ShortPath);
      if (!arena->Holds(item->LongPath)) free(item->LongPath);
      // An item made in the arena can still have a malloc'd list, because ReadFragmentList
      // replaces the extents with such fragments.
      FreeFragments(item, arena);
    }
    // Last, because the items and the ranges that Holds searches belong to the arena.
    delete arena;
    Data->Arena = nullptr;
  }
  Data->ItemTree = nullptr;
  Data->TreeNodes = Data->TreeMaxNodes = 0;
}

// The caller owns the result and gives it to CloseItem. A failure is reported here and answered
// with null.
PlatformFile* OpenItem(EngineContext* Data, Item* Target) {
  if (Data == nullptr || Target == nullptr) return nullptr;
  const wchar_t* filled = ItemLongPath(Data, Target);
  const wchar_t* longPath = filled != nullptr ? filled : L"";
  std::unique_ptr<PlatformFile> file;
  // Stays in force when building the path or opening throws, so that running out of memory is
  // reported like any other error.
  uint32_t error = WinError::NotEnoughMemory;
  try {
    std::wstring path = std::wstring(L"\\\\?\\") + longPath;
    error = Data->System->OpenFile(
        path, Target->Directory == 1 ? OpenKind::Directory : OpenKind::File, file);
  } catch (const std::bad_alloc&) {
  }
  if (error == WinError::Success && file != nullptr) return file.release();
  std::wstring text = ErrorString(Data, error);
  Report(Data, Level::ItemDetail, nullptr, Message(Data, Msg::CouldNotOpen), longPath, text);
  return nullptr;
}

void CloseItem(PlatformFile* File) { delete File; }

// Rebuilds the extents and Clusters from the volume. GetItemLcn takes the item's tree key from
// this list, so the key can change here. After a failure the list may hold the extents read before
// it.
int32_t ReadFragmentList(EngineContext* Data, Item* Target, PlatformFile* File) {
  if (Data == nullptr || Target == nullptr || File == nullptr) return 0;
  Target->Clusters = 0;
  FreeFragments(Target, Data->Arena);
  FillTimes(Data, Target, File);
  const wchar_t* filled = ItemLongPath(Data, Target);
  const wchar_t* longPath = filled != nullptr ? filled : L"";
  Report(Data, Level::ItemDetail, nullptr, Message(Data, Msg::GettingClusterBitmap), longPath);

  Fragment* tail = nullptr;
  uint64_t startVcn = 0;
  uint32_t error = WinError::MoreData;
  std::vector<RetrievalExtent> extents;
  // The error starts as MoreData to let the first request through; each later one continues at the
  // VCN where the last answer ended.
  for (int request = 0; request < MaxRetrievalRequests && error == WinError::MoreData; request++) {
    uint64_t vcn = 0;
    try {
      error = Data->System->GetRetrievalPointers(*File, startVcn, vcn, extents, ExtentsPerRequest);
    } catch (const std::bad_alloc&) {
      error = WinError::NotEnoughMemory;
    }
    if (error != WinError::Success && error != WinError::MoreData) break;
    if (!TakeExtents(Data, Target, tail, vcn, extents)) {
      error = WinError::FileCorrupt;
      break;
    }
    startVcn = vcn;
  }
  // Still MoreData here means that all the requests were used up without reaching the end of the
  // list.
  if (error == WinError::MoreData) {
    Report(Data, Level::Result, nullptr, L"FSCTL_GET_RETRIEVAL_POINTERS error: Infinite loop");
    return 0;
  }
  // HandleEof is the answer for a file without clusters, such as a small one kept inside its MFT
  // record; the empty list is then correct.
  if (error == WinError::Success || error == WinError::HandleEof) return 1;
  std::wstring text = ErrorString(Data, error);
  Report(Data, Level::Detail, nullptr, Message(Data, Msg::ClustermapFailed), longPath, text);
  return 0;
}

extern "C" {

// The walk stops at the first real extent. 0 also stands for an item that has none.
uint64_t GetItemLcn(Item* Target) {
  if (Target == nullptr) return 0;
  uint64_t lcn = 0;
  ForEachRealExtent(Target, [&](const RealExtent& extent) {
    lcn = extent.Lcn;
    return false;
  });
  return lcn;
}

// Counts the breaks between runs, then adds the last run. Extents of 10 clusters at LCN 100, 5 at
// 110 and 5 at 200 have one break, at 200, so the answer is 2.
int32_t FragmentCount(Item* Target) {
  if (Target == nullptr) return 0;
  int32_t runs = 0;
  uint64_t expected = 0;
  ForEachRealExtent(Target, [&](const RealExtent& extent) {
    if (expected != 0 && expected != extent.Lcn) runs++;
    expected = extent.Lcn + extent.Length;
    return true;
  });
  if (expected != 0) runs++;
  return runs;
}

// Offset and Size count real clusters, holes left out. With 16 clusters at LCN 100 and 8 at 200,
// the block [8, 16) lies in the first run and gives 0, while [8, 24) crosses the break and gives
// 1.
int32_t IsFragmented(Item* Target, uint64_t Offset, uint64_t Size) {
  if (Target == nullptr) return 0;
  uint64_t expected = 0;
  uint64_t begin = 0;
  uint64_t end = 0;
  RunVerdict verdict = RunVerdict::Undecided;
  const bool walked = ForEachRealExtent(Target, [&](const RealExtent& extent) {
    if (expected != 0 && expected != extent.Lcn) {
      verdict = JudgeRun(begin, end, Offset, Size);
      if (verdict != RunVerdict::Undecided) return false;
      // The next run begins at the count of real clusters passed so far, not at an LCN or VCN.
      begin = end;
    }
    end += extent.Length;
    expected = extent.Lcn + extent.Length;
    return true;
  });
  // No break follows the last run, so it is judged here, unless the walk stopped early with a
  // verdict.
  if (walked) verdict = JudgeRun(begin, end, Offset, Size);
  return verdict == RunVerdict::Fragmented ? 1 : 0;
}

}  // extern "C"
