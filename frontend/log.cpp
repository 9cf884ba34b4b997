/*
 * Writes text to output files held open by descriptor: HeldOutputFile does the work, RunLog puts
 * time-stamped lines on top of it, and AppendTextFile uses one for a single write. SetPath only
 * stores the path; the file is opened by Open or by the first Append, and then stays open until
 * Close, a new path or the destructor. A mutex in HeldOutputFile guards the descriptor, path and
 * failure text, so threads may share one. OpenOutput applies the stricter rules for the program
 * folder's files, and the first failure is kept as text instead of being thrown.
 */
#include "frontend/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "base/utf.h"
#include "platform/linux/program_folder.h"

namespace {

constexpr char ByteOrderMark[] = "\xEF\xBB\xBF";

std::string ProgramName() {
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : executable.filename().string();
}

// Opens Path for writing as its origin allows. A program folder's own file is
// opened without following a link and without waiting on a pipe, and must be
// a regular file. -1 with errno set, or with Why set for a refusal.
int OpenOutput(const std::string& Path, FileOrigin Origin, int Flags, std::string& Why) {
  const bool own = Origin == FileOrigin::ProgramFolder;
  // Without O_NONBLOCK, opening a pipe that has no reader would hang here; with it the open fails
  // at once.
  if (own) Flags |= O_NOFOLLOW | O_NONBLOCK;
  const int fd = open(Path.c_str(), Flags | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) {
    struct stat info {};
    // ELOOP can also come from links among the parent folders, so lstat checks that the last
    // component itself is the link before the message says so.
    if (own && errno == ELOOP && lstat(Path.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
      Why =
          "it is a symbolic link, and Korvane's own files in its program folder are never "
          "written through one";
    else
      Why = std::strerror(errno);
    return -1;
  }
  if (!own) return fd;
  struct stat info {};
  // The check is made on the descriptor, so it holds for the file actually opened even if the path
  // changes meanwhile.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    Why = "it is not a regular file";
    close(fd);
    return -1;
  }
  // Only the open had to avoid waiting; later writes are to block as usual.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

void EmptyIfRegular(int Fd) {
  struct stat info {};
  if (fstat(Fd, &info) == 0 && S_ISREG(info.st_mode) && ftruncate(Fd, 0) != 0) {
    // The old content stays; the run appends after it.
  }
}

// All of Bytes to Fd; false with errno set when a write failed.
bool WriteAll(int Fd, const std::string& Bytes) {
  size_t done = 0;
  // A short write goes on where it stopped: of 100 bytes with 60 written, the next call sends the
  // 40 from offset 60. A write of 0 bytes is given EIO, so that the caller has an errno to report.
  while (done < Bytes.size()) {
    const ssize_t written = write(Fd, Bytes.data() + done, Bytes.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (written == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(written);
  }
  return true;
}

}  // namespace

std::string ToUtf8(const std::wstring& Text) { return WideToUtf8(Text); }

HeldOutputFile::~HeldOutputFile() { Close(); }

void HeldOutputFile::SetPath(const std::string& Path, FileOrigin Origin) {
  std::lock_guard lock(m_lock);
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
  m_path = Path;
  m_origin = Origin;
  m_openFailed = false;
  m_failure.clear();
}

std::string HeldOutputFile::Path() const {
  std::lock_guard lock(m_lock);
  return m_path;
}

void HeldOutputFile::Fail(const std::string& Reason) {
  if (m_failure.empty())
    m_failure = "Cannot write the " + std::string(m_what) + " " + m_path + ": " + Reason;
}

// The caller holds m_lock, which is not recursive. After a failed open each later call returns
// false at once, so a log with many lines tries a bad path only once; an empty path fails without
// leaving a message.
bool HeldOutputFile::OpenLocked() {
  if (m_fd >= 0) return true;
  if (m_path.empty() || m_openFailed) return false;
  std::string why;
  m_fd = OpenOutput(m_path, m_origin, O_CREAT | O_APPEND, why);
  if (m_fd >= 0) return true;
  m_openFailed = true;
  Fail(why);
  return false;
}

bool HeldOutputFile::Open() {
  std::lock_guard lock(m_lock);
  return OpenLocked();
}

void HeldOutputFile::Empty() {
  std::lock_guard lock(m_lock);
  if (m_fd >= 0) {
    EmptyIfRegular(m_fd);
    return;
  }
  EmptyRegularFile(m_path, m_origin);
}

// Text should use bare "\n" line ends, since a "\r" goes in front of each one.
bool HeldOutputFile::Append(const std::wstring& Text) {
  std::string bytes;
  for (char c : ToUtf8(Text)) {
    if (c == '\n') bytes += '\r';
    bytes += c;
  }
  std::lock_guard lock(m_lock);
  if (!OpenLocked()) return false;
  // A regular file or device at its start gets the mark; a pipe cannot seek.
  if (lseek(m_fd, 0, SEEK_END) == 0) bytes.insert(0, ByteOrderMark);
  if (WriteAll(m_fd, bytes)) return true;
  Fail(std::strerror(errno));
  return false;
}

// Path and failure stay, so the failure can still be read afterwards, and a later Append opens the
// file again.
void HeldOutputFile::Close() {
  std::lock_guard lock(m_lock);
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
}

std::string HeldOutputFile::Failure() const {
  std::lock_guard lock(m_lock);
  return m_failure;
}

bool AppendTextFile(const std::string& Path, const std::wstring& Text) {
  if (Path.empty()) return false;
  try {
    HeldOutputFile file("file");
    file.SetPath(Path, FileOrigin::Named);
    return file.Append(Text);
  } catch (...) {
    return false;
  }
}

std::string DefaultLogPath() {
  const std::string name = ProgramName();
  if (name.empty()) return {};
  return (std::filesystem::path(ProgramFolder()) / (name + ".log")).string();
}

void EmptyRegularFile(const std::string& Path, FileOrigin Origin) {
  struct stat info {};
  const bool own = Origin == FileOrigin::ProgramFolder;
  // lstat sees a link itself, which is not a regular file, so a link in the program folder is left
  // alone; stat follows the link of a named path. Checking before the open keeps devices and pipes
  // from being opened at all.
  if (Path.empty() || (own ? lstat(Path.c_str(), &info) : stat(Path.c_str(), &info)) != 0 ||
      !S_ISREG(info.st_mode))
    return;
  std::string why;
  const int fd = OpenOutput(Path, Origin, O_NONBLOCK, why);
  if (fd < 0) return;
  EmptyIfRegular(fd);
  close(fd);
}

void RunLog::SetLogFile(const std::string& Path, FileOrigin Origin) {
  m_file.SetPath(Path, Origin);
}

std::string RunLog::LogFile() const { return m_file.Path(); }

bool RunLog::OpenLogFile() { return m_file.Open(); }

void RunLog::ClearLogFile() { m_file.Empty(); }

void RunLog::CloseLogFile() { m_file.Close(); }

std::string RunLog::LogFailure() const { return m_file.Failure(); }

std::wstring LogTimePrefix() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return FormatText(L"%02lu:%02lu:%02lu ", static_cast<uint32_t>(local.tm_hour),
                    static_cast<uint32_t>(local.tm_min), static_cast<uint32_t>(local.tm_sec));
}

void RunLog::WriteLogText(const std::wstring& Text) const {
  try {
    // With logging off, no line is built.
    if (m_file.Path().empty()) return;
    m_file.Append(LogTimePrefix() + Text + L"\n");
  } catch (...) {
    // The line is lost; the run goes on.
  }
}

void RunLog::WriteLog(const wchar_t* Format, const FormatArg* Args, size_t Count) const {
  if (Format == nullptr) return;
  try {
    WriteLogText(FormatMessageText(Format, Args, Count));
  } catch (...) {
  }
}
