/*
 * Keeps one drive table inside a LinuxPlatform and turns its entries into the texts a drive list
 * shows. Detect replaces the table with saved settings and probed devices; later calls find
 * entries in it by letter or by source path. Adding or removing an image goes through
 * ChangeSettings, which ties the change of the table to the rewrite of the settings file, while a
 * folder changes the table alone.
 */
#include "frontend/volume_list.h"

#include <sys/stat.h>

#include <cstdio>
#include <utility>

#include "base/utf.h"
#include "base/win_errors.h"
#include "platform/default/default_platform.h"
#include "platform/linux/drive_detect.h"
#include "platform/linux/volume_settings.h"

namespace {

constexpr double BytesPerGigabyte = 1073741824.0;  // 2^30

// The letter of "D:" or "D:\" (either case); 0 for anything else.
wchar_t LetterOf(const std::wstring& Volume) {
  if (Volume.size() < 2 || Volume[1] != L':') return 0;
  // "D:" and "D:\" pass; "D:x" and "D:\x" do not.
  if (Volume.size() > 3 || (Volume.size() == 3 && Volume[2] != L'\\')) return 0;
  // Clearing bit 0x20 makes an ASCII letter upper case: 'd' (0x64) becomes 'D' (0x44). Other
  // characters are altered too, and the range check below turns them away.
  const wchar_t letter = Volume[0] & ~0x20;
  return letter >= FirstDriveLetter && letter <= LastDriveLetter ? letter : 0;
}

}  // namespace

std::wstring FormatGigabytes(uint64_t Bytes) {
  // Ample room: the largest count gives "17179869184.00 GB", 17 characters.
  wchar_t text[64];
  std::swprintf(text, 64, L"%.2f GB", static_cast<double>(Bytes) / BytesPerGigabyte);
  return text;
}

std::wstring WindowsFileSystemName(const std::string& Type, const std::string& Version) {
  if (Type == "ntfs") return L"NTFS";
  // Any Version but "FAT32", an empty one included, gives "FAT".
  if (Type == "vfat") return Version == "FAT32" ? L"FAT32" : L"FAT";
  return Utf8ToWide(Type);
}

VolumeList::VolumeList(std::string SettingsFile, bool DetectDevices)
    : m_settingsFile(std::move(SettingsFile)),
      m_detectDevices(DetectDevices),
      m_platform(CreateLinuxPlatform()) {}

// Defined here because unique_ptr needs the complete LinuxPlatform to delete it, and the header
// only declares the class.
VolumeList::~VolumeList() = default;

void VolumeList::Detect() {
  VolumeSettings saved;
  LoadVolumeSettingsFile(m_settingsFile, saved);  // none saved yet is fine
  std::vector<BlockVolume> detected;
  if (m_detectDevices) detected = DetectBlockVolumes();
  // The slow reading and probing are done by now, so other callers wait only while the table is
  // replaced.
  std::lock_guard lock(m_lock);
  // Starting from an empty table drops what an earlier detection left, and with it the letters
  // AddFolder gave for the session.
  m_platform->Drives() = DriveTable();
  FillDriveTable(m_platform->Drives(), saved, detected);
}

std::vector<std::wstring> VolumeList::FixedVolumes() const {
  std::lock_guard lock(m_lock);
  std::vector<std::wstring> volumes;
  for (const DriveEntry& entry : m_platform->Drives().Entries())
    if (entry.Type == DriveType::Fixed && entry.Kind != SourceKind::MountedDirectory)
      volumes.push_back(std::wstring{entry.Letter, L':'});
  return volumes;
}

// Fills what it can: an unknown letter answers a row with only Volume set, and a failed read
// leaves just its own cells empty.
DriveRow VolumeList::Describe(const std::wstring& Volume) const {
  DriveRow row;
  row.Volume = Volume;
  const wchar_t letter = LetterOf(Volume);
  std::lock_guard lock(m_lock);
  // The entry points into the table, so the lock stays held while it is used.
  const DriveEntry* entry = m_platform->Drives().FindByLetter(letter);
  if (entry == nullptr) return row;
  const std::string source = entry->Source;
  uint64_t total = 0, free = 0;
  if (m_platform->GetDiskFreeSpace(std::wstring{letter, L':', L'\\'}, total, free) ==
      WinError::Success) {
    row.Size = FormatGigabytes(total);
    row.Free = FormatGigabytes(free);
  }
  // A folder of a mounted file system is named by its path, and its file
  // system is the type of the mount that holds it; a folder is no block
  // device or image that libblkid could probe.
  if (entry->Kind == SourceKind::MountedDirectory) {
    row.Label = Utf8ToWide(source);
    row.FileSystem = WindowsFileSystemName(entry->FileSystem, "");
    return row;
  }
  // The label and file system as the volume holds them now.
  std::string type, label, version;
  if (ProbeFileSystem(source, type, label, version) == WinError::Success) {
    row.Label = Utf8ToWide(label);
    row.FileSystem = WindowsFileSystemName(type, version);
  }
  return row;
}

