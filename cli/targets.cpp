#include "cli/targets.h"

#include <sys/stat.h>

#include <cctype>
#include <cstring>

#include "base/win_errors.h"
#include "platform/linux/drive_detect.h"
#include "platform/linux/volume_settings.h"

namespace {

bool IsDriveLetter(const std::string& text) {
  return (text.size() == 2 || (text.size() == 3 && (text[2] == '\\' || text[2] == '/'))) &&
         text[1] == ':' && std::isalpha(static_cast<unsigned char>(text[0]));
}

const char* const TableFull =
    "every letter from C: to Z: is taken; free one with korvane-cli remove LETTER "
    "(korvane-cli list shows them)";

// Adds a target to the table of this run only: nothing is saved.
bool AddSource(DriveTable& table, const std::string& path, SourceKind kind, wchar_t& letter,
               std::string& why) {
  uint32_t result = WinError::Success;
  if (kind == SourceKind::ImageFile) {
    result = AddUserImage(table, path, 0, letter, why);
  } else if (kind == SourceKind::MountedDirectory) {
    result = AddMountedFolder(table, path, ReadMountInfo(), letter);
  } else {
    std::string type, label;
    if (ProbeFileSystem(path, type, label) != 0) {
      why = path + " holds neither a FAT nor an NTFS file system";
      return false;
    }
    result = table.Add(path, kind, DriveType::Fixed, 0, letter);
    if (result == WinError::Success) table.SetDescription(letter, type, label);
  }
  if (result == WinError::DiskFull) why = TableFull;
  if (result != WinError::Success && why.empty()) why = "cannot give " + path + " a drive letter";
  return result == WinError::Success;
}

}  // namespace

bool ResolveTarget(LinuxPlatform& Platform, const std::string& Target, wchar_t& Letter,
                   std::string& Why) {
  DriveTable& table = Platform.Drives();
  if (IsDriveLetter(Target)) {
    const wchar_t wanted =
        static_cast<wchar_t>(std::toupper(static_cast<unsigned char>(Target[0])));
    if (const DriveEntry* entry = table.FindByLetter(wanted)) {
      Letter = entry->Letter;
      return true;
    }
    const auto kept = table.Remembered().find(wanted);
    if (kept == table.Remembered().end()) {
      Why = "there is no drive " + Target.substr(0, 2) + " (see korvane-cli list)";
      return false;
    }
    // A letter kept for a source that was not found at the start: the
    // source itself, where it is now, gets it for this run.
    struct stat info {};
    if (stat(kept->second.c_str(), &info) != 0) {
      Why = "drive " + Target.substr(0, 2) + " is " + kept->second +
            ", which is missing (korvane-cli remove " + Target.substr(0, 2) + " forgets it)";
      return false;
    }
    return ResolveTarget(Platform, kept->second, Letter, Why);
  }
  struct stat info {};
  if (stat(Target.c_str(), &info) != 0) {
    Why = std::strerror(errno);
    return false;
  }
  if (const DriveEntry* entry = table.FindBySource(NormalizeSourcePath(Target))) {
    Letter = entry->Letter;
    return true;
  }
  if (S_ISREG(info.st_mode)) return AddSource(table, Target, SourceKind::ImageFile, Letter, Why);
  if (S_ISBLK(info.st_mode)) return AddSource(table, Target, SourceKind::BlockDevice, Letter, Why);
  if (S_ISDIR(info.st_mode))
    return AddSource(table, Target, SourceKind::MountedDirectory, Letter, Why);
  Why = "not an image file, a block device or a folder";
  return false;
}

std::wstring RunPath(wchar_t Letter, const std::string& Folder) {
  std::wstring path{Letter, L':'};
  if (Folder.empty()) return path;
  std::wstring folder = Utf8ToWide(Folder);
  for (wchar_t& c : folder)
    if (c == L'/') c = L'\\';
  while (!folder.empty() && folder.front() == L'\\') folder.erase(folder.begin());
  while (!folder.empty() && folder.back() == L'\\') folder.pop_back();
  return folder.empty() ? path : path + L"\\" + folder;
}
