/*
 * Answers the engine's platform calls from volumes and files held in memory, so whole runs need no
 * real disk. Cluster use is not stored: bitmap, free space and move checks derive it from
 * SystemUsed and the files' extents, so a move that rewrites extents shows in the next query.
 * Calls that take a path mostly bring it to one form with CanonicalPath and then compare text,
 * with ASCII case folded. Opened handles point at a volume and hold an index into its Files, so
 * volumes must stay in place and files must not be removed or reordered while a handle is open.
 * Results are error codes, with scripted errors returned at fixed points among the checks.
 */
#include "tests/support/scripted_platform.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <limits>
#include <new>
#include <stdexcept>
#include <string_view>

#include "base/wildcard.h"

namespace {

using Volumes = std::deque<ScriptedVolume>;

// The index a file handle holds for the root directory of its volume.
constexpr size_t RootIndex = std::numeric_limits<size_t>::max();
// Generated device names start with this prefix too, which is why CanonicalPath tries device names
// before it strips the prefix.
constexpr std::wstring_view LongPrefix = L"\\\\?\\";
// The key and value name that QueryRegistryDword answers; other pairs give FileNotFound.
constexpr std::wstring_view LastAccessKey = L"SYSTEM\\CurrentControlSet\\Control\\FileSystem";
constexpr std::wstring_view LastAccessValue = L"NtfsDisableLastAccessUpdate";

// ---------------------------------------------------------------- text helpers

wchar_t LowerAscii(wchar_t c) { return c >= L'A' && c <= L'Z' ? c - L'A' + L'a' : c; }

// Folds A to Z and nothing else, so accented letters that differ in case count as different.
bool SameText(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

// An empty prefix matches every text, so callers that may hold an empty DeviceName test for that
// first.
bool StartsWithText(std::wstring_view text, std::wstring_view prefix) {
  return text.size() >= prefix.size() && SameText(text.substr(0, prefix.size()), prefix);
}

// A path of another length gives letter 0, which fails the range test, so path[1] and path[2] are
// read only when there are three characters.
bool IsDriveRoot(std::wstring_view path) {
  wchar_t letter = LowerAscii(path.size() == 3 ? path[0] : 0);
  return letter >= L'a' && letter <= L'z' && path[1] == L':' && path[2] == L'\\';
}

// Removes one backslash at most. OpenVolume needs this to compare a stored device name, which ends
// in a backslash, with a name given without it.
std::wstring_view WithoutTrailingBackslash(std::wstring_view path) {
  if (!path.empty() && path.back() == L'\\') path.remove_suffix(1);
  return path;
}

// Removes the whole run of trailing backslashes, so a path made of nothing else becomes empty. The
// result is a view into the caller's text and must not outlive it.
std::wstring_view TrimBackslashes(std::wstring_view path) {
  while (!path.empty() && path.back() == L'\\') path.remove_suffix(1);
  return path;
}

// The folder of a path, without trailing backslash; empty when there is none.
std::wstring_view ParentOf(std::wstring_view path) {
  // Trimming first makes "C:\dir\" and "C:\dir" both give "C:". A child of a drive root therefore
  // has the parent "C:", without backslash, and folders compared with it must have the same form.
  path = TrimBackslashes(path);
  size_t cut = path.rfind(L'\\');
  return cut == std::wstring_view::npos ? std::wstring_view() : path.substr(0, cut);
}

// Gives the whole trimmed path when it holds no backslash.
std::wstring_view NameOf(std::wstring_view path) {
  path = TrimBackslashes(path);
  size_t cut = path.rfind(L'\\');
  return cut == std::wstring_view::npos ? path : path.substr(cut + 1);
}

// Wildcard match with * and ?, ignoring ASCII case.
bool MatchPattern(std::wstring_view name, std::wstring_view pattern) {
  return MatchWildcard(name, pattern, {.Fold = LowerAscii, .StarDotStarIsStar = true});
}

// Runs the body of a platform call and turns failed allocations into an error code. As it is
// noexcept, an exception of another type ends the process instead of reaching the engine.
template <class Body>
uint32_t Guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return WinError::NotEnoughMemory;
  } catch (const std::length_error&) {
    return WinError::NotEnoughMemory;
  }
}

// ---------------------------------------------------------------- lookups

// A path with a \\?\ prefix removed and a leading device name replaced by
// the mount point of its volume.
std::wstring CanonicalPath(const Volumes& volumes, const std::wstring& path) {
  // Device names go first: stripping the prefix from a generated name would leave "Volume{...}",
  // which lies under no mount point. AddVolume ends both names with a backslash, so replacing one
  // by the other keeps the path well joined.
  for (const ScriptedVolume& volume : volumes)
    if (!volume.DeviceName.empty() && StartsWithText(path, volume.DeviceName))
      return volume.MountPoint + path.substr(volume.DeviceName.size());
  if (StartsWithText(path, LongPrefix)) return path.substr(LongPrefix.size());
  return path;
}

// Compares with the trailing backslash included: "C:\" finds the volume and "C:" does not.
// RootVolumeOf accepts both.
ScriptedVolume* VolumeAtMountPoint(Volumes& volumes, std::wstring_view mountPoint) {
  for (ScriptedVolume& volume : volumes)
    if (SameText(volume.MountPoint, mountPoint)) return &volume;
  return nullptr;
}

// The volume whose root directory the path names, with or without the
// trailing backslash.
ScriptedVolume* RootVolumeOf(Volumes& volumes, std::wstring_view path) {
  path = TrimBackslashes(path);
  // A mount point of a single backslash also trims to nothing, and an empty path must not match
  // it.
  if (path.empty()) return nullptr;
  for (ScriptedVolume& volume : volumes)
    if (SameText(TrimBackslashes(volume.MountPoint), path)) return &volume;
  return nullptr;
}