uint32_t VolumeList::AddImage(const std::string& Path, std::wstring& Volume, std::string& Why) {
  Volume.clear();
  std::lock_guard lock(m_lock);
  std::vector<wchar_t> letters;
  // The change fills letters by reference, so they are read only after success.
  const uint32_t error = ChangeSettings(
      [&] { return AddUserImage(m_platform->Drives(), Path, 0, letters, Why); }, Why);
  if (error != WinError::Success) return error;
  for (const wchar_t letter : letters)
    Volume += (Volume.empty() ? L"" : L", ") + std::wstring{letter, L':'};
  return WinError::Success;
}

uint32_t VolumeList::AddFolder(const std::string& Folder, std::wstring& Volume, std::string& Why) {
  Volume.clear();
  struct stat info {};
  // stat follows symbolic links, so a link to a folder is accepted as well.
  if (stat(Folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    Why = Folder + " is no folder.";
    return WinError::PathNotFound;
  }
  std::lock_guard lock(m_lock);
  DriveTable& table = m_platform->Drives();
  wchar_t letter = 0;
  // The mount table is read only for a folder that has no letter yet.
  if (const DriveEntry* entry = table.FindBySource(NormalizeSourcePath(Folder))) {
    letter = entry->Letter;
  } else {
    const uint32_t error = AddMountedFolder(table, Folder, ReadMountInfo(), letter);
    if (error != WinError::Success) {
      // DiskFull here means that no letter is free, not that space ran out.
      Why = error == WinError::DiskFull ? "Every letter from C: to Z: is taken."
                                        : "Cannot give " + Folder + " a drive letter.";
      return error;
    }
  }
  Volume = {letter, L':'};
  return WinError::Success;
}

uint32_t VolumeList::RemoveVolume(const std::wstring& Volume, std::string& Why) {
  const wchar_t letter = LetterOf(Volume);
  std::lock_guard lock(m_lock);
  // A malformed name is refused before the settings file is touched.
  if (letter == 0) {
    Why = "There is no volume " + WideToUtf8(Volume) + ".";
    return WinError::InvalidParameter;
  }
  return ChangeSettings([&] { return RemoveUserImage(m_platform->Drives(), letter, Why); }, Why);
}

std::vector<std::string> VolumeList::RunRemarks(const std::wstring& Volume, bool& InMotion) const {
  InMotion = false;
  // Only the first two characters count, so a longer path such as "D:\data" still finds D:, which
  // LetterOf alone would refuse.
  const wchar_t letter = LetterOf(Volume.substr(0, 2));
  if (letter == 0) return {};
  const VolumeStatus status = m_platform->VolumeStatusOf(letter);
  InMotion = status.InMotion;
  return status.Remarks;
}

Platform& VolumeList::GetPlatform() { return *m_platform; }

// The caller must hold m_lock, which is not recursive and is not taken here. Two codes are kept
// apart: refused is what Change answered, error is the result of the whole operation. If Change
// succeeds and the save fails, Why is written here; if Change refuses, its own sentence stays.
uint32_t VolumeList::ChangeSettings(const std::function<uint32_t()>& Change, std::string& Why) {
  uint32_t refused = WinError::Success;
  const uint32_t error = ChangeVolumeSettingsFile(m_settingsFile, m_platform->Drives(), [&] {
    refused = Change();
    return refused;
  });
  // A refused change has said why.
  if (error != WinError::Success && refused == WinError::Success) {
    Why = IniWriteRefusal(m_settingsFile, error);
    if (Why.empty()) Why = "The volume list could not be saved in " + m_settingsFile + ".";
  }
  return error;
}
