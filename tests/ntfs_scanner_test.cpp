// The NTFS scanner against real volumes made by mkntfs, the ntfs-3g tools and
// korvane-ntfs-image-tool, checked item by item with The Sleuth Kit (fls,
// istat), and against small volumes built byte by byte where a damaged or
// borderline structure is needed.
#include "engine/scanners/ntfs_scanner.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/fat_fixture.h"
#include "tests/support/ntfs_fixture.h"
#include "tests/support/scripted_platform.h"
#include "tests/support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int32_t LevelNotice = 0;
constexpr int32_t LevelWarning = 2;
constexpr int32_t LevelTrace = 6;

// ---------------------------------------------------------------------------
// Running the scanner on an image held by a scripted volume C:.

// A scripted platform that notes every volume read as {offset, length}.
class ReadLoggingPlatform : public ScriptedPlatform {
 public:
  uint32_t ReadVolume(PlatformFile& Volume, uint64_t Offset, std::span<uint8_t> Buffer,
                      uint32_t& BytesRead) override {
    Reads.emplace_back(Offset, Buffer.size());
    return ScriptedPlatform::ReadVolume(Volume, Offset, Buffer, BytesRead);
  }
  std::vector<std::pair<uint64_t, uint64_t>> Reads;
};

// Requests a stop when the scan reports its StopAfter-th item.
int g_itemsBeforeStop = 0;
void StopAfterItems(void*, EngineContext* Data, Item*) {
  if (--g_itemsBeforeStop == 0) StoreWord(Data->Running, RunStateStopRequested);
}

class NtfsScan {
 public:
  explicit NtfsScan(Bytes image, int stopAfterItems = 0) {
    ScriptedVolume volume;
    volume.MountPoint = L"C:\\";
    volume.TotalClusters = image.size() / 4096;
    volume.RawBytes = std::move(image);
    ScriptedVolume& added = Platform.AddVolume(std::move(volume));
    Context.Data.System = &Platform;
    std::wstring device = added.DeviceName.substr(0, added.DeviceName.size() - 1);
    EXPECT_EQ(Platform.OpenVolume(device, m_handle), WinError::Success);
    Context.Data.VolumeHandle = m_handle.get();
    Context.Data.MountPoint = DuplicateString(L"C:");
    Context.Data.FileSystemKind = 77;  // untouched unless the scanner takes the volume
    if (stopAfterItems > 0) {
      g_itemsBeforeStop = stopAfterItems;
      Context.Data.Callbacks.ReportAnalyze = StopAfterItems;
    }
    Platform.Reads.clear();
    Result = ScanNtfsVolume(&Context.Data);
  }
  ~NtfsScan() {
    Context.Data.VolumeHandle = nullptr;
    m_handle.reset();
  }
  NtfsScan(const NtfsScan&) = delete;
  NtfsScan& operator=(const NtfsScan&) = delete;

  EngineContext& Data() { return Context.Data; }

  ReadLoggingPlatform Platform;

 private:
  std::unique_ptr<PlatformFile> m_handle;

 public:
  TestContext Context;
  int32_t Result = -1;
};

// ---------------------------------------------------------------------------
// Reading the item tree.

std::map<std::wstring, std::vector<Item*>> ItemsByPath(Item* tree) {
  std::map<std::wstring, std::vector<Item*>> items;
  for (Item* item = TreeSmallest(tree); item != nullptr; item = TreeNext(item))
    items[ItemPath(item)].push_back(item);
  return items;
}

Item* FindItem(Item* tree, const std::wstring& path) {
  auto items = ItemsByPath(tree);
  auto found = items.find(path);
  return found == items.end() || found->second.size() != 1 ? nullptr : found->second[0];
}

// Every LCN of the item in VCN order, VirtualLcn for the clusters of a hole.
using FragmentList = std::vector<std::pair<uint64_t, uint64_t>>;  // {Lcn, NextVcn}

bool HasMessage(int32_t level, const std::wstring& text) {
  for (const auto& message : Recorded().Messages)
    if (message.first == level && message.second == text) return true;
  return false;
}

int CountMessages(const std::wstring& text) {
  int count = 0;
  for (const auto& message : Recorded().Messages) count += message.second == text;
  return count;
}

bool HasMessageContaining(const std::wstring& part) {
  for (const auto& message : Recorded().Messages)
    if (message.second.find(part) != std::wstring::npos) return true;
  return false;
}

// ---------------------------------------------------------------------------
// The Sleuth Kit's view of a volume.

struct TskAttribute {
  uint32_t Type = 0;
  std::string TypeName;
  std::string Name;  // "" for an unnamed attribute
  bool Resident = true;
  uint64_t Size = 0;
  uint64_t InitializedSize = 0;
  std::vector<uint64_t> Lcns;  // VirtualLcn for sparse clusters
};

struct TskInode {
  std::wstring Path;  // without a stream suffix; "." for the root
  bool Directory = false;
  bool Described = false;  // istat knows it (ils also lists virtual inodes)
  std::vector<TskAttribute> Attributes;
};

