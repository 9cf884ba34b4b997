// The built-in message table and the default space-hog masks.
#include "engine/engine_internal.h"

namespace {

// Indexed messages; the empty entries are indexes no message uses.
const wchar_t* const BuiltInMessages[MessageCount] = {
    L"", L"", L"", L"", L"", L"", L"", L"", L"", L"",
    /* 10 */ L"Getting cluster bitmap: %s",
    /* 11 */ L"Extent: Lcn=%I64u, Vcn=%I64u, NextVcn=%I64u",
    /* 12 */ L"ERROR: could not get volume bitmap: %s",
    /* 13 */ L"Gap found: LCN=%I64d, Size=%I64d",
    /* 14 */ L"Processing '%s'",
    /* 15 */ L"Could not open '%s': %s",
    /* 16 */ L"%I64d clusters at %I64d, %I64d bytes",
    /* 17 */ L"Special file attribute: Compressed",
    /* 18 */ L"Special file attribute: Encrypted",
    /* 19 */ L"Special file attribute: Offline",
    /* 20 */ L"Special file attribute: Read-only",
    /* 21 */ L"Special file attribute: Sparse-file",
    /* 22 */ L"Special file attribute: Temporary",
    /* 23 */ L"Analyzing: %s",
    /* 24 */ L"",
    /* 25 */ L"Cannot move file away because no gap is big enough: %I64d[%I64d]",
    /* 26 */ L"Don't know which file is at the end of the gap: %I64d[%I64d]",
    /* 27 */ L"Enlarging gap %I64d[%I64d] by moving %I64d[%I64d]",
    /* 28 */ L"Skipping gap, cannot fill: %I64d[%I64d]",
    /* 29 */ L"Opening volume '%s' at mountpoint '%s'",
    /* 30 */ L"",
    /* 31 */ L"Volume '%s' at mountpoint '%s' is not mounted.",
    /* 32 */ L"Cannot defragment volume '%s' at mountpoint '%s'",
    /* 33 */ L"MftStartLcn=%I64d, MftZoneStart=%I64d, MftZoneEnd=%I64d, Mft2StartLcn=%I64d, "
             L"MftValidDataLength=%I64d",
    /* 34 */ L"MftExcludes[%u].Start=%I64d, MftExcludes[%u].End=%I64d",
    /* 35 */ L"",
    /* 36 */ L"Ignoring volume '%s' because it is read-only.",
    /* 37 */ L"Analyzing volume '%s'",
    /* 38 */ L"Finished.",
    /* 39 */ L"Could not get list of volumes: %s",
    /* 40 */ L"Cannot find volume name for mountpoint '%s': %s",
    /* 41 */ L"Cannot enlarge gap at %I64d[%I64d] because of unmovable data.",
    /* 42 */ L"Windows could not move the file, trying alternative method.",
    /* 43 */ L"Cannot process clustermap of '%s': %s",
    /* 44 */ L"Disk is full, cannot defragment.",
    /* 45 */ L"Alternative method failed, leaving file where it is.",
    /* 46 */ L"Extent (virtual): Vcn=%I64u, NextVcn=%I64u",
    /* 47 */ L"Ignoring volume '%s' because of exclude mask '%s'.",
    /* 48 */ L"Vacating %I64u clusters starting at LCN=%I64u",
    /* 49 */ L"Vacated %I64u clusters (until %I64u) from LCN=%I64u",
    /* 50 */ L"Finished vacating %I64u clusters, until LCN=%I64u",
    /* 51 */ L"",
    /* 52 */ L"",
    /* 53 */ L"I am fragmented.",
    /* 54 */ L"I am in MFT reserved space.",
    /* 55 */ L"I am a regular file in zone 1.",
    /* 56 */ L"I am a spacehog in zone 1 or 2.",
    /* 57 */ L"Ignoring volume '%s' because it is not a harddisk.",
};

}  // namespace

