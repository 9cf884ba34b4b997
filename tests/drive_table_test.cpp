/*
 * Checks the table that gives source paths drive letters from C to Z, and the Linux platform that
 * answers Windows-style volume and file calls from it. Sources enter through Add or AddSession,
 * and saved text through LoadAssignments; lookups then go by letter, source or device name. The
 * platform resolves a drive or device path against its table first and only then hands the work to
 * a backend that serves the entry, so an unknown drive and an unserved one give different errors.
 * Helpers at the top make real files for tests that depend on canonical paths; other tests use
 * made-up absolute paths.
 */
#include "platform/linux/drive_table.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/linux/drive_detect.h"
#include "platform/linux/linux_platform.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// A folder of its own under the system's temporary folder, removed at the end.
class TempFolder {
 public:
  // mkdtemp replaces the X's inside pattern itself, so pattern holds the real name afterwards. The
  // path is made canonical because the table stores canonical sources: with a temporary folder
  // reached through a symbolic link, comparisons with File() would fail otherwise. If no folder
  // could be made, m_Path stays empty and Ok() answers false, so a test asserts Ok() before it
  // uses the folder.
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "korvane-drives-XXXXXX").string();
    if (mkdtemp(pattern.data())) m_Path = fs::canonical(pattern);
  }
  // The overload with an error code keeps a failed removal from throwing out of a destructor. The
  // check for an empty path makes a failed construction remove nothing.
  ~TempFolder() {
    std::error_code ignored;
    if (!m_Path.empty()) fs::remove_all(m_Path, ignored);
  }
  // Creates an empty file and answers its canonical path.
  std::string File(const std::string& Name) const {
    // The file gets a single zero byte, so its size is 1. The stream is a temporary and is closed
    // at the end of its statement, so the file is on disk before the path is returned. The path is
    // canonical because m_Path is and Name adds a plain file name.
    const fs::path path = m_Path / Name;
    std::ofstream(path).put('\0');
    return path.string();
  }
  // Only joins the names and creates nothing, so it also serves for files that must not exist and
  // for spellings such as "./a.img" that the table has to normalize.
  std::string Path(const std::string& Name) const { return (m_Path / Name).string(); }
  bool Ok() const { return !m_Path.empty(); }

 private:
  fs::path m_Path;
};

// Adds a source that is expected to fit and answers the letter it got; a Preferred of 0 means no
// preference. It uses EXPECT because the fatal ASSERT macros need a function that returns void, so
// after a failure the caller goes on with whatever letter Add left.
wchar_t AddOk(DriveTable& Table, const std::string& Source, wchar_t Preferred = 0,
              SourceKind Kind = SourceKind::ImageFile, DriveType Type = DriveType::Fixed) {
  wchar_t letter = 0;
  EXPECT_EQ(Table.Add(Source, Kind, Type, Preferred, letter), WinError::Success) << Source;
  return letter;
}

// Joins the letters in the order of Entries(), so a comparison checks the order of the table as
// well as its content.
std::string Letters(const DriveTable& Table) {
  std::string letters;
  for (const DriveEntry& entry : Table.Entries()) letters += static_cast<char>(entry.Letter);
  return letters;
}

// Turns a failed lookup into 0, which makes the test report a wrong letter instead of crashing on
// a null pointer.
wchar_t LetterOf(const DriveEntry* Entry) { return Entry ? Entry->Letter : 0; }

bool IsLowerHex(wchar_t C) { return (C >= L'0' && C <= L'9') || (C >= L'a' && C <= L'f'); }

}  // namespace

// -- Device paths ----------------------------------------------------------

TEST(DriveTableGuid, HasTheFormatOfAVolumeDevicePath) {
  const std::wstring name = VolumeGuidPath("/srv/images/sdcard.img");
  // The 49 characters are 11 for the prefix up to the brace, 36 for the GUID and 2 for the closing
  // brace and backslash.
  ASSERT_EQ(name.size(), 49u);
  EXPECT_EQ(name.size(), VolumeGuidPathLength);
  EXPECT_EQ(name.substr(0, 11), L"\\\\?\\Volume{");
  EXPECT_EQ(name.substr(47), L"}\\");
  const std::wstring guid = name.substr(11, 36);
  // Dashes at 8, 13, 18 and 23 split the GUID into groups of 8, 4, 4, 4 and 12 digits. The digits
  // must be lower case here, although FindByDeviceName accepts upper case too.
  for (size_t i = 0; i < guid.size(); i++) {
    if (i == 8 || i == 13 || i == 18 || i == 23)
      EXPECT_EQ(guid[i], L'-') << i;
    else
      EXPECT_TRUE(IsLowerHex(guid[i])) << i;
  }
  EXPECT_EQ(guid[14], L'8');                                            // version 8: vendor-defined
  EXPECT_NE(std::wstring(L"89ab").find(guid[19]), std::wstring::npos);  // RFC variant
}

TEST(DriveTableGuid, IsTheSameForTheSameSourceAndDiffersBetweenSources) {
  // The name follows from the source text alone: none of these paths has to exist, and even an
  // empty source has a name of its own. That is what lets a volume keep its device path from one
  // start to the next.
  EXPECT_EQ(VolumeGuidPath("/dev/sdb1"), VolumeGuidPath("/dev/sdb1"));
  EXPECT_NE(VolumeGuidPath("/dev/sdb1"), VolumeGuidPath("/dev/sdb2"));
  EXPECT_NE(VolumeGuidPath("/a.img"), VolumeGuidPath("/b.img"));
  EXPECT_NE(VolumeGuidPath(""), VolumeGuidPath("/"));

  // The set drops equal names, so a single collision among the 2000 similar paths would make it
  // smaller than 2000.
  std::set<std::wstring> names;
  for (int i = 0; i < 2000; i++) names.insert(VolumeGuidPath("/images/disk" + std::to_string(i)));
  EXPECT_EQ(names.size(), 2000u);
}

// -- Letters ---------------------------------------------------------------

TEST(DriveTable, HandsOutTheFirstFreeLettersFromC) {
  TempFolder temp;
  ASSERT_TRUE(temp.Ok());
  DriveTable table;
  EXPECT_EQ(AddOk(table, temp.File("a.img")), L'C');
  EXPECT_EQ(AddOk(table, temp.File("b.img")), L'D');
  EXPECT_EQ(AddOk(table, temp.File("c.img")), L'E');
  EXPECT_EQ(Letters(table), "CDE");
}

