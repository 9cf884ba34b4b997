// Statistics handed to the front end at every phase, and the colouring of the
// disk map.
#include <algorithm>
#include <cwchar>

#include "engine/bitmap_walk.h"
#include "engine/engine_internal.h"

namespace {

bool IsBadClusterItem(const Item* target) {
  const wchar_t* name = target->LongFilename;
  return name != nullptr && (EqualsIgnoringCase(name, L"$BadClus") ||
                             EqualsIgnoringCase(name, L"$BadClus:$Bad:$DATA"));
}

// The item statistics, and the average distance between the ends and
// beginnings of items over every pair, in one pass over the items in disk
// order. With the n items that hold clusters taken in that order, item i
// (from 0) weighs 2 i + 1 - n: the sum is formed as (1 - n) times the plain
// sum plus twice the sum weighted by i, in wrapping arithmetic, which is the
// same number as summing each weight at once.
void CountItemsAndDistance(EngineContext* data) {
  data->DirectoryCount = data->FileCount = data->FragmentedItemCount = 0;
  data->TotalBytes = data->FragmentedBytes = 0;
  data->TotalItemClusters = data->FragmentedClusters = 0;
  data->UnmovableItems = data->ExcludedItems = 0;
  uint64_t placed = 0, sum = 0, weighted = 0;
  for (Item* item = TreeSmallest(data->ItemTree); item != nullptr; item = TreeNext(item)) {
    if (IsBadClusterItem(item)) continue;
    if (item->Clusters != 0 && item->Exclude == 1)
      data->ExcludedItems++;
    else if (item->Clusters != 0 && item->Unmovable == 1)
      data->UnmovableItems++;
    data->TotalBytes += item->Bytes;
    data->TotalItemClusters += item->Clusters;
    if (item->Directory == 1)
      data->DirectoryCount++;
    else
      data->FileCount++;
    if (FragmentCount(item) > 1) {
      data->FragmentedItemCount++;
      data->FragmentedBytes += item->Bytes;
      data->FragmentedClusters += item->Clusters;
    }
    if (item->Clusters == 0) continue;
    const uint64_t span = 2 * GetItemLcn(item) + item->Clusters;
    sum += span;
    weighted += span * placed;
    placed++;
  }
  data->AverageDistance = 0;
  if (placed < 2) return;
  const auto total = static_cast<int64_t>((1 - placed) * sum + 2 * weighted);
  const auto count = static_cast<int64_t>(placed);
  data->AverageDistance = static_cast<double>(total) / static_cast<double>(count * (count - 1));
}

// The colour of a segment of an item being drawn, with the busy range cut
// out; End is shortened where the colour changes.
int32_t DrawColour(const Item* target, bool fragmented, uint64_t vcnBegin, uint64_t& vcnEnd,
                   uint64_t busyOffset, uint64_t busySize) {
  int32_t colour = ColourUnfragmented;
  if (target->Unmovable == 1 || target->Exclude == 1)
    colour = ColourUnmovable;
  else if (fragmented)
    colour = ColourFragmented;
  else if (target->SpaceHog == 1)
    colour = ColourSpaceHog;
  if (vcnBegin < busyOffset && vcnEnd > busyOffset) vcnEnd = busyOffset;
  if (vcnBegin >= busyOffset && vcnBegin < busyOffset + busySize) {
    if (vcnEnd > busyOffset + busySize) vcnEnd = busyOffset + busySize;
    colour = ColourBusy;
  }
  return colour;
}

// Undrawing frees the clusters, except those of the MFT's reserved ranges.
int32_t UndrawColour(EngineContext* data, uint64_t lcnBegin, uint64_t& lcnEnd) {
  int32_t colour = ColourEmpty;
  for (const LcnRange& range : data->MftExcludes) {
    if (lcnBegin < range.Start && lcnEnd > range.Start) lcnEnd = range.Start;
    if (lcnBegin >= range.Start && lcnBegin < range.End) {
      if (lcnEnd > range.End) lcnEnd = range.End;
      colour = ColourMft;
    }
  }
  return colour;
}

bool IsRepainting(const EngineContext* data) {
  return IsRunning(data) && LoadWord(data->RepaintRequest) == 2;
}

// The colour a border LCN of an MFT range closes the run before it with:
// Unmovable before an End, otherwise the run's own state. -1 when the LCN is
// no border.
int32_t MftBorderColour(const EngineContext* data, uint64_t lcn, bool previousUsed) {
  int32_t colour = -1;
  for (const LcnRange& range : data->MftExcludes) {
    if (lcn == range.End) return ColourUnmovable;
    if (lcn == range.Start) colour = previousUsed ? ColourUsed : ColourEmpty;
  }
  return colour;
}

// The bitmap pass of a full repaint: runs of free and used clusters, each
// closed at a change of state and at the borders of the MFT ranges, whose
// clusters count as used. A border cluster keeps its own state: the first
// cluster after a range may well be free.
void PaintBitmap(EngineContext* data) {
  BitmapWalk walk(data, 0);
  bool previousUsed = true;
  uint64_t runBegin = 0;
  uint64_t end = 0;
  while (IsRepainting(data) && walk.Next()) {
    end = walk.FirstLcn() + walk.Count();
    for (uint64_t lcn = walk.FirstLcn(); lcn < end; lcn++) {
      if (lcn != 0) {
        // Nothing happens before the next change of state or MFT border.
        lcn = walk.FindState(data, lcn, std::min(end, NextMftBorder(data, lcn)), !previousUsed);
        if (lcn >= end) break;
      }
      bool used = walk.InUse(lcn - walk.FirstLcn()) || InMftExcludes(data, lcn);
      if (lcn == 0) previousUsed = used;
      int32_t border = MftBorderColour(data, lcn, previousUsed);
      if (border >= 0) {
        PaintRange(data, runBegin, lcn, border);
        runBegin = lcn;
      } else if (used != previousUsed) {
        PaintRange(data, runBegin, lcn, previousUsed ? ColourUsed : ColourEmpty);
        runBegin = lcn;
      }
      previousUsed = used;
    }
  }
  if (end > 0 && LoadWord(data->RepaintRequest) == 2)
    PaintRange(data, runBegin, end, previousUsed ? ColourUsed : ColourEmpty);
}

// Paints one real extent of an item, piece by piece as the colours change.
void PaintExtent(EngineContext* data, Item* target, bool fragmented, const RealExtent& extent,
                 uint64_t busyOffset, uint64_t busySize, int32_t unDraw) {
  const uint64_t real = extent.RealBefore;
  const uint64_t vcn = extent.Vcn;
  for (uint64_t begin = real; begin < real + extent.Length;) {
    uint64_t end = real + extent.Length;
    int32_t colour;
    if (unDraw == 0) {
      uint64_t vcnEnd = vcn + end - real;
      colour = DrawColour(target, fragmented, vcn + begin - real, vcnEnd, busyOffset, busySize);
      end = vcnEnd - vcn + real;
    } else {
      uint64_t lcnEnd = extent.Lcn + end - real;
      colour = UndrawColour(data, extent.Lcn + begin - real, lcnEnd);
      end = lcnEnd - extent.Lcn + real;
    }
    PaintRange(data, extent.Lcn + begin - real, extent.Lcn + end - real, colour);
    begin = end;
  }
}

}  // namespace

