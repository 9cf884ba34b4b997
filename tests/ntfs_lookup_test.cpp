// Path lookup of NtfsVolume with its folder name cache, on small mkntfs
// volumes: a name the cache remembers leads to its file only while that file
// still carries the name in that folder; after any change behind the
// volume's back the answer is the one a freshly opened volume gives.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cwctype>
#include <fstream>
#include <functional>
#include <map>

#include "platform/linux/sector_io.h"
#include "platform/offline/ntfs/ntfs_lib.h"
#include "platform/offline/ntfs/ntfs_volume.h"
#include "tests/support/ntfs_fixture.h"
#include "tests/support/test_support.h"

namespace {

using NtfsDisk::NtfsItem;
using NtfsDisk::NtfsVolume;

std::unique_ptr<NtfsVolume> OpenVolume(const std::string& Image) {
  std::unique_ptr<SectorIo> io;
  std::string why;
  EXPECT_EQ(OpenSource(Image, SourceAccess::ReadOnly, io, why), WinError::Success) << why;
  std::unique_ptr<NtfsVolume> volume;
  EXPECT_EQ(NtfsVolume::Open(std::move(io), Image, volume, why), WinError::Success) << why;
  return volume;
}

// What a lookup answers: its error and the MFT reference it found.
struct Answer {
  uint32_t Error = WinError::Success;
  uint64_t Reference = 0;
  bool operator==(const Answer&) const = default;
};

std::ostream& operator<<(std::ostream& Out, const Answer& A) {
  return Out << "error " << A.Error << ", reference 0x" << std::hex << A.Reference << std::dec;
}

// "D\a" looked up as a file.
Answer Find(NtfsVolume& Volume, const std::wstring& Path) {
  NtfsVolume::Components parts;
  size_t start = 0;
  for (size_t at; (at = Path.find(L'\\', start)) != std::wstring::npos; start = at + 1)
    parts.push_back(Path.substr(start, at - start));
  parts.push_back(Path.substr(start));
  NtfsItem item;
  Answer answer;
  answer.Error = Volume.Lookup(parts, OpenKind::File, item);
  if (answer.Error == WinError::Success) answer.Reference = item.Reference;
  return answer;
}

std::string LocalFile(const ScratchDir& Dir, const std::string& Text) {
  static int made = 0;
  const std::string path = Dir.File("local" + std::to_string(made++));
  std::ofstream(path, std::ios::binary) << Text;
  return path;
}

// Renames From ("/D/a") to the name NewName in the folder NewParent, as a
// program writing the volume does: a new link, then the old name deleted.
bool Rename(const std::string& Image, const std::string& From, const std::string& NewParent,
            const std::string& NewName) {
  ntfs_volume* volume = ntfs_mount(Image.c_str(), NTFS_MNT_NONE);
  if (volume == nullptr) return false;
  const size_t slash = From.find_last_of('/');
  const std::string oldParent = slash == 0 ? "/" : From.substr(0, slash);
  ntfschar* oldName = nullptr;
  ntfschar* newName = nullptr;
  const int oldLength = ntfs_mbstoucs(From.substr(slash + 1).c_str(), &oldName);
  const int newLength = ntfs_mbstoucs(NewName.c_str(), &newName);
  bool done = false;
  ntfs_inode* node = ntfs_pathname_to_inode(volume, nullptr, From.c_str());
  ntfs_inode* target = ntfs_pathname_to_inode(volume, nullptr, NewParent.c_str());
  if (node && target && oldLength > 0 && newLength > 0 &&
      ntfs_link(node, target, newName, static_cast<u8>(newLength)) == 0) {
    ntfs_inode_close(target);
    target = nullptr;
    ntfs_inode* parent = ntfs_pathname_to_inode(volume, nullptr, oldParent.c_str());
    // ntfs_delete closes both inodes, also when it fails.
    done = parent && ntfs_delete(volume, From.c_str(), node, parent, oldName,
                                 static_cast<u8>(oldLength)) == 0;
    node = nullptr;
  }
  if (node) ntfs_inode_close(node);
  if (target) ntfs_inode_close(target);
  std::free(oldName);
  std::free(newName);
  return ntfs_umount(volume, FALSE) == 0 && done;
}

}  // namespace

