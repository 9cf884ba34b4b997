/*
 * Checks how disk images get, keep and lose drive letters in Settings.ini, and which folder that
 * file belongs in. LoadVolumeSettingsFile reads the [Volumes] lines into a VolumeSettings, and
 * FillDriveTable merges these with the detected devices into a DriveTable.
 * ChangeVolumeSettingsFile then runs one AddUserImage or RemoveUserImage on that table and writes
 * the difference back, so the table it is given must be the one the callback changes. Many tests
 * compare the whole file text, since untouched lines have to survive exactly. The ProgramFolder
 * tests cover the choice between the executable's folder and the user's data folder.
 */
#include "platform/linux/volume_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/linux/drive_detect.h"
#include "platform/linux/program_folder.h"
#include "tests/support/fat_fixture.h"

namespace {

namespace fs = std::filesystem;

// Joins the letters in the order of Entries(), so one comparison checks which volumes are listed
// and in what order. An absent image's letter does not appear here even though its line is kept.
std::string Letters(const DriveTable& Table) {
  std::string letters;
  for (const DriveEntry& entry : Table.Entries()) letters += static_cast<char>(entry.Letter);
  return letters;
}

// EXPECT rather than ASSERT, because gtest's fatal assertions only compile in functions returning
// void. After a failure the caller still gets whatever was loaded.
VolumeSettings Loaded(const IniFile& Ini) {
  VolumeSettings settings;
  EXPECT_EQ(LoadVolumeSettings(Ini, settings), WinError::Success);
  return settings;
}

// Images added through the settings file come back at their letters at the
// next start, an absent one's letter included; a detected device is listed
// at a letter no kept source uses and never written.
TEST(VolumeSettings, SavedLettersComeBackAtTheNextStart) {
  ScratchDir dir;
  const std::string card = MakeFatImage(dir, "card.img", 12, 1024, 1);
  // The file name ends in a blank. Loading trims blanks around a plain value, as " G = /blanks.img
  // " shows further down, so this path only comes back whole if it is written in a form that
  // protects its last character.
  const std::string spaced = MakeFatImage(dir, "trailing blank ", 12, 1024, 1);
  ASSERT_FALSE(card.empty() || spaced.empty());
  const std::vector<BlockVolume> detected = {
      {"sdz1", "/dev/sdz1", DriveType::Removable, 1 << 20, "vfat", "STICK"}};
  const std::string settings = dir.File("Settings.ini");
  WriteFile(settings, "[Volumes]\r\nQ=/media/absent.img\r\n");
  VolumeSettings saved;
  ASSERT_EQ(LoadVolumeSettingsFile(settings, saved), WinError::Success);
  DriveTable first;
  FillDriveTable(first, saved, detected);
  std::string why;
  // The card asks for its letter in lower case and must come back at K; the zero for the second
  // image leaves the choice to the table.
  for (const auto& [image, preferred] : {std::pair{card, L'k'}, std::pair{spaced, L'\0'}}) {
    ASSERT_EQ(ChangeVolumeSettingsFile(settings, first,
                                       [&] {
                                         wchar_t letter = 0;
                                         return AddUserImage(first, image, preferred, letter, why);
                                       }),
              WinError::Success)
        << why;
  }
  ASSERT_EQ(LoadVolumeSettingsFile(settings, saved), WinError::Success);
  // The three are the absent image's Q, the card's K and the letter chosen for the second image.
  // The device has a letter in the table but no line in the file.
  EXPECT_EQ(saved.Volumes.size(), 3u);
  EXPECT_EQ(saved.AssignmentText().find("/dev/sdz1"), std::string::npos);

  DriveTable second;
  FillDriveTable(second, saved, detected);
  // SaveAssignments lists session volumes as well, so this also requires the device to have the
  // same letter in both tables.
  EXPECT_EQ(second.SaveAssignments(), first.SaveAssignments());
  // K is the card and D the device, which leaves C for the image with the trailing blank: kept
  // sources get their letters first and the device takes the lowest one left. Q is held but not
  // listed, as its image is absent.
  EXPECT_EQ(Letters(second), "CDK");
  EXPECT_EQ(second.FindByLetter(L'D')->Source, "/dev/sdz1");
  EXPECT_TRUE(second.FindByLetter(L'D')->Session);
  const DriveEntry* image = second.FindByLetter(L'K');
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->Kind, SourceKind::ImageFile);
  EXPECT_EQ(image->FileSystem, "vfat");
  ASSERT_NE(second.FindBySource(spaced), nullptr);
}

