// korvane-cli copied into a scratch folder, which is then its program
// folder: its Settings.ini, log and report are there and nowhere else. The
// scratch folder is made by mkdtemp: mode 0700, owned by the user running
// the tests, so korvane-cli takes it as its program folder. For the suites
// built with KORVANE_CLI, the path of the program under test.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/fat_fixture.h"

class PortableCli {
 public:
  PortableCli() : m_program(m_dir.File("korvane-cli")) {
    m_ready = RunCommand("cp " + ShellQuote(KORVANE_CLI) + " " + ShellQuote(m_program)) == 0;
  }
  // The copy in a folder of another mode and owner (a folder other users may
  // write in, another user's folder), which it must not take as its program
  // folder.
  PortableCli(mode_t FolderMode, uid_t FolderOwner) : PortableCli() {
    m_ready = m_ready && chown(m_dir.Path().c_str(), FolderOwner, static_cast<gid_t>(-1)) == 0 &&
              chmod(m_dir.Path().c_str(), FolderMode) == 0;
  }
  bool Ready() const { return m_ready; }
  // "NAME=VALUE ..." set for every later Run.
  void SetEnvironment(const std::string& Assignments) { m_environment = Assignments; }
  int Run(const std::string& arguments, std::string* output = nullptr) const {
    const std::string prefix = m_environment.empty() ? "" : "env " + m_environment + " ";
    return RunCommand(prefix + ShellQuote(m_program) + " " + arguments + " </dev/null", output);
  }
  std::string Settings() const { return m_dir.File("Settings.ini"); }
  std::string SettingsText() const {
    std::vector<uint8_t> bytes = ReadWholeFile(Settings());
    return std::string(bytes.begin(), bytes.end());
  }
  const ScratchDir& Dir() const { return m_dir; }

 private:
  ScratchDir m_dir;
  std::string m_program;
  std::string m_environment;
  bool m_ready = false;
};
