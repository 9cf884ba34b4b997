/*
 * Switches the start with the session on and off by writing or removing one desktop entry file.
 * AutostartFilePath works out where it lies and the other functions take that path, so its empty
 * answer can reach them: IsAutostartEnabled takes it as off, the two that change the entry answer
 * InvalidParameter. EnableAutostart checks the executable, creates the folder and lets ReplaceFile
 * put the text in place.
 */
#include "frontend/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string_view>
#include <system_error>

#include "base/utf.h"
#include "base/win_errors.h"
#include "platform/linux/block_device.h"
#include "platform/linux/program_folder.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* AutostartFolder = "autostart";
constexpr const char* EntryFileName = "korvane.desktop";
constexpr const char* DefaultConfigHome = ".config";
constexpr mode_t EntryMode = 0644;

// A value of a desktop entry string as written in the file: the backslash is
// the escape character of the format, so each one is doubled.
std::string EntryStringValue(std::string_view Value) {
  std::string escaped;
  for (char c : Value) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// Text counts as UTF-8 when the way to wide characters and back gives the same bytes.
bool IsValidUtf8(const std::string& Text) { return WideToUtf8(Utf8ToWide(Text)) == Text; }

// The path is escaped in two layers, the argument quoting first: /a$b becomes "/a\$b" and then
// "/a\\$b" in the file. A reader undoes them in reverse, so the order must stay.
std::string EntryText(const std::string& Executable) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Korvane\n"
         "Comment=Disk defragmenter\n"
         "Exec=" +
         EntryStringValue(DesktopExecQuote(Executable)) +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

// Writes Text to a new file beside Path and renames it over Path.
uint32_t ReplaceFile(const std::string& Path, std::string_view Text) {
  std::string temporary = Path + ".XXXXXX";
  // mkostemp writes the chosen name into the string itself, so temporary names the real file from
  // here on. It lies in the folder of Path because rename cannot cross file systems.
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return WinErrorFromErrno(errno);
  // mkostemp creates the file for its owner only; fchmod sets the mode regardless of the umask.
  uint32_t result = fchmod(fd, EntryMode) == 0 ? WinError::Success : WinErrorFromErrno(errno);
  while (result == WinError::Success && !Text.empty()) {
    const ssize_t put = write(fd, Text.data(), Text.size());
    if (put < 0 && errno == EINTR) continue;
    // A write may take only part: of 200 bytes with 120 written, 80 stay for the next round. Zero
    // bytes count as a full disk, else the loop could go on forever.
    if (put <= 0) result = put < 0 ? WinErrorFromErrno(errno) : WinError::DiskFull;
    if (put > 0) Text.remove_prefix(static_cast<size_t>(put));
  }
  // The data must reach the disk before the rename, or a crash could leave the entry's name on an
  // incomplete file.
  if (result == WinError::Success && fsync(fd) != 0) result = WinErrorFromErrno(errno);
  if (close(fd) != 0 && result == WinError::Success) result = WinErrorFromErrno(errno);
  if (result == WinError::Success && rename(temporary.c_str(), Path.c_str()) != 0)
    result = WinErrorFromErrno(errno);
  if (result != WinError::Success) unlink(temporary.c_str());
  return result;
}

}  // namespace

std::string AutostartFilePath() {
  try {
    const char* configHome = getenv("XDG_CONFIG_HOME");
    fs::path folder;
    if (configHome != nullptr && configHome[0] == '/') {
      folder = configHome;
    } else {
      const std::string home = HomeFolder();
      if (home.empty()) return {};
      folder = fs::path(home) / DefaultConfigHome;
    }
    return (folder / AutostartFolder / EntryFileName).native();
  } catch (const std::bad_alloc&) {
    return {};
  }
}

bool IsAutostartEnabled(const std::string& Path) {
  // lstat looks at the link itself, so a symbolic link with a missing target still counts as an
  // entry.
  struct stat info {};
  return !Path.empty() && lstat(Path.c_str(), &info) == 0;
}

uint32_t EnableAutostart(const std::string& Path, const std::string& Executable) {
  try {
    // The length 3 keeps the NUL in the search set; without it the literal would end there. A line
    // break would end the Exec line early.
    if (Path.empty() || !Executable.starts_with('/') ||
        Executable.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos ||
        !IsValidUtf8(Executable))
      return WinError::InvalidParameter;
    std::error_code error;
    const fs::path folder = fs::path(Path).parent_path();
    if (!folder.empty()) fs::create_directories(folder, error);
    if (error) return WinErrorFromErrno(error.value());
    return ReplaceFile(Path, EntryText(Executable));
  } catch (const std::bad_alloc&) {
    return WinError::NotEnoughMemory;
  }
}

uint32_t DisableAutostart(const std::string& Path) {
  if (Path.empty()) return WinError::InvalidParameter;
  struct stat info {};
  if (lstat(Path.c_str(), &info) != 0)
    return errno == ENOENT ? WinError::Success : WinErrorFromErrno(errno);
  if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) return WinError::InvalidParameter;
  // An entry that vanished since the lstat is gone as wanted, so ENOENT is Success here too.
  if (unlink(Path.c_str()) != 0 && errno != ENOENT) return WinErrorFromErrno(errno);
  return WinError::Success;
}

std::string DesktopExecQuote(const std::string& Argument) {
  std::string quoted = "\"";
  for (char c : Argument) {
    // '%' is doubled, the others get a backslash: 5%$ becomes "5%%\$".
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}
