// On-disk structures of NTFS volumes: the boot sector, the header of an MFT
// record ("FILE record"), the attribute headers (resident and non-resident),
// the entries of $ATTRIBUTE_LIST and the values of $STANDARD_INFORMATION and
// $FILE_NAME, with the values they hold. The structs are packed and their
// sizes and field offsets checked here; they are read whole with LoadStruct
// (base/little_endian.h) where the bytes are known to be there, or field by
// field at offsetof where a damaged record may end early.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace NtfsLayout {

#pragma pack(push, 1)

struct BootSector {
  uint8_t Jump[3];
  char OemId[8];  // "NTFS    "
  uint16_t BytesPerSector;
  uint8_t SectorsPerCluster;
  uint16_t ReservedSectors;
  uint8_t Unused1[5];
  uint8_t MediaType;
  uint16_t Unused2;
  uint16_t SectorsPerTrack;
  uint16_t NumberOfHeads;
  uint32_t HiddenSectors;
  uint32_t Unused3;
  uint32_t Unused4;
  uint64_t TotalSectors;
  uint64_t MftStartLcn;
  uint64_t Mft2StartLcn;
  // A signed byte and three zero bytes each: below RecordSizeIsPowerOfTwo a
  // count of clusters, otherwise a negative power of two of bytes.
  uint32_t ClustersPerMftRecord;
  uint32_t ClustersPerIndexRecord;
  uint64_t VolumeSerialNumber;
  uint32_t Checksum;
  uint8_t BootCode[426];
  uint16_t Signature;
};

// A reference to an MFT record: a 48-bit record number and the sequence
// number the record had when the reference was made.
struct FileReference {
  uint32_t RecordLow;
  uint16_t RecordHigh;
  uint16_t Sequence;
};

struct FileRecordHeader {
  uint32_t Magic;  // FileRecordMagic
  uint16_t UpdateSequenceOffset;
  uint16_t UpdateSequenceCount;  // 1 + the 512-byte blocks of the record
  uint64_t LogFileSequenceNumber;
  uint16_t SequenceNumber;
  uint16_t LinkCount;
  uint16_t FirstAttributeOffset;
  uint16_t Flags;  // RecordInUse, RecordIsDirectory
  uint32_t BytesInUse;
  uint32_t BytesAllocated;
  FileReference BaseRecord;  // zero in a base record
  uint16_t NextAttributeInstance;
  uint16_t Reserved;
  uint32_t RecordNumber;
};

// The start of every attribute.
struct AttributeHeader {
  uint32_t Type;    // AttributeType, or EndOfAttributes
  uint32_t Length;  // of the whole attribute, header, name and value
  uint8_t NonResident;
  uint8_t NameLength;  // UTF-16 units
  uint16_t NameOffset;
  uint16_t Flags;
  uint16_t Instance;
};

struct ResidentAttributeHeader {
  AttributeHeader Header;
  uint32_t ValueLength;
  uint16_t ValueOffset;
  uint8_t ResidentFlags;
  uint8_t Reserved;
};

struct NonResidentAttributeHeader {
  AttributeHeader Header;
  uint64_t LowestVcn;
  uint64_t HighestVcn;
  uint16_t RunListOffset;
  uint8_t CompressionUnit;
  uint8_t Reserved[5];
  uint64_t AllocatedSize;
  uint64_t DataSize;
  uint64_t InitializedSize;
};

// One entry of an $ATTRIBUTE_LIST value; the name follows at NameOffset.
struct AttributeListEntry {
  uint32_t Type;
  uint16_t Length;
  uint8_t NameLength;
  uint8_t NameOffset;
  uint64_t LowestVcn;
  FileReference Record;  // the record that holds the attribute
  uint16_t Instance;
};

struct StandardInformation {
  uint64_t CreationTime;
  uint64_t LastWriteTime;
  uint64_t MftChangeTime;
  uint64_t LastAccessTime;
  uint32_t FileAttributes;
  uint32_t MaximumVersions;
  uint32_t VersionNumber;
  uint32_t ClassId;
};