// The allocated inodes fls lists, with the root directory added, and the
// allocated inodes no directory names (with an empty path).
std::map<uint64_t, TskInode> FlsInodes(const std::string& image) {
  std::string output;
  EXPECT_EQ(RunCommand("fls -r -p " + ShellQuote(image), &output), 0) << output;
  std::map<uint64_t, TskInode> inodes;
  inodes[5] = {L".", true, {}};
  std::regex line(R"(^([rd])/[rd-] (\d+)-\d+-\d+:\t(.*)$)");
  std::istringstream in(output);
  for (std::string text; std::getline(in, text);) {
    std::smatch match;
    if (!std::regex_match(text, match, line)) continue;  // deleted, virtual
    std::string path = match[3];
    size_t colon = path.find(':', path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
    TskInode& inode = inodes[std::stoull(match[2])];
    inode.Path = Widen(path.substr(0, colon));
    inode.Directory = inode.Directory || match[1] == "d";
  }
  EXPECT_EQ(RunCommand("ils -a " + ShellQuote(image), &output), 0) << output;
  std::istringstream allocated(output);
  std::regex row(R"(^(\d+)\|a\|)");
  for (std::string text; std::getline(allocated, text);) {
    std::smatch match;
    if (std::regex_search(text, match, row)) inodes.try_emplace(std::stoull(match[1]));
  }
  return inodes;
}

// Every inode's attributes as istat -r lists them, in one shell run.
void IstatAttributes(const std::string& image, std::map<uint64_t, TskInode>& inodes) {
  std::string script;
  for (const auto& [number, inode] : inodes)
    script += "echo '@@ " + std::to_string(number) + "'; istat -r " + ShellQuote(image) + " " +
              std::to_string(number) + ";";
  std::string output;
  RunCommand("exec 2>&1; " + script, &output);
  std::regex typeLine(R"(^Type: (\S+) \((\d+)-\d+\)\s+Name: (\S+)\s+(Resident|Non-Resident))"
                       R"([^\n]*?size: (\d+)(?:\s+init_size: (\d+))?)");
  std::regex runLine(R"(^\s+Starting address: (\d+), length: (\d+)(.*)$)");
  std::istringstream in(output);
  TskInode* current = nullptr;
  for (std::string text; std::getline(in, text);) {
    std::smatch match;
    if (text.rfind("@@ ", 0) == 0) {
      current = &inodes[std::stoull(text.substr(3))];
    } else if (current != nullptr && text.rfind("Entry: ", 0) == 0) {
      current->Described = true;
    } else if (current != nullptr && std::regex_search(text, match, typeLine)) {
      TskAttribute attribute;
      attribute.TypeName = match[1];
      attribute.Type = static_cast<uint32_t>(std::stoul(match[2]));
      attribute.Name = match[3] == "N/A" ? "" : match[3].str();
      attribute.Resident = match[4] == "Resident";
      attribute.Size = std::stoull(match[5]);
      attribute.InitializedSize = match[6].matched ? std::stoull(match[6]) : attribute.Size;
      current->Attributes.push_back(attribute);
    } else if (current != nullptr && !current->Attributes.empty() &&
               std::regex_match(text, match, runLine)) {
      bool sparse = match[3].str().find("parse") != std::string::npos;
      uint64_t start = std::stoull(match[1]);
      for (uint64_t i = 0; i < std::stoull(match[2]); ++i)
        current->Attributes.back().Lcns.push_back(sparse ? VirtualLcn : start + i);
    }
  }
  std::erase_if(inodes, [](const auto& entry) { return !entry.second.Described; });
}

// What an item stands for: the inode's attribute (none for an item without
// clusters and for resident data) and its name.
struct ExpectedItem {
  const TskInode* Inode = nullptr;
  const TskAttribute* Attribute = nullptr;  // null: no non-resident attribute
  const TskAttribute* ResidentData = nullptr;
};

// The items the scanner must make, by path: one per stream (the
// non-resident attributes of one type and name, attribute lists aside; a
// directory always has its $I30 index), or one for an inode without any.
// An inode without a name gives "?" for its plain item.
std::map<std::wstring, std::vector<ExpectedItem>> ExpectedItems(
    const std::map<uint64_t, TskInode>& inodes) {
  std::map<std::wstring, std::vector<ExpectedItem>> expected;
  for (const auto& [number, inode] : inodes) {
    bool hasIndex = false;
    const TskAttribute* residentData = nullptr;
    std::vector<const TskAttribute*> streams;
    for (const TskAttribute& attribute : inode.Attributes) {
      if (attribute.Type == 128 && attribute.Name.empty() && attribute.Resident)
        residentData = &attribute;
      if (attribute.Resident || attribute.Type == 32) continue;
      streams.push_back(&attribute);
      hasIndex = hasIndex || (attribute.Type == 160 && attribute.Name == "$I30");
    }
    std::wstring plainPath = inode.Path.empty() ? L"?" : inode.Path;
    if (streams.empty() || (inode.Directory && !hasIndex))
      expected[plainPath].push_back({&inode, nullptr, residentData});
    for (const TskAttribute* stream : streams) {
      bool plain = (stream->Type == 128 && stream->Name.empty()) ||
                   (stream->Type == 160 && stream->Name == "$I30");
      std::wstring path =
          plain ? plainPath
                : inode.Path + L":" + Widen(stream->Name) + L":" + Widen(stream->TypeName);
      expected[path].push_back({&inode, stream, nullptr});
    }
  }
  return expected;
}

// The first Count entries of a cluster list (TSK lists the clusters up to
// the initialized size only).
std::vector<uint64_t> Clip(std::vector<uint64_t> lcns, uint64_t count) {
  if (lcns.size() > count) lcns.resize(count);
  return lcns;
}

// Scans the image and checks every item against The Sleuth Kit: the same
// set of paths (names, stream names and parent links), sizes and clusters,
// and statistics that add up. Answers the scan's item paths.
std::map<std::wstring, std::vector<Item*>> ExpectScanMatchesSleuthKit(NtfsScan& scan,
                                                                      const std::string& image) {
  EXPECT_EQ(scan.Result, 1);
  EXPECT_EQ(scan.Data().FileSystemKind, 1);
  std::map<uint64_t, TskInode> inodes = FlsInodes(image);
  IstatAttributes(image, inodes);
  std::map<std::wstring, std::vector<ExpectedItem>> expected = ExpectedItems(inodes);
  std::map<std::wstring, std::vector<Item*>> items = ItemsByPath(scan.Data().ItemTree);
  uint64_t clusterBytes = scan.Data().BytesPerCluster;
  uint64_t count = 0, directories = 0, fragmented = 0;
  for (const auto& [path, found] : items) {
    count += found.size();
    for (Item* item : found) {
      directories += item->Directory;
      fragmented += FragmentCount(item) > 1;
    }
    EXPECT_EQ(expected.count(path), 1u) << "unexpected item " << Narrow(path);
  }
  for (const auto& [path, wanted] : expected) {
    SCOPED_TRACE(Narrow(path));
    auto found = items.find(path);
    if (found == items.end() || found->second.size() != wanted.size()) {
      ADD_FAILURE() << "missing item";
      continue;
    }
    for (size_t i = 0; i < wanted.size(); ++i) {
      const ExpectedItem& want = wanted[i];
      Item* item = found->second[i];
      EXPECT_EQ(item->Directory, want.Inode->Directory ? 1 : 0);
      if (want.Attribute == nullptr) {
        EXPECT_EQ(item->Fragments, nullptr);
        EXPECT_EQ(item->Clusters, 0u);
        EXPECT_EQ(item->Bytes, want.ResidentData != nullptr ? want.ResidentData->Size : 0u);
        continue;
      }
      EXPECT_EQ(item->Bytes, want.Attribute->Size);
      uint64_t listed = (want.Attribute->InitializedSize + clusterBytes - 1) / clusterBytes;
      EXPECT_EQ(Clip(ItemLcns(item), listed), Clip(want.Attribute->Lcns, listed));
    }
  }
  EXPECT_EQ(scan.Data().FileCount, count - directories);  // folders apart
  EXPECT_EQ(scan.Data().DirectoryCount, directories);
  EXPECT_EQ(scan.Data().FragmentedItemCount, fragmented);
  return items;
}

uint64_t FsstatNumber(const std::string& image, const std::string& pattern) {
  std::string output;
  RunCommand("fsstat " + ShellQuote(image), &output);
  std::smatch match;
  EXPECT_TRUE(std::regex_search(output, match, std::regex(pattern))) << pattern;
  return match.empty() ? 0 : std::stoull(match[1]);
}

bool IstatShowsAttributeList(const std::string& image, const std::string& path) {
  std::string output;
  RunCommand("ifind -n " + ShellQuote(path) + " " + ShellQuote(image), &output);
  std::string inode = output.substr(0, output.find('\n'));
  RunCommand("istat " + ShellQuote(image) + " " + inode, &output);
  return output.find("$ATTRIBUTE_LIST") != std::string::npos;
}

// ---------------------------------------------------------------------------
// Whole volumes against The Sleuth Kit.

// A 64 MiB volume with 4 KiB clusters: a folder with a file whose data is
// resident beside a non-resident named stream, two files grown in turn 400
// times (their data spans two records), a plain file, and a folder of 12
// files (its index is non-resident).
std::string MakeScanImage(const ScratchDir& dir) {
  std::string image = MakeNtfsImage(dir, "scan.img");
  WriteFile(dir.File("notes"), PatternContent(1, 300));
  WriteFile(dir.File("summary"), PatternContent(2, 20000));
  WriteFile(dir.File("big"), PatternContent(3, 100000));
  bool ok =
      !image.empty() && NtfsTool(image, "mkdir /Docs") && NtfsTool(image, "mkdir /Big") &&
      NtfsCopyIn(image, dir.File("notes"), "/Docs/notes.txt") &&
      NtfsTool(image, "put /Docs/notes.txt " + ShellQuote(dir.File("summary")) + " summary") &&
      NtfsCopyIn(image, dir.File("big"), "/big.bin") &&
      NtfsTool(image, "interleave 400 8192 5 /Big/a.bin /Big/b.bin") &&
      NtfsTool(image, "mkdir /Many");
  std::string copies;
  for (int i = 0; i < 12; ++i)
    copies += "ntfscp -q " + ShellQuote(image) + " " + ShellQuote(dir.File("notes")) +
              " /Many/file" + std::to_string(i) + ".dat && ";
  ok = ok && RunCommand(copies + "true") == 0;
  return ok ? image : "";
}

class NtfsScannerVolume : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_dir = new ScratchDir;
    s_image = new std::string(MakeScanImage(*s_dir));
  }
  static void TearDownTestSuite() {
    delete s_image;
    delete s_dir;
  }
  static ScratchDir* s_dir;
  static std::string* s_image;
};
ScratchDir* NtfsScannerVolume::s_dir = nullptr;
std::string* NtfsScannerVolume::s_image = nullptr;

TEST_F(NtfsScannerVolume, EveryItemMatchesSleuthKit) {
  ASSERT_FALSE(s_image->empty());
  NtfsScan scan(ReadWholeFile(*s_image));
  EXPECT_TRUE(HasMessage(LevelNotice, L"This is an NTFS disk."));
  EXPECT_EQ(scan.Data().BytesPerCluster, 4096u);
  EXPECT_EQ(scan.Data().MftRecordsPerCluster, 4u);
  EXPECT_EQ(scan.Data().TotalClusters,
            FsstatNumber(*s_image, R"(Total Cluster Range: 0 - (\d+))") + 1);
  auto items = ExpectScanMatchesSleuthKit(scan, *s_image);

  // The MFT's own streams, a named stream beside resident data, a file
  // whose data continues in a second record, the sparse bad-cluster stream.
  EXPECT_EQ(items.count(L"$MFT"), 1u);
  EXPECT_EQ(items.count(L"$MFT::$BITMAP"), 1u);
  EXPECT_EQ(items.count(L"Docs/notes.txt:summary:$DATA"), 1u);
  EXPECT_EQ(items.count(L"Docs/notes.txt"), 0u);
  ASSERT_EQ(items.count(L"Docs"), 1u);
  EXPECT_EQ(items[L"Docs"][0]->Directory, 1);
  EXPECT_TRUE(IstatShowsAttributeList(*s_image, "/Big/a.bin"));
  ASSERT_EQ(items.count(L"Big/a.bin"), 1u);
  EXPECT_GT(FragmentCount(items[L"Big/a.bin"][0]), 100);
  ASSERT_EQ(items.count(L"$BadClus:$Bad:$DATA"), 1u);
  Item* bad = items[L"$BadClus:$Bad:$DATA"][0];
  EXPECT_EQ(bad->Clusters, 0u);
  ASSERT_NE(bad->Fragments, nullptr);
  EXPECT_EQ(bad->Fragments->Lcn, VirtualLcn);
  // Files in the root have no parent item; others link to their directory.
  ASSERT_EQ(items.count(L"big.bin"), 1u);
  EXPECT_EQ(items[L"big.bin"][0]->ParentDirectory, nullptr);
  EXPECT_EQ(items[L"Big/a.bin"][0]->ParentDirectory, FindItem(scan.Data().ItemTree, L"Big"));
  EXPECT_EQ(scan.Data().WorkDone, scan.Data().WorkTotal);
}

