// The NTFS scanner: builds the item tree of an NTFS volume from its master
// file table (MFT), read record by record with positioned reads of the open
// volume, one item per stream of every file and directory.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/engine_internal.h"
#include "engine/korvane_engine.h"

// The decoded boot sector values of one volume.
struct NtfsGeometry {
  uint64_t BytesPerSector = 0;
  uint64_t SectorsPerCluster = 0;
  uint64_t TotalSectors = 0;
  uint64_t MftStartLcn = 0;
  uint64_t Mft2StartLcn = 0;
  uint64_t BytesPerMftRecord = 0;
  uint64_t ClustersPerIndexRecord = 0;  // as stored, not decoded
};

// One stream of an inode: the non-resident attributes of one type and name.
struct NtfsStream {
  NtfsStream* Next;
  wchar_t* StreamName;  // malloc'd, null for an unnamed stream
  uint32_t StreamType;  // attribute type code
  Fragment* Fragments;  // list in the arena, handed to the stream's item
  uint64_t Clusters;    // clusters of the real runs
  uint64_t Bytes;
};

// What one base record and its extension records tell about an inode.
struct InodeInfo {
  uint64_t Inode = 0;
  uint64_t ParentInode = 5;  // the root directory
  // Where the names and the extents are made; they are never freed one by
  // one.
  ItemArena* Arena = nullptr;
  int32_t Directory = 0;
  wchar_t* LongFilename = nullptr;   // in the arena; items share it
  wchar_t* ShortFilename = nullptr;  // in the arena
  uint64_t Bytes = 0;
  uint64_t CreationTime = 0;
  uint64_t ChangeTime = 0;
  uint64_t LastAccessTime = 0;
  NtfsStream* Streams = nullptr;  // the newest first
  // The MFT's own data extents, for finding extension records; collected
  // here, together with the MFT's bitmap, while inode 0 is read.
  Fragment* MftDataExtents = nullptr;
  uint64_t MftDataBytes = 0;
  Fragment* MftBitmapExtents = nullptr;
  uint64_t MftBitmapBytes = 0;
  // Extension records read so far through attribute lists; beyond the
  // limit once a loop in them has been reported.
  uint32_t ExtensionReads = 0;
};

// Scans the open volume Data->VolumeHandle. 1 when it is NTFS and its items
// are in the tree; 0 when it is not NTFS, cannot be read, or the run was
// stopped (then the tree is empty).
int32_t ScanNtfsVolume(EngineContext* Data);

// Checks the update sequence of one MFT record of Length bytes and puts the
// protected words back in place. 1 when the record can be used.
int32_t ApplyUpdateSequence(const NtfsGeometry& Geometry, EngineContext* Data, uint8_t* Record,
                            uint64_t Length);

// Items made by the scan and not yet in the tree: those the run's arena made
// from Start on, in the order they were made. TreeInsertPending puts them
// into the tree in key order, which gives the tree the very in-order
// sequence that inserting them one by one as they were made would (equal
// keys keep their order): inserting ascending keys walks one step from the
// previous insertion, where the MFT's order (runs of resident files at LCN 0
// between runs of clusters that go up, down and up again) sends most walks
// from the root. The list costs nothing per item; pending items go with the
// arena when they never reach the tree.
class PendingItems {
 public:
  // The arena's items made from now on are pending.
  void Start(const ItemArena& Arena) {
    m_Arena = &Arena;
    m_First = Arena.ItemCount();
  }
  void Add(Item*) { m_Count++; }
  size_t Size() const { return m_Count; }
  // Calls Visit(Item*) for every pending item, in the order they were made.
  template <class Visitor>
  void ForEach(Visitor&& Visit) const {
    if (m_Arena == nullptr) return;
    for (uint64_t number = m_First; number < m_Arena->ItemCount(); number++) {
      Item* item = m_Arena->ItemAt(number);
      if (!ItemArena::IsDiscarded(item)) Visit(item);
    }
  }
  // Inserts every pending item into Data's tree, in key order. Throws
  // std::bad_alloc (nothing inserted) when memory runs out.
  void TreeInsertPending(EngineContext* Data);

 private:
  const ItemArena* m_Arena = nullptr;
  uint64_t m_First = 0;
  size_t m_Count = 0;
};

// Interprets one repaired record of RecordLength bytes: makes an item for
// every stream of the inode and records it in InodeTable (absent for inode
// 0). The items go into the tree at once, or into Pending when it is given.
// The four MFT values are passed in for finding extension records and are
// filled in when Inode is 0. 1 when the record was interpreted or is an
// extension record; 0 when it is not in use, malformed, or memory ran out.
int32_t ParseFileRecord(EngineContext* Data, const uint8_t* Record, const NtfsGeometry& Geometry,
                        Item** InodeTable, uint64_t Inode, uint64_t InodeCount,
                        Fragment*& MftDataExtents, uint64_t& MftDataBytes,
                        Fragment*& MftBitmapExtents, uint64_t& MftBitmapBytes,
                        uint64_t RecordLength, PendingItems* Pending = nullptr);

// Processes Length bytes of attributes into Info: every attribute when
// Instance is 0xFFFF, otherwise only the one with that instance number; then
// follows the attribute lists. 0 when an attribute does not fit.
int32_t WalkAttributes(EngineContext* Data, const NtfsGeometry& Geometry, InodeInfo& Info,
                       const uint8_t* Attributes, uint64_t Length, uint32_t Instance,
                       uint32_t Depth);

// Processes an $ATTRIBUTE_LIST value of Length bytes: takes every listed
// attribute that lies in another record from that record.
void WalkAttributeList(EngineContext* Data, const uint8_t* Value, const NtfsGeometry& Geometry,
                       InodeInfo& Info, uint64_t Length, uint32_t Depth);

// Finds or creates the stream of Info with this type and name and appends
// the runs of RunList (RunListLength bytes) from StartingVcn on. 0 on a
// malformed run list or when memory ran out.
int32_t AddRunList(const wchar_t* StreamName, EngineContext* Data, InodeInfo& Info,
                   uint32_t StreamType, const uint8_t* RunList, uint64_t RunListLength,
                   uint64_t StartingVcn, uint64_t Bytes);

// Reads a non-resident attribute's data, WantedLength bytes rounded up to
// whole sectors; holes read as zeros. Null on failure (reported).
std::unique_ptr<uint8_t[]> ReadRunListData(EngineContext* Data, const NtfsGeometry& Geometry,
                                           const uint8_t* RunList, uint64_t RunListLength,
                                           uint64_t WantedLength);

// The item name of a stream of a file named FileName (or OtherFileName when
// that is empty): a malloc'd string, or null when it has none.
wchar_t* BuildStreamName(const wchar_t* FileName, const NtfsStream* Stream,
                         const wchar_t* OtherFileName);

// "$DATA" and the like; "" for a type code without a name.
const wchar_t* AttributeTypeName(uint32_t TypeCode);