// Only the letters a change changed are written; every other line, keys a
// change did not touch included, stays as it was.
TEST(VolumeSettings, StoringChangesKeepsTheRestOfTheFile) {
  IniFile ini;
  // The file holds more than the tables below know: a lower-case key, a key that is no letter, and
  // a Y line in neither table. Only z may go, because it is the one letter that is in the first
  // table and not in the second.
  ASSERT_EQ(ini.Parse("; mine\n[Volumes]\n; letters\nD=/old.img\nz=/gone.img\nNote=kept\n"
                      "Y=/other.img\n[Other]\nx=1\n"),
            WinError::Success);
  DriveTable before;
  ASSERT_EQ(before.LoadAssignments("D=/old.img\nZ=/gone.img\n"), 2u);
  wchar_t letter = 0;
  // The device is in both tables, as the second is a copy, and its letter must not show up in the
  // file.
  ASSERT_EQ(before.AddSession("/dev/sdz1", SourceKind::BlockDevice, DriveType::Fixed, 0, letter),
            WinError::Success);
  DriveTable after = before;
  ASSERT_TRUE(after.Remove(L'Z'));
  ASSERT_EQ(after.LoadAssignments("E=/new.img\n"), 1u);
  ASSERT_EQ(StoreVolumeChanges(ini, before, after), WinError::Success);
  // From {D, Z} to {D, E} means one line removed and one added. The z line is found although the
  // table spells it Z, and the new line goes after the last one of [Volumes], not at the end of
  // the file.
  EXPECT_EQ(ini.Text(),
            "; mine\n[Volumes]\n; letters\nD=/old.img\nNote=kept\nY=/other.img\n"
            "E=/new.img\n[Other]\nx=1\n");
}

// Bad lines are passed over without failing the load: a key of two characters, B and 1 outside C
// to Z, a relative path and an empty value. Of the eight lines three remain, with e raised to E
// and the blanks around G and its path removed.
TEST(VolumeSettings, LoadingSkipsWhatIsNoLetterAndPath) {
  IniFile ini;
  ASSERT_EQ(ini.Parse("[Volumes]\nAB=/x\nB=/boot.img\nD=relative.img\ne=/lower.img\n"
                      "F=\n G = /blanks.img \n1=/digit.img\nZ=/last.img\n"),
            WinError::Success);
  const VolumeSettings settings = Loaded(ini);
  ASSERT_EQ(settings.Volumes.size(), 3u);
  EXPECT_EQ(settings.AssignmentText(), "E=/lower.img\nG=/blanks.img\nZ=/last.img\n");
}

