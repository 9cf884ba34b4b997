/*
 * Holds the built-in English texts in one constant table and gives them out in two forms: single
 * texts looked up by key, and the text of a complete English language file that ReadStringEntries
 * can read back. A LanguageTexts object lays a replaceable map of texts over that table; its
 * lookups try the map first and fall back to the table. That map is the changing state here and is
 * used under m_lock, while the constant table needs no lock. Nothing has to be loaded before a
 * lookup, since with an empty map the table answers.
 */
#include "frontend/language_texts.h"

#include <set>
#include <string_view>
#include <utility>

#include "base/utf.h"

namespace {

// One entry of the table. The pointers refer to string literals, which last for the whole run, so
// they can be kept or viewed without a copy; BuiltInLanguageKeys relies on that. An entry written
// with two initialisers has a null Heading.
struct LanguageText {
  // Compared exactly by the lookups here. The language file reader matches without regard to case,
  // so two keys that differ in case alone would collide there. A key also becomes the left side of
  // a file line and so cannot contain an equals sign.
  const wchar_t* Key;
  // The text in its resolved form, as a lookup returns it. A doubled ampersand stays doubled here;
  // ShownLabel is what reduces it for display.
  const wchar_t* English;
  // A comment line written before the entry in the English file, or null.
  const wchar_t* Heading = nullptr;
};

// Every built-in text, in the order of the English language file. Texts are
// plain ASCII (the file is); "\n" in a text is a real line break, written to
// the file as backslash and n. M_UPDATE_NO_COMPONENT appears twice, as it
// always has in the file; lookups find the first.
constexpr LanguageText BuiltInTexts[] = {
    {L"ID_MORE_LANGUAGE", L"More Languages...", L"Last entry of the language lists"},
    {L"M_UPDATE_NO_COMPONENT", L"Can not find update component, please reinstall!", L"Messages"},
    {L"M_UPDATE_INTERNET_FAILED", L"Internet connection failed."},
    {L"M_UPDATE_NOUPDATE", L"There are no updates available at this time."},
    {L"M_UPDATE_NO_COMPONENT", L"Can not find update component, please reinstall!"},
    {L"M_READY", L"Ready"},
    {L"M_PAUSED", L"Paused"},
    {L"M_PAUSE", L"Pause current operation\nPause"},
    {L"M_RESUME", L"Resume current operation\nResume"},
    {L"M_STOPPED", L"Stopped"},
    {L"M_FINISHED", L"Finished"},
    {L"M_SELECT_PATH", L"Please select a path to defrag:"},
    {L"M_SCHEDULE_DEFAULT", L"Set Default Schedule Task Success!"},
    {L"M_SCHEDULE_COMMENT", L"Run Korvane at Scheduled Time."},
    {L"M_APPLYING", L"Applying Exclude and SpaceHogs masks"},
    {L"M_ANALYZE", L"Analyze"},
    {L"M_DEFRAGMENT", L"Defragment"},
    {L"M_FORCEDFILL", L"ForcedFill"},
    {L"M_ZONE1", L"Zone %u: Sort"},
    {L"M_ZONE2", L"Zone %u: Fast Optimize"},
    {L"M_MOVE", L"Move Up"},
    {L"M_FIXUP", L"Fixup"},
    {L"M_MOVE1", L"Moving 1 cluster from %I64d to %I64d"},
    {L"M_MOVE2", L"Moving %I64d clusters from %I64d to %I64d"},
    {L"LEGEND_1", L"Empty", L"Colours of the cluster map"},
    {L"LEGEND_2", L"Used"},
    {L"LEGEND_3", L"Unfragmented"},
    {L"LEGEND_4", L"Unmovable"},
    {L"LEGEND_5", L"Fragmented"},
    {L"LEGEND_6", L"Busy"},
    {L"LEGEND_7", L"MFT"},
    {L"LEGEND_8", L"Rarely Used"},
    {L"REPORT_HEADER", L"Korvane Report", L"Report"},
    {L"REPORT_1", L"Summary"},
    {L"REPORT_2", L"Item"},
    {L"REPORT_3", L"Content"},
    {L"REPORT_4", L"Target partition"},
    {L"REPORT_5", L"File system"},
    {L"REPORT_6", L"Total disk space"},
    {L"REPORT_7", L"Total clusters"},
    {L"REPORT_8", L"Byte per cluster"},
    {L"REPORT_9", L"Free disk space"},
    {L"REPORT_10", L"Number of files"},
    {L"REPORT_11", L"Number of directories"},
    {L"REPORT_12", L"Total size of analyzed items"},
    {L"REPORT_13", L"Number of fragmented items"},
    {L"REPORT_14", L"Total size of fragmented items"},
    {L"REPORT_15", L"Start time"},
    {L"REPORT_16", L"End time"},
    {L"REPORT_17", L"Used time"},
    {L"REPORT_18", L"These items could not be moved"},
    {L"REPORT_19", L"Fragments"},
    {L"REPORT_20", L"Bytes"},
    {L"REPORT_21", L"Clusters"},
    {L"REPORT_22", L"Name"},
    {L"REPORT_23", L"These items are still fragmented"},
    {L"REPORT_24", L"The 25 largest items on disk"},
    {L"157", L"Cluster && Report",
     L"Ribbon and commands: description, line break, label (&& shows one &)"},
    {L"261", L"Defragmentation"},
    {L"263", L"Quick Start"},
    {L"270", L"Advanced"},
    {L"274", L"Options"},
    {L"283", L"View"},
    {L"289", L"Help"},
    {L"290", L"Detail"},
    {L"301", L"Language"},
    {L"400", L"Cluster"},
    {L"401", L"Report"},
    {L"407", L"Choose one of the themes\nStyle"},
    {L"500", L"Defragment all the disk of the computer\nDefragment Computer"},
    {L"501", L"Defragment and fast optimize\nStart"},
    {L"502", L"Defragment only, do not optimize\nDefragment only, do not optimize"},
    {L"503", L"Move all the files to the end of the disk\nMove to end of disk"},
    {L"504",
     L"Optimize by sorting all files by name(folder + filename)\n"
     L"Optimize by sorting all files by name"},
    {L"505",
     L"Optimize by sorting all files by size(smallest first)\n"
     L"Optimize by sorting all files by size"},
    {L"506",
     L"Optimize by sorting all files by last access(newest first)\n"
     L"Optimize by sorting all files by last access"},
    {L"507",
     L"Optimize by sorting all files by last change(oldest first)\n"
     L"Optimize by sorting all files by last change"},
    {L"508", L"Pause current operation\nPause"},
    {L"509", L"Stop current operation\nStop"},
    {L"510", L"Analyze, do not defragment and do not optimize\nAnalysis"},
    {L"511", L"Select a specified path to defrag\nDefrag Specified Path"},
    {L"512", L"Manage the scheduler when to run the Korvane\nScheduler"},
    {L"513", L"Show the defragment report\nReport"},
    {L"514", L"General setttings for easily operating Korvane\nSetttings"},
    {L"515", L"Show the cluster status of each disk\nCluster"},
    {L"516", L"Show defragment report\nReport"},
    {L"517", L"Show or hide the Cluster && Report Pane\nToggle Cluster && Report Pane"},
    {L"518", L"Change the language of Korvane\nLanguage"},
    {L"520", L"Upgrade Korvane to the latest version\nCheck Update"},
    {L"521", L"Contact us via Email\nEmail"},
    {L"522", L"Consult handbook for more details\nHandbook"},
    {L"57665", L"Quit the application; prompts to save documents\nE&xit"},
    {L"59393", L"Show or hide the status bar\nToggle Status Bar"},
    {L"LIST_COLUMN_1", L"Volume", L"Columns of the drive list"},
    {L"LIST_COLUMN_2", L"Name"},
    {L"LIST_COLUMN_3", L"Status"},
    {L"LIST_COLUMN_4", L"Total Files"},
    {L"LIST_COLUMN_5", L"Directories"},
    {L"LIST_COLUMN_6", L"Clusters"},
    {L"LIST_COLUMN_7", L"Size"},
    {L"LIST_COLUMN_8", L"Free"},
    {L"LIST_COLUMN_9", L"File System"},
    {L"IDD_234_1001", L"Check Update", L"Dialogs: IDD_<dialog>_<control> and IDD_<dialog>_Title"},
    {L"IDD_234_1009", L"Run at Windows startup"},
    {L"IDD_234_1008", L"Check for updates automatically"},
    {L"IDD_234_2", L"Cancel"},
    {L"IDD_234_1", L"OK"},
    {L"IDD_236_1030", L"Korvane is scheduled to run at:"},
    {L"IDD_236_1001", L"Default Schedule"},
    {L"IDD_236_1002", L"Manage Schedule"},
    {L"IDD_236_2", L"Close"},
    {L"REPORT_FOOTER", L"Korvane disk defragmenter, (c) the %s developers",
     L"Log summary and notices of the report"},
    {L"LOG_TOTAL_SPACE", L"- Total disk space: %I64d bytes (%.04f gigabytes), %I64d clusters"},
    {L"LOG_BYTES_PER_CLUSTER", L"- Bytes per cluster: %I64d bytes"},
    {L"LOG_FILES", L"- Number of files: %I64d"},
    {L"LOG_DIRECTORIES", L"- Number of directories: %I64d"},
    {L"LOG_ANALYZED",
     L"- Total size of analyzed items: %I64d bytes (%.04f gigabytes), %I64d clusters"},
    {L"LOG_FRAGMENTED", L"- Number of fragmented items: %I64d (%.04f%% of all items)"},
    {L"LOG_FRAGMENTED_SHORT", L"- Number of fragmented items: %I64d"},
    {L"LOG_FRAGMENTED_SIZE",
     L"- Total size of fragmented items: %I64d bytes, %I64d clusters, "
     L"%.04f%% of all items, %.04f%% of disk"},
    {L"LOG_FRAGMENTED_SIZE_SHORT",
     L"- Total size of fragmented items: %I64d bytes, %I64d clusters"},
    {L"LOG_FREE", L"- Free disk space: %I64d bytes, %I64d clusters, %.04f%% of disk"},
    {L"LOG_FREE_SHORT", L"- Free disk space: %I64d bytes, %I64d clusters"},
    {L"LOG_GAPS", L"- Number of gaps: %I64d"},
    {L"LOG_SMALL_GAPS", L"- Number of small gaps: %I64d (%.04f%% of all gaps)"},
    {L"LOG_SMALL_GAPS_SHORT", L"- Number of small gaps: %I64d"},
    {L"LOG_SMALL_GAP_SIZE",
     L"- Size of small gaps: %I64d bytes, %I64d clusters, %.04f%% of free disk space"},
    {L"LOG_SMALL_GAP_SIZE_SHORT", L"- Size of small gaps: %I64d bytes, %I64d clusters"},
    {L"LOG_BIG_GAPS", L"- Number of big gaps: %I64d (%.04f%% of all gaps)"},
    {L"LOG_BIG_GAPS_SHORT", L"- Number of big gaps: %I64d"},
    {L"LOG_BIG_GAP_SIZE",
     L"- Size of big gaps: %I64d bytes, %I64d clusters, %.04f%% of free disk space"},
    {L"LOG_BIG_GAP_SIZE_SHORT", L"- Size of big gaps: %I64d bytes, %I64d clusters"},
    {L"LOG_AVERAGE_GAP", L"- Average gap size: %.04f clusters"},
    {L"LOG_BIGGEST_GAP", L"- Biggest gap: %I64d bytes, %I64d clusters, %.04f%% of free disk space"},
    {L"LOG_BIGGEST_GAP_SHORT", L"- Biggest gap: %I64d bytes, %I64d clusters"},
    {L"LOG_DISTANCE", L"- Average end-begin distance: %.0f clusters, %.4f%% of volume size"},
    {L"LOG_DISTANCE_SHORT", L"- Average end-begin distance: %.0f clusters"},
    {L"LOG_UNMOVABLE", L"These items could not be moved:"},
    {L"LOG_FRAGMENTED_ITEMS", L"These items are still fragmented:"},
    {L"LOG_LARGEST", L"The 25 largest items on disk:"},
    {L"LOG_COLUMNS", L"  Fragments       Bytes  Clusters Name"},
    {L"LOG_TOTAL", L"Total"},
    {L"LOG_STOPPED", L"The run was stopped before it finished; every move made was completed."},
    {L"REPORT_STOPPED", L"The run was stopped before it finished."},
    {L"LOG_IN_MOTION", L"Another Korvane was writing this volume: the figures may be in motion."},
    // The line under a list of the log or the report that shows its first rows only.
    {L"REPORT_MORE_ITEMS", L"and %I64u more"},
    // The whole run's progress in the status bar: "0:42 elapsed, 1:10 left".
    {L"M_PROGRESS_ELAPSED", L"elapsed"},
    {L"M_PROGRESS_LEFT", L"left"},
    {L"530", L"Add a disk image file to the list of volumes\nAdd Disk Image",
     L"Disk images, styles and notices of the window"},
    {L"531", L"Remove the selected disk image from the list of volumes\nRemove Volume"},
    {L"M_ADD_IMAGE_TITLE", L"Choose a disk image"},
    {L"M_ADD_IMAGE_FILTER",
     L"Disk images (*.img;*.iso;*.bin;*.raw;*.vhd)|*.img;*.iso;*.bin;*.raw;*.vhd|All files (*)|*"},
    {L"M_ADD_IMAGE_DONE", L"%s was added as %s"},
    {L"M_REMOVE_DONE", L"%s was removed from the list"},
    {L"M_SELECT_VOLUME", L"Select a volume first."},
    {L"M_LISTING", L"Looking for volumes..."},
    {L"M_HANDBOOK_MISSING", L"The handbook %s is missing."},
    {L"M_OPEN_FAILED", L"Could not open %s."},
    {L"M_UPDATE_UNAVAILABLE", L"Checking for updates is not available in this version."},
    {L"M_STYLE_TOOLTIP", L"Modify Visual Style"},
    {L"M_STYLE_MENU_215", L"&Blue Style"},
    {L"M_STYLE_MENU_216", L"B&lack Style"},
    {L"M_STYLE_MENU_217", L"&Silver Style"},
    {L"M_STYLE_MENU_218", L"&Aqua Style"},
    {L"M_APP_MENU", L"Korvane"},
    {L"M_FOLDER_ANALYSED", L"Analysed", L"Folder runs, the handbook and the support page"},
    {L"M_HANDBOOK_OPENED", L"The handbook %s was handed to your web browser."},
    {L"M_HANDBOOK_NO_BROWSER", L"No web browser could be started. The handbook is %s."},
    {L"M_EMAIL_OPENED",
     L"The support page %s was handed to your web browser: write to us from there."},
    {L"M_EMAIL_NO_BROWSER",
     L"No web browser could be started. Open %s in a browser to write to us."},
    {L"M_REPORT_START", L"Run an analysis or a defragmentation to get a report here.",
     L"The report tab before the first report"},
};

// Ends each line of the generated file. ReadStringEntries splits at the line feed and drops the
// carriage return before it looks at the value, so neither becomes part of a text.
constexpr std::string_view LineEnd = "\r\n";

// The opening lines of the [String] section of the English file.
constexpr std::string_view StringHeading[] = {
    "; Korvane language file. To add a language, copy this file under another name",
    "; into the same folder, put the language's own name after Language= above and",
    "; translate the values below. \\n in a value is a line break; keep the",
    "; placeholders (%s, %u, %I64d, %.04f%%, ...) in the order they have here.",
};

// The same two characters that Trim in the language file reader removes. The two must agree: a
// blank that is trimmed there but not known here would be lost from the ends of a value, because
// FileValue would not quote it.
bool IsBlank(wchar_t C) { return C == L' ' || C == L'\t'; }

// Either kind counts, because ValueOf strips a pair of single quotes just as it strips a pair of
// double ones.
bool IsQuote(wchar_t C) { return C == L'"' || C == L'\''; }

// A text as the value of a key line: line breaks as backslash-n, and in
// double quotes when reading it back would otherwise lose blanks at its ends
// or a pair of quotes around it.
std::string FileValue(std::wstring_view Text) {
  std::wstring value;
  for (wchar_t c : Text) {
    // Just the line feed is rewritten, since a real one would end the key line and cut the value
    // short. ResolveLineBreaks turns the two characters back when the text is looked up.
    if (c == L'\n')
      value += L"\\n";
    else
      value += c;
  }
  // The empty test comes first because front() and back() need at least one character. A text with
  // a blank at either end is quoted, and so is one already enclosed in equal quotes: 'x' is
  // written as "'x'", and the reader strips the outer pair and leaves 'x'. The size test keeps a
  // lone quote character from counting as a pair, which matches ValueOf. Quotes inside the text
  // need no escape, as only the outermost pair is removed.
  const bool quote =
      !value.empty() &&
      (IsBlank(value.front()) || IsBlank(value.back()) ||
       (value.size() >= 2 && IsQuote(value.front()) && value.back() == value.front()));
  if (quote) value = L'"' + value + L'"';
  return WideToUtf8(value);
}

}  // namespace

