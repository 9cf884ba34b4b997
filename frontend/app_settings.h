// The settings of the window in Settings.ini of the program folder: what is
// read at start-up, what is written at exit, the first-start step that
// creates the default scheduled task, and the vendor's web pages.
#pragma once

#include <string>

// Settings.ini as read at start-up; a missing file or key gives the default.
struct AppSettings {
  int m_nAutoUpdate = 0;                            // [General Settings] AutoUpdate, as read
  int m_nScheduleTask = 1;                          // [General Options] Schedule Task
  std::wstring Language = L"English";               // [General Settings] Language
  std::string VendorSite = "https://korvane.org/";  // [General Settings] Vendor Site
};

// Integers are taken as read: text that starts with no number reads as 0.
// An empty Language reads as the default.
AppSettings ReadAppSettings(const std::string& SettingsFile);

// At exit: Schedule Task and AutoUpdate as decimal text. Nothing else in the
// file changes (other sections, keys and comments stay as they were); a file
// that cannot be read as a settings file is left alone. Answers "" when
// saved, else the sentence that says why not ("Settings.ini is a symbolic
// link; not written ...").
std::string WriteExitSettings(const std::string& SettingsFile, int ScheduleTask, int AutoUpdate);

// Stores the name of the display language (after a language was loaded);
// answers as above.
std::string WriteLanguageSetting(const std::string& SettingsFile, const std::wstring& Language);

// Creates the default scheduled task on the first start; supplied by the
// scheduler.
class ScheduleService {
 public:
  virtual ~ScheduleService() = default;
  // Saves the default scheduled task without asking; true when it was saved.
  virtual bool CreateDefaultSchedule() = 0;
};

// The first-start step. When ScheduleTask is 1 (the task is still to be
// created), Service is given and its CreateDefaultSchedule succeeds, "0" is
// written to Schedule Task at once and 0 is answered. Otherwise ScheduleTask
// is answered unchanged: a failure is tried again at the next start, and any
// value other than 1 means the task was created (Service is not called).
int RunDefaultScheduleStep(const std::string& SettingsFile, int ScheduleTask,
                           ScheduleService* Service);

// The address of a page ("support.php", "language.php") below the vendor's
// site, or "" when VendorSite is not an absolute http:// or https:// address
// with a host: a settings file must not make the window open a local file or
// hand another scheme to the browser. A missing '/' after the site is added.
std::string VendorPageUrl(const AppSettings& Settings, const std::string& Page);

// The program folder of this process, ending in '/' ("" when it cannot be
// found), and the settings file in a program folder.
std::string ProgramFolderPath();
std::string SettingsFilePath(const std::string& ProgramFolder);
