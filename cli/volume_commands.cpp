#include "cli/volume_commands.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <utility>
#include <vector>

#include "base/win_errors.h"
#include "cli/exit_codes.h"
#include "cli/json_output.h"
#include "cli/targets.h"
#include "frontend/escape_text.h"
#include "platform/linux/partitions.h"
#include "platform/linux/program_folder.h"
#include "platform/linux/volume_settings.h"

namespace {

const char* const Program = "korvane-cli";

const char* DriveTypeName(DriveType type) {
  switch (type) {
    case DriveType::Fixed: return "fixed";
    case DriveType::Removable: return "removable";
    case DriveType::Remote: return "remote";
    case DriveType::CdRom: return "cdrom";
    case DriveType::RamDisk: return "ramdisk";
    default: return "unknown";
  }
}

const char* KindName(SourceKind kind) {
  switch (kind) {
    case SourceKind::ImageFile: return "image";
    case SourceKind::BlockDevice: return "device";
    default: return "folder";
  }
}

// One line of the list: a volume of the table, or a letter kept for a
// source that is not in it.
struct DriveLine {
  wchar_t Letter = 0;
  std::string Source, FileSystem, Label;
  const char* Type = "unknown";
  const char* Kind = "unknown";
  // writable, readonly, needs-check (not put away cleanly), damaged,
  // unreadable (no volume Korvane reads); for a kept letter missing (the
  // source is gone) or unused (it is there but serves no volume, such as a
  // card that now holds another file system); duplicate for a further letter
  // of a source kept under several letters.
  const char* State = "readonly";
  uint64_t Size = 0, Free = 0;
  uint32_t Partition = 0;  // N of a source "PATH:N"
  uint64_t Offset = 0;     // where that partition lies in PATH
  // The other letters that keep the same source: the one serving it for a
  // duplicate letter, the duplicate letters for the one serving it.
  std::vector<wchar_t> AlsoKeptAs;
};

// A partition of a disk in the table that holds no volume Korvane serves.
struct OtherPartition {
  std::string Source;  // "PATH:N"
  DiskPartition Partition;
};

DriveLine Describe(LinuxPlatform& platform, const DriveEntry& entry) {
  DriveLine line{
      entry.Letter,        entry.Source, entry.FileSystem, entry.Label, DriveTypeName(entry.Type),
      KindName(entry.Kind)};
  line.Partition = entry.Partition;
  line.Offset = entry.PartitionOffset;
  std::wstring root{entry.Letter, L':', L'\\'};
  platform.GetDiskFreeSpace(root, line.Size, line.Free);
  uint32_t flags = 0;
  const bool writable = entry.Kind != SourceKind::MountedDirectory &&
                        platform.GetVolumeInformation(entry.DeviceName, flags) == 0 &&
                        (flags & FileReadOnlyVolume) == 0;
  line.State = writable ? "writable" : "readonly";
  switch (platform.VolumeStatusOf(entry.Letter).Condition) {
    case VolumeCondition::NeedsCheck: line.State = "needs-check"; break;
    case VolumeCondition::Damaged: line.State = "damaged"; break;
    case VolumeCondition::Unreadable: line.State = "unreadable"; break;
    default: break;
  }
  return line;
}

DriveLine DescribeKept(wchar_t letter, const std::string& source) {
  DriveLine line;
  line.Letter = letter;
  line.Source = source;
  struct stat info {};
  if (stat(source.c_str(), &info) != 0) {
    line.State = "missing";
    return line;
  }
  line.State = "unused";
  line.Kind = S_ISBLK(info.st_mode) ? "device" : S_ISDIR(info.st_mode) ? "folder" : "image";
  return line;
}

std::string LetterText(wchar_t letter) { return {static_cast<char>(letter), ':'}; }

std::string LetterList(const std::vector<wchar_t>& letters) {
  std::string text;
  for (const wchar_t letter : letters) text += (text.empty() ? "" : ", ") + LetterText(letter);
  return text;
}

std::string LineJson(const DriveLine& line) {
  std::string also;
  for (const wchar_t letter : line.AlsoKeptAs)
    also += (also.empty() ? "" : ",") + JsonString(LetterText(letter));
  const std::string missing = std::string(line.State) == "missing" ? "true" : "false";
  const std::string writable = std::string(line.State) == "writable" ? "true" : "false";
  return "{\"letter\":" + JsonString(std::string{static_cast<char>(line.Letter), ':'}) +
         ",\"source\":" + JsonString(line.Source) + ",\"label\":" + JsonString(line.Label) +
         ",\"file_system\":" + JsonString(line.FileSystem) +
         ",\"size\":" + std::to_string(line.Size) + ",\"free\":" + std::to_string(line.Free) +
         ",\"type\":" + JsonString(line.Type) + ",\"kind\":" + JsonString(line.Kind) +
         ",\"writable\":" + writable + ",\"state\":" + JsonString(line.State) +
         ",\"missing\":" + missing + ",\"also_kept_as\":[" + also + "]" +
         ",\"partition\":" + std::to_string(line.Partition) +
         ",\"offset\":" + std::to_string(line.Offset) + "}";
}

std::string OtherJson(const OtherPartition& other) {
  const DiskPartition& partition = other.Partition;
  return "{\"source\":" + JsonString(other.Source) +
         ",\"partition\":" + std::to_string(partition.Number) +
         ",\"offset\":" + std::to_string(partition.Offset) +
         ",\"size\":" + std::to_string(partition.Length) +
         ",\"type\":" + JsonString(partition.Type) +
         ",\"type_name\":" + JsonString(partition.TypeName) +
         ",\"file_system\":" + JsonString(partition.FileSystem) +
         ",\"description\":" + JsonString(DescribePartition(partition)) + "}";
}

std::string OtherText(const OtherPartition& other) {
  const DiskPartition& partition = other.Partition;
  char text[128];
  std::snprintf(text, sizeof text, "-:  %-6s %-9s %-8s %12llu %12s  %-8s ",
                partition.FileSystem.empty() ? "-" : partition.FileSystem.c_str(), "partition",
                "unsupported", static_cast<unsigned long long>(partition.Length), "-",
                EscapeControlsUtf8(partition.Label).c_str());
  // The names come from the disk: shown whole and escaped, never cut.
  return text + EscapeControlsUtf8(other.Source) + " (" +
         EscapeControlsUtf8(DescribePartition(partition)) + ")\n";
}

// The partitions of the disks behind the table's partition volumes that
// hold none: listed as present, with their type, but not served.
std::vector<OtherPartition> OtherPartitions(const DriveTable& table) {
  std::vector<std::string> disks;
  for (const DriveEntry& entry : table.Entries()) {
    std::string disk;
    uint32_t number = 0;
    if (entry.Partition != 0 && SplitPartitionSource(entry.Source, disk, number) &&
        std::find(disks.begin(), disks.end(), disk) == disks.end())
      disks.push_back(disk);
  }
  std::vector<OtherPartition> others;
  for (const std::string& disk : disks) {
    PartitionLayout layout;
    if (ReadPartitionLayout(disk, layout) != WinError::Success) continue;
    for (const DiskPartition& partition : layout.Partitions) {
      const std::string source = PartitionSourceName(disk, partition.Number);
      if (table.FindBySource(source) == nullptr && !partition.Container)
        others.push_back({source, partition});
    }
  }
  return others;
}

std::string LineText(const DriveLine& line) {
  char text[160];
  std::snprintf(text, sizeof text, "%c:  %-6s %-9s %-8s %12llu %12llu  %-8s ",
                static_cast<char>(line.Letter), line.FileSystem.c_str(), line.Type, line.State,
                static_cast<unsigned long long>(line.Size),
                static_cast<unsigned long long>(line.Free),
                EscapeControlsUtf8(line.Label).c_str());
  std::string out = text + EscapeControlsUtf8(line.Source) + "\n";
  if (!line.AlsoKeptAs.empty()) {
    out.pop_back();
    out += std::string(line.State) == "duplicate"
               ? "  (duplicate of " + LetterList(line.AlsoKeptAs) +
                     "; one image kept twice: remove one of the letters)\n"
               : "  (also kept as " + LetterList(line.AlsoKeptAs) + ")\n";
  }
  return out;
}

std::vector<DriveLine> TableLines(LinuxPlatform& platform) {
  std::vector<DriveLine> lines;
  const DriveTable& table = platform.Drives();
  for (wchar_t letter = FirstDriveLetter; letter <= LastDriveLetter; letter++) {
    if (const DriveEntry* entry = table.FindByLetter(letter))
      lines.push_back(Describe(platform, *entry));
    else if (const auto kept = table.Remembered().find(letter); kept != table.Remembered().end())
      lines.push_back(DescribeKept(letter, kept->second));
    else if (const auto twice = table.Duplicates().find(letter); twice != table.Duplicates().end())
      lines.push_back(DescribeKept(letter, twice->second));
    else
      continue;
    DriveLine& line = lines.back();
    const bool duplicate = table.Duplicates().contains(letter);
    if (duplicate) line.State = "duplicate";
    const DriveEntry* entry = table.FindByLetter(letter);
    if (entry != nullptr && entry->Session) continue;
    // A duplicate names the letter serving its source; the others name
    // every further letter that keeps theirs.
    for (const wchar_t other : table.KeptLettersOf(line.Source))
      if (other != letter && (!duplicate || !table.Duplicates().contains(other)))
        line.AlsoKeptAs.push_back(other);
  }
  return lines;
}

// Runs Change (an add or remove) on the table and writes what it changed
// into Settings.ini, read again first. Failure when Change refused (it
// printed why) or the file could not be written (said here).
int ChangeTable(DriveTable& table, const std::function<bool()>& Change) {
  const std::string path = SettingsPath();
  bool refused = false;
  const uint32_t error = ChangeVolumeSettingsFile(path, table, [&] {
    refused = !Change();
    return refused ? WinError::InvalidParameter : WinError::Success;
  });
  if (error == WinError::Success) return ExitCode::Success;
  if (refused) return ExitCode::Failure;
  if (const std::string why = IniWriteRefusal(path, error); !why.empty()) {
    std::fprintf(stderr, "%s: %s\n", Program, EscapeControlsUtf8(why).c_str());
    return ExitCode::Failure;
  }
  const wchar_t* text = WinErrorText(error);
  std::fprintf(stderr, "%s: cannot save %s: %s\n", Program, path.c_str(),
               text != nullptr ? WideToUtf8(text).c_str() : "unknown error");
  return ExitCode::Failure;
}

}  // namespace