// Searches the table from the top, so the first entry of a repeated key wins. No text in the table
// is empty, which lets callers take an empty answer to mean that the key is unknown.
std::wstring BuiltInLanguageString(const std::wstring& Key) {
  for (const LanguageText& text : BuiltInTexts)
    if (Key == text.Key) return text.English;
  return {};
}

// Lists each key once, in table order. The reader's TextsOf uses the list to put a file's entries
// under the spelling that lookups expect: a line starting with m_ready is stored as M_READY.
std::vector<std::wstring> BuiltInLanguageKeys() {
  std::vector<std::wstring> keys;
  // Views are enough here, since they point at the table's literals and not at the strings in
  // keys, which move when that vector grows.
  std::set<std::wstring_view> seen;
  for (const LanguageText& text : BuiltInTexts)
    if (seen.insert(text.Key).second) keys.emplace_back(text.Key);
  return keys;
}

// Builds the whole file in memory, for LoadLanguage to write when no file names the wanted
// language. A key that is repeated in the table is written each time; this does no harm on
// reading, where the first one counts.
std::string BuiltInEnglishFile() {
  std::string file;
  auto line = [&file](std::string_view Text) {
    file += Text;
    file += LineEnd;
  };
  line("[General Settings]");
  // Must stay equal to the EnglishName that LoadLanguage stores in the settings. Language names
  // are compared exactly, so with another spelling here the next start would not find this file by
  // its name.
  line("Language=English");
  line("");
  // The reader compares the section name in lower case and stops at the next section header, so
  // all the texts have to follow this line without another header between them.
  line("[String]");
  // These lines begin with a semicolon, which makes the reader skip them as comments.
  for (std::string_view heading : StringHeading) line(heading);
  for (const LanguageText& text : BuiltInTexts) {
    // An entry with a heading opens a new group, set off by an empty line and a comment line.
    // LEGEND_1, for example, is preceded by "; Colours of the cluster map", and LEGEND_2 follows
    // it directly.
    if (text.Heading != nullptr) {
      line("");
      line("; " + WideToUtf8(text.Heading));
    }
    // The line for M_PAUSE becomes M_PAUSE=Pause current operation\nPause, with a backslash and an
    // n between description and label.
    line(WideToUtf8(text.Key) + '=' + FileValue(text.English));
  }
  return file;
}

