// The FAT scanner against real volumes made by mkfs.fat and mtools, checked
// with The Sleuth Kit (fls, istat, fsstat) and mshowfat, and against small
// volumes built byte by byte where a corrupt or borderline structure is
// needed.
#include "engine/scanners/fat_scanner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/fat_fixture.h"
#include "tests/support/scripted_platform.h"
#include "tests/support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The levels the expectations compare with. HasMessage needs the level to match exactly, so a
// message that the scanner moves to another level fails its test even when its text stays the
// same.
constexpr int32_t LevelNotice = 0;
constexpr int32_t LevelWarning = 2;
constexpr int32_t LevelTrace = 6;

// ---------------------------------------------------------------------------
// Running the scanner on an image held by a scripted volume C:.

class VolumeScan {
 public:
  // The whole scan runs in the constructor, so a test reads Result, the item tree and the messages
  // right after building the object. The offset and the stop request are parameters because they
  // must be in place before ScanFatVolume starts.
  explicit VolumeScan(Bytes image, int64_t utcOffsetMinutes = 0, bool stopRequested = false) {
    ScriptedVolume volume;
    volume.MountPoint = L"C:\\";
    // The size has to be taken before the next line moves the image away. It counts blocks of 512
    // bytes of the image, which is not the cluster count a test expects afterwards: that one comes
    // from the boot sector.
    volume.TotalClusters = image.size() / 512;
    volume.RawBytes = std::move(image);
    ScriptedVolume& added = m_platform.AddVolume(std::move(volume));
    m_platform.UtcOffsetMinutes = utcOffsetMinutes;
    Context.Data.System = &m_platform;
    // The volume is opened by its device name without the last character. The reference returned
    // by AddVolume is needed here because the local volume has been moved from.
    std::wstring device = added.DeviceName.substr(0, added.DeviceName.size() - 1);
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed open
    // is recorded and the scan goes on.
    EXPECT_EQ(m_platform.OpenVolume(device, m_handle), WinError::Success);
    // The context borrows a raw pointer; m_handle stays the owner, and the destructor takes the
    // pointer back before the handle is closed.
    Context.Data.VolumeHandle = m_handle.get();
    Context.Data.MountPoint = DuplicateString(L"C:");
    if (stopRequested) Context.Running = RunStateStopRequested;
    Result = ScanFatVolume(&Context.Data);
  }
  ~VolumeScan() {
    // The borrowed pointer is cleared before the handle goes, so that the context, which is
    // destroyed after this body, does not hold a pointer to a deleted object.
    Context.Data.VolumeHandle = nullptr;
    m_handle.reset();
  }
  VolumeScan(const VolumeScan&) = delete;
  VolumeScan& operator=(const VolumeScan&) = delete;

  EngineContext& Data() { return Context.Data; }

 private:
  // Members are destroyed in reverse order of declaration. The platform comes first so that it
  // outlives both the handle opened from it and the context whose System pointer refers to it.
  ScriptedPlatform m_platform;
  std::unique_ptr<PlatformFile> m_handle;

 public:
  TestContext Context;
  // Holds -1 until the scan has returned; the tests expect 0 for a declined volume and 1 for a
  // scanned one.
  int32_t Result = -1;
};

// ---------------------------------------------------------------------------
// Reading the item tree.

std::map<std::wstring, Item*> ItemsByPath(Item* tree) {
  // The map holds pointers into the tree, not copies, so the VolumeScan has to stay alive while
  // the items are used. Two items with the same path would share one entry, which makes the map
  // smaller than the tree.
  std::map<std::wstring, Item*> items;
  for (Item* item = TreeSmallest(tree); item != nullptr; item = TreeNext(item))
    items[ItemPath(item)] = item;
  return items;
}

// Every LCN of the item, in VCN order.
using FragmentList = std::vector<std::pair<uint64_t, uint64_t>>;  // {Lcn, NextVcn}

bool HasMessage(int32_t level, const std::wstring& text) {
  // Compares the complete text of a message. Use HasMessageContaining where only part of the text
  // is known; that one ignores the level.
  return Recorded().LevelOf(text) == level;
}

bool HasMessageContaining(const std::wstring& part) {
  for (const auto& message : Recorded().Messages)
    if (message.second.find(part) != std::wstring::npos) return true;
  return false;
}

// ---------------------------------------------------------------------------
// The reference tools.

struct FlsEntry {
  bool Directory;
  std::string Inode;
};

// The allocated files and directories fls lists, by path.
std::map<std::wstring, FlsEntry> FlsTree(const std::string& image) {
  std::string output;
  EXPECT_EQ(RunCommand("fls -r -p " + ShellQuote(image), &output), 0) << output;
  std::map<std::wstring, FlsEntry> entries;
  // Group 1 is the type by the name entry, group 2 the inode and group 3 the path after the tab. A
  // deleted entry has an asterisk before its inode and a virtual one has the type v, so neither
  // matches.
  std::regex line(R"(^([rd])/[rd] (\d+):\t(.*)$)");
  std::istringstream in(output);
  for (std::string text; std::getline(in, text);) {
    std::smatch match;
    if (!std::regex_match(text, match, line)) continue;  // deleted, virtual
    // The volume label is listed like a regular file, but the scanner makes no item of it, so it
    // would upset the comparison of the counts.
    if (match[3].str().find("(Volume Label Entry)") != std::string::npos) continue;
    entries[Widen(match[3].str())] = {match[1] == "d", match[2]};
  }
  return entries;
}

// A number fsstat prints after Label, such as "Cluster Area: 45 - 2047".
uint64_t FsstatNumber(const std::string& image, const std::string& pattern) {
  // The exit status is not checked here; a failed run shows up as a pattern that is not found,
  // which records a failure and yields 0.
  std::string output;
  RunCommand("fsstat " + ShellQuote(image), &output);
  std::smatch match;
  EXPECT_TRUE(std::regex_search(output, match, std::regex(pattern))) << pattern;
  // The first capture group of the pattern must be the number. The check for an empty match is
  // needed because the EXPECT above does not end the function.
  return match.empty() ? 0 : std::stoull(match[1]);
}

// LCNs of every path's chain as mshowfat prints it ("::/X <3-5> <9>").
std::map<std::wstring, std::vector<uint64_t>> MshowfatLcns(const std::string& image,
                                                           const std::vector<std::wstring>& paths) {
  // All paths go into one command, so the tool runs once per image and not once per file.
  std::string command = "mshowfat -i " + ShellQuote(image);
  for (const std::wstring& path : paths)
    command += " " + ShellQuote("::/" + Narrow(path));
  std::string output;
  EXPECT_EQ(RunCommand(command, &output), 0) << output;
  std::map<std::wstring, std::vector<uint64_t>> chains;
  std::istringstream in(output);
  std::regex run(R"(<(\d+)(?:-(\d+))?>)");
  for (std::string text; std::getline(in, text);) {
    // Only lines that begin with the drive prefix describe a chain; the rest of the output is
    // passed over.
    if (text.rfind("::/", 0) != 0) continue;
    size_t end = text.find(" <");
    // A file without clusters has no angle brackets; its line ends in this phrase instead, and the
    // path is what stands before it.
    if (end == std::string::npos) end = text.find(" Root directory or empty file");
    // Taking the reference creates the entry even when no run follows, so an empty file compares
    // equal to an item with an empty list of LCNs.
    std::vector<uint64_t>& lcns = chains[Widen(text.substr(3, end - 3))];
    for (std::sregex_iterator i(text.begin(), text.end(), run), last; i != last; ++i) {
      uint64_t first = std::stoull((*i)[1]);
      // A run of one cluster is printed without a dash, and then the second group is unmatched.
      // "<3-5> <9>" gives the clusters 3, 4, 5 and 9.
      uint64_t final = (*i)[2].matched ? std::stoull((*i)[2]) : first;
      // Data clusters are numbered from 2 while LCNs start at 0, so clusters 3, 4, 5 and 9 become
      // the LCNs 1, 2, 3 and 7.
      for (uint64_t cluster = first; cluster <= final; ++cluster) lcns.push_back(cluster - 2);
    }
  }
  return chains;
}

