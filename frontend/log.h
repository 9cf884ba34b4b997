// The log of a run: one time-stamped line per entry, in a UTF-8 file that is
// opened and closed for every line so that it can be read while a run goes on.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#include "engine/format.h"
#include "engine/korvane_engine.h"

// The default log: the program's own name followed by ".log", in the program
// folder. "" when the program's name cannot be found.
std::string DefaultLogPath();

// Empties the file at Path in place when it is a regular file (or a link to
// one), so that it holds the next run only. Anything else a user may name (a
// device such as /dev/null, a pipe) is never removed nor replaced; a missing
// file stays missing.
void EmptyRegularFile(const std::string& Path);

// The log file of one run, owned by the front end that drives the run.
class RunLog {
 public:
  // The file the log appends to; "" (the start value) disables logging.
  void SetLogFile(const std::string& Path);
  std::string LogFile() const;
  // Empties the log file so that it holds the next run only (see
  // EmptyRegularFile).
  void ClearLogFile() const;

  // Appends one line: the local time as "hh:mm:ss ", the formatted message
  // and a line end. A null format does nothing; a file that cannot be opened
  // loses this line only.
  void WriteLog(const wchar_t* Format, const FormatArg* Args, size_t Count) const;

  template <class... A>
  void WriteLogLine(const wchar_t* Format, const A&... Values) const {
    auto args = MakeFormatArgs(Values...);
    WriteLog(Format, args.data(), static_cast<size_t>(args.size()));
  }

  // Appends Text as one line, literally (a percent sign is no placeholder).
  void WriteLogText(const std::wstring& Text) const;

 private:
  mutable std::mutex m_lock;
  std::string m_file;
};

// The "hh:mm:ss " prefix of a log line for the local time now.
std::wstring LogTimePrefix();

// Text in UTF-8; a value that is no Unicode scalar becomes U+FFFD.
std::string ToUtf8(const std::wstring& Text);

// Appends Text to the file at Path in UTF-8, every "\n" written as "\r\n";
// a file that is new or empty first gets the UTF-8 byte-order mark. False
// when the file could not be opened or written.
bool AppendTextFile(const std::string& Path, const std::wstring& Text);
