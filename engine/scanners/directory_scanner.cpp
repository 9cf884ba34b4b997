#include "engine/scanners/directory_scanner.h"

#include <cstdlib>
#include <cwchar>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/engine_internal.h"
#include "platform/platform.h"

namespace {

// Deepest directory nesting walked; a deeper tree (or a loop that the system
// does not mark as a reparse point) is left out below it.
constexpr int MaxDepth = 1024;

// Special attributes reported for each kept item, in this order.
struct SpecialAttribute {
  uint32_t Bit;
  int MessageIndex;
};
constexpr SpecialAttribute SpecialAttributes[] = {
    {FileAttribute::Compressed, Msg::AttributeCompressed},
    {FileAttribute::Encrypted, Msg::AttributeEncrypted},
    {FileAttribute::Offline, Msg::AttributeOffline},
    {FileAttribute::ReadOnly, Msg::AttributeReadOnly},
    {FileAttribute::SparseFile, Msg::AttributeSparse},
    {FileAttribute::Temporary, Msg::AttributeTemporary},
};

// Directory records that were walked but not kept in the tree (no
// clusters). Items found inside them point at them until the walk is over.
struct WalkState {
  std::vector<Item*> Unkept;
};

struct ItemDeleter {
  void operator()(Item* item) const { FreeItem(item); }
};
using PendingItem = std::unique_ptr<Item, ItemDeleter>;

// A string "%s\%s" of the directory part and a name.
wchar_t* JoinPath(const std::wstring& directory, const std::wstring& name) {
  return DuplicateString((directory + L"\\" + name).c_str());
}

// A new record for a directory entry; null when memory ran out.
Item* MakeRecord(const std::wstring& directory, const FindData& entry, Item* parent) {
  auto* item = static_cast<Item*>(calloc(1, sizeof(Item)));
  if (item == nullptr) return nullptr;
  PendingItem owner(item);
  item->LongFilename = DuplicateString(entry.FileName.c_str());
  item->LongPath = JoinPath(directory, entry.FileName);
  item->ShortFilename = DuplicateString(entry.AlternateFileName.c_str());
  item->ShortPath = JoinPath(directory, entry.AlternateFileName);
  if (item->LongFilename == nullptr || item->LongPath == nullptr ||
      item->ShortFilename == nullptr || item->ShortPath == nullptr)
    return nullptr;
  item->Bytes = entry.Size;
  item->ParentDirectory = parent;
  item->Directory = (entry.Attributes & FileAttribute::Directory) != 0 ? 1 : 0;
  return owner.release();
}

// Long and short names equal but for case share one string; so do the paths.
// An empty alias counts as no name.
void ShareNames(Item* item) {
  if (item->ShortFilename[0] != 0 && EqualsIgnoringCase(item->LongFilename, item->ShortFilename)) {
    free(item->ShortFilename);
    item->ShortFilename = item->LongFilename;
    free(item->ShortPath);
    item->ShortPath = item->LongPath;
  }
}

// Opens the item and reads its extents; false when either fails.
bool ReadExtents(EngineContext* data, Item* item) {
  PlatformFile* file = OpenItem(data, item);
  if (file == nullptr) return false;
  int32_t result = ReadFragmentList(data, item, file);
  CloseItem(file);
  return result == 1;
}

void CountItem(EngineContext* data, Item* item) {
  if (item->Directory == 0) data->FileCount++;  // folders are counted by the walk
  data->TotalBytes += item->Bytes;
  data->TotalItemClusters += item->Clusters;
  if (IsFragmented(item, 0, item->Clusters) == 1) {
    data->FragmentedItemCount++;
    data->FragmentedBytes += item->Bytes;
    data->FragmentedClusters += item->Clusters;
  }
  data->WorkDone += item->Clusters;
  ReportAnalyzed(data, data, item);
}

void KeepItem(EngineContext* data, Item* item, uint32_t attributes) {
  if (LoadWord(data->RepaintRequest) == 0)
    ColorizeItem(data, item, 0, 0, 0);
  else
    ShowDiskmap(data);
  Report(data, Level::ItemDetail, item, Message(data, Msg::ClustersAt), item->Clusters,
         GetItemLcn(item), item->Bytes);
  for (const SpecialAttribute& special : SpecialAttributes)
    if ((attributes & special.Bit) != 0)
      Report(data, Level::ItemDetail, item, Message(data, special.MessageIndex));
  ShareNames(item);
  TreeInsert(data, item);
}

void Walk(EngineContext* data, const wchar_t* mask, Item* parent, WalkState& state, int depth);

// One directory entry: its record, extents, statistics, subdirectory and,
// when it has clusters, its place in the tree. False ends the directory
// (memory ran out).
bool TakeEntry(EngineContext* data, const std::wstring& directory, const FindData& entry,
               Item* parent, WalkState& state, int depth) {
  PendingItem item(MakeRecord(directory, entry, parent));
  if (item == nullptr) return false;
  if (!ReadExtents(data, item.get())) return true;
  CountItem(data, item.get());
  if (item->Directory == 1) {
    data->DirectoryCount++;
    std::wstring subMask = directory + L"\\" + entry.FileName + L"\\*";
    if (depth < MaxDepth) Walk(data, subMask.c_str(), item.get(), state, depth + 1);
  }
  if (item->Clusters != 0 && item->Fragments != nullptr) {
    KeepItem(data, item.get(), entry.Attributes);
    item.release();
  } else if (item->Directory == 1) {
    state.Unkept.push_back(item.release());
  }
  return true;
}

bool IsDotEntry(const std::wstring& name) { return name == L"." || name == L".."; }

void Walk(EngineContext* data, const wchar_t* mask, Item* parent, WalkState& state, int depth) {
  SlowDown(data);
  std::wstring directory = mask;
  size_t cut = directory.rfind(L'\\');
  if (cut != std::wstring::npos) directory.resize(cut);
  Report(data, Level::Detail, nullptr, Message(data, Msg::Analyzing), mask);
  std::unique_ptr<PlatformFind> find;
  FindData entry;
  Platform& platform = *data->System;
  if (platform.FindFirstFile(mask, find, entry) != WinError::Success) return;
  do {
    if (!IsRunning(data)) break;
    if (IsDotEntry(entry.FileName) || (entry.Attributes & FileAttribute::ReparsePoint) != 0)
      continue;
    if (!TakeEntry(data, directory, entry, parent, state, depth)) break;
  } while (platform.FindNextFile(*find, entry) == WinError::Success);
}

// Items found inside a directory that was not kept lose their link to it
// before its record is freed; their paths are already complete.
void ReleaseUnkept(EngineContext* data, WalkState& state) {
  if (state.Unkept.empty()) return;
  std::unordered_set<Item*> unkept(state.Unkept.begin(), state.Unkept.end());
  for (Item* item = TreeSmallest(data->ItemTree); item != nullptr; item = TreeNext(item))
    if (unkept.count(item->ParentDirectory) != 0) item->ParentDirectory = nullptr;
  for (Item* record : state.Unkept) FreeItem(record);
}

}  // namespace

void WalkDirectory(EngineContext* Data, const wchar_t* Mask, Item* Parent) {
  if (Data == nullptr || Mask == nullptr) return;
  WalkState state;
  try {
    Walk(Data, Mask, Parent, state, 0);
  } catch (const std::bad_alloc&) {
    Report(Data, Level::Error, nullptr, L"Out of memory while walking '%s'.", Mask);
  }
  ReleaseUnkept(Data, state);
}
