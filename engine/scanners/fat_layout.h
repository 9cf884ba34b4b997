// On-disk layout of FAT volumes and the helpers the FAT scanner's files
// share: little-endian loads, message levels and texts, volume reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/korvane_engine.h"
#include "engine/scanners/volume_read.h"

namespace FatLayout {

// Boot sector, the first sector of the volume.
constexpr size_t BootSectorSize = 512;
constexpr size_t JumpOffset = 0x000;
constexpr size_t JumpNopOffset = 0x002;
constexpr size_t OemNameOffset = 0x003;
constexpr size_t OemNameWidth = 8;
constexpr size_t BytesPerSectorOffset = 0x00B;
constexpr size_t SectorsPerClusterOffset = 0x00D;
constexpr size_t ReservedSectorsOffset = 0x00E;
constexpr size_t NumberFatsOffset = 0x010;
constexpr size_t RootEntriesCountOffset = 0x011;
constexpr size_t TotalSectors16Offset = 0x013;
constexpr size_t MediaTypeOffset = 0x015;
constexpr size_t FatSize16Offset = 0x016;
constexpr size_t SectorsPerTrackOffset = 0x018;
constexpr size_t NumberOfHeadsOffset = 0x01A;
constexpr size_t HiddenSectorsOffset = 0x01C;
constexpr size_t TotalSectors32Offset = 0x020;
// Extended boot record of FAT12 and FAT16.
constexpr size_t Fat16DriveNumberOffset = 0x024;
constexpr size_t Fat16BootSignatureOffset = 0x026;
constexpr size_t Fat16VolumeIdOffset = 0x027;
constexpr size_t Fat16VolumeLabelOffset = 0x02B;
constexpr size_t Fat16FileSystemTypeOffset = 0x036;
// Extended boot record of FAT32.
constexpr size_t Fat32FatSizeOffset = 0x024;
constexpr size_t Fat32ExtFlagsOffset = 0x028;
constexpr size_t Fat32VersionOffset = 0x02A;
constexpr size_t Fat32RootClusterOffset = 0x02C;
constexpr size_t Fat32FsInfoOffset = 0x030;
constexpr size_t Fat32BackupBootOffset = 0x032;
constexpr size_t Fat32DriveNumberOffset = 0x040;
constexpr size_t Fat32BootSignatureOffset = 0x042;
constexpr size_t Fat32VolumeIdOffset = 0x043;
constexpr size_t Fat32VolumeLabelOffset = 0x047;
constexpr size_t Fat32FileSystemTypeOffset = 0x052;
constexpr size_t VolumeLabelWidth = 11;
constexpr size_t FileSystemTypeWidth = 8;
constexpr size_t SignatureOffset = 0x1FE;

constexpr uint16_t BootSignature = 0xAA55;
constexpr uint8_t JumpShort = 0xEB;  // followed by a displacement and a NOP
constexpr uint8_t JumpNop = 0x90;
constexpr uint8_t JumpNear = 0xE9;

// The FAT type follows from the number of data clusters alone.
constexpr uint64_t Fat12ClusterLimit = 4085;   // below: FAT12
constexpr uint64_t Fat16ClusterLimit = 65525;  // below: FAT16, otherwise FAT32
// FAT32 entries hold 28-bit cluster numbers; more data clusters than this
// cannot be addressed.
constexpr uint64_t Fat32MaxClusters = 0x0FFFFFF5;

// First cluster of the data area; cluster numbers below it are never data.
constexpr uint64_t FirstDataCluster = 2;
constexpr uint64_t Fat12EndOfChain = 0xFF8;
constexpr uint64_t Fat16EndOfChain = 0xFFF8;
constexpr uint64_t Fat32EndOfChain = 0x0FFFFFF8;
constexpr uint32_t Fat12EntryMask = 0x0FFF;
constexpr uint32_t Fat32EntryMask = 0x0FFFFFFF;
constexpr int Fat12OddShift = 4;

// Directory entry, 32 bytes.
constexpr size_t DirEntrySize = 32;
constexpr size_t DirNameOffset = 0x00;
constexpr size_t DirNameWidth = 8;
constexpr size_t DirExtensionOffset = 0x08;
constexpr size_t DirExtensionWidth = 3;
constexpr size_t DirShortNameWidth = DirNameWidth + DirExtensionWidth;
constexpr size_t DirAttributesOffset = 0x0B;
constexpr size_t DirCreationTenthsOffset = 0x0D;  // 10 ms units, 0 to 199
constexpr size_t DirCreationTimeOffset = 0x0E;
constexpr size_t DirCreationDateOffset = 0x10;
constexpr size_t DirLastAccessDateOffset = 0x12;
constexpr size_t DirClusterHighOffset = 0x14;  // FAT32 only
constexpr size_t DirWriteTimeOffset = 0x16;
constexpr size_t DirWriteDateOffset = 0x18;
constexpr size_t DirClusterLowOffset = 0x1A;
constexpr size_t DirFileSizeOffset = 0x1C;

constexpr uint8_t DeletedEntryMarker = 0xE5;
constexpr uint8_t EndOfDirectoryMarker = 0x00;
constexpr uint8_t EscapedE5Marker = 0x05;  // a name whose first byte is 0xE5
constexpr uint8_t NamePadding = ' ';

constexpr uint8_t AttributeVolumeId = 0x08;
constexpr uint8_t AttributeDirectory = 0x10;
constexpr uint8_t AttributeKindMask = AttributeVolumeId | AttributeDirectory;
constexpr uint8_t AttributeLongNameMask = 0x3F;
constexpr uint8_t AttributeLongName = 0x0F;

// Long-name entry, 32 bytes: 13 UTF-16 characters in three pieces.
constexpr size_t LongSequenceOffset = 0x00;
constexpr size_t LongChecksumOffset = 0x0D;
constexpr uint8_t LongPartNumberMask = 0x3F;
constexpr uint8_t LongLastPartFlag = 0x40;  // on the part stored first
constexpr size_t LongCharsPerPart = 13;
constexpr size_t LongMaxParts = 63;
constexpr size_t LongNameBufferChars = LongMaxParts * LongCharsPerPart + 1;
struct CharacterRun {
  size_t Offset;
  size_t Count;
};
constexpr CharacterRun LongNameRuns[] = {{0x01, 5}, {0x0E, 6}, {0x1C, 2}};

}  // namespace FatLayout

// Message levels of the scanner's reports.
namespace FatLevel {
constexpr int32_t Notice = 0;   // the FAT type, long names out of sync
constexpr int32_t Warning = 2;  // boot sector details, errors, corrupt structures
constexpr int32_t Trace = 6;    // every directory entry and read
}  // namespace FatLevel

// Texts reported from more than one place.
namespace FatText {
constexpr const wchar_t* NoMemory = L"Error: malloc() returned NULL.";
constexpr const wchar_t* ReadError = L"Error: %s";
constexpr const wchar_t* InfiniteLoop =
    L"Infinite loop in FAT detected, perhaps the disk is corrupted.";
}  // namespace FatText