// The fixed part of a $FILE_NAME value; NameLength UTF-16 units follow it.
struct FileNameAttribute {
  FileReference ParentDirectory;
  uint64_t CreationTime;
  uint64_t LastWriteTime;
  uint64_t MftChangeTime;
  uint64_t LastAccessTime;
  uint64_t AllocatedSize;
  uint64_t DataSize;
  uint32_t FileAttributes;
  uint32_t ReparseTag;
  uint8_t NameLength;
  uint8_t NameSpace;  // NameSpacePosix ... NameSpaceWin32AndDos
};

#pragma pack(pop)

static_assert(sizeof(BootSector) == 512);
static_assert(offsetof(BootSector, OemId) == 0x03);
static_assert(offsetof(BootSector, BytesPerSector) == 0x0B);
static_assert(offsetof(BootSector, MediaType) == 0x15);
static_assert(offsetof(BootSector, SectorsPerTrack) == 0x18);
static_assert(offsetof(BootSector, TotalSectors) == 0x28);
static_assert(offsetof(BootSector, MftStartLcn) == 0x30);
static_assert(offsetof(BootSector, ClustersPerMftRecord) == 0x40);
static_assert(offsetof(BootSector, VolumeSerialNumber) == 0x48);
static_assert(offsetof(BootSector, Signature) == 0x1FE);
static_assert(sizeof(FileReference) == 8);
static_assert(sizeof(FileRecordHeader) == 0x30);
static_assert(offsetof(FileRecordHeader, FirstAttributeOffset) == 0x14);
static_assert(offsetof(FileRecordHeader, Flags) == 0x16);
static_assert(offsetof(FileRecordHeader, BytesInUse) == 0x18);
static_assert(offsetof(FileRecordHeader, BaseRecord) == 0x20);
static_assert(offsetof(FileRecordHeader, RecordNumber) == 0x2C);
static_assert(sizeof(AttributeHeader) == 0x10);
static_assert(offsetof(AttributeHeader, NonResident) == 0x08);
static_assert(offsetof(AttributeHeader, NameOffset) == 0x0A);
static_assert(offsetof(AttributeHeader, Instance) == 0x0E);
static_assert(sizeof(ResidentAttributeHeader) == 0x18);
static_assert(offsetof(ResidentAttributeHeader, ValueOffset) == 0x14);
static_assert(sizeof(NonResidentAttributeHeader) == 0x40);
static_assert(offsetof(NonResidentAttributeHeader, RunListOffset) == 0x20);
static_assert(offsetof(NonResidentAttributeHeader, AllocatedSize) == 0x28);
static_assert(offsetof(NonResidentAttributeHeader, DataSize) == 0x30);
static_assert(sizeof(AttributeListEntry) == 0x1A);
static_assert(offsetof(AttributeListEntry, Record) == 0x10);
static_assert(offsetof(AttributeListEntry, Instance) == 0x18);
static_assert(sizeof(StandardInformation) == 0x30);
static_assert(offsetof(StandardInformation, LastAccessTime) == 0x18);
static_assert(sizeof(FileNameAttribute) == 0x42);
static_assert(offsetof(FileNameAttribute, NameLength) == 0x40);

// The 48-bit record number of a reference.
constexpr uint64_t RecordOf(const FileReference& Reference) {
  return Reference.RecordLow | (static_cast<uint64_t>(Reference.RecordHigh) << 32);
}

// -- Boot sector -----------------------------------------------------------

constexpr size_t BootSectorSize = sizeof(BootSector);
constexpr char OemId[] = "NTFS    ";
static_assert(sizeof(OemId) == sizeof(BootSector::OemId) + 1);
constexpr uint32_t RecordSizeIsPowerOfTwo = 128;
constexpr uint32_t RecordSizeExponentBase = 256;  // the record holds 2^(256 - value) bytes