// The same files of two clusters, once contiguous and once each in two
// fragments (every file's first cluster, then every file's second): the
// scan reads the volume in the same blocks either way, and a fragmented
// file costs one more fragment in its item and nothing else.
TEST(NtfsScannerFragmentedFiles, ATwoFragmentFileCostsOneMoreFragment) {
  constexpr int Files = 600;
  struct Layout {
    const char* Image;
    const char* Pieces;  // the image tool's fragments a file
    int Fragments;
  };
  const Layout layouts[] = {{"contiguous.img", " 1", 1}, {"fragmented.img", " 2", 2}};
  ScratchDir dir;
  std::vector<std::vector<std::pair<uint64_t, uint64_t>>> reads;
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.Image);
    const std::string image = MakeNtfsImage(dir, layout.Image);
    ASSERT_FALSE(image.empty());
    ASSERT_TRUE(NtfsTool(image, "populate /Files " + std::to_string(Files) + " 8192" +
                                    layout.Pieces));
    NtfsScan scan(ReadWholeFile(image));
    ASSERT_EQ(scan.Result, 1);
    int files = 0;
    for (Item* item = TreeSmallest(scan.Data().ItemTree); item != nullptr; item = TreeNext(item)) {
      if (ItemPath(item).rfind(L"Files/", 0) != 0) continue;
      files++;
      EXPECT_EQ(item->Bytes, 8192u);
      EXPECT_EQ(item->Clusters, 2u);
      EXPECT_EQ(FragmentCount(item), layout.Fragments);
    }
    EXPECT_EQ(files, Files);
    reads.push_back(scan.Platform.Reads);
  }
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].size(), reads[1].size());
}

// With 4096-byte sectors the records are 4096 bytes of eight update
// sequence blocks of 512 bytes.
TEST(NtfsScannerSectors, FourKilobyteSectorsMatchSleuthKit) {
  ScratchDir dir;
  std::string image = dir.File("sector4k.img");
  ASSERT_EQ(RunCommand("truncate -s 64M " + ShellQuote(image) +
                       " && mkntfs -F -Q -q -s 4096 -c 4096 " + ShellQuote(image)),
            0);
  WriteFile(dir.File("a"), PatternContent(7, 50000));
  WriteFile(dir.File("b"), "small");
  ASSERT_TRUE(NtfsCopyIn(image, dir.File("a"), "/a.bin"));
  ASSERT_TRUE(NtfsCopyIn(image, dir.File("b"), "/b.txt"));
  NtfsScan scan(ReadWholeFile(image));
  EXPECT_TRUE(HasMessage(LevelWarning, L"  BytesPerMftRecord: 4096"));
  EXPECT_FALSE(HasMessageContaining(L"USA"));
  auto items = ExpectScanMatchesSleuthKit(scan, image);
  EXPECT_EQ(items.count(L"a.bin"), 1u);
  EXPECT_EQ(items.count(L"b.txt"), 1u);
}

// ---------------------------------------------------------------------------
// Volumes built byte by byte: 4096-byte clusters of 8 sectors, 1024-byte
// records, the MFT at LCN 4 (32 records), its bitmap at LCN 12.

constexpr uint64_t ClusterBytes = 4096;
constexpr uint64_t RecordBytes = 1024;

void Put16(Bytes& b, size_t at, uint64_t value) {
  for (int i = 0; i < 2; ++i) b[at + i] = static_cast<uint8_t>(value >> (8 * i));
}
void Put32(Bytes& b, size_t at, uint64_t value) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(value >> (8 * i));
}
void Put64(Bytes& b, size_t at, uint64_t value) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(value >> (8 * i));
}
uint16_t Get16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

void AppendUtf16(Bytes& b, const std::u16string& text) {
  for (char16_t c : text) {
    b.push_back(static_cast<uint8_t>(c));
    b.push_back(static_cast<uint8_t>(c >> 8));
  }
}

void PadTo8(Bytes& b) {
  while (b.size() % 8 != 0) b.push_back(0);
}

// A run list of {clusters, LCN offset} runs, offset 0 for a hole, ended by a
// zero byte.
Bytes Runs(std::initializer_list<std::pair<uint64_t, int64_t>> runs) {
  Bytes list;
  for (auto [clusters, offset] : runs) {
    Bytes length, delta;
    for (uint64_t v = clusters; v != 0 || length.empty(); v >>= 8)
      length.push_back(static_cast<uint8_t>(v));
    if (offset != 0) {
      int64_t v = offset;
      do {
        delta.push_back(static_cast<uint8_t>(v));
        v >>= 8;
      } while (
          !((v == 0 && (delta.back() & 0x80) == 0) || (v == -1 && (delta.back() & 0x80) != 0)));
    }
    list.push_back(static_cast<uint8_t>(length.size() | delta.size() << 4));
    list.insert(list.end(), length.begin(), length.end());
    list.insert(list.end(), delta.begin(), delta.end());
  }
  list.push_back(0);
  return list;
}

struct ListEntryPlan {
  uint32_t Type;
  uint64_t LowestVcn;
  uint64_t RefInode;
  uint16_t Instance;
};

// One MFT record, attribute by attribute; Finish lays it out with its
// update sequence applied (sequence number 1, three entries).
class RecordBuilder {
 public:
  explicit RecordBuilder(uint16_t flags = 1, uint64_t base = 0) : m_flags(flags), m_base(base) {}

  uint16_t FileName(uint64_t parent, const std::u16string& name, uint8_t space = 1) {
    Bytes value(0x42, 0);
    Put64(value, 0, parent | uint64_t{1} << 48);
    value[0x40] = static_cast<uint8_t>(name.size());
    value[0x41] = space;
    AppendUtf16(value, name);
    return Resident(0x30, value);
  }
  uint16_t StandardInformation(uint64_t creation, uint64_t change, uint64_t access) {
    Bytes value(0x48, 0);
    Put64(value, 0x00, creation);
    Put64(value, 0x10, change);
    Put64(value, 0x18, access);
    return Resident(0x10, value);
  }
  uint16_t Resident(uint32_t type, const Bytes& value, const std::u16string& name = u"") {
    Bytes a(0x18, 0);
    AppendUtf16(a, name);
    PadTo8(a);
    size_t valueOffset = a.size();
    a.insert(a.end(), value.begin(), value.end());
    PadTo8(a);
    Put32(a, 0x10, value.size());
    Put16(a, 0x14, valueOffset);
    return Add(type, a, false, name);
  }
  uint16_t NonResident(uint32_t type, const Bytes& runs, uint64_t dataSize, uint64_t lowestVcn = 0,
                       const std::u16string& name = u"") {
    Bytes a(0x40, 0);
    AppendUtf16(a, name);
    PadTo8(a);
    Put64(a, 0x10, lowestVcn);
    Put16(a, 0x20, a.size());
    Put64(a, 0x30, dataSize);
    a.insert(a.end(), runs.begin(), runs.end());
    PadTo8(a);
    return Add(type, a, true, name);
  }
  uint16_t AttributeList(const std::vector<ListEntryPlan>& entries) {
    return Resident(0x20, ListValue(entries));
  }
  static Bytes ListValue(const std::vector<ListEntryPlan>& entries) {
    Bytes value;
    for (const ListEntryPlan& e : entries) {
      Bytes entry(0x20, 0);
      Put32(entry, 0, e.Type);
      Put16(entry, 4, 0x20);
      entry[7] = 0x1A;
      Put64(entry, 8, e.LowestVcn);
      Put64(entry, 0x10, e.RefInode | uint64_t{1} << 48);
      Put16(entry, 0x18, e.Instance);
      value.insert(value.end(), entry.begin(), entry.end());
    }
    return value;
  }
  // Attribute bytes as they stand, for headers no builder would write.
  void Raw(const Bytes& attribute) {
    m_attributes.insert(m_attributes.end(), attribute.begin(), attribute.end());
  }
  void OmitEndMarker() { m_endMarker = false; }

  Bytes Finish(uint64_t number) const {
    Bytes r(RecordBytes, 0);
    std::memcpy(&r[0], "FILE", 4);
    Put16(r, 0x04, 0x30);
    Put16(r, 0x06, 3);
    Put16(r, 0x14, 0x38);
    Put16(r, 0x16, m_flags);
    Put64(r, 0x20, m_base == 0 ? 0 : m_base | uint64_t{1} << 48);
    Put32(r, 0x2C, number);
    Bytes body = m_attributes;
    if (m_endMarker) body.insert(body.end(), {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0});
    EXPECT_LE(0x38 + body.size(), RecordBytes);
    std::memcpy(&r[0x38], body.data(), std::min<size_t>(body.size(), RecordBytes - 0x38));
    Put32(r, 0x18, 0x38 + body.size());
    Put16(r, 0x30, 1);  // the update sequence number
    for (size_t i = 1; i <= 2; ++i) {
      size_t at = i * 512 - 2;
      Put16(r, 0x30 + 2 * i, Get16(r, at));
      Put16(r, at, 1);
    }
    return r;
  }

 private:
  uint16_t Add(uint32_t type, Bytes a, bool nonResident, const std::u16string& name) {
    Put32(a, 0, type);
    Put32(a, 4, a.size());
    a[8] = nonResident ? 1 : 0;
    a[9] = static_cast<uint8_t>(name.size());
    Put16(a, 0x0A, name.empty() ? 0 : (nonResident ? 0x40 : 0x18));
    Put16(a, 0x0E, m_instance);
    Raw(a);
    return m_instance++;
  }