int ListDrives(LinuxPlatform& Platform, bool Json, const std::string& Target) {
  std::vector<DriveLine> lines;
  std::vector<OtherPartition> others;
  if (Target.empty()) {
    lines = TableLines(Platform);
    others = OtherPartitions(Platform.Drives());
  } else {
    std::vector<wchar_t> letters;
    std::string why;
    if (!ResolveTargets(Platform, Target, letters, why)) {
      std::fprintf(stderr, "%s: %s: %s\n", Program, EscapeControlsUtf8(Target).c_str(),
                   EscapeControlsUtf8(why).c_str());
      return ExitCode::Failure;
    }
    for (const wchar_t letter : letters)
      lines.push_back(Describe(Platform, *Platform.Drives().FindByLetter(letter)));
    // A disk named as a whole: its other partitions too.
    const std::string disk = NormalizeSourcePath(Target) + ":";
    for (OtherPartition& other : OtherPartitions(Platform.Drives()))
      if (other.Source.starts_with(disk)) others.push_back(std::move(other));
  }
  std::string out;
  if (Json) {
    for (const DriveLine& line : lines) out += (out.empty() ? "" : ",") + LineJson(line);
    std::string other;
    for (const OtherPartition& partition : others)
      other += (other.empty() ? "" : ",") + OtherJson(partition);
    out = "{\"drives\":[" + out + "],\"other_partitions\":[" + other + "]}\n";
  } else {
    // The free bytes are all the volume's free space, the MFT's reserved
    // zone of NTFS included (analyze counts free clusters without it).
    if (!lines.empty() || !others.empty())
      out += "letter, file system, type, state, size and free bytes (free: all free space, the "
             "MFT's reserved zone included), label, source\n";
    for (const DriveLine& line : lines) out += LineText(line);
    for (const OtherPartition& partition : others) out += OtherText(partition);
    if (lines.empty() && others.empty()) out = "no volumes\n";
  }
  std::fputs(out.c_str(), stdout);
  return ExitCode::Success;
}

