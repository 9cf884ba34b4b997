// The per-user settings store of the window ($XDG_CONFIG_HOME/korvane/
// korvane.conf): the visual style, as the integer ApplicationLook.
#pragma once

constexpr int DefaultAppLook = 216;

// The stored look, DefaultAppLook when none is stored.
int ReadAppLook();
// Stores the look; a store that cannot be written keeps the old value.
void WriteAppLook(int AppLook);
