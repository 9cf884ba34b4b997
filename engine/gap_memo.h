// What earlier searches for the lowest gap of a size learned about the
// volume below the gap they found: from a point up to that gap, every free
// run is smaller than the size. A search for the same size from the same
// point may begin its walk there instead of at the point, which turns the
// defragmentation of many items behind a long stretch of small holes from a
// walk of the stretch per item into one walk.
//
// The memo keeps no map of free space: each search still reads the bitmap
// from where its walk begins. It only notes which stretches held no gap big
// enough, and it follows every change the engine makes there: clusters an
// item gives up may join into a bigger gap, so the runs around them are read
// afresh and the memo of that size is dropped when one reaches the size;
// clusters an item takes may split the biggest small gap, so that is then
// no longer known. Free space that another writer releases behind the
// engine's back may be missed (a later gap is taken instead); a gap is never
// answered that the fresh walk did not see free.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/korvane_engine.h"

class GapMemo {
 public:
  struct Span {
    uint64_t Begin = 0;
    uint64_t End = 0;
    uint64_t Size() const { return End - Begin; }
  };

  // Where a search from From for a gap of at least Size may begin its walk,
  // and the biggest gap it would have seen before that place, in the form
  // the walk keeps it (Begin 0: none), when that is known.
  struct Start {
    uint64_t WalkFrom = 0;
    Span Largest;
    bool LargestKnown = false;
  };

  // Whether searches of this size are worth remembering.
  static bool Remembers(uint64_t Size) { return Size >= 2; }

  Start Begin(EngineContext* Data, uint64_t From, uint64_t Size);
  // A search from From for Size ended: every free run from From up to
  // Fruitless is smaller than Size, and Largest is the biggest of them
  // (known when the walk from From saw all of them, or was told them).
  void Learn(EngineContext* Data, uint64_t From, uint64_t Size, uint64_t Fruitless,
             const Span& Largest, bool LargestKnown);

  // An item gave up (Freed) or took (Taken) the clusters of one extent.
  void Freed(uint64_t Lcn, uint64_t Length);
  void Taken(uint64_t Lcn, uint64_t Length);

  bool Empty() const { return m_entries.empty(); }

 private:
  struct Entry {
    uint64_t From = 0;
    uint64_t Size = 0;
    uint64_t Fruitless = 0;
    Span Largest;
    bool LargestKnown = false;
    uint64_t Used = 0;  // when it last served, for eviction
  };

  void Settle(EngineContext* Data);
  bool StillFruitless(EngineContext* Data, Entry& entry, const Span& freed);
  void CheckExcludes(const EngineContext* Data);

  std::vector<Entry> m_entries;
  std::vector<Span> m_freed;  // released since the last search
  std::vector<LcnRange> m_excludes;
  uint64_t m_clock = 0;
  bool m_overflow = false;
};
