#include "engine/gap_memo.h"

#include <algorithm>
#include <iterator>

#include "engine/bitmap_walk.h"
#include "engine/engine_internal.h"
#include "platform/platform.h"

namespace {

constexpr size_t EntryLimit = 16;    // sizes remembered at once
constexpr size_t FreedLimit = 4096;  // releases held before the memo gives up

bool Overlaps(uint64_t begin, uint64_t end, uint64_t lo, uint64_t hi) {
  return begin < hi && lo < end;
}

// The free runs of [Begin, End) as the volume answers now, MFT-reserved
// clusters counted as used; false when the bitmap could not be read.
bool ReadRuns(EngineContext* data, uint64_t begin, uint64_t end,
              std::vector<GapMemo::Span>& runs) {
  runs.clear();
  if (data->VolumeHandle == nullptr || begin >= end) return false;
  // The answer may start up to seven clusters before the asked LCN.
  std::vector<uint8_t> bits((end - begin + 7) / 8 + 2);
  VolumeBitmapHead head{};
  uint32_t error = data->System->GetVolumeBitmap(*data->VolumeHandle, begin, head, bits);
  if (error != WinError::Success && error != WinError::MoreData) return false;
  if (head.StartingLcn > begin) return false;
  uint64_t described = std::min<uint64_t>(bits.size() * uint64_t{8}, head.BitmapSize);
  if (head.StartingLcn + described < end) return false;
  bool inRun = false;
  for (uint64_t lcn = begin; lcn < end; lcn++) {
    uint64_t i = lcn - head.StartingLcn;
    bool free = ((bits[i / 8] >> (i % 8)) & 1) == 0 && !InMftExcludes(data, lcn);
    if (free && !inRun) runs.push_back({lcn, lcn + 1});
    if (free) runs.back().End = lcn + 1;
    inRun = free;
  }
  return true;
}

// The free runs of [Lo, Hi) that overlap Freed, read from a window about
// Freed that widens until each of those runs ends inside it or at Lo or Hi.
// The runs about a release are mostly short, while Hi - Lo grows with the
// size searched for, so reading all of [Lo, Hi) would cost that size per
// release. Runs in the answer that miss Freed mean nothing.
bool ReadRunsAbout(EngineContext* data, uint64_t lo, uint64_t hi, const GapMemo::Span& freed,
                   std::vector<GapMemo::Span>& runs) {
  const uint64_t first = std::max(freed.Begin, lo);
  const uint64_t end = std::min(freed.End, hi);
  if (first >= end) return ReadRuns(data, lo, hi, runs);
  for (uint64_t reach = 64;; reach *= 4) {
    const uint64_t begin = first - lo > reach ? first - reach : lo;
    const uint64_t stop = hi - end > reach ? end + reach : hi;
    if (!ReadRuns(data, begin, stop, runs)) return false;
    bool open = false;
    for (const GapMemo::Span& run : runs)
      if (Overlaps(run.Begin, run.End, first, end))
        open = open || (run.Begin == begin && begin > lo) || (run.End == stop && stop < hi);
    if (!open) return true;
  }
}

// Takes Cut out of the stretches.
void Carve(std::vector<GapMemo::Span>& stretches, const GapMemo::Span& cut) {
  std::vector<GapMemo::Span> kept;
  for (const GapMemo::Span& stretch : stretches) {
    if (!Overlaps(stretch.Begin, stretch.End, cut.Begin, cut.End)) {
      kept.push_back(stretch);
      continue;
    }
    if (stretch.Begin < cut.Begin) kept.push_back({stretch.Begin, cut.Begin});
    if (cut.End < stretch.End) kept.push_back({cut.End, stretch.End});
  }
  stretches.swap(kept);
}

// Sorts stretches and joins those that touch or overlap.
void Join(std::vector<GapMemo::Span>& stretches) {
  std::sort(stretches.begin(), stretches.end(),
            [](const GapMemo::Span& a, const GapMemo::Span& b) { return a.Begin < b.Begin; });
  std::vector<GapMemo::Span> joined;
  for (const GapMemo::Span& stretch : stretches) {
    if (stretch.Begin >= stretch.End) continue;
    if (!joined.empty() && stretch.Begin <= joined.back().End)
      joined.back().End = std::max(joined.back().End, stretch.End);
    else
      joined.push_back(stretch);
  }
  stretches.swap(joined);
}

}  // namespace

void GapMemo::CheckExcludes(const EngineContext* Data) {
  constexpr size_t count = sizeof(Data->MftExcludes) / sizeof(Data->MftExcludes[0]);
  bool same = m_excludes.size() == count;
  for (size_t i = 0; same && i < count; i++)
    same = m_excludes[i].Start == Data->MftExcludes[i].Start &&
           m_excludes[i].End == Data->MftExcludes[i].End;
  if (same) return;
  m_entries.clear();
  m_excludes.assign(std::begin(Data->MftExcludes), std::end(Data->MftExcludes));
}

