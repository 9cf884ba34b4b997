#include "platform/linux/volume_settings.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <new>
#include <string_view>

#include "base/win_errors.h"
#include "platform/linux/block_device.h"
#include "platform/linux/drive_detect.h"
#include "platform/linux/partitions.h"

namespace {

// C to Z in either case as an upper-case letter; 0 for anything else.
wchar_t LetterOf(wchar_t C) {
  const wchar_t upper = C >= L'a' && C <= L'z' ? C - L'a' + L'A' : C;
  return upper >= FirstDriveLetter && upper <= LastDriveLetter ? upper : 0;
}

// The letter a key names: one character, C to Z.
wchar_t KeyLetter(const std::string& Key) {
  return Key.size() == 1 ? LetterOf(static_cast<unsigned char>(Key[0])) : 0;
}

std::string LetterText(wchar_t Letter) { return std::string(1, static_cast<char>(Letter)) + ':'; }

uint32_t FirstVolume(const PartitionLayout& Layout) {
  for (const DiskPartition& partition : Layout.Partitions)
    if (IsDefragmentablePartition(partition)) return partition.Number;
  return 0;
}

// The letters the settings keep for a table: its volumes that are not
// listed for the session only, the letters remembered for absent sources and
// the further letters of sources kept twice.
std::map<wchar_t, std::string> KeptVolumes(const DriveTable& Table) {
  std::map<wchar_t, std::string> kept(Table.Remembered().begin(), Table.Remembered().end());
  kept.insert(Table.Duplicates().begin(), Table.Duplicates().end());
  for (const DriveEntry& entry : Table.Entries())
    if (!entry.Session) kept[entry.Letter] = entry.Source;
  return kept;
}

// Refuses what is no image file, with a sentence.
uint32_t CheckImageFile(const std::string& Path, std::string& Why) {
  struct stat info {};
  if (Path.empty() || stat(Path.c_str(), &info) != 0) {
    const int error = Path.empty() ? ENOENT : errno;
    Why = "Cannot add " + (Path.empty() ? std::string("an image without a name") : Path) + ": " +
          ErrnoText(error) + ".";
    return WinErrorFromErrno(error);
  }
  if (S_ISBLK(info.st_mode)) {
    Why = Path + " is a block device; those that hold FAT or NTFS are listed without being added.";
    return WinError::InvalidParameter;
  }
  if (!S_ISREG(info.st_mode)) {
    Why = Path + " is not an image file.";
    return WinError::InvalidParameter;
  }
  return WinError::Success;
}

// What an image holds: a file system as a whole (Success with Type and
// Label), or a partition table (Success with Layout filled and Type empty).
// Refused with a sentence when it holds neither FAT or NTFS nor a partition
// with one.
uint32_t CheckImage(const std::string& Path, std::string& Type, std::string& Label,
                    PartitionLayout& Layout, std::string& Why) {
  if (const uint32_t result = CheckImageFile(Path, Why)) return result;
  const uint32_t probed = ProbeFileSystem(Path, Type, Label);
  if (probed == WinError::Success && IsDefragmentableType(Type)) return WinError::Success;
  if (probed == WinError::Success) {
    Why = Path + " holds " + Type + ", which Korvane does not defragment.";
    return WinError::UnrecognizedVolume;
  }
  Type.clear();
  if (probed == WinError::UnrecognizedVolume &&
      ReadPartitionLayout(Path, Layout) == WinError::Success) {
    if (std::any_of(Layout.Partitions.begin(), Layout.Partitions.end(), IsDefragmentablePartition))
      return WinError::Success;
    const std::string list = ListPartitions(Path, Layout);
    Why = Path + " holds no FAT or NTFS partition" +
          (list.empty() ? " (its partition table is empty)" : ": " + list) + ".";
    return WinError::UnrecognizedVolume;
  }
  if (probed == WinError::UnrecognizedVolume) {
    Why = Path + " holds no FAT or NTFS file system.";
    return WinError::UnrecognizedVolume;
  }
  Why = "Cannot read " + Path + ".";
  return probed;
}

// Partition N of an image, as "PATH:N": refused with a sentence unless it
// holds FAT or NTFS inside the image.
uint32_t CheckImagePartition(const std::string& Path, uint32_t Number, DiskPartition& Partition,
                             std::string& Why) {
  if (const uint32_t result = CheckImageFile(Path, Why)) return result;
  const uint32_t result = FindPartitionVolume(Path, Number, Partition, Why);
  // A partition that is there but can be no volume holds none Korvane reads.
  return result == WinError::InvalidParameter ? WinError::UnrecognizedVolume : result;
}

std::string LetterList(const std::vector<wchar_t>& Letters) {
  std::string text;
  for (size_t i = 0; i < Letters.size(); i++)
    text += (i == 0 ? "" : i + 1 == Letters.size() ? " and " : ", ") + LetterText(Letters[i]);
  return text;
}

// The source at a letter the table keeps.
std::string KeptSource(const DriveTable& Table, wchar_t Letter) {
  if (const DriveEntry* entry = Table.FindByLetter(Letter)) return entry->Source;
  for (const auto* kept : {&Table.Remembered(), &Table.Duplicates()})
    if (const auto it = kept->find(Letter); it != kept->end()) return it->second;
  return {};
}

// Refuses, with a sentence, a source whose file the table keeps already
// under another name (a hard link, another mount) or under several letters:
// one volume must never be kept at two letters, and a line the user has
// must not be dropped by a save.
uint32_t CheckNotKeptElsewhere(const DriveTable& Table, const std::string& Path, std::string& Why) {
  const std::vector<wchar_t> letters = Table.KeptLettersOf(Path);
  if (letters.size() > 1) {
    Why = Path + " is kept under the letters " + LetterList(letters) +
          " already; remove all but one of them first.";
    return WinError::InvalidParameter;
  }
  if (letters.size() == 1) {
    const std::string kept = KeptSource(Table, letters.front());
    if (kept != NormalizeSourcePath(Path)) {
      Why = Path + " is the same file as " + kept + ", which is kept as " +
            LetterText(letters.front()) + " already.";
      return WinError::InvalidParameter;
    }
  }
  return WinError::Success;
}

uint32_t PlaceImage(DriveTable& Table, const std::string& Path, wchar_t Preferred, wchar_t& Letter,
                    std::string& Why) {
  if (const uint32_t result = CheckNotKeptElsewhere(Table, Path, Why)) return result;
  if (const auto twice = Table.Duplicates().find(Preferred); twice != Table.Duplicates().end()) {
    Why = "Letter " + LetterText(Preferred) + " is taken by " + twice->second +
          " (kept under another letter too); choose another letter or remove that one first.";
    return WinError::InvalidParameter;
  }
  const DriveEntry* holder = Preferred != 0 ? Table.FindByLetter(Preferred) : nullptr;
  const DriveEntry* existing = Table.FindBySource(Path);
  if (holder != nullptr && !holder->Session && holder != existing) {
    Why = "Letter " + LetterText(Preferred) + " is taken by " + holder->Source +
          "; choose another letter or remove that volume first.";
    return WinError::InvalidParameter;
  }
  if (existing != nullptr && (Preferred == 0 || existing->Letter == Preferred)) {
    Letter = existing->Letter;
    return WinError::Success;
  }
  // Moving an image to a free letter: take it out and add it again there.
  if (existing != nullptr) Table.Remove(existing->Letter);
  const uint32_t result =
      Table.Add(Path, SourceKind::ImageFile, DriveType::Fixed, Preferred, Letter);
  if (result == WinError::DiskFull)
    Why = "Every letter from C: to Z: is taken; remove a volume first.";
  else if (result != WinError::Success)
    Why = "Cannot add " + Path + ".";
  return result;
}

// Every FAT and NTFS partition of an image, each at the letter it has or
// gets; a preferred letter only names one partition.
uint32_t PlacePartitions(DriveTable& Table, const std::string& Path, const PartitionLayout& Layout,
                         wchar_t Preferred, std::vector<wchar_t>& Letters, std::string& Why) {
  const auto count =
      std::count_if(Layout.Partitions.begin(), Layout.Partitions.end(), IsDefragmentablePartition);
  if (Preferred != 0 && count > 1) {
    Why = Path + " holds " + std::to_string(count) +
          " FAT or NTFS partitions; a letter names one of them, such as " +
          PartitionSourceName(Path, FirstVolume(Layout)) + ".";
    return WinError::InvalidParameter;
  }
  // Every partition is checked before any is placed: a refusal changes nothing.
  for (const DiskPartition& partition : Layout.Partitions)
    if (IsDefragmentablePartition(partition))
      if (const uint32_t result =
              CheckNotKeptElsewhere(Table, PartitionSourceName(Path, partition.Number), Why))
        return result;
  for (const DiskPartition& partition : Layout.Partitions) {
    if (!IsDefragmentablePartition(partition)) continue;
    wchar_t letter = 0;
    const std::string source = PartitionSourceName(Path, partition.Number);
    if (const uint32_t result = PlaceImage(Table, source, Preferred, letter, Why)) return result;
    SetPartitionEntry(Table, letter, partition);
    Letters.push_back(letter);
  }
  return WinError::Success;
}

}  // namespace

