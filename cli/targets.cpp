#include "cli/targets.h"

#include <sys/stat.h>

#include <cstring>

#include "platform/linux/drive_detect.h"
#include "platform/linux/volume_settings.h"

namespace {

bool IsDriveLetter(const std::string& text) {
  return (text.size() == 2 || (text.size() == 3 && (text[2] == '\\' || text[2] == '/'))) &&
         text[1] == ':' && std::isalpha(static_cast<unsigned char>(text[0]));
}

bool AddSource(DriveTable& table, const std::string& path, SourceKind kind, wchar_t& letter,
               std::string& why) {
  if (kind == SourceKind::ImageFile) return AddUserImage(table, path, 0, letter, why) == 0;
  std::string type, label;
  if (kind == SourceKind::BlockDevice && ProbeFileSystem(path, type, label) != 0) {
    why = path + " holds neither a FAT nor an NTFS file system";
    return false;
  }
  if (table.Add(path, kind, DriveType::Fixed, 0, letter) != 0) {
    why = "no drive letter is free for " + path;
    return false;
  }
  table.SetDescription(letter, type, label);
  return true;
}

}  // namespace

bool ResolveTarget(LinuxPlatform& Platform, const std::string& Target, wchar_t& Letter,
                   std::string& Why) {
  DriveTable& table = Platform.Drives();
  if (IsDriveLetter(Target)) {
    const DriveEntry* entry = table.FindByLetter(static_cast<wchar_t>(Target[0]));
    if (entry == nullptr) {
      Why = "there is no drive " + Target.substr(0, 2) + " (see korvane-cli list)";
      return false;
    }
    Letter = entry->Letter;
    return true;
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
    return AddSource(table, NormalizeSourcePath(Target), SourceKind::MountedDirectory, Letter, Why);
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
