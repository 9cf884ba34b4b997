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

// Whether the entry still holds after the clusters of Freed were given up:
// every free run about them is still smaller than the entry's size. The
// biggest small gap follows the runs that grew.
bool GapMemo::StillFruitless(EngineContext* Data, Entry& entry, const Span& freed) {
  const uint64_t lo = std::max(entry.From, freed.Begin > entry.Size ? freed.Begin - entry.Size : 0);
  const uint64_t hi = std::min(Data->TotalClusters, freed.End + entry.Size);
  std::vector<Span> runs;
  if (!ReadRuns(Data, lo, hi, runs)) return false;
  for (const Span& run : runs) {
    if (!Overlaps(run.Begin, run.End, freed.Begin, freed.End)) continue;
    // A run that reaches an edge of the window may go on beyond it: it
    // is then at least the entry's size anyway.
    bool open = (run.Begin == lo && lo != entry.From) || (run.End == hi && hi != Data->TotalClusters);
    if (open || run.Size() >= entry.Size) return false;
    if (!entry.LargestKnown) continue;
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
      // Clusters at or above the fruitless end change nothing below it,
      // unless they join the gap that begins there.
      bool touches = freed.Begin < entry.Fruitless && freed.End > entry.From;
      if (touches && !StillFruitless(Data, entry, freed)) {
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
  Start start{From, {}, true};
  if (!Remembers(Size)) return start;
  Settle(Data);
  // Any entry from the same point for a size no bigger will do: its runs
  // are smaller than this size too. The one that reaches furthest wins.
  const Entry* best = nullptr;
  for (Entry& entry : m_entries)
    if (entry.From == From && entry.Size <= Size &&
        (best == nullptr || entry.Fruitless > best->Fruitless))
      best = &entry;
  if (best == nullptr) return start;
  const_cast<Entry*>(best)->Used = ++m_clock;
  start.WalkFrom = best->Fruitless;
  start.Largest = best->Largest;
  start.LargestKnown = best->LargestKnown;
  return start;
}

void GapMemo::Learn(EngineContext* Data, uint64_t From, uint64_t Size, uint64_t Fruitless,
                    const Span& Largest, bool LargestKnown) {
  if (!Remembers(Size) || Fruitless <= From) return;
  CheckExcludes(Data);
  for (Entry& entry : m_entries) {
    if (entry.From != From || entry.Size != Size) continue;
    entry.Fruitless = Fruitless;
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
  m_entries.push_back(Entry{From, Size, Fruitless, Largest, LargestKnown, ++m_clock});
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
    if (Overlaps(Lcn, Lcn + Length, entry.From, entry.Fruitless)) entry.LargestKnown = false;
}
