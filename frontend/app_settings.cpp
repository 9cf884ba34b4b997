/*
 * Loads a few values of the settings file into an AppSettings, writes single keys back, and builds
 * the paths and web addresses that go with them. Reads go through a local IniFile; writes go
 * through UpdateIniFile with a callback that sets only the keys at hand, and SaveFailure turns its
 * error code into a sentence. An empty settings path stands for "no file": reading gives the
 * defaults, and writing answers "", the same as success. The functions keep no state between calls
 * and catch std::bad_alloc around their string and file work.
 */
#include "frontend/app_settings.h"

#include <initializer_list>
#include <new>
#include <string_view>

#include "base/utf.h"
#include "base/win_errors.h"
#include "platform/linux/ini_file.h"
#include "platform/linux/program_folder.h"

namespace {

// Schedule Task lies under General Options, the other three keys under General Settings; reading
// and writing must pair them alike, or a saved value is not found again.
constexpr const char* GeneralSettings = "General Settings";
constexpr const char* GeneralOptions = "General Options";
constexpr const char* AutoUpdateKey = "AutoUpdate";
constexpr const char* ScheduleTaskKey = "Schedule Task";
constexpr const char* LanguageKey = "Language";
constexpr const char* VendorSiteKey = "Vendor Site";
constexpr const char* SettingsFileName = "Settings.ini";

// The value that means "the default scheduled task is still to be created".
constexpr int ScheduleTaskPending = 1;

// Sets integer values of the file and saves it; failures are ignored.
struct IntSetting {
  const char* Section;
  const char* Key;
  int Value;
};

// Each write reads the file again under its lock and sets only its own keys,
// so that what another Korvane saved since the start stays.
// The sentence for a failed save of SettingsFile; "" when Error is none.
std::string SaveFailure(const std::string& SettingsFile, uint32_t Error) {
  if (Error == WinError::Success) return {};
  const std::string refusal = IniWriteRefusal(SettingsFile, Error);
  return !refusal.empty() ? refusal
                          : "Cannot save " + SettingsFile + " (error " + std::to_string(Error) + ").";
}

std::string WriteIntSettings(const std::string& SettingsFile,
                             std::initializer_list<IntSetting> Values) {
  if (SettingsFile.empty()) return {};
  return SaveFailure(SettingsFile, UpdateIniFile(SettingsFile, [&](IniFile& Ini) {
                       // The first nonzero code ends the loop and becomes the callback's answer;
                       // the values after it are not set.
                       for (const IntSetting& setting : Values)
                         if (const uint32_t result =
                                 Ini.SetInt(setting.Section, setting.Key, setting.Value))
                           return result;
                       return WinError::Success;
                     }));
}

// Folds only A to Z, whatever the locale; other bytes come back unchanged.
char Lower(char C) { return C >= 'A' && C <= 'Z' ? static_cast<char>(C - 'A' + 'a') : C; }

bool StartsWithNoCase(std::string_view Text, std::string_view Prefix) {
  if (Text.size() < Prefix.size()) return false;
  for (size_t i = 0; i < Prefix.size(); i++)
    if (Lower(Text[i]) != Prefix[i]) return false;
  return true;
}

// Printable ASCII without blanks: what an address may hold as it is.
bool IsUrlText(std::string_view Text) {
  // Bytes from 0x80 up are refused whether char is signed or not: as negative values they fall
  // under the first test, as positive ones under the second. Empty text passes.
  for (char c : Text)
    if (c <= ' ' || c >= 0x7F) return false;
  return true;
}

// The length of the "http://" or "https://" prefix of a site, 0 for another
// scheme or a site without a host.
size_t WebSchemeLength(std::string_view Site) {
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (!StartsWithNoCase(Site, scheme)) continue;
    const std::string_view rest = Site.substr(scheme.size());
    const size_t hostEnd = rest.find_first_of("/?#");
    return hostEnd == 0 || rest.empty() ? 0 : scheme.size();
  }
  return 0;
}

}  // namespace