// The name must end in a backslash, as the names stored by AddVolume do.
ScriptedVolume* VolumeByDevice(Volumes& volumes, std::wstring_view deviceName) {
  for (ScriptedVolume& volume : volumes)
    if (!volume.DeviceName.empty() && SameText(volume.DeviceName, deviceName)) return &volume;
  return nullptr;
}

// The volume with the longest mount point that is a prefix of the path (or
// of the path with a backslash added).
ScriptedVolume* VolumeHolding(Volumes& volumes, const std::wstring& path) {
  // With the added backslash "C:\mnt" lies in the volume mounted at "C:\mnt\", while "C:\mnt2"
  // becomes "C:\mnt2\" and does not.
  std::wstring withBackslash = path + L'\\';
  ScriptedVolume* best = nullptr;
  for (ScriptedVolume& volume : volumes)
    if (StartsWithText(withBackslash, volume.MountPoint) &&
        (!best || volume.MountPoint.size() > best->MountPoint.size()))
      best = &volume;
  return best;
}

// The other volume whose mount point is the longest one that holds this
// volume's mount point.
const ScriptedVolume* ContainerOf(const Volumes& volumes, const ScriptedVolume& inner) {
  // Takes the nearest container: for "C:\a\b\" with volumes at "C:\" and "C:\a\" it is the latter.
  // The strict size test leaves out a volume with the same mount point; nullptr means that no
  // volume contains this one.
  const ScriptedVolume* best = nullptr;
  for (const ScriptedVolume& volume : volumes)
    if (&volume != &inner && volume.MountPoint.size() < inner.MountPoint.size() &&
        StartsWithText(inner.MountPoint, volume.MountPoint) &&
        (!best || volume.MountPoint.size() > best->MountPoint.size()))
      best = &volume;
  return best;
}

// Names a file by volume and position instead of by pointer, so growth of the Files vector does
// not break it.
struct FileRef {
  ScriptedVolume* Volume;
  size_t Index;
};

// Compares full paths across all volumes, so a file's Path must include its mount point. With
// duplicate paths the first one wins.
std::optional<FileRef> FindFileRef(Volumes& volumes, std::wstring_view path) {
  path = TrimBackslashes(path);
  if (path.empty()) return std::nullopt;
  for (ScriptedVolume& volume : volumes)
    for (size_t i = 0; i < volume.Files.size(); ++i)
      if (SameText(TrimBackslashes(volume.Files[i].Path), path)) return FileRef{&volume, i};
  return std::nullopt;
}

// Gives nullptr both for a missing path and for one that names a plain file.
const ScriptedFile* FindDirectory(Volumes& volumes, std::wstring_view path) {
  std::optional<FileRef> ref = FindFileRef(volumes, path);
  if (!ref) return nullptr;
  const ScriptedFile& file = ref->Volume->Files[ref->Index];
  return (file.Attributes & FileAttribute::Directory) ? &file : nullptr;
}

// A root directory needs no entry in Files, so it has to be looked for separately.
bool FolderExists(Volumes& volumes, std::wstring_view folder) {
  return RootVolumeOf(volumes, folder) || FindDirectory(volumes, folder);
}

// ---------------------------------------------------------------- handles

class CountedHandle {
 public:
  // Sharing ownership of the counter lets a handle that outlives the platform still count itself
  // down.
  CountedHandle(const ScriptedPlatform* owner, std::shared_ptr<std::atomic<int>> counter)
      : Owner(owner), Counter(std::move(counter)) {
    ++*Counter;
  }
  ~CountedHandle() { --*Counter; }
  // A copy would count down at its end without ever having counted up.
  CountedHandle(const CountedHandle&) = delete;
  CountedHandle& operator=(const CountedHandle&) = delete;

  // Compared by the As... helpers and FindNextFile, so that a handle opened by another
  // ScriptedPlatform is refused.
  const ScriptedPlatform* Owner;

 private:
  std::shared_ptr<std::atomic<int>> Counter;
};

struct VolumeHandle final : PlatformFile, CountedHandle {
  VolumeHandle(const ScriptedPlatform* owner, std::shared_ptr<std::atomic<int>> counter,
               ScriptedVolume* volume)
      : CountedHandle(owner, std::move(counter)), Volume(volume) {}
  // Not owned. Volumes is a deque, so adding volumes at its end leaves this pointer valid.
  ScriptedVolume* Volume;
};

struct FileHandle final : PlatformFile, CountedHandle {
  FileHandle(const ScriptedPlatform* owner, std::shared_ptr<std::atomic<int>> counter,
             ScriptedVolume* volume, size_t index)
      : CountedHandle(owner, std::move(counter)), Volume(volume), Index(index) {}
  ScriptedVolume* Volume;
  size_t Index;  // into Volume->Files, or RootIndex

  // Looks the file up anew on each call, so the handle survives growth of Files. The index must be
  // in range, which AsFile checks; nullptr means the root directory.
  ScriptedFile* File() const { return Index == RootIndex ? nullptr : &Volume->Files[Index]; }
  const std::wstring& Path() const {
    return Index == RootIndex ? Volume->MountPoint : Volume->Files[Index].Path;
  }
};

// Holds the full result of a search as it stood at FindFirstFile; files added later do not appear
// in it.
struct FindHandle final : PlatformFind, CountedHandle {
  FindHandle(const ScriptedPlatform* owner, std::shared_ptr<std::atomic<int>> counter)
      : CountedHandle(owner, std::move(counter)) {}
  std::vector<FindData> Entries;
  // Position of the entry that FindNextFile returns next.
  size_t Next = 0;
};

// The cast fails for a file handle, so passing the wrong kind of handle ends in InvalidHandle at
// the caller.
VolumeHandle* AsVolume(const ScriptedPlatform* self, PlatformFile& handle) {
  auto* volume = dynamic_cast<VolumeHandle*>(&handle);
  return volume && volume->Owner == self ? volume : nullptr;
}

