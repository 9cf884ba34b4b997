// Starting Korvane with the user's session: an XDG autostart entry, the
// Linux counterpart of a per-user Run value named "Korvane". The entry's
// presence is the setting.
#pragma once

#include <cstdint>
#include <string>

// $XDG_CONFIG_HOME/autostart/korvane.desktop when XDG_CONFIG_HOME is an
// absolute path, else $HOME/.config/autostart/korvane.desktop (the home from
// the password database when HOME is not absolute); "" without a home.
std::string AutostartFilePath();

// True when the entry exists.
bool IsAutostartEnabled(const std::string& Path);

// Writes the entry at Path (Type=Application, Name=Korvane, Exec= the
// executable quoted, X-GNOME-Autostart-enabled=true), creating its folder,
// through a temporary file renamed over it. Executable is an absolute path
// in UTF-8; one with a line break or a NUL, or that is not absolute or not
// UTF-8, is InvalidParameter. Answers a Windows error code (Success 0).
uint32_t EnableAutostart(const std::string& Path, const std::string& Executable);

// Removes the entry; a missing one is Success. Anything but a file or a
// symbolic link at Path is left alone (InvalidParameter).
uint32_t DisableAutostart(const std::string& Path);

// One argument quoted for the Exec key of a desktop entry: in double quotes,
// a backslash before '"', '`', '$' and '\', and '%' doubled, so that no
// argument can add arguments or field codes. The string escaping of the
// value itself (every '\' written as "\\") is left to the writer.
std::string DesktopExecQuote(const std::string& Argument);
