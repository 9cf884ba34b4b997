// The pictures of the window: ribbon images from the Tango icon theme
// (public domain) built into the program, and the application button,
// splash and program icon, which are drawn here.
#pragma once

#include <wx/bitmap.h>
#include <wx/iconbndl.h>

// Ribbon image indexes, shared by the small (16 x 16) and large (32 x 32)
// lists.
enum RibbonImageIndex : int {
  IMG_DEFRAG_COMPUTER = 0,
  IMG_START = 1,
  IMG_PAUSE = 2,
  IMG_STOP = 3,
  IMG_ANALYZE = 4,
  IMG_DEFRAG_PATH = 5,
  IMG_SETTINGS = 6,
  IMG_SCHEDULER = 7,
  IMG_SYSTEM = 8,
  IMG_REPORT = 9,
  IMG_PROPERTIES = 10,
  IMG_CLUSTER = 11,
  IMG_VIEW_REPORT = 12,
  IMG_LANGUAGE = 13,
  IMG_STYLE = 14,
  IMG_CHECK_UPDATE = 15,
  IMG_EMAIL = 16,
  IMG_HANDBOOK = 17,
  IMG_EXIT = 18,
  IMG_DEFRAG_ONLY = 19,
  IMG_MOVE_TO_END = 20,
  IMG_SORT_NAME = 21,
  IMG_SORT_SIZE = 22,
  IMG_SORT_ACCESS = 23,
  IMG_SORT_CHANGE = 24,
  IMG_ADD_IMAGE = 25,
  IMG_REMOVE_VOLUME = 26,
  IMG_DRIVE = 27,
  IMG_COUNT
};

// An image of the lists at 16 or 32 pixels; an empty bitmap of that size
// when the index is unknown.
wxBitmap RibbonBitmap(int Index, int Size);

// Panel icons, shown when a panel is folded: an index into the panel list.
wxBitmap PanelIcon(int Index);

// The 45 x 45 application button, the 458 x 302 splash picture and the
// window's icons.
wxBitmap ApplicationButtonBitmap();
wxBitmap SplashBitmap();
wxIconBundle ProgramIcons();
