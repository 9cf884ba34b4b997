// On-disk layout of NTFS volumes and the helpers the NTFS scanner's files
// share: little-endian loads, message levels and texts, volume reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/korvane_engine.h"
#include "engine/scanners/volume_read.h"

namespace NtfsLayout {

// Boot sector, the first sector of the volume.
constexpr size_t BootSectorSize = 512;
constexpr size_t OemIdOffset = 0x03;        // "NTFS    "
constexpr size_t OemIdTailOffset = 0x07;    // the four spaces
constexpr uint32_t OemIdHead = 0x5346544E;  // "NTFS"
constexpr uint32_t OemIdTail = 0x20202020;  // "    "
constexpr size_t BytesPerSectorOffset = 0x0B;
constexpr size_t SectorsPerClusterOffset = 0x0D;
constexpr size_t MediaTypeOffset = 0x15;
constexpr size_t SectorsPerTrackOffset = 0x18;
constexpr size_t NumberOfHeadsOffset = 0x1A;
constexpr size_t TotalSectorsOffset = 0x28;
constexpr size_t MftStartLcnOffset = 0x30;
constexpr size_t Mft2StartLcnOffset = 0x38;
constexpr size_t ClustersPerMftRecordOffset = 0x40;
constexpr size_t ClustersPerIndexRecordOffset = 0x44;
constexpr size_t VolumeSerialNumberOffset = 0x48;
// A clusters-per-record value at or above this is a negative power of two:
// the record holds 2^(256 - value) bytes.
constexpr uint32_t RecordSizeIsPowerOfTwo = 128;
constexpr uint32_t RecordSizeExponentBase = 256;

// The block buffer: the boot sector, the MFT's first record, then blocks of
// records. No record may be larger.
constexpr uint64_t BlockBufferSize = 0x40000;
// Records shorter than this are never fixed up.
constexpr uint64_t MinimumRecordSize = 16;
// Bytes of the record header up to its last field read, the record number.
constexpr uint64_t RecordHeaderSize = 0x30;

// MFT record ("FILE record") header.
constexpr uint32_t FileRecordMagic = 0x454C4946;  // "FILE"
constexpr size_t UsaOffsetOffset = 0x04;
constexpr size_t UsaCountOffset = 0x06;
constexpr size_t FirstAttributeOffset = 0x14;
constexpr size_t RecordFlagsOffset = 0x16;
constexpr size_t BytesInUseOffset = 0x18;
constexpr size_t BaseRecordOffset = 0x20;  // 48-bit inode number, then a sequence number
constexpr size_t RecordNumberOffset = 0x2C;
constexpr uint16_t RecordInUse = 0x0001;
constexpr uint16_t RecordIsDirectory = 0x0002;
// The update sequence protects the last word of every 512-byte block of a
// record, whatever the sector size.
constexpr uint64_t UpdateSequenceBlock = 512;

// Inodes of the volume's system files that the scanner knows by number.
constexpr uint64_t MftInode = 0;
constexpr uint64_t RootDirectoryInode = 5;

// Attribute header, offsets from the attribute's start.
constexpr size_t AttributeTypeOffset = 0x00;
constexpr size_t AttributeLengthOffset = 0x04;
constexpr size_t NonResidentFlagOffset = 0x08;
constexpr size_t NameLengthOffset = 0x09;
constexpr size_t NameOffsetOffset = 0x0A;
constexpr size_t InstanceOffset = 0x0E;
constexpr size_t ValueLengthOffset = 0x10;    // resident
constexpr size_t ValueOffsetOffset = 0x14;    // resident
constexpr size_t LowestVcnOffset = 0x10;      // non-resident
constexpr size_t RunListOffsetOffset = 0x20;  // non-resident
constexpr size_t DataSizeOffset = 0x30;       // non-resident
// Bytes of the header up to and including its last field read.
constexpr uint64_t ResidentHeaderSize = 0x16;
constexpr uint64_t NonResidentHeaderSize = 0x38;
// The type code and the length field: what must be there to step over an
// attribute.
constexpr uint64_t AttributeStepSize = 8;
// An attribute shorter than this cannot be stepped over without looping.
constexpr uint32_t MinimumAttributeLength = 3;
constexpr uint32_t EndOfAttributes = 0xFFFFFFFF;
// Instance value that selects every attribute.
constexpr uint32_t AllInstances = 0xFFFF;

// Attribute type codes.
constexpr uint32_t AttributeStandardInformation = 0x10;
constexpr uint32_t AttributeAttributeList = 0x20;
constexpr uint32_t AttributeFileName = 0x30;
constexpr uint32_t AttributeData = 0x80;
constexpr uint32_t AttributeIndexAllocation = 0xA0;
constexpr uint32_t AttributeBitmap = 0xB0;

// $STANDARD_INFORMATION value.
constexpr size_t CreationTimeOffset = 0x00;
constexpr size_t ChangeTimeOffset = 0x10;
constexpr size_t LastAccessTimeOffset = 0x18;
constexpr uint64_t StandardInformationSize = 0x20;

// $FILE_NAME value.
constexpr size_t ParentReferenceOffset = 0x00;  // 48-bit inode number
constexpr size_t FileNameLengthOffset = 0x40;
constexpr size_t FileNameSpaceOffset = 0x41;
constexpr size_t FileNameCharsOffset = 0x42;
constexpr uint8_t DosNameSpace = 2;

// $ATTRIBUTE_LIST entry.
constexpr size_t ListTypeOffset = 0x00;
constexpr size_t ListEntryLengthOffset = 0x04;
constexpr size_t ListNameLengthOffset = 0x06;
constexpr size_t ListNameOffsetOffset = 0x07;
constexpr size_t ListLowestVcnOffset = 0x08;
constexpr size_t ListReferenceOffset = 0x10;  // 48-bit inode number
constexpr size_t ListSequenceOffset = 0x16;
constexpr size_t ListInstanceOffset = 0x18;
constexpr uint64_t ListEntryFixedSize = 0x1A;

// Run list: a header byte with the byte counts of length (low nibble) and
// offset (high nibble), then the two numbers.
constexpr uint8_t RunLengthBytesMask = 0x0F;
constexpr int RunOffsetBytesShift = 4;
constexpr uint32_t MaxRunFieldBytes = 8;

// An attribute list value larger than this is not read.
constexpr uint64_t MaxRunListDataBytes = 0x7FFFFFFF;
// Attribute lists nested deeper than this are taken for a loop.
constexpr uint32_t MaxAttributeListDepth = 1000;
// Extension records read for one base record; a corrupt list whose entries
// lead back into lists would otherwise multiply the reads at every level.
constexpr uint32_t MaxExtensionReads = 16384;

}  // namespace NtfsLayout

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

namespace NtfsLayout {

// A 48-bit inode number: 32 bits, then 16 more (the sequence number after
// them is not part of it).
inline uint64_t LoadInodeReference(const uint8_t* Bytes) {
  return LoadLe32(Bytes) | (static_cast<uint64_t>(LoadLe16(Bytes + 4)) << 32);
}

}  // namespace NtfsLayout