// A file handle of this platform whose file still exists.
FileHandle* AsFile(const ScriptedPlatform* self, PlatformFile& handle) {
  auto* file = dynamic_cast<FileHandle*>(&handle);
  if (!file || file->Owner != self) return nullptr;
  // Files may have shrunk since the handle was opened. The test covers the range alone; it cannot
  // tell whether another file now sits at this index.
  if (file->Index != RootIndex && file->Index >= file->Volume->Files.size()) return nullptr;
  return file;
}

// ---------------------------------------------------------------- clusters

// NextVcn rises strictly from one extent to the next.
bool WellFormed(const std::vector<RetrievalExtent>& extents) {
  // Starting at 0 also rejects a first extent that ends at VCN 0. An empty list passes.
  uint64_t vcn = 0;
  for (const RetrievalExtent& extent : extents) {
    if (extent.NextVcn <= vcn) return false;
    vcn = extent.NextVcn;
  }
  return true;
}

// Adds a range cut off at the end of the volume: start 90, length 20 and total 100 give [90, 100).
// Testing start first keeps total - start from wrapping, and limiting the length before adding
// keeps the end from overflowing.
void AddRange(std::vector<LcnRange>& ranges, uint64_t start, uint64_t length, uint64_t total) {
  if (start >= total || length == 0) return;
  ranges.push_back({start, start + std::min(length, total - start)});
}

// Sets the bits [from, to), lowest bit of a byte first; from must not exceed to. For [3, 21) it
// sets bits 3 to 7 singly, 8 to 15 as one byte, then 16 to 20 singly.
void SetBits(std::span<uint8_t> bits, uint64_t from, uint64_t to) {
  for (; from < to && from % 8 != 0; ++from) bits[from / 8] |= uint8_t(1u << (from % 8));
  // Here from is at a byte boundary or equal to to, so whole bytes can be written without touching
  // bits outside the range.
  if (to - from >= 8) {
    std::memset(&bits[from / 8], 0xFF, (to - from) / 8);
    from += (to - from) / 8 * 8;
  }
  for (; from < to; ++from) bits[from / 8] |= uint8_t(1u << (from % 8));
}

// Fills count bits from cluster start on; the bytes past them stay as they are.
void FillBitmap(const std::vector<LcnRange>& used, uint64_t start, uint64_t count,
                std::span<uint8_t> bits) {
  // The span may be empty here, and its null pointer must not reach memset.
  if (count == 0) return;
  // Rounds up to whole bytes, so spare bits in the last byte end up 0.
  std::memset(bits.data(), 0, (count + 7) / 8);
  for (const LcnRange& range : used) {
    // Bit 0 stands for cluster start, so each range is clipped to the window and shifted. With
    // start 16, a used range [10, 20) sets bits 0 to 3.
    uint64_t from = std::max(range.Start, start);
    uint64_t to = std::min(range.End, start + count);
    if (from < to) SetBits(bits, from - start, to - start);
  }
}

// Ends are exclusive, so ranges that merely touch do not overlap: [10, 20) leaves a range starting
// at 20 free.
bool Overlaps(const std::vector<LcnRange>& used, uint64_t start, uint64_t end) {
  for (const LcnRange& range : used)
    if (range.Start < end && start < range.End) return true;
  return false;
}

// The VCNs [vcn, vcn + count) all lie in real extents of the file.
bool RangeIsReal(const std::vector<RetrievalExtent>& extents, uint64_t vcn, uint64_t count) {
  // Written as a subtraction because vcn + count could wrap and make a huge range look small.
  if (extents.empty() || vcn > std::numeric_limits<uint64_t>::max() - count) return false;
  uint64_t end = vcn + count, begin = 0;
  for (const RetrievalExtent& extent : extents) {
    // The extent covers [begin, NextVcn). With NextVcn values 4, 6 and 10 and a hole in the
    // middle, VCNs 2 and 3 pass, but 3 and 4 fail because 4 lies in the hole.
    if (begin < end && vcn < extent.NextVcn && extent.Lcn == VirtualLcn) return false;
    begin = extent.NextVcn;
  }
  // Past the last extent there are no clusters to move.
  return end <= extents.back().NextVcn;
}

// Appends the VCNs [from, to) at lcn, joining the last extent when both are
// holes or the clusters follow on.
void AppendPiece(std::vector<RetrievalExtent>& out, uint64_t from, uint64_t to, uint64_t lcn) {
  // Remap relies on this: it passes all three pieces for each extent, and those that do not exist
  // arrive with from >= to.
  if (from >= to) return;
  if (!out.empty()) {
    RetrievalExtent& last = out.back();
    // An extent stores just its end, so its start comes from the extent before it, or is 0 for the
    // first.
    uint64_t lastStart = out.size() >= 2 ? out[out.size() - 2].NextVcn : 0;
    // If the last extent covers VCNs [4, 8) at LCN 100, a piece at LCN 104 continues it and one at
    // 105 starts a new extent. A hole joins nothing but a hole.
    bool joins = last.Lcn == VirtualLcn
                     ? lcn == VirtualLcn
                     : lcn != VirtualLcn && last.Lcn + (last.NextVcn - lastStart) == lcn;
    if (joins) {
      last.NextVcn = to;
      return;
    }
  }
  out.push_back({to, lcn});
}

// The LCN of vcn inside an extent that starts at begin. A hole keeps its marker, since adding an
// offset would make it look like a real cluster.
uint64_t LcnAt(const RetrievalExtent& extent, uint64_t begin, uint64_t vcn) {
  return extent.Lcn == VirtualLcn ? VirtualLcn : extent.Lcn + (vcn - begin);
}