TEST(DriveTable, KeepsTheEntryAsAdded) {
  TempFolder temp;
  ASSERT_TRUE(temp.Ok());
  DriveTable table;
  const std::string source = temp.File("card.img");
  // The source is an ordinary file but is added as a block device: the table stores the kind and
  // type it is given and does not derive them from the file.
  AddOk(table, source, 0, SourceKind::BlockDevice, DriveType::Removable);
  ASSERT_EQ(table.Entries().size(), 1u);
  const DriveEntry& entry = table.Entries()[0];
  EXPECT_EQ(entry.Letter, L'C');
  EXPECT_EQ(entry.Source, source);
  EXPECT_EQ(entry.Kind, SourceKind::BlockDevice);
  EXPECT_EQ(entry.Type, DriveType::Removable);
  EXPECT_EQ(entry.DeviceName, VolumeGuidPath(source));
  EXPECT_TRUE(entry.FileSystem.empty());
  EXPECT_TRUE(entry.Label.empty());

  // A description can only be set on an entry that exists. The letter may be lower case, and D is
  // refused because only C is in use.
  EXPECT_TRUE(table.SetDescription(L'c', "vfat", "CARD"));
  EXPECT_EQ(table.Entries()[0].FileSystem, "vfat");
  EXPECT_EQ(table.Entries()[0].Label, "CARD");
  EXPECT_FALSE(table.SetDescription(L'D', "ntfs", ""));
}

TEST(DriveTable, StoresSourcesAbsoluteAndCanonical) {
  TempFolder temp;
  ASSERT_TRUE(temp.Ok());
  const std::string image = temp.File("disk.img");
  // Both names lead to the one image: a detour through a real folder, and a symbolic link that
  // cannot be resolved by working on the text of the path alone.
  fs::create_directory(temp.Path("sub"));
  fs::create_symlink(image, temp.Path("link.img"));
  DriveTable table;
  const wchar_t letter = AddOk(table, temp.Path("sub/../disk.img"));
  ASSERT_NE(table.FindByLetter(letter), nullptr);
  EXPECT_EQ(table.FindByLetter(letter)->Source, image);
  // The same file by another name is the same source.
  EXPECT_EQ(AddOk(table, temp.Path("link.img")), letter);
  EXPECT_EQ(AddOk(table, image), letter);
  EXPECT_EQ(table.Entries().size(), 1u);
  // A path that does not exist is made absolute and normal.
  EXPECT_EQ(NormalizeSourcePath("/nonexistent-korvane/x/../y.img/"), "/nonexistent-korvane/y.img");
  // The root keeps its slash although a trailing slash is dropped elsewhere; without this
  // exception the result would be an empty path.
  EXPECT_EQ(NormalizeSourcePath("/"), "/");
  EXPECT_EQ(NormalizeSourcePath("relative.img").front(), '/');
}

TEST(DriveTable, TakesAPreferredLetterOrTheFirstFreeOneWhenItIsTaken) {
  TempFolder temp;
  ASSERT_TRUE(temp.Ok());
  DriveTable table;
  // A preference may be lower case and is stored in upper case. Taking G does not move the search
  // for free letters, so the next source without a preference still gets C.
  EXPECT_EQ(AddOk(table, temp.File("a.img"), L'g'), L'G');
  EXPECT_EQ(AddOk(table, temp.File("b.img")), L'C');
  EXPECT_EQ(AddOk(table, temp.File("c.img"), L'Z'), L'Z');
  // G is another source's: the first free letter instead.
  EXPECT_EQ(AddOk(table, temp.File("d.img"), L'G'), L'D');
  // The sources arrived at G, C, Z and D; the entries are kept sorted by letter, not in the order
  // they were added.
  EXPECT_EQ(Letters(table), "CDGZ");
}

TEST(DriveTable, GivesTheSameSourceItsLetterAgain) {
  TempFolder temp;
  ASSERT_TRUE(temp.Ok());
  DriveTable table;
  const std::string source = temp.File("a.img");
  // Once a source has a letter, a later Add succeeds with that same letter and ignores a new
  // preference, kind and type: M, block device and removable change nothing here.
  EXPECT_EQ(AddOk(table, source, L'K'), L'K');
  EXPECT_EQ(AddOk(table, source), L'K');
  EXPECT_EQ(AddOk(table, source, L'M', SourceKind::BlockDevice, DriveType::Removable), L'K');
  ASSERT_EQ(table.Entries().size(), 1u);
  EXPECT_EQ(table.Entries()[0].Type, DriveType::Fixed);  // the first Add's entry stays
}

TEST(DriveTable, RefusesBadArguments) {
  DriveTable table;
  // The variable starts at Q so that the checks for 0 prove that a failed Add clears it rather
  // than leaving it alone.
  wchar_t letter = L'Q';
  EXPECT_EQ(table.Add("", SourceKind::ImageFile, DriveType::Fixed, 0, letter),
            WinError::InvalidParameter);
  EXPECT_EQ(letter, 0);
  // A preference outside C to Z is an error, not a wish to be passed over: only a valid letter
  // that is taken falls back to the first free one.
  for (wchar_t bad : {L'A', L'b', L'1', L':', L'\u00c4'}) {
    letter = L'Q';
    EXPECT_EQ(table.Add("/x.img", SourceKind::ImageFile, DriveType::Fixed, bad, letter),
              WinError::InvalidParameter)
        << static_cast<int>(bad);
    EXPECT_EQ(letter, 0);
  }
  // Assignments are saved as one line per source, so a line break inside a path would split its
  // line in two. Zero bytes are refused as well; the explicit length of 4 in the next call keeps
  // the zero and the y in the string.
  EXPECT_EQ(table.Add("/x\n.img", SourceKind::ImageFile, DriveType::Fixed, 0, letter),
            WinError::InvalidName);
  EXPECT_EQ(table.Add(std::string("/x\0y", 4), SourceKind::ImageFile, DriveType::Fixed, 0, letter),
            WinError::InvalidName);
  EXPECT_TRUE(table.Entries().empty());
}

TEST(DriveTable, RunsOutAfterTwentyFourLettersAndRemoveFreesOne) {
  DriveTable table;
  // The letters run from C to C + 23, which is Z, so 24 sources fill the table.
  for (int i = 0; i < 24; i++)
    EXPECT_EQ(AddOk(table, "/images/disk" + std::to_string(i) + ".img"),
              static_cast<wchar_t>(L'C' + i));
  wchar_t letter = L'Q';
  EXPECT_EQ(table.Add("/images/one-more.img", SourceKind::ImageFile, DriveType::Fixed, 0, letter),
            WinError::DiskFull);
  EXPECT_EQ(letter, 0);
  // In a full table a preference does not help: E belongs to another source that was added in the
  // same way and is not pushed out.
  EXPECT_EQ(
      table.Add("/images/one-more.img", SourceKind::ImageFile, DriveType::Fixed, L'E', letter),
      WinError::DiskFull);
  EXPECT_EQ(table.Entries().size(), 24u);
  // A source already in the table still answers its letter.
  EXPECT_EQ(AddOk(table, "/images/disk3.img"), L'F');

  // K is C + 8 and so belongs to disk8. Its removal must clear both lookups, by letter and by
  // source, and a second removal answers false because nothing is left there.
  EXPECT_TRUE(table.Remove(L'k'));
  EXPECT_FALSE(table.Remove(L'K'));
  EXPECT_FALSE(table.Remove(L'A'));
  EXPECT_EQ(table.FindByLetter(L'K'), nullptr);
  EXPECT_EQ(table.FindBySource("/images/disk8.img"), nullptr);
  EXPECT_EQ(AddOk(table, "/images/one-more.img"), L'K');
}

