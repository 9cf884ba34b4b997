// Helpers shared by the engine's own files; not part of the exported
// interface.
#pragma once

#include <atomic>
#include <functional>
#include <span>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/format.h"
#include "engine/korvane_engine.h"
#include "engine/korvane_run.h"

struct PlatformFile;

// Number of entries of the message table.
constexpr int MessageCount = 58;

// Indexes of the message table used by the engine.
namespace Msg {
constexpr int GettingClusterBitmap = 10;
constexpr int Extent = 11;
constexpr int CouldNotGetBitmap = 12;
constexpr int GapFound = 13;
constexpr int Processing = 14;
constexpr int CouldNotOpen = 15;
constexpr int ClustersAt = 16;
constexpr int AttributeCompressed = 17;
constexpr int AttributeEncrypted = 18;
constexpr int AttributeOffline = 19;
constexpr int AttributeReadOnly = 20;
constexpr int AttributeSparse = 21;
constexpr int AttributeTemporary = 22;
constexpr int Analyzing = 23;
constexpr int NoGapBigEnough = 25;
constexpr int SkippingGap = 28;
constexpr int OpeningVolume = 29;
constexpr int NotMounted = 31;
constexpr int CannotDefragment = 32;
constexpr int MftLayout = 33;
constexpr int MftExcludeRange = 34;
constexpr int ReadOnlyVolume = 36;
constexpr int AnalyzingVolume = 37;
constexpr int Finished = 38;
constexpr int NoVolumeList = 39;
constexpr int NoVolumeName = 40;
constexpr int MoveFailedTryingAlternative = 42;
constexpr int ClustermapFailed = 43;
constexpr int DiskFull = 44;
constexpr int AlternativeFailed = 45;
constexpr int ExtentVirtual = 46;
constexpr int ExcludedVolume = 47;
constexpr int Vacating = 48;
constexpr int I_AmFragmented = 53;
constexpr int I_AmInMftReserved = 54;
constexpr int I_AmRegular = 55;
constexpr int I_AmSpaceHog = 56;
constexpr int NotAHarddisk = 57;
}  // namespace Msg

// Message levels: 0 is the most important, 6 the most detailed.
namespace Level {
constexpr int32_t Volume = 0;     // volume selection and opening, masks, scanner choice
constexpr int32_t Error = 1;      // errors that end a volume or a step
constexpr int32_t Result = 2;     // results and warnings of a strategy, hex dumps
constexpr int32_t Detail = 3;     // volume details, failures of single moves
constexpr int32_t ItemDetail = 4; // details of single items
constexpr int32_t Trace = 5;      // step-by-step tracing of the strategies
constexpr int32_t Gap = 6;        // every gap found
}  // namespace Level

// The built-in text of a message (never null).
const wchar_t* DefaultMessage(int Index);
// The run's text of a message: the caller's table where it has the entry,
// the built-in one otherwise.
const wchar_t* Message(const EngineContext* Data, int Index);

// The RunState word, read and written as an atomic word.
inline int32_t LoadWord(const int32_t* Word) {
  return std::atomic_ref<const int32_t>(*Word).load(std::memory_order_acquire);
}
inline void StoreWord(int32_t* Word, int32_t Value) {
  std::atomic_ref<int32_t>(*Word).store(Value, std::memory_order_release);
}
inline bool IsRunning(const EngineContext* Data) {
  return LoadWord(Data->Running) == RunStateRunning;
}

// Item paths. The offline scanners leave LongPath and ShortPath null and
// the analysis keeps them so: a path is built when something asks for it.
// ItemLongPath and ItemShortPath fill the item's path on first use and keep
// it in the item (freed with it); null only when it cannot be built (no
// memory, a loop in the parent links). Whatever hands an item to a caller
// (a callback, the log, the report) fills its long path first.
const wchar_t* ItemLongPath(EngineContext* Data, Item* Target);
const wchar_t* ItemShortPath(EngineContext* Data, Item* Target);
// Builds an item's long (PreferLong) or short path into Out, a buffer kept
// between calls, without touching the item; false on a loop in the parent
// links.
bool BuildItemPath(const EngineContext* Data, const Item* Target, bool PreferLong,
                   std::wstring& Out);
