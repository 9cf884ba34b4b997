// Free space: the bitmap walk, the gap search every strategy uses, and the
// free-space statistics.
#include <algorithm>

#include "engine/bitmap_walk.h"
#include "engine/engine_internal.h"
#include "engine/gap_memo.h"
#include "engine/lcn_index.h"
#include "platform/platform.h"

namespace {

constexpr uint64_t SmallGapLimit = 16;  // a gap of fewer clusters is small

struct Gap {
  uint64_t Begin = 0;
  uint64_t End = 0;
  uint64_t Size() const { return End - Begin; }
};

// What SeekGap remembers while it walks.
struct GapSearch {
  uint64_t MinimumSize;
  bool FindHighest;
  Gap Highest;  // the last gap that fits
  Gap Largest;
};

// A free run has ended: true when the search has its answer.
bool TakeGap(EngineContext* data, GapSearch& search, const Gap& gap) {
  Report(data, Level::Gap, nullptr, Message(data, Msg::GapFound), gap.Begin, gap.Size());
  if (gap.Size() >= search.MinimumSize) {
    if (!search.FindHighest) {
      search.Highest = gap;
      return true;
    }
    search.Highest = gap;
  }
  if (search.Largest.Begin == 0 || gap.Size() > search.Largest.Size()) search.Largest = gap;
  return false;
}

void Answer(const Gap& gap, uint64_t* begin, uint64_t* end) {
  if (begin != nullptr) *begin = gap.Begin;
  if (end != nullptr) *end = gap.End;
}

}  // namespace

BitmapWalk::BitmapWalk(EngineContext* Data, uint64_t StartLcn)
    : m_data(Data), m_nextLcn(StartLcn) {}

bool BitmapWalk::Next() {
  if (m_done || m_data->VolumeHandle == nullptr) return false;
  try {
    if (m_bits.empty()) m_bits.resize(AnswerBytes);
  } catch (const std::bad_alloc&) {
    m_error = WinError::NotEnoughMemory;
    return false;
  }
  VolumeBitmapHead head{};
  m_error = m_data->System->GetVolumeBitmap(*m_data->VolumeHandle, m_nextLcn, head, m_bits);
  if (m_error != WinError::Success && m_error != WinError::MoreData) return false;
  bool first = m_volumeEnd == 0;
  if (first) m_volumeEnd = head.StartingLcn + head.BitmapSize;
  // Every cluster the answer describes is looked at, the bits of a partly
  // filled last byte included.
  uint64_t capacity = static_cast<uint64_t>(AnswerBytes) * 8;
  m_firstLcn = head.StartingLcn;
  m_count = head.BitmapSize < capacity ? head.BitmapSize : capacity;
  m_nextLcn = m_firstLcn + m_count;
  if (m_error == WinError::Success || m_nextLcn >= head.StartingLcn + head.BitmapSize ||
      m_count == 0)
    m_done = true;
  m_error = WinError::Success;
  return true;
}

namespace {

// How a walk for a gap ended.
struct WalkEnd {
  bool Fits = false;   // Found is the lowest gap that fits (GapPick::Lowest)
  bool Failed = false;  // the bitmap could not be read (reported)
  Gap Found;
};

// Walks the bitmap from MinimumLcn to MaximumLcn (0: the end of the volume)
// and hands every free run to the search, which may end the walk.
WalkEnd WalkForGap(EngineContext* Data, uint64_t MinimumLcn, uint64_t MaximumLcn,
                   GapSearch& search) {
  WalkEnd result;
  BitmapWalk walk(Data, MinimumLcn);
  bool previousFree = false;
  uint64_t runBegin = 0;
  uint64_t walkedEnd = 0;  // one past the last cluster looked at
  bool first = true;
  while (walk.Next()) {
    if (first) {
      if (walk.VolumeEnd() <= MinimumLcn) return result;
      if (MaximumLcn == 0) MaximumLcn = walk.VolumeEnd();
      first = false;
    }
    const uint64_t answerEnd = walk.FirstLcn() + walk.Count();
    const uint64_t end = std::min(answerEnd, MaximumLcn);
    // From one change of state to the next: a free run begins at the first
    // free cluster and ends at the first used one after it.
    for (uint64_t lcn = std::max(walk.FirstLcn(), MinimumLcn); lcn < end;) {
      const uint64_t change = walk.FindState(Data, lcn, end, previousFree);
      if (change >= end) break;
      if (!previousFree) {
        runBegin = change;
      } else if (TakeGap(Data, search, Gap{runBegin, change})) {
        result.Fits = true;
        result.Found = search.Highest;
        return result;
      }
      previousFree = !previousFree;
      lcn = change + 1;
    }
    if (walk.Count() > 0) walkedEnd = end;
    if (answerEnd > MaximumLcn) break;
  }
  if (walk.Error() != WinError::Success) {
    std::wstring text = ErrorString(Data, walk.Error());
    Report(Data, Level::Error, nullptr, Message(Data, Msg::CouldNotGetBitmap), text);
    result.Failed = true;
    return result;
  }
  if (previousFree && TakeGap(Data, search, Gap{runBegin, walkedEnd})) {
    result.Fits = true;
    result.Found = search.Highest;
  }
  return result;
}

// The answer once the walk found no gap for a lowest pick: the highest that
// fits, or the biggest when that is asked.
int32_t AnswerAfterWalk(const GapSearch& search, GapFit Fit, uint64_t* BeginLcn, uint64_t* EndLcn) {
  if (search.FindHighest && search.Highest.Begin != 0) {
    Answer(search.Highest, BeginLcn, EndLcn);
    return 1;
  }
  if (Fit == GapFit::BiggestIfNone && search.Largest.Begin != 0) {
    Answer(search.Largest, BeginLcn, EndLcn);
    return 1;
  }
  return 0;
}

GapMemo::Span AsSpan(const Gap& gap) { return {gap.Begin, gap.End}; }
Gap AsGap(const GapMemo::Span& span) { return {span.Begin, span.End}; }

}  // namespace

