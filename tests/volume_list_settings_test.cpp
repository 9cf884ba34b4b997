// The window's "Add Disk Image" meets Settings.ini as korvane-cli add does:
// an image kept under two letters is refused and both its lines stay, and
// a Settings.ini that is a symbolic link is never written through.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/win_errors.h"
#include "frontend/volume_list.h"
#include "tests/support/fat_fixture.h"

namespace {

namespace fs = std::filesystem;

// The bytes are copied unchanged, so CRLF line ends count in every comparison below.
std::string ReadText(const std::string& Path) {
  const std::vector<uint8_t> bytes = ReadWholeFile(Path);
  return std::string(bytes.begin(), bytes.end());
}

TEST(VolumeListSettings, AddDiskImageRefusesAnImageKeptTwiceAndKeepsBothLines) {
  ScratchDir dir;
  const std::string card = MakeFatImage(dir, "card.img", 12, 1024, 1);
  const std::string other = MakeFatImage(dir, "other.img", 12, 1024, 1);
  ASSERT_FALSE(card.empty() || other.empty());
  // The link's path differs from the one on both kept lines, so the refusal has to come from
  // finding out which file a path leads to, not from comparing text.
  fs::create_symlink(card, dir.File("link.img"));
  const std::string settings = dir.File("Settings.ini");
  const std::string lines = "[Volumes]\r\nC=" + card + "\r\nD=" + card + "\r\n";
  WriteFile(settings, lines);
  VolumeList list(settings, false);
  list.Detect();

  std::wstring volume;
  std::string why;
  EXPECT_EQ(list.AddImage(dir.File("link.img"), volume, why), WinError::InvalidParameter);
  EXPECT_NE(why.find("C: and D:"), std::string::npos) << why;
  EXPECT_EQ(ReadText(settings), lines);
  // The refusal leaves the list usable: C and D are held by the two lines, so the next image gets
  // E, and its line follows theirs with the same CRLF ending.
  ASSERT_EQ(list.AddImage(other, volume, why), WinError::Success) << why;
  EXPECT_EQ(volume, L"E:");
  EXPECT_EQ(ReadText(settings), lines + "E=" + other + "\r\n");
}

// Two checks at the end tell two mistakes apart: writing through the link would change kept.ini in
// the other folder, while replacing the link with a regular file would leave kept.ini alone but
// fail is_symlink.
TEST(VolumeListSettings, AddDiskImageSaysASymlinkedSettingsFileIsNotWritten) {
  ScratchDir dir, elsewhere;
  const std::string card = MakeFatImage(dir, "card.img", 12, 1024, 1);
  ASSERT_FALSE(card.empty());
  const std::string target = elsewhere.File("kept.ini");
  WriteFile(target, "; another file\n");
  const std::string settings = dir.File("Settings.ini");
  fs::create_symlink(target, settings);
  VolumeList list(settings, false);
  list.Detect();
  std::wstring volume;
  std::string why;
  EXPECT_NE(list.AddImage(card, volume, why), WinError::Success);
  EXPECT_NE(why.find("Settings.ini is a symbolic link; not written"), std::string::npos) << why;
  EXPECT_EQ(ReadText(target), "; another file\n");
  EXPECT_TRUE(fs::is_symlink(settings));
}

}  // namespace