TEST(DriveTable, FindsByLetterSourceAndDeviceName) {
  TempFolder temp;
  ASSERT_TRUE(temp.Ok());
  DriveTable table;
  const std::string a = temp.File("a.img");
  const std::string b = temp.File("b.img");
  AddOk(table, a);
  AddOk(table, b, L'F');

  ASSERT_NE(table.FindByLetter(L'f'), nullptr);
  EXPECT_EQ(table.FindByLetter(L'f')->Source, b);
  // Compares the pointers, so both spellings of the letter must reach the same entry and not
  // merely equal ones.
  EXPECT_EQ(table.FindByLetter(L'F'), table.FindByLetter(L'f'));
  EXPECT_EQ(table.FindByLetter(L'D'), nullptr);
  EXPECT_EQ(table.FindByLetter(0), nullptr);
  EXPECT_EQ(LetterOf(table.FindBySource(a)), L'C');
  // The argument of FindBySource is normalized like that of Add, so another spelling of the path
  // finds the entry.
  EXPECT_EQ(LetterOf(table.FindBySource(temp.Path("./a.img"))), L'C');
  EXPECT_EQ(table.FindBySource(temp.Path("c.img")), nullptr);
  EXPECT_EQ(table.FindBySource(""), nullptr);

  // A device name is matched without regard to case and with or without its final backslash. Just
  // one backslash is optional: bare with two of them finds nothing, and neither does a drive root
  // such as F:\.
  const std::wstring device = VolumeGuidPath(b);
  std::wstring upper = device;
  for (wchar_t& c : upper) c = static_cast<wchar_t>(std::towupper(c));
  const std::wstring bare = device.substr(0, device.size() - 1);
  EXPECT_EQ(LetterOf(table.FindByDeviceName(device)), L'F');
  EXPECT_EQ(LetterOf(table.FindByDeviceName(bare)), L'F');
  EXPECT_EQ(LetterOf(table.FindByDeviceName(upper)), L'F');
  EXPECT_EQ(LetterOf(table.FindByDeviceName(upper.substr(0, upper.size() - 1))), L'F');
  EXPECT_EQ(table.FindByDeviceName(VolumeGuidPath(temp.Path("c.img"))), nullptr);
  EXPECT_EQ(table.FindByDeviceName(bare + L"\\\\"), nullptr);
  EXPECT_EQ(table.FindByDeviceName(L""), nullptr);
  EXPECT_EQ(table.FindByDeviceName(L"F:\\"), nullptr);
}

// -- Saved assignments -----------------------------------------------------

TEST(DriveTableAssignments, SurviveASaveAndLoad) {
  TempFolder temp;
  ASSERT_TRUE(temp.Ok());
  const std::string a = temp.File("a.img");
  const std::string b = temp.File("b.img");
  const std::string c = temp.File("c.img");
  DriveTable before;
  AddOk(before, b, L'F');
  AddOk(before, a, L'D');
  const std::string saved = before.SaveAssignments();
  // The text has one "letter=source" line for each source, sorted by letter, although b was added
  // first.
  EXPECT_EQ(saved, "D=" + a + "\nF=" + b + "\n");

  // Next start: sources come in any order and find their letters again.
  DriveTable after;
  // The result counts the accepted lines. Loading only reserves letters; a source becomes an entry
  // once it is added. That is why c skips nothing and gets C, while the fourth source has to pass
  // over D.
  EXPECT_EQ(after.LoadAssignments(saved), 2u);
  EXPECT_EQ(AddOk(after, c), L'C');
  EXPECT_EQ(AddOk(after, b), L'F');
  EXPECT_EQ(AddOk(after, a), L'D');
  // D and F are held; the next new source gets E.
  EXPECT_EQ(AddOk(after, temp.File("e.img")), L'E');
  EXPECT_EQ(Letters(after), "CDEF");
  EXPECT_EQ(after.SaveAssignments(),
            "C=" + c + "\nD=" + a + "\nE=" + temp.Path("e.img") + "\nF=" + b + "\n");
}

TEST(DriveTableAssignments, KeepTheLettersOfAbsentSources) {
  DriveTable table;
  EXPECT_EQ(table.LoadAssignments("D=/dev/sdb1\nE=/images/gone.img\n"), 2u);
  EXPECT_TRUE(table.Entries().empty());
  // D and E are remembered for sources that have not been added, so the search for a free letter
  // passes over them and the second new source gets F.
  EXPECT_EQ(AddOk(table, "/images/new1.img"), L'C');
  EXPECT_EQ(AddOk(table, "/images/new2.img"), L'F');
  // Saved again with the ones present.
  EXPECT_EQ(table.SaveAssignments(),
            "C=/images/new1.img\nD=/dev/sdb1\nE=/images/gone.img\nF=/images/new2.img\n");
  // An explicit choice takes a remembered letter.
  EXPECT_EQ(AddOk(table, "/images/new3.img", L'E'), L'E');
  EXPECT_EQ(table.SaveAssignments().find("gone"), std::string::npos);
  // Removing a remembered letter frees it.
  EXPECT_TRUE(table.Remove(L'D'));
  EXPECT_EQ(AddOk(table, "/images/new4.img"), L'D');
}

TEST(DriveTableAssignments, YieldRememberedLettersWhenNoOtherIsFree) {
  DriveTable table;
  EXPECT_EQ(table.LoadAssignments("E=/images/absent.img\n"), 1u);
  // With E remembered, the other 23 letters are filled first. The next source then takes E rather
  // than fail, since a present source counts for more than an absent one. The absent source loses
  // its claim and finds no room when it turns up.
  for (int i = 0; i < 23; i++) AddOk(table, "/images/disk" + std::to_string(i) + ".img");
  EXPECT_EQ(table.FindByLetter(L'E'), nullptr);
  EXPECT_EQ(AddOk(table, "/images/last.img"), L'E');
  wchar_t letter = 0;
  EXPECT_EQ(table.Add("/images/absent.img", SourceKind::ImageFile, DriveType::Fixed, 0, letter),
            WinError::DiskFull);
}

TEST(DriveTableAssignments, MoveEntriesThatAreAlreadyInTheTable) {
  DriveTable table;
  AddOk(table, "/images/a.img");  // C
  AddOk(table, "/images/b.img");  // D
  // The first line moves a.img from C to G, which frees C. The second is not counted because a
  // present source holds D, so the result is 1 and c.img is not remembered.
  EXPECT_EQ(table.LoadAssignments("G=/images/a.img\nD=/images/c.img\n"), 1u);
  EXPECT_EQ(LetterOf(table.FindBySource("/images/a.img")), L'G');
  EXPECT_EQ(LetterOf(table.FindBySource("/images/b.img")), L'D');  // D is b's: line skipped
  EXPECT_EQ(Letters(table), "DG");
}

