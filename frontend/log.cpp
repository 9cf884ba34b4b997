#include "frontend/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

#include "base/utf.h"
#include "platform/linux/program_folder.h"

namespace {

constexpr char ByteOrderMark[] = "\xEF\xBB\xBF";

struct FileCloser {
  void operator()(FILE* File) const { fclose(File); }
};
using FileHandle = std::unique_ptr<FILE, FileCloser>;

std::string ProgramName() {
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : executable.filename().string();
}

}  // namespace

std::string ToUtf8(const std::wstring& Text) { return WideToUtf8(Text); }

bool AppendTextFile(const std::string& Path, const std::wstring& Text) {
  if (Path.empty()) return false;
  try {
    FileHandle file(fopen(Path.c_str(), "ab"));
    if (!file) return false;
    std::string bytes;
    if (fseek(file.get(), 0, SEEK_END) == 0 && ftell(file.get()) == 0) bytes = ByteOrderMark;
    for (char c : ToUtf8(Text)) {
      if (c == '\n') bytes += '\r';
      bytes += c;
    }
    bool written = fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size();
    return fflush(file.get()) == 0 && written;
  } catch (...) {
    return false;
  }
}

std::string DefaultLogPath() {
  const std::string name = ProgramName();
  if (name.empty()) return {};
  return (std::filesystem::path(ProgramFolder()) / (name + ".log")).string();
}

void EmptyRegularFile(const std::string& Path) {
  struct stat info {};
  if (Path.empty() || stat(Path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  if (truncate(Path.c_str(), 0) != 0) {
    // The old content stays; the run appends after it.
  }
}

void RunLog::SetLogFile(const std::string& Path) {
  std::lock_guard lock(m_lock);
  m_file = Path;
}

std::string RunLog::LogFile() const {
  std::lock_guard lock(m_lock);
  return m_file;
}

void RunLog::ClearLogFile() const { EmptyRegularFile(LogFile()); }

std::wstring LogTimePrefix() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return FormatText(L"%02lu:%02lu:%02lu ", static_cast<uint32_t>(local.tm_hour),
                    static_cast<uint32_t>(local.tm_min), static_cast<uint32_t>(local.tm_sec));
}

void RunLog::WriteLogText(const std::wstring& Text) const {
  try {
    const std::string path = LogFile();
    if (path.empty()) return;
    AppendTextFile(path, LogTimePrefix() + Text + L"\n");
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
