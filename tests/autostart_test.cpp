// The XDG autostart entry that starts Korvane with the session.
#include "frontend/autostart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/win_errors.h"
#include "tests/support/fat_fixture.h"

namespace {

namespace fs = std::filesystem;

std::string ReadText(const std::string& Path) {
  const std::vector<uint8_t> bytes = ReadWholeFile(Path);
  return std::string(bytes.begin(), bytes.end());
}

// Sets an environment variable for the life of the object.
class ScopedEnvironment {
 public:
  // A null Value unsets the variable. The old value is copied first, because the pointer from
  // getenv may not survive the change.
  ScopedEnvironment(const char* Name, const char* Value) : m_name(Name) {
    if (const char* old = getenv(Name)) m_old = old;
    if (Value != nullptr)
      setenv(Name, Value, 1);
    else
      unsetenv(Name);
  }
  // A variable that was unset before is unset again, not left as an empty string.
  ~ScopedEnvironment() {
    if (m_old)
      setenv(m_name, m_old->c_str(), 1);
    else
      unsetenv(m_name);
  }
  // A copy would restore the variable a second time, possibly over a later change.
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  // Just the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* m_name;
  std::optional<std::string> m_old;
};

// The value of a key line of a desktop entry.
std::string EntryValue(const std::string& Text, const std::string& Key) {
  // The leading newline ties the match to the start of a line, so a key is not found inside a
  // longer key or a value. The first line can never match, but it is the group header.
  const size_t at = Text.find("\n" + Key + "=");
  if (at == std::string::npos) return {};
  // The 2 stands for the newline and the equals sign. With "Exec" found at 10, the value starts at
  // 10 + 4 + 2 = 16.
  const size_t start = at + Key.size() + 2;
  // Without a closing newline the count stays far larger than the text, and substr cuts it at the
  // end.
  return Text.substr(start, Text.find('\n', start) - start);
}

// The arguments of an Exec value, read as a desktop environment reads them:
// the string escapes of the value first, then the quoting of arguments, then
// "%%" as '%'. Field codes (a single '%' and a letter) are kept as they are.
std::vector<std::string> ExecArguments(const std::string& Value) {
  std::string unescaped;
  for (size_t i = 0; i < Value.size(); i++) {
    // A backslash that ends the value has nothing to escape and is kept.
    if (Value[i] == '\\' && i + 1 < Value.size()) {
      const char next = Value[++i];
      unescaped += next == 's' ? ' ' : next == 'n' ? '\n' : next == 't' ? '\t' : next;
    } else {
      unescaped += Value[i];
    }
  }
  std::vector<std::string> arguments;
  // The optional tells "no argument begun" from an empty one, so "" in quotes yields an empty
  // argument while repeated spaces yield none.
  std::optional<std::string> current;
  bool quoted = false;
  for (size_t i = 0; i < unescaped.size(); i++) {
    const char c = unescaped[i];
    if (!quoted && c == ' ') {
      if (current) arguments.push_back(*current);
      current.reset();
      continue;
    }
    if (!current) current.emplace();
    // Escaped quotes do not get here, since the branch below consumes the backslash together with
    // the character after it.
    if (c == '"') {
      quoted = !quoted;
    } else if (quoted && c == '\\' && i + 1 < unescaped.size()) {
      *current += unescaped[++i];
    } else if (c == '%' && i + 1 < unescaped.size() && unescaped[i + 1] == '%') {
      *current += '%';
      // Skips the second percent sign, so "100%%" becomes "100%".
      i++;
    } else {
      *current += c;
    }
  }
  // The last argument has no space after it to close it.
  if (current) arguments.push_back(*current);
  return arguments;
}

TEST(Autostart, PathFollowsTheXdgRules) {
  ScopedEnvironment home("HOME", "/home/ann");
  {
    ScopedEnvironment config("XDG_CONFIG_HOME", "/srv/config");
    EXPECT_EQ(AutostartFilePath(), "/srv/config/autostart/korvane.desktop");
  }
  {
    // A relative XDG_CONFIG_HOME is ignored, just as if it were unset, and the path falls back to
    // .config under HOME.
    ScopedEnvironment config("XDG_CONFIG_HOME", "relative/config");
    EXPECT_EQ(AutostartFilePath(), "/home/ann/.config/autostart/korvane.desktop");
  }
  {
    ScopedEnvironment config("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(AutostartFilePath(), "/home/ann/.config/autostart/korvane.desktop");
  }
}

TEST(Autostart, EnableAndDisable) {
  ScratchDir dir;
  // setenv copies the value, so the temporary string need not outlive the constructor call.
  ScopedEnvironment config("XDG_CONFIG_HOME", dir.File("config").c_str());
  const std::string path = AutostartFilePath();
  ASSERT_EQ(path, dir.File("config/autostart/korvane.desktop"));
  EXPECT_FALSE(IsAutostartEnabled(path));

  // The autostart folder does not exist yet, so enabling has to create it as well.
  ASSERT_EQ(EnableAutostart(path, "/opt/Korvane Apps/korvane"), WinError::Success);
  EXPECT_TRUE(IsAutostartEnabled(path));
  const std::string text = ReadText(path);
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\n")) << text;
  EXPECT_EQ(EntryValue(text, "Type"), "Application");
  EXPECT_EQ(EntryValue(text, "Name"), "Korvane");
  EXPECT_EQ(EntryValue(text, "Exec"), "\"/opt/Korvane Apps/korvane\"");
  EXPECT_EQ(EntryValue(text, "X-GNOME-Autostart-enabled"), "true");
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: the owner may write, all others
  // may read.
  EXPECT_EQ(info.st_mode & 0777, 0644u);

  // Enabling again replaces the entry; no temporary file stays.
  ASSERT_EQ(EnableAutostart(path, "/usr/bin/korvane"), WinError::Success);
  EXPECT_EQ(EntryValue(ReadText(path), "Exec"), "\"/usr/bin/korvane\"");
  EXPECT_EQ(
      std::distance(fs::directory_iterator(dir.File("config/autostart")), fs::directory_iterator()),
      1);

  EXPECT_EQ(DisableAutostart(path), WinError::Success);
  EXPECT_FALSE(IsAutostartEnabled(path));
  // Disabling when there is no entry is a success, so callers need not check first.
  EXPECT_EQ(DisableAutostart(path), WinError::Success);
  EXPECT_TRUE(fs::is_directory(dir.File("config/autostart")));
}

TEST(Autostart, ExecutableIsOneArgumentWhateverItHolds) {
  const struct {
    const char* Path;
    const char* Quoted;
  } cases[] = {
      {"/usr/bin/korvane", "\"/usr/bin/korvane\""},
      {"/opt/my apps/korvane", "\"/opt/my apps/korvane\""},
      {"/opt/a\"b/korvane", "\"/opt/a\\\"b/korvane\""},
      {"/opt/$HOME/korvane", "\"/opt/\\$HOME/korvane\""},
      {"/opt/`id`/korvane", "\"/opt/\\`id\\`/korvane\""},
      {"/opt/100%/korvane %f", "\"/opt/100%%/korvane %%f\""},
      {"/opt/a\\b/korvane", "\"/opt/a\\\\b/korvane\""},
      {"/opt/it's; rm -rf ~ | x & y/korvane", "\"/opt/it's; rm -rf ~ | x & y/korvane\""},
  };
  ScratchDir dir;
  const std::string path = dir.File("autostart/korvane.desktop");
  for (const auto& test : cases) {
    // DesktopExecQuote does the argument quoting and doubles percent signs. The escaping of the
    // desktop file's string values comes on top when the entry is written, so Quoted is not always
    // the text in the file.
    EXPECT_EQ(DesktopExecQuote(test.Path), test.Quoted);
    ASSERT_EQ(EnableAutostart(path, test.Path), WinError::Success) << test.Path;
    // Reading the entry back must give exactly one argument, equal to the path, even with spaces,
    // quotes or "%f" in it.
    EXPECT_EQ(ExecArguments(EntryValue(ReadText(path), "Exec")),
              std::vector<std::string>{test.Path})
        << test.Path;
  }
  // The file escapes each backslash once more: four for one in the path.
  ASSERT_EQ(EnableAutostart(path, "/opt/a\\b"), WinError::Success);
  EXPECT_EQ(EntryValue(ReadText(path), "Exec"), "\"/opt/a\\\\\\\\b\"");
}

TEST(Autostart, BadExecutablesAreRefused) {
  ScratchDir dir;
  const std::string path = dir.File("autostart/korvane.desktop");
  // A line break could begin a new key line in the entry. The NUL case needs its length of 8, or
  // the string would end after "/opt/a". The rest are a relative name, an empty one and a byte
  // that is not valid UTF-8.
  for (const std::string& executable :
       {std::string("/opt/a\nExec=/bin/evil"), std::string("/opt/a\rb"),
        std::string("/opt/a\0b", 8), std::string("korvane"), std::string(""),
        std::string("/opt/\xFF/korvane")}) {
    EXPECT_EQ(EnableAutostart(path, executable), WinError::InvalidParameter);
    EXPECT_FALSE(IsAutostartEnabled(path));
  }
  EXPECT_EQ(EnableAutostart("", "/usr/bin/korvane"), WinError::InvalidParameter);
}

TEST(Autostart, OnlyAFileIsRemoved) {
  ScratchDir dir;
  const std::string path = dir.File("korvane.desktop");
  fs::create_directories(path);
  // Whatever exists at the path counts as enabled, even a folder; neither call below may remove or
  // replace it.
  EXPECT_TRUE(IsAutostartEnabled(path));
  EXPECT_NE(DisableAutostart(path), WinError::Success);
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_NE(EnableAutostart(path, "/usr/bin/korvane"), WinError::Success);
  EXPECT_TRUE(fs::is_directory(path));
  // The one entry left is the folder itself, so the failed enable left no temporary file beside
  // it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);
}

}  // namespace