// A source listed under several letters is served at the last of them and
// keeps the others: none is handed to another source, each is saved again,
// and removing one leaves the source at the ones that are left. Present
// (an entry) and absent (a remembered letter) alike.
TEST(DriveTableAssignments, ASourceListedUnderSeveralLettersKeepsThemAll) {
  // Both rounds expect the same kept letters, saved text and new letters. They differ only in
  // whether G is the letter of an entry or a remembered one.
  for (const bool present : {true, false}) {
    SCOPED_TRACE(present ? "present" : "absent");
    const std::string twice = "/images/twice.img";
    const std::string lines = "C=" + twice + "\nE=/images/other.img\nF=" + twice + "\n";
    DriveTable table;
    EXPECT_EQ(table.LoadAssignments(lines + "G=" + twice + "\n"), 4u);
    if (present) {
      EXPECT_EQ(AddOk(table, twice), L'G');
    }
    // Only C and F count as duplicates. G, the last one listed, is the letter that serves the
    // source, so three kept letters give two duplicates.
    EXPECT_EQ(table.KeptLettersOf(twice), (std::vector<wchar_t>{L'C', L'F', L'G'}));
    EXPECT_EQ(table.Duplicates().size(), 2u);
    EXPECT_EQ(table.SaveAssignments(), lines + "G=" + twice + "\n");
    // New sources get the letters nothing keeps, even with a preference.
    EXPECT_EQ(AddOk(table, "/images/new.img", L'C'), L'D');
    EXPECT_EQ(AddOk(table, "/images/new2.img"), L'H');
    // Removing the serving letter: the source moves to its highest other one.
    EXPECT_TRUE(table.Remove(L'G'));
    EXPECT_EQ(table.KeptLettersOf(twice), (std::vector<wchar_t>{L'C', L'F'}));
    if (present) {
      EXPECT_EQ(LetterOf(table.FindBySource(twice)), L'F');
    }
    if (!present) {
      EXPECT_EQ(table.Remembered().at(L'F'), twice);
    }
    // Removing a duplicate letter frees it.
    EXPECT_TRUE(table.Remove(L'C'));
    EXPECT_TRUE(table.Duplicates().empty());
    EXPECT_EQ(AddOk(table, "/images/new3.img"), L'C');
  }
}

TEST(DriveTableAssignments, SkipMalformedLines) {
  const std::string text =
      "\n"
      "# a comment\n"
      "; another\n"
      "garbage\n"
      "=/images/none.img\n"
      "DD=/images/two-letters.img\n"
      "A=/images/floppy.img\n"
      "1=/images/digit.img\n"
      "G=relative/path.img\n"
      "H=\n"
      "I=/images/nul\0.img\n"
      " k = /images/spaced.img\r\n"
      "L=/images/crlf.img\r\n"
      "M=/images/first.img\n"
      "M=/images/second.img\n"
      "N=/images/first.img\n"
      "O=/images/with=sign.img\n"
      "P=/images/last-line-without-break.img"s;
  DriveTable table;
  EXPECT_EQ(table.LoadAssignments(text), 6u);
  // first.img is listed twice: both its lines are kept.
  EXPECT_EQ(table.SaveAssignments(),
            "K=/images/spaced.img\n"
            "L=/images/crlf.img\n"
            "M=/images/first.img\n"
            "N=/images/first.img\n"
            "O=/images/with=sign.img\n"
            "P=/images/last-line-without-break.img\n");
  EXPECT_EQ(table.LoadAssignments(""), 0u);
  // A line of bytes that are not text must be skipped like any other malformed line. The explicit
  // length keeps the zero byte and the line break after it.
  EXPECT_EQ(table.LoadAssignments(std::string("\xff\xfe=\0\n", 5)), 0u);
}

// -- Strings and paths -----------------------------------------------------

TEST(DriveTablePaths, SplitGoodItemPaths) {
  struct Case {
    const wchar_t* Path;
    wchar_t Letter;
    std::vector<std::wstring> Components;
  };
  // The "\\?\" prefix and one final backslash are dropped, the letter is put in upper case, and a
  // bare "D:" means the root. Wildcards, stream names, $MFT and spaces pass through unchanged, and
  // a name that only contains dots, such as "..a", is an ordinary one.
  const Case cases[] = {
      {L"D:\\DCIM\\IMG_0001.JPG", L'D', {L"DCIM", L"IMG_0001.JPG"}},
      {L"d:\\dir\\file", L'D', {L"dir", L"file"}},
      {L"D:\\", L'D', {}},
      {L"D:", L'D', {}},
      {L"z:\\dir\\", L'Z', {L"dir"}},
      {L"\\\\?\\D:\\dir\\file", L'D', {L"dir", L"file"}},
      {L"\\\\?\\c:\\", L'C', {}},
      {L"\\\\?\\C:", L'C', {}},
      {L"C:\\$MFT", L'C', {L"$MFT"}},
      {L"c:\\*", L'C', {L"*"}},
      {L"C:\\WINDOWS\\*.?", L'C', {L"WINDOWS", L"*.?"}},
      {L"C:\\file.txt:stream", L'C', {L"file.txt:stream"}},
      {L"C:\\..a\\b..\\ space \\\u00e9t\u00e9",
       L'C',
       {L"..a", L"b..", L" space ", L"\u00e9t\u00e9"}},
  };
  for (const Case& c : cases) {
    wchar_t letter = 0;
    // The stale element proves that the output is replaced and not appended to, which matters for
    // the roots, where the expected list is empty.
    std::vector<std::wstring> components{L"stale"};
    EXPECT_TRUE(SplitItemPath(c.Path, letter, components)) << c.Path;
    EXPECT_EQ(letter, c.Letter) << c.Path;
    EXPECT_EQ(components, c.Components) << c.Path;
  }
}

TEST(DriveTablePaths, RejectOtherPaths) {
  // The splitter takes a drive letter only, so shares, device paths and volume GUID paths are
  // refused here. Forward slashes, empty components and zero bytes are errors as well, and so are
  // "." and ".." wherever they stand, which means a component list can never step upward.
  const std::wstring bad[] = {
      L"",
      L"D",
      L":\\",
      L"1:\\dir",
      L"\u00c4:\\dir",
      L"D:dir",
      L"DE:\\",
      L"\\dir\\file",
      L"dir\\file",
      L"\\\\server\\share\\file",
      L"\\\\?\\",
      L"\\\\?\\Volume{01234567-89ab-8def-8123-456789abcdef}\\",
      L"\\\\.\\D:",
      L"\\\\?\\\\\\?\\D:\\",
      L"D:/dir",
      L"D:\\dir/file",
      L"D:\\\\",
      L"D:\\dir\\\\file",
      L"D:\\.",
      L"D:\\..\\etc",
      L"D:\\dir\\..",
      L"D:\\dir\\.\\file",
      std::wstring(L"D:\\a\0b", 6),
  };
  for (const std::wstring& path : bad) {
    wchar_t letter = L'Q';
    std::vector<std::wstring> components{L"stale"};
    // A refused path must leave letter 0 and an empty list, so a caller cannot go on with values
    // from an earlier call.
    EXPECT_FALSE(SplitItemPath(path, letter, components)) << path;
    EXPECT_EQ(letter, 0) << path;
    EXPECT_TRUE(components.empty()) << path;
  }
}

