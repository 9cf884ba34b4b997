// Path building, masks, case-insensitive search, string lists, error texts
// and the hex dump.
#include <gtest/gtest.h>

#include "tests/support/scripted_platform.h"
#include "tests/support/test_support.h"

namespace {

// Pins down the exact results of the text helpers, with null, empty and cut-off input beside the
// ordinary cases. The mask and path tests loop over tables of cases, and PathTest supplies a chain
// of three items whose parent links the path functions follow. Paths and lists come back as heap
// memory that the tests release with free. Hex dump lines are read back through Recorded(), which
// has to be cleared before a second dump in the same test can be judged.
TEST(MatchMask, Cases) {
  struct Case {
    const wchar_t* String;
    const wchar_t* Mask;
    int32_t Match;
  };
  // A star matches any run of characters, even none, and crosses backslashes; a question mark
  // needs exactly one character, so "ac" fails against "a?c". "C:\Data*" also takes "c:\Database",
  // because the mask sets no boundary after "Data". Wildcards count only in the mask: the string
  // "C:\*" does not match "C:\Temp".
  const Case cases[] = {
      {L"C:\\dir\\x.LOG", L"?:\\*.log", 1},
      {L"abc", L"a*d", 0},
      {L"", L"*", 1},
      {L"", L"a", 0},
      {L"", L"", 1},
      {L"", L"***", 1},
      {L"abc", L"", 0},
      {L"ABC", L"abc", 1},
      {L"abc", L"a?c", 1},
      {L"ac", L"a?c", 0},
      {L"abc", L"a*", 1},
      {L"abc", L"*c", 1},
      {L"abc", L"*b*", 1},
      {L"abc", L"a**c", 1},
      {L"c:\\Data\\File.txt", L"C:\\Data*", 1},
      {L"c:\\Database", L"C:\\Data*", 1},
      {L"c:\\Dat", L"C:\\Data*", 0},
      {L"C:\\*", L"C:", 0},
      {L"C:\\*", L"C:\\Temp", 0},
      {L"C:\\*", L"c:\\*", 1},
      {L"C:\\WINDOWS\\Fonts\\arial.ttf", L"?:\\WINDOWS\\Fonts\\*", 1},
      {L"C:\\Progs\\Installshield Installation Information\\x", L"?:\\*\\Installshield Installation Information\\*", 1},
      {L"D:\\a.tar.gz", L"*.gz", 1},
      {L"D:\\a.gz.tar", L"*.gz", 0},
      {L"\u00c9T\u00c9", L"\u00e9t\u00e9", 0},  // only A to Z fold
      {L"a*b", L"a*", 0},  // a star in the string meets the star first as a plain character
      {L"a*b", L"a*b", 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MatchMask(c.String, c.Mask), c.Match)
        << "'" << testing::PrintToString(std::wstring(c.String)) << "' vs '"
        << testing::PrintToString(std::wstring(c.Mask)) << "'";
  // Null on either side is no match, not even against "*", whereas the empty string does match
  // "*".
  EXPECT_EQ(MatchMask(L"abc", nullptr), 0);
  EXPECT_EQ(MatchMask(nullptr, L"*"), 0);
}

TEST(StringSearch, FindsTheFirstCaseInsensitiveOccurrence) {
  const char* haystack = "C:\\Windows\\SYSTEM32\\drivers";
  // "C:\Windows\" is 11 characters long, so the match starts at index 11; "SYSTEM32\" adds 9 and
  // puts "drivers" at 20.
  EXPECT_EQ(stristr(haystack, "system32"), haystack + 11);
  EXPECT_EQ(stristr(haystack, "DRIVERS"), haystack + 20);
  EXPECT_EQ(stristr(haystack, "driversx"), nullptr);
  EXPECT_EQ(stristr(haystack, ""), haystack);
  // An empty needle is found at the start of a haystack with text, but an empty haystack gives
  // null even for an empty needle.
  EXPECT_EQ(stristr("", ""), nullptr);
  EXPECT_EQ(stristr(nullptr, "a"), nullptr);
  EXPECT_EQ(stristr("a", nullptr), nullptr);
  const wchar_t* wide = L"aXbXcx";
  // The X at index 1 is followed by b, so the search has to go on to the one at index 3.
  EXPECT_EQ(stristrW(wide, L"xC"), wide + 3);
  EXPECT_EQ(stristrW(wide, L"cx"), wide + 4);
  EXPECT_EQ(stristrW(wide, L"xx"), nullptr);
  EXPECT_EQ(stristrW(nullptr, L"x"), nullptr);
}

TEST(AddArrayString, GrowsANullEndedList) {
  wchar_t** array = AddArrayString(nullptr, L"x");
  ASSERT_NE(array, nullptr);
  EXPECT_STREQ(array[0], L"x");
  EXPECT_EQ(array[1], nullptr);
  // A null string adds nothing and hands back the same list.
  EXPECT_EQ(AddArrayString(array, nullptr), array);
  const wchar_t* original = L"second";
  // The test goes on with the returned pointer only, so it holds whether or not growing moves the
  // list.
  array = AddArrayString(array, original);
  array = AddArrayString(array, L"third");
  EXPECT_STREQ(array[1], L"second");
  EXPECT_NE(array[1], original);  // a copy
  EXPECT_STREQ(array[2], L"third");
  EXPECT_EQ(array[3], nullptr);
  // The caller owns the strings as well as the array, so both are freed, the strings first.
  for (int i = 0; array[i] != nullptr; i++) free(array[i]);
  free(array);
  EXPECT_EQ(AddArrayString(nullptr, nullptr), nullptr);
}

// A small directory chain: C: \ dir (DIR~1) \ sub (no names) \ file.
class PathTest : public ::testing::Test {
 protected:
  void SetUp() override { context.Data.MountPoint = DuplicateString(L"C:"); }
  void TearDown() override {
    for (Item* item : {dir, sub, file}) FreeItem(item);
  }
  Item* Named(const wchar_t* longName, const wchar_t* shortName, Item* parent) {
    Item* item = MakeItem({}, longName);
    item->ShortFilename = DuplicateString(shortName);
    item->ParentDirectory = parent;
    return item;
  }
  TestContext context;
  // Members are initialised in the order of declaration, so each parent exists before the item
  // that links to it. Moving sub above dir would link it to an unset pointer.
  Item* dir = Named(L"Directory", L"DIRECT~1", nullptr);
  Item* sub = Named(nullptr, nullptr, dir);
  Item* file = Named(L"notes.txt", nullptr, sub);
};

TEST_F(PathTest, BuildsLongAndShortPaths) {
  struct Case {
    Item* Target;
    const wchar_t* Long;
    const wchar_t* Short;
  };
  // An item without names still adds its backslash, hence the doubled one before notes.txt. The
  // file has no short name, so its long name stands in for it in the short path.
  const Case cases[] = {
      {dir, L"C:\\Directory", L"C:\\DIRECT~1"},
      {sub, L"C:\\Directory\\", L"C:\\DIRECT~1\\"},
      {file, L"C:\\Directory\\\\notes.txt", L"C:\\DIRECT~1\\\\notes.txt"},
  };
  for (const Case& c : cases) {
    wchar_t* longPath = GetLongPath(&context.Data, c.Target);
    wchar_t* shortPath = GetShortPath(&context.Data, c.Target);
    EXPECT_STREQ(longPath, c.Long);
    EXPECT_STREQ(shortPath, c.Short);
    free(longPath);
    free(shortPath);
  }
  EXPECT_EQ(GetLongPath(&context.Data, nullptr), nullptr);
}

TEST_F(PathTest, FileInTheRootGetsOneBackslash) {
  Item* root = Named(L"x", L"x", nullptr);
  wchar_t* path = GetLongPath(&context.Data, root);
  EXPECT_STREQ(path, L"C:\\x");
  free(path);
  // TearDown frees only the three items of the fixture.
  FreeItem(root);
}

TEST_F(PathTest, ALoopInTheParentLinksGivesNoPath) {
  // The links now run file, sub, dir and back to file.
  dir->ParentDirectory = file;  // corrupt links must not hang the engine
  EXPECT_EQ(GetLongPath(&context.Data, file), nullptr);
  dir->ParentDirectory = nullptr;
}

TEST(SystemErrorStr, FormatsCodeAndTextIntoTheBuffer) {
  wchar_t buffer[512];
  uint32_t count = SystemErrorStr(5, buffer, 512);
  EXPECT_STREQ(buffer, L"[5] Access is denied.");
  EXPECT_EQ(count, wcslen(buffer));
  wchar_t small[6];
  // Six characters hold "[5] A" and the terminator; the count leaves the terminator out. A size of
  // 0 gives 0.
  EXPECT_EQ(SystemErrorStr(5, small, 6), 5u);
  EXPECT_STREQ(small, L"[5] A");
  EXPECT_EQ(SystemErrorStr(5, small, 0), 0u);
  SystemErrorStr(987654, buffer, 512);
  EXPECT_STREQ(buffer, L"[987654] Unknown error.");
}

TEST(ShowHex, DumpsSixteenBytesALine) {
  TestContext context;
  uint8_t bytes[17];
  // Odd codes from 0x41 to 0x5F fill the first line, and the 17th byte starts a second one.
  for (int i = 0; i < 17; i++) bytes[i] = static_cast<uint8_t>(i == 16 ? 'A' : 0x41 + i * 2);
  // A control character, to be shown as a dot in the text column.
  bytes[1] = 0x07;
  ShowHex(&context.Data, bytes, 17);
  ASSERT_EQ(Recorded().Messages.size(), 2u);
  EXPECT_EQ(Recorded().Messages[0].first, 2);
  EXPECT_EQ(Recorded().Messages[0].second,
            L"   0    0   41 07 45 47 49 4B 4D 4F  51 53 55 57 59 5B 5D 5F  A.EGIKMOQSUWY[]_");
  // The offset appears in decimal and in hex (16, 10). The 15 missing bytes are padded with three
  // spaces each, plus one for the gap after the eighth byte, so the text column stays aligned.
  EXPECT_EQ(Recorded().Messages[1].second, L"  16   10   41 " + std::wstring(15 * 3 + 1, L' ') +
                                                L" A" + std::wstring(15, L' '));
  Recorded().Clear();
  ShowHex(&context.Data, bytes, 0);
  EXPECT_TRUE(Recorded().Messages.empty());
}

}  // namespace