  uint16_t m_flags;
  uint64_t m_base;
  uint16_t m_instance = 0;
  bool m_endMarker = true;
  Bytes m_attributes;
};

struct MftExtent {
  uint64_t Lcn;  // VirtualLcn for a hole
  uint64_t Clusters;
};

// A volume of 64 clusters of 4096 bytes with an MFT, its bitmap, and the
// records the test adds (with their bitmap bits set).
class SyntheticNtfs {
 public:
  SyntheticNtfs() : Image(64 * ClusterBytes, 0) {
    std::memcpy(&Image[3], "NTFS    ", 8);
    Put16(Image, 0x0B, 512);
    Image[0x0D] = 8;
    Image[0x15] = 0xF8;
    Put16(Image, 0x18, 63);
    Put16(Image, 0x1A, 255);
    Put64(Image, 0x28, 64 * 8 - 1);
    Put64(Image, 0x30, 4);
    Put64(Image, 0x38, 32);
    Put32(Image, 0x40, 0xF6);
    Put32(Image, 0x44, 0xF6);
    Put64(Image, 0x48, 0x1234ABCD5678EF00);
  }

  void Add(uint64_t number, const RecordBuilder& record) {
    Records[number] = record.Finish(number);
    InUse.insert(number);
  }
  // A volume byte of an inode's record, by the MFT's extents.
  uint64_t RecordOffset(uint64_t number) const {
    uint64_t offset = number * RecordBytes;
    for (const MftExtent& extent : MftExtents) {
      if (extent.Lcn == VirtualLcn) continue;
      if (offset < extent.Clusters * ClusterBytes) return extent.Lcn * ClusterBytes + offset;
      offset -= extent.Clusters * ClusterBytes;
    }
    ADD_FAILURE() << "record " << number << " is outside the MFT";
    return 0;
  }
  Bytes MftRuns() const {
    Bytes list;
    int64_t lcn = 0;
    for (const MftExtent& extent : MftExtents) {
      Bytes one = extent.Lcn == VirtualLcn
                      ? Runs({{extent.Clusters, 0}})
                      : Runs({{extent.Clusters, static_cast<int64_t>(extent.Lcn) - lcn}});
      if (extent.Lcn != VirtualLcn) lcn = static_cast<int64_t>(extent.Lcn);
      list.insert(list.end(), one.begin(), one.end() - 1);
    }
    list.push_back(0);
    return list;
  }

  Bytes Build() {
    if (Records.count(0) == 0) {
      RecordBuilder mft;
      mft.StandardInformation(1, 2, 3);
      mft.FileName(5, u"$MFT");
      uint64_t clusters = 0;
      for (const MftExtent& extent : MftExtents) clusters += extent.Clusters;
      mft.NonResident(0x80, MftRuns(), MftDataBytes != 0 ? MftDataBytes : clusters * ClusterBytes);
      mft.NonResident(0xB0, Runs({{1, 12}}), BitmapBytes);
      Records[0] = mft.Finish(0);
    }
    InUse.insert(0);
    Bytes image = Image;
    for (uint64_t number : InUse)
      if (number / 8 < ClusterBytes) image[12 * ClusterBytes + number / 8] |= 1 << (number % 8);
    for (const auto& [number, record] : Records)
      std::memcpy(&image[RecordOffset(number)], record.data(), record.size());
    return image;
  }

  Bytes Image;
  std::vector<MftExtent> MftExtents{{4, 8}};
  uint64_t MftDataBytes = 0;  // 0: all clusters of the extents
  uint64_t BitmapBytes = 8;
  std::map<uint64_t, Bytes> Records;
  std::set<uint64_t> InUse;
};

// A plain file in the root: names, times, and non-resident data.
RecordBuilder FileRecord(const std::u16string& name, const Bytes& runs, uint64_t bytes,
                         uint64_t parent = 5) {
  RecordBuilder record;
  record.StandardInformation(100, 200, 300);
  record.FileName(parent, name);
  record.NonResident(0x80, runs, bytes);
  return record;
}

TEST(NtfsScannerSynthetic, PlainVolumeGivesItemsWithNamesTimesAndExtents) {
  SyntheticNtfs volume;
  volume.Add(16, FileRecord(u"data.bin", Runs({{2, 20}, {3, 10}}), 5 * 4096 - 100));
  RecordBuilder small;
  small.FileName(5, u"small.txt");
  small.Resident(0x80, Bytes(123, 'x'));
  volume.Add(17, small);
  RecordBuilder dir(0x0003);
  dir.FileName(5, u"Folder");
  volume.Add(18, dir);
  volume.Add(19, FileRecord(u"inner.txt", Runs({{1, 40}}), 10, 18));
  NtfsScan scan(volume.Build());
  ASSERT_EQ(scan.Result, 1);
  EXPECT_EQ(scan.Data().FileSystemKind, 1);
  EXPECT_EQ(scan.Data().BytesPerCluster, 4096u);
  EXPECT_EQ(scan.Data().TotalClusters, 63u);
  EXPECT_EQ(scan.Data().MftRecordsPerCluster, 4u);
  for (const wchar_t* line :
       {L"  Disk cookie: 202020205346544E", L"  BytesPerSector: 512", L"  TotalSectors: 511",
        L"  SectorsPerCluster: 8", L"  SectorsPerTrack: 63", L"  NumberOfHeads: 255",
        L"  MftStartLcn: 4", L"  Mft2StartLcn: 32", L"  BytesPerMftRecord: 1024",
        L"  ClustersPerIndexRecord: 246", L"  MediaType: F8",
        L"  VolumeSerialNumber: 1234ABCD5678EF00"})
    EXPECT_TRUE(HasMessage(LevelWarning, line)) << Narrow(line);

  Item* data = FindItem(scan.Data().ItemTree, L"data.bin");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(Fragments(data), (FragmentList{{20, 2}, {30, 5}}));
  EXPECT_EQ(data->Clusters, 5u);
  EXPECT_EQ(data->Bytes, 5u * 4096 - 100);
  EXPECT_EQ(data->CreationTime, 100u);
  EXPECT_EQ(data->ChangeTime, 200u);
  EXPECT_EQ(data->LastAccessTime, 300u);
  // Without an 8.3 alias the short name is the long name's very string.
  EXPECT_STREQ(data->ShortFilename, L"data.bin");
  EXPECT_EQ(data->ShortFilename, data->LongFilename);
  EXPECT_EQ(data->ParentInode, 5u);
  EXPECT_EQ(data->ParentDirectory, nullptr);

  // Resident data: the value's size, no clusters.
  Item* small_ = FindItem(scan.Data().ItemTree, L"small.txt");
  ASSERT_NE(small_, nullptr);
  EXPECT_EQ(small_->Bytes, 123u);
  EXPECT_EQ(small_->Clusters, 0u);
  EXPECT_EQ(small_->Fragments, nullptr);

  // A directory with a resident index still has an item, its children
  // link to it.
  Item* folder = FindItem(scan.Data().ItemTree, L"Folder");
  ASSERT_NE(folder, nullptr);
  EXPECT_EQ(folder->Directory, 1);
  EXPECT_EQ(folder->Fragments, nullptr);
  EXPECT_NE(FindItem(scan.Data().ItemTree, L"Folder/inner.txt"), nullptr);

  EXPECT_NE(FindItem(scan.Data().ItemTree, L"$MFT"), nullptr);
  EXPECT_NE(FindItem(scan.Data().ItemTree, L"$MFT::$BITMAP"), nullptr);
  EXPECT_EQ(scan.Data().FileCount, 5u);  // six items, the folder apart
  EXPECT_EQ(scan.Data().DirectoryCount, 1u);
  EXPECT_EQ(scan.Data().FragmentedItemCount, 1u);
  EXPECT_EQ(scan.Data().FragmentedBytes, 5u * 4096 - 100);
  EXPECT_EQ(scan.Data().WorkTotal, 4u);
  EXPECT_EQ(scan.Data().WorkDone, 4u);
}

// A FAT volume, or anything else, is turned away by the cookie before any
// other read, and the file-system kind stays as it was.
TEST(NtfsScannerSynthetic, OtherVolumesAreRejectedByTheCookieAlone) {
  SyntheticNtfs volume;
  Bytes image = volume.Build();
  std::memcpy(&image[3], "MSDOS5.0", 8);
  NtfsScan scan(image);
  EXPECT_EQ(scan.Result, 0);
  EXPECT_EQ(scan.Data().FileSystemKind, 77);
  EXPECT_TRUE(HasMessage(LevelWarning, L"This is not an NTFS disk (different cookie)."));
  EXPECT_EQ(scan.Platform.Reads, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 512}}));
  EXPECT_EQ(scan.Data().ItemTree, nullptr);

  NtfsScan empty(Bytes{});
  EXPECT_EQ(empty.Result, 0);
  EXPECT_TRUE(HasMessageContaining(L"Error while reading bootblock: "));
}