// -- MFT records -----------------------------------------------------------

constexpr uint32_t FileRecordMagic = 0x454C4946;  // "FILE"
constexpr uint16_t RecordInUse = 0x0001;
constexpr uint16_t RecordIsDirectory = 0x0002;
// The update sequence protects the last word of every 512-byte block of a
// record, whatever the sector size.
constexpr uint64_t UpdateSequenceBlock = 512;

// Records of the system files known by number.
constexpr uint64_t MftRecord = 0;
constexpr uint64_t RootDirectoryRecord = 5;

// -- Attributes ------------------------------------------------------------

constexpr uint32_t EndOfAttributes = 0xFFFFFFFF;

namespace AttributeType {
constexpr uint32_t StandardInformation = 0x10;
constexpr uint32_t AttributeList = 0x20;
constexpr uint32_t FileName = 0x30;
constexpr uint32_t ObjectId = 0x40;
constexpr uint32_t SecurityDescriptor = 0x50;
constexpr uint32_t VolumeName = 0x60;
constexpr uint32_t VolumeInformation = 0x70;
constexpr uint32_t Data = 0x80;
constexpr uint32_t IndexRoot = 0x90;
constexpr uint32_t IndexAllocation = 0xA0;
constexpr uint32_t Bitmap = 0xB0;
constexpr uint32_t ReparsePoint = 0xC0;
constexpr uint32_t EaInformation = 0xD0;
constexpr uint32_t Ea = 0xE0;
constexpr uint32_t PropertySet = 0xF0;
constexpr uint32_t LoggedUtilityStream = 0x100;
}  // namespace AttributeType

// The names Windows gives the types, as in "notes.txt:summary:$DATA".
struct NamedAttributeType {
  uint32_t Type;
  std::wstring_view Name;
};
constexpr std::array<NamedAttributeType, 16> AttributeTypeNames = {{
    {AttributeType::StandardInformation, L"$STANDARD_INFORMATION"},
    {AttributeType::AttributeList, L"$ATTRIBUTE_LIST"},
    {AttributeType::FileName, L"$FILE_NAME"},
    {AttributeType::ObjectId, L"$OBJECT_ID"},
    {AttributeType::SecurityDescriptor, L"$SECURITY_DESCRIPTOR"},
    {AttributeType::VolumeName, L"$VOLUME_NAME"},
    {AttributeType::VolumeInformation, L"$VOLUME_INFORMATION"},
    {AttributeType::Data, L"$DATA"},
    {AttributeType::IndexRoot, L"$INDEX_ROOT"},
    {AttributeType::IndexAllocation, L"$INDEX_ALLOCATION"},
    {AttributeType::Bitmap, L"$BITMAP"},
    {AttributeType::ReparsePoint, L"$REPARSE_POINT"},
    {AttributeType::EaInformation, L"$EA_INFORMATION"},
    {AttributeType::Ea, L"$EA"},
    {AttributeType::PropertySet, L"$PROPERTY_SET"},
    {AttributeType::LoggedUtilityStream, L"$LOGGED_UTILITY_STREAM"},
}};

// The name of the index of a directory's file names.
constexpr wchar_t DirectoryIndexName[] = L"$I30";

// $FILE_NAME name spaces.
constexpr uint8_t NameSpacePosix = 0;
constexpr uint8_t NameSpaceWin32 = 1;
constexpr uint8_t NameSpaceDos = 2;  // an 8.3 name beside a long one
constexpr uint8_t NameSpaceWin32AndDos = 3;

// -- Run lists -------------------------------------------------------------

// A header byte with the byte counts of the length (low nibble) and the
// signed LCN offset (high nibble), then the two numbers; a zero byte ends
// the list. A run without offset bytes is a hole.
constexpr uint8_t RunLengthBytesMask = 0x0F;
constexpr int RunOffsetBytesShift = 4;
constexpr uint32_t MaxRunFieldBytes = 8;

}  // namespace NtfsLayout
