// The escaping of names in the text outputs: what becomes visible, what stays.
#include "frontend/escape_text.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/format.h"

namespace {

TEST(EscapeControls, ControlsBecomeVisibleAndEverythingElseStays) {
  struct Case {
    std::wstring Text;
    std::wstring Shown;
  };
  const Case cases[] = {
      {L"D:\\dir\\file.txt", L"D:\\dir\\file.txt"},  // backslashes of Windows paths stay
      {L"a\r\n12:00:00 b", L"a\\x0D\\x0A12:00:00 b"},
      {L"\x1B]0;title\x07", L"\\x1B]0;title\\x07"},
      {L"tab\there", L"tab\\x09here"},
      {std::wstring(L"nul") + L'\0' + L"x", L"nul\\x00x"},
      {L"del\x7F", L"del\\x7F"},
      {L"c1\x85\x9B", L"c1\\x85\\x9B"},
      {L"\x2028\x2029", L"\\u2028\\u2029"},
      {L"evil\x202Etxt.exe", L"evil\\u202Etxt.exe"},
      {L"\x202A\x2066\x2069", L"\\u202A\\u2066\\u2069"},
      {L"Größe \x00A0 \x00A1 \x2030 \x206A \U0001F600",
       L"Größe \x00A0 \x00A1 \x2030 \x206A \U0001F600"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeControls(c.Text), c.Shown);
}

TEST(EscapeControls, Utf8TextIsEscapedTheSameAndInvalidBytesToo) {
  EXPECT_EQ(EscapeControlsUtf8("a\r\nb\x1B[31m"), "a\\x0D\\x0Ab\\x1B[31m");
  // C2 85 decodes to U+0085 and shows as \x85, not as two bytes. The literal is split before "e"
  // because a hex escape would otherwise take that letter as another digit.
  EXPECT_EQ(EscapeControlsUtf8("\xC2\x85 \xE2\x80\xAE Gr\xC3\xB6\xC3\x9F"
                               "e"),
            "\\x85 \\u202E Gr\xC3\xB6\xC3\x9F"
            "e");
  // FF starts no sequence, C3 lacks its second byte, and C0 80 is an overlong form. Each such byte
  // is escaped by itself.
  EXPECT_EQ(EscapeControlsUtf8("bad \xFF \xC3 end \xC0\x80"), "bad \\xFF \\xC3 end \\xC0\\x80");
  EXPECT_EQ(EscapeControlsUtf8("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
}

// Only the names a message quotes are escaped: its own line ends stay.
TEST(EscapeControls, MessagesEscapeTheirTextArgumentsOnly) {
  auto args = MakeFormatArgs(L"a\nb", "c\x1B", uint64_t{7});
  EXPECT_EQ(FormatEscapingNames(L"%s\n  %S %I64u", args.data(), args.size()),
            L"a\\x0Ab\n  c\\x1B 7");
}

}  // namespace
