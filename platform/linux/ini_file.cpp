#include "platform/linux/ini_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <filesystem>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/win_errors.h"
#include "platform/linux/block_device.h"

namespace {

namespace fs = std::filesystem;

// Settings files are small; a larger file is not one of ours.
constexpr size_t IniFileLimit = 16 * 1024 * 1024;
constexpr std::string_view Utf8ByteOrderMark = "\xEF\xBB\xBF";
constexpr mode_t NewFileMode = 0644;

constexpr size_t NotFound = std::string::npos;

bool IsBlank(char C) { return C == ' ' || C == '\t'; }

std::string_view Trim(std::string_view Text) {
  while (!Text.empty() && IsBlank(Text.front())) Text.remove_prefix(1);
  while (!Text.empty() && IsBlank(Text.back())) Text.remove_suffix(1);
  return Text;
}

char Lower(char C) { return C >= 'A' && C <= 'Z' ? static_cast<char>(C - 'A' + 'a') : C; }

bool SameName(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); i++)
    if (Lower(A[i]) != Lower(B[i])) return false;
  return true;
}

bool IsQuote(char C) { return C == '"' || C == '\''; }

bool HasLineBreakOrNul(std::string_view Text) {
  return Text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The value part of a key line, as GetPrivateProfileString gives it.
std::string_view ValueOf(std::string_view Line) {
  std::string_view value = Trim(Line.substr(Line.find('=') + 1));
  if (value.size() >= 2 && IsQuote(value.front()) && value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  return value;
}

// A value as written, quoted when reading would otherwise change it.
std::string EncodedValue(const std::string& Value) {
  const bool quote =
      !Value.empty() &&
      (IsBlank(Value.front()) || IsBlank(Value.back()) ||
       (Value.size() >= 2 && IsQuote(Value.front()) && Value.back() == Value.front()));
  return quote ? '"' + Value + '"' : Value;
}

bool ValidSectionName(const std::string& Name) {
  return !Name.empty() && Trim(Name).size() == Name.size() && Name.find(']') == std::string::npos &&
         !HasLineBreakOrNul(Name);
}

bool ValidKeyName(const std::string& Name) {
  return !Name.empty() && Trim(Name).size() == Name.size() && Name.find('=') == std::string::npos &&
         Name.front() != ';' && Name.front() != '#' && Name.front() != '[' &&
         !HasLineBreakOrNul(Name);
}

int ParseInt(std::string_view Text) {
  bool negative = false;
  if (!Text.empty() && (Text.front() == '-' || Text.front() == '+')) {
    negative = Text.front() == '-';
    Text.remove_prefix(1);
  }
  int base = 10;
  if (Text.size() > 2 && Text[0] == '0' && Lower(Text[1]) == 'x') {
    base = 16;
    Text.remove_prefix(2);
  }
  long long value = 0;
  for (char c : Text) {
    const int digit = c >= '0' && c <= '9'                               ? c - '0'
                      : base == 16 && Lower(c) >= 'a' && Lower(c) <= 'f' ? Lower(c) - 'a' + 10
                                                                         : -1;
    if (digit < 0) break;
    value = std::min<long long>(value * base + digit, static_cast<long long>(INT_MAX) + 1);
  }
  if (negative) value = -value;
  return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

// Writes all of Text to a descriptor.
bool WriteAll(int Fd, std::string_view Text) {
  errno = 0;
  while (!Text.empty()) {
    const ssize_t put = write(Fd, Text.data(), Text.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    Text.remove_prefix(static_cast<size_t>(put));
  }
  return true;
}

// Makes a rename in Folder durable. A file system that cannot sync a folder
// (EINVAL) has nothing more to make durable.
uint32_t SyncFolder(const fs::path& Folder) {
  const int fd = open(Folder.empty() ? "." : Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return WinErrorFromErrno(errno);
  const uint32_t result =
      fsync(fd) == 0 || errno == EINVAL ? WinError::Success : WinErrorFromErrno(errno);
  close(fd);
  return result;
}

// What a save may replace: a regular file, or nothing yet. A symbolic link
// is never written through (its target may be any file of the system) nor
// replaced (it is the user's), and nothing else that is no regular file is
// written either. Exists and Old tell what is there.
uint32_t CheckSaveTarget(const std::string& Path, bool& Exists, struct stat& Old) {
  Exists = lstat(Path.c_str(), &Old) == 0;
  if (!Exists) return errno == ENOENT ? WinError::Success : WinErrorFromErrno(errno);
  if (S_ISLNK(Old.st_mode)) return WinError::AccessDenied;
  if (!S_ISREG(Old.st_mode)) return WinError::InvalidParameter;
  return WinError::Success;
}

// Writes Text through the file Old describes, which keeps its inode, owner,
// group and mode: for a file this process may write but whose owner or
// group it cannot give to a new file. Opened without following a link, and
// written only while it is still the file that was looked at.
uint32_t WriteInPlace(const std::string& Target, std::string_view Text, const struct stat& Old) {
  const int fd = open(Target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return WinErrorFromErrno(errno);
  struct stat now {};
  uint32_t result = WinError::Success;
  if (fstat(fd, &now) != 0)
    result = WinErrorFromErrno(errno);
  else if (!S_ISREG(now.st_mode) || now.st_dev != Old.st_dev || now.st_ino != Old.st_ino)
    result = WinError::SharingViolation;  // replaced meanwhile
  else if (ftruncate(fd, 0) != 0)
    result = WinErrorFromErrno(errno);
  else if (!WriteAll(fd, Text))
    result = errno != 0 ? WinErrorFromErrno(errno) : WinError::DiskFull;
  else if (fsync(fd) != 0)
    result = WinErrorFromErrno(errno);
  if (close(fd) != 0 && result == WinError::Success) result = WinErrorFromErrno(errno);
  return result;
}

// Writes Text to a new file beside Target (created private, never through a
// link), gives it the old file's owner, group and mode, makes it durable and
// renames it over Target, then makes the rename durable. Where the owner or
// group cannot be given (another user's or group's file, for a process that
// is not root), the old file is written in place instead.
uint32_t ReplaceFile(const std::string& Target, std::string_view Text) {
  struct stat old {};
  bool exists = false;
  if (const uint32_t result = CheckSaveTarget(Target, exists, old)) return result;
  const mode_t mode = exists ? (old.st_mode & 07777) : NewFileMode;
  std::string temporary = Target + ".XXXXXX";
  // mkostemp adds O_CREAT | O_EXCL and mode 0600.
  const int fd = mkostemp(temporary.data(), O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return WinErrorFromErrno(errno);
  struct stat made {};
  if (exists && fstat(fd, &made) == 0 && (made.st_uid != old.st_uid || made.st_gid != old.st_gid) &&
      fchown(fd, old.st_uid, old.st_gid) != 0) {
    close(fd);
    unlink(temporary.c_str());
    return WriteInPlace(Target, Text, old);
  }
  uint32_t result = WinError::Success;
  if (!WriteAll(fd, Text)) {
    // A write that stores nothing without an errno means the disk is full.
    result = errno != 0 ? WinErrorFromErrno(errno) : WinError::DiskFull;
  } else if (fchmod(fd, mode) != 0 || fsync(fd) != 0) {
    result = WinErrorFromErrno(errno);
  }
  if (close(fd) != 0 && result == WinError::Success) result = WinErrorFromErrno(errno);
  if (result == WinError::Success && rename(temporary.c_str(), Target.c_str()) != 0)
    result = WinErrorFromErrno(errno);
  if (result != WinError::Success) {
    unlink(temporary.c_str());
    return result;
  }
  return SyncFolder(fs::path(Target).parent_path());
}

// An exclusive flock on a lock file, released when the object goes.
class LockFile {
 public:
  ~LockFile() {
    if (m_fd >= 0) close(m_fd);  // closing releases the lock
  }
  uint32_t Take(const std::string& Path, unsigned WaitMilliseconds) {
    // Never through a link: a link planted as the lock must not create or
    // open its target. O_NONBLOCK: a pipe planted there is not waited for.
    m_fd = open(Path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                NewFileMode);
    if (m_fd < 0) return WinErrorFromErrno(errno);
    struct stat info {};
    if (fstat(m_fd, &info) != 0) return WinErrorFromErrno(errno);
    if (!S_ISREG(info.st_mode)) return WinError::InvalidParameter;
    constexpr unsigned Step = 10;
    for (unsigned waited = 0;; waited += Step) {
      if (flock(m_fd, LOCK_EX | LOCK_NB) == 0) return WinError::Success;
      if (errno != EWOULDBLOCK && errno != EINTR) return WinErrorFromErrno(errno);
      if (waited >= WaitMilliseconds) return WinError::SharingViolation;
      std::this_thread::sleep_for(std::chrono::milliseconds(Step));
    }
  }

 private:
  int m_fd = -1;
};

}  // namespace

void IniFile::Clear() {
  m_Lines.clear();
  m_CrLf = true;
  m_ByteOrderMark = false;
}

uint32_t IniFile::Load(const std::string& Path) {
  Clear();
  std::string text;
  const uint32_t result = ReadFileText(Path, text, IniFileLimit);
  if (result != WinError::Success) return result;
  return Parse(text);
}

uint32_t IniFile::Parse(const std::string& Text) {
  Clear();
  try {
    std::string_view rest = Text;
    if (rest.starts_with("\xFF\xFE") || rest.starts_with("\xFE\xFF")) return WinError::NotSupported;
    if (rest.starts_with(Utf8ByteOrderMark)) {
      m_ByteOrderMark = true;
      rest.remove_prefix(Utf8ByteOrderMark.size());
    }
    const size_t firstBreak = rest.find('\n');
    m_CrLf =
        firstBreak == std::string_view::npos || (firstBreak > 0 && rest[firstBreak - 1] == '\r');
    while (!rest.empty()) {
      const size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      AddLine(m_Lines.size(), std::string(line));
    }
    return WinError::Success;
  } catch (const std::bad_alloc&) {
    Clear();
    return WinError::NotEnoughMemory;
  }
}

// Inserts a line and classifies it.
void IniFile::AddLine(size_t At, std::string Text) {
  Line line{std::move(Text), LineKind::Other, {}};
  const std::string_view trimmed = Trim(line.Text);
  if (trimmed.starts_with('[')) {
    const size_t close = trimmed.find(']');
    if (close != std::string_view::npos) {
      line.Kind = LineKind::Section;
      line.Name = std::string(Trim(trimmed.substr(1, close - 1)));
    }
  } else if (!trimmed.empty() && trimmed.front() != ';' && trimmed.front() != '#') {
    const size_t equals = trimmed.find('=');
    const std::string_view key =
        equals == std::string_view::npos ? std::string_view() : Trim(trimmed.substr(0, equals));
    if (!key.empty()) {
      line.Kind = LineKind::Key;
      line.Name = std::string(key);
    }
  }
  m_Lines.insert(m_Lines.begin() + static_cast<std::ptrdiff_t>(At), std::move(line));
}

std::string IniFile::Text() const {
  try {
    const std::string_view ending = m_CrLf ? "\r\n" : "\n";
    std::string text(m_ByteOrderMark ? Utf8ByteOrderMark : std::string_view());
    for (const Line& line : m_Lines) {
      text += line.Text;
      text += ending;
    }
    return text;
  } catch (const std::bad_alloc&) {
    return {};
  }
}

uint32_t IniFile::Save(const std::string& Path) const {
  try {
    if (Path.empty()) return WinError::InvalidParameter;
    const std::string text = Text();
    if (text.empty() && !m_Lines.empty()) return WinError::NotEnoughMemory;
    return ReplaceFile(Path, text);
  } catch (const std::bad_alloc&) {
    return WinError::NotEnoughMemory;
  }
}

size_t IniFile::FindSection(const std::string& Section) const {
  for (size_t i = 0; i < m_Lines.size(); i++)
    if (m_Lines[i].Kind == LineKind::Section && SameName(m_Lines[i].Name, Section)) return i;
  return NotFound;
}

size_t IniFile::SectionEnd(size_t Header) const {
  size_t end = Header + 1;
  while (end < m_Lines.size() && m_Lines[end].Kind != LineKind::Section) end++;
  return end;
}

size_t IniFile::FindKey(const std::string& Section, const std::string& Key) const {
  const size_t header = FindSection(Section);
  if (header == NotFound) return NotFound;
  const size_t end = SectionEnd(header);
  for (size_t i = header + 1; i < end; i++)
    if (m_Lines[i].Kind == LineKind::Key && SameName(m_Lines[i].Name, Key)) return i;
  return NotFound;
}

bool IniFile::HasKey(const std::string& Section, const std::string& Key) const {
  return FindKey(Section, Key) != NotFound;
}

std::string IniFile::GetString(const std::string& Section, const std::string& Key,
                               const std::string& Default) const {
  try {
    const size_t at = FindKey(Section, Key);
    return at == NotFound ? Default : std::string(ValueOf(m_Lines[at].Text));
  } catch (const std::bad_alloc&) {
    return {};
  }
}

int IniFile::GetInt(const std::string& Section, const std::string& Key, int Default) const {
  const size_t at = FindKey(Section, Key);
  if (at == NotFound) return Default;
  return ParseInt(ValueOf(m_Lines[at].Text));
}

uint32_t IniFile::SetString(const std::string& Section, const std::string& Key,
                            const std::string& Value) {
  if (!ValidSectionName(Section) || !ValidKeyName(Key) || HasLineBreakOrNul(Value))
    return WinError::InvalidParameter;
  try {
    return Set(Section, Key, Value);
  } catch (const std::bad_alloc&) {
    return WinError::NotEnoughMemory;
  }
}

uint32_t IniFile::Set(const std::string& Section, const std::string& Key,
                      const std::string& Value) {
  const size_t at = FindKey(Section, Key);
  if (at != NotFound) {
    // The key keeps the spelling and indentation it had.
    const std::string& old = m_Lines[at].Text;
    m_Lines[at].Text = old.substr(0, old.find('=') + 1) + EncodedValue(Value);
    return WinError::Success;
  }
  std::string line = Key + '=' + EncodedValue(Value);
  size_t header = FindSection(Section);
  if (header == NotFound) {
    m_Lines.reserve(m_Lines.size() + 3);
    if (!m_Lines.empty() && !Trim(m_Lines.back().Text).empty()) AddLine(m_Lines.size(), "");
    header = m_Lines.size();
    AddLine(header, '[' + Section + ']');
  }
  size_t insertAt = header + 1;
  for (size_t i = header + 1; i < SectionEnd(header); i++)
    if (m_Lines[i].Kind == LineKind::Key) insertAt = i + 1;
  AddLine(insertAt, std::move(line));
  return WinError::Success;
}

uint32_t IniFile::SetInt(const std::string& Section, const std::string& Key, int Value) {
  try {
    return SetString(Section, Key, std::to_string(Value));
  } catch (const std::bad_alloc&) {
    return WinError::NotEnoughMemory;
  }
}

bool IniFile::DeleteKey(const std::string& Section, const std::string& Key) {
  const size_t header = FindSection(Section);
  if (header == NotFound) return false;
  bool deleted = false;
  for (size_t i = SectionEnd(header); i-- > header + 1;) {
    if (m_Lines[i].Kind != LineKind::Key || !SameName(m_Lines[i].Name, Key)) continue;
    m_Lines.erase(m_Lines.begin() + static_cast<std::ptrdiff_t>(i));
    deleted = true;
  }
  return deleted;
}

bool IniFile::DeleteSection(const std::string& Section) {
  const size_t header = FindSection(Section);
  if (header == NotFound) return false;
  m_Lines.erase(m_Lines.begin() + static_cast<std::ptrdiff_t>(header),
                m_Lines.begin() + static_cast<std::ptrdiff_t>(SectionEnd(header)));
  return true;
}

std::vector<std::string> IniFile::Keys(const std::string& Section) const {
  std::vector<std::string> keys;
  try {
    const size_t header = FindSection(Section);
    if (header == NotFound) return keys;
    const size_t end = SectionEnd(header);
    for (size_t i = header + 1; i < end; i++) {
      if (m_Lines[i].Kind != LineKind::Key || FindKey(Section, m_Lines[i].Name) != i) continue;
      keys.push_back(m_Lines[i].Name);
    }
  } catch (const std::bad_alloc&) {
    keys.clear();
  }
  return keys;
}

std::vector<std::string> IniFile::Sections() const {
  std::vector<std::string> sections;
  try {
    for (size_t i = 0; i < m_Lines.size(); i++)
      if (m_Lines[i].Kind == LineKind::Section && FindSection(m_Lines[i].Name) == i)
        sections.push_back(m_Lines[i].Name);
  } catch (const std::bad_alloc&) {
    sections.clear();
  }
  return sections;
}

std::string IniLockPath(const std::string& Path) {
  try {
    return Path + ".lock";
  } catch (const std::bad_alloc&) {
    return {};
  }
}

std::string IniWriteRefusal(const std::string& Path, uint32_t Error) {
  try {
    struct stat info {};
    if (Path.empty()) return {};
    if (lstat(Path.c_str(), &info) != 0) info.st_mode = S_IFREG;  // none yet: its lock may be why
    const std::string name = fs::path(Path).filename().string();
    if (S_ISLNK(info.st_mode) && Error == WinError::AccessDenied)
      return name + " is a symbolic link; not written (" + Path +
             " must be the settings file itself).";
    if (!S_ISREG(info.st_mode) && Error == WinError::InvalidParameter)
      return name + " is not a regular file; not written (" + Path + ").";
    const std::string lock = IniLockPath(Path);
    if (lstat(lock.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
      return fs::path(lock).filename().string() + " is " +
             (S_ISLNK(info.st_mode) ? "a symbolic link" : "not a regular file") + "; " + name +
             " not written (" + lock + " must be a file of its own).";
    return {};
  } catch (const std::bad_alloc&) {
    return {};
  }
}

uint32_t UpdateIniFile(const std::string& Path, const std::function<uint32_t(IniFile&)>& Change,
                       unsigned WaitMilliseconds) {
  try {
    if (Path.empty()) return WinError::InvalidParameter;
    struct stat info {};
    bool exists = false;
    // Refused before the lock is taken: nothing at all is written.
    if (const uint32_t result = CheckSaveTarget(Path, exists, info)) return result;
    LockFile lock;
    if (const uint32_t result = lock.Take(IniLockPath(Path), WaitMilliseconds)) return result;
    IniFile ini;
    const uint32_t loaded = ini.Load(Path);
    // Never replace a file that could not be read: its other settings would be lost.
    if (loaded != WinError::Success && loaded != WinError::FileNotFound) return loaded;
    if (const uint32_t result = Change(ini)) return result;
    return ini.Save(Path);
  } catch (const std::bad_alloc&) {
    return WinError::NotEnoughMemory;
  }
}
