// The drive table of the Linux platform layer. The engine names volumes as
// Windows does (drive letters, backslash item paths, \\?\Volume{GUID}\ device
// paths); on Linux every volume the layer serves (an image file, a block
// device with FAT or NTFS, a mounted local file system) gets a letter from C:
// to Z: here, and a synthetic device path derived from its source.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/utf.h"  // WideToUtf8, Utf8ToWide: the conversions of paths and names
#include "platform/platform.h"

enum class SourceKind { ImageFile, BlockDevice, MountedDirectory };

// One volume of the table.
struct DriveEntry {
  wchar_t Letter;      // upper case, C to Z
  std::string Source;  // absolute path of the image, device or mount point
  SourceKind Kind;
  DriveType Type;           // Fixed for images and fixed disks, Removable, Remote, CdRom, RamDisk
  std::wstring DeviceName;  // \\?\Volume{GUID}\ with trailing backslash, 49 characters
  std::string FileSystem;   // such as "ntfs" or "vfat"; empty until detected
  std::string Label;        // volume label; empty until detected
  // A volume inside a partition of a disk image or a whole block device:
  // Source is then "PATH:N" (see PartitionSourceName), Partition is N, and
  // Offset and Length say where the partition lay in PATH when the volume
  // was listed. The volume's backend reads the partition table again when
  // it opens the volume. All 0 for a source that is a volume as a whole.
  uint32_t Partition = 0;
  uint64_t PartitionOffset = 0;
  uint64_t PartitionLength = 0;
  // Listed for this session only (a detected device, a folder, a target of
  // one command): never kept in the settings, and its letter gives way to a
  // kept source that wants it.
  bool Session = false;
};

// The letters a table hands out.
constexpr wchar_t FirstDriveLetter = L'C';
constexpr wchar_t LastDriveLetter = L'Z';
// Length of a device path with its trailing backslash: \\?\ Volume { 36 } \.
constexpr size_t VolumeGuidPathLength = 49;

// The device path of a source, \\?\Volume{xxxxxxxx-xxxx-8xxx-yxxx-xxxxxxxxxxxx}\ in
// lower-case hex: a version 8 (vendor-defined) GUID made of two 64-bit
// FNV-1a hashes of the path with different seeds. The same path gives the same
// name on every start; the table passes the normalized path.
std::wstring VolumeGuidPath(const std::string& Source);

// The path the table stores for a source: made absolute, with symbolic links,
// "." and ".." resolved as far as the path exists (std::filesystem's
// weakly_canonical) and without a trailing slash; for "PATH:N" the same of
// PATH, with ":N" kept. Never throws; a path it cannot resolve is returned
// as given.
std::string NormalizeSourcePath(const std::string& Source);

// The source name of partition Number (1 and up, as Linux numbers
// partitions: MBR primaries 1 to 4, logical ones from 5, GPT entries in
// order) of the image or block device at Path: "Path:Number".
std::string PartitionSourceName(const std::string& Path, uint32_t Number);
// Reads a source name that PartitionSourceName made: Path and Number. False
// for every other source, and for a name that is itself an existing path (a
// file named "disk.img:2" is that file, not partition 2 of disk.img).
bool SplitPartitionSource(const std::string& Source, std::string& Path, uint32_t& Number);
// Whether two sources (as NormalizeSourcePath gives them) are one volume:
// the same path, or the same file (device and inode of the path, so a hard
// link or another mount of it counts) with the same partition number.
bool SameSourceFile(const std::string& A, const std::string& B);

// Not synchronized: the platform fills the table before the engine runs, and
// the pointers that the Find functions return lapse at the next Add, Remove or
// LoadAssignments.
class DriveTable {
 public:
  // Adds a volume and answers its letter (upper case) in Letter.
  // - A source that is already in the table keeps its letter and entry (Kind
  //   and Type are not changed); Success.
  // - PreferredLetter (C to Z, either case) is taken when no other volume has
  //   it, even when it is remembered for an absent source (an explicit choice
  //   wins over a remembered one). When another volume has it, the source is
  //   still added, at the letter it would get without a preference: the
  //   caller reads the letter it got.
  // - Without a usable preference: the letter remembered for this source (see
  //   LoadAssignments), else the first letter from C: on that is neither in
  //   use nor remembered for an absent source, else the first letter not in
  //   use (an absent source then loses its remembered letter).
  // Errors (Letter = 0, table unchanged): an empty source or a PreferredLetter
  // outside C to Z answers InvalidParameter; a source with a line break or a
  // NUL (it could not be saved as one line) answers InvalidName; all 24
  // letters in use answers DiskFull (the table of letters is full; the code
  // list has no closer one).
  // - A letter that a session volume holds counts as free: that volume moves
  //   to another free letter (and leaves the table when none is left).
  uint32_t Add(const std::string& Source, SourceKind Kind, DriveType Type, wchar_t PreferredLetter,
               wchar_t& Letter);
  // Lists a source for this session (Session set): a source already in the
  // table keeps its entry; one with a remembered letter (a kept line, such as
  // a device an older Korvane stored) is added as Add adds it, kept. Any
  // other gets PreferredLetter when that is neither in use nor remembered,
  // else the first such letter from C:; it never takes a letter remembered
  // for an absent source (DiskFull when only those are left). Errors as Add.
  uint32_t AddSession(const std::string& Source, SourceKind Kind, DriveType Type,
                      wchar_t PreferredLetter, wchar_t& Letter);
  // Removes the volume, the remembered assignment of an absent source or the
  // duplicate letter that holds this letter; the letter is free again. A
  // volume or assignment whose source has a duplicate letter moves to that
  // letter (the highest when there are several): the source stays kept
  // under the letters that are left. False when none holds it.
  bool Remove(wchar_t Letter);
  // Sets what detection learned of a volume; false for an unknown letter.
  bool SetDescription(wchar_t Letter, const std::string& FileSystem, const std::string& Label);
  // Sets where a partition's volume lies in its image or device; false for an
  // unknown letter or a volume that is no partition.
  bool SetPartitionPlace(wchar_t Letter, uint64_t Offset, uint64_t Length);