// -- The platform ----------------------------------------------------------

class LinuxPlatformTest : public ::testing::Test {
 protected:
  // Sets up C: as a fixed image and E: as a removable device, and leaves D: free so that the tests
  // have a valid letter with no drive. The card is an ordinary file that is only declared a block
  // device. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(m_Temp.Ok());
    m_Image = m_Temp.File("disk.img");
    m_Card = m_Temp.File("card.img");
    wchar_t letter = 0;
    ASSERT_EQ(m_Platform.Drives().Add(m_Image, SourceKind::ImageFile, DriveType::Fixed, 0, letter),
              WinError::Success);
    ASSERT_EQ(letter, L'C');
    ASSERT_EQ(m_Platform.Drives().Add(m_Card, SourceKind::BlockDevice, DriveType::Removable, L'E',
                                      letter),
              WinError::Success);
    ASSERT_EQ(letter, L'E');
  }

  // Members are destroyed in reverse order, so the platform goes first and the folder with its
  // sources is removed last.
  TempFolder m_Temp;
  std::string m_Image;
  std::string m_Card;
  LinuxPlatform m_Platform;
};

TEST_F(LinuxPlatformTest, ListsTheDrivesOfItsTable) {
  std::vector<std::wstring> roots{L"stale"};
  EXPECT_EQ(m_Platform.GetLogicalDriveStrings(roots), WinError::Success);
  EXPECT_EQ(roots, (std::vector<std::wstring>{L"C:\\", L"E:\\"}));
}

TEST_F(LinuxPlatformTest, AnswersTheDriveTypeOfARoot) {
  // Accepts a drive root in either case or a volume device path. A folder below a root, a letter
  // without a drive and an empty string get NoRootDir, as the call has no separate error result.
  EXPECT_EQ(m_Platform.GetDriveType(L"C:\\"), DriveType::Fixed);
  EXPECT_EQ(m_Platform.GetDriveType(L"c:\\"), DriveType::Fixed);
  EXPECT_EQ(m_Platform.GetDriveType(L"e:\\"), DriveType::Removable);
  EXPECT_EQ(m_Platform.GetDriveType(VolumeGuidPath(m_Card)), DriveType::Removable);
  EXPECT_EQ(m_Platform.GetDriveType(L"d:\\"), DriveType::NoRootDir);
  EXPECT_EQ(m_Platform.GetDriveType(L"a:\\"), DriveType::NoRootDir);
  EXPECT_EQ(m_Platform.GetDriveType(L"C:\\WINDOWS"), DriveType::NoRootDir);
  EXPECT_EQ(m_Platform.GetDriveType(L""), DriveType::NoRootDir);
}

TEST_F(LinuxPlatformTest, AnswersTheDevicePathOfAMountPoint) {
  std::wstring name;
  // Only the root of a drive counts as a mount point here; a folder on C: gives the same
  // FileNotFound as the missing drive D:.
  EXPECT_EQ(m_Platform.GetVolumeNameForVolumeMountPoint(L"C:\\", name), WinError::Success);
  EXPECT_EQ(name, VolumeGuidPath(m_Image));
  EXPECT_EQ(name.size(), 49u);
  EXPECT_EQ(m_Platform.GetVolumeNameForVolumeMountPoint(L"e:\\", name), WinError::Success);
  EXPECT_EQ(name, VolumeGuidPath(m_Card));
  EXPECT_EQ(m_Platform.GetVolumeNameForVolumeMountPoint(L"D:\\", name), WinError::FileNotFound);
  EXPECT_EQ(m_Platform.GetVolumeNameForVolumeMountPoint(L"C:\\dir\\", name),
            WinError::FileNotFound);

  // A known volume succeeds with an empty list, which also replaces the stale element. Only an
  // unknown volume is an error.
  std::vector<std::wstring> paths{L"stale"};
  EXPECT_EQ(m_Platform.FindVolumeMountPoints(VolumeGuidPath(m_Image), paths), WinError::Success);
  EXPECT_TRUE(paths.empty());
  EXPECT_EQ(m_Platform.FindVolumeMountPoints(VolumeGuidPath("/elsewhere.img"), paths),
            WinError::FileNotFound);
}

TEST_F(LinuxPlatformTest, AnswersTheMountPointOfAPath) {
  std::wstring mountPoint;
  // The answer comes from the drive table alone: the folders named here do not exist. A drive path
  // gives its root in upper case, while a path that starts with a device name gives that device
  // name back. A drive that is not in the table and a relative path both fail.
  EXPECT_EQ(m_Platform.GetVolumePathName(L"c:\\any\\path", mountPoint), WinError::Success);
  EXPECT_EQ(mountPoint, L"C:\\");
  EXPECT_EQ(m_Platform.GetVolumePathName(L"E:\\", mountPoint), WinError::Success);
  EXPECT_EQ(mountPoint, L"E:\\");
  EXPECT_EQ(m_Platform.GetVolumePathName(L"E:", mountPoint), WinError::Success);
  EXPECT_EQ(mountPoint, L"E:\\");
  EXPECT_EQ(m_Platform.GetVolumePathName(L"\\\\?\\E:\\DCIM\\*", mountPoint), WinError::Success);
  EXPECT_EQ(mountPoint, L"E:\\");
  const std::wstring device = VolumeGuidPath(m_Card);
  EXPECT_EQ(m_Platform.GetVolumePathName(device + L"DCIM\\x.jpg", mountPoint), WinError::Success);
  EXPECT_EQ(mountPoint, device);
  EXPECT_EQ(m_Platform.GetVolumePathName(L"D:\\any\\path", mountPoint), WinError::PathNotFound);
  EXPECT_EQ(m_Platform.GetVolumePathName(L"relative\\path", mountPoint), WinError::PathNotFound);
}

