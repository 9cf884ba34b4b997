// Command ids of the window. They double as language keys: the text of a
// command is the language string whose key is its id in decimal ("501").
#pragma once

enum CommandId : int {
  // Visual styles, a radio group.
  ID_VIEW_APPLOOK_WIN_2000 = 210,
  ID_VIEW_APPLOOK_OFF_XP = 211,
  ID_VIEW_APPLOOK_WIN_XP = 212,
  ID_VIEW_APPLOOK_OFF_2003 = 213,
  ID_VIEW_APPLOOK_VS_2005 = 214,
  ID_VIEW_APPLOOK_OFF_2007_BLUE = 215,
  ID_VIEW_APPLOOK_OFF_2007_BLACK = 216,
  ID_VIEW_APPLOOK_OFF_2007_SILVER = 217,
  ID_VIEW_APPLOOK_OFF_2007_AQUA = 218,
  ID_STYLE_MENU_BUTTON = 407,

  // Run commands.
  ID_DEFRAG_COMPUTER = 500,
  ID_DEFRAG_START = 501,
  ID_DEFRAG_ONLY = 502,
  ID_DEFRAG_MOVE_TO_END = 503,
  ID_DEFRAG_SORT_NAME = 504,
  ID_DEFRAG_SORT_SIZE = 505,
  ID_DEFRAG_SORT_ACCESS = 506,
  ID_DEFRAG_SORT_CHANGE = 507,
  ID_DEFRAG_PAUSE = 508,
  ID_DEFRAG_STOP = 509,
  ID_DEFRAG_ANALYZE = 510,
  ID_DEFRAG_PATH = 511,
  ID_SCHEDULER = 512,
  ID_SHOW_REPORT = 513,
  ID_SETTINGS = 514,

  // The pane and the language.
  ID_VIEW_CLUSTER = 515,
  ID_VIEW_REPORT = 516,
  ID_VIEW_PANE = 517,
  ID_LANGUAGE = 518,

  // Help.
  ID_CHECK_UPDATE = 520,
  ID_EMAIL = 521,
  ID_HANDBOOK = 522,

  // The volume list of the Linux window.
  ID_ADD_IMAGE = 530,
  ID_REMOVE_VOLUME = 531,

  // Exit and the status bar. Window ids stay below 32767, so these two
  // differ from the keys of their texts (see TextKeyOf).
  ID_APP_EXIT = 5902,  // not wxID_EXIT: its stock Ctrl+Q would be shown but not bound
  ID_VIEW_STATUS_BAR = 5901,
};

// The language key of a command's text: its id, but for exit and the
// status bar, whose texts keep the keys 57665 and 59393.
constexpr int TextKeyOf(int Id) {
  return Id == ID_APP_EXIT ? 57665 : Id == ID_VIEW_STATUS_BAR ? 59393 : Id;
}

// Language keys of ribbon texts that are not commands.
constexpr int IDS_CATEGORY_DEFRAG = 261;
constexpr int IDS_PANEL_QUICK_START = 263;
constexpr int IDS_PANEL_ADVANCED = 270;
constexpr int IDS_PANEL_OPTIONS = 274;
constexpr int IDS_CATEGORY_VIEW = 283;
constexpr int IDS_CATEGORY_HELP = 289;
constexpr int IDS_PANEL_DETAIL = 290;
constexpr int IDS_PANEL_LANGUAGE = 301;
constexpr int IDS_TAB_CLUSTER = 400;
constexpr int IDS_TAB_REPORT = 401;
