// The attributes of an MFT record: their headers checked against the record,
// the names, times and sizes of the resident ones, the runs of the
// non-resident ones, and the attribute lists followed after all the others.
#include <cstdlib>
#include <memory>
#include <string>

#include "base/utf.h"
#include "engine/engine_internal.h"
#include "engine/scanners/ntfs_internal.h"
#include "engine/scanners/ntfs_scanner.h"

using namespace NtfsLayout;
using namespace NtfsScanner;

namespace {

// The header fields of one attribute, all checked to lie inside it.
struct Attribute {
  const uint8_t* Base;
  uint32_t Length;
  uint32_t Type;
  bool NonResident;
  uint32_t Instance;
  const uint8_t* Name;  // NameLength UTF-16 characters
  uint32_t NameLength;
};

enum class AttributeCheck { Valid, End, Broken };

void ReportBrokenAttribute(EngineContext* Data, const InodeInfo& Info, const wchar_t* Text,
                           const uint8_t* Attributes, uint64_t Length, uint64_t Position,
                           uint32_t AttributeLength) {
  Report(Data, NtfsLevel::Warning, nullptr, Text, Info.Inode);
  Report(Data, NtfsLevel::Warning, nullptr,
         L"  BufLength=%I64u, AttributeOffset=%lu, AttributeLength=%u(%X)", Length,
         static_cast<uint32_t>(Position), AttributeLength, AttributeLength);
  ShowHex(Data, Attributes, Length);
}

// Checks the attribute at Position of Length bytes of attributes and reads
// its header. End at the end marker; Broken (reported) when the attribute
// does not fit in the data, or its header and name do not fit in it.
AttributeCheck ReadAttribute(EngineContext* Data, const InodeInfo& Info, const uint8_t* Attributes,
                             uint64_t Length, uint64_t Position, Attribute& Found) {
  const uint8_t* base = Attributes + Position;
  uint64_t room = Length - Position;
  if (room >= 4 && LoadLe32(base + offsetof(AttributeHeader, Type)) == EndOfAttributes)
    return AttributeCheck::End;
  // A header cut off before its length field shows the length as 0.
  uint32_t length =
      room >= AttributeStepSize ? LoadLe32(base + offsetof(AttributeHeader, Length)) : 0;
  if (room < AttributeStepSize || length < MinimumAttributeLength || length > room) {
    ReportBrokenAttribute(Data, Info,
                          L"Error: attribute in Inode %I64u is bigger than the data, the MFT may "
                          L"be corrupt.",
                          Attributes, Length, Position, length);
    return AttributeCheck::Broken;
  }
  constexpr size_t flagAt = offsetof(AttributeHeader, NonResident);
  constexpr size_t nameLengthAt = offsetof(AttributeHeader, NameLength);
  bool nonResident = length > flagAt && base[flagAt] != 0;
  uint64_t headerSize = nonResident ? NonResidentHeaderSize : ResidentHeaderSize;
  uint32_t nameLength = length > nameLengthAt ? base[nameLengthAt] : 0;
  uint64_t nameOffset =
      length >= headerSize ? LoadLe16(base + offsetof(AttributeHeader, NameOffset)) : 0;
  if (length < headerSize || (nameLength > 0 && nameOffset + 2 * nameLength > length)) {
    ReportBrokenAttribute(Data, Info,
                          L"Error: attribute in Inode %I64u does not hold its header and name, "
                          L"the MFT may be corrupt.",
                          Attributes, Length, Position, length);
    return AttributeCheck::Broken;
  }
  Found = {base,
           length,
           LoadLe32(base + offsetof(AttributeHeader, Type)),
           nonResident,
           LoadLe16(base + offsetof(AttributeHeader, Instance)),
           base + nameOffset,
           nameLength};
  return AttributeCheck::Valid;
}

// The value of a resident attribute; false (reported) when it does not lie
// inside the attribute or is shorter than MinimumLength.
bool ResidentValue(EngineContext* Data, const InodeInfo& Info, const Attribute& Source,
                   uint64_t MinimumLength, const uint8_t*& Value, uint64_t& ValueLength) {
  uint64_t offset = LoadLe16(Source.Base + offsetof(ResidentAttributeHeader, ValueOffset));
  ValueLength = LoadLe32(Source.Base + offsetof(ResidentAttributeHeader, ValueLength));
  if (offset <= Source.Length && ValueLength <= Source.Length - offset &&
      ValueLength >= MinimumLength) {
    Value = Source.Base + offset;
    return true;
  }
  Report(Data, NtfsLevel::Warning, nullptr,
         L"Error: the value of attribute %u in Inode %I64u lies outside the attribute, the MFT may "
         L"be corrupt.",
         Source.Instance, Info.Inode);
  return false;
}

// The run list of a non-resident attribute; empty when its offset lies
// beyond the attribute, which the run-list decoder reports as corrupt.
void RunListOf(const Attribute& Source, const uint8_t*& RunList, uint64_t& RunListLength) {
  uint64_t offset = LoadLe16(Source.Base + offsetof(NonResidentAttributeHeader, RunListOffset));
  if (offset > Source.Length) offset = Source.Length;
  RunList = Source.Base + offset;
  RunListLength = Source.Length - offset;
}

// A copy of Count UTF-16LE units in the arena. A name without surrogates,
// as nearly every one is, is copied unit by unit straight into the string it
// is kept in; one with surrogates goes through the general decoder (the
// block already taken is left to the arena).
wchar_t* DecodeName(ItemArena& Arena, const uint8_t* Units, uint64_t Count) {
  auto* name = static_cast<wchar_t*>(Arena.Allocate((Count + 1) * sizeof(wchar_t)));
  if (name == nullptr) return nullptr;
  for (uint64_t i = 0; i < Count; i++) {
    const uint32_t unit = Units[2 * i] | (Units[2 * i + 1] << 8);
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      const std::wstring decoded = WideFromUtf16Le(Units, Count);
      return Arena.CopyString(decoded.data(), decoded.size());
    }
    name[i] = static_cast<wchar_t>(unit);
  }
  name[Count] = 0;
  return name;
}

