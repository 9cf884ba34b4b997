// Public interface of the Korvane engine: the records of one volume run, the
// callbacks a front end supplies, and the functions the engine library exports
// with C linkage.
#pragma once

#include <cstdint>
#include <cwchar>

#include "platform/platform.h"

extern "C" {

// One extent of an item. A list in VCN order that starts at VCN 0; an extent
// covers the VCNs from the previous extent's NextVcn (0 for the first) up to
// its own NextVcn.
struct Fragment {
  uint64_t Lcn;      // first LCN; VirtualLcn (platform.h) marks a hole that has no clusters
  uint64_t NextVcn;  // the VCN after the last cluster of the extent
  Fragment* Next;    // next extent, or null
};

// One file, directory or stream of a volume; a node of the item tree, keyed by
// the LCN of its first real extent. Every pointer member is a malloc'd block
// owned by the tree once the item is inserted, but for the items a run made
// in its arena (EngineContext::Arena), whose names and extents lie in the
// arena too and which the run frees itself.
struct Item {
  Item* Parent;  // tree links
  Item* Left;    // smaller keys
  Item* Right;   // equal or bigger keys
  wchar_t* LongFilename;   // may be null
  wchar_t* LongPath;       // such as C:\dir\file; null until the analysis fills it
  wchar_t* ShortFilename;  // 8.3 name; may be the very pointer of LongFilename
  wchar_t* ShortPath;      // may be the very pointer of LongPath
  uint64_t Bytes;
  uint64_t Clusters;  // clusters of the real extents
  uint64_t CreationTime;    // 100 ns units since 1601-01-01 UTC
  uint64_t ChangeTime;
  uint64_t LastAccessTime;
  Fragment* Fragments;      // first extent, or null when the item has no clusters
  uint64_t ParentInode;     // NTFS record number of the parent directory
  Item* ParentDirectory;    // the containing directory's item, null at the root
  int32_t Directory;  // the four flags hold 0 or 1
  int32_t Unmovable;
  int32_t Exclude;
  int32_t SpaceHog;
};

// A range of LCNs from Start up to (not including) End.
struct LcnRange {
  uint64_t Start;
  uint64_t End;
};

// Disk-map colour codes, in legend order.
enum ClusterColour : int32_t {
  ColourEmpty = 0,
  ColourUsed = 1,
  ColourUnfragmented = 2,
  ColourUnmovable = 3,
  ColourFragmented = 4,
  ColourBusy = 5,
  ColourMft = 6,
  ColourSpaceHog = 7,
};

// Values of the RunState word.
enum RunStateValue : int32_t {
  RunStateRunning = 0,
  RunStateStopRequested = 1,
  RunStateStopped = 2,
};

// One argument of a printf-style message. Messages travel as a format plus a
// typed argument list, so that whoever formats them knows the type of every
// argument actually passed and never reads one that was not.
enum FormatArgKind : int32_t {
  FormatArgSigned = 0,    // Signed
  FormatArgUnsigned = 1,  // Unsigned
  FormatArgDouble = 2,    // Double
  FormatArgWide = 3,      // Wide (may be null)
  FormatArgNarrow = 4,    // Narrow (may be null)
  FormatArgChar = 5,      // Unsigned holds the character code
};

struct FormatArg {
  int32_t Kind;
  union {
    int64_t Signed;
    uint64_t Unsigned;
    double Double;
    const wchar_t* Wide;
    const char* Narrow;
  };
};

struct EngineContext;
struct LcnIndex;
struct ItemArena;

// The callbacks of the exported RunVoldex, as a C caller supplies them.
typedef void (*ShowStatusCallback)(EngineContext* Data);
typedef void (*ReportMoveCallback)(Item* Item, uint64_t Clusters, uint64_t FromLcn,
                                   uint64_t ToLcn, uint64_t FromVcn);
typedef void (*ReportAnalyzeCallback)(EngineContext* Data, Item* Item);
typedef void (*ReportMessageCallback)(int32_t Level, Item* Item, const wchar_t* Format,
                                      const FormatArg* Args, int32_t ArgCount);
typedef void (*PaintClustersCallback)(EngineContext* Data, uint64_t FirstLcn, uint64_t EndLcn,
                                      int32_t Colour);
typedef void (*ResetDisplayCallback)(const wchar_t* Format, const FormatArg* Args,
                                     int32_t ArgCount);

// The callbacks a run calls, each with the user pointer its caller gave: the
// run's state travels with the call, so that several runs can share a
// process. A null function is not called.
struct EngineCallbacks {
  void (*ShowStatus)(void* User, EngineContext* Data);
  void* ShowStatusUser;
  void (*ReportMove)(void* User, Item* Item, uint64_t Clusters, uint64_t FromLcn, uint64_t ToLcn,
                     uint64_t FromVcn);
  void* ReportMoveUser;
  void (*ReportAnalyze)(void* User, EngineContext* Data, Item* Item);
  void* ReportAnalyzeUser;
  void (*ReportMessage)(void* User, int32_t Level, Item* Item, const wchar_t* Format,
                        const FormatArg* Args, int32_t ArgCount);
  void* ReportMessageUser;
  void (*PaintClusters)(void* User, EngineContext* Data, uint64_t FirstLcn, uint64_t EndLcn,
                        int32_t Colour);
  void* PaintClustersUser;
  void (*ResetDisplay)(void* User, const wchar_t* Format, const FormatArg* Args, int32_t ArgCount);
  void* ResetDisplayUser;
};

constexpr int VolumeNameLength = 52;  // wide characters, terminator included

// Where an insertion went: the new node, the deepest ancestor whose key is at
// or below its key (the walk turned right there) and the deepest whose key is
// above it (the walk turned left), and its depth. A later key between those
// two ancestors' keys passes through the node, so its walk may start there.
struct InsertHint {
  Item* Node;
  Item* Lower;  // null: no bound below
  Item* Upper;  // null: no bound above
  uint64_t Depth;
};

// The run state of one volume. One record lives for the whole RunVoldex call
// and is re-initialised for each volume.
struct EngineContext {
  int32_t Phase;  // current phase, 0 before the analysis
  int32_t Zone;   // 0 to 2 in the zone phases, otherwise -1
  int32_t* Running;         // the caller's RunState word
  int32_t* RepaintRequest;  // 0 idle, 1 full repaint requested, 2 repaint running
  int32_t UseLastAccessTime;
  int32_t DirectoryMoveFailures;
  wchar_t* InputMask;  // owned
  PlatformFile* VolumeHandle;
  wchar_t* MountPoint;     // without trailing backslash, such as C: (owned)
  wchar_t* MountPointDir;  // with trailing backslash (owned)
  wchar_t VolumeName[VolumeNameLength];     // device path without trailing backslash
  wchar_t VolumeNameDir[VolumeNameLength];  // the same with trailing backslash
  int32_t FileSystemKind;  // 0 unknown, 1 NTFS, 12/16/32 FAT
  uint64_t MftRecordsPerCluster;
  double FreeSpacePercent;
  Item* ItemTree;
  int32_t InsertsSinceBalance;  // insertions since the last rebuild of a subtree
  uint64_t TreeNodes;     // items in the tree
  uint64_t TreeMaxNodes;  // the most items since the last whole rebuild
  InsertHint InsertHints[2];  // where the last insertions went; kept by TreeInsert
  wchar_t** Excludes;  // caller's masks, not owned
  int32_t UseDefaultSpaceHogs;
  wchar_t** SpaceHogs;  // owned by the run
  uint64_t Zones[4];
  LcnRange MftExcludes[3];
  uint64_t TotalClusters;
  uint64_t BytesPerCluster;
  uint64_t FreeClusters;
  uint64_t GapCount;
  uint64_t BiggestGap;
  uint64_t SmallGapCount;
  uint64_t SmallGapClusters;
  uint64_t DirectoryCount;
  uint64_t FileCount;
  uint64_t FragmentedItemCount;
  uint64_t TotalBytes;
  uint64_t FragmentedBytes;
  uint64_t TotalItemClusters;
  uint64_t FragmentedClusters;
  double AverageDistance;
  uint64_t WorkTotal;
  uint64_t WorkDone;
  int32_t Speed;
  int64_t ThrottleStart;
  int64_t ThrottleBusyTime;
  int64_t ThrottleLastCall;
  EngineCallbacks Callbacks;
  wchar_t** Messages;  // message table addressed by index
  Platform* System;    // every volume and system service of the run goes through it
  // The items holding clusters that the run leaves where they are, by why:
  // unmovable (the volume refuses to move them, or a move of them failed)
  // and excluded (a mask, or outside the path the run was given), counted
  // from the items at every phase; and, counted by the last Fixup, those it
  // would have moved but left because they were written in the last 15
  // minutes.
  uint64_t UnmovableItems;
  uint64_t ExcludedItems;
  uint64_t RecentlyWrittenItems;
  // The items and extents by place, for the strategies' searches; built on
  // the first search and kept in step by TreeInsert and TreeDetach (owned,
  // null until then).
  LcnIndex* Index;
  // The block memory of the items a scanner made in bulk, with their names
  // and extents (owned, null when no scanner used it). Such items are
  // released with the tree by the run, never one by one.
  ItemArena* Arena;
};

// Run control. RunVoldex runs on the platform this build makes by default;
// the C++ form in engine/korvane_run.h takes a platform and callbacks with
// user pointers.
void RunVoldex(const wchar_t* Path, int32_t Mode, int32_t Speed, double FreeSpace,
               wchar_t** Excludes, wchar_t** SpaceHogs, int32_t* Running,
               int32_t* RepaintRequest, ShowStatusCallback ShowStatus,
               ReportMoveCallback ReportMove, ReportAnalyzeCallback ReportAnalyze,
               ReportMessageCallback ReportMessage, PaintClustersCallback PaintClusters,
               ResetDisplayCallback ResetDisplay, wchar_t** Messages);
void StopVoldex(int32_t* Running, int32_t TimeOut);
void SlowDown(EngineContext* Data);

// Item tree.
void TreeInsert(EngineContext* Data, Item* NewItem);
void TreeDetach(EngineContext* Data, Item* OldItem);
Item* TreeSmallest(Item* Top);
Item* TreeBiggest(Item* Top);
Item* TreeFirst(Item* Top, int32_t Direction);
Item* TreeNext(Item* Here);
Item* TreePrev(Item* Here);
Item* TreeNextPrev(Item* Here, int32_t Direction);
void DeleteItemTree(Item* Top);  // a tree of malloc'd items only

// Item queries.
uint64_t GetItemLcn(Item* Item);
int32_t FragmentCount(Item* Item);
int32_t IsFragmented(Item* Item, uint64_t Offset, uint64_t Size);

// Display.
void CallShowStatus(EngineContext* Data, int32_t Phase, int32_t Zone);
void ColorizeItem(EngineContext* Data, Item* Item, uint64_t BusyOffset, uint64_t BusySize,
                  int32_t UnDraw);
void ShowDiskmap(EngineContext* Data);
void ShowHex(EngineContext* Data, const uint8_t* Buffer, uint64_t Count);

// Strings and paths.
wchar_t* GetLongPath(EngineContext* Data, Item* Item);
wchar_t* GetShortPath(EngineContext* Data, Item* Item);
wchar_t** AddArrayString(wchar_t** Array, const wchar_t* NewString);
int32_t MatchMask(const wchar_t* String, const wchar_t* Mask);
const char* stristr(const char* Haystack, const char* Needle);
const wchar_t* stristrW(const wchar_t* Haystack, const wchar_t* Needle);
uint32_t SystemErrorStr(uint32_t ErrorCode, wchar_t* Buffer, uint32_t Size);

}  // extern "C"