std::string VolumeSettings::AssignmentText() const {
  try {
    std::string text;
    for (const SavedVolume& volume : Volumes) {
      text += static_cast<char>(volume.Letter);
      text += '=';
      text += volume.Source;
      text += '\n';
    }
    return text;
  } catch (const std::bad_alloc&) {
    return {};
  }
}

uint32_t LoadVolumeSettings(const IniFile& Ini, VolumeSettings& Settings) {
  Settings.Volumes.clear();
  try {
    for (const std::string& key : Ini.Keys(VolumesSection)) {
      const wchar_t letter = KeyLetter(key);
      const std::string source = Ini.GetString(VolumesSection, key);
      if (letter == 0 || !source.starts_with('/')) continue;
      Settings.Volumes.push_back({letter, source});
    }
    std::sort(Settings.Volumes.begin(), Settings.Volumes.end(),
              [](const SavedVolume& a, const SavedVolume& b) { return a.Letter < b.Letter; });
    return WinError::Success;
  } catch (const std::bad_alloc&) {
    Settings.Volumes.clear();
    return WinError::NotEnoughMemory;
  }
}

uint32_t StoreVolumeChanges(IniFile& Ini, const DriveTable& Before, const DriveTable& After) {
  try {
    const std::map<wchar_t, std::string> before = KeptVolumes(Before);
    const std::map<wchar_t, std::string> after = KeptVolumes(After);
    IniFile updated = Ini;
    for (const auto& [letter, source] : before)
      if (!after.contains(letter)) updated.DeleteKey(VolumesSection, std::string(1, char(letter)));
    for (const auto& [letter, source] : after) {
      const auto was = before.find(letter);
      if (was != before.end() && was->second == source) continue;
      if (const uint32_t result =
              updated.SetString(VolumesSection, std::string(1, char(letter)), source))
        return result;
    }
    Ini = std::move(updated);
    return WinError::Success;
  } catch (const std::bad_alloc&) {
    return WinError::NotEnoughMemory;
  }
}