// The record size is a cluster count below 128 and a negative power of two
// above; geometry that would divide by zero or overrun the block buffer is
// refused before anything else is read.
TEST(NtfsScannerSynthetic, BootSectorGeometryIsDecodedOrRefused) {
  struct Case {
    uint32_t BytesPerSector;
    uint8_t SectorsPerCluster;
    uint32_t RecordValue;
    uint64_t RecordBytes;  // 0: refused
    uint64_t RecordsPerCluster;
  };
  const Case cases[] = {
      {512, 8, 0xF6, 1024, 4},   {512, 8, 2, 8192, 0},       {512, 1, 0xF6, 1024, 0},
      {512, 8, 0xEE, 262144, 0}, {512, 8, 0xED, 0, 0},       {512, 8, 0, 0, 0},
      {512, 8, 0xC0, 0, 0},      {512, 8, 0xFFFFFFF6, 0, 0}, {0, 8, 0xF6, 0, 0},
      {512, 0, 0xF6, 0, 0},      {512, 8, 0xFC, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.RecordValue);
    SyntheticNtfs volume;
    Bytes image = volume.Build();
    Put16(image, 0x0B, c.BytesPerSector);
    image[0x0D] = c.SectorsPerCluster;
    Put32(image, 0x40, c.RecordValue);
    NtfsScan scan(image);
    EXPECT_EQ(scan.Data().FileSystemKind, 1);
    if (c.RecordBytes == 0) {
      EXPECT_EQ(scan.Result, 0);
      EXPECT_TRUE(HasMessageContaining(L"geometry is unusable"));
      EXPECT_EQ(scan.Platform.Reads.size(), 1u);
      continue;
    }
    EXPECT_TRUE(
        HasMessage(LevelWarning, L"  BytesPerMftRecord: " + std::to_wstring(c.RecordBytes)));
    EXPECT_EQ(scan.Data().MftRecordsPerCluster, c.RecordsPerCluster);
    ASSERT_GE(scan.Platform.Reads.size(), 2u);
    EXPECT_EQ(scan.Platform.Reads[1].second, c.RecordBytes);
  }
}

// A boot sector that gives the volume more clusters than the platform says
// the volume holds (a truncated image, a multiplied or flipped sector count)
// is refused after the boot sector alone, before any size read from the
// volume is trusted.
TEST(NtfsScannerSynthetic, ABootSectorLargerThanTheVolumeIsRefused) {
  struct Case {
    const char* What;
    uint64_t TotalSectors;
    uint64_t ImageClusters;
    const wchar_t* Refusal;  // null: the volume is scanned
  };
  const Case cases[] = {
      {"as made", 64 * 8 - 1, 64, nullptr},
      {"every sector of the volume", 64 * 8, 64, nullptr},
      {"one cluster more", 65 * 8, 64,
       L"Error: the boot sector gives 65 clusters of 4096 bytes (TotalSectors=520), but the "
       L"volume holds only 262144 bytes; the image is truncated or the boot sector damaged."},
      {"total sectors 0xFFFFFFFFFF", 0xFFFFFFFFFF, 64,
       L"Error: the boot sector gives 137438953471 clusters of 4096 bytes "
       L"(TotalSectors=1099511627775), but the volume holds only 262144 bytes; the image is "
       L"truncated or the boot sector damaged."},
      {"sector count multiplied", 16 * (64 * 8 - 1), 64,
       L"Error: the boot sector gives 1022 clusters of 4096 bytes (TotalSectors=8176), but the "
       L"volume holds only 262144 bytes; the image is truncated or the boot sector damaged."},
      {"largest sector count", UINT64_MAX, 64,
       L"Error: the boot sector gives 2305843009213693951 clusters of 4096 bytes "
       L"(TotalSectors=18446744073709551615), but the volume holds only 262144 bytes; the image "
       L"is truncated or the boot sector damaged."},
      {"truncated image", 64 * 8 - 1, 48,
       L"Error: the boot sector gives 63 clusters of 4096 bytes (TotalSectors=511), but the "
       L"volume holds only 196608 bytes; the image is truncated or the boot sector damaged."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    Recorded().Clear();
    SyntheticNtfs volume;
    Bytes image = volume.Build();
    Put64(image, 0x28, c.TotalSectors);
    image.resize(c.ImageClusters * ClusterBytes);
    NtfsScan scan(image);
    if (c.Refusal == nullptr) {
      EXPECT_EQ(scan.Result, 1);
      EXPECT_FALSE(HasMessageContaining(L"but the volume holds only"));
      continue;
    }
    EXPECT_EQ(scan.Result, 0);
    EXPECT_TRUE(HasMessage(LevelWarning, c.Refusal));
    EXPECT_EQ(scan.Platform.Reads, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 512}}));
    EXPECT_EQ(scan.Data().ItemTree, nullptr);
  }
}

