/*
 * Keeps one integer in a per-user configuration file, through a wxFileConfig that lives for a
 * single call.
 */
#include "gui/user_store.h"

#include <wx/fileconf.h>
#include <wx/filename.h>
#include <wx/utils.h>

namespace {

wxString StorePath() {
  wxString folder;
  // A relative XDG_CONFIG_HOME, such as "conf", counts as unset; otherwise the path would change
  // with the working directory.
  if (!wxGetEnv("XDG_CONFIG_HOME", &folder) || !wxIsAbsolutePath(folder))
    folder = wxGetHomeDir() + "/.config";
  return folder + "/korvane/korvane.conf";
}

const char* const LookKey = "/Settings/ApplicationLook";

}  // namespace

int ReadAppLook() {
  const wxString path = StorePath();
  if (!wxFileExists(path)) return DefaultAppLook;
  wxFileConfig store(wxEmptyString, wxEmptyString, path, wxEmptyString, wxCONFIG_USE_LOCAL_FILE);
  long look = DefaultAppLook;
  if (!store.Read(LookKey, &look)) return DefaultAppLook;
  // The range is left to the caller: a stored 999 comes back as 999, which StyleOf draws like 216.
  return static_cast<int>(look);
}

void WriteAppLook(int AppLook) {
  const wxString path = StorePath();
  wxFileName::Mkdir(wxFileName(path).GetPath(), 0700, wxPATH_MKDIR_FULL);
  wxFileConfig store(wxEmptyString, wxEmptyString, path, wxEmptyString, wxCONFIG_USE_LOCAL_FILE);
  store.Write(LookKey, static_cast<long>(AppLook));
  store.Flush();
}