TEST_F(LinuxPlatformTest, AnswersNotSupportedForKnownVolumesUntilABackendServesThem) {
  const std::wstring device = VolumeGuidPath(m_Image);
  const std::wstring bare = device.substr(0, device.size() - 1);
  std::unique_ptr<PlatformFile> file;
  std::unique_ptr<PlatformFind> find;
  FindData found;
  uint32_t flags = 0, bytesRead = 0;
  uint64_t total = 0, free = 0;
  uint8_t buffer[16];

  // No backend has been added, so a drive in the table answers NotSupported. For unknown drives
  // the error depends on the call: opening a volume or asking for its information gives
  // FileNotFound, while free space and the calls on files give PathNotFound.
  EXPECT_EQ(m_Platform.OpenVolume(bare, file), WinError::NotSupported);
  EXPECT_EQ(m_Platform.OpenVolume(device, file), WinError::NotSupported);
  EXPECT_EQ(m_Platform.OpenVolume(VolumeGuidPath("/elsewhere.img"), file), WinError::FileNotFound);
  EXPECT_EQ(m_Platform.GetVolumeInformation(device, flags), WinError::NotSupported);
  EXPECT_EQ(m_Platform.GetVolumeInformation(L"D:\\", flags), WinError::FileNotFound);
  EXPECT_EQ(m_Platform.GetDiskFreeSpace(L"C:\\", total, free), WinError::NotSupported);
  EXPECT_EQ(m_Platform.GetDiskFreeSpace(L"D:\\", total, free), WinError::PathNotFound);

  EXPECT_EQ(m_Platform.OpenFile(L"C:\\$MFT", OpenKind::File, file), WinError::NotSupported);
  EXPECT_EQ(m_Platform.OpenFile(device + L"dir", OpenKind::Directory, file),
            WinError::NotSupported);
  EXPECT_EQ(m_Platform.OpenFile(L"D:\\file", OpenKind::File, file), WinError::PathNotFound);
  // C: exists, yet the answer is InvalidName and not NotSupported: the components are checked
  // before a backend is looked for.
  EXPECT_EQ(m_Platform.OpenFile(L"C:\\..\\file", OpenKind::File, file), WinError::InvalidName);
  EXPECT_EQ(m_Platform.FindFirstFile(L"E:\\*", find, found), WinError::NotSupported);
  EXPECT_EQ(m_Platform.FindFirstFile(L"D:\\*", find, found), WinError::PathNotFound);
  EXPECT_EQ(m_Platform.ReadFileHead(L"C:\\hiberfil.sys", buffer, bytesRead),
            WinError::NotSupported);
  EXPECT_EQ(m_Platform.ReadFileHead(L"Y:\\hiberfil.sys", buffer, bytesRead),
            WinError::PathNotFound);
  // None of the failed calls may leave a handle behind.
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(find, nullptr);
}

TEST_F(LinuxPlatformTest, RefusesHandlesItDidNotMake) {
  // These types derive straight from the platform's base types and carry no backend as their
  // owner. Each call must notice that and answer InvalidHandle instead of treating the object as a
  // handle of its own.
  struct Foreign : PlatformFile {};
  struct ForeignFind : PlatformFind {};
  Foreign volume, item;
  ForeignFind find;
  FindData found;
  uint8_t buffer[16];
  uint32_t bytesRead = 0;
  VolumeBitmapHead head{};
  uint64_t firstVcn = 0;
  std::vector<RetrievalExtent> extents;
  NtfsVolumeData data{};
  FileTimes times{};
  EXPECT_EQ(m_Platform.IsVolumeMounted(volume), WinError::InvalidHandle);
  EXPECT_EQ(m_Platform.ReadVolume(volume, 0, buffer, bytesRead), WinError::InvalidHandle);
  EXPECT_EQ(m_Platform.GetVolumeBitmap(volume, 0, head, buffer), WinError::InvalidHandle);
  EXPECT_EQ(m_Platform.GetRetrievalPointers(item, 0, firstVcn, extents, 10),
            WinError::InvalidHandle);
  EXPECT_EQ(m_Platform.MoveFile(volume, item, 0, 0, 1), WinError::InvalidHandle);
  EXPECT_EQ(m_Platform.GetNtfsVolumeData(volume, data), WinError::InvalidHandle);
  EXPECT_EQ(m_Platform.GetFileTimes(item, times), WinError::InvalidHandle);
  EXPECT_EQ(m_Platform.FlushFileBuffers(item), WinError::InvalidHandle);
  EXPECT_EQ(m_Platform.FindNextFile(find, found), WinError::InvalidHandle);
}

namespace {

// Serves image files: opens volumes and items, and reads a volume as 0xAB.
class ImageBackend : public VolumeBackend {
 public:
  // The handle passes its backend on to BackendFile, so it carries its maker with it. Source
  // records which entry was opened, so that a test can check the platform chose the right one.
  struct Handle : BackendFile {
    Handle(VolumeBackend& Owner, std::string Path) : BackendFile(Owner), Source(std::move(Path)) {}
    std::string Source;
  };
  // Inherits the constructors of BackendFind, which lets FindFirstFile below build a search from
  // its backend alone.
  struct Find : BackendFind {
    using BackendFind::BackendFind;
  };

  // Decides by kind, so in the fixture C: is served and E:, added as a block device, is not.
  bool Serves(const DriveEntry& Entry) const override {
    return Entry.Kind == SourceKind::ImageFile;
  }
  uint32_t OpenVolume(const DriveEntry& Entry, std::unique_ptr<PlatformFile>& Volume) override {
    Volume = std::make_unique<Handle>(*this, Entry.Source);
    return WinError::Success;
  }
  uint32_t OpenFile(const DriveEntry& Entry, const Components& Path, OpenKind,
                    std::unique_ptr<PlatformFile>& File) override {
    // Recorded so that a test can see how the platform split the path.
    LastComponents = Path;
    File = std::make_unique<Handle>(*this, Entry.Source);
    return WinError::Success;
  }
  // The mask arrives as the last of the components, after the folders that lead to it. The first
  // result is filled in by this call itself, and FindNextFile then ends the search at once.
  uint32_t FindFirstFile(const DriveEntry&, const Components& Mask,
                         std::unique_ptr<PlatformFind>& Found, FindData& Entry) override {
    LastComponents = Mask;
    Found = std::make_unique<Find>(*this);
    Entry.FileName = L"first";
    return WinError::Success;
  }
  uint32_t FindNextFile(PlatformFind&, FindData&) override { return WinError::NoMoreFiles; }
  uint32_t ReadVolume(PlatformFile&, uint64_t, std::span<uint8_t> Buffer,
                      uint32_t& BytesRead) override {
    // Fills the whole buffer whatever the offset, so the count is always the size of the buffer.
    std::fill(Buffer.begin(), Buffer.end(), 0xAB);
    BytesRead = static_cast<uint32_t>(Buffer.size());
    return WinError::Success;
  }
  // Accepts whatever handles it gets. When a test sees InvalidHandle from a move, the refusal must
  // therefore come from the platform.
  uint32_t MoveFile(PlatformFile&, PlatformFile&, uint64_t, uint64_t, uint32_t) override {
    return WinError::Success;
  }

