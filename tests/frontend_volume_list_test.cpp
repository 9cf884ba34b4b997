#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "frontend/app_settings.h"
#include "frontend/command_text.h"
#include "frontend/volume_list.h"
#include "tests/support/disk_fixture.h"
#include "tests/support/fat_fixture.h"
#include "tests/support/ntfs_fixture.h"
#include "tests/support/portable_cli.h"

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
      {"ntfs", "", L"NTFS"},     {"vfat", "FAT32", L"FAT32"}, {"vfat", "FAT16", L"FAT"},
      {"vfat", "FAT12", L"FAT"}, {"vfat", "", L"FAT"},        {"ext4", "1.0", L"ext4"},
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

// The window and the command line share Settings.ini: each change the one
// makes while the other runs with the table it read at its start stays,
// whichever writes last.
TEST(SharedSettings, TheWindowAndTheCommandLineNeverUndoEachOther) {
  PortableCli cli;
  ASSERT_TRUE(cli.Ready());
  ScratchDir images;
  std::vector<std::string> paths;
  for (const char* name : {"c.img", "d.img", "e.img", "f.img"}) {
    paths.push_back(MakeFatImage(images, name, 12, 1024, 1));
    ASSERT_FALSE(paths.back().empty()) << name;
  }
  const std::string settings = cli.Settings();
  const std::string kept = "C=" + paths[0] + "\r\nD=" + paths[1] + "\r\nX=/media/absent.img\r\n";
  WriteFile(settings,
            "; by hand\r\n[General Settings]\r\nLanguage=English\r\n[Volumes]\r\n" + kept);
  VolumeList window(settings, false);
  window.Detect();
  ASSERT_EQ(window.FixedVolumes(), (std::vector<std::wstring>{L"C:", L"D:"}));

  // The command line removes C: and adds an image while the window is open.
  ASSERT_EQ(cli.Run("remove C: >/dev/null"), 0);
  ASSERT_EQ(cli.Run("add " + ShellQuote(paths[2]) + " E >/dev/null"), 0);
  // The window adds one of its own and removes D:, on its table of the start.
  std::wstring volume;
  std::string why;
  ASSERT_EQ(window.AddImage(paths[3], volume, why), 0u) << why;
  EXPECT_EQ(volume, L"C:");  // the letter the command line freed
  ASSERT_EQ(window.RemoveVolume(L"D:", why), 0u) << why;
  EXPECT_EQ(window.FixedVolumes(), (std::vector<std::wstring>{L"C:", L"E:"}));
  // Its exit settings and language come last.
  WriteExitSettings(settings, 0, 1);
  WriteLanguageSetting(settings, L"Deutsch");

  const std::string volumes = "X=/media/absent.img\r\nE=" + paths[2] + "\r\nC=" + paths[3] + "\r\n";
  EXPECT_EQ(ReadText(settings),
            "; by hand\r\n[General Settings]\r\nLanguage=Deutsch\r\nAutoUpdate=1\r\n[Volumes]\r\n" +
                volumes + "\r\n[General Options]\r\nSchedule Task=0\r\n");
  // The command line, started now, sees the same table.
  std::string listed;
  ASSERT_EQ(cli.Run("list", &listed), 0);
  EXPECT_NE(listed.find(paths[3]), std::string::npos) << listed;
  EXPECT_EQ(listed.find(paths[0]), std::string::npos) << listed;
  EXPECT_EQ(listed.find(paths[1]), std::string::npos) << listed;
}

// A FAT loop device that another program bound: the window lists it for
// the session and never writes it into Settings.ini, and the image the user
// adds next gets the first letter, as without the device.
TEST(SharedSettings, ADetectedDeviceIsListedButNeverStored) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for losetup";
  PortableCli cli;
  ASSERT_TRUE(cli.Ready());
  ScratchDir images;
  const std::string stick = MakeFatImage(images, "stick.img", 16, 4096, 1);
  const std::string card = MakeFatImage(images, "card.img", 12, 1024, 1);
  ASSERT_FALSE(stick.empty() || card.empty());
  std::string device;
  if (RunCommand("losetup -f --show " + ShellQuote(stick), &device) != 0)
    GTEST_SKIP() << "losetup cannot attach an image here: " << device;
  while (!device.empty() && device.back() == '\n') device.pop_back();
  struct Detach {
    std::string Device;
    ~Detach() { RunCommand("losetup -d " + ShellQuote(Device)); }
  } detach{device};

  VolumeList window(cli.Settings(), true);
  window.Detect();
  std::string listed;
  ASSERT_EQ(cli.Run("list", &listed), 0);
  EXPECT_NE(listed.find(device + "\n"), std::string::npos) << listed;
  EXPECT_EQ(ReadText(cli.Settings()).find("/dev/"), std::string::npos) << ReadText(cli.Settings());

  std::string added;
  ASSERT_EQ(cli.Run("add " + ShellQuote(card), &added), 0) << added;
  EXPECT_EQ(added.rfind("C: " + card, 0), 0u) << added;
  std::wstring volume;
  std::string why;
  const std::string other = MakeFatImage(images, "other.img", 12, 1024, 1);
  ASSERT_EQ(window.AddImage(other, volume, why), 0u) << why;
  EXPECT_EQ(volume, L"D:");
  const std::string settings = ReadText(cli.Settings());
  EXPECT_EQ(settings, "[Volumes]\r\nC=" + card + "\r\nD=" + other + "\r\n");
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