// The extents after the VCNs [vcn, vcn + count) moved to lcn.
std::vector<RetrievalExtent> Remap(const std::vector<RetrievalExtent>& extents, uint64_t vcn,
                                   uint64_t lcn, uint64_t count) {
  // Each extent is cut into the parts before, inside and after the moved range. One extent of 10
  // clusters at LCN 100, with VCNs 4 to 6 moved to 500, becomes [0, 4) at 100, [4, 7) at 500 and
  // [7, 10) at 107.
  std::vector<RetrievalExtent> out;
  uint64_t end = vcn + count, begin = 0;
  for (const RetrievalExtent& extent : extents) {
    uint64_t next = extent.NextVcn;
    AppendPiece(out, begin, std::min(next, vcn), extent.Lcn);
    uint64_t inside = std::max(begin, vcn);
    // The offset inside - vcn keeps the target contiguous when the moved range spans several
    // source extents.
    AppendPiece(out, inside, std::min(next, end), lcn + (inside - vcn));
    uint64_t after = std::max(begin, end);
    AppendPiece(out, after, next, LcnAt(extent, begin, after));
    begin = next;
  }
  return out;
}

// Checks the whole request before changing anything, so a failed move leaves the extents as they
// were. The order of the tests decides which error is returned when several apply.
uint32_t MoveClusters(const ScriptedPlatform& platform, ScriptedVolume& volume,
                      const FileHandle& handle, uint64_t vcn, uint64_t lcn, uint64_t count) {
  ScriptedFile* file = handle.File();
  // The root directory has no file to move, and a file can move only within the volume whose
  // handle was passed.
  if (count == 0 || handle.Volume != &volume || !file) return WinError::InvalidParameter;
  if (file->MoveError) return file->MoveError;
  if (volume.ReadOnly) return WinError::WriteProtect;
  // Must come before RangeIsReal and Remap, which both rely on rising NextVcn values.
  if (!WellFormed(file->Extents)) return WinError::FileCorrupt;
  if (!RangeIsReal(file->Extents, vcn, count)) return WinError::InvalidParameter;
  // Comparing lcn first keeps the subtraction from wrapping. With 100 clusters, lcn 98 and count 3
  // fail because only 2 remain.
  if (lcn > volume.TotalClusters || count > volume.TotalClusters - lcn)
    return WinError::InvalidParameter;
  // The file's own clusters count as used, so a target that overlaps its present place is refused
  // as well.
  if (Overlaps(platform.UsedRanges(volume), lcn, lcn + count)) return WinError::InvalidParameter;
  // Replacing the extents also frees the old clusters, since use is derived from them. The new
  // list is complete before the assignment, so running out of memory leaves the file unmoved.
  file->Extents = Remap(file->Extents, vcn, lcn, count);
  return WinError::Success;
}

// ---------------------------------------------------------------- enumeration

FindData EntryOf(const ScriptedFile& file) {
  FindData entry;
  entry.Attributes = file.Attributes;
  entry.Size = file.Bytes;
  entry.Times = file.Times;
  entry.FileName = NameOf(file.Path);
  entry.AlternateFileName = file.ShortName;
  return entry;
}

// The dot entries must match the pattern like other names, so a search for "*.txt" does not return
// them. FindFirstFile adds them for subdirectories and not for a root.
void AddDotEntries(std::vector<FindData>& entries, const ScriptedFile& folder,
                   std::wstring_view pattern) {
  for (const wchar_t* name : {L".", L".."}) {
    if (!MatchPattern(name, pattern)) continue;
    FindData entry;
    entry.Attributes = FileAttribute::Directory;
    entry.Times = folder.Times;
    entry.FileName = name;
    entries.push_back(std::move(entry));
  }
}

// Finds direct children by the text of their path, whatever volume holds them. The folder must
// come without trailing backslash, as ParentOf returns it.
void AddChildren(std::vector<FindData>& entries, const Volumes& volumes, std::wstring_view folder,
                 std::wstring_view pattern) {
  for (const ScriptedVolume& volume : volumes)
    for (const ScriptedFile& file : volume.Files) {
      if (!SameText(ParentOf(file.Path), folder)) continue;
      // Long and short name share one test, so a file that matches by both is listed once.
      if (MatchPattern(NameOf(file.Path), pattern) ||
          (!file.ShortName.empty() && MatchPattern(file.ShortName, pattern)))
        entries.push_back(EntryOf(file));
    }
}

}  // namespace

// ---------------------------------------------------------------- scripting

ScriptedVolume& ScriptedPlatform::AddVolume(ScriptedVolume Volume) {
  // The closing backslash makes prefix tests stop at a folder boundary; VolumeHolding and
  // ContainerOf depend on it.
  if (Volume.MountPoint.empty() || Volume.MountPoint.back() != L'\\') Volume.MountPoint += L'\\';
  // Counts volumes with a given name too, so the second volume gets a generated name ending in 2
  // even when the first brought its own.
  ++VolumesAdded;
  if (Volume.DeviceName.empty()) {
    wchar_t name[64];
    std::swprintf(name, 64, L"\\\\?\\Volume{5c0ffee0-0000-4000-8000-%012llx}\\",
                  static_cast<unsigned long long>(VolumesAdded));
    Volume.DeviceName = name;
  } else if (Volume.DeviceName.back() != L'\\') {
    Volume.DeviceName += L'\\';
  }
  Volumes.push_back(std::move(Volume));
  // The reference stays valid when more volumes are added, because a deque does not move its
  // elements on push_back.
  return Volumes.back();
}

// Accepts the mount point with or without trailing backslash, but no device name or long-path
// prefix, unlike FindFile.
ScriptedVolume* ScriptedPlatform::FindVolume(const std::wstring& MountPoint) {
  return RootVolumeOf(Volumes, MountPoint);
}