// The update sequence: every 512-byte block's last word must carry the
// sequence number and gets its saved value back; a record that claims
// words or an array beyond its end is refused without touching them.
TEST(NtfsScannerSynthetic, UpdateSequenceIsCheckedAndApplied) {
  struct Case {
    const char* Name;
    uint64_t Length;
    uint16_t ArrayOffset;
    uint16_t Entries;
    bool Damage;  // the second block's word does not carry the number
    int32_t Result;
    const wchar_t* Message;
  };
  const wchar_t* missing =
      L"Warning: USA data indicates that data is missing, the MFT may be corrupt.";
  const Case cases[] = {
      {"good 1024", 1024, 0x30, 3, false, 1, nullptr},
      {"good 4096 of 4096-byte sectors", 4096, 0x30, 9, false, 1, nullptr},
      {"damaged word", 1024, 0x30, 3, true, 0,
       L"Error: USA fixup word is not equal to the Update Sequence Number, the MFT may be "
       L"corrupt."},
      {"words beyond the record", 1024, 0x30, 4, false, 0, missing},
      {"array beyond the record", 1024, 1020, 3, false, 0, missing},
      {"no entries", 1024, 0x30, 0, false, 1, nullptr},
      {"too short", 15, 0x30, 0, false, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TestContext context;
    std::unique_ptr<uint8_t[]> record(new uint8_t[c.Length]);
    std::memset(record.get(), 0xAB, c.Length);
    std::memcpy(record.get(), "FILE", 4);
    record[4] = static_cast<uint8_t>(c.ArrayOffset);
    record[5] = static_cast<uint8_t>(c.ArrayOffset >> 8);
    record[6] = static_cast<uint8_t>(c.Entries);
    record[7] = 0;
    for (uint64_t i = 0; i < c.Entries && c.ArrayOffset + 2 * i + 1 < c.Length; ++i) {
      record[c.ArrayOffset + 2 * i] = static_cast<uint8_t>(i == 0 ? 0x77 : i);
      record[c.ArrayOffset + 2 * i + 1] = 0;
    }
    for (uint64_t i = 1; i < c.Entries && i * 512 <= c.Length; ++i) {
      record[i * 512 - 2] = 0x77;
      record[i * 512 - 1] = 0;
    }
    if (c.Damage) record[1022] = 0x78;
    NtfsGeometry geometry;
    geometry.BytesPerSector = c.Length == 4096 ? 4096 : 512;
    EXPECT_EQ(ApplyUpdateSequence(geometry, &context.Data, record.get(), c.Length), c.Result);
    if (c.Message != nullptr) {
      EXPECT_TRUE(HasMessage(LevelWarning, c.Message));
    }
    for (uint64_t i = 1; c.Result == 1 && i < c.Entries; ++i) {
      EXPECT_EQ(record[i * 512 - 2], i) << i;
    }
  }
  TestContext context;
  uint8_t notFile[64] = {'F', 'I', 'L', 'X'};
  EXPECT_EQ(ApplyUpdateSequence(NtfsGeometry{}, &context.Data, notFile, sizeof notFile), 0);
  EXPECT_TRUE(HasMessage(LevelWarning,
                         L"This is not a valid MFT record, it does not begin with FILE (maybe "
                         L"trying to read past the end?)."));
}

// A record that fails its update sequence is reported and skipped; the
// records after it are read as usual.
TEST(NtfsScannerSynthetic, DamagedRecordIsSkippedAndTheScanGoesOn) {
  SyntheticNtfs volume;
  volume.Add(16, FileRecord(u"before.bin", Runs({{1, 20}}), 100));
  volume.Add(17, FileRecord(u"damaged.bin", Runs({{1, 21}}), 100));
  volume.Add(18, FileRecord(u"after.bin", Runs({{1, 22}}), 100));
  volume.Records[17][1022] ^= 0xFF;
  NtfsScan scan(volume.Build());
  ASSERT_EQ(scan.Result, 1);
  EXPECT_TRUE(HasMessage(LevelWarning, L"The error occurred while processing Inode 17 (max 32)"));
  EXPECT_NE(FindItem(scan.Data().ItemTree, L"before.bin"), nullptr);
  EXPECT_EQ(FindItem(scan.Data().ItemTree, L"damaged.bin"), nullptr);
  EXPECT_NE(FindItem(scan.Data().ItemTree, L"after.bin"), nullptr);
}

// Run lists: negative offsets, holes, 8-byte fields, and the corrupt ones,
// which keep the runs decoded before the fault.
TEST(NtfsScannerSynthetic, RunListsAreDecodedWithinTheirBounds) {
  const wchar_t* corrupt = L"Error: datarun is longer than buffer, the MFT may be corrupt.";
  struct Case {
    const char* Name;
    Bytes RunList;
    FragmentList Expected;
    uint64_t Clusters;
    const wchar_t* Message;
  };
  const Case cases[] = {
      {"negative offset", Runs({{2, 30}, {3, -10}}), {{30, 2}, {20, 5}}, 5, nullptr},
      {"hole keeps the LCN",
       Runs({{2, 30}, {4, 0}, {1, 5}}),
       {{30, 2}, {VirtualLcn, 6}, {35, 7}},
       3,
       nullptr},
      {"offset 0 written out is real",
       {0x11, 2, 30, 0x11, 1, 0, 0},
       {{30, 2}, {30, 3}},
       3,
       nullptr},
      {"offset 0 from LCN 0 is real", {0x11, 2, 0, 0}, {{0, 2}}, 2, nullptr},
      {"eight-byte fields",
       {0x88, 2, 0, 0, 0, 0, 0, 0, 0, 40, 0, 0, 0, 0, 0, 0, 0, 0},
       {{40, 2}},
       2,
       nullptr},
      {"eight-byte negative offset",
       {0x11, 1, 40, 0x81, 1, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0},
       {{40, 1}, {38, 2}},
       2,
       nullptr},
      {"no end marker", {0x11, 2, 30, 0x11, 1}, {{30, 2}}, 2, corrupt},
      {"ends after a header", {0x11, 2, 30, 0x11}, {{30, 2}}, 2, corrupt},
      {"nine length bytes",
       {0x11, 2, 30, 0x19, 1, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0},
       {{30, 2}},
       2,
       corrupt},
      {"nine offset bytes", {0x91, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {}, 0, corrupt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    SyntheticNtfs volume;
    // The run list fills the attribute to its end, with no padding after it.
    RecordBuilder record;
    record.FileName(5, u"runs.bin");
    Bytes attribute(0x40, 0);
    Put32(attribute, 0, 0x80);
    Put32(attribute, 4, 0x40 + c.RunList.size());
    attribute[8] = 1;
    Put16(attribute, 0x20, 0x40);
    Put64(attribute, 0x30, 9999);
    attribute.insert(attribute.end(), c.RunList.begin(), c.RunList.end());
    record.Raw(attribute);
    volume.Add(16, record);
    NtfsScan scan(volume.Build());
    ASSERT_EQ(scan.Result, 1);
    Item* item = FindItem(scan.Data().ItemTree, L"runs.bin");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(Fragments(item), c.Expected);
    EXPECT_EQ(item->Clusters, c.Clusters);
    EXPECT_EQ(HasMessage(LevelWarning, corrupt), c.Message != nullptr);
  }
}

// Attributes that do not fit end the record's walk with a message; the
// items of what was read before are still made, and nothing is read
// beyond the record.
TEST(NtfsScannerSynthetic, AttributesThatDoNotFitStopTheRecord) {
  struct Case {
    const char* Name;
    Bytes Attribute;
    const wchar_t* Detail;
  };
  const Case cases[] = {
      {"length beyond the record",
       {0x80, 0, 0, 0, 0x00, 0x10, 0, 0},
       L"AttributeLength=4096(1000)"},
      {"length below 3", {0x80, 0, 0, 0, 2, 0, 0, 0}, L"AttributeLength=2(2)"},
      {"header too short for its kind",
       {0x80, 0, 0, 0, 0x10, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
       L"AttributeLength=16(10)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    SyntheticNtfs volume;
    RecordBuilder record;
    record.FileName(5, u"cut.bin");
    record.Raw(c.Attribute);
    record.OmitEndMarker();
    volume.Add(16, record);
    NtfsScan scan(volume.Build());
    ASSERT_EQ(scan.Result, 1);
    EXPECT_NE(FindItem(scan.Data().ItemTree, L"cut.bin"), nullptr);
    EXPECT_TRUE(HasMessageContaining(c.Detail));
  }
  // A header cut off by the end of the record: its length is not read.
  SyntheticNtfs volume;
  RecordBuilder record;
  record.FileName(5, u"cut.bin");
  Bytes filler(RecordBytes - 0x38 - 0x68 - 6, 0);
  Put32(filler, 0, 0x40);
  Put32(filler, 4, filler.size());
  filler[8] = 0;
  Put32(filler, 0x10, 0);
  Put16(filler, 0x14, 0x18);
  record.Raw(filler);
  record.Raw({0x80, 0, 0, 0, 0x20, 0});
  record.OmitEndMarker();
  volume.Add(16, record);
  NtfsScan scan(volume.Build());
  ASSERT_EQ(scan.Result, 1);
  EXPECT_NE(FindItem(scan.Data().ItemTree, L"cut.bin"), nullptr);
  EXPECT_TRUE(HasMessage(LevelWarning,
                         L"Error: attribute in Inode 16 is bigger than the data, the MFT may be "
                         L"corrupt."));
  EXPECT_TRUE(HasMessageContaining(L"AttributeLength=0(0)"));
}

// Names: the first of each kind is kept while the last parent counts; a
// record with only an 8.3 name uses it for both names; a named stream
// beside resident data gives only the stream's item.
TEST(NtfsScannerSynthetic, NamesAndStreamsMakeTheItemNames) {
  SyntheticNtfs volume;
  RecordBuilder dir(0x0003);
  dir.FileName(5, u"Dir");
  volume.Add(16, dir);
  RecordBuilder twice;
  twice.FileName(5, u"first.txt");
  twice.FileName(16, u"second.txt");
  twice.Resident(0x80, Bytes(5, 'a'));
  volume.Add(17, twice);
  RecordBuilder dos;
  dos.FileName(5, u"PROGRA~1.TXT", 2);
  dos.NonResident(0x80, Runs({{1, 30}}), 100);
  volume.Add(18, dos);
  RecordBuilder streams;
  streams.FileName(5, u"notes.txt");
  streams.Resident(0x80, Bytes(10, 'n'));
  streams.NonResident(0x80, Runs({{2, 40}}), 8000, 0, u"summary");
  volume.Add(19, streams);
  RecordBuilder orphan;
  orphan.FileName(99, u"lost.txt");
  volume.Add(20, orphan);
  NtfsScan scan(volume.Build());
  ASSERT_EQ(scan.Result, 1);
  auto items = ItemsByPath(scan.Data().ItemTree);
  EXPECT_EQ(items.count(L"Dir/first.txt"), 1u);
  EXPECT_EQ(items.count(L"second.txt"), 0u);
  ASSERT_EQ(items.count(L"PROGRA~1.TXT"), 1u);
  EXPECT_STREQ(items[L"PROGRA~1.TXT"][0]->ShortFilename, L"PROGRA~1.TXT");
  EXPECT_EQ(items.count(L"notes.txt"), 0u);
  ASSERT_EQ(items.count(L"notes.txt:summary:$DATA"), 1u);
  EXPECT_EQ(items[L"notes.txt:summary:$DATA"][0]->Bytes, 8000u);
  EXPECT_EQ(Fragments(items[L"notes.txt:summary:$DATA"][0]), (FragmentList{{40, 2}}));
  // A parent beyond the MFT gives no parent directory.
  EXPECT_EQ(items.count(L"lost.txt"), 1u);
}

// An item holds one string for both names whenever they come out alike: a
// long name without an 8.3 alias, an 8.3 name alone, and their streams. An
// alias that differs keeps its own string.
TEST(NtfsScannerNames, ShortNameSharesTheLongNamesStringWhenAlike) {
  SyntheticNtfs volume;
  RecordBuilder longOnly;
  longOnly.FileName(5, u"Long only.txt");
  volume.Add(16, longOnly);
  RecordBuilder dosOnly;
  dosOnly.FileName(5, u"DOSONLY.TXT", 2);
  volume.Add(17, dosOnly);
  RecordBuilder both;
  both.FileName(5, u"Program Files.txt");
  both.FileName(5, u"PROGRA~1.TXT", 2);
  volume.Add(18, both);
  RecordBuilder sameText;
  sameText.FileName(5, u"SAME.TXT");
  sameText.FileName(5, u"SAME.TXT", 2);
  volume.Add(19, sameText);
  RecordBuilder streams;
  streams.FileName(5, u"notes.txt");
  streams.Resident(0x80, Bytes(10, 'n'));
  streams.NonResident(0x80, Runs({{2, 40}}), 8000, 0, u"summary");
  volume.Add(20, streams);
  RecordBuilder aliasedStream;
  aliasedStream.FileName(5, u"Long Stream.bin");
  aliasedStream.FileName(5, u"LONGST~1.BIN", 2);
  aliasedStream.NonResident(0x80, Runs({{2, 44}}), 8000, 0, u"s");
  volume.Add(21, aliasedStream);
  NtfsScan scan(volume.Build());
  ASSERT_EQ(scan.Result, 1);
  struct Case {
    const wchar_t* Path;
    const wchar_t* ShortName;
    bool Shared;
  };
  const Case cases[] = {
      {L"Long only.txt", L"Long only.txt", true},
      {L"DOSONLY.TXT", L"DOSONLY.TXT", true},
      {L"Program Files.txt", L"PROGRA~1.TXT", false},
      {L"SAME.TXT", L"SAME.TXT", true},
      {L"notes.txt:summary:$DATA", L"notes.txt:summary:$DATA", true},
      {L"Long Stream.bin:s:$DATA", L"LONGST~1.BIN:s:$DATA", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.Path));
    Item* item = FindItem(scan.Data().ItemTree, c.Path);
    ASSERT_NE(item, nullptr);
    EXPECT_STREQ(item->ShortFilename, c.ShortName);
    EXPECT_EQ(item->ShortFilename == item->LongFilename, c.Shared);
  }
}

// The scan puts its items into the tree in one pass at its end: the tree
// must come out as inserting each item as it was read would leave it, in
// LCN order with equal keys (resident files at LCN 0, the streams of one
// record) in the order they were read, whatever order the MFT gives.
TEST(NtfsScannerNames, TheTreeKeepsTheOrderOfInsertingItemByItem) {
  SyntheticNtfs volume;
  const uint64_t lcns[] = {30, 12, 0, 30, 20, 0, 12, 25, 0, 18};
  for (size_t i = 0; i < std::size(lcns); i++) {
    RecordBuilder record;
    const std::u16string name = u"f" + std::u16string(1, static_cast<char16_t>(u'a' + i));
    record.FileName(5, name);
    if (lcns[i] == 0)
      record.Resident(0x80, Bytes(10, 'r'));
    else
      record.NonResident(0x80, Runs({{1, lcns[i]}}), 100);
    volume.Add(16 + i, record);
  }
  NtfsScan scan(volume.Build());
  ASSERT_EQ(scan.Result, 1);
  std::vector<std::wstring> order;
  for (Item* item = TreeSmallest(scan.Data().ItemTree); item != nullptr; item = TreeNext(item))
    if (item->LongFilename != nullptr && item->LongFilename[0] == L'f')
      order.push_back(item->LongFilename);
  EXPECT_EQ(order, (std::vector<std::wstring>{L"fc", L"ff", L"fi", L"fb", L"fg", L"fj", L"fe",
                                              L"fh", L"fa", L"fd"}));
  // The tree's links hold together and its count is right.
  size_t count = 0;
  for (Item* item = TreeSmallest(scan.Data().ItemTree); item != nullptr; item = TreeNext(item)) {
    count++;
    if (item->Left != nullptr) {
      EXPECT_EQ(item->Left->Parent, item);
    }
    if (item->Right != nullptr) {
      EXPECT_EQ(item->Right->Parent, item);
    }
  }
  EXPECT_EQ(count, scan.Data().TreeNodes);
}

// An attribute split over two records joins into one fragment list when
// the second part starts where the first ends; otherwise it is an error
// and the first part stays alone. The name may lie in the extension too.
TEST(NtfsScannerSynthetic, AttributeListJoinsPartsByVcn) {
  for (uint64_t secondVcn : {2, 5}) {
    SCOPED_TRACE(secondVcn);
    SyntheticNtfs volume;
    RecordBuilder base;
    uint16_t data = base.NonResident(0x80, Runs({{2, 30}}), 5 * 4096);
    base.AttributeList({{0x30, 0, 17, 0}, {0x80, 0, 16, data}, {0x80, secondVcn, 17, 1}});
    volume.Add(16, base);
    RecordBuilder extension(1, 16);
    extension.FileName(5, u"split.bin");
    extension.NonResident(0x80, Runs({{3, 40}}), 5 * 4096, secondVcn);
    volume.Add(17, extension);
    NtfsScan scan(volume.Build());
    ASSERT_EQ(scan.Result, 1);
    Item* item = FindItem(scan.Data().ItemTree, L"split.bin");
    ASSERT_NE(item, nullptr);
    if (secondVcn == 2) {
      EXPECT_EQ(Fragments(item), (FragmentList{{30, 2}, {40, 5}}));
      EXPECT_EQ(item->Clusters, 5u);
    } else {
      EXPECT_EQ(Fragments(item), (FragmentList{{30, 2}}));
      EXPECT_TRUE(HasMessage(LevelWarning,
                             L"Error: Inode 16 already has a list of fragments. LastVcn=2, "
                             L"StartingVCN=5"));
    }
    EXPECT_TRUE(HasMessage(LevelTrace, L"Ignoring Inode 17, it's an extension of Inode 16"));
  }
}

// Entries that refer to the inode itself read nothing; entries whose
// record is missing, not in use or belongs elsewhere are passed over.
TEST(NtfsScannerSynthetic, AttributeListEntriesThatLeadNowhereArePassedOver) {
  SyntheticNtfs volume;
  RecordBuilder base;
  base.FileName(5, u"self.bin");
  uint16_t data = base.NonResident(0x80, Runs({{1, 30}}), 4096);
  base.AttributeList({{0x80, 0, 16, data}, {0x80, 1, 200, 0}, {0x80, 1, 18, 0}, {0x80, 1, 19, 0}});
  volume.Add(16, base);
  RecordBuilder unused(0, 16);
  unused.NonResident(0x80, Runs({{1, 40}}), 4096, 1);
  volume.Records[18] = unused.Finish(18);
  RecordBuilder foreign(1, 12);
  foreign.NonResident(0x80, Runs({{1, 41}}), 4096, 1);
  volume.Add(19, foreign);
  NtfsScan scan(volume.Build());
  ASSERT_EQ(scan.Result, 1);
  Item* item = FindItem(scan.Data().ItemTree, L"self.bin");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(Fragments(item), (FragmentList{{30, 1}}));
  EXPECT_TRUE(HasMessage(LevelTrace,
                         L"      Error: Inode 200 is an extension of Inode 16, but does not exist "
                         L"(outside the MFT)."));
  EXPECT_TRUE(HasMessage(LevelTrace, L"      Referenced Inode 18 is not in use."));
  EXPECT_TRUE(HasMessage(LevelTrace,
                         L"      Warning: Inode 19 is an extension of Inode 16, but thinks it's an "
                         L"extension of Inode 12."));
  // Records are read in blocks and for the two existing extensions only.
  uint64_t single = 0;
  for (const auto& read : scan.Platform.Reads) single += read.second == RecordBytes;
  EXPECT_EQ(single, 1u + 2u);  // record 0, then records 18 and 19
}

// An extension record whose attribute list leads back into itself stops
// at the depth limit; one whose list leads there twice (which doubles the
// reads at every level) stops at the limit of reads.
TEST(NtfsScannerSynthetic, LoopingAttributeListsStop) {
  for (int branches : {1, 2}) {
    SCOPED_TRACE(branches);
    SyntheticNtfs volume;
    RecordBuilder base;
    base.FileName(5, u"loop.bin");
    base.AttributeList({{0x80, 0, 17, 7}});
    volume.Add(16, base);
    RecordBuilder extension(1, 16);
    extension.AttributeList(std::vector<ListEntryPlan>(branches, {0x80, 0, 17, 7}));
    volume.Add(17, extension);
    NtfsScan scan(volume.Build());
    ASSERT_EQ(scan.Result, 1);
    EXPECT_NE(FindItem(scan.Data().ItemTree, L"loop.bin"), nullptr);
    EXPECT_EQ(CountMessages(L"Error: infinite attribute loop, the MFT may be corrupt."), 1);
  }
}

// A non-resident attribute list is read from its runs; one that lies beyond
// the volume is reported and the file keeps what its base record holds.
TEST(NtfsScannerSynthetic, NonResidentAttributeListIsRead) {
  for (uint64_t listLcn : {50, 5000}) {
    SCOPED_TRACE(listLcn);
    SyntheticNtfs volume;
    RecordBuilder base;
    base.FileName(5, u"far.bin");
    base.NonResident(0x80, Runs({{2, 30}}), 3 * 4096);
    Bytes list = RecordBuilder::ListValue({{0x80, 2, 17, 0}});
    base.NonResident(0x20, Runs({{1, static_cast<int64_t>(listLcn)}}), list.size());
    volume.Add(16, base);
    RecordBuilder extension(1, 16);
    extension.NonResident(0x80, Runs({{1, 40}}), 3 * 4096, 2);
    volume.Add(17, extension);
    if (listLcn < 64) std::memcpy(&volume.Image[listLcn * ClusterBytes], list.data(), list.size());
    NtfsScan scan(volume.Build());
    ASSERT_EQ(scan.Result, 1);
    Item* item = FindItem(scan.Data().ItemTree, L"far.bin");
    ASSERT_NE(item, nullptr);
    if (listLcn < 64) {
      EXPECT_EQ(Fragments(item), (FragmentList{{30, 2}, {40, 3}}));
    } else {
      EXPECT_EQ(Fragments(item), (FragmentList{{30, 2}}));
      EXPECT_TRUE(HasMessageContaining(L"Error while reading disk: "));
    }
  }
}

// Records are read in blocks that end at the end of an MFT fragment; a
// hole in the MFT's data takes no inode numbers.
TEST(NtfsScannerSynthetic, BlocksFollowTheMftFragments) {
  SyntheticNtfs volume;
  volume.MftExtents = {{4, 2}, {VirtualLcn, 3}, {20, 2}};
  volume.Add(3, FileRecord(u"three.bin", Runs({{1, 40}}), 10));
  volume.Add(8, FileRecord(u"eight.bin", Runs({{1, 41}}), 10));
  volume.Add(12, FileRecord(u"twelve.bin", Runs({{1, 42}}), 10));
  NtfsScan scan(volume.Build());
  ASSERT_EQ(scan.Result, 1);
  for (const wchar_t* name : {L"three.bin", L"eight.bin", L"twelve.bin"})
    EXPECT_NE(FindItem(scan.Data().ItemTree, name), nullptr) << Narrow(name);
  std::vector<std::pair<uint64_t, uint64_t>> blocks;
  for (const auto& read : scan.Platform.Reads)
    if (read.second > RecordBytes && read.first != 12 * ClusterBytes) blocks.push_back(read);
  // Inode 3 up to the end of the first fragment (inode 8), then inode 8
  // from the start of the third fragment to its end (inode 16).
  EXPECT_EQ(blocks, (std::vector<std::pair<uint64_t, uint64_t>>{
                        {4 * ClusterBytes + 3 * RecordBytes, 5 * RecordBytes},
                        {20 * ClusterBytes, 8 * RecordBytes}}));
  EXPECT_TRUE(HasMessage(LevelTrace, L"Skipping to next extent"));
}

// The scan covers the smaller of the bitmap's bits and the MFT's records.
TEST(NtfsScannerSynthetic, InodeCountIsTheSmallerOfBitmapAndMft) {
  struct Case {
    uint64_t BitmapBytes;
    uint64_t MftDataBytes;
    bool SeesInode12;
  };
  for (const Case& c : {Case{1, 16 * RecordBytes, false}, Case{8, 12 * RecordBytes, false},
                        Case{8, 13 * RecordBytes, true}}) {
    SCOPED_TRACE(c.MftDataBytes);
    SyntheticNtfs volume;
    volume.BitmapBytes = c.BitmapBytes;
    volume.MftDataBytes = c.MftDataBytes;
    volume.Add(12, FileRecord(u"twelve.bin", Runs({{1, 42}}), 10));
    NtfsScan scan(volume.Build());
    ASSERT_EQ(scan.Result, 1);
    EXPECT_EQ(FindItem(scan.Data().ItemTree, L"twelve.bin") != nullptr, c.SeesInode12);
  }
}

// Failures of the volume's structures: the scan answers 0 and leaves no
// items behind.
TEST(NtfsScannerSynthetic, UnreadableMftFailsTheScanWithoutItems) {
  struct Case {
    const char* Name;
    std::vector<MftExtent> Extents;
    uint64_t BitmapBytes;
    bool DamageRecordZero;
    const wchar_t* Message;  // the start of the message
  };
  const Case cases[] = {
      {"record 0 beyond the volume", {{4, 8}}, 8, false, L"Error while reading first MFT record: "},
      {"record 0 damaged", {{4, 8}}, 8, true, L"Error: USA fixup word"},
      {"no bitmap size", {{4, 8}}, 0, false, L"Fatal error, cannot process this disk."},
      {"block beyond the volume",
       {{4, 1}, {900, 3}},
       8,
       false,
       L"Error while reading Inodes 4 to 15: "},
      {"bitmap bigger than the volume", {{4, 8}}, 1u << 30, false, L"Error: the MFT ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    SyntheticNtfs volume;
    volume.MftExtents = c.Extents;
    volume.BitmapBytes = c.BitmapBytes;
    volume.Add(16, FileRecord(u"file.bin", Runs({{1, 40}}), 10));
    if (std::string(c.Name) == "block beyond the volume") {
      volume.Records.erase(16);
      volume.InUse = {4};
    }
    Bytes image = volume.Build();
    if (std::string(c.Name) == "record 0 beyond the volume") Put64(image, 0x30, 5000);
    if (c.DamageRecordZero) image[4 * ClusterBytes + 510] ^= 0xFF;
    NtfsScan scan(image);
    EXPECT_EQ(scan.Result, 0);
    EXPECT_EQ(scan.Data().ItemTree, nullptr);
    EXPECT_TRUE(HasMessageContaining(c.Message));
  }
}

// A stop request during the record loop ends the scan with an empty tree.
TEST(NtfsScannerSynthetic, StopDuringTheLoopLeavesNoItems) {
  SyntheticNtfs volume;
  for (uint64_t n = 16; n < 24; ++n)
    volume.Add(n, FileRecord(u"f" + std::u16string(1, u'a' + (n - 16)), Runs({{1, 30 + n}}), 10));
  NtfsScan scan(volume.Build(), 4);  // $MFT, $MFT::$BITMAP, fa, fb
  EXPECT_EQ(scan.Result, 0);
  EXPECT_EQ(scan.Data().ItemTree, nullptr);
  EXPECT_LT(scan.Data().WorkDone, scan.Data().WorkTotal);
}

TEST(NtfsScannerNames, StreamNamesFollowTypeAndName) {
  struct Case {
    const wchar_t* File;
    const wchar_t* Other;
    bool HasStream;
    const wchar_t* Stream;
    uint32_t Type;
    const wchar_t* Expected;  // null: no name
  };
  const Case cases[] = {
      {L"notes.txt", L"NOTES.TXT", true, nullptr, 0x80, L"notes.txt"},
      {L"notes.txt", nullptr, true, L"summary", 0x80, L"notes.txt:summary:$DATA"},
      {L"$MFT", nullptr, true, nullptr, 0xB0, L"$MFT::$BITMAP"},
      {L"Documents", nullptr, true, L"$I30", 0xA0, L"Documents"},
      {L"Documents", nullptr, true, L"$I30", 0xB0, L"Documents:$I30:$BITMAP"},
      {L"", L"PROGRA~1", true, nullptr, 0x80, L"PROGRA~1"},
      {nullptr, nullptr, true, nullptr, 0x80, nullptr},
      {nullptr, nullptr, true, L"s", 0x80, L":s:$DATA"},
      {L"x", nullptr, true, nullptr, 0x1234, L"x"},
      {L"x", nullptr, false, nullptr, 0, L"x"},
      {nullptr, nullptr, true, nullptr, 0x1234, nullptr},
  };
  for (const Case& c : cases) {
    NtfsStream stream{};
    stream.StreamName = const_cast<wchar_t*>(c.Stream);
    stream.StreamType = c.Type;
    wchar_t* name = BuildStreamName(c.File, c.HasStream ? &stream : nullptr, c.Other);
    if (c.Expected == nullptr)
      EXPECT_EQ(name, nullptr);
    else
      EXPECT_STREQ(name, c.Expected);
    free(name);
  }
  EXPECT_STREQ(AttributeTypeName(0x100), L"$LOGGED_UTILITY_STREAM");
  EXPECT_STREQ(AttributeTypeName(0x110), L"");
}

// Reading a non-resident attribute's data: rounded up to whole sectors,
// holes as zeros, and refused beyond 2 GiB or for a corrupt list.
TEST(NtfsScannerNames, RunListDataIsReadWithinTheBuffer) {
  ReadLoggingPlatform platform;
  ScriptedVolume raw;
  raw.RawBytes.assign(64 * ClusterBytes, 0);
  for (size_t i = 0; i < raw.RawBytes.size(); ++i)
    raw.RawBytes[i] = static_cast<uint8_t>(i / ClusterBytes);
  ScriptedVolume& added = platform.AddVolume(std::move(raw));
  std::unique_ptr<PlatformFile> handle;
  ASSERT_EQ(platform.OpenVolume(added.DeviceName.substr(0, added.DeviceName.size() - 1), handle),
            WinError::Success);
  TestContext context;
  context.Data.System = &platform;
  context.Data.VolumeHandle = handle.get();
  NtfsGeometry geometry;
  geometry.BytesPerSector = 512;
  geometry.SectorsPerCluster = 8;
  geometry.TotalSectors = 64 * 8;
  Bytes runs = Runs({{1, 10}, {1, 0}, {5, 20}});
  std::unique_ptr<uint8_t[]> data =
      ReadRunListData(&context.Data, geometry, runs.data(), runs.size(), 2 * 4096 + 100);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data[0], 10);
  EXPECT_EQ(data[4096], 0);
  EXPECT_EQ(data[2 * 4096 + 511], 30);
  // The last run is read only up to the rounded length.
  EXPECT_EQ(platform.Reads.back(), (std::pair<uint64_t, uint64_t>{30 * 4096, 512}));
  EXPECT_EQ(ReadRunListData(&context.Data, geometry, runs.data(), runs.size(), 0x7FFFFFFF),
            nullptr);
  EXPECT_TRUE(
      HasMessage(LevelWarning, L"    Cannot read 2147483647 bytes, maximum is 2147483647."));
  // A corrupt size below that limit is still bounded by the volume's size.
  EXPECT_EQ(ReadRunListData(&context.Data, geometry, runs.data(), runs.size(), 64 * 4096 + 1),
            nullptr);
  EXPECT_TRUE(HasMessage(LevelWarning,
                         L"    Cannot read 262145 bytes, the volume holds only 262144."));
  Bytes cut = {0x11, 1, 10, 0x21};
  EXPECT_EQ(ReadRunListData(&context.Data, geometry, cut.data(), cut.size(), 100), nullptr);
  EXPECT_TRUE(
      HasMessage(LevelWarning, L"Error: datarun is longer than buffer, the MFT may be corrupt."));
  context.Data.VolumeHandle = nullptr;
  handle.reset();
}

}  // namespace
