// The program folder: where Settings.ini, the log and Report.html live. It is
// the folder of the executable when Korvane may write there (a portable
// install), else the user's data folder for Korvane.
#pragma once

#include <string>

// The folder for a given executable folder and environment: ExeFolder when
// this process alone may write there and it is not a system folder (/usr,
// /bin, /sbin, /lib, /lib64: a packaged Korvane run as root must not write
// beside its binary). "Alone": the folder belongs to the effective user
// (root's folders for root), has the owner's write bit, is neither group-
// nor world-writable (sticky or not: another user could put a file or link
// there under a name Korvane writes) and is not on a read-only mount.
// Otherwise XdgDataHome/korvane when XdgDataHome is an absolute path (the
// XDG rules ignore a relative one), else Home/.local/share/korvane. Not
// created here.
std::string ChooseProgramFolder(const std::string& ExeFolder, const std::string& XdgDataHome,
                                const std::string& Home);

// The program folder of this process (from /proc/self/exe, $XDG_DATA_HOME and
// $HOME or the password database), created when missing (mode 0700). When it cannot be
// created the path is still answered: writing there then reports the error.
std::string ProgramFolder();
// The user's home folder: $HOME when it is an absolute path, else the one
// the password database names; "" when neither gives one.
std::string HomeFolder();
// ProgramFolder()/Settings.ini.
std::string SettingsPath();
