// The log of a run: one time-stamped line per entry, in a UTF-8 file that is
// opened once and held open for the run, each line written with one write()
// so that it can be read while a run goes on. A path swapped for a link
// during the run changes nothing: the lines go to the file that was opened.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#include "engine/format.h"
#include "engine/korvane_engine.h"

// Where an output file's path comes from. A path the user names is written
// as named: links are followed, devices and pipes written through. The
// program folder's own files (the default log and report) are never reached
// through a symbolic link, and must be regular files, since another user may
// plant a link in a folder that everyone may write.
enum class FileOrigin { Named, ProgramFolder };

// The default log: the program's own name followed by ".log", in the program
// folder. "" when the program's name cannot be found.
std::string DefaultLogPath();

// Empties the file at Path in place when it is a regular file (or, for a
// named path, a link to one), so that it holds the next run only. Anything
// else a user may name (a device such as /dev/null, a pipe) is never removed
// nor replaced; a missing file stays missing.
void EmptyRegularFile(const std::string& Path, FileOrigin Origin = FileOrigin::Named);

// One output file of a run (the log or the report), opened once and held
// until the path changes, Close or the end. Every failure is kept, as
// "Cannot write the <What> <path>: <reason>", the first one only.
class HeldOutputFile {
 public:
  explicit HeldOutputFile(const char* What) : m_what(What) {}
  ~HeldOutputFile();
  HeldOutputFile(const HeldOutputFile&) = delete;
  HeldOutputFile& operator=(const HeldOutputFile&) = delete;

  // Closes the file held and forgets any failure.
  void SetPath(const std::string& Path, FileOrigin Origin);
  std::string Path() const;
  // Opens the file for appending when it is not open yet, without emptying
  // it; creates a missing one. False (and the failure kept) when it cannot.
  bool Open();
  // Empties the file held (or, when none is, the file at the path) when it
  // is a regular file.
  void Empty();
  // Appends Text in UTF-8, every "\n" written as "\r\n", with one write(); a
  // file that is new or empty first gets the UTF-8 byte-order mark. Opens
  // the file first when needed. False when nothing or not all was written.
  bool Append(const std::wstring& Text);
  void Close();
  // The first failure since the path was set; "" when none.
  std::string Failure() const;

 private:
  bool OpenLocked();
  void Fail(const std::string& Reason);

  const char* m_what;
  mutable std::mutex m_lock;
  std::string m_path;
  FileOrigin m_origin = FileOrigin::Named;
  int m_fd = -1;
  bool m_openFailed = false;  // no second try until the path is set again
  std::string m_failure;
};

// The log file of one run, owned by the front end that drives the run.
class RunLog {
 public:
  RunLog() : m_file("log") {}

  // The file the log appends to; "" (the start value) disables logging.
  // Closes the file held for the last path.
  void SetLogFile(const std::string& Path, FileOrigin Origin = FileOrigin::Named);
  std::string LogFile() const;
  // Opens the log file and holds it for the run (the first line opens it
  // too). False when it cannot be opened; LogFailure then says why.
  bool OpenLogFile();
  // Empties the log file so that it holds the next run only (see
  // EmptyRegularFile).
  void ClearLogFile();
  // Lets the file go at the end of a run.
  void CloseLogFile();
  // The first failure to open or write the log since its path was set, as
  // "Cannot write the log <path>: <reason>"; "" when none.
  std::string LogFailure() const;

  // Appends one line: the local time as "hh:mm:ss ", the formatted message
  // and a line end. A null format does nothing; a file that cannot be written
  // loses the line, and the failure is kept.
  void WriteLog(const wchar_t* Format, const FormatArg* Args, size_t Count) const;

  template <class... A>
  void WriteLogLine(const wchar_t* Format, const A&... Values) const {
    auto args = MakeFormatArgs(Values...);
    WriteLog(Format, args.data(), static_cast<size_t>(args.size()));
  }

  // Appends Text as one line, literally (a percent sign is no placeholder).
  void WriteLogText(const std::wstring& Text) const;

 private:
  mutable HeldOutputFile m_file;
};

// The "hh:mm:ss " prefix of a log line for the local time now.
std::wstring LogTimePrefix();

// Text in UTF-8; a value that is no Unicode scalar becomes U+FFFD.
std::string ToUtf8(const std::wstring& Text);

// Appends Text to the file at Path in UTF-8, every "\n" written as "\r\n";
// a file that is new or empty first gets the UTF-8 byte-order mark. False
// when the file could not be opened or written.
bool AppendTextFile(const std::string& Path, const std::wstring& Text);