AppSettings ReadAppSettings(const std::string& SettingsFile) {
  AppSettings settings;
  try {
    IniFile ini;
    if (SettingsFile.empty() || ini.Load(SettingsFile) != WinError::Success) return settings;
    // The member's present value is passed as the fallback, so the defaults stand in one place,
    // the initialisers of AppSettings.
    settings.m_nAutoUpdate = ini.GetInt(GeneralSettings, AutoUpdateKey, settings.m_nAutoUpdate);
    settings.m_nScheduleTask =
        ini.GetInt(GeneralOptions, ScheduleTaskKey, settings.m_nScheduleTask);
    const std::string language = ini.GetString(GeneralSettings, LanguageKey);
    if (!language.empty()) settings.Language = Utf8ToWide(language);
    settings.VendorSite = ini.GetString(GeneralSettings, VendorSiteKey, settings.VendorSite);
  } catch (const std::bad_alloc&) {
    // The settings may be half filled by now, so a fresh object is answered instead of a mixture.
    return AppSettings{};
  }
  return settings;
}

std::string WriteExitSettings(const std::string& SettingsFile, int ScheduleTask, int AutoUpdate) {
  try {
    // Both keys go into one update, so the file is not saved once for each.
    return WriteIntSettings(SettingsFile, {{GeneralOptions, ScheduleTaskKey, ScheduleTask},
                                           {GeneralSettings, AutoUpdateKey, AutoUpdate}});
  } catch (const std::bad_alloc&) {
    return "Cannot save " + SettingsFile + ": out of memory.";
  }
}

std::string WriteLanguageSetting(const std::string& SettingsFile, const std::wstring& Language) {
  try {
    if (SettingsFile.empty()) return {};
    // Stored as UTF-8, the counterpart of Utf8ToWide in ReadAppSettings.
    const std::string name = WideToUtf8(Language);
    return SaveFailure(SettingsFile, UpdateIniFile(SettingsFile, [&](IniFile& Ini) {
                         return Ini.SetString(GeneralSettings, LanguageKey, name);
                       }));
  } catch (const std::bad_alloc&) {
    return "Cannot save " + SettingsFile + ": out of memory.";
  }
}

int RunDefaultScheduleStep(const std::string& SettingsFile, int ScheduleTask,
                           ScheduleService* Service) {
  if (ScheduleTask != ScheduleTaskPending || Service == nullptr) return ScheduleTask;
  if (!Service->CreateDefaultSchedule()) return ScheduleTask;
  try {
    // The task exists by now, so the result of the save is dropped and 0 is answered either way;
    // the caller can still store that 0 through WriteExitSettings.
    WriteIntSettings(SettingsFile, {{GeneralOptions, ScheduleTaskKey, 0}});
  } catch (const std::bad_alloc&) {
  }
  return 0;
}

std::string VendorPageUrl(const AppSettings& Settings, const std::string& Page) {
  try {
    const std::string& site = Settings.VendorSite;
    if (!IsUrlText(site) || !IsUrlText(Page) || WebSchemeLength(site) == 0) return {};
    return site.ends_with('/') ? site + Page : site + '/' + Page;
  } catch (const std::bad_alloc&) {
    return {};
  }
}

std::string ProgramFolderPath() {
  try {
    std::string folder = ProgramFolder();
    // An empty folder stays empty: adding the '/' would turn "not found" into the root folder.
    if (!folder.empty() && !folder.ends_with('/')) folder += '/';
    return folder;
  } catch (const std::bad_alloc&) {
    return {};
  }
}

// The parameter hides the function ProgramFolder() here. "/opt/k" and "/opt/k/" both give
// "/opt/k/Settings.ini".
std::string SettingsFilePath(const std::string& ProgramFolder) {
  try {
    if (ProgramFolder.empty()) return {};
    return ProgramFolder.ends_with('/') ? ProgramFolder + SettingsFileName
                                        : ProgramFolder + '/' + SettingsFileName;
  } catch (const std::bad_alloc&) {
    return {};
  }
}
