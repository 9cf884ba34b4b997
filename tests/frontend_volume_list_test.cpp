#include "frontend/volume_list.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "frontend/command_text.h"
#include "tests/support/disk_fixture.h"
#include "tests/support/fat_fixture.h"
#include "tests/support/ntfs_fixture.h"

namespace {

std::string ReadText(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(DriveRows, SizesAreShownInGigabytesOfTwoToTheThirtieth) {
  const struct {
    uint64_t Bytes;
    const wchar_t* Shown;
  } cases[] = {
      {500107862016ull, L"465.76 GB"},
      {0, L"0.00 GB"},
      {1073741824ull, L"1.00 GB"},
      {1000000000ull, L"0.93 GB"},
      {18446744073709551615ull, L"17179869184.00 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatGigabytes(c.Bytes), c.Shown) << c.Bytes;
}

TEST(DriveRows, FileSystemsAreNamedAsWindowsNamesThem) {
  const struct {
    const char* Type;
    const char* Version;
    const wchar_t* Name;
  } cases[] = {
      {"ntfs", "", L"NTFS"},  {"vfat", "FAT32", L"FAT32"}, {"vfat", "FAT16", L"FAT"},
      {"vfat", "FAT12", L"FAT"}, {"vfat", "", L"FAT"},     {"ext4", "1.0", L"ext4"},
  };
  for (const auto& c : cases) EXPECT_EQ(WindowsFileSystemName(c.Type, c.Version), c.Name) << c.Type;
}

// A drive table of three image volumes kept in Settings.ini, devices left out.
class VolumeListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_fat32 = MakeFatImage(m_dir, "card.img", 32, 64 * 1024, 1);
    m_fat16 = MakeFatImage(m_dir, "floppy.img", 16, 16 * 1024, 4);
    m_ntfs = MakeNtfsImage(m_dir, "windows.img", 16);
    ASSERT_FALSE(m_fat32.empty() || m_fat16.empty() || m_ntfs.empty());
    m_settings = m_dir.File("Settings.ini");
    WriteFile(m_settings, "; kept\r\n[Volumes]\r\nF=" + m_fat16 + "\r\nD=" + m_fat32 +
                              "\r\nE=" + m_ntfs + "\r\n");
  }
  ScratchDir m_dir;
  std::string m_fat32, m_fat16, m_ntfs, m_settings;
};

TEST_F(VolumeListTest, ListsTheSavedImagesInLetterOrderAndDescribesEach) {
  VolumeList list(m_settings, false);
  EXPECT_TRUE(list.FixedVolumes().empty());  // nothing until detection
  list.Detect();
  EXPECT_EQ(list.FixedVolumes(), (std::vector<std::wstring>{L"D:", L"E:", L"F:"}));

  const DriveRow fat32 = list.Describe(L"D:");
  EXPECT_EQ(fat32.Volume, L"D:");
  EXPECT_EQ(fat32.Label, L"KORVANE");
  EXPECT_EQ(fat32.FileSystem, L"FAT32");
  EXPECT_EQ(fat32.Size.substr(fat32.Size.size() - 3), L" GB");
  EXPECT_EQ(list.Describe(L"F:").FileSystem, L"FAT");
  EXPECT_EQ(list.Describe(L"e:").FileSystem, L"NTFS");

  // A letter nobody holds, or no letter at all, gives only its name.
  for (const wchar_t* name : {L"G:", L"", L"DD:", L"1:"}) {
    const DriveRow row = list.Describe(name);
    EXPECT_EQ(row.Volume, name);
    EXPECT_TRUE(row.Size.empty() && row.FileSystem.empty() && row.Label.empty()) << name;
  }
  // The settings file keeps its comment.
  EXPECT_EQ(ReadText(m_settings).rfind("; kept", 0), 0u);
}

TEST_F(VolumeListTest, AddAndRemoveChangeTheTableAndTheSettings) {
  VolumeList list(m_settings, false);
  list.Detect();
  std::string why;
  ASSERT_EQ(list.RemoveVolume(L"E:", why), 0u) << why;
  EXPECT_EQ(list.FixedVolumes(), (std::vector<std::wstring>{L"D:", L"F:"}));
  EXPECT_EQ(ReadText(m_settings).find("E="), std::string::npos);

  std::wstring volume;
  ASSERT_EQ(list.AddImage(m_ntfs, volume, why), 0u) << why;
  EXPECT_EQ(volume, L"C:");  // the first free letter
  EXPECT_NE(ReadText(m_settings).find("C=" + m_ntfs), std::string::npos);

  // A new list on the same settings finds the same letters.
  VolumeList again(m_settings, false);
  again.Detect();
  EXPECT_EQ(again.FixedVolumes(), (std::vector<std::wstring>{L"C:", L"D:", L"F:"}));
}

// A whole-disk image brings each of its FAT partitions as a volume of its
// own, described as the partition holds it, and kept across starts.
TEST_F(VolumeListTest, ADiskImageAddsEachFatPartition) {
  const TestDisk disk = MakeMixedDisk(m_dir);
  ASSERT_FALSE(disk.Path.empty());
  VolumeList list(m_settings, false);
  list.Detect();
  std::wstring volume;
  std::string why;
  ASSERT_EQ(list.AddImage(disk.Path, volume, why), 0u) << why;
  EXPECT_EQ(volume, L"C:, G:");
  EXPECT_EQ(list.FixedVolumes(), (std::vector<std::wstring>{L"C:", L"D:", L"E:", L"F:", L"G:"}));
  EXPECT_EQ(list.Describe(L"C:").FileSystem, L"FAT");
  EXPECT_EQ(list.Describe(L"G:").Label, L"KORVANE");
  VolumeList again(m_settings, false);
  again.Detect();
  EXPECT_EQ(again.FixedVolumes(), list.FixedVolumes());
  const std::string settings = ReadText(m_settings);
  EXPECT_NE(settings.find("C=" + disk.Path + ":1\r\n"), std::string::npos) << settings;
  EXPECT_NE(settings.find("G=" + disk.Path + ":3\r\n"), std::string::npos) << settings;
}

TEST_F(VolumeListTest, RefusedChangesSayWhyAndChangeNothing) {
  VolumeList list(m_settings, false);
  list.Detect();
  const std::string before = ReadText(m_settings);
  const std::string junk = m_dir.File("junk.img");
  WriteFile(junk, std::string(1 << 20, '\0'));
  struct Case {
    const char* What;
    std::function<uint32_t(std::string&)> Change;
  };
  const Case cases[] = {
      {"an image without FAT or NTFS",
       [&](std::string& why) {
         std::wstring volume;
         return list.AddImage(junk, volume, why);
       }},
      {"a missing image",
       [&](std::string& why) {
         std::wstring volume;
         return list.AddImage(m_dir.File("gone.img"), volume, why);
       }},
      {"a folder",
       [&](std::string& why) {
         std::wstring volume;
         return list.AddImage(m_dir.Path(), volume, why);
       }},
      {"a letter nobody holds", [&](std::string& why) { return list.RemoveVolume(L"Q:", why); }},
      {"no letter", [&](std::string& why) { return list.RemoveVolume(L"volume", why); }},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_NE(c.Change(why), 0u) << c.What;
    EXPECT_FALSE(why.empty()) << c.What;
  }
  EXPECT_EQ(list.FixedVolumes(), (std::vector<std::wstring>{L"D:", L"E:", L"F:"}));
  EXPECT_EQ(ReadText(m_settings), before);
}

// A folder run's volume: its row names the folder, its size and the file
// system of the mount that holds it, as findmnt sees it.
TEST_F(VolumeListTest, AFolderIsDescribedByItsPathSizeAndMountedFileSystem) {
  VolumeList list(m_settings, false);
  list.Detect();
  const std::string folder = m_dir.File("photos");
  std::filesystem::create_directories(folder);
  WriteFile(folder + "/a.jpg", std::string(5000, 'a'));
  std::wstring volume;
  std::string why;
  ASSERT_EQ(list.AddFolder(folder, volume, why), 0u) << why;
  std::string type;
  ASSERT_EQ(RunCommand("findmnt -n -o FSTYPE -T " + ShellQuote(folder), &type), 0);
  while (!type.empty() && (type.back() == '\n' || type.back() == ' ')) type.pop_back();
  ASSERT_FALSE(type.empty());

  const DriveRow row = list.Describe(volume);
  EXPECT_EQ(row.Volume, volume);
  const std::string shown = std::filesystem::canonical(folder).string();
  EXPECT_EQ(row.Label, std::wstring(shown.begin(), shown.end()));
  EXPECT_EQ(row.FileSystem, WindowsFileSystemName(type, ""));
  ASSERT_GT(row.Size.size(), 3u);
  EXPECT_EQ(row.Size.substr(row.Size.size() - 3), L" GB");
  EXPECT_NE(row.Size, L"0.00 GB");
  EXPECT_FALSE(row.Free.empty());
}

TEST(CommandTexts, ADescriptionAndALabelAreSplitAtTheFirstLineBreak) {
  const struct {
    const wchar_t* Text;
    const wchar_t* Description;
    const wchar_t* Label;
  } cases[] = {
      {L"Defragment and fast optimize\nStart", L"Defragment and fast optimize", L"Start"},
      {L"Start", L"", L"Start"},
      {L"\nStart", L"", L"Start"},
      {L"Only a description\n", L"Only a description", L""},
      {L"a\nb\nc", L"a", L"b\nc"},
      {L"", L"", L""},
  };
  for (const auto& c : cases) {
    const CommandText parts = SplitCommandText(c.Text);
    EXPECT_EQ(parts.Description, c.Description) << c.Text;
    EXPECT_EQ(parts.Label, c.Label) << c.Text;
  }
  EXPECT_EQ(ShownLabel(L"Cluster && Report"), L"Cluster & Report");
  EXPECT_EQ(ShownLabel(L"E&xit"), L"Exit");
  EXPECT_EQ(ShownLabel(L"trailing &"), L"trailing ");
}

// A translated text with the wrong placeholders prints them as they stand
// and never reads a value that was not passed.
TEST(CommandTexts, FilledTextsNeverReadMissingValues) {
  EXPECT_EQ(FillText(L"%s was added as %s", L"/a.img", L"C:"), L"/a.img was added as C:");
  EXPECT_EQ(FillText(L"%s %s %s %I64d", L"one", L"two"), L"one two %s %I64d");
  // A placeholder of the wrong kind stands as it is and uses up its value.
  EXPECT_EQ(FillText(L"%I64d of %s", L"x"), L"%I64d of ");
  EXPECT_EQ(FillText(L"100%% %s", L"done"), L"100% done");
}

}  // namespace
