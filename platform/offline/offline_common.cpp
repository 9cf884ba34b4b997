/*
 * Does the offline backends' work that depends on no file system: opening a source with a fallback
 * to reading, reading raw bytes, cutting bitmaps and extent lists into pages, and stepping through
 * a finished listing. The functions keep no state of their own. A listing lives in the find handle
 * that BeginListing creates and ContinueListing advances, and a paged query is resumed by the
 * caller passing a new start.
 */
#include "platform/offline/offline_common.h"

#include <algorithm>
#include <cctype>
#include <limits>

uint32_t OpenPreferringWrite(const SourceOpener& Opener, const std::string& Path,
                             OpenedSource& Opened, std::string& Why) {
  Opened = OpenedSource{};
  std::string why;
  // The message of this attempt goes to a local string, so Why carries only what the read-only
  // attempt says, and the write refusal ends up in Opened.Refusal.
  uint32_t error = Opener(Path, SourceAccess::ReadWrite, Opened.Io, why);
  if (error == WinError::Success && Opened.Io) return WinError::Success;
  Opened.ReadOnly = true;
  Opened.Refusal = why.empty() ? "The source cannot be opened for writing." : why;
  error = Opener(Path, SourceAccess::ReadOnly, Opened.Io, Why);
  // Turns success without a source into an error, so a caller that sees Success can use Opened.Io
  // unchecked.
  if (error == WinError::Success && !Opened.Io) error = WinError::NotReady;
  // Another Korvane writing the source is one reason writing was refused;
  // what this one reads may then change under it.
  if (error == WinError::Success) Opened.InMotion = Opened.Io->WrittenElsewhere();
  return error;
}

bool SameFileSystemName(const std::string& Name, std::string_view Lowercase) {
  if (Name.size() != Lowercase.size()) return false;
  // Only Name is folded, so Lowercase must already be in lower case: "NTFS" matches "ntfs", but
  // not the other way round.
  for (size_t i = 0; i < Name.size(); i++)
    if (std::tolower(static_cast<unsigned char>(Name[i])) != Lowercase[i]) return false;
  return true;
}

uint32_t ReadSourceBytes(SectorIo& Io, uint64_t Offset, std::span<uint8_t> Buffer,
                         uint32_t& BytesRead) {
  BytesRead = 0;
  const uint64_t size = Io.Size();
  // Also keeps size - Offset below from wrapping around.
  if (Offset >= size) return WinError::HandleEof;
  // With 1000 bytes in the source, offset 900 and a 512-byte buffer, 100 bytes are read. The last
  // bound makes the count fit BytesRead.
  const uint64_t count =
      std::min<uint64_t>({Buffer.size(), size - Offset, std::numeric_limits<uint32_t>::max()});
  const uint32_t error = Io.Read(Offset, Buffer.first(count));
  if (error == WinError::Success) BytesRead = static_cast<uint32_t>(count);
  return error;
}

bool MatchesWildcard(std::wstring_view Name, std::wstring_view Pattern, const WildcardFold& Fold) {
  return MatchWildcard(Name, Pattern, {.Fold = Fold, .StarDotStarIsStar = true});
}

uint32_t PageBitmap(uint64_t Clusters, uint64_t StartingLcn, size_t BitsBytes,
                    VolumeBitmapHead& Head, uint64_t& Count) {
  if (StartingLcn >= Clusters) return WinError::InvalidParameter;
  // With 1000 clusters, start 13 and 16 bytes of room, the page starts at 8, BitmapSize is 992 and
  // Count is 128.
  Head.StartingLcn = StartingLcn & ~uint64_t{7};
  Head.BitmapSize = Clusters - Head.StartingLcn;
  Count = std::min<uint64_t>(BitsBytes * uint64_t{8}, Head.BitmapSize);
  return WinError::Success;
}

uint32_t PageExtents(const std::vector<RetrievalExtent>& All, uint64_t StartingVcn,
                     uint32_t MaxExtents, uint64_t& FirstVcn,
                     std::vector<RetrievalExtent>& Extents) {
  Extents.clear();
  size_t first = 0;
  uint64_t begin = 0;
  // With extents ending at 10, 25 and 40, start 12 and room for one, this skips the first, sets
  // FirstVcn to 10 and answers MoreData. Resuming at 25 skips two, because NextVcn is the first
  // cluster after an extent.
  for (; first < All.size() && All[first].NextVcn <= StartingVcn; first++)
    begin = All[first].NextVcn;
  if (first == All.size()) return WinError::HandleEof;
  if (MaxExtents == 0) return WinError::InsufficientBuffer;
  const size_t end = first + std::min<size_t>(MaxExtents, All.size() - first);
  FirstVcn = begin;
  Extents.assign(All.begin() + first, All.begin() + end);
  return end < All.size() ? WinError::MoreData : WinError::Success;
}

void AddDotEntries(std::wstring_view Pattern, const FileTimes& Times,
                   std::vector<FindData>& Found) {
  for (const wchar_t* name : {L".", L".."}) {
    if (!MatchesWildcard(name, Pattern, {})) continue;
    FindData dot;
    dot.Attributes = FileAttribute::Directory;
    dot.Times = Times;
    dot.FileName = name;
    Found.push_back(std::move(dot));
  }
}

uint32_t BeginListing(VolumeBackend& Owner, std::vector<FindData> Entries,
                      std::unique_ptr<PlatformFind>& Find, FindData& Data) {
  Find.reset();
  if (Entries.empty()) return WinError::FileNotFound;
  auto find = std::make_unique<ListedFind>(Owner);
  find->Entries = std::move(Entries);
  Data = find->Entries[0];
  // Entry 0 has just been handed out, so ContinueListing goes on with the second.
  find->Next = 1;
  Find = std::move(find);
  return WinError::Success;
}

uint32_t ContinueListing(VolumeBackend& Owner, PlatformFind& Find, FindData& Data) {
  auto* find = dynamic_cast<ListedFind*>(&Find);
  if (!find || &find->Backend != &Owner) return WinError::InvalidHandle;
  // Next stays put at the end, so further calls keep answering NoMoreFiles.
  if (find->Next >= find->Entries.size()) return WinError::NoMoreFiles;
  Data = find->Entries[find->Next++];
  return WinError::Success;
}
