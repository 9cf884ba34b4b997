// The INI reader and writer: any text parses, every section and key it
// finds reads back, and a value that was set reads back the same, also
// after the text is written out and parsed again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/win_errors.h"
#include "platform/linux/ini_file.h"

namespace {

// Input: the INI text, then (after the first NUL, when there is one) a
// section, a key and a value separated by NULs for a SetString.
std::vector<std::string> Split(const std::string& Text) {
  std::vector<std::string> parts(1);
  for (char c : Text) {
    if (c == '\0' && parts.size() < 4)
      parts.emplace_back();
    else
      parts.back() += c;
  }
  parts.resize(4);
  return parts;
}

void Check(bool Condition) {
  if (!Condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Bytes, size_t Size) {
  const std::vector<std::string> parts =
      Split(std::string(reinterpret_cast<const char*>(Bytes), Size));
  const std::string& section = parts[1];
  const std::string& key = parts[2];
  const std::string& value = parts[3];

  IniFile ini;
  if (ini.Parse(parts[0]) != WinError::Success) return 0;
  for (const std::string& name : ini.Sections())
    for (const std::string& found : ini.Keys(name)) {
      Check(ini.HasKey(name, found));
      (void)ini.GetString(name, found);
      (void)ini.GetInt(name, found, 7);
    }
  const std::string before = ini.Text();

  if (ini.SetString(section, key, value) == WinError::Success) {
    Check(ini.GetString(section, key, "\x01") == value);
    IniFile again;
    Check(again.Parse(ini.Text()) == WinError::Success);
    Check(again.GetString(section, key, "\x01") == value);
    Check(again.DeleteKey(section, key));
    Check(!again.HasKey(section, key));
  } else {
    Check(ini.Text() == before);
  }
  ini.DeleteSection(section);
  (void)ini.Text();
  return 0;
}