// Whether the short path would come out as the very text of the long one:
// every name on the way up is the same either way (one of the two missing,
// or both alike), as on a volume without 8.3 aliases.
bool ShortPathIsLongPath(const Item* Target);

// Reports a message through the run's ReportMessage callback.
template <class... A>
void Report(EngineContext* Data, int32_t MessageLevel, Item* About, const wchar_t* Format,
            const A&... Values) {
  if (Data == nullptr || Data->Callbacks.ReportMessage == nullptr) return;
  if (About != nullptr) ItemLongPath(Data, About);
  auto args = MakeFormatArgs(Values...);
  Data->Callbacks.ReportMessage(Data->Callbacks.ReportMessageUser, MessageLevel, About, Format,
                                args.data(), static_cast<int32_t>(args.size()));
}

// Calls the run's ResetDisplay callback.
template <class... A>
void ResetDisplayText(EngineContext* Data, const wchar_t* Format, const A&... Values) {
  if (Data == nullptr || Data->Callbacks.ResetDisplay == nullptr) return;
  auto args = MakeFormatArgs(Values...);
  Data->Callbacks.ResetDisplay(Data->Callbacks.ResetDisplayUser, Format, args.data(),
                               static_cast<int32_t>(args.size()));
}

// The other callbacks of the run, each called only when the run has it.
inline void ShowStatusNow(EngineContext* Data) {
  if (Data->Callbacks.ShowStatus != nullptr)
    Data->Callbacks.ShowStatus(Data->Callbacks.ShowStatusUser, Data);
}
inline void ReportMoving(EngineContext* Data, Item* Moved, uint64_t Clusters, uint64_t FromLcn,
                         uint64_t ToLcn, uint64_t FromVcn) {
  if (Data->Callbacks.ReportMove == nullptr) return;
  ItemLongPath(Data, Moved);
  Data->Callbacks.ReportMove(Data->Callbacks.ReportMoveUser, Moved, Clusters, FromLcn, ToLcn,
                             FromVcn);
}
// Data is null for the call that ends the scanners' work (see AnalyzeVolume).
inline void ReportAnalyzed(EngineContext* Data, EngineContext* Passed, Item* Found) {
  if (Data->Callbacks.ReportAnalyze != nullptr)
    Data->Callbacks.ReportAnalyze(Data->Callbacks.ReportAnalyzeUser, Passed, Found);
}
inline void PaintRange(EngineContext* Data, uint64_t FirstLcn, uint64_t EndLcn, int32_t Colour) {
  if (Data->Callbacks.PaintClusters != nullptr)
    Data->Callbacks.PaintClusters(Data->Callbacks.PaintClustersUser, Data, FirstLcn, EndLcn,
                                  Colour);
}

// The text of an error code as "[%lu] %s", worded by the run's platform.
std::wstring ErrorString(const EngineContext* Data, uint32_t ErrorCode);

// The zone an item belongs in: 0 directories, 1 ordinary files, 2 space
// hogs.
inline int ItemZone(const Item* Target) {
  if (Target->Directory == 1) return 0;
  return Target->SpaceHog == 1 ? 2 : 1;
}

// Whether a strategy may move the item at all.
inline bool IsMovable(const Item* Target) {
  return Target->Unmovable == 0 && Target->Exclude == 0 && Target->Clusters != 0;
}

// Starts a phase: the figures, Phase and Zone, and the ShowStatus callback.
inline void CallShowStatus(EngineContext* Data, RunPhase Phase, int32_t Zone) {
  CallShowStatus(Data, static_cast<int32_t>(Phase), Zone);
}

