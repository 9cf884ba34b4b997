#include "platform/linux/program_folder.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <new>
#include <string_view>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr const char* SettingsFileName = "Settings.ini";
constexpr const char* DataFolderName = "korvane";
constexpr const char* DefaultDataHome = ".local/share";
// Folders of the system's own programs.
constexpr std::string_view SystemFolders[] = {"/usr", "/bin", "/sbin", "/lib", "/lib64"};
// A password entry fits in this many bytes on any usual system.
constexpr size_t PasswordBufferSize = 16384;

bool IsSystemFolder(const std::string& Folder) {
  for (std::string_view system : SystemFolders)
    if (Folder == system || (Folder.starts_with(system) && Folder[system.size()] == '/'))
      return true;
  return false;
}

// Whether this process alone may write in Folder: it is a folder of the
// effective user (root's for root) with the owner's write bit, neither group
// nor others may write in it, and its file system is not mounted read-only.
// access(W_OK) would not do: root passes it on a read-only folder and on
// another user's, and it says nothing of who else may write there.
bool IsPrivatelyWritableFolder(const std::string& Folder) {
  struct stat info {};
  if (stat(Folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  if (info.st_uid != geteuid()) return false;
  if ((info.st_mode & S_IWUSR) == 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  struct statvfs mount {};
  return statvfs(Folder.c_str(), &mount) == 0 && (mount.f_flag & ST_RDONLY) == 0;
}

std::string ExecutableFolder() {
  std::error_code error;
  const fs::path executable = fs::read_symlink("/proc/self/exe", error);
  return error ? std::string() : executable.parent_path().string();
}

std::string Environment(const char* Name) {
  const char* value = getenv(Name);
  return value != nullptr ? value : "";
}

}  // namespace

std::string HomeFolder() {
  if (const char* home = getenv("HOME"); home != nullptr && home[0] == '/') return home;
  std::vector<char> buffer(PasswordBufferSize);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/')
    return found->pw_dir;
  return {};
}

std::string ChooseProgramFolder(const std::string& ExeFolder, const std::string& XdgDataHome,
                                const std::string& Home) {
  try {
    if (!ExeFolder.empty() && !IsSystemFolder(ExeFolder) && IsPrivatelyWritableFolder(ExeFolder))
      return ExeFolder;
    if (XdgDataHome.starts_with('/')) return (fs::path(XdgDataHome) / DataFolderName).string();
    // Without a home the current folder is the only place left.
    const fs::path home = Home.empty() ? fs::path(".") : fs::path(Home);
    return (home / DefaultDataHome / DataFolderName).string();
  } catch (const std::bad_alloc&) {
    return {};
  }
}

std::string ProgramFolder() {
  try {
    const std::string folder =
        ChooseProgramFolder(ExecutableFolder(), Environment("XDG_DATA_HOME"), HomeFolder());
    std::error_code ignored;
    if (!folder.empty() && !fs::is_directory(folder, ignored)) {
      fs::create_directories(fs::path(folder).parent_path(), ignored);
      // The XDG rules ask for a private data folder: made 0700 at once, so
      // that no other user can put anything there meanwhile.
      mkdir(folder.c_str(), S_IRWXU);
    }
    return folder;
  } catch (const std::bad_alloc&) {
    return {};
  }
}

std::string SettingsPath() {
  try {
    const std::string folder = ProgramFolder();
    return folder.empty() ? std::string() : folder + "/" + SettingsFileName;
  } catch (const std::bad_alloc&) {
    return {};
  }
}