// Returns nullptr for a root directory, unless Files has an entry for it. The pointer lasts until
// the volume's Files vector is changed in a way that moves its elements.
ScriptedFile* ScriptedPlatform::FindFile(const std::wstring& Path) {
  std::optional<FileRef> ref = FindFileRef(Volumes, CanonicalPath(Volumes, Path));
  return ref ? &ref->Volume->Files[ref->Index] : nullptr;
}

// Moves time on without a record in the sleep log and without calling OnSleep.
void ScriptedPlatform::AdvanceClock(int64_t Milliseconds) { Clock += Milliseconds; }

// Copies under the lock, so the log can be read while another thread is in Sleep.
std::vector<uint32_t> ScriptedPlatform::SleepLog() const {
  std::lock_guard<std::mutex> lock(SleepMutex);
  return Sleeps;
}

// Volume, file and find handles share this count; a test can compare it with 0 to find handles
// left open.
int ScriptedPlatform::OpenHandles() const { return HandleCount->load(); }

// Builds the used ranges anew on every call, so a loop over many clusters does better to call
// UsedRanges once. An LCN past the end of the volume counts as unused.
bool ScriptedPlatform::IsClusterUsed(const ScriptedVolume& Volume, uint64_t Lcn) const {
  return Overlaps(UsedRanges(Volume), Lcn, Lcn + 1);
}

// Returns the used ranges sorted, clipped to the volume, and with a gap between neighbours.
// FreeClusters counts on this to add up lengths without counting a cluster twice.
std::vector<LcnRange> ScriptedPlatform::UsedRanges(const ScriptedVolume& Volume) const {
  std::vector<LcnRange> ranges;
  uint64_t total = Volume.TotalClusters;
  // Testing the order first keeps the length of a reversed range from wrapping to a huge number.
  for (const LcnRange& range : Volume.SystemUsed)
    if (range.End > range.Start) AddRange(ranges, range.Start, range.End - range.Start, total);
  for (const ScriptedFile& file : Volume.Files) {
    uint64_t vcn = 0;
    for (const RetrievalExtent& extent : file.Extents) {
      // Tests may script malformed extents, so one that does not advance adds nothing and vcn
      // never goes back. With NextVcn 5 and then 3, the second is skipped and the next extent
      // starts from 5.
      if (extent.NextVcn > vcn && extent.Lcn != VirtualLcn)
        AddRange(ranges, extent.Lcn, extent.NextVcn - vcn, total);
      vcn = std::max(vcn, extent.NextVcn);
    }
  }
  // Merging in one pass needs rising starts, since each range is compared with the last merged one
  // alone.
  std::sort(ranges.begin(), ranges.end(),
            [](const LcnRange& a, const LcnRange& b) { return a.Start < b.Start; });
  std::vector<LcnRange> merged;
  for (const LcnRange& range : ranges) {
    // Touching ranges join too: [0, 10) and [10, 12) give [0, 12). The maximum keeps the longer
    // end when one range lies inside another.
    if (!merged.empty() && range.Start <= merged.back().End)
      merged.back().End = std::max(merged.back().End, range.End);
    else
      merged.push_back(range);
  }
  return merged;
}

uint64_t ScriptedPlatform::FreeClusters(const ScriptedVolume& Volume) const {
  uint64_t used = 0;
  for (const LcnRange& range : UsedRanges(Volume)) used += range.End - range.Start;
  return Volume.TotalClusters - used;
}

// ---------------------------------------------------------------- drives

uint32_t ScriptedPlatform::GetLogicalDriveStrings(std::vector<std::wstring>& Roots) {
  return Guarded([&]() -> uint32_t {
    Roots.clear();
    if (DriveListError) return DriveListError;
    // Walking the letters gives the roots in alphabetical order, whatever order the volumes were
    // added in, and leaves out volumes mounted on folders.
    for (wchar_t letter = L'A'; letter <= L'Z'; ++letter) {
      std::wstring root = {letter, L':', L'\\'};
      if (VolumeAtMountPoint(Volumes, root)) Roots.push_back(root);
    }
    return WinError::Success;
  });
}

// The root must be written in full, as in "C:\"; an unknown one gives NoRootDir.
DriveType ScriptedPlatform::GetDriveType(const std::wstring& Root) {
  ScriptedVolume* volume = VolumeAtMountPoint(Volumes, Root);
  return volume ? volume->Type : DriveType::NoRootDir;
}

uint32_t ScriptedPlatform::GetVolumeNameForVolumeMountPoint(const std::wstring& MountPoint,
                                                            std::wstring& VolumeName) {
  return Guarded([&]() -> uint32_t {
    VolumeName.clear();
    // A name without the closing backslash is refused as malformed before any lookup, so it is
    // told apart from a mount point that does not exist.
    if (MountPoint.empty() || MountPoint.back() != L'\\') return WinError::InvalidName;
    ScriptedVolume* volume = VolumeAtMountPoint(Volumes, CanonicalPath(Volumes, MountPoint));
    if (!volume) return WinError::FileNotFound;
    if (volume->VolumeNameError) return volume->VolumeNameError;
    VolumeName = volume->DeviceName;
    return WinError::Success;
  });
}

uint32_t ScriptedPlatform::FindVolumeMountPoints(const std::wstring& VolumeName,
                                                 std::vector<std::wstring>& Paths) {
  return Guarded([&]() -> uint32_t {
    Paths.clear();
    const ScriptedVolume* outer = VolumeByDevice(Volumes, VolumeName);
    if (!outer) return WinError::PathNotFound;
    // Reports a volume for its nearest container alone: one at "C:\a\b\" is listed under "C:\a\"
    // as "b\" and not under "C:\". Paths are relative to the outer mount point, and an empty list
    // is still a success.
    for (const ScriptedVolume& volume : Volumes)
      if (!IsDriveRoot(volume.MountPoint) && ContainerOf(Volumes, volume) == outer)
        Paths.push_back(volume.MountPoint.substr(outer->MountPoint.size()));
    return WinError::Success;
  });
}