TEST(VolumeSettings, AddUserImageRefusesWhatIsNoFatOrNtfsImage) {
  ScratchDir dir;
  const std::string card = MakeFatImage(dir, "card.img", 12, 1024, 1);
  ASSERT_FALSE(card.empty());
  const std::string zeros = dir.File("zeros.img");
  // A regular, readable file, so it gets past the checks for existence and file type and is
  // refused for its content alone.
  WriteFile(zeros, std::string(64 * 1024, '\0'));
  DriveTable table;
  wchar_t held = 0;
  ASSERT_EQ(table.Add("/dev/sdz1", SourceKind::BlockDevice, DriveType::Fixed, L'D', held),
            WinError::Success);
  struct Case {
    std::string Path;
    wchar_t Letter;
    uint32_t Expected;
    const char* Why;
  };
  // The last three rows use a valid image, so only the letter can be at fault. The d is lower case
  // to show that it is matched with the D held by the device.
  const Case cases[] = {
      {dir.File("missing.img"), 0, WinError::FileNotFound, "No such file"},
      {dir.Path(), 0, WinError::InvalidParameter, "not an image file"},
      {zeros, 0, WinError::UnrecognizedVolume, "no FAT or NTFS"},
      {card, L'1', WinError::InvalidParameter, "from C to Z"},
      {card, L'B', WinError::InvalidParameter, "from C to Z"},
      {card, L'd', WinError::InvalidParameter, "taken by /dev/sdz1"},
  };
  for (const Case& c : cases) {
    // Starts as a value no call should leave behind, so the zero expected after a refusal must
    // have been set by AddUserImage itself.
    wchar_t letter = L'?';
    std::string why;
    EXPECT_EQ(AddUserImage(table, c.Path, c.Letter, letter, why), c.Expected) << c.Path;
    EXPECT_EQ(letter, 0);
    EXPECT_NE(why.find(c.Why), std::string::npos) << why;
  }
  EXPECT_EQ(Letters(table), "D");
}

// Adding an image that is already kept is no error. Without a letter it stays where it is, even
// when the path is spelt with an extra "/./"; with a free letter it moves, and the final "F" shows
// that C was given up instead of being kept as a second entry.
TEST(VolumeSettings, AddingTwiceKeepsTheEntryOrMovesItToAFreeLetter) {
  ScratchDir dir;
  const std::string card = MakeFatImage(dir, "card.img", 12, 1024, 1);
  ASSERT_FALSE(card.empty());
  DriveTable table;
  wchar_t letter = 0;
  std::string why;
  ASSERT_EQ(AddUserImage(table, card, 0, letter, why), WinError::Success) << why;
  EXPECT_EQ(letter, L'C');
  ASSERT_EQ(AddUserImage(table, dir.Path() + "/./card.img", 0, letter, why), WinError::Success);
  EXPECT_EQ(letter, L'C');
  ASSERT_EQ(AddUserImage(table, card, L'F', letter, why), WinError::Success) << why;
  EXPECT_EQ(letter, L'F');
  EXPECT_EQ(Letters(table), "F");
  EXPECT_EQ(table.FindByLetter(L'F')->Label, "KORVANE");
}

