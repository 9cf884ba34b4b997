// What the names of a folder lead to, kept so that a path lookup in a big
// folder does not walk the folder's index every time: per folder, the MFT
// reference of every name (long, 8.3 and POSIX), by a hash of the name
// folded through the volume's $UpCase table.
//
// The cache only proposes a candidate. Whoever asks must open the candidate
// and check that it still carries that name in that folder (its $FILE_NAME,
// the parent's reference with its sequence number) before trusting it, and
// walk the index as before when it does not: the cache is never the judge of
// which file a path names. Names whose folded forms hash alike but lead to
// different files (a POSIX "a" beside "A", a hash collision) propose nothing.
//
// A folder's names are read (one listing of its index) only once lookups
// in it have read about as many index blocks as that listing costs, so a
// folder looked into a few times is never listed. The cache holds at most
// MaxNames names; the folders used longest ago make room.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace NtfsDisk {

// The hash of a name folded by the upper-case table (UTF-16 code units;
// units beyond the table stay as they are).
uint64_t FoldedNameHash(std::u16string_view Name, const uint16_t* Upcase, size_t UpcaseLength);

class NameCache {
 public:
  static constexpr size_t DefaultMaxNames = size_t{1} << 20;  // 16 MiB of pairs
  explicit NameCache(size_t MaxNames = DefaultMaxNames) : m_MaxNames(MaxNames) {}

  // The reference the name with this folded hash had in Folder (the folder's
  // full MFT reference), or 0 when the folder is not kept, the name was not
  // there or is ambiguous.
  uint64_t Candidate(uint64_t Folder, uint64_t NameHash);
  // Whether the folder's names are kept.
  bool Holds(uint64_t Folder) const;

  // Counts a walk of the folder's index: the walks since the folder was last
  // kept, 0 when it is kept or refused (never to be listed now).
  uint64_t CountWalk(uint64_t Folder);
  // Keeps the folder's names: (folded hash, reference) pairs in any order.
  // A folder with more names than the cache holds is not kept, nor listed
  // again.
  void Keep(uint64_t Folder, std::vector<std::pair<uint64_t, uint64_t>> Names);
  // Never list this folder again (its listing failed).
  void Refuse(uint64_t Folder);
  void Clear();

  size_t NamesHeld() const { return m_Held; }

 private:
  struct FolderNames {
    uint64_t Walks = 0;
    bool Refused = false;
    bool Kept = false;
    uint64_t LastUse = 0;
    std::vector<std::pair<uint64_t, uint64_t>> Names;  // sorted by hash; 0 = ambiguous
  };
  void MakeRoom(size_t Names);

  size_t m_MaxNames;
  size_t m_Held = 0;
  uint64_t m_Clock = 0;
  std::unordered_map<uint64_t, FolderNames> m_Folders;
};

}  // namespace NtfsDisk