  const DriveEntry* FindByLetter(wchar_t Letter) const;  // either case
  // With or without trailing backslash, any case.
  const DriveEntry* FindByDeviceName(const std::wstring& Name) const;
  // The source is normalized as Add does.
  const DriveEntry* FindBySource(const std::string& Source) const;
  // Sorted by letter.
  const std::vector<DriveEntry>& Entries() const { return m_Entries; }
  // The letters kept for sources that are not in the table (an image that
  // was deleted, a card that is not plugged in), by letter.
  const std::map<wchar_t, std::string>& Remembered() const { return m_Remembered; }
  // The further letters of a source that the saved lines keep under several
  // letters (a hand-edited or older Settings.ini): the source is served at
  // one letter, its entry's or remembered one, and each duplicate letter is
  // kept as it is, neither served nor handed out, until it is removed.
  const std::map<wchar_t, std::string>& Duplicates() const { return m_Duplicates; }
  // The letters that keep Source (or the same file, see SameSourceFile)
  // for good: its volume's unless listed for the session only, a remembered
  // one and its duplicates; in letter order.
  std::vector<wchar_t> KeptLettersOf(const std::string& Source) const;

  // One "D=/path/to/source" line per letter, in letter order: every volume of
  // the table, every remembered assignment of an absent source and every
  // duplicate letter.
  std::string SaveAssignments() const;
  // Restores letters from SaveAssignments' lines. A listed source that is in
  // the table moves to its letter when that letter is free; one that is not
  // in the table yet gets it when Add meets it. Empty lines and lines starting
  // with ';' or '#' are ignored; a line without '=', with something other than
  // one letter C to Z before it, or with a path that is not absolute is
  // skipped, and so is a line whose letter another source already holds (the
  // first line wins). A source the text lists under several letters is
  // served at the last of them and keeps the others as Duplicates, so that
  // no line of the user's is lost at the next save. Blanks
  // around the letter and before the path, and a trailing '\r', are ignored.
  // Answers the number of lines taken; never throws.
  uint32_t LoadAssignments(const std::string& Text);

 private:
  static uint32_t CheckNewSource(const std::string& Source, wchar_t PreferredLetter,
                                 wchar_t& Preferred);
  // Puts a new entry for Source at Letter, in letter order.
  void InsertEntry(wchar_t Letter, std::string Source, SourceKind Kind, DriveType Type,
                   bool Session);
  DriveEntry* EntryAt(wchar_t Letter);
  wchar_t PickLetter(wchar_t PreferredLetter, const std::string& Source) const;
  // The first letter neither in use nor remembered, other than Except; 0 when none.
  wchar_t FreeLetter(wchar_t Except) const;
  // Whether Letter is free for a kept source: unused, or held by a session volume.
  bool FreeForKept(wchar_t Letter) const;
  void ForgetSource(const std::string& Source);
  bool TakeAssignment(wchar_t Letter, const std::string& Source);
  // Serves at Letter the source now served at Served, which keeps Served as
  // a duplicate. False when Letter is held.
  bool TakeFurtherLetter(wchar_t Served, wchar_t Letter, const std::string& Source);
  // Whether any source holds Letter: a volume, a remembered or a duplicate letter.
  bool LetterHeld(wchar_t Letter) const;
  // The highest duplicate letter of Source, 0 when it has none.
  wchar_t DuplicateOf(const std::string& Source) const;
  void SortEntries();

  std::vector<DriveEntry> m_Entries;
  // Letters remembered for sources that are not in the table; no letter here
  // is also held by an entry, and no source has two.
  std::map<wchar_t, std::string> m_Remembered;
  // Further letters of sources served at another letter; no letter here is
  // held by an entry or remembered, and each source here has an entry or a
  // remembered letter.
  std::map<wchar_t, std::string> m_Duplicates;
};

// Splits an item path into its upper-case drive letter and its components.
// Accepts "D:\dir\file", "D:\dir\" (a trailing backslash), "D:\", "D:", each
// optionally behind "\\?\". Rejects (false) anything else, among others a
// relative or drive-relative path, a UNC or device path, forward slashes, an
// empty component ("D:\a\\b"), and "." or ".." (which could leave the volume
// once a backend maps components onto host paths). Wildcards and ':' pass: a
// mask's last component or an NTFS stream name is the backend's to read.
bool SplitItemPath(const std::wstring& Path, wchar_t& Letter,
                   std::vector<std::wstring>& Components);
// The component part on its own: "" or "\a\b" (with optional trailing
// backslash), under the same rules.
bool SplitComponents(const std::wstring& Rest, std::vector<std::wstring>& Components);