// A settings file that keeps one image under two letters (hand-edited, or
// written by an older Korvane): both lines are kept through every change of
// other images, the image is served at one of them, and adding it again,
// however its path is spelt, is refused with its letters.
TEST(VolumeSettings, AnImageKeptUnderTwoLettersKeepsBothLines) {
  ScratchDir dir;
  const std::string card = MakeFatImage(dir, "card.img", 12, 1024, 1);
  const std::string other = MakeFatImage(dir, "other.img", 12, 1024, 1);
  const std::string third = MakeFatImage(dir, "third.img", 12, 1024, 1);
  ASSERT_FALSE(card.empty() || other.empty() || third.empty());
  // The folder must exist for "sub/../card.img" to resolve, since the system looks up sub before
  // it follows the "..".
  ASSERT_EQ(mkdir(dir.File("sub").c_str(), 0755), 0);
  fs::create_symlink(card, dir.File("link.img"));
  const std::string settings = dir.File("Settings.ini");
  const std::string lines = "C=" + card + "\r\nD=" + card + "\r\n";
  WriteFile(settings, "[Volumes]\r\n" + lines);
  VolumeSettings saved;
  ASSERT_EQ(LoadVolumeSettingsFile(settings, saved), WinError::Success);
  DriveTable table;
  FillDriveTable(table, saved, {});
  // Asks for the letters kept for the source, not the one it is served at, so both lines are
  // reported even though the image is served only once.
  EXPECT_EQ(table.KeptLettersOf(card), (std::vector<wchar_t>{L'C', L'D'}));

  std::string why;
  for (const std::string& spelling :
       {card, dir.File("link.img"), dir.File("sub/../card.img")}) {
    EXPECT_EQ(ChangeVolumeSettingsFile(settings, table,
                                       [&] {
                                         wchar_t letter = 0;
                                         return AddUserImage(table, spelling, 0, letter, why);
                                       }),
              WinError::InvalidParameter)
        << spelling;
    EXPECT_NE(why.find("C: and D:"), std::string::npos) << why;
  }
  // Other images come and go; the two lines stay, and neither letter is
  // handed out, not even when asked for.
  wchar_t otherLetter = 0;
  EXPECT_EQ(AddUserImage(table, other, L'C', otherLetter, why), WinError::InvalidParameter);
  EXPECT_NE(why.find("Letter C: is taken by " + card), std::string::npos) << why;
  ASSERT_EQ(ChangeVolumeSettingsFile(
                settings, table, [&] { return AddUserImage(table, other, 0, otherLetter, why); }),
            WinError::Success)
      << why;
  // The first letter after the two held ones. If only the served letter counted as taken, the
  // other would be handed out here and its line overwritten.
  EXPECT_EQ(otherLetter, L'E');
  ASSERT_EQ(ChangeVolumeSettingsFile(settings, table,
                                     [&] { return RemoveUserImage(table, otherLetter, why); }),
            WinError::Success)
      << why;
  std::vector<uint8_t> text = ReadWholeFile(settings);
  // Adding and then removing the other image must bring the file back byte for byte, CRLF line
  // ends included.
  EXPECT_EQ(std::string(text.begin(), text.end()), "[Volumes]\r\n" + lines);

  // Removing one letter leaves the image at the other.
  ASSERT_EQ(
      ChangeVolumeSettingsFile(settings, table, [&] { return RemoveUserImage(table, L'D', why); }),
      WinError::Success)
      << why;
  text = ReadWholeFile(settings);
  EXPECT_EQ(std::string(text.begin(), text.end()), "[Volumes]\r\nC=" + card + "\r\n");
  // Holds whichever of the two letters the image was served at before: once D is gone, the table
  // has to list it at C.
  ASSERT_NE(table.FindByLetter(L'C'), nullptr);
  EXPECT_EQ(table.FindByLetter(L'C')->Source, card);
}

// The same file under another path (a hard link) is the same volume: adding
// it beside the kept one is refused with the letter it has.
TEST(VolumeSettings, AddingTheSameFileUnderAnotherPathIsRefused) {
  ScratchDir dir;
  const std::string card = MakeFatImage(dir, "card.img", 12, 1024, 1);
  ASSERT_FALSE(card.empty());
  const std::string hardLink = dir.File("hard.img");
  // Unlike a symbolic link, a hard link does not resolve to the first path. Both names are equally
  // real, so only the identity of the file itself shows that they are the same volume.
  ASSERT_EQ(link(card.c_str(), hardLink.c_str()), 0);
  DriveTable table;
  wchar_t letter = 0;
  std::string why;
  ASSERT_EQ(AddUserImage(table, card, L'E', letter, why), WinError::Success) << why;
  EXPECT_EQ(AddUserImage(table, hardLink, 0, letter, why), WinError::InvalidParameter);
  EXPECT_NE(why.find("kept as E:"), std::string::npos) << why;
  // Asking for a free letter does not help either. The same path would have moved to G, as in the
  // test above on adding twice, but another path to the file is refused and the entry stays at E.
  EXPECT_EQ(AddUserImage(table, hardLink, L'G', letter, why), WinError::InvalidParameter);
  EXPECT_EQ(Letters(table), "E");
}