int AddVolume(LinuxPlatform& Platform, const std::string& Image, wchar_t Letter) {
  DriveTable& table = Platform.Drives();
  // The letters the table held for the image's volumes before, by source.
  std::vector<std::pair<std::string, wchar_t>> before;
  std::vector<wchar_t> letters;
  const int status = ChangeTable(table, [&] {
    for (const DriveEntry& entry : table.Entries())
      if (!entry.Session) before.emplace_back(entry.Source, entry.Letter);
    std::string why;
    if (AddUserImage(table, Image, Letter, letters, why) == WinError::Success) return true;
    std::fprintf(stderr, "%s: %s\n", Program, EscapeControlsUtf8(why).c_str());
    return false;
  });
  if (status != ExitCode::Success) return status;
  for (const wchar_t letter : letters) {
    const DriveEntry* entry = table.FindByLetter(letter);
    wchar_t had = 0;
    for (const auto& [source, kept] : before)
      if (source == entry->Source) had = kept;
    const std::string fileSystem =
        entry->FileSystem + (entry->Label.empty() ? "" : " " + entry->Label);
    const std::string done = had == letter ? "is in the table already"
                             : had != 0    ? "moved from " + LetterText(had)
                                           : "added";
    std::printf("%s %s (%s) %s\n", LetterText(letter).c_str(),
                EscapeControlsUtf8(entry->Source).c_str(), EscapeControlsUtf8(fileSystem).c_str(),
                done.c_str());
  }
  return ExitCode::Success;
}

int RemoveVolume(LinuxPlatform& Platform, wchar_t Letter) {
  DriveTable& table = Platform.Drives();
  std::string source;
  const int status = ChangeTable(table, [&] {
    if (const DriveEntry* entry = table.FindByLetter(Letter))
      source = entry->Source;
    else if (const auto kept = table.Remembered().find(Letter); kept != table.Remembered().end())
      source = kept->second;
    else if (const auto twice = table.Duplicates().find(Letter); twice != table.Duplicates().end())
      source = twice->second;
    std::string why;
    if (RemoveUserImage(table, Letter, why) == WinError::Success) return true;
    std::fprintf(stderr, "%s: %s\n", Program, EscapeControlsUtf8(why).c_str());
    return false;
  });
  if (status != ExitCode::Success) return status;
  std::printf("%s %s removed\n", LetterText(Letter).c_str(), EscapeControlsUtf8(source).c_str());
  return ExitCode::Success;
}