  // Shared by OpenFile and FindFirstFile, so it holds the components of the latest call only and
  // has to be checked before the next one.
  Components LastComponents;
};

// Devices and folders are listed for the session at letters no kept source
// uses; a kept source (an added image, a saved line) that wants such a
// letter takes it and the session volume moves on.
TEST(DriveTable, KeptSourcesOutrankSessionVolumes) {
  // Writes each entry as its letter followed by s for a session volume or k for a kept source, so
  // "Cs Fk " means a session volume at C and a kept one at F.
  const auto letters = [](const DriveTable& Table) {
    std::string text;
    for (const DriveEntry& entry : Table.Entries())
      text += std::string(1, char(entry.Letter)) + (entry.Session ? "s" : "k") + " ";
    return text;
  };
  DriveTable table;
  // D and F start out remembered. D's source never turns up, so D is passed over throughout and
  // appears in none of the expected tables.
  ASSERT_EQ(table.LoadAssignments("D=/media/absent.img\nF=/dev/sdf1\n"), 2u);
  wchar_t letter = 0;
  struct Step {
    const char* Source;
    bool Session;
    wchar_t Preferred;
    wchar_t Expected;
    const char* Table;
  };
  // The steps build on each other, and Table is the whole state after each one. When one.img takes
  // C, the device there moves to G because D is remembered and E and F are in use; when two.img
  // takes E, the device there moves on to H.
  const Step steps[] = {
      // A device gets the first letter neither used nor remembered.
      {"/dev/sda1", true, 0, L'C', "Cs "},
      // A session volume's preference counts only where it is free.
      {"/dev/sdb1", true, L'D', L'E', "Cs Es "},
      // A device an older Korvane kept (F=) is kept at its letter.
      {"/dev/sdf1", true, 0, L'F', "Cs Es Fk "},
      // An image takes the first letter no kept source uses; the device there moves.
      {"/img/one.img", false, 0, L'C', "Ck Es Fk Gs "},
      // A preferred letter held by a session volume is taken as well.
      {"/img/two.img", false, L'E', L'E', "Ck Ek Fk Gs Hs "},
  };
  for (const Step& step : steps) {
    const uint32_t result = step.Session
                                ? table.AddSession(step.Source, SourceKind::BlockDevice,
                                                   DriveType::Fixed, step.Preferred, letter)
                                : table.Add(step.Source, SourceKind::ImageFile, DriveType::Fixed,
                                            step.Preferred, letter);
    // Stops at the first failure, since the later steps expect the table that the earlier ones
    // left.
    ASSERT_EQ(result, WinError::Success) << step.Source;
    EXPECT_EQ(letter, step.Expected) << step.Source;
    EXPECT_EQ(letters(table), step.Table) << step.Source;
  }
  // The text above shows only letters and kinds; these two checks prove that the devices that
  // moved are the ones that had C and E.
  EXPECT_EQ(table.FindByLetter(L'G')->Source, "/dev/sda1");
  EXPECT_EQ(table.FindByLetter(L'H')->Source, "/dev/sdb1");

  // A session volume never takes a letter remembered for an absent source.
  DriveTable full;
  // C to Y are 23 kept sources and Z is remembered, so no letter is really free. Add would take Z
  // in this case, but AddSession fails and the remembered line stays.
  for (wchar_t l = L'C'; l <= L'Y'; l++)
    ASSERT_EQ(full.Add("/img/" + std::string(1, char(l)), SourceKind::ImageFile, DriveType::Fixed,
                       l, letter),
              WinError::Success);
  ASSERT_EQ(full.LoadAssignments("Z=/media/absent.img\n"), 1u);
  EXPECT_EQ(full.AddSession("/dev/sdz1", SourceKind::BlockDevice, DriveType::Fixed, 0, letter),
            WinError::DiskFull);
  EXPECT_EQ(full.Remembered().size(), 1u);
}

}  // namespace

TEST_F(LinuxPlatformTest, RoutesOperationsToTheBackendThatServesTheDrive) {
  auto owned = std::make_unique<ImageBackend>();
  // The reference is taken before ownership passes to the platform. Moving the unique_ptr does not
  // move the backend itself, so the reference stays valid for as long as the platform keeps it.
  ImageBackend& backend = *owned;
  m_Platform.AddBackend(std::move(owned));
  // Adding a null backend must not disturb the routing: the calls below still have to reach
  // ImageBackend.
  m_Platform.AddBackend(nullptr);

  const std::wstring device = VolumeGuidPath(m_Image);
  std::unique_ptr<PlatformFile> volume;
  // The first 48 of the 49 characters are the device path without its final backslash, a form that
  // must open the volume too.
  ASSERT_EQ(m_Platform.OpenVolume(device.substr(0, 48), volume), WinError::Success);
  ASSERT_NE(volume, nullptr);
  // The cast is valid because C: is an image file and ImageBackend makes a Handle for every volume
  // it opens.
  EXPECT_EQ(static_cast<ImageBackend::Handle&>(*volume).Source, m_Image);
  uint8_t buffer[8] = {};
  uint32_t bytesRead = 0;
  EXPECT_EQ(m_Platform.ReadVolume(*volume, 0, buffer, bytesRead), WinError::Success);
  EXPECT_EQ(bytesRead, 8u);
  EXPECT_EQ(buffer[7], 0xAB);
  // What the backend leaves alone answers NotSupported.
  NtfsVolumeData data{};
  EXPECT_EQ(m_Platform.GetNtfsVolumeData(*volume, data), WinError::NotSupported);
  EXPECT_EQ(m_Platform.IsVolumeMounted(*volume), WinError::NotSupported);

  std::unique_ptr<PlatformFile> file;
  ASSERT_EQ(m_Platform.OpenFile(L"\\\\?\\c:\\DCIM\\IMG_0001.JPG", OpenKind::File, file),
            WinError::Success);
  EXPECT_EQ(backend.LastComponents, (std::vector<std::wstring>{L"DCIM", L"IMG_0001.JPG"}));
  EXPECT_EQ(m_Platform.MoveFile(*volume, *file, 0, 100, 1), WinError::Success);
  struct Foreign : PlatformFile {};
  Foreign foreign;
  // Both handles are checked: a good volume does not make up for an item that belongs to no
  // backend.
  EXPECT_EQ(m_Platform.MoveFile(*volume, foreign, 0, 100, 1), WinError::InvalidHandle);

  std::unique_ptr<PlatformFind> find;
  FindData found;
  // A path can start with the device name in place of a drive letter; what follows it is split
  // into components in the same way.
  ASSERT_EQ(m_Platform.FindFirstFile(device + L"WINDOWS\\*", find, found), WinError::Success);
  EXPECT_EQ(found.FileName, L"first");
  EXPECT_EQ(backend.LastComponents, (std::vector<std::wstring>{L"WINDOWS", L"*"}));
  EXPECT_EQ(m_Platform.FindNextFile(*find, found), WinError::NoMoreFiles);

  // The block device of E: has no backend yet.
  EXPECT_EQ(m_Platform.OpenVolume(VolumeGuidPath(m_Card), volume), WinError::NotSupported);
  EXPECT_EQ(m_Platform.OpenFile(L"E:\\x", OpenKind::File, file), WinError::NotSupported);
}

