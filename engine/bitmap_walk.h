// A walk over the volume's cluster bitmap, answer by answer. The engine keeps
// no free-space map of its own: each walk asks the volume afresh.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/korvane_engine.h"

// Whether an LCN lies in one of the three ranges NTFS reserves for its MFT.
inline bool InMftExcludes(const EngineContext* Data, uint64_t Lcn) {
  for (const LcnRange& range : Data->MftExcludes)
    if (Lcn >= range.Start && Lcn < range.End) return true;
  return false;
}

// The lowest border (start or end) of an MFT range at or above Lcn, UINT64_MAX
// when there is none. Between two borders InMftExcludes gives one answer.
inline uint64_t NextMftBorder(const EngineContext* Data, uint64_t Lcn) {
  uint64_t next = UINT64_MAX;
  for (const LcnRange& range : Data->MftExcludes) {
    if (range.Start >= Lcn && range.Start < next) next = range.Start;
    if (range.End >= Lcn && range.End < next) next = range.End;
  }
  return next;
}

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
  // The first LCN in [From, To) of the current answer whose cluster is in the
  // given state, To when there is none. A cluster counts as used when its bit
  // is set or it lies in an MFT range. Runs are passed over 64 clusters at a
  // time.
  uint64_t FindState(const EngineContext* Data, uint64_t From, uint64_t To, bool Used) {
    while (From < To) {
      // The stretch between two MFT borders that holds From, known from the
      // call before unless From has left it.
      if (From < m_stretchBegin || From >= m_stretchEnd) {
        m_stretchBegin = From;
        m_stretchEnd = NextMftBorder(Data, From + 1);
        m_stretchInMft = InMftExcludes(Data, From);
      }
      const uint64_t stop = std::min(To, m_stretchEnd);
      if (m_stretchInMft) {
        if (Used) return From;
      } else {
        const uint64_t found = m_firstLcn + FindBit(From - m_firstLcn, stop - m_firstLcn, Used);
        if (found < stop) return found;
      }
      From = stop;
    }
    return To;
  }
  // Clusters up to the end of the volume from the first answer's start.
  uint64_t VolumeEnd() const { return m_volumeEnd; }
  uint32_t Error() const { return m_error; }

 private:
  // The 64 bits of clusters 64 Index to 64 Index + 63 of the answer, the first
  // in the lowest bit. The buffer always holds AnswerBytes bytes, so every
  // word of an answer can be read whole; bits past Count() mean nothing.
  uint64_t Word(uint64_t Index) const {
    const uint8_t* bytes = m_bits.data() + Index * 8;
    uint64_t value = 0;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&value, bytes, sizeof value);
    } else {
      for (int i = 7; i >= 0; i--) value = value << 8 | bytes[i];
    }
    return value;
  }
  // The first index in [From, To) whose bit is Set, To when none is.
  uint64_t FindBit(uint64_t From, uint64_t To, bool Set) const {
    if (From >= To) return To;
    const uint64_t flip = Set ? 0 : ~uint64_t{0};
    uint64_t word = From / 64;
    uint64_t bits = (Word(word) ^ flip) >> (From % 64);
    if (bits != 0) return std::min(To, From + std::countr_zero(bits));
    const uint64_t last = (To - 1) / 64;
    while (++word <= last) {
      bits = Word(word) ^ flip;
      if (bits != 0) return std::min(To, word * 64 + std::countr_zero(bits));
    }
    return To;
  }

  EngineContext* m_data;
  std::vector<uint8_t> m_bits;
  uint64_t m_nextLcn;
  uint64_t m_firstLcn = 0;
  uint64_t m_count = 0;
  uint64_t m_volumeEnd = 0;
  uint32_t m_error = 0;
  bool m_done = false;
  uint64_t m_stretchBegin = 0;  // FindState's last stretch: [begin, end), in an MFT range or not
  uint64_t m_stretchEnd = 0;
  bool m_stretchInMft = false;
};