// The path need not exist; its text alone decides which volume holds it.
uint32_t ScriptedPlatform::GetVolumePathName(const std::wstring& Path, std::wstring& MountPoint) {
  return Guarded([&]() -> uint32_t {
    MountPoint.clear();
    ScriptedVolume* volume = VolumeHolding(Volumes, CanonicalPath(Volumes, Path));
    if (!volume) return WinError::PathNotFound;
    MountPoint = volume->MountPoint;
    return WinError::Success;
  });
}

uint32_t ScriptedPlatform::GetVolumeInformation(const std::wstring& VolumeName, uint32_t& Flags) {
  return Guarded([&]() -> uint32_t {
    // Accepts a device name or a mount point, either one with its trailing backslash. Flags stays
    // untouched on failure.
    ScriptedVolume* volume = VolumeByDevice(Volumes, VolumeName);
    if (!volume) volume = VolumeAtMountPoint(Volumes, CanonicalPath(Volumes, VolumeName));
    if (!volume) return WinError::PathNotFound;
    Flags = volume->ReadOnly ? FileReadOnlyVolume : 0;
    return WinError::Success;
  });
}

uint32_t ScriptedPlatform::GetDiskFreeSpace(const std::wstring& Path, uint64_t& TotalBytes,
                                            uint64_t& FreeBytes) {
  return Guarded([&]() -> uint32_t {
    ScriptedVolume* volume = VolumeHolding(Volumes, CanonicalPath(Volumes, Path));
    if (!volume) return WinError::PathNotFound;
    if (volume->FreeSpaceError) return volume->FreeSpaceError;
    // Both results are written only after the checks, so on failure the caller's values are left
    // as they were.
    TotalBytes = volume->TotalClusters * volume->BytesPerCluster;
    FreeBytes = FreeClusters(*volume) * volume->BytesPerCluster;
    return WinError::Success;
  });
}

// ---------------------------------------------------------------- volumes and items

uint32_t ScriptedPlatform::OpenVolume(const std::wstring& VolumeName,
                                      std::unique_ptr<PlatformFile>& Volume) {
  return Guarded([&]() -> uint32_t {
    Volume.reset();
    ScriptedVolume* found = nullptr;
    std::wstring_view name = VolumeName;
    // Device names are expected here without their trailing backslash; the same name with it is
    // not found.
    for (ScriptedVolume& volume : Volumes)
      if (!found && !name.empty() && SameText(WithoutTrailingBackslash(volume.DeviceName), name))
        found = &volume;
    // Also accepts the form \\.\C: of six characters, with the letter at index 4, and turns it
    // into the drive's mount point.
    if (!found && name.size() == 6 && StartsWithText(name, L"\\\\.\\") && name[5] == L':')
      found = VolumeAtMountPoint(Volumes, std::wstring{name[4], L':', L'\\'});
    if (!found) return WinError::FileNotFound;
    if (found->OpenError) return found->OpenError;
    Volume = std::make_unique<VolumeHandle>(this, HandleCount, found);
    return WinError::Success;
  });
}

uint32_t ScriptedPlatform::OpenFile(const std::wstring& Path, OpenKind Kind,
                                    std::unique_ptr<PlatformFile>& File) {
  return Guarded([&]() -> uint32_t {
    File.reset();
    std::wstring path = CanonicalPath(Volumes, Path);
    ScriptedVolume* volume = RootVolumeOf(Volumes, path);
    size_t index = RootIndex;
    // A root directory needs no entry in Files, so the file search runs only when the path is no
    // root.
    if (!volume) {
      std::optional<FileRef> ref = FindFileRef(Volumes, path);
      // Tells a missing file in an existing folder from a missing folder, as Windows does.
      if (!ref)
        return FolderExists(Volumes, ParentOf(path)) ? WinError::FileNotFound
                                                     : WinError::PathNotFound;
      volume = ref->Volume;
      index = ref->Index;
    }
    // The test for RootIndex must come first, because that value is no position in Files.
    bool directory =
        index == RootIndex || (volume->Files[index].Attributes & FileAttribute::Directory) != 0;
    // A scripted error wins over the directory check below, so tests see the code they set for
    // either kind of open.
    if (index != RootIndex && volume->Files[index].OpenError) return volume->Files[index].OpenError;
    // Without backup semantics Windows refuses to open a directory.
    if (directory && Kind == OpenKind::File) return WinError::AccessDenied;
    File = std::make_unique<FileHandle>(this, HandleCount, volume, index);
    return WinError::Success;
  });
}

uint32_t ScriptedPlatform::IsVolumeMounted(PlatformFile& Volume) {
  VolumeHandle* handle = AsVolume(this, Volume);
  if (!handle) return WinError::InvalidHandle;
  return handle->Volume->Mounted ? WinError::Success : WinError::NotReady;
}

uint32_t ScriptedPlatform::ReadVolume(PlatformFile& Volume, uint64_t Offset,
                                      std::span<uint8_t> Buffer, uint32_t& BytesRead) {
  BytesRead = 0;
  VolumeHandle* handle = AsVolume(this, Volume);
  if (!handle) return WinError::InvalidHandle;
  const std::vector<uint8_t>& raw = handle->Volume->RawBytes;
  // Reading from the end on is an error, while a read that crosses the end is a short success:
  // with 512 raw bytes, offset 500 and a buffer of 20, 12 bytes come back.
  if (Offset >= raw.size()) return WinError::HandleEof;
  size_t count = std::min<uint64_t>(
      {Buffer.size(), raw.size() - Offset, std::numeric_limits<uint32_t>::max()});
  // Skips memcpy for an empty buffer, whose pointer may be null.
  if (count) std::memcpy(Buffer.data(), raw.data() + Offset, count);
  BytesRead = static_cast<uint32_t>(count);
  return WinError::Success;
}

