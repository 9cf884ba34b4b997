// Helpers shared by the engine's own files; not part of the exported
// interface.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "engine/format.h"
#include "engine/korvane_engine.h"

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

// Reports a message through the run's ReportMessage callback.
template <class... A>
void Report(EngineContext* Data, int32_t MessageLevel, Item* About, const wchar_t* Format,
            const A&... Values) {
  if (Data == nullptr || Data->ReportMessage == nullptr) return;
  auto args = MakeFormatArgs(Values...);
  Data->ReportMessage(MessageLevel, About, Format, args.data(), args.size());
}

// Calls the run's ResetDisplay callback.
template <class... A>
void ResetDisplayText(EngineContext* Data, const wchar_t* Format, const A&... Values) {
  if (Data == nullptr || Data->ResetDisplay == nullptr) return;
  auto args = MakeFormatArgs(Values...);
  Data->ResetDisplay(Format, args.data(), args.size());
}

// The text SystemErrorStr makes for a code.
std::wstring ErrorString(uint32_t ErrorCode);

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

// Calls Visit(Lcn, RealBefore, Length) for every real extent of the item in
// VCN order, RealBefore counting the real clusters before it; a Visit that
// answers false ends the walk. Answers false when it was ended.
template <class Visitor>
bool ForEachRealExtent(const Item* Target, Visitor&& Visit) {
  uint64_t vcn = 0;
  uint64_t real = 0;
  for (const Fragment* fragment = Target->Fragments; fragment != nullptr;
       fragment = fragment->Next) {
    uint64_t length = fragment->NextVcn - vcn;
    vcn = fragment->NextVcn;
    if (fragment->Lcn == VirtualLcn) continue;
    if (!Visit(fragment->Lcn, real, length)) return false;
    real += length;
  }
  return true;
}

// Equality of two strings with the ASCII letters folded.
bool EqualsIgnoringCase(const wchar_t* A, const wchar_t* B);

// Item memory: every block is malloc'd.
wchar_t* DuplicateString(const wchar_t* Text);
void FreeFragments(Item* Owner);
void FreeItem(Item* Doomed);

// Opens an item by its LongPath; null (reported) on failure. The handle is
// released with CloseItem.
PlatformFile* OpenItem(EngineContext* Data, Item* Target);
void CloseItem(PlatformFile* File);
// Reads the item's fragment list from an open handle; 1 on success.
int32_t ReadFragmentList(EngineContext* Data, Item* Target, PlatformFile* File);

// Free space (engine/gaps.cpp). SeekGap finds a gap of at least MinimumSize
// clusters between MinimumLcn and MaximumLcn (0: the end of the volume):
// the first that fits, the last that fits (FindHighestGap 1), or with
// MustFit 0 the biggest when none fits. Answers 1 with the gap's begin and
// end written where given.
int32_t SeekGap(EngineContext* Data, uint64_t MinimumLcn, uint64_t MaximumLcn,
                uint64_t MinimumSize, int32_t MustFit, int32_t FindHighestGap, uint64_t* BeginLcn,
                uint64_t* EndLcn);
void ComputeFreeSpaceStatistics(EngineContext* Data);

// Moving items (engine/moves.cpp). Offset and Size count real clusters of
// the item; Direction 0 moves data toward the start of the disk, 1 toward
// the end. Method 0 sends one request for the block, method 1 one per
// fragment. All answer 1 on success.
int32_t RelocateItem(EngineContext* Data, Item* Target, uint64_t NewLcn, uint64_t Offset,
                     uint64_t Size, int Direction);
int32_t MoveChunk(EngineContext* Data, Item* Target, PlatformFile* File, uint64_t NewLcn,
                  uint64_t Offset, uint64_t Size, int Direction);
int32_t MoveStep(EngineContext* Data, Item* Target, PlatformFile* File, uint64_t NewLcn,
                 uint64_t Offset, uint64_t Size, int Method);

// Searches for an item to fill a gap (engine/optimize.cpp). Direction 1
// walks down from the end of the volume, 0 up from its start; Zone 3 takes
// items of every zone.
Item* FindHighestFit(EngineContext* Data, uint64_t GapBegin, uint64_t GapEnd, int32_t Direction,
                     int32_t Zone);
Item* FindPerfectFit(EngineContext* Data, uint64_t GapBegin, uint64_t GapEnd, int32_t Direction,
                     int32_t Zone);

// The sort order of two items by a sort field (0 name, 1 size, 2 last
// access, 3 last change, 4 creation), and Vacate, which frees the clusters
// from Lcn on by moving the data there to higher LCNs (engine/zone_sort.cpp).
int CompareForSort(int Field, Item* A, Item* B);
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
void SortVolume(EngineContext* Data, int SortField);

// The default space-hog masks, ended by a null pointer.
extern const wchar_t* const DefaultSpaceHogs[];
