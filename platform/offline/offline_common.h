// What the offline backends (FAT and NTFS) share: the exception guard at
// their interface, raw reads of the source, Windows wildcards, the paging of
// bitmaps and retrieval pointers, and enumerations answered from a list.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/wildcard.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/sector_io.h"

// Runs Body; no exception leaves a call of an offline backend.
template <class Body>
uint32_t Guarded(Body&& Run) noexcept {
  try {
    return Run();
  } catch (const std::bad_alloc&) {
    return WinError::NotEnoughMemory;
  } catch (const std::length_error&) {
    return WinError::NotEnoughMemory;
  } catch (...) {
    return WinError::GenFailure;
  }
}

// The same for a call that answers something other than an error code:
// Failure when anything is thrown.
template <class Result, class Body>
Result GuardedAnswer(Result Failure, Body&& Run) noexcept {
  try {
    return Run();
  } catch (...) {
    return Failure;
  }
}

// How a backend opens a source; OpenSource unless a test supplies another.
using SourceOpener = std::function<uint32_t(const std::string& Path, SourceAccess Access,
                                            std::unique_ptr<SectorIo>& Io, std::string& Why)>;

// A source opened for writing when that is allowed, read-only otherwise.
struct OpenedSource {
  std::unique_ptr<SectorIo> Io;
  bool ReadOnly = false;
  std::string Refusal;    // why writing was refused, when ReadOnly
  bool InMotion = false;  // another Korvane writes the source
};
// Opens Path for writing, falling back to reading. When even reading fails,
// answers its error (never Success) with the opener's sentence in Why.
uint32_t OpenPreferringWrite(const SourceOpener& Opener, const std::string& Path,
                             OpenedSource& Opened, std::string& Why);

// The volumes a backend holds open, one per source, each kept only while a
// handle holds it. Not synchronized: the backend locks around it.
template <class Shared>
class OpenVolumes {
 public:
  std::shared_ptr<Shared> Find(const std::string& Source) const {
    auto found = m_Open.find(Source);
    return found == m_Open.end() ? nullptr : found->second.lock();
  }
  void Keep(const std::string& Source, const std::shared_ptr<Shared>& Volume) {
    std::erase_if(m_Open, [](const auto& open) { return open.second.expired(); });
    m_Open[Source] = Volume;
  }

 private:
  std::map<std::string, std::weak_ptr<Shared>> m_Open;
};

// A file-system name from libblkid or the drive table, compared without case.
bool SameFileSystemName(const std::string& Name, std::string_view Lowercase);

// Reads up to Buffer.size() bytes at Offset (fewer at the end of the
// source); HandleEof at or beyond the end.
uint32_t ReadSourceBytes(SectorIo& Io, uint64_t Offset, std::span<uint8_t> Buffer,
                         uint32_t& BytesRead);

// A name against a FindFirstFile pattern: wildcards * and ?, characters
// compared through Fold, "*.*" standing for "*" as on Windows.
bool MatchesWildcard(std::wstring_view Name, std::wstring_view Pattern, const WildcardFold& Fold);

// FSCTL_GET_VOLUME_BITMAP's head for a volume of Clusters clusters: the
// start rounded down to a whole byte, and how many bits of BitsBytes bytes
// to fill (Count). InvalidParameter for a start beyond the end.
uint32_t PageBitmap(uint64_t Clusters, uint64_t StartingLcn, size_t BitsBytes,
                    VolumeBitmapHead& Head, uint64_t& Count);
// What a filled page answers: MoreData when clusters remain beyond it.
inline uint32_t BitmapPageResult(const VolumeBitmapHead& Head, uint64_t Count) {
  return Count < Head.BitmapSize ? WinError::MoreData : WinError::Success;
}

// FSCTL_GET_RETRIEVAL_POINTERS's answer from an item's whole extent list:
// the extents from the one holding StartingVcn on, at most MaxExtents, with
// MoreData when more remain and HandleEof when none is left.
uint32_t PageExtents(const std::vector<RetrievalExtent>& All, uint64_t StartingVcn,
                     uint32_t MaxExtents, uint64_t& FirstVcn,
                     std::vector<RetrievalExtent>& Extents);

// The "." and ".." entries that Windows lists first in a folder other than
// the root, when they match Pattern; Times are the folder's.
void AddDotEntries(std::wstring_view Pattern, const FileTimes& Times,
                   std::vector<FindData>& Found);

// An enumeration whose entries were all collected when it began.
struct ListedFind final : BackendFind {
  explicit ListedFind(VolumeBackend& Owner) : BackendFind(Owner) {}
  std::vector<FindData> Entries;
  size_t Next = 0;
};
// Answers the first entry (FileNotFound when there is none) and hands the
// rest to Find.
uint32_t BeginListing(VolumeBackend& Owner, std::vector<FindData> Entries,
                      std::unique_ptr<PlatformFind>& Find, FindData& Data);
uint32_t ContinueListing(VolumeBackend& Owner, PlatformFind& Find, FindData& Data);