extern "C" {

void CallShowStatus(EngineContext* Data, int32_t Phase, int32_t Zone) {
  if (Data == nullptr) return;
  ComputeFreeSpaceStatistics(Data);
  CountItemsAndDistance(Data);
  Data->Phase = Phase;
  Data->Zone = Zone;
  Data->WorkDone = 0;
  Data->WorkTotal = 0;
  ShowStatusNow(Data);
}

void ColorizeItem(EngineContext* Data, Item* Target, uint64_t BusyOffset, uint64_t BusySize,
                  int32_t UnDraw) {
  if (Data == nullptr || Target == nullptr || Data->Callbacks.PaintClusters == nullptr) return;
  bool fragmented = IsFragmented(Target, 0, Target->Clusters) == 1;
  ForEachRealExtent(Target, [&](const RealExtent& extent) {
    PaintExtent(Data, Target, fragmented, extent, BusyOffset, BusySize, UnDraw);
    return true;
  });
}

void ShowDiskmap(EngineContext* Data) {
  if (Data == nullptr || Data->RepaintRequest == nullptr) return;
  StoreWord(Data->RepaintRequest, 2);
  if (Data->VolumeHandle == nullptr) {
    StoreWord(Data->RepaintRequest, 0);
    return;
  }
  ResetDisplayText(Data, nullptr);
  PaintBitmap(Data);
  for (const LcnRange& range : Data->MftExcludes)
    if (range.Start != 0 && LoadWord(Data->RepaintRequest) == 2)
      PaintRange(Data, range.Start, range.End, ColourMft);
  for (Item* item = TreeSmallest(Data->ItemTree);
       item != nullptr && IsRunning(Data) && LoadWord(Data->RepaintRequest) == 2;
       item = TreeNext(item))
    if (!IsBadClusterItem(item)) ColorizeItem(Data, item, 0, 0, 0);
  int32_t repainting = 2;
  std::atomic_ref<int32_t>(*Data->RepaintRequest).compare_exchange_strong(repainting, 0);
}

}  // extern "C"