// Follows the clusters of Freed into the entry: a free run about them that
// reaches the entry's size is taken out of its stretches; a smaller one may
// be the new biggest gap of the one stretch from the point. False when the
// runs cannot be told and the entry must go.
bool GapMemo::Follow(EngineContext* Data, Entry& entry, const Span& freed) {
  const uint64_t lo = std::max(entry.From, freed.Begin > entry.Size ? freed.Begin - entry.Size : 0);
  const uint64_t hi = std::min(Data->TotalClusters, freed.End + entry.Size);
  std::vector<Span> runs;
  if (!ReadRunsAbout(Data, lo, hi, freed, runs)) return false;
  for (const Span& run : runs) {
    if (!Overlaps(run.Begin, run.End, freed.Begin, freed.End)) continue;
    // A run smaller than the size lies inside the window. One that reaches
    // an edge is bigger, and so were the free clusters it joined beyond
    // the window: those were in no stretch, and only its part in the
    // window has to be taken out.
    if (run.Size() >= entry.Size) {
      Carve(entry.Fruitless, run);
      entry.LargestKnown = false;
      continue;
    }
    if (!entry.LargestKnown || entry.Fruitless.size() != 1 || run.End > entry.Reach()) continue;
    const Span& largest = entry.Largest;
    if (run.Begin == 0 || largest.Begin == 0)
      entry.LargestKnown = false;
    else if (run.Size() > largest.Size() || (run.Size() == largest.Size() && run.Begin < largest.Begin))
      entry.Largest = run;
  }
  return true;
}

// Brings every entry up to date with the releases since the last search.
void GapMemo::Settle(EngineContext* Data) {
  CheckExcludes(Data);
  if (m_overflow) m_entries.clear();
  for (const Span& freed : m_freed) {
    for (size_t i = 0; i < m_entries.size();) {
      Entry& entry = m_entries[i];
      // Clusters at or above the entry's reach change none of its runs,
      // unless they join the gap that begins there.
      bool touches = freed.Begin < entry.Reach() && freed.End > entry.From;
      if (touches && (!Follow(Data, entry, freed) || entry.Fruitless.empty())) {
        m_entries.erase(m_entries.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      i++;
    }
  }
  m_freed.clear();
  m_overflow = false;
}

GapMemo::Start GapMemo::Begin(EngineContext* Data, uint64_t From, uint64_t Size) {
  Start start;
  start.LargestKnown = true;
  if (!Remembers(Size)) return start;
  Settle(Data);
  // Any entry from the same point for a size no bigger will do: its runs
  // are smaller than this size too. The one that reaches furthest wins.
  Entry* best = nullptr;
  for (Entry& entry : m_entries)
    if (entry.From == From && entry.Size <= Size &&
        (best == nullptr || entry.Reach() > best->Reach()))
      best = &entry;
  if (best == nullptr) return start;
  best->Used = ++m_clock;
  start.Skip = best->Fruitless;
  start.Largest = best->Largest;
  start.LargestKnown = best->LargestKnown;
  return start;
}

void GapMemo::Learn(EngineContext* Data, uint64_t From, uint64_t Size, std::vector<Span> Fruitless,
                    const Span& Largest, bool LargestKnown) {
  if (!Remembers(Size)) return;
  Join(Fruitless);
  if (Fruitless.empty()) return;
  CheckExcludes(Data);
  LargestKnown = LargestKnown && Fruitless.size() == 1 && Fruitless[0].Begin == From;
  for (Entry& entry : m_entries) {
    if (entry.From != From || entry.Size != Size) continue;
    entry.Fruitless = std::move(Fruitless);
    entry.Largest = Largest;
    entry.LargestKnown = LargestKnown;
    entry.Used = ++m_clock;
    return;
  }
  if (m_entries.size() >= EntryLimit) {
    auto oldest = std::min_element(m_entries.begin(), m_entries.end(),
                                   [](const Entry& a, const Entry& b) { return a.Used < b.Used; });
    m_entries.erase(oldest);
  }
  m_entries.push_back(Entry{From, Size, std::move(Fruitless), Largest, LargestKnown, ++m_clock});
}

void GapMemo::Freed(uint64_t Lcn, uint64_t Length) {
  if (m_entries.empty() || Length == 0) return;
  if (m_freed.size() >= FreedLimit) {
    m_overflow = true;
    m_freed.clear();
    return;
  }
  if (!m_overflow) m_freed.push_back({Lcn, Lcn + Length});
}

void GapMemo::Taken(uint64_t Lcn, uint64_t Length) {
  for (Entry& entry : m_entries)
    if (Overlaps(Lcn, Lcn + Length, entry.From, entry.Reach())) entry.LargestKnown = false;
}