uint32_t LoadVolumeSettingsFile(const std::string& Path, VolumeSettings& Settings) {
  Settings.Volumes.clear();
  IniFile ini;
  const uint32_t result = ini.Load(Path);
  if (result == WinError::FileNotFound) return WinError::Success;
  if (result != WinError::Success) return result;
  return LoadVolumeSettings(ini, Settings);
}

uint32_t ChangeVolumeSettingsFile(const std::string& Path, DriveTable& Table,
                                  const std::function<uint32_t()>& Change) {
  return UpdateIniFile(Path, [&](IniFile& Ini) -> uint32_t {
    VolumeSettings saved;
    if (const uint32_t result = LoadVolumeSettings(Ini, saved)) return result;
    RefillDriveTable(Table, saved);
    const DriveTable before = Table;
    if (const uint32_t result = Change()) return result;
    return StoreVolumeChanges(Ini, before, Table);
  });
}

uint32_t AddUserImage(DriveTable& Table, const std::string& Path, wchar_t PreferredLetter,
                      std::vector<wchar_t>& Letters, std::string& Why) {
  Letters.clear();
  Why.clear();
  try {
    const wchar_t preferred = LetterOf(PreferredLetter);
    if (PreferredLetter != 0 && preferred == 0) {
      Why = "A drive letter is one from C to Z.";
      return WinError::InvalidParameter;
    }
    wchar_t letter = 0;
    std::string disk;
    uint32_t number = 0;
    if (SplitPartitionSource(Path, disk, number)) {
      DiskPartition partition;
      if (const uint32_t result = CheckImagePartition(disk, number, partition, Why)) return result;
      const std::string source = PartitionSourceName(NormalizeSourcePath(disk), number);
      if (const uint32_t result = PlaceImage(Table, source, preferred, letter, Why)) return result;
      SetPartitionEntry(Table, letter, partition);
      Letters.push_back(letter);
      return WinError::Success;
    }
    std::string type, label;
    PartitionLayout layout;
    if (const uint32_t result = CheckImage(Path, type, label, layout, Why)) return result;
    if (!type.empty()) {
      if (const uint32_t result = PlaceImage(Table, Path, preferred, letter, Why)) return result;
      Table.SetDescription(letter, type, label);
      Letters.push_back(letter);
      return WinError::Success;
    }
    return PlacePartitions(Table, NormalizeSourcePath(Path), layout, preferred, Letters, Why);
  } catch (const std::bad_alloc&) {
    Why.clear();
    return WinError::NotEnoughMemory;
  }
}

