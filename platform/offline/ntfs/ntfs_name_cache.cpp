/*
 * Keeps one hash-sorted vector of name and reference pairs per folder and searches it by
 * bisection. CountWalk counts index walks until Keep takes over a listing or Refuse rules one out;
 * once a folder is kept, Candidate answers from its vector. One clock stamps each Keep and each
 * lookup in a kept folder, MakeRoom evicts the lowest stamp, and m_Held tracks how many pairs are
 * held.
 */
#include "platform/offline/ntfs/ntfs_name_cache.h"

#include <algorithm>

namespace NtfsDisk {

uint64_t FoldedNameHash(std::u16string_view Name, const uint16_t* Upcase, size_t UpcaseLength) {
  uint64_t hash = 0xcbf29ce484222325;  // FNV-1a
  for (char16_t unit : Name) {
    const uint16_t folded = unit < UpcaseLength ? Upcase[unit] : static_cast<uint16_t>(unit);
    for (int shift = 0; shift < 16; shift += 8) {
      hash ^= (folded >> shift) & 0xFF;
      hash *= 0x100000001b3;
    }
  }
  return hash;
}

uint64_t NameCache::Candidate(uint64_t Folder, uint64_t NameHash) {
  auto found = m_Folders.find(Folder);
  if (found == m_Folders.end() || !found->second.Kept) return 0;
  FolderNames& folder = found->second;
  folder.LastUse = ++m_Clock;
  // Pairing the hash with 0, the smallest reference, makes the bound land on the pair for this
  // hash, even one stored as ambiguous.
  auto at = std::lower_bound(folder.Names.begin(), folder.Names.end(),
                             std::pair<uint64_t, uint64_t>{NameHash, 0});
  return at != folder.Names.end() && at->first == NameHash ? at->second : 0;
}

bool NameCache::Holds(uint64_t Folder) const {
  auto found = m_Folders.find(Folder);
  return found != m_Folders.end() && found->second.Kept;
}

uint64_t NameCache::CountWalk(uint64_t Folder) {
  FolderNames& folder = m_Folders[Folder];
  if (folder.Kept || folder.Refused) return 0;
  return ++folder.Walks;
}

void NameCache::Keep(uint64_t Folder, std::vector<std::pair<uint64_t, uint64_t>> Names) {
  FolderNames& folder = m_Folders[Folder];
  if (folder.Kept) return;
  if (Names.size() > m_MaxNames) {
    folder.Refused = true;
    return;
  }
  std::sort(Names.begin(), Names.end());
  // One pair per hash: the reference when every name with that hash leads
  // to the same file, 0 when they lead to different ones.
  size_t kept = 0;
  for (size_t i = 0; i < Names.size();) {
    size_t end = i + 1;
    while (end < Names.size() && Names[end].first == Names[i].first) end++;
    const bool one = Names[i].second == Names[end - 1].second;  // sorted: first == last
    // Compacts in place, which works because kept never passes i: {5,9}, {5,9}, {7,3}, {7,4}
    // becomes {5,9}, {7,0}.
    Names[kept++] = {Names[i].first, one ? Names[i].second : 0};
    i = end;
  }
  Names.resize(kept);
  Names.shrink_to_fit();
  // This folder is not marked kept yet, so MakeRoom cannot pick it, and since MakeRoom erases no
  // map entry the reference to it stays valid.
  MakeRoom(Names.size());
  folder.Names = std::move(Names);
  folder.Kept = true;
  folder.Walks = 0;
  folder.LastUse = ++m_Clock;
  m_Held += folder.Names.size();
}

void NameCache::Refuse(uint64_t Folder) { m_Folders[Folder].Refused = true; }

// Drops the names of the folders used longest ago until Names more fit.
void NameCache::MakeRoom(size_t Names) {
  while (m_Held + Names > m_MaxNames) {
    auto oldest = m_Folders.end();
    for (auto it = m_Folders.begin(); it != m_Folders.end(); ++it)
      if (it->second.Kept &&
          (oldest == m_Folders.end() || it->second.LastUse < oldest->second.LastUse))
        oldest = it;
    if (oldest == m_Folders.end()) return;
    m_Held -= oldest->second.Names.size();
    oldest->second.Names = {};
    oldest->second.Kept = false;
    // The entry itself stays in the map, and CountWalk starts again from 1 for it.
    oldest->second.Walks = 0;
  }
}

void NameCache::Clear() {
  m_Folders.clear();
  m_Held = 0;
}

}  // namespace NtfsDisk
