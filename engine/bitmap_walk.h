// A walk over the volume's cluster bitmap, answer by answer. The engine keeps
// no free-space map of its own: each walk asks the volume afresh.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/korvane_engine.h"

class BitmapWalk {
 public:
  // Bytes asked for per request: 524288 clusters.
  static constexpr uint32_t AnswerBytes = 65536;

  BitmapWalk(EngineContext* Data, uint64_t StartLcn);
  // Fetches the next answer; false when the walk is over (Error() tells
  // whether it ended on an error).
  bool Next();
  // The current answer: its first LCN, the number of clusters it describes,
  // and the state of one of them (in use when true).
  uint64_t FirstLcn() const { return m_firstLcn; }
  uint64_t Count() const { return m_count; }
  bool InUse(uint64_t Index) const { return (m_bits[Index / 8] >> (Index % 8)) & 1; }
  // Whether the eight clusters from Index (a multiple of 8) are all in the
  // given state, so that a walk may pass over them at once.
  bool WholeByte(uint64_t Index, bool Used) const {
    return Index % 8 == 0 && Index + 8 <= m_count && m_bits[Index / 8] == (Used ? 0xFF : 0x00);
  }
  // Clusters up to the end of the volume from the first answer's start.
  uint64_t VolumeEnd() const { return m_volumeEnd; }
  uint32_t Error() const { return m_error; }

 private:
  EngineContext* m_data;
  std::vector<uint8_t> m_bits;
  uint64_t m_nextLcn;
  uint64_t m_firstLcn = 0;
  uint64_t m_count = 0;
  uint64_t m_volumeEnd = 0;
  uint32_t m_error = 0;
  bool m_done = false;
};

// Whether a border of an MFT range lies in [First, First + Count].
inline bool MftBorderWithin(const EngineContext* Data, uint64_t First, uint64_t Count) {
  for (const LcnRange& range : Data->MftExcludes)
    if ((range.Start >= First && range.Start <= First + Count) ||
        (range.End >= First && range.End <= First + Count))
      return true;
  return false;
}

// Whether an LCN lies in one of the three ranges NTFS reserves for its MFT.
inline bool InMftExcludes(const EngineContext* Data, uint64_t Lcn) {
  for (const LcnRange& range : Data->MftExcludes)
    if (Lcn >= range.Start && Lcn < range.End) return true;
  return false;
}
