// What the NTFS scanner's files share beyond base/ntfs_layout.h: the
// little-endian loads and volume reads, the bounds the scanner sets itself,
// a few helpers, message levels and texts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/little_endian.h"
#include "base/ntfs_layout.h"
#include "engine/korvane_engine.h"
#include "engine/scanners/ntfs_scanner.h"
#include "engine/scanners/volume_read.h"

// The scanner's own bounds, the parts of the structs it reads, and the
// helpers its files share.
namespace NtfsScanner {

using namespace NtfsLayout;

// The block buffer: the boot sector, the MFT's first record, then blocks of
// records. No record may be larger.
constexpr uint64_t BlockBufferSize = 0x40000;
// Records shorter than this are never fixed up.
constexpr uint64_t MinimumRecordSize = 16;
// Bytes of the record header up to its last field read, the record number.
constexpr uint64_t RecordHeaderSize = sizeof(FileRecordHeader);

// Bytes of an attribute header up to and including its last field read.
constexpr uint64_t ResidentHeaderSize =
    offsetof(ResidentAttributeHeader, ValueOffset) + sizeof(ResidentAttributeHeader::ValueOffset);
constexpr uint64_t NonResidentHeaderSize =
    offsetof(NonResidentAttributeHeader, DataSize) + sizeof(NonResidentAttributeHeader::DataSize);
// The type code and the length field: what must be there to step over an
// attribute.
constexpr uint64_t AttributeStepSize =
    offsetof(AttributeHeader, Length) + sizeof(AttributeHeader::Length);
// An attribute shorter than this cannot be stepped over without looping.
constexpr uint32_t MinimumAttributeLength = 3;
// Instance value that selects every attribute.
constexpr uint32_t AllInstances = 0xFFFF;
// The $STANDARD_INFORMATION value up to the last time read.
constexpr uint64_t StandardInformationSize =
    offsetof(StandardInformation, LastAccessTime) + sizeof(StandardInformation::LastAccessTime);

// An attribute list value larger than this is not read.
constexpr uint64_t MaxRunListDataBytes = 0x7FFFFFFF;
// Attribute lists nested deeper than this are taken for a loop.
constexpr uint32_t MaxAttributeListDepth = 1000;
// Extension records read for one base record; a corrupt list whose entries
// lead back into lists would otherwise multiply the reads at every level.
constexpr uint32_t MaxExtensionReads = 16384;

// The 48-bit record number of the reference stored at Bytes.
inline uint64_t LoadRecordReference(const uint8_t* Bytes) {
  return RecordOf(LoadStruct<FileReference>(Bytes));
}

inline bool HasText(const wchar_t* Text) { return Text != nullptr && Text[0] != 0; }

inline uint64_t BytesPerCluster(const NtfsGeometry& Geometry) {
  return Geometry.BytesPerSector * Geometry.SectorsPerCluster;
}

// Reports that memory ran out.
void ReportNoMemory(EngineContext* Data);

// The stream of Info with this type and name; names compare exactly, and no
// name matches no name only. Null when there is none.
NtfsStream* FindStream(InodeInfo& Info, uint32_t Type, const wchar_t* Name);

}  // namespace NtfsScanner

// Message levels of the scanner's reports.
namespace NtfsLevel {
constexpr int32_t Notice = 0;   // the volume is NTFS
constexpr int32_t Warning = 2;  // boot sector details, errors, corrupt structures
constexpr int32_t Trace = 6;    // every record, attribute and run
}  // namespace NtfsLevel

// Texts reported from more than one place.
namespace NtfsText {
constexpr const wchar_t* NoMemory = L"Error: malloc() returned NULL.";
constexpr const wchar_t* RunListTooLong =
    L"Error: datarun is longer than buffer, the MFT may be corrupt.";
constexpr const wchar_t* AttributeLoop = L"Error: infinite attribute loop, the MFT may be corrupt.";
constexpr const wchar_t* NotInUse = L"Inode %I64u is not in use.";
constexpr const wchar_t* AttributesOutside =
    L"Error: attributes in Inode %I64u are outside the FILE record, the MFT may be corrupt.";
constexpr const wchar_t* ExtentTrace = L"  Extent Lcn=%I64u, RealVcn=%I64u, Size=%I64u";
}  // namespace NtfsText