// Takes the parent reference and the name of a $FILE_NAME value. The first
// name of each kind (DOS 8.3 or long) is kept; the last parent wins.
void TakeFileName(EngineContext* Data, InodeInfo& Info, const Attribute& Source) {
  const uint8_t* value = nullptr;
  uint64_t valueLength = 0;
  constexpr uint64_t charsAt = sizeof(FileNameAttribute);
  if (!ResidentValue(Data, Info, Source, charsAt, value, valueLength)) return;
  const FileNameAttribute fileName = LoadStruct<FileNameAttribute>(value);
  Info.ParentInode = RecordOf(fileName.ParentDirectory);
  uint64_t count = fileName.NameLength;
  if (count == 0) return;
  if (charsAt + 2 * count > valueLength) {
    Report(Data, NtfsLevel::Warning, nullptr,
           L"Error: the value of attribute %u in Inode %I64u lies outside the attribute, the MFT "
           L"may be corrupt.",
           Source.Instance, Info.Inode);
    return;
  }
  bool dos = fileName.NameSpace == NameSpaceDos;
  wchar_t*& target = dos ? Info.ShortFilename : Info.LongFilename;
  if (target != nullptr) return;
  target = Info.Arena != nullptr ? DecodeName(*Info.Arena, value + charsAt, count) : nullptr;
  if (target == nullptr) {
    ReportNoMemory(Data);
    return;
  }
  Report(Data, NtfsLevel::Trace, nullptr,
         dos ? L"    Short filename = '%s'" : L"    Long filename = '%s'", target);
}

void TakeStandardInformation(EngineContext* Data, InodeInfo& Info, const Attribute& Source) {
  const uint8_t* value = nullptr;
  uint64_t valueLength = 0;
  if (!ResidentValue(Data, Info, Source, StandardInformationSize, value, valueLength)) return;
  Info.CreationTime = LoadLe64(value + offsetof(StandardInformation, CreationTime));
  Info.ChangeTime = LoadLe64(value + offsetof(StandardInformation, MftChangeTime));
  Info.LastAccessTime = LoadLe64(value + offsetof(StandardInformation, LastAccessTime));
}

void TakeResident(EngineContext* Data, InodeInfo& Info, const Attribute& Source) {
  if (Source.Type == AttributeType::FileName) TakeFileName(Data, Info, Source);
  if (Source.Type == AttributeType::StandardInformation)
    TakeStandardInformation(Data, Info, Source);
  if (Source.Type == AttributeType::Data)
    Info.Bytes = LoadLe32(Source.Base + offsetof(ResidentAttributeHeader, ValueLength));
}