uint32_t AddUserImage(DriveTable& Table, const std::string& Path, wchar_t PreferredLetter,
                      wchar_t& Letter, std::string& Why) {
  std::vector<wchar_t> letters;
  const uint32_t result = AddUserImage(Table, Path, PreferredLetter, letters, Why);
  Letter = result == WinError::Success && !letters.empty() ? letters.front() : 0;
  return result;
}

uint32_t RemoveUserImage(DriveTable& Table, wchar_t Letter, std::string& Why) {
  Why.clear();
  try {
    const DriveEntry* entry = Table.FindByLetter(Letter);
    if (entry != nullptr && entry->Session) {
      Why = LetterText(entry->Letter) + " is " + entry->Source +
            ", which is found at each start; only images that were added can be removed.";
      return WinError::InvalidParameter;
    }
    if (entry != nullptr && entry->Kind != SourceKind::ImageFile) {
      // A device or folder an older Korvane kept: its line goes, and it is
      // listed for the session like every other device.
      const DriveEntry listed = *entry;
      Table.Remove(listed.Letter);
      wchar_t letter = 0;
      if (Table.AddSession(listed.Source, listed.Kind, listed.Type, 0, letter) ==
          WinError::Success) {
        Table.SetDescription(letter, listed.FileSystem, listed.Label);
        if (listed.Partition != 0)
          Table.SetPartitionPlace(letter, listed.PartitionOffset, listed.PartitionLength);
      }
      return WinError::Success;
    }
    if (Table.Remove(Letter)) return WinError::Success;
    Why =
        "No volume has the letter " + LetterText(LetterOf(Letter) ? LetterOf(Letter) : L'?') + ".";
    return WinError::FileNotFound;
  } catch (const std::bad_alloc&) {
    Why.clear();
    return WinError::NotEnoughMemory;
  }
}
