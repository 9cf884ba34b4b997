// korvane-cli copied into a scratch folder, which is then its program
// folder: its Settings.ini, log and report are there and nowhere else. For
// the suites built with KORVANE_CLI, the path of the program under test.
#pragma once

#include <string>
#include <vector>

#include "tests/support/fat_fixture.h"

class PortableCli {
 public:
  PortableCli() : m_program(m_dir.File("korvane-cli")) {
    m_ready = RunCommand("cp " + ShellQuote(KORVANE_CLI) + " " + ShellQuote(m_program)) == 0;
  }
  bool Ready() const { return m_ready; }
  int Run(const std::string& arguments, std::string* output = nullptr) const {
    return RunCommand(ShellQuote(m_program) + " " + arguments + " </dev/null", output);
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
  bool m_ready = false;
};
