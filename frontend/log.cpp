#include "frontend/log.h"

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

std::mutex g_logLock;
std::string g_logFile;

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

void SetLogFile(const std::string& Path) {
  std::lock_guard lock(g_logLock);
  g_logFile = Path;
}

std::string LogFile() {
  std::lock_guard lock(g_logLock);
  return g_logFile;
}

void DeleteLogFile() {
  const std::string path = LogFile();
  if (!path.empty()) unlink(path.c_str());
}

std::wstring LogTimePrefix() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return FormatText(L"%02lu:%02lu:%02lu ", static_cast<uint32_t>(local.tm_hour),
                    static_cast<uint32_t>(local.tm_min), static_cast<uint32_t>(local.tm_sec));
}

void WriteLogText(const std::wstring& Text) {
  try {
    const std::string path = LogFile();
    if (path.empty()) return;
    AppendTextFile(path, LogTimePrefix() + Text + L"\n");
  } catch (...) {
    // The line is lost; the run goes on.
  }
}

void WriteLog(const wchar_t* Format, const FormatArg* Args, size_t Count) {
  if (Format == nullptr) return;
  try {
    WriteLogText(FormatMessageText(Format, Args, Count));
  } catch (...) {
  }
}