// Sets up one volume of each kind: a device listed for the session at C, a present image at E and
// an absent one at H. The device is refused by name, a free letter is reported as not found, and
// both images can go, the absent one included, so a stale line can be cleared without its file.
TEST(VolumeSettings, RemoveUserImageTakesOnlyImages) {
  ScratchDir dir;
  const std::string card = MakeFatImage(dir, "card.img", 12, 1024, 1);
  ASSERT_FALSE(card.empty());
  DriveTable table;
  wchar_t letter = 0;
  std::string why;
  ASSERT_EQ(table.AddSession("/dev/sdz1", SourceKind::BlockDevice, DriveType::Fixed, 0, letter),
            WinError::Success);
  ASSERT_EQ(AddUserImage(table, card, L'E', letter, why), WinError::Success) << why;
  ASSERT_EQ(table.LoadAssignments("H=/media/absent.img\n"), 1u);

  EXPECT_EQ(RemoveUserImage(table, L'c', why), WinError::InvalidParameter);
  EXPECT_NE(why.find("/dev/sdz1"), std::string::npos) << why;
  EXPECT_EQ(RemoveUserImage(table, L'G', why), WinError::FileNotFound);
  EXPECT_FALSE(why.empty());
  EXPECT_EQ(RemoveUserImage(table, L'e', why), WinError::Success) << why;
  EXPECT_EQ(RemoveUserImage(table, L'H', why), WinError::Success) << why;
  EXPECT_EQ(table.SaveAssignments(), "C=/dev/sdz1\n");
  // Removing takes away the letter only; the image file stays on disk.
  EXPECT_TRUE(fs::exists(card));
}

// A line an older Korvane wrote for a device it detected stays the user's:
// the device keeps that letter until the user removes it, and is then
// listed for the session like any other device.
TEST(VolumeSettings, ADeviceLineAnOlderKorvaneKeptIsTheUsersToRemove) {
  ScratchDir dir;
  const std::string settings = dir.File("Settings.ini");
  WriteFile(settings, "[Volumes]\r\nE=/dev/sdz1\r\n");
  const std::vector<BlockVolume> detected = {
      {"sdz1", "/dev/sdz1", DriveType::Removable, 1 << 20, "vfat", "STICK"}};
  VolumeSettings saved;
  ASSERT_EQ(LoadVolumeSettingsFile(settings, saved), WinError::Success);
  DriveTable table;
  FillDriveTable(table, saved, detected);
  ASSERT_NE(table.FindByLetter(L'E'), nullptr);
  // The line in the file makes this a kept volume although it is a device, which is why the
  // removal below is allowed.
  EXPECT_FALSE(table.FindByLetter(L'E')->Session);

  std::string why;
  ASSERT_EQ(
      ChangeVolumeSettingsFile(settings, table, [&] { return RemoveUserImage(table, L'E', why); }),
      WinError::Success)
      << why;
  const std::vector<uint8_t> text = ReadWholeFile(settings);
  EXPECT_EQ(std::string(text.begin(), text.end()), "[Volumes]\r\n");
  const DriveEntry* device = table.FindBySource("/dev/sdz1");
  ASSERT_NE(device, nullptr);
  EXPECT_TRUE(device->Session);
  // The table lists the device again without another FillDriveTable. It does not hold on to E but
  // gets the lowest free letter, and its label is the one from the detected entry.
  EXPECT_EQ(device->Letter, L'C');
  EXPECT_EQ(device->Label, "STICK");
  // Now a session volume, it cannot be removed.
  EXPECT_EQ(RemoveUserImage(table, L'C', why), WinError::InvalidParameter);
}

TEST(VolumeSettings, AFileThatCannotBeReadIsNotReplaced) {
  ScratchDir dir;
  const std::string settings = dir.File("Settings.ini");
  // A UTF-16 byte order mark followed by "[V]" in two-byte units. The length is given because the
  // text contains NULs, at the first of which the string would otherwise end.
  const std::string wide("\xFF\xFE[\0V\0]\0", 8);
  WriteFile(settings, wide);
  DriveTable table;
  ASSERT_EQ(table.LoadAssignments("D=/x.img\n"), 1u);
  bool changed = false;
  // The file has to be read before the callback runs. With the opposite order the table would
  // already hold a change that cannot be stored.
  EXPECT_EQ(ChangeVolumeSettingsFile(settings, table,
                                     [&] {
                                       changed = true;
                                       return WinError::Success;
                                     }),
            WinError::NotSupported);
  EXPECT_FALSE(changed);
  const std::vector<uint8_t> content = ReadWholeFile(settings);
  EXPECT_EQ(std::string(content.begin(), content.end()), wide);
  VolumeSettings saved;
  EXPECT_EQ(LoadVolumeSettingsFile(settings, saved), WinError::NotSupported);
  // A missing file is different from an unreadable one: it loads as an empty list, which is the
  // normal state at a first start.
  EXPECT_EQ(LoadVolumeSettingsFile(dir.File("none.ini"), saved), WinError::Success);
  EXPECT_TRUE(saved.Volumes.empty());
}