// Adds the runs of a non-resident attribute to its stream. For inode 0 the
// first $DATA and $BITMAP streams are the MFT's own extents.
void TakeNonResident(EngineContext* Data, InodeInfo& Info, const Attribute& Source) {
  uint64_t dataSize = LoadLe64(Source.Base + offsetof(NonResidentAttributeHeader, DataSize));
  if (Source.Type == AttributeType::Data && Info.Bytes == 0) Info.Bytes = dataSize;
  std::wstring name = WideFromUtf16Le(Source.Name, Source.NameLength);
  const uint8_t* runList = nullptr;
  uint64_t runListLength = 0;
  RunListOf(Source, runList, runListLength);
  AddRunList(name.c_str(), Data, Info, Source.Type, runList, runListLength,
             LoadLe64(Source.Base + offsetof(NonResidentAttributeHeader, LowestVcn)), dataSize);
  if (Info.Inode != MftRecord) return;
  NtfsStream* stream = FindStream(Info, Source.Type, name.c_str());
  if (stream == nullptr) return;
  if (Source.Type == AttributeType::Data && Info.MftDataExtents == nullptr) {
    Info.MftDataExtents = stream->Fragments;
    Info.MftDataBytes = dataSize;
  }
  if (Source.Type == AttributeType::Bitmap && Info.MftBitmapExtents == nullptr) {
    Info.MftBitmapExtents = stream->Fragments;
    Info.MftBitmapBytes = dataSize;
  }
}

// Every attribute but the attribute lists, or only the one with the given
// instance number. False when an attribute does not fit.
bool TakeAttributes(EngineContext* Data, InodeInfo& Info, const uint8_t* Attributes,
                    uint64_t Length, uint32_t Instance) {
  for (uint64_t position = 0; position < Length;) {
    Attribute found{};
    AttributeCheck check = ReadAttribute(Data, Info, Attributes, Length, position, found);
    if (check == AttributeCheck::End) return true;
    if (check == AttributeCheck::Broken) return false;
    position += found.Length;
    if (found.Type == AttributeType::AttributeList) continue;
    if (Instance != AllInstances && found.Instance != Instance) continue;
    Report(Data, NtfsLevel::Trace, nullptr, L"  Attribute %u: %s", found.Instance,
           AttributeTypeName(found.Type));
    if (found.NonResident)
      TakeNonResident(Data, Info, found);
    else
      TakeResident(Data, Info, found);
  }
  return true;
}

void FollowAttributeList(EngineContext* Data, const NtfsGeometry& Geometry, InodeInfo& Info,
                         const Attribute& List, uint32_t Depth) {
  Report(Data, NtfsLevel::Trace, nullptr, L"  Attribute %u: %s", List.Instance,
         AttributeTypeName(List.Type));
  if (!List.NonResident) {
    const uint8_t* value = nullptr;
    uint64_t valueLength = 0;
    if (ResidentValue(Data, Info, List, 0, value, valueLength))
      WalkAttributeList(Data, value, Geometry, Info, valueLength, Depth);
    return;
  }
  uint64_t dataSize = LoadLe64(List.Base + offsetof(NonResidentAttributeHeader, DataSize));
  const uint8_t* runList = nullptr;
  uint64_t runListLength = 0;
  RunListOf(List, runList, runListLength);
  std::unique_ptr<uint8_t[]> value =
      ReadRunListData(Data, Geometry, runList, runListLength, dataSize);
  if (value != nullptr) WalkAttributeList(Data, value.get(), Geometry, Info, dataSize, Depth);
}

// The attribute lists, after every other attribute. The first pass has
// checked every attribute up to the end marker.
void FollowAttributeLists(EngineContext* Data, const NtfsGeometry& Geometry, InodeInfo& Info,
                          const uint8_t* Attributes, uint64_t Length, uint32_t Depth) {
  for (uint64_t position = 0; position < Length;) {
    Attribute found{};
    if (ReadAttribute(Data, Info, Attributes, Length, position, found) != AttributeCheck::Valid)
      return;
    position += found.Length;
    if (found.Type == AttributeType::AttributeList)
      FollowAttributeList(Data, Geometry, Info, found, Depth);
  }
}

}  // namespace

int32_t WalkAttributes(EngineContext* Data, const NtfsGeometry& Geometry, InodeInfo& Info,
                       const uint8_t* Attributes, uint64_t Length, uint32_t Instance,
                       uint32_t Depth) {
  if (Attributes == nullptr) return 0;
  if (!TakeAttributes(Data, Info, Attributes, Length, Instance)) return 0;
  FollowAttributeLists(Data, Geometry, Info, Attributes, Length, Depth);
  return 1;
}