uint32_t ScriptedPlatform::GetVolumeBitmap(PlatformFile& Volume, uint64_t StartingLcn,
                                           VolumeBitmapHead& Head, std::span<uint8_t> Bits) {
  return Guarded([&]() -> uint32_t {
    VolumeHandle* handle = AsVolume(this, Volume);
    if (!handle) return WinError::InvalidHandle;
    const ScriptedVolume& volume = *handle->Volume;
    if (volume.BitmapError) return volume.BitmapError;
    if (StartingLcn >= volume.TotalClusters) return WinError::InvalidParameter;
    // Rounds down to a byte boundary, so asking for LCN 13 starts the map at 8. Callers must count
    // bits from Head.StartingLcn, not from the LCN they asked for.
    Head.StartingLcn = StartingLcn & ~uint64_t{7};
    // Counts the clusters from there to the end of the volume, even when the buffer holds fewer.
    Head.BitmapSize = volume.TotalClusters - Head.StartingLcn;
    // With 100 clusters and a start of 8, 92 bits remain and need 12 bytes. A buffer of 4 bytes
    // gets 32 bits and MoreData, and the caller goes on at LCN 40.
    uint64_t bytes = std::min<uint64_t>(Bits.size(), (Head.BitmapSize + 7) / 8);
    uint64_t count = std::min(bytes * 8, Head.BitmapSize);
    FillBitmap(UsedRanges(volume), Head.StartingLcn, count, Bits);
    return count < Head.BitmapSize ? WinError::MoreData : WinError::Success;
  });
}

uint32_t ScriptedPlatform::GetRetrievalPointers(PlatformFile& File, uint64_t StartingVcn,
                                                uint64_t& FirstVcn,
                                                std::vector<RetrievalExtent>& Extents,
                                                uint32_t MaxExtents) {
  return Guarded([&]() -> uint32_t {
    Extents.clear();
    FileHandle* handle = AsFile(this, File);
    if (!handle) return WinError::InvalidHandle;
    if (!handle->File()) return WinError::HandleEof;
    const std::vector<RetrievalExtent>& extents = handle->File()->Extents;
    if (!WellFormed(extents)) return WinError::FileCorrupt;
    size_t first = 0;
    uint64_t begin = 0;
    // Skips the extents that end at or before StartingVcn, keeping the start of the next one in
    // begin. With NextVcn values 4 and 10, a start of 6 returns the second extent and FirstVcn 4.
    for (; first < extents.size() && extents[first].NextVcn <= StartingVcn; ++first)
      begin = extents[first].NextVcn;
    // Covers a file without extents as well as a start past the last one.
    if (first == extents.size()) return WinError::HandleEof;
    if (MaxExtents == 0) return WinError::InsufficientBuffer;
    // When the limit cuts the list short, MoreData tells the caller to ask again from the last
    // NextVcn received.
    size_t end = first + std::min<size_t>(MaxExtents, extents.size() - first);
    FirstVcn = begin;
    Extents.assign(extents.begin() + first, extents.begin() + end);
    return end < extents.size() ? WinError::MoreData : WinError::Success;
  });
}

uint32_t ScriptedPlatform::MoveFile(PlatformFile& Volume, PlatformFile& File, uint64_t StartingVcn,
                                    uint64_t StartingLcn, uint32_t ClusterCount) {
  return Guarded([&]() -> uint32_t {
    VolumeHandle* volume = AsVolume(this, Volume);
    FileHandle* file = AsFile(this, File);
    // A call with an invalid handle is recorded too, with InvalidHandle as its result and an empty
    // path if the file handle is the bad one.
    ScriptedMove move{file ? file->Path() : std::wstring(), StartingVcn, StartingLcn, ClusterCount,
                      WinError::InvalidHandle};
    // Room first, so that recording cannot fail once the clusters have moved.
    if (Moves.size() == Moves.capacity()) Moves.reserve(Moves.size() * 2 + 16);
    if (volume && file)
      move.Result =
          MoveClusters(*this, *volume->Volume, *file, StartingVcn, StartingLcn, ClusterCount);
    Moves.push_back(std::move(move));
    return Moves.back().Result;
  });
}

uint32_t ScriptedPlatform::GetNtfsVolumeData(PlatformFile& Volume, NtfsVolumeData& Data) {
  VolumeHandle* handle = AsVolume(this, Volume);
  if (!handle) return WinError::InvalidHandle;
  // A volume without scripted NTFS data answers as another file system would.
  if (!handle->Volume->Ntfs) return WinError::NotSupported;
  Data = *handle->Volume->Ntfs;
  return WinError::Success;
}

uint32_t ScriptedPlatform::GetFileTimes(PlatformFile& File, FileTimes& Times) {
  FileHandle* handle = AsFile(this, File);
  if (!handle) return WinError::InvalidHandle;
  // The root directory has no scripted times and gets zeros.
  Times = handle->File() ? handle->File()->Times : FileTimes{};
  return WinError::Success;
}

uint32_t ScriptedPlatform::FlushFileBuffers(PlatformFile& File) {
  // Accepts both kinds of handle. There is nothing to write out, so a valid one succeeds at once.
  return AsFile(this, File) || AsVolume(this, File) ? WinError::Success : WinError::InvalidHandle;
}

// ---------------------------------------------------------------- enumeration