// Equality of two strings with the ASCII letters folded.
bool EqualsIgnoringCase(const wchar_t* A, const wchar_t* B);

// Inserts Items, sorted by key with equal keys in the order they were made,
// giving the tree the in-order sequence that TreeInsert of each in turn
// would; the whole tree is relinked complete in one pass. Throws
// std::bad_alloc (the tree unchanged) when memory runs out.
void TreeInsertSorted(EngineContext* Data, std::span<Item* const> Items);
// The same for Count items that Next hands out one by one, each with its
// key, without a list of them: the tree is built in one pass in key order,
// in the shape TreeInsertSorted gives it. Throws std::bad_alloc (the tree
// unchanged) when memory runs out.
void TreeInsertSortedFrom(EngineContext* Data, uint64_t Count,
                          const std::function<std::pair<Item*, uint64_t>()>& Next);

// Item memory: every block is malloc'd, but for the items of an arena.
wchar_t* DuplicateString(const wchar_t* Text);
// Frees the item's fragment list, unless Arena holds it; the item keeps none.
void FreeFragments(Item* Owner, const ItemArena* Arena = nullptr);
void FreeItem(Item* Doomed);

// Block memory for the items of a scan: items in blocks of a fixed count, in
// the order they were made, and their names and extents in blocks of bytes.
// Nothing is freed before the whole arena goes: an item given up before it
// reached the tree is only marked (Discard). What an item gets later from
// malloc (its paths, a fragment list read anew after a move) stays its own
// and is freed by ReleaseItems. Saves the per-block overhead of malloc and
// the holes its transient blocks leave between long-lived ones, and frees a
// tree of any size in a few calls.
struct ItemArena {
 public:
  ItemArena() = default;
  ItemArena(const ItemArena&) = delete;
  ItemArena& operator=(const ItemArena&) = delete;
  ~ItemArena();

  // A zeroed item; null when memory ran out.
  Item* NewItem();
  // Bytes aligned for any item member, not zeroed; null when memory ran out.
  void* Allocate(size_t Bytes);
  Fragment* NewFragment();  // zeroed
  // A copy of Length characters and a terminator.
  wchar_t* CopyString(const wchar_t* Text, size_t Length);
  wchar_t* CopyString(const wchar_t* Text);  // null stays null
  // Whether Block lies in memory of this arena.
  bool Holds(const void* Block) const;

  // Marks an item that will never be in the tree; its memory goes with the
  // arena.
  static void Discard(Item* Given);
  static bool IsDiscarded(const Item* Given) { return Given->Parent == Given; }

  // Items made so far, discarded ones included; item Number of them.
  uint64_t ItemCount() const { return m_ItemCount; }
  Item* ItemAt(uint64_t Number) const {
    return m_ItemSlabs[Number / ItemsPerSlab] + Number % ItemsPerSlab;
  }

 private:
  static constexpr uint64_t ItemsPerSlab = 4096;
  static constexpr size_t ByteSlabSize = size_t{1} << 20;
  bool AddRange(const void* Begin, size_t Bytes);

  std::vector<Item*> m_ItemSlabs;
  std::vector<void*> m_ByteSlabs;
  // Every slab as [begin, end), sorted by begin, for Holds.
  std::vector<std::pair<uintptr_t, uintptr_t>> m_Ranges;
  uint64_t m_ItemCount = 0;
  char* m_Free = nullptr;  // the unused rest of the newest byte slab
  size_t m_FreeBytes = 0;
};

// The run's arena, made on first use; null when memory ran out.
ItemArena* ArenaOf(EngineContext* Data);
// Frees the item tree and the arena: every item of the arena (in the tree or
// not) with what it got from malloc, or, without an arena, the tree as
// DeleteItemTree does. The tree is empty afterwards.
void ReleaseItems(EngineContext* Data);

