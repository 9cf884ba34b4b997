// A reader and writer of INI files in the private-profile format that Windows
// programs use: "[Section]" headers, "key=value" lines, ';' comments; section
// and key names compare without regard to ASCII case. Everything the file had
// (comments, blank lines, unknown sections and keys, malformed lines, their
// order, a UTF-8 byte order mark, CRLF or LF line endings) is written back as
// it was; only the lines that were set or deleted change.
//
// As the Windows functions do, a value is read without the blanks around it
// and without one pair of quotes ('"' or '\'') around it; a value that needs
// them to survive (leading or trailing blanks, or quotes at both ends) is
// written in double quotes. Lines before the first section, and the keys of a
// section that appears a second time, are kept but not looked up (the first
// section of a name is the one read and written). No call throws.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class IniFile {
 public:
  // Reads a file; FileNotFound (and an empty, CRLF file) when there is none.
  // NotSupported for a UTF-16 file (it is left alone). On any error the
  // object is empty.
  uint32_t Load(const std::string& Path);
  // Writes the file whole through a temporary file in the same folder
  // (created with O_EXCL and O_NOFOLLOW, mode 0600 until it is complete),
  // fsync'ed and renamed over it, then the folder fsync'ed: a crash leaves
  // the old file or the new one. The new file gets the mode, owner and
  // group of the one it replaces (0644 and this process's for a new one).
  // Where the owner or group cannot be given (another user's file, for a
  // process that is not root), the text is written through the file in
  // place instead. A Path that is a symbolic link is neither written
  // through nor replaced (AccessDenied), nor is anything else that is no
  // regular file (InvalidParameter): settings files are only ever files of
  // the program folder, and such a thing there was not put by Korvane.
  uint32_t Save(const std::string& Path) const;

  // The same on text in memory. Parse answers Success or NotSupported (UTF-16)
  // or NotEnoughMemory; Text answers "" when out of memory.
  uint32_t Parse(const std::string& Text);
  std::string Text() const;

  bool HasKey(const std::string& Section, const std::string& Key) const;
  // The value, or Default when the key is missing.
  std::string GetString(const std::string& Section, const std::string& Key,
                        const std::string& Default = "") const;
  // The number a value starts with (decimal, or hexadecimal after "0x", with
  // an optional sign; clamped to int), 0 when it starts with none; Default
  // when the key is missing.
  int GetInt(const std::string& Section, const std::string& Key, int Default = 0) const;

  // Sets a value: the existing line is rewritten in place, a new key goes
  // after the last key of its section, a new section at the end of the file.
  // InvalidParameter (nothing changed) for an empty section or key name, a
  // section name holding ']', a key holding '=' or starting with ';', '#' or
  // '[', names with blanks around them, and any line break or NUL.
  uint32_t SetString(const std::string& Section, const std::string& Key, const std::string& Value);
  uint32_t SetInt(const std::string& Section, const std::string& Key, int Value);
  // Removes every line of the key in its section; false when it was missing.
  bool DeleteKey(const std::string& Section, const std::string& Key);
  // Removes the section's header and every line up to the next section.
  bool DeleteSection(const std::string& Section);

  // Key names in file order as written in the file, each once.
  std::vector<std::string> Keys(const std::string& Section) const;
  std::vector<std::string> Sections() const;

  bool UsesCrLf() const { return m_CrLf; }
  bool HasByteOrderMark() const { return m_ByteOrderMark; }

 private:
  enum class LineKind { Other, Section, Key };
  struct Line {
    std::string Text;  // without its line ending
    LineKind Kind = LineKind::Other;
    std::string Name;  // section or key name, without blanks around it
  };

  // Index of the first header of a section, or npos.
  size_t FindSection(const std::string& Section) const;
  // End of a section's lines: the index of the next header or the line count.
  size_t SectionEnd(size_t Header) const;
  size_t FindKey(const std::string& Section, const std::string& Key) const;
  void AddLine(size_t At, std::string Text);
  uint32_t Set(const std::string& Section, const std::string& Key, const std::string& Value);
  void Clear();

  std::vector<Line> m_Lines;
  bool m_CrLf = true;
  bool m_ByteOrderMark = false;
};

// How long a writer waits for another program's change of the same file.
inline constexpr unsigned IniLockWaitMilliseconds = 5000;

// Changes a settings file that other programs (another Korvane) change too.
// Under an exclusive lock (flock on "PATH.lock" beside the file, opened
// without following a link and used only when it is a regular file), the
// file is read as it is now, Change sets or deletes what this program
// changed, and the file is saved (see Save). So a change never undoes what
// another writer saved in the meantime. A missing file is read as empty and
// created. Nothing is written when Path is a symbolic link (AccessDenied) or
// no regular file (InvalidParameter), when the file cannot be read as a
// settings file (its error), when Change answers an error (that error) or
// when the lock is not had within WaitMilliseconds (SharingViolation).
// Reading (IniFile::Load) follows a link: what the user linked there is
// read, only never written. Never throws.
uint32_t UpdateIniFile(const std::string& Path, const std::function<uint32_t(IniFile&)>& Change,
                       unsigned WaitMilliseconds = IniLockWaitMilliseconds);
// The lock file of a settings file: "PATH.lock".
std::string IniLockPath(const std::string& Path);
// The sentence for a save of Path refused with Error because of what Path
// or its lock is ("Settings.ini is a symbolic link; not written ..."); ""
// for any other failure.
std::string IniWriteRefusal(const std::string& Path, uint32_t Error);