int32_t SeekGap(EngineContext* Data, uint64_t MinimumLcn, uint64_t MaximumLcn, uint64_t MinimumSize,
                GapFit Fit, GapPick Pick, uint64_t* BeginLcn, uint64_t* EndLcn) {
  if (Data == nullptr || MinimumLcn >= Data->TotalClusters) return 0;
  GapSearch search{MinimumSize, Pick == GapPick::Highest, {}, {}};
  GapMemo* memo = Pick == GapPick::Lowest && MaximumLcn == 0 && GapMemo::Remembers(MinimumSize)
                      ? IndexGapMemo(Data)
                      : nullptr;
  if (memo == nullptr) {
    WalkEnd end = WalkForGap(Data, MinimumLcn, MaximumLcn, search);
    if (end.Failed) return 0;
    if (end.Fits) {
      Answer(end.Found, BeginLcn, EndLcn);
      return 1;
    }
    return AnswerAfterWalk(search, Fit, BeginLcn, EndLcn);
  }
  // A search for the lowest gap of a size from a point to the end of the
  // volume passes over the stretches where earlier ones found no run big
  // enough, and walks the rest.
  GapMemo::Start start = memo->Begin(Data, MinimumLcn, MinimumSize);
  const std::vector<GapMemo::Span>& skip = start.Skip;
  bool largestKnown = start.LargestKnown;
  if (!skip.empty()) {
    if (skip.size() == 1 && skip[0].Begin == MinimumLcn)
      search.Largest = AsGap(start.Largest);
    else
      largestKnown = false;
  }
  std::vector<GapMemo::Span> fruitless = skip;
  uint64_t at = MinimumLcn;
  size_t next = 0;
  while (at < Data->TotalClusters) {
    while (next < skip.size() && skip[next].End <= at) next++;
    if (next < skip.size() && skip[next].Begin <= at) {
      at = skip[next].End;  // a run that crosses it is smaller than the size
      continue;
    }
    const uint64_t until = next < skip.size() ? skip[next].Begin : 0;
    WalkEnd end = WalkForGap(Data, at, until, search);
    if (end.Failed) return 0;
    if (end.Fits) {
      // The biggest gap below the one found is as the walk kept it before.
      fruitless.push_back({at, end.Found.Begin});
      memo->Learn(Data, MinimumLcn, MinimumSize, std::move(fruitless), AsSpan(search.Largest),
                  largestKnown);
      Answer(end.Found, BeginLcn, EndLcn);
      return 1;
    }
    if (until == 0) {
      fruitless.push_back({at, Data->TotalClusters});
      break;
    }
    fruitless.push_back({at, until});
    at = until;
  }
  if (Fit == GapFit::BiggestIfNone && !largestKnown) {
    // The biggest gap in the stretches passed over is not known: walk it all.
    search = GapSearch{MinimumSize, false, {}, {}};
    WalkEnd end = WalkForGap(Data, MinimumLcn, 0, search);
    if (end.Failed) return 0;
    if (end.Fits) {
      Answer(end.Found, BeginLcn, EndLcn);
      return 1;
    }
    largestKnown = true;
    fruitless = {{MinimumLcn, Data->TotalClusters}};
  }
  memo->Learn(Data, MinimumLcn, MinimumSize, std::move(fruitless), AsSpan(search.Largest),
              largestKnown);
  return AnswerAfterWalk(search, Fit, BeginLcn, EndLcn);
}

void ComputeFreeSpaceStatistics(EngineContext* Data) {
  Data->FreeClusters = Data->GapCount = Data->BiggestGap = 0;
  Data->SmallGapCount = Data->SmallGapClusters = 0;
  auto countGap = [Data](uint64_t size) {
    Data->GapCount++;
    Data->FreeClusters += size;
    if (size > Data->BiggestGap) Data->BiggestGap = size;
    if (size < SmallGapLimit) {
      Data->SmallGapCount++;
      Data->SmallGapClusters += size;
    }
  };
  BitmapWalk walk(Data, 0);
  bool previousFree = false;
  uint64_t runBegin = 0;
  uint64_t end = 0;
  while (walk.Next()) {
    end = walk.FirstLcn() + walk.Count();
    for (uint64_t lcn = walk.FirstLcn(); lcn < end;) {
      const uint64_t change = walk.FindState(Data, lcn, end, previousFree);
      if (change >= end) break;
      if (previousFree)
        countGap(change - runBegin);
      else
        runBegin = change;
      previousFree = !previousFree;
      lcn = change + 1;
    }
  }
  if (previousFree && walk.Error() == WinError::Success) countGap(end - runBegin);
}