uint32_t ScriptedPlatform::FindFirstFile(const std::wstring& Mask,
                                         std::unique_ptr<PlatformFind>& Find, FindData& Entry) {
  return Guarded([&]() -> uint32_t {
    Find.reset();
    std::wstring mask = CanonicalPath(Volumes, Mask);
    size_t cut = mask.rfind(L'\\');
    if (cut == std::wstring::npos) return WinError::InvalidName;
    // Splits at the last backslash: "C:\dir\*" gives the folder "C:\dir" and the pattern "*". Both
    // views point into mask, which must live until the entries are collected.
    std::wstring_view folder = TrimBackslashes(std::wstring_view(mask).substr(0, cut));
    std::wstring_view pattern = std::wstring_view(mask).substr(cut + 1);
    bool root = RootVolumeOf(Volumes, folder) != nullptr;
    const ScriptedFile* directory = root ? nullptr : FindDirectory(Volumes, folder);
    if (!root && !directory) return WinError::PathNotFound;
    auto handle = std::make_unique<FindHandle>(this, HandleCount);
    if (directory) AddDotEntries(handle->Entries, *directory, pattern);
    AddChildren(handle->Entries, Volumes, folder, pattern);
    // Can happen with "*" only in an empty root, since a subdirectory has its dot entries. Leaving
    // here destroys the handle, so the count of open handles drops back.
    if (handle->Entries.empty()) return WinError::FileNotFound;
    Entry = handle->Entries[0];
    // Entry 0 has just been handed out, so FindNextFile goes on with the second.
    handle->Next = 1;
    Find = std::move(handle);
    return WinError::Success;
  });
}

uint32_t ScriptedPlatform::FindNextFile(PlatformFind& Find, FindData& Entry) {
  return Guarded([&]() -> uint32_t {
    auto* handle = dynamic_cast<FindHandle*>(&Find);
    if (!handle || handle->Owner != this) return WinError::InvalidHandle;
    // Entry is left as it was, and further calls give the same answer.
    if (handle->Next >= handle->Entries.size()) return WinError::NoMoreFiles;
    Entry = handle->Entries[handle->Next++];
    return WinError::Success;
  });
}

// Reads from the start of Content without opening a handle, so OpenHandles does not change. The
// size shown in listings comes from Bytes, which is separate from the length of Content.
uint32_t ScriptedPlatform::ReadFileHead(const std::wstring& Path, std::span<uint8_t> Buffer,
                                        uint32_t& BytesRead) {
  return Guarded([&]() -> uint32_t {
    BytesRead = 0;
    std::optional<FileRef> ref = FindFileRef(Volumes, CanonicalPath(Volumes, Path));
    if (!ref) return WinError::FileNotFound;
    const ScriptedFile& file = ref->Volume->Files[ref->Index];
    // A scripted read error comes before the directory check, so it can be set for directories
    // too.
    if (file.ReadError) return file.ReadError;
    if (file.Attributes & FileAttribute::Directory) return WinError::AccessDenied;
    size_t count = std::min<uint64_t>(
        {Buffer.size(), file.Content.size(), std::numeric_limits<uint32_t>::max()});
    if (count) std::memcpy(Buffer.data(), file.Content.data(), count);
    BytesRead = static_cast<uint32_t>(count);
    return WinError::Success;
  });
}

// ---------------------------------------------------------------- system services

uint32_t ScriptedPlatform::EnableBackupPrivilege() { return BackupPrivilegeError; }

uint32_t ScriptedPlatform::QueryRegistryDword(const std::wstring& Key, const std::wstring& Value,
                                              uint32_t& Data) {
  // Counts every query, including those that find nothing.
  ++RegistryQueries;
  // An unset LastAccessRegistryValue acts as a missing registry value, even for the right key and
  // name.
  if (!SameText(Key, LastAccessKey) || !SameText(Value, LastAccessValue) ||
      !LastAccessRegistryValue)
    return WinError::FileNotFound;
  Data = *LastAccessRegistryValue;
  return WinError::Success;
}

std::wstring ScriptedPlatform::ErrorText(uint32_t Code) {
  try {
    const wchar_t* text = WinErrorText(Code);
    return text ? text : L"Unknown error.";
  } catch (const std::bad_alloc&) {
    // An empty string needs no allocation, so this return works when memory has run out.
    return std::wstring();
  }
}

// Scripted time: Sleep and AdvanceClock move it on, and no real waiting is involved.
int64_t ScriptedPlatform::MillisecondClock() { return Clock.load(); }

// Separate from Clock, so sleeping does not change it.
uint64_t ScriptedPlatform::SystemTimeAsFileTime() { return FileTime; }

uint32_t ScriptedPlatform::LocalFileTimeToFileTime(uint64_t LocalTime, uint64_t& UtcTime) {
  // File times count units of 100 ns, so a minute has 60 * 10,000,000 of them.
  constexpr int64_t UnitsPerMinute = 600000000;
  int64_t shift = UtcOffsetMinutes * UnitsPerMinute;
  // Refuses results below 0 or above the 64-bit range, which would otherwise wrap.
  if ((shift > 0 && LocalTime < static_cast<uint64_t>(shift)) ||
      (shift < 0 && LocalTime > UINT64_MAX - static_cast<uint64_t>(-shift)))
    return WinError::InvalidParameter;
  // An offset of 60 minutes subtracts 36,000,000,000 units. A negative shift becomes a large
  // unsigned value, and subtracting it adds its magnitude, modulo 2^64.
  UtcTime = LocalTime - static_cast<uint64_t>(shift);
  return WinError::Success;
}

void ScriptedPlatform::Sleep(uint32_t Milliseconds) {
  // Returns without waiting. The clock moves before OnSleep runs, so the callback already sees the
  // later time.
  Clock += Milliseconds;
  try {
    std::lock_guard<std::mutex> lock(SleepMutex);
    Sleeps.push_back(Milliseconds);
  } catch (const std::bad_alloc&) {
    // The clock has moved on; only the record of this sleep is lost.
  }
  // Called after the lock is released, so the callback can read SleepLog or sleep again without a
  // deadlock.
  if (OnSleep) OnSleep(Milliseconds);
}