// Answers built-in text by position alone: the numbers beside the entries are only comments, so an
// entry inserted in the middle would shift the meaning of every later index. The result points to
// a string literal, which the caller must neither change nor free.
const wchar_t* DefaultMessage(int Index) {
  // An index outside the table gives an empty string instead of null, so a caller can use the
  // result without a null check.
  if (Index < 0 || Index >= MessageCount) return L"";
  // Raising MessageCount without adding a literal would leave a null entry here, since the array
  // fills missing elements with null rather than with L"".
  return BuiltInMessages[Index];
}

// A caller's table is a null-ended array. It may be shorter than the built-in
// one (an older translation); entries it lacks come from the built-in table
// rather than being read past its end.
const wchar_t* Message(const EngineContext* Data, int Index) {
  // A null context is accepted and means the built-in texts, so a message can be had before a run
  // has its context.
  wchar_t** table = Data != nullptr ? Data->Messages : nullptr;
  // The negative test has to come before the loop: with Index -1 the loop would not run at all and
  // table[-1] would be read.
  if (table == nullptr || table[0] == nullptr || Index < 0) return DefaultMessage(Index);
  // The walk starts at 0 because the table's length is known only by its ending null. With entries
  // 0 to 39 and the null at 40, Index 39 gets through, while Index 47 stops at 40 and takes
  // built-in text 47. A null in the middle hides everything after it, so a table must mark an
  // unused index with an empty string.
  for (int i = 0; i <= Index; i++)
    if (table[i] == nullptr) return DefaultMessage(Index);
  // An empty string in the caller's table is answered as it stands, without falling back. The
  // pointer is the table's own, so it is good only as long as the table's strings are.
  return table[Index];
}

// The closing null is the list's only end mark, so new masks go before it. Folder masks begin with
// ?: to stand for whichever drive letter, and their doubled backslashes are single ones in the
// string; the extension masks carry no path.
const wchar_t* const DefaultSpaceHogs[] = {
    L"?:\\$RECYCLE.BIN\\*",
    L"?:\\RECYCLED\\*",
    L"?:\\RECYCLER\\*",
    L"?:\\WINDOWS\\$*",
    L"?:\\WINDOWS\\Downloaded Installations\\*",
    L"?:\\WINDOWS\\Ehome\\*",
    L"?:\\WINDOWS\\Fonts\\*",
    L"?:\\WINDOWS\\Help\\*",
    L"?:\\WINDOWS\\I386\\*",
    L"?:\\WINDOWS\\IME\\*",
    L"?:\\WINDOWS\\Installer\\*",
    L"?:\\WINDOWS\\ServicePackFiles\\*",
    L"?:\\WINDOWS\\SoftwareDistribution\\*",
    L"?:\\WINDOWS\\Speech\\*",
    L"?:\\WINDOWS\\Symbols\\*",
    L"?:\\WINDOWS\\ie7updates\\*",
    L"?:\\WINDOWS\\system32\\dllcache\\*",
    L"?:\\WINNT\\$*",
    L"?:\\WINNT\\Downloaded Installations\\*",
    L"?:\\WINNT\\I386\\*",
    L"?:\\WINNT\\Installer\\*",
    L"?:\\WINNT\\ServicePackFiles\\*",
    L"?:\\WINNT\\SoftwareDistribution\\*",
    L"?:\\WINNT\\ie7updates\\*",
    L"?:\\*\\Installshield Installation Information\\*",
    L"?:\\I386\\*",
    L"?:\\System Volume Information\\*",
    L"?:\\windows.old\\*",
    L"*.7z", L"*.arj", L"*.avi", L"*.bak", L"*.bup", L"*.bz2", L"*.cab", L"*.chm",
    L"*.dvr-ms", L"*.gz", L"*.ifo", L"*.log", L"*.lzh", L"*.mp3", L"*.msi", L"*.old",
    L"*.pdf", L"*.rar", L"*.rpm", L"*.tar", L"*.wmv", L"*.vob", L"*.z", L"*.zip",
    nullptr,
};