// Opens an item by its LongPath; null (reported) on failure. The handle is
// released with CloseItem.
PlatformFile* OpenItem(EngineContext* Data, Item* Target);
void CloseItem(PlatformFile* File);
// Reads the item's fragment list from an open handle; 1 on success.
int32_t ReadFragmentList(EngineContext* Data, Item* Target, PlatformFile* File);

// Free space (engine/gaps.cpp). SeekGap finds a gap of at least MinimumSize
// clusters between MinimumLcn and MaximumLcn (0: the end of the volume):
// the lowest that fits, or the highest (GapPick::Highest); when none fits,
// nothing (GapFit::MustFit) or the biggest (GapFit::BiggestIfNone). Answers
// 1 with the gap's begin and end written where given.
enum class GapFit : int32_t { BiggestIfNone = 0, MustFit = 1 };
enum class GapPick : int32_t { Lowest = 0, Highest = 1 };
int32_t SeekGap(EngineContext* Data, uint64_t MinimumLcn, uint64_t MaximumLcn, uint64_t MinimumSize,
                GapFit Fit, GapPick Pick, uint64_t* BeginLcn, uint64_t* EndLcn);
void ComputeFreeSpaceStatistics(EngineContext* Data);

// Moving items (engine/moves.cpp). Offset and Size count real clusters of
// the item. The direction says where the data goes (and so where a detour
// through a temporary gap is sought); the method sends one move request for
// the whole block, or one per fragment. All answer 1 on success.
enum class MoveDirection : int32_t { TowardStart = 0, TowardEnd = 1 };
enum class MoveMethod : int32_t { WholeBlock = 0, PerFragment = 1 };
int32_t RelocateItem(EngineContext* Data, Item* Target, uint64_t NewLcn, uint64_t Offset,
                     uint64_t Size, MoveDirection Direction);
int32_t MoveChunk(EngineContext* Data, Item* Target, PlatformFile* File, uint64_t NewLcn,
                  uint64_t Offset, uint64_t Size, MoveDirection Direction);
int32_t MoveStep(EngineContext* Data, Item* Target, PlatformFile* File, uint64_t NewLcn,
                 uint64_t Offset, uint64_t Size, MoveMethod Method);

// Searches for an item to fill a gap (engine/optimize.cpp): walking down
// from the end of the volume for items above the gap, or up from its start
// for items below it; EveryZone takes items of every zone.
enum class SearchFrom : int32_t { VolumeStart = 0, VolumeEnd = 1 };
constexpr int32_t EveryZone = 3;
Item* FindHighestFit(EngineContext* Data, uint64_t GapBegin, uint64_t GapEnd, SearchFrom From,
                     int32_t Zone);
Item* FindPerfectFit(EngineContext* Data, uint64_t GapBegin, uint64_t GapEnd, SearchFrom From,
                     int32_t Zone);

// The sort order of two items by a sort field, and Vacate, which frees the
// clusters from Lcn on by moving the data there to higher LCNs
// (engine/zone_sort.cpp).
enum class SortField : int32_t { Name = 0, Size, LastAccess, LastChange, Creation };
int CompareForSort(SortField Field, Item* A, Item* B);
void Vacate(EngineContext* Data, uint64_t Lcn, uint64_t Clusters);

// The phases of a run.
void AnalyzeVolume(EngineContext* Data);
// The zone borders from the items' sizes, the unmovable data in each zone
// and the free space to keep (engine/analysis.cpp).
void CalculateZones(EngineContext* Data);
void Defragment(EngineContext* Data);
void Fixup(EngineContext* Data);
void ForcedFill(EngineContext* Data);
void OptimizeVolume(EngineContext* Data);
void MoveUpVolume(EngineContext* Data);
void SortVolume(EngineContext* Data, SortField Field);

// The default space-hog masks, ended by a null pointer.
extern const wchar_t* const DefaultSpaceHogs[];