// LCNs of an inode's sectors as istat lists them; ClusterArea is the first
// sector of cluster 2.
std::vector<uint64_t> IstatLcns(const std::string& image, const std::string& inode,
                                uint64_t clusterArea, uint64_t sectorsPerCluster) {
  std::string output;
  EXPECT_EQ(RunCommand("istat " + ShellQuote(image) + " " + inode, &output), 0) << output;
  // The sector numbers follow the heading to the end of the output, and reading stops at the first
  // word that is not a number.
  std::istringstream in(output.substr(output.find("Sectors:") + 8));
  std::vector<uint64_t> lcns;
  // A cluster of several sectors appears once per sector, so only its first sector is taken. With
  // the area at sector 45 and 4 sectors per cluster, sectors 49 to 52 give the single LCN 1.
  for (uint64_t sector; in >> sector;)
    if ((sector - clusterArea) % sectorsPerCluster == 0)
      lcns.push_back((sector - clusterArea) / sectorsPerCluster);
  return lcns;
}

// ---------------------------------------------------------------------------
// Reading and patching images.

// The whole image file in one read: FAT32 images are 34 MiB, too many bytes
// to take one by one.
Bytes ReadImage(const std::string& path) {
  // Opening at the end makes tellg return the file size, which sizes the buffer before the
  // position goes back to the start.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  Bytes bytes(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// The on-disk fields are little-endian and may lie at odd offsets, such as 0x0B in the boot
// sector, so they are put together from bytes and not read through a cast pointer.
uint16_t Le16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
uint32_t Le32(const Bytes& b, size_t at) {
  return Le16(b, at) | static_cast<uint32_t>(Le16(b, at + 2)) << 16;
}
void Put16(Bytes& b, size_t at, uint32_t value) {
  // The casts drop the upper bits, so a value wider than 16 bits is cut without notice.
  // SetFatEntry relies on this for odd FAT12 entries.
  b[at] = static_cast<uint8_t>(value);
  b[at + 1] = static_cast<uint8_t>(value >> 8);
}
void Put32(Bytes& b, size_t at, uint32_t value) {
  Put16(b, at, value & 0xFFFF);
  Put16(b, at + 2, value >> 16);
}

// Where the parts of an image made by mkfs.fat lie, in bytes.
struct Layout {
  int Bits;
  uint64_t FatOffset;
  uint64_t RootOffset;     // FAT12/16 root directory
  uint64_t ClusterArea;    // byte of cluster 2
  uint64_t ClusterBytes;
  // Valid for n of 2 and above, as the first two FAT entries have no data cluster. Cluster 2 lies
  // at ClusterArea itself.
  uint64_t Cluster(uint64_t n) const { return ClusterArea + (n - 2) * ClusterBytes; }
};

// Computes the places from the boot sector in disk order: reserved sectors, the FATs, the fixed
// root directory, the clusters. The type is passed in, not worked out, so the tests do not depend
// on the rule they check.
Layout LayoutOf(const Bytes& image, int bits) {
  uint64_t sector = Le16(image, 0x0B);
  // FAT32 leaves the 16-bit FAT size at zero and keeps the size in the 32-bit field at 0x24.
  uint64_t fatSectors = Le16(image, 0x16) != 0 ? Le16(image, 0x16) : Le32(image, 0x24);
  uint64_t fatOffset = Le16(image, 0x0E) * sector;
  uint64_t rootOffset = fatOffset + image[0x10] * fatSectors * sector;
  // The root directory is rounded up to whole sectors: 16 entries of 32 bytes fill one sector of
  // 512, and 17 would take two. FAT32 has zero entries here, so its cluster area starts right
  // after the FATs.
  uint64_t rootBytes = (Le16(image, 0x11) * 32 + sector - 1) / sector * sector;
  return {bits, fatOffset, rootOffset, rootOffset + rootBytes, image[0x0D] * sector};
}

// Writes the first FAT only; further copies in the image keep their old value. A 32-bit entry is
// replaced as a whole, including its upper four bits.
void SetFatEntry(Bytes& image, const Layout& layout, uint64_t cluster, uint32_t value) {
  uint64_t fat = layout.FatOffset;
  if (layout.Bits == 16) return Put16(image, fat + 2 * cluster, value);
  if (layout.Bits == 32) return Put32(image, fat + 4 * cluster, value);
  // A FAT12 entry takes one and a half bytes, so entry 2 starts at byte 3 and entry 3 at byte 4,
  // and the two share byte 4.
  size_t at = fat + cluster + cluster / 2;
  uint32_t word = Le16(image, at);
  // The four bits of the neighbouring entry in the shared byte must survive. An odd entry takes
  // the upper twelve bits of the word, an even one the lower twelve.
  word = cluster % 2 == 1 ? (word & 0x000F) | (value << 4) : (word & 0xF000) | (value & 0x0FFF);
  Put16(image, at, word);
}

// The byte offset of the 32-byte entry whose 8.3 name starts with Prefix in
// the directory at DirOffset, or 0 when there is none.
size_t FindEntry(const Bytes& image, uint64_t dirOffset, const std::string& prefix) {
  // A first byte of zero marks the end of a directory. The search runs on through the bytes of the
  // image and does not follow the FAT, so a directory in clusters is searched reliably only within
  // its first contiguous run.
  for (size_t at = dirOffset; at + 32 <= image.size() && image[at] != 0; at += 32) {
    // An entry with the attribute 0x0F is a part of a long name. Its bytes are a part number and
    // UTF-16 text, which must not be compared with an 8.3 name.
    bool longPart = (image[at + 0x0B] & 0x3F) == 0x0F;
    if (!longPart && std::memcmp(&image[at], prefix.data(), prefix.size()) == 0) return at;
  }
  ADD_FAILURE() << "no entry " << prefix;
  // Offset 0 is the boot sector and cannot be an entry, but a caller that goes on would patch it,
  // so the failure is recorded first.
  return 0;
}

uint32_t FirstCluster(const Bytes& image, size_t entry) {
  // The cluster number is split: the low half is at 0x1A and the high half at 0x14. The high half
  // matters on FAT32, where numbers exceed 16 bits.
  return Le16(image, entry + 0x1A) | static_cast<uint32_t>(Le16(image, entry + 0x14)) << 16;
}

// ---------------------------------------------------------------------------
// Volumes built byte by byte: a boot sector, one FAT, a root directory of 16
// entries (FAT12/16) or in cluster 2 (FAT32), sectors and clusters of 512
// bytes. Only the data clusters up to LastCluster are materialised; the
// sector count claims all of them.

class SyntheticVolume {
 public:
  // Clusters is the count the boot sector claims, and Bits must be the type that follows from it,
  // as it decides the form of the FAT and of the boot sector. TypeText must have at least 8
  // characters and may contradict Bits.
  SyntheticVolume(uint64_t clusters, int bits, const char* typeText, uint64_t lastCluster = 2)
      : m_bits(bits) {
    // The FAT has entries for the two reserved numbers as well. For 4084 clusters of FAT12, 4086
    // entries take 6129 bytes, plus one for rounding, which makes 12 sectors or 6144 bytes.
    uint64_t fatBytes = bits == 12 ? (clusters + 2) * 3 / 2 + 1 : (clusters + 2) * bits / 8;
    uint64_t fatSectors = (fatBytes + 511) / 512;
    uint64_t rootSectors = bits == 32 ? 0 : 1;
    m_firstData = 1 + fatSectors + rootSectors;
    // Clusters are counted from 2, so there are LastCluster - 1 of them after the first data
    // sector. A test that places data in a cluster must pass a LastCluster that covers it, or the
    // write lands outside the image.
    Image.assign((m_firstData + lastCluster - 1) * 512, 0);
    const uint8_t jump[] = {0xEB, 0x3C, 0x90};
    std::memcpy(&Image[0], jump, sizeof jump);
    std::memcpy(&Image[3], "SYNTHET ", 8);
    Put16(Image, 0x0B, 512);
    Image[0x0D] = 1;
    Put16(Image, 0x0E, 1);
    Image[0x10] = 1;
    Put16(Image, 0x11, bits == 32 ? 0 : 16);
    Image[0x15] = 0xF8;
    uint64_t total = m_firstData + clusters;
    // The sector count goes into the 16-bit field when it fits and otherwise into the 32-bit one,
    // with the other left at zero. 65524 clusters of FAT16 make 65782 sectors and need the second
    // field.
    if (total < 0x10000) Put16(Image, 0x13, static_cast<uint32_t>(total));
    Put32(Image, 0x20, total < 0x10000 ? 0 : static_cast<uint32_t>(total));
    if (bits == 32) {
      Put32(Image, 0x24, static_cast<uint32_t>(fatSectors));
      // The root directory of FAT32 is an ordinary chain starting at cluster 2, so that cluster
      // must also be marked as the end of a chain in the FAT.
      Put32(Image, 0x2C, 2);
      std::memcpy(&Image[0x52], typeText, 8);
      SetFat(2, 0x0FFFFFFF);
    } else {
      Put16(Image, 0x16, static_cast<uint32_t>(fatSectors));
      std::memcpy(&Image[0x36], typeText, 8);
    }
    // Stored in little-endian order, this gives the bytes 55 AA at the end of the sector.
    Put16(Image, 0x1FE, 0xAA55);
    m_layout = {bits, 512, 512 * (1 + fatSectors), m_firstData * 512, 512};
  }

  void SetFat(uint64_t cluster, uint32_t value) {
    // Builds its own layout because the constructor already calls this for FAT32 before m_layout
    // is filled in. Only the width and the FAT offset are used, and the single FAT starts at byte
    // 512.
    SetFatEntry(Image, {m_bits, 512, 0, 0, 0}, cluster, value);
  }
  // Links the clusters into a chain that ends after the last one.
  void Chain(const std::vector<uint32_t>& clusters) {
    // Each cluster gets the number of the next one as its entry, so {10, 11, 20} writes 11, 20 and
    // the end mark. The clusters may be in any order but must not repeat, as a later link would
    // overwrite the earlier one.
    for (size_t i = 0; i < clusters.size(); ++i)
      SetFat(clusters[i], i + 1 < clusters.size() ? clusters[i + 1] : EndOfChain());
  }
  uint32_t EndOfChain() const { return m_bits == 12 ? 0xFFF : m_bits == 16 ? 0xFFFF : 0x0FFFFFFF; }

  // The root directory entry Index.
  size_t Entry(size_t index) const {
    // There is room for 16 entries in either case: one root sector on FAT12/16, or the one cluster
    // of 512 bytes on FAT32.
    return (m_bits == 32 ? m_layout.ClusterArea : m_layout.RootOffset) + 32 * index;
  }
  // Name11 is the name as stored: 8 characters and 3 for the extension, padded with blanks and
  // without a dot. Size is not checked against the chain, so a test can let the two disagree.
  // FirstCluster 0 stands for no data.
  void AddFile(size_t index, const char* name11, uint32_t firstCluster, uint32_t size,
               uint8_t attributes = 0x20) {
    size_t at = Entry(index);
    std::memcpy(&Image[at], name11, 11);
    Image[at + 0x0B] = attributes;
    Put16(Image, at + 0x1A, firstCluster & 0xFFFF);
    if (m_bits == 32) Put16(Image, at + 0x14, firstCluster >> 16);
    Put32(Image, at + 0x1C, size);
  }

  Bytes Image;

 private:
  int m_bits;
  uint64_t m_firstData;
  Layout m_layout{};
};

// ---------------------------------------------------------------------------
// Whole volumes against The Sleuth Kit and mtools.

TEST(FatScannerVolume, FragmentedVolumesMatchSleuthKitAndMtools) {
  ScratchDir dir;
  for (int bits : {12, 16, 32}) {
    SCOPED_TRACE("FAT" + std::to_string(bits));
    std::string image = MakeFragmentedFatImage(dir, bits);
    ASSERT_FALSE(image.empty());
    VolumeScan scan(ReadImage(image));
    ASSERT_EQ(scan.Result, 1);
    EXPECT_EQ(scan.Data().FileSystemKind, bits);
    EXPECT_EQ(scan.Data().BytesPerCluster, 512u);
    // The reported range ends with the highest cluster number and starts at 2, so a last cluster
    // of 101 means 100 clusters.
    EXPECT_EQ(scan.Data().TotalClusters,
              FsstatNumber(image, R"(Total Cluster Range: 2 - (\d+))") - 1);
    EXPECT_TRUE(HasMessage(LevelNotice, L"This is a FAT" + std::to_wstring(bits) + L" disk."));

    std::map<std::wstring, Item*> items = ItemsByPath(scan.Data().ItemTree);
    std::map<std::wstring, FlsEntry> fls = FlsTree(image);
    // The equal counts, together with the look-up of every listed path below, show that the
    // scanner neither misses an entry nor adds one.
    ASSERT_EQ(items.size(), fls.size());
    std::vector<std::wstring> paths;
    uint64_t directories = 0;
    uint64_t fragmented = 0;
    uint64_t clusters = 0;
    for (const auto& [path, entry] : fls) {
      ASSERT_EQ(items.count(path), 1u) << Narrow(path);
      EXPECT_EQ(items[path]->Directory, entry.Directory ? 1 : 0);
      paths.push_back(path);
      // These sums are taken from the items themselves and are compared at the end with the totals
      // the scanner kept while it walked.
      directories += entry.Directory;
      fragmented += FragmentCount(items[path]) > 1;
      clusters += items[path]->Clusters;
    }
    // Every chain as mtools follows it.
    std::map<std::wstring, std::vector<uint64_t>> chains = MshowfatLcns(image, paths);
    for (const std::wstring& path : paths)
      EXPECT_EQ(ItemLcns(items[path]), chains[path]) << Narrow(path);
    // The fragmented file and directory as The Sleuth Kit reads them.
    uint64_t clusterArea = FsstatNumber(image, R"(Cluster Area: (\d+) - )");
    // The last argument is 1 because clusters of 512 bytes, checked above, hold one sector each.
    for (const wchar_t* path : {L"BIG.BIN", L"DIRA", L"A long file name.txt"})
      EXPECT_EQ(ItemLcns(items[path]), IstatLcns(image, fls[path].Inode, clusterArea, 1));

    Item* big = items[L"BIG.BIN"];
    // 300 full clusters and 100 bytes more need a 301st cluster, which the next line expects.
    EXPECT_EQ(big->Bytes, 300u * 512 + 100);
    EXPECT_EQ(big->Clusters, 301u);
    EXPECT_GT(FragmentCount(big), 50);
    EXPECT_GT(FragmentCount(items[L"DIRB"]), 1);
    EXPECT_EQ(scan.Data().FileCount, items.size() - directories);  // folders apart
    EXPECT_EQ(scan.Data().DirectoryCount, directories);
    EXPECT_EQ(scan.Data().FragmentedItemCount, fragmented);
    EXPECT_EQ(scan.Data().TotalItemClusters, clusters);
  }
}

// The FAT type follows from the number of clusters alone, whatever the
// boot sector's type text says; the FAT is read for clusters 0 to count + 1
// in whole sectors, and its entries are decoded with the type's width.
TEST(FatScannerVolume, TypeIsDecidedByTheClusterCountAlone) {
  struct Case {
    uint64_t Clusters;
    int Bits;
    const char* TypeText;
    uint32_t FatReadBytes;
  };
  // The counts lie on both sides of the two limits: FAT12 ends at 4084 clusters and FAT16 at
  // 65524. Each type text names another type than the one expected.
  const Case cases[] = {
      {4084, 12, "FAT16   ", 6144},
      {4085, 16, "FAT12   ", 8192},
      {65524, 16, "FAT32   ", 131072},
      {65525, 32, "FAT16   ", 262144},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Clusters);
    SyntheticVolume volume(c.Clusters, c.Bits, c.TypeText, 21);
    // Cluster 21 is the last one that the volume materialises. The five clusters have 2560 bytes,
    // enough for the 2500 of the file.
    volume.Chain({10, 11, 12, 20, 21});
    volume.AddFile(0, "DATA    BIN", 10, 2500);
    VolumeScan scan(volume.Image);
    ASSERT_EQ(scan.Result, 1);
    EXPECT_EQ(scan.Data().FileSystemKind, c.Bits);
    EXPECT_EQ(scan.Data().TotalClusters, c.Clusters);
    EXPECT_TRUE(HasMessage(LevelNotice, L"This is a FAT" + std::to_wstring(c.Bits) + L" disk."));
    EXPECT_TRUE(HasMessage(LevelWarning, L"  CountofClusters: " + std::to_wstring(c.Clusters)));
    EXPECT_TRUE(HasMessage(LevelWarning, L"Reading FAT, " + std::to_wstring(c.FatReadBytes) +
                                             L" bytes at offset=512"));
    std::map<std::wstring, Item*> items = ItemsByPath(scan.Data().ItemTree);
    ASSERT_EQ(items.size(), 1u);
    // The second number is the VCN after the fragment, not its length. Clusters 10 to 12 are the
    // LCNs 8 to 10 and end at VCN 3; clusters 20 and 21 start at LCN 18 and end at VCN 5.
    EXPECT_EQ(Fragments(items[L"DATA.BIN"]), (FragmentList{{8, 3}, {18, 5}}));
    EXPECT_EQ(items[L"DATA.BIN"]->Clusters, 5u);
  }
}