// Tries the loaded texts, then the built-in English, and last gives back the key itself, so a
// caller gets something to show even for an unknown key.
std::wstring LanguageTexts::GetLanguageString(const std::wstring& Key) const {
  {
    // Held for the search and the copy of the found text, because SetLanguageTexts may replace the
    // map from another thread. The inner block releases it before the table is searched.
    std::lock_guard lock(m_lock);
    auto found = m_texts.find(Key);
    if (found != m_texts.end()) return found->second;
  }
  std::wstring english = BuiltInLanguageString(Key);
  // For an unknown key such as NO_SUCH_KEY the answer is "NO_SUCH_KEY".
  return english.empty() ? Key : english;
}

// Works like GetLanguageString but gives an empty string for a key that neither the map nor the
// table has, so the caller can tell that there is no text. The key must be spelled exactly in both
// places.
std::wstring LanguageTexts::Lookup(const std::wstring& Key) const {
  {
    std::lock_guard lock(m_lock);
    auto found = m_texts.find(Key);
    if (found != m_texts.end()) return found->second;
  }
  return BuiltInLanguageString(Key);
}

// Replaces the whole map at once and merges nothing: a key missing from the new texts falls back
// to English, even if the previous language had it. LanguageFiles passes an empty map when its
// file cannot be read, which brings back the built-in texts. It calls this with its own lock held,
// so code under m_lock must not call back into LanguageFiles.
void LanguageTexts::SetLanguageTexts(std::map<std::wstring, std::wstring> Texts) {
  std::lock_guard lock(m_lock);
  // The caller's map was built before the lock was taken, so lookups wait for a move and not for a
  // copy of the texts.
  m_texts = std::move(Texts);
}