// -- System services -------------------------------------------------------

TEST(LinuxPlatformServices, ReadsTheEffectiveCapabilities) {
  // The masks are hexadecimal with one bit per capability. 0x200000 is bit 21 alone, which is
  // CAP_SYS_ADMIN on Linux, so asking for its neighbour 20 must fail.
  const std::string status =
      "Name:\tkorvane\nCapInh:\t0000000000200000\nCapPrm:\t0000000000200000\n"
      "CapEff:\t0000000000200000\nCapBnd:\t000001ffffffffff\n";
  EXPECT_TRUE(HasEffectiveCapability(status, CapSysAdmin));
  EXPECT_FALSE(HasEffectiveCapability(status, 20));
  // The mask has bits 0 to 63. A number of 64 has to be answered with false, since shifting a
  // 64-bit value that far is undefined in C++.
  EXPECT_FALSE(HasEffectiveCapability(status, 64));
  EXPECT_FALSE(HasEffectiveCapability("CapEff:\t0000000000000000\n", CapSysAdmin));
  // The line counts without a line break after it. Another set such as CapBnd does not stand in
  // for CapEff, digits that are not hexadecimal give false, and the name must begin its line, so
  // XCapEff is not taken for it.
  EXPECT_TRUE(HasEffectiveCapability("CapEff:\t000001ffffffffff", CapSysAdmin));
  EXPECT_FALSE(HasEffectiveCapability("CapBnd:\t000001ffffffffff\n", CapSysAdmin));
  EXPECT_FALSE(HasEffectiveCapability("CapEff:\tzz\n", CapSysAdmin));
  EXPECT_FALSE(HasEffectiveCapability("", CapSysAdmin));
  EXPECT_FALSE(HasEffectiveCapability("XCapEff:\t000001ffffffffff\n", CapSysAdmin));
}

TEST(LinuxPlatformServices, EnablesTheBackupPrivilegeForRootOrCapSysAdmin) {
  LinuxPlatform platform;
  std::ifstream in("/proc/self/status");
  std::ostringstream status;
  status << in.rdbuf();
  // The expected result is worked out from the rights of the running process, so the test holds
  // both for root and for an ordinary user.
  const bool allowed = geteuid() == 0 || HasEffectiveCapability(status.str(), CapSysAdmin);
  EXPECT_EQ(platform.EnableBackupPrivilege(), allowed ? WinError::Success : WinError::AccessDenied);
}

TEST(LinuxPlatformServices, AnswersRegistryValuesAsMissing) {
  LinuxPlatform platform;
  // The 7 is a marker: a value that is missing must leave the caller's variable untouched.
  uint32_t data = 7;
  EXPECT_EQ(platform.QueryRegistryDword(L"SYSTEM\\CurrentControlSet\\Control\\FileSystem",
                                        L"NtfsDisableLastAccessUpdate", data),
            WinError::FileNotFound);
  EXPECT_EQ(data, 7u);
}

// With a folder of this machine in the table the answer is that of the
// mount it lies on; other values stay missing.
TEST(LinuxPlatformServices, AnswersTheLastAccessValueFromTheMountOfAFolder) {
  LinuxPlatform platform;
  const std::vector<MountInfoEntry> mounts = ReadMountInfo();
  // Looks up the mount of the current folder independently of the platform, to have something to
  // compare its answer with. Where none is found the test is skipped, not failed.
  const MountInfoEntry* mount = FindMountOf(mounts, NormalizeSourcePath(fs::current_path()));
  if (mount == nullptr) GTEST_SKIP() << "no mount table";
  wchar_t letter = 0;
  ASSERT_EQ(AddMountedFolder(platform.Drives(), fs::current_path(), mounts, letter),
            WinError::Success);
  uint32_t data = 7;
  // The key is written in lower case here and in mixed case in the test above and the calls below,
  // so it is matched without regard to case. A mount with noatime answers 1, any other 0.
  EXPECT_EQ(platform.QueryRegistryDword(L"system\\currentcontrolset\\control\\filesystem",
                                        L"NtfsDisableLastAccessUpdate", data),
            WinError::Success);
  EXPECT_EQ(data, HasMountOption(mount->Options, "noatime") ? 1u : 0u) << mount->Options;
  // Set back to the marker, because the successful query has overwritten it. The two queries that
  // follow must both miss: one asks for another value, the other for the right value under the
  // parent key.
  data = 7;
  EXPECT_EQ(platform.QueryRegistryDword(L"SYSTEM\\CurrentControlSet\\Control\\FileSystem",
                                        L"NtfsDisable8dot3NameCreation", data),
            WinError::FileNotFound);
  EXPECT_EQ(platform.QueryRegistryDword(L"SYSTEM\\CurrentControlSet\\Control",
                                        L"NtfsDisableLastAccessUpdate", data),
            WinError::FileNotFound);
  EXPECT_EQ(data, 7u);
}

TEST(LinuxPlatformServices, WordsErrorCodes) {
  LinuxPlatform platform;
  EXPECT_EQ(platform.ErrorText(WinError::AccessDenied), L"Access is denied.");
  EXPECT_EQ(platform.ErrorText(WinError::Success), L"The operation completed successfully.");
  // A code without a text of its own gets a general sentence instead of an empty string.
  EXPECT_EQ(platform.ErrorText(0xDEADBEEF), L"Unknown error.");
}

TEST(LinuxPlatformServices, ReadsTheClocks) {
  LinuxPlatform platform;
  // 2020-01-01 00:00:00 UTC as a FILETIME.
  constexpr uint64_t Year2020 = (1577836800ULL + 11644473600ULL) * 10000000ULL;
  // A FILETIME counts steps of 100 nanoseconds since 1601, and 11644473600 is the number of
  // seconds from then to 1970. The upper limit doubles some 419 years and so lies around the year
  // 2439, which catches a wrong unit without tying the test to a date.
  EXPECT_GT(platform.SystemTimeAsFileTime(), Year2020);
  EXPECT_LT(platform.SystemTimeAsFileTime(), Year2020 * 2);

  // Only the lower limit is checked: a sleep may last longer on a busy machine but must not end
  // early. Sleep(0) is called as well to show that it returns.
  const int64_t start = platform.MillisecondClock();
  platform.Sleep(0);
  platform.Sleep(15);
  EXPECT_GE(platform.MillisecondClock() - start, 15);
}

TEST(LinuxPlatformServices, IsTheDefaultPlatform) {
  std::unique_ptr<Platform> platform = CreateDefaultPlatform();
  // The cast gives null if the factory made another kind of platform. The listing after it must
  // succeed although this test has added no drives.
  auto* made = dynamic_cast<LinuxPlatform*>(platform.get());
  ASSERT_NE(made, nullptr);
  std::vector<std::wstring> roots;
  EXPECT_EQ(made->GetLogicalDriveStrings(roots), WinError::Success);
}