// The arguments are the executable's folder, the XDG data folder and the home folder, tried in
// that order. An empty or relative XDG path is ignored and .local/share under the home folder is
// used instead, as the last two rows show.
TEST(ProgramFolder, ChoosesTheExecutableFolderOrTheDataFolder) {
  ScratchDir dir;
  struct Case {
    std::string Exe, Xdg, Home, Expected;
  };
  const Case cases[] = {
      {dir.Path(), "/xdg", "/home/ann", dir.Path()},
      {dir.File("missing"), "/xdg", "/home/ann", "/xdg/korvane"},
      {"/usr/bin", "/xdg", "/home/ann", "/xdg/korvane"},
      {"/usr/local/bin", "", "/home/ann", "/home/ann/.local/share/korvane"},
      {"", "relative/xdg", "/home/ann", "/home/ann/.local/share/korvane"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ChooseProgramFolder(c.Exe, c.Xdg, c.Home), c.Expected) << c.Exe;
}

// The executable's folder is the program folder only when no other user may
// put a file there: this process's own folder, writable by its owner alone,
// on a writable mount. Root passes access(W_OK) on every one of these, so
// the choice is made by owner and mode.
TEST(ProgramFolder, AFolderOthersMayWriteInOrThatIsNotOurOwnIsNotUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  ScratchDir dir;
  struct Case {
    const char* Name;
    mode_t Mode;
    uid_t Owner;
    bool Used;
  };
  // The sticky bit only limits deleting and renaming, so others can still create files in a 01777
  // folder. For a foreign 0755 folder it is the owner who could add one, and 0555 has no write bit
  // even for its owner, which access() would not reveal to root.
  const Case cases[] = {
      {"own-0755", 0755, 0, true},
      {"own-0700", 0700, 0, true},
      {"world-writable", 0777, 0, false},
      {"sticky-world-writable", 01777, 0, false},
      {"group-writable", 0775, 0, false},
      {"foreign-group-writable", 0775, 65534, false},
      {"foreign-0755", 0755, 65534, false},
      {"own-read-only", 0555, 0, false},
  };
  for (const Case& c : cases) {
    const std::string folder = dir.File(c.Name);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chown(folder.c_str(), c.Owner, 0), 0);
    // The mode is set separately because mkdir applies the umask: with 022, a folder made with
    // 0777 would end up 0755 and the case would test the wrong thing.
    ASSERT_EQ(chmod(folder.c_str(), c.Mode), 0);
    EXPECT_EQ(ChooseProgramFolder(folder, "/xdg", "/home/ann"),
              c.Used ? folder : std::string("/xdg/korvane"))
        << c.Name;
  }
}

TEST(ProgramFolder, TestProgramKeepsItsSettingsBesideItself) {
  // The build folder holding the test program is this user's and private.
  const std::string exe = fs::read_symlink("/proc/self/exe").parent_path().string();
  // The keyword struct is needed, as the plain name stat means the function of the same name.
  struct stat info {};
  if (stat(exe.c_str(), &info) != 0 || info.st_uid != geteuid() ||
      (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    GTEST_SKIP() << exe << " is not a private folder of this user";
  // Takes no arguments, so this checks the real process: the folder found through /proc/self/exe
  // must be chosen. The skip above covers builds in a shared or group-writable folder, where the
  // data folder would be the right answer.
  EXPECT_EQ(ProgramFolder(), exe);
  EXPECT_EQ(SettingsPath(), exe + "/Settings.ini");
}

}  // namespace