// Chains of a FAT12 volume of 100 clusters: the odd and even entry rule, runs
// of consecutive clusters, and chains that end early or never. A chain that
// loops ends at the first cluster it would visit again.
TEST(FatScannerChain, ChainsBecomeFragments) {
  struct Case {
    const char* Name;
    std::vector<std::pair<uint32_t, uint32_t>> Links;  // cluster -> FAT entry
    uint32_t FirstCluster;
    FragmentList Expected;
    uint64_t Clusters;
    bool Loop;
  };
  // With 100 clusters the valid numbers are 2 to 101, so 101 is the last cluster and 102 the first
  // number beyond the volume. In the case with odd and even entries the clusters 3, 4, 7, 5 become
  // the LCNs 1 and 2, then 5, then 3.
  const Case cases[] = {
      {"two runs",
       {{10, 11}, {11, 12}, {12, 20}, {20, 21}, {21, 0xFFF}},
       10,
       {{8, 3}, {18, 5}},
       5,
       false},
      {"odd and even entries",
       {{3, 4}, {4, 7}, {7, 5}, {5, 0xFF8}},
       3,
       {{1, 2}, {5, 3}, {3, 4}},
       4,
       false},
      {"single cluster", {{2, 0xFFF}}, 2, {{0, 1}}, 1, false},
      {"last cluster of the volume", {{100, 101}, {101, 0xFFF}}, 100, {{98, 2}}, 2, false},
      {"ends at a free entry", {{30, 31}, {31, 0}}, 30, {{28, 2}}, 2, false},
      {"ends beyond the volume", {{30, 31}, {31, 102}}, 30, {{28, 2}}, 2, false},
      {"starts beyond the volume", {}, 500, {}, 0, false},
      {"empty file", {}, 0, {}, 0, false},
      {"loops", {{40, 41}, {41, 40}}, 40, {{38, 2}}, 2, true},
      {"loops onto itself", {{50, 50}}, 50, {{48, 1}}, 1, true},
      {"runs into a loop",
       {{60, 61}, {61, 70}, {70, 71}, {71, 72}, {72, 70}},
       60,
       {{58, 2}, {68, 5}},
       5,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    SyntheticVolume volume(100, 12, "FAT12   ", 101);
    for (const auto& [cluster, value] : c.Links) volume.SetFat(cluster, value);
    // The size is 1000 in every case while the expected clusters range from 0 to 5: the count has
    // to come from the chain and not from the size.
    volume.AddFile(0, "FILE       ", c.FirstCluster, 1000);
    VolumeScan scan(volume.Image);
    ASSERT_EQ(scan.Result, 1);
    std::map<std::wstring, Item*> items = ItemsByPath(scan.Data().ItemTree);
    ASSERT_EQ(items.count(L"FILE"), 1u);
    const Item* file = items[L"FILE"];
    EXPECT_EQ(file->Clusters, c.Clusters);
    EXPECT_EQ(Fragments(file), c.Expected);
    // Compares both ways, so a chain that merely ends early must not be reported as a loop.
    EXPECT_EQ(HasMessage(LevelWarning,
                         L"Infinite loop in FAT detected, perhaps the disk is corrupted."),
              c.Loop);
  }
}

// ---------------------------------------------------------------------------
// Names.

// A FAT16 volume with names of every kind; the two long-name entries and
// the 8.3 entry of "zz the last file here" are the last ones of the root
// directory.
struct NamedVolume {
  ScratchDir Dir;
  std::string Image;
  Bytes Original;
  Layout Where{};

  // The order of the copies matters. The file starting with "zz" comes last, so its entries are
  // followed by free ones and a patch can move them on by one place without overwriting another
  // file.
  NamedVolume() {
    Image = MakeFatImage(Dir, "names.img", 16, 4096, 1);
    std::string local = Dir.File("content.txt");
    WriteFile(local, "content\n");
    std::string empty = Dir.File("empty");
    WriteFile(empty, "");
    for (const char* name : {"/A long file name.txt", "/Thirteen char", "/fourteen chars",
                             "/a long name that takes five long-name entries, really.txt",
                             "/README", "/A.B", "/Mixed.Txt"})
      EXPECT_TRUE(McopyIn(Image, local, name)) << name;
    EXPECT_TRUE(McopyIn(Image, empty, "/EMPTY.DAT"));
    EXPECT_TRUE(Mmd(Image, "/SUB"));
    EXPECT_TRUE(McopyIn(Image, local, "/SUB/INNER.TXT"));
    EXPECT_TRUE(McopyIn(Image, local, "/zz the last file here"));
    Original = ReadImage(Image);
    Where = LayoutOf(Original, 16);
  }
  size_t Entry(const Bytes& image, const std::string& prefix) const {
    return FindEntry(image, Where.RootOffset, prefix);
  }
  // Gives the zero-based position in the root directory, which is the number the scanner puts
  // before its messages about an entry.
  uint32_t EntryNumber(size_t entry) const {
    return static_cast<uint32_t>((entry - Where.RootOffset) / 32);
  }
};

TEST(FatScannerNames, ShortAndLongNames) {
  NamedVolume volume;
  ASSERT_FALSE(volume.Image.empty());
  VolumeScan scan(volume.Original);
  ASSERT_EQ(scan.Result, 1);
  std::map<std::wstring, Item*> items = ItemsByPath(scan.Data().ItemTree);
  struct Expected {
    const wchar_t* Path;
    const wchar_t* Short;
    bool Shared;  // ShortFilename is the very pointer of LongFilename
  };
  // A long-name entry holds 13 characters. A name of exactly 13 fills one entry without a
  // terminator, 14 characters need a second entry, and the name of 57 characters needs five.
  const Expected expected[] = {
      {L"A long file name.txt", L"ALONGF~1.TXT", false},
      {L"Thirteen char", L"THIRTE~1", false},    // one part, no terminator
      {L"fourteen chars", L"FOURTE~1", false},   // two parts
      {L"a long name that takes five long-name entries, really.txt", L"ALONGN~1.TXT", false},
      {L"README", L"README", true},              // no extension, no dot
      {L"A.B", L"A.B", true},
      {L"Mixed.Txt", L"Mixed.Txt", true},        // equal to MIXED.TXT but for the case
      {L"EMPTY.DAT", L"EMPTY.DAT", true},
      {L"SUB", L"SUB", true},
      {L"SUB/INNER.TXT", L"INNER.TXT", true},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(Narrow(e.Path));
    ASSERT_EQ(items.count(e.Path), 1u);
    const Item* item = items[e.Path];
    EXPECT_STREQ(item->ShortFilename, e.Short);
    // Compares the pointers and not the text: an item with a single name has to use one string for
    // both fields.
    EXPECT_EQ(item->ShortFilename == item->LongFilename, e.Shared);
  }
  EXPECT_EQ(items.size(), std::size(expected) + 1);  // and "zz the last file here"
  EXPECT_EQ(items[L"SUB/INNER.TXT"]->ParentDirectory, items[L"SUB"]);
  // The root directory itself is not an item, so whatever lies directly in it has no parent.
  EXPECT_EQ(items[L"SUB"]->ParentDirectory, nullptr);
  // The label, "." and ".." are reported but make no item.
  EXPECT_TRUE(HasMessage(LevelTrace, L"0.\t'KORVANE' (volume ID)"));
  EXPECT_TRUE(HasMessage(LevelTrace, L"0.\t'.'"));
  EXPECT_TRUE(HasMessage(LevelTrace, L"1.\t'..'"));
  EXPECT_TRUE(HasMessage(LevelTrace, L"\tLong filename = 'fourteen chars'"));
  // An empty file is an item without clusters.
  const Item* empty = items[L"EMPTY.DAT"];
  EXPECT_EQ(empty->Fragments, nullptr);
  EXPECT_EQ(empty->Clusters, 0u);
  EXPECT_EQ(empty->Bytes, 0u);
  EXPECT_EQ(items[L"README"]->Bytes, 8u);
  EXPECT_EQ(items[L"SUB"]->Directory, 1);
}

// A short name stored in upper case with the lower-case flags shows as
// Windows and Linux show it, in the item's names and as fls lists it; a
// mixed case needs a long name, and an upper-case name has no flags.
TEST(FatScannerNames, LowerCaseFlagsOfShortNames) {
  ScratchDir dir;
  const std::string image = MakeLowerCaseNamesImage(dir);
  ASSERT_FALSE(image.empty());
  const Bytes bytes = ReadImage(image);
  const Layout where = LayoutOf(bytes, 12);
  // What mtools stored: upper-case bytes and the flags.
  EXPECT_EQ(bytes[FindEntry(bytes, where.RootOffset, "README  TXT") + 12], 0x18);
  // The prefix is padded to the full 11 characters so that only the name X itself matches and not
  // a longer name starting with X. Flag 0x08 is for the base name and 0x10 for the extension; 0x18
  // is both.
  EXPECT_EQ(bytes[FindEntry(bytes, where.RootOffset, "X          ") + 12], 0x08);
  EXPECT_EQ(bytes[FindEntry(bytes, where.RootOffset, "UP      TXT") + 12], 0x00);

  VolumeScan scan(bytes);
  ASSERT_EQ(scan.Result, 1);
  std::map<std::wstring, Item*> items = ItemsByPath(scan.Data().ItemTree);
  struct Expected {
    const wchar_t* Path;
    const wchar_t* Short;
  };
  const Expected expected[] = {
      {L"x", L"x"},
      {L"deep", L"deep"},
      {L"readme.txt", L"readme.txt"},
      {L"x/mixed.TXT", L"mixed.TXT"},  // the base name's flag only
      {L"x/LOWER.txt", L"LOWER.txt"},  // the extension's flag only
      {L"deep/notes", L"notes"},
      {L"Notes.txt", L"Notes.txt"},  // NOTES.TXT but for the case: one name
      {L"UP.TXT", L"UP.TXT"},
  };
  ASSERT_EQ(items.size(), std::size(expected));
  for (const Expected& e : expected) {
    SCOPED_TRACE(Narrow(e.Path));
    ASSERT_EQ(items.count(e.Path), 1u);
    EXPECT_STREQ(items[e.Path]->ShortFilename, e.Short);
    // A name changed by the flags must still be one string used twice, so the pointers are
    // compared here too.
    EXPECT_EQ(items[e.Path]->ShortFilename, items[e.Path]->LongFilename);
  }
  EXPECT_TRUE(HasMessage(LevelTrace, L"3.\t'readme.txt'"));
  std::map<std::wstring, FlsEntry> fls = FlsTree(image);
  for (const auto& [path, entry] : fls) EXPECT_EQ(items.count(path), 1u) << Narrow(path);
  EXPECT_EQ(fls.size(), items.size());
}

// Long-name sequences that are patched: the 8.3 name alone survives a
// checksum mismatch or a broken sequence; deleted entries do not break one.
TEST(FatScannerNames, PatchedLongNameSequences) {
  NamedVolume volume;
  ASSERT_FALSE(volume.Image.empty());
  using Patch = std::function<void(Bytes&, const NamedVolume&)>;
  // Inserts a deleted entry before entry At of the last sequence of the
  // root directory, moving the entries from At on by one place.
  auto insertDeleted = [](size_t back) {
    return [back](Bytes& image, const NamedVolume& v) {
      // The parts of a long name are stored last part first, directly before the 8.3 entry. A Back
      // of 0 therefore opens the gap before the 8.3 entry, and 1 opens it between part 2 and part
      // 1.
      size_t last = v.Entry(image, "ZZTHEL~1");
      size_t at = last - 32 * back;
      // Moves Back + 1 entries, the 8.3 entry included, by 32 bytes. The ranges overlap, which
      // rules out memcpy. The old first entry is left in the gap and becomes the deleted one
      // through its first byte.
      std::memmove(&image[at + 32], &image[at], last + 32 - at);
      image[at] = 0xE5;
    };
  };
  struct Case {
    const char* Name;
    Patch Apply;
    const wchar_t* Path;
    const wchar_t* Long;
    const wchar_t* Short;
    bool OutOfSync;
  };
  // The checksum in the long-name parts is taken over the 11 bytes of the 8.3 name. Changing ~1 to
  // ~9 breaks it, while changing the characters of a part does not. Only the checksum mismatch is
  // expected to be reported as out of sync.
  const Case cases[] = {
      {"deleted entry before the 8.3 entry", insertDeleted(0), L"zz the last file here",
       L"zz the last file here", L"ZZTHEL~1", false},
      {"deleted entry between two parts", insertDeleted(1), L"zz the last file here",
       L"zz the last file here", L"ZZTHEL~1", false},
      {"8.3 name changed: bad checksum",
       [](Bytes& image, const NamedVolume& v) { image[v.Entry(image, "FOURTE~1") + 7] = '9'; },
       L"FOURTE~9", L"FOURTE~9", L"FOURTE~9", true},
      {"part number out of order",
       [](Bytes& image, const NamedVolume& v) { image[v.Entry(image, "FOURTE~1") - 32] = 3; },
       L"FOURTE~1", L"FOURTE~1", L"FOURTE~1", false},
      {"surrogate pair",
       [](Bytes& image, const NamedVolume& v) {
         // Part 1 stands directly before the 8.3 entry and its characters start at byte 1. The two
         // units replace "A" and the blank, and together they encode U+1F600.
         size_t part1 = v.Entry(image, "ALONGF~1") - 32;
         Put16(image, part1 + 1, 0xD83D);
         Put16(image, part1 + 3, 0xDE00);
       },
       L"\U0001F600long file name.txt", L"\U0001F600long file name.txt", L"ALONGF~1.TXT", false},
      {"name starting with byte E5",
       [](Bytes& image, const NamedVolume& v) { image[v.Entry(image, "README")] = 0x05; },
       L"\u00E5EADME", L"\u00E5EADME", L"\u00E5EADME", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case patches a fresh copy, as the patches look for names that an earlier patch would
    // have changed.
    Bytes image = volume.Original;
    c.Apply(image, volume);
    VolumeScan scan(image);
    ASSERT_EQ(scan.Result, 1);
    std::map<std::wstring, Item*> items = ItemsByPath(scan.Data().ItemTree);
    ASSERT_EQ(items.count(c.Path), 1u);
    EXPECT_STREQ(items[c.Path]->LongFilename, c.Long);
    EXPECT_STREQ(items[c.Path]->ShortFilename, c.Short);
    // No patch may lose or add an item: a broken long name falls back to the 8.3 name, and the
    // deleted entry makes no item.
    EXPECT_EQ(items.size(), 11u);
    // The search leaves out the digit after the tilde because one of the patches changes it.
    uint32_t number = volume.EntryNumber(volume.Entry(image, "FOURTE~"));
    EXPECT_EQ(HasMessage(LevelNotice, std::to_wstring(number) +
                                          L".\tError: long filename is out of sync"),
              c.OutOfSync);
  }
}

// ---------------------------------------------------------------------------
// Corrupt chains and directory links on a real volume: the scan ends, says
// why, and keeps everything else.

TEST(FatScannerChain, LoopsAndCyclesEnd) {
  ScratchDir dir;
  std::string path = MakeFatImage(dir, "loops.img", 16, 4096, 1);
  ASSERT_FALSE(path.empty());
  std::string local = dir.File("data");
  WriteFile(local, PatternContent(7, 1500));  // three clusters
  ASSERT_TRUE(McopyIn(path, local, "/LOOP.BIN"));
  ASSERT_TRUE(Mmd(path, "/SUB"));
  ASSERT_TRUE(Mmd(path, "/SUB/DEEP"));
  ASSERT_TRUE(McopyIn(path, local, "/SUB/DEEP/LEAF.BIN"));
  ASSERT_TRUE(McopyIn(path, local, "/KEEP.BIN"));
  const Bytes original = ReadImage(path);
  const Layout where = LayoutOf(original, 16);
  // Looks in the root directory only. An entry of a subdirectory has to be searched from that
  // directory's first cluster, as the last case does for DEEP.
  auto cluster = [&](const Bytes& image, const char* name) {
    return FirstCluster(image, FindEntry(image, where.RootOffset, name));
  };
  using Patch = std::function<void(Bytes&)>;
  struct Case {
    const char* Name;
    Patch Apply;
    const wchar_t* Message;
    std::vector<std::wstring> Present;
    std::vector<std::wstring> Absent;
  };
  const Case cases[] = {
      {"file chain back to its start",
       [&](Bytes& image) {
         uint32_t first = cluster(image, "LOOP");
         // The file is the first one copied to an empty volume, so its three clusters are taken to
         // be consecutive and first + 2 is the last. The unpatched scan at the end confirms the
         // count of three.
         SetFatEntry(image, where, first + 2, first);
       },
       L"Infinite loop in FAT detected, perhaps the disk is corrupted.",
       {L"LOOP.BIN", L"SUB/DEEP/LEAF.BIN", L"KEEP.BIN"}, {}},
      {"directory chain onto itself",
       [&](Bytes& image) {
         uint32_t sub = cluster(image, "SUB");
         // SUB keeps its item, as its entry in the root directory is intact, but nothing below it
         // is expected once its chain loops.
         SetFatEntry(image, where, sub, sub);
       },
       L"Infinite loop in FAT detected, perhaps the disk is corrupted.",
       {L"SUB", L"KEEP.BIN"}, {L"SUB/DEEP"}},
      {"subdirectory pointing at its parent",
       [&](Bytes& image) {
         uint32_t sub = cluster(image, "SUB");
         size_t deep = FindEntry(image, where.Cluster(sub), "DEEP");
         // DEEP now starts at the cluster of SUB. Following it would find DEEP again inside itself
         // without end, so it stays an item whose content is not read a second time.
         Put16(image, deep + 0x1A, sub);
       },
       L"was read before, not read again.", {L"SUB", L"SUB/DEEP", L"KEEP.BIN"},
       {L"SUB/DEEP/LEAF.BIN", L"SUB/DEEP/DEEP"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Bytes image = original;
    c.Apply(image);
    VolumeScan scan(image);
    ASSERT_EQ(scan.Result, 1);
    EXPECT_TRUE(HasMessageContaining(c.Message));
    std::map<std::wstring, Item*> items = ItemsByPath(scan.Data().ItemTree);
    for (const std::wstring& present : c.Present) EXPECT_EQ(items.count(present), 1u);
    for (const std::wstring& absent : c.Absent) EXPECT_EQ(items.count(absent), 0u);
  }
  // Unpatched, the file has its three clusters.
  VolumeScan scan(original);
  // The map is a temporary, but the pointer taken from it refers to an item of the scan, which is
  // still alive. A missing path gives a null pointer, which the next line catches.
  const Item* loop = ItemsByPath(scan.Data().ItemTree)[L"LOOP.BIN"];
  ASSERT_NE(loop, nullptr);
  EXPECT_EQ(loop->Clusters, 3u);
}

// Each directory cluster belongs to one directory: a directory whose chain
// runs into a cluster of a directory read before is read up to there.
TEST(FatScannerChain, EachDirectoryClusterIsReadOnce) {
  ScratchDir dir;
  std::string path = MakeFatImage(dir, "shared.img", 16, 4096, 1);
  ASSERT_FALSE(path.empty());
  std::string local = dir.File("data");
  WriteFile(local, "data\n");
  // 20 files and "." and ".." take two clusters of 16 entries.
  for (const char* sub : {"/SUB1", "/SUB2"}) {
    ASSERT_TRUE(Mmd(path, sub));
    // The names fit 8.3 in upper case, so each file takes a single entry and the number of entries
    // per directory can be relied on.
    std::string command = "mcopy -i " + ShellQuote(path);
    for (int i = 0; i < 20; ++i) {
      std::string name = dir.File("F" + std::to_string(10 + i) + ".TXT");
      WriteFile(name, "data\n");
      command += " " + ShellQuote(name);
    }
    ASSERT_EQ(RunCommand(command + " ::" + sub + "/"), 0);
  }
  Bytes image = ReadImage(path);
  const Layout where = LayoutOf(image, 16);
  uint32_t sub1 = FirstCluster(image, FindEntry(image, where.RootOffset, "SUB1"));
  uint32_t sub2 = FirstCluster(image, FindEntry(image, where.RootOffset, "SUB2"));
  // The FAT entry of a cluster is the number of the next one, so this is the second cluster of
  // SUB1. The two checks below make sure that it is a real link and not a free entry or an end
  // mark.
  uint32_t sub1Second = Le16(image, where.FatOffset + 2 * sub1);
  ASSERT_GE(sub1Second, 2u);
  ASSERT_LT(sub1Second, 0xFFF8u);
  // SUB2 now continues in the second cluster of SUB1, and its own second cluster is no longer
  // linked. SUB1 comes first in the root directory, so SUB2 is the one that is cut short.
  SetFatEntry(image, where, sub2, sub1Second);
  VolumeScan scan(image);
  ASSERT_EQ(scan.Result, 1);
  EXPECT_TRUE(HasMessage(LevelWarning,
                         L"Directory cluster " + std::to_wstring(sub1Second) +
                             L" belongs to a directory read before, the rest of the directory "
                             L"at cluster " +
                             std::to_wstring(sub2) + L" is not read."));
  std::map<std::wstring, Item*> items = ItemsByPath(scan.Data().ItemTree);
  size_t inSub1 = 0, inSub2 = 0;
  for (const auto& [name, item] : items) {
    // rfind with position 0 can match only at the start, which makes it a test for the prefix.
    inSub1 += name.rfind(L"SUB1/", 0) == 0;
    inSub2 += name.rfind(L"SUB2/", 0) == 0;
  }
  EXPECT_EQ(inSub1, 20u);
  EXPECT_EQ(inSub2, 14u);  // the first cluster's entries after "." and ".."
  // The two directories themselves, all 20 files of SUB1 and the 14 that SUB2 has left.
  EXPECT_EQ(items.size(), 2u + 20 + 14);
}

// A file whose entry says it is a directory holds no "." and ".." entries:
// its bytes are not taken for directory entries, so its random content adds
// no items, while the file keeps its clusters and the rest is found.
TEST(FatScannerVolume, AFileFlaggedAsADirectoryIsNotReadAsOne) {
  for (uint64_t seed : {1, 2, 3}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    ScratchDir dir;
    std::string path = MakeFileFlaggedAsDirectoryImage(dir, seed);
    ASSERT_FALSE(path.empty());
    VolumeScan scan(ReadImage(path));
    ASSERT_EQ(scan.Result, 1);
    EXPECT_TRUE(HasMessage(LevelWarning,
                           L"'RAND.BIN' is flagged as a directory but does not begin with '.' and "
                           L"'..' entries, its content is not read as a directory."));
    std::map<std::wstring, Item*> items = ItemsByPath(scan.Data().ItemTree);
    std::vector<std::wstring> paths;
    for (const auto& [name, item] : items) paths.push_back(name);
    // The paths come from a map and are therefore sorted, which is why the expected list is in
    // this order and not in the order on the volume.
    EXPECT_EQ(paths, (std::vector<std::wstring>{L"HELLO.TXT", L"RAND.BIN", L"SUB", L"SUB/IN.TXT"}));
    EXPECT_EQ(items[L"RAND.BIN"]->Clusters, 45u);  // 90 KiB in clusters of 2 KiB
    EXPECT_EQ(items[L"RAND.BIN"]->Directory, 1);
  }
}

// Directories nested deeper than the walk goes are reported, not read.
TEST(FatScannerChain, NestingIsBounded) {
  // A FAT12 volume whose directory at cluster n (n = 2 ... 301) holds, after
  // its "." and ".." entries, one subdirectory at cluster n + 1.
  constexpr uint32_t Depth = 300;
  // The innermost directory links to cluster 302, so that cluster is materialised too, although it
  // stays empty.
  SyntheticVolume volume(400, 12, "FAT12   ", Depth + 2);
  volume.AddFile(0, "D          ", 2, 0, 0x10);
  for (uint32_t n = 2; n < Depth + 2; ++n) {
    volume.SetFat(n, 0xFFF);
    // The root directory is one sector, so cluster 2 lies 512 bytes after the first root entry.
    size_t at = (volume.Entry(0) + 512) + (n - 2) * 512;
    // Every directory needs genuine "." and ".." entries, or its content would not be read and the
    // walk would end before it met the limit. The parent of the first one is the root directory,
    // which is written as cluster 0.
    const std::pair<const char*, uint32_t> entries[] = {
        {".          ", n}, {"..         ", n == 2 ? 0 : n - 1}, {"D          ", n + 1}};
    for (const auto& [name, cluster] : entries) {
      std::memcpy(&volume.Image[at], name, 11);
      volume.Image[at + 0x0B] = 0x10;
      Put16(volume.Image, at + 0x1A, cluster);
      at += 32;
    }
  }
  VolumeScan scan(volume.Image);
  ASSERT_EQ(scan.Result, 1);
  // One more than the limit, because the subdirectory that is no longer read has already been
  // found and counted in its parent.
  EXPECT_EQ(scan.Data().DirectoryCount, FatMaxDirectoryDepth + 1);
  EXPECT_TRUE(HasMessage(LevelWarning,
                         L"Directory nesting deeper than 256 levels, subdirectory not read."));
}

// ---------------------------------------------------------------------------
// Boot sectors and the reads before the walk.

TEST(FatScannerBoot, CorruptOrForeignVolumesAreDeclined) {
  ScratchDir dir;
  std::string fat12 = MakeFatImage(dir, "boot12.img", 12, 1024, 1);
  std::string fat32 = MakeFatImage(dir, "boot32.img", 32, 34 * 1024, 1);
  ASSERT_FALSE(fat12.empty());
  ASSERT_FALSE(fat32.empty());
  const Bytes image12 = ReadImage(fat12);
  const Bytes image32 = ReadImage(fat32);
  const Layout where = LayoutOf(image12, 12);
  using Patch = std::function<void(Bytes&)>;
  struct Case {
    const char* Name;
    const Bytes* Base;
    Patch Apply;
    int32_t Result;
    int32_t Kind;          // FileSystemKind afterwards
    std::wstring Message;  // level 2; empty: no error at all
    bool EndOfFile;        // the message ends with the text of HandleEof
  };
  const std::wstring notFat = L"This is not a FAT disk ";
  // Kind shows how far the scan came. It is 0 when the boot sector is refused, and 12 or 32 when
  // the type was settled but a later read failed. The FAT32 volume with root cluster 1, below the
  // first valid number 2, still counts as scanned, without items or errors.
  const Case cases[] = {
      {"bad signature", &image12, [](Bytes& b) { b[0x1FE] = 0x56; }, 0, 0,
       notFat + L"(different cookie).", false},
      {"no jump", &image12, [](Bytes& b) { b[0] = 0; }, 0, 0, notFat + L"(different cookie).",
       false},
      {"short jump without NOP", &image12, [](Bytes& b) { b[2] = 0; }, 0, 0,
       notFat + L"(different cookie).", false},
      {"near jump", &image12, [](Bytes& b) { b[0] = 0xE9; }, 1, 12, L"", false},
      {"zero BytesPerSector", &image12, [](Bytes& b) { Put16(b, 0x0B, 0); }, 0, 0,
       notFat + L"(BytesPerSector is zero).", false},
      {"zero SectorsPerCluster", &image12, [](Bytes& b) { b[0x0D] = 0; }, 0, 0,
       notFat + L"(SectorsPerCluster is zero).", false},
      {"empty image", &image12, [](Bytes& b) { b.clear(); }, 0, 0,
       L"Error while reading bootblock: ", true},
      {"image shorter than a sector", &image12, [](Bytes& b) { b.resize(100); }, 0, 0,
       L"Error while reading bootblock: ", true},
      {"image ends after the boot sector", &image12, [](Bytes& b) { b.resize(512); }, 0, 12,
       L"Error: ", true},
      {"more sectors claimed than the image holds", &image12,
       [](Bytes& b) {
         // The 16-bit sector count has to be zero for the 32-bit one to be used. The larger count
         // then turns the small image into FAT32, whose reads run past its end.
         Put16(b, 0x13, 0);
         Put32(b, 0x20, 0x00100000);
       },
       0, 32, L"Error: ", true},
      {"data area beyond the last sector", &image12, [](Bytes& b) { Put16(b, 0x13, 5); }, 0, 0,
       notFat + L"(FirstDataSector is beyond TotalSectors).", false},
      {"more clusters than FAT32 can number", &image12,
       [](Bytes& b) {
         // FAT32 uses 28 bits of an entry as the cluster number, so about four thousand million
         // clusters cannot be addressed.
         Put16(b, 0x13, 0);
         Put32(b, 0x20, 0xFFFFFFFF);
       },
       0, 0, notFat + L"(CountofClusters is too big).", false},
      {"root directory beyond the clusters", &image12,
       [&](Bytes& b) { Put16(b, 0x13, static_cast<uint32_t>(where.ClusterArea / 512 + 1)); }, 0,
       12,
       L"Trying to access " + std::to_wstring(where.RootOffset) +
           L", but the last sector is at 1024",
       false},
      {"FAT32 root cluster out of range", &image32, [](Bytes& b) { Put32(b, 0x2C, 1); }, 1, 32,
       L"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Bytes image = *c.Base;
    c.Apply(image);
    VolumeScan scan(image);
    EXPECT_EQ(scan.Result, c.Result);
    EXPECT_EQ(scan.Data().FileSystemKind, c.Kind);
    EXPECT_EQ(scan.Data().ItemTree, nullptr);
    // A read at or past the end of the image answers HandleEof.
    std::wstring message =
        c.Message + (c.EndOfFile ? ErrorString(&scan.Data(), WinError::HandleEof) : L"");
    if (message.empty()) {
      // An accepted volume must not produce any message with this word, whatever its level.
      EXPECT_FALSE(HasMessageContaining(L"Error"));
    } else {
      EXPECT_EQ(Recorded().LevelOf(message), LevelWarning);
    }
  }
}

TEST(FatScannerBoot, BootSectorIsReported) {
  SyntheticVolume volume(100, 12, "FAT12   ");
  std::memcpy(&volume.Image[0x2B], "MY LABEL   ", 11);
  // The byte is expected back as the character with the same code, U+00C9.
  volume.Image[0x03] = 0xC9;  // an 8-bit character in the OEM name
  VolumeScan scan(volume.Image);
  ASSERT_EQ(scan.Result, 1);
  std::vector<std::wstring> lines;
  // Collects the messages in the order they came and leaves out the other levels, so the
  // comparison below also fails on a changed order or an additional line.
  for (const auto& [level, text] : Recorded().Messages)
    if (level == LevelWarning) lines.push_back(text);
  // 100 clusters need 154 bytes of FAT, hence one sector. With the boot sector and the root
  // directory the data starts at sector 3, which gives 103 sectors in all. Fields the synthetic
  // volume does not set are reported as 0.
  const std::vector<std::wstring> expected = {
      L"  OEMName: \u00C9YNTHET ", L"  BytesPerSector: 512", L"  TotalSectors: 103",
      L"  SectorsPerCluster: 1", L"  RootDirSectors: 1", L"  FATSz: 1",
      L"  FirstDataSector: 3", L"  DataSec: 100", L"  CountofClusters: 100",
      L"  ReservedSectors: 1", L"  NumberFATs: 1", L"  RootEntriesCount: 16",
      L"  MediaType: F8", L"  SectorsPerTrack: 0", L"  NumberOfHeads: 0",
      L"  HiddenSectors: 0", L"  BS_DrvNum: 0", L"  BS_BootSig: 0", L"  BS_VolID: 0",
      L"  VolLab: MY LABEL   ", L"  FilSysType: FAT12   ",
      L"Reading FAT, 512 bytes at offset=512"};
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(scan.Data().BytesPerCluster, 512u);
}

// A stop request ends the walk before its first entry; the volume still
// counts as scanned.
TEST(FatScannerVolume, StopRequestEndsTheWalk) {
  SyntheticVolume volume(100, 12, "FAT12   ", 3);
  // The file is intact and would become an item in a normal scan, so an empty tree can only come
  // from the stop request.
  volume.Chain({3});
  volume.AddFile(0, "FILE       ", 3, 10);
  VolumeScan scan(volume.Image, 0, true);
  EXPECT_EQ(scan.Result, 1);
  EXPECT_EQ(scan.Data().ItemTree, nullptr);
  EXPECT_EQ(scan.Data().FileSystemKind, 12);
}

// ---------------------------------------------------------------------------
// Time stamps.

constexpr uint64_t UnitsPerSecond = 10000000;
// These are 134774 days of 86400 seconds.
constexpr uint64_t SecondsFrom1601To1970 = 11644473600;

// Computes the expected file time with the calendar of the standard library, apart from the
// conversion under test. The parts must form a real date, as they are not checked.
uint64_t FileTime(int year, unsigned month, unsigned day, int hour = 0, int minute = 0,
                  int second = 0) {
  using namespace std::chrono;
  auto days = sys_days(std::chrono::year(year) / month / day).time_since_epoch().count();
  int64_t seconds = days * 86400LL + hour * 3600 + minute * 60 + second;
  return static_cast<uint64_t>(seconds + SecondsFrom1601To1970) * UnitsPerSecond;
}

// Seven bits of years since 1980, four of month and five of day: 2021-03-04 is 41 * 512 + 3 * 32 +
// 4 = 21092. Nothing is checked, so a test can build a month 13 or a day 0.
uint16_t DosDate(int year, int month, int day) {
  return static_cast<uint16_t>((year - 1980) << 9 | month << 5 | day);
}
// Seconds are stored in steps of two, so an odd second loses one. 05:06:08 is 5 * 2048 + 6 * 32 +
// 4 = 10436.
uint16_t DosTime(int hour, int minute, int second) {
  return static_cast<uint16_t>(hour << 11 | minute << 5 | second / 2);
}

TEST(FatScannerTime, EntryTimesAreLocalTimeConvertedToUtc) {
  constexpr uint64_t Minute = 60 * UnitsPerSecond;
  struct Case {
    const char* Name;
    int64_t UtcOffsetMinutes;
    uint16_t CreationDate, CreationTime;
    uint8_t TenMilliseconds;
    uint16_t WriteDate, WriteTime, AccessDate;
    uint64_t Creation, Change, Access;
  };
  // The offset is subtracted from local time. At 90 minutes, 02:00 becomes 00:30 and an access
  // date, which means midnight, falls on the day before at 22:30. At -300 minutes, 21:00 on 29
  // February becomes 02:00 on 1 March. The creation time adds up to 1.99 seconds in hundredths.
  // What cannot be converted gives 0.
  const Case cases[] = {
      {"UTC", 0, DosDate(2021, 3, 4), DosTime(5, 6, 8), 150, DosDate(2022, 12, 31),
       DosTime(23, 59, 58), DosDate(2023, 1, 15),
       FileTime(2021, 3, 4, 5, 6, 8) + 15 * UnitsPerSecond / 10,
       FileTime(2022, 12, 31, 23, 59, 58), FileTime(2023, 1, 15)},
      {"local time ahead of UTC", 90, DosDate(2021, 3, 4), DosTime(5, 6, 8), 0,
       DosDate(1980, 1, 1), DosTime(2, 0, 0), DosDate(2023, 1, 15),
       FileTime(2021, 3, 4, 5, 6, 8) - 90 * Minute, FileTime(1980, 1, 1, 0, 30),
       FileTime(2023, 1, 14, 22, 30)},
      {"local time behind UTC", -300, DosDate(2024, 2, 29), DosTime(21, 0, 0), 199,
       DosDate(2107, 12, 31), DosTime(23, 59, 58), DosDate(2024, 2, 29),
       FileTime(2024, 3, 1, 2) + 199 * UnitsPerSecond / 100,
       FileTime(2108, 1, 1, 4, 59, 58), FileTime(2024, 2, 29, 5)},
      {"dates and times that do not exist", 0, DosDate(2021, 13, 1), DosTime(5, 6, 8), 0,
       DosDate(2021, 1, 1), DosTime(24, 0, 0), 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    SyntheticVolume volume(100, 12, "FAT12   ");
    volume.AddFile(0, "STAMPED    ", 0, 0);
    size_t at = volume.Entry(0);
    volume.Image[at + 0x0D] = c.TenMilliseconds;
    Put16(volume.Image, at + 0x0E, c.CreationTime);
    Put16(volume.Image, at + 0x10, c.CreationDate);
    Put16(volume.Image, at + 0x12, c.AccessDate);
    Put16(volume.Image, at + 0x16, c.WriteTime);
    Put16(volume.Image, at + 0x18, c.WriteDate);
    VolumeScan scan(volume.Image, c.UtcOffsetMinutes);
    ASSERT_EQ(scan.Result, 1);
    const Item* item = ItemsByPath(scan.Data().ItemTree)[L"STAMPED"];
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->CreationTime, c.Creation);
    EXPECT_EQ(item->ChangeTime, c.Change);
    EXPECT_EQ(item->LastAccessTime, c.Access);
  }
}

TEST(FatScannerTime, DosDatesAndTimesThatDoNotExist) {
  struct Case {
    uint16_t Date;
    uint16_t Time;
    // Zero can serve as the mark for a failure because the earliest DOS date is in 1980, far above
    // file time 0.
    uint64_t Expected;  // 0: cannot be converted
  };
  // The wrong fields still fit their bits, so they must be refused by value: minute 60 fits in six
  // bits, and adding 1 to the time of 23:59:58 raises the seconds field from 29 to 30, which means
  // 60 seconds.
  const Case cases[] = {
      {DosDate(1980, 1, 1), 0, FileTime(1980, 1, 1)},
      {DosDate(2000, 2, 29), DosTime(12, 0, 0), FileTime(2000, 2, 29, 12)},
      {DosDate(2100, 2, 29), 0, 0},  // not a leap year
      {DosDate(2023, 2, 29), 0, 0},
      {DosDate(2023, 4, 31), 0, 0},
      {DosDate(2023, 4, 0), 0, 0},
      {DosDate(2023, 0, 1), 0, 0},
      {DosDate(2023, 4, 1), DosTime(23, 60, 0), 0},
      {DosDate(2023, 4, 1), static_cast<uint16_t>(DosTime(23, 59, 58) + 1), 0},  // 60 s
      {DosDate(2023, 4, 1), DosTime(23, 59, 58), FileTime(2023, 4, 1, 23, 59, 58)},
  };
  for (const Case& c : cases) {
    uint64_t converted = 0;
    bool ok = DosDateTimeToFileTime(c.Date, c.Time, converted);
    EXPECT_EQ(ok, c.Expected != 0) << c.Date << " " << c.Time;
    // The output is compared only after a success; nothing is expected of it when the conversion
    // fails.
    if (ok) {
      EXPECT_EQ(converted, c.Expected) << c.Date << " " << c.Time;
    }
  }
}

}  // namespace
