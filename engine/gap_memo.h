// What earlier searches for the lowest gap of a size learned about the
// volume: stretches from a point on in which every free run is smaller than
// the size. A later search for that size from that point passes over them
// and walks the rest, which turns the defragmentation of many items behind
// a long stretch of small holes from a walk of the stretch per item into
// one walk.
//
// The memo keeps no map of free space: each search still reads the bitmap
// where it walks. It only notes which stretches held no gap big enough, and
// it follows every change the engine makes: clusters an item gives up may
// join into a bigger gap, so the runs around them are read afresh and a run
// that reaches the size is taken out of the stretches; clusters an item
// takes may split the biggest small gap, so that is then no longer known.
// Free space that another writer releases behind the engine's back may be
// missed (a later gap is taken instead); a gap is never answered that a
// fresh walk did not see free.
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

  // What a search from a point for a gap of at least a size may pass over:
  // stretches, in order, in which every free run is smaller than the size
  // (the runs that cross their ends included, clipped at the point). When
  // the stretches are one that begins at the point, Largest is the biggest
  // gap in it in the form the walk keeps it (Begin 0: none), if known.
  struct Start {
    std::vector<Span> Skip;
    Span Largest;
    bool LargestKnown = false;
  };

  // Whether searches of this size are worth remembering.
  static bool Remembers(uint64_t Size) { return Size >= 2; }

  Start Begin(EngineContext* Data, uint64_t From, uint64_t Size);
  // A search from From for Size ended: Fruitless are stretches, in any
  // order, that hold no run of the size; Largest as above.
  void Learn(EngineContext* Data, uint64_t From, uint64_t Size, std::vector<Span> Fruitless,
             const Span& Largest, bool LargestKnown);

  // An item gave up (Freed) or took (Taken) the clusters of one extent.
  void Freed(uint64_t Lcn, uint64_t Length);
  void Taken(uint64_t Lcn, uint64_t Length);

  bool Empty() const { return m_entries.empty(); }

 private:
  struct Entry {
    uint64_t From = 0;
    uint64_t Size = 0;
    std::vector<Span> Fruitless;  // in order, apart from each other
    Span Largest;
    bool LargestKnown = false;
    uint64_t Used = 0;  // when it last served, for eviction
    uint64_t Reach() const { return Fruitless.empty() ? From : Fruitless.back().End; }
  };

  void Settle(EngineContext* Data);
  bool Follow(EngineContext* Data, Entry& entry, const Span& freed);
  void CheckExcludes(const EngineContext* Data);

  std::vector<Entry> m_entries;
  std::vector<Span> m_freed;  // released since the last search
  std::vector<LcnRange> m_excludes;
  uint64_t m_clock = 0;
  bool m_overflow = false;
};