// Each change is made while a volume that has looked up D\a (and so
// remembers the names of the root and of D) stays open; that volume must
// then answer every probe as a volume opened after the change does.
TEST(NtfsLookup, TakesARememberedNameOnlyWhileItsFileStillCarriesIt) {
  ScratchDir dir;
  const std::string base = MakeNtfsImage(dir, "base.img", 16);
  ASSERT_FALSE(base.empty());
  ASSERT_TRUE(NtfsTool(base, "mkdir /D"));
  ASSERT_TRUE(NtfsTool(base, "put /D/a " + ShellQuote(LocalFile(dir, "old a"))));
  ASSERT_TRUE(NtfsTool(base, "put /D/b " + ShellQuote(LocalFile(dir, "b"))));
  // Free MFT records for the changes: a volume opened before them knows the
  // MFT only as long as it was then.
  for (int i = 0; i < 8; i++) {
    const std::string spare = "/spare" + std::to_string(i);
    ASSERT_TRUE(NtfsTool(base, "put " + spare + " " + ShellQuote(LocalFile(dir, "spare"))));
  }
  for (int i = 0; i < 8; i++) ASSERT_TRUE(NtfsTool(base, "rm /spare" + std::to_string(i)));
  const std::string fresh = ShellQuote(LocalFile(dir, "a new file"));

  struct Case {
    const char* What;
    std::function<bool(const std::string&)> Change;
    std::vector<std::wstring> Probes;
  };
  const Case cases[] = {
      {"deleted and made again under its name (its record reused)",
       [&](const std::string& image) {
         return NtfsTool(image, "rm /D/a") && NtfsTool(image, "put /D/a " + fresh);
       },
       {L"D\\a", L"D\\b"}},
      {"deleted, its record reused by a file of another name",
       [&](const std::string& image) {
         return NtfsTool(image, "rm /D/a") && NtfsTool(image, "put /D/c " + fresh);
       },
       {L"D\\a", L"D\\c"}},
      {"renamed (its record kept), a new file under the old name",
       [&](const std::string& image) {
         return Rename(image, "/D/a", "/D", "z") && NtfsTool(image, "put /D/a " + fresh);
       },
       {L"D\\a", L"D\\z", L"D\\b"}},
      {"renamed only",
       [&](const std::string& image) { return Rename(image, "/D/a", "/D", "z"); },
       {L"D\\a", L"D\\z"}},
      {"moved to another folder",
       [&](const std::string& image) {
         return NtfsTool(image, "mkdir /E") && Rename(image, "/D/a", "/E", "a");
       },
       {L"D\\a", L"E\\a"}},
      {"its folder renamed, a new folder with a file of that name in its place",
       [&](const std::string& image) {
         return Rename(image, "/D", "/", "Old") && NtfsTool(image, "mkdir /D") &&
                NtfsTool(image, "put /D/a " + fresh);
       },
       {L"D\\a", L"Old\\a", L"D\\b", L"Old\\b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    const std::string image = dir.File("work.img");
    ASSERT_EQ(RunCommand("cp " + ShellQuote(base) + " " + ShellQuote(image)), 0);
    std::unique_ptr<NtfsVolume> kept = OpenVolume(image);
    ASSERT_TRUE(kept);
    const Answer before = Find(*kept, L"D\\a");
    ASSERT_EQ(before.Error, WinError::Success);
    for (int again = 0; again < 4; again++) EXPECT_EQ(Find(*kept, L"D\\a"), before);

    ASSERT_TRUE(c.Change(image));
    std::unique_ptr<NtfsVolume> reopened = OpenVolume(image);
    ASSERT_TRUE(reopened);
    for (const std::wstring& probe : c.Probes) {
      SCOPED_TRACE(WideToUtf8(probe));
      EXPECT_EQ(Find(*kept, probe), Find(*reopened, probe));
    }
    // The file that was D\a is no longer found under that name.
    EXPECT_NE(Find(*kept, L"D\\a"), before);
  }
}

// In a folder big enough to be listed only after some walks, every name and
// its upper-case spelling lead to the file the library finds, before and
// after the folder is listed; names that differ only in case (POSIX names)
// lead each to its own file.
TEST(NtfsLookup, EveryNameOfABigFolderLeadsToItsOwnFile) {
  ScratchDir dir;
  const std::string image = MakeNtfsImage(dir, "big.img", 32);
  ASSERT_FALSE(image.empty());
  ASSERT_TRUE(NtfsTool(image, "populate /Many 400 100"));
  ASSERT_TRUE(NtfsTool(image, "put /Many/case " + ShellQuote(LocalFile(dir, "lower"))));
  ASSERT_TRUE(NtfsTool(image, "put /Many/CASE " + ShellQuote(LocalFile(dir, "upper"))));

  std::map<std::wstring, uint64_t> expected;  // by name, from ntfs-3g's own lookup
  {
    ntfs_volume* volume = ntfs_mount(image.c_str(), NTFS_MNT_RDONLY);
    ASSERT_NE(volume, nullptr);
    std::vector<std::string> names = {"case", "CASE"};
    for (int i = 0; i < 400; i++) names.push_back("f" + std::to_string(i) + ".dat");
    for (const std::string& name : names) {
      ntfs_inode* inode = ntfs_pathname_to_inode(volume, nullptr, ("/Many/" + name).c_str());
      ASSERT_NE(inode, nullptr) << name;
      expected[Utf8ToWide(name)] =
          MK_MREF(inode->mft_no, le16_to_cpu(inode->mrec->sequence_number));
      ntfs_inode_close(inode);
    }
    ntfs_umount(volume, FALSE);
  }
  ASSERT_NE(expected[L"case"], expected[L"CASE"]);

  std::unique_ptr<NtfsVolume> volume = OpenVolume(image);
  ASSERT_TRUE(volume);
  for (int pass = 0; pass < 3; pass++) {
    SCOPED_TRACE("pass " + std::to_string(pass));
    for (const auto& [name, reference] : expected) {
      SCOPED_TRACE(WideToUtf8(name));
      EXPECT_EQ(Find(*volume, L"Many\\" + name), (Answer{WinError::Success, reference}));
      if (name.rfind(L"f", 0) == 0) {
        std::wstring upper = name;
        for (wchar_t& c : upper) c = static_cast<wchar_t>(std::towupper(c));
        EXPECT_EQ(Find(*volume, L"Many\\" + upper), (Answer{WinError::Success, reference}));
      }
    }
    EXPECT_EQ(Find(*volume, L"Many\\f400.dat").Error, WinError::FileNotFound);
    EXPECT_EQ(Find(*volume, L"Many\\f0.dat\\x").Error, WinError::PathNotFound);
    EXPECT_EQ(Find(*volume, L"Nowhere\\f0.dat").Error, WinError::PathNotFound);
  }
}

// The cache itself: names that hash alike but lead to different files
// propose nothing; a folder too big for the cache is never kept; the folder
// used longest ago makes room, and is walked (and counted) again.
TEST(NtfsLookup, TheNameCacheProposesOnlyUnambiguousNamesWithinItsSize) {
  using NtfsDisk::NameCache;
  NameCache cache(6);
  EXPECT_EQ(cache.CountWalk(1), 1u);
  cache.Keep(1, {{10, 100}, {20, 200}, {20, 201}, {30, 300}, {30, 300}});
  EXPECT_TRUE(cache.Holds(1));
  EXPECT_EQ(cache.CountWalk(1), 0u);  // kept: never listed again
  struct Probe {
    uint64_t Folder, Hash, Candidate;
  };
  for (const Probe& p :
       {Probe{1, 10, 100}, Probe{1, 20, 0}, Probe{1, 30, 300}, Probe{1, 40, 0}, Probe{2, 10, 0}}) {
    SCOPED_TRACE(std::to_string(p.Folder) + "/" + std::to_string(p.Hash));
    EXPECT_EQ(cache.Candidate(p.Folder, p.Hash), p.Candidate);
  }
  EXPECT_EQ(cache.NamesHeld(), 3u);

  cache.Keep(2, {{1, 7}, {2, 8}, {3, 9}, {4, 10}, {5, 11}, {6, 12}, {7, 13}});  // 7 > 6
  EXPECT_FALSE(cache.Holds(2));
  EXPECT_EQ(cache.CountWalk(2), 0u);

  cache.Keep(3, {{1, 1}, {2, 2}});
  EXPECT_EQ(cache.Candidate(1, 10), 100u);  // folder 1 used after folder 3
  cache.Keep(4, {{5, 5}, {6, 6}});          // 3 + 2 + 2 > 6: folder 3 goes
  EXPECT_FALSE(cache.Holds(3));
  EXPECT_EQ(cache.Candidate(3, 1), 0u);
  EXPECT_TRUE(cache.Holds(1));
  EXPECT_TRUE(cache.Holds(4));
  EXPECT_EQ(cache.NamesHeld(), 5u);
  EXPECT_EQ(cache.CountWalk(3), 1u);
}
