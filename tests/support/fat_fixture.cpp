/*
 * Makes small FAT volumes in plain files and inspects them, without mounting anything. The work is
 * done by command-line tools started through RunCommand, with mkfs.fat creating a volume, mtools
 * changing it and fsck.fat checking it. Image makers return the path, or "" once a step fails. A
 * fragmented volume depends on the order of its steps: fill it with one-cluster files, delete
 * every other one, then copy in a file too large for the holes. Everything lies in a ScratchDir,
 * which must outlive the images because its destructor deletes them.
 */
#include "tests/support/fat_fixture.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <sstream>

namespace {

// The FSInfo sector is sector 1, and its next-free-cluster field starts at byte 492.
constexpr uint64_t FsInfoHintOffset = 512 + 492;

// Sizes that give each FAT type a small volume with 512-byte clusters.
uint64_t FragmentedImageKiB(int fatBits) {
  // The number of clusters decides the FAT type, and FAT32 needs at least 65525. 34 MiB are 69632
  // sectors, enough after the FATs are taken off; 32 MiB, with 65536 sectors, would fall short.
  switch (fatBits) {
    case 12: return 1024;
    case 16: return 4096;
    default: return 34 * 1024;
  }
}

bool Mtools(const std::string& arguments) { return RunCommand(arguments) == 0; }

// F0000.DAT, F0001.DAT, ...
std::string FillName(int index) {
  std::string digits = std::to_string(index);
  // FillName(7) gives "F0007.DAT". The size check keeps the unsigned subtraction from wrapping
  // when the index has more than four digits.
  return "F" + std::string(digits.size() < 4 ? 4 - digits.size() : 0, '0') + digits + ".DAT";
}

// Copies Count one-cluster files into /FILL with one mcopy call.
bool FillWithSmallFiles(const ScratchDir& dir, const std::string& image, int count) {
  std::string local = dir.File("fill");
  // The directory may exist already, as when MakeMixedDisk makes two images in one ScratchDir. The
  // seeds depend only on the index, so the files are rewritten with the same bytes.
  std::filesystem::create_directory(local);
  std::string command = "mcopy -i " + ShellQuote(image);
  for (int i = 0; i < count; i++) {
    std::string name = FillName(i);
    WriteFile(local + "/" + name, PatternContent(1000 + i, 300));
    command += " " + ShellQuote(local + "/" + name);
  }
  // /FILL has to exist before mcopy can put several files into it.
  return Mmd(image, "/FILL") && Mtools(command + " ::/FILL/");
}

bool DeleteEveryOtherFile(const std::string& image, int count) {
  std::string command = "mdel -i " + ShellQuote(image);
  // Starts at 1, so of 400 files F0001, F0003 and so on to F0399 go, leaving 200 holes of one
  // cluster between the files that stay.
  for (int i = 1; i < count; i += 2) command += " ::/FILL/" + FillName(i);
  return Mtools(command);
}

bool FillTwoDirectories(const ScratchDir& dir, const std::string& image, int files) {
  if (!Mmd(image, "/DIRA") || !Mmd(image, "/DIRB")) return false;
  // Files go to the two directories in turn, one mcopy call each, so clusters added to a directory
  // as it grows end up apart. Each name takes two long-name entries and a short one, 96 bytes; 24
  // files outgrow a 512-byte cluster several times over.
  for (int i = 0; i < files; i++) {
    std::string local = dir.File("entry" + std::to_string(i) + ".txt");
    WriteFile(local, PatternContent(5000 + i, 100 + i));
    std::string target = (i % 2 == 0 ? "/DIRA/" : "/DIRB/") + std::string("Entry number ") +
                         std::to_string(i) + ".txt";
    if (!McopyIn(image, local, target)) return false;
  }
  return true;
}

}  // namespace

ScratchDir::ScratchDir() {
  // mkdtemp writes the final name over the X characters, so this must be a writable array. If it
  // fails, m_path stays empty.
  char pattern[] = "/tmp/korvane-test-XXXXXX";
  if (mkdtemp(pattern) != nullptr) m_path = pattern;
}

ScratchDir::~ScratchDir() {
  // With an error code remove_all reports failure without throwing, which a destructor must not
  // do.
  std::error_code ignored;
  if (!m_path.empty()) std::filesystem::remove_all(m_path, ignored);
}

int RunCommand(const std::string& Command, std::string* Output) {
  // LC_ALL=C keeps the messages in the English that FsckLostClusters parses. In a pipeline or an
  // && list the variables reach only the first command and the redirection only the last.
  std::string full = "MTOOLS_SKIP_CHECK=1 MTOOLS_NO_VFAT=0 LC_ALL=C " + Command + " 2>&1";
  FILE* pipe = popen(full.c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string text;
  char buffer[4096];
  // Output is read to its end before pclose, so the command can finish writing. Appending by
  // length keeps zero bytes, which Mtype needs for binary files.
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, got);
  int status = pclose(pipe);
  if (Output != nullptr) *Output = text;
  // A command ended by a signal has no exit status and counts as -1, so comparing with 0 is enough
  // for callers.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ShellQuote(const std::string& Text) {
  std::string quoted = "'";
  // A quote cannot be escaped inside single quotes, so the string is closed, an escaped quote
  // added and the string reopened: it's becomes 'it'\''s'.
  for (char c : Text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

void WriteFile(const std::string& Path, const std::string& Content) {
  // The temporary stream is closed at the end of the statement, so a command started next sees the
  // whole content. Existing content is replaced.
  std::ofstream(Path, std::ios::binary) << Content;
}

std::vector<uint8_t> ReadWholeFile(const std::string& Path) {
  // Opening at the end makes tellg return the size. A file that cannot be opened gives the same
  // empty result as an empty one.
  std::ifstream in(Path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

FileState StateOf(const std::string& Path) {
  FileState state;
  struct stat info {};
  // lstat describes a symbolic link itself, not its target. If it fails, the default state is
  // returned.
  if (lstat(Path.c_str(), &info) != 0) return state;
  state = {true, info.st_ino, info.st_uid, info.st_gid, info.st_mode, ReadWholeFile(Path)};
  return state;
}

gid_t OtherGroup() {
  // Takes the first of these groups that the system has, and group 0 if it has none.
  for (const char* name : {"disk", "shadow", "adm"})
    if (const group* found = getgrnam(name)) return found->gr_gid;
  return 0;
}

std::string PatternContent(uint64_t Seed, size_t Length) {
  // The standard fixes the output of this generator, so a seed gives the same bytes on every run
  // and platform.
  std::mt19937_64 random(Seed);
  std::string content(Length, '\0');
  for (char& c : content) c = static_cast<char>(random());
  return content;
}

std::string MakeFatImage(const ScratchDir& Dir, const std::string& Name, int FatBits,
                         uint64_t SizeKiB, int SectorsPerCluster) {
  std::string path = Dir.File(Name);
  // -C creates the file and refuses an existing one, so Name must be new in Dir. The size is in
  // KiB.
  std::string command = "mkfs.fat -C -F " + std::to_string(FatBits) + " -s " +
                        std::to_string(SectorsPerCluster) + " -n KORVANE " + ShellQuote(path) +
                        " " + std::to_string(SizeKiB);
  return RunCommand(command) == 0 ? path : "";
}

bool McopyIn(const std::string& Image, const std::string& LocalFile, const std::string& DosPath) {
  // "::" stands for the image given with -i, and -o overwrites an existing file without asking.
  return Mtools("mcopy -o -i " + ShellQuote(Image) + " " + ShellQuote(LocalFile) + " " +
                ShellQuote("::" + DosPath));
}

bool Mmd(const std::string& Image, const std::string& DosPath) {
  return Mtools("mmd -i " + ShellQuote(Image) + " " + ShellQuote("::" + DosPath));
}

bool Mdel(const std::string& Image, const std::string& DosPath) {
  return Mtools("mdel -i " + ShellQuote(Image) + " " + ShellQuote("::" + DosPath));
}

std::string Mtype(const std::string& Image, const std::string& DosPath) {
  std::string content;
  // mtype writes the file to stdout; mcopy to a pipe keeps binary bytes intact.
  RunCommand("mcopy -n -i " + ShellQuote(Image) + " " + ShellQuote("::" + DosPath) + " -",
             &content);
  return content;
}

bool FsckClean(const std::string& Image) {
  // -n checks without writing to the image.
  return RunCommand("fsck.fat -n " + ShellQuote(Image)) == 0;
}

FsckFindings FsckLostClusters(const std::string& Image) {
  std::string output;
  RunCommand("fsck.fat -n " + ShellQuote(Image), &output);
  // Sorts the lines of the report: the count of lost clusters goes to Lost, their side effects and
  // routine lines are dropped, and the rest lands in Other.
  FsckFindings found;
  static const std::regex reclaimed(R"(^Reclaimed (\d+) unused clusters? \(\d+ bytes\)\.$)");
  static const std::regex summary(R"(^Free cluster summary wrong \((\d+) vs\. really (\d+)\)$)");
  static const std::regex totals(R"(^.*: \d+ files?, \d+/\d+ clusters$)");
  std::istringstream lines(output);
  bool summaryOfLost = false;
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_match(line, match, reclaimed)) {
      // Must be known before the summary line is judged. After 3 reclaimed clusters, "(100 vs.
      // really 103)" differs by the same 3 and is only a consequence; another difference goes to
      // Other.
      found.Lost = std::stoull(match[1]);
    } else if (std::regex_match(line, match, summary) &&
               std::stoull(match[2]) - std::stoull(match[1]) == found.Lost) {
      summaryOfLost = true;
    } else if (summaryOfLost && line == "  Auto-correcting.") {
      // The flag excuses a single correction line, the one belonging to that summary.
      summaryOfLost = false;
    } else if (!line.empty() && line.rfind("fsck.fat ", 0) != 0 &&
               line != "Leaving filesystem unchanged." && !std::regex_match(line, totals)) {
      found.Other += line + "\n";
    }
  }
  return found;
}

void ResetFsInfoHint(const std::string& Image) {
  // Opening for both reading and writing keeps the existing content.
  std::fstream file(Image, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(FsInfoHintOffset);
  // All ones mean that the next free cluster is unknown. With the old hint a writer could carry on
  // behind the last file and leave the holes unused.
  const char unknown[4] = {'\xff', '\xff', '\xff', '\xff'};
  file.write(unknown, sizeof unknown);
}

std::string MakeFragmentedFatImage(const ScratchDir& Dir, int FatBits) {
  return MakeFragmentedFatImage(Dir, FatBits, FragmentedImageKiB(FatBits),
                                "fragmented" + std::to_string(FatBits) + ".img");
}

std::string MakeFragmentedFatImage(const ScratchDir& Dir, int FatBits, uint64_t SizeKiB,
                                   const std::string& Name) {
  // One sector per cluster makes each 300-byte fill file occupy exactly one cluster.
  std::string image = MakeFatImage(Dir, Name, FatBits, SizeKiB, 1);
  constexpr int SmallFiles = 400;
  if (image.empty() || !FillWithSmallFiles(Dir, image, SmallFiles) ||
      !DeleteEveryOtherFile(image, SmallFiles))
    return "";
  // Only FAT32 has this sector; on FAT12 and FAT16 the write would hit other data. It has to come
  // after the deletions and before the large copy.
  if (FatBits == 32) ResetFsInfoHint(image);
  std::string big = Dir.File("big.bin");
  // 153700 bytes need 301 clusters, so at least 101 of them lie outside the holes.
  WriteFile(big, PatternContent(42, 300 * 512 + 100));  // more than the 200 holes
  std::string notes = Dir.File("notes.txt");
  WriteFile(notes, "Korvane test volume\n");
  if (!McopyIn(image, big, "/BIG.BIN") || !McopyIn(image, notes, "/A long file name.txt") ||
      !FillTwoDirectories(Dir, image, 48))
    return "";
  return image;
}

std::string MakeLowerCaseNamesImage(const ScratchDir& Dir) {
  const std::string image = MakeFatImage(Dir, "lowercase.img", 12, 1024, 1);
  const std::string local = Dir.File("lowercase.txt");
  WriteFile(local, "names in lower case\n");
  if (image.empty() || !Mmd(image, "/x") || !Mmd(image, "/deep")) return "";
  // The names vary case by part: base only (mixed.TXT), extension only (LOWER.txt), within the
  // base (Notes.txt), all upper and all lower.
  for (const char* name :
       {"/readme.txt", "/Notes.txt", "/UP.TXT", "/x/mixed.TXT", "/x/LOWER.txt", "/deep/notes"})
    if (!McopyIn(image, local, name)) return "";
  return image;
}

std::string MakeFileFlaggedAsDirectoryImage(const ScratchDir& Dir, uint64_t Seed) {
  const std::string image =
      MakeFatImage(Dir, "flagged" + std::to_string(Seed) + ".img", 16, 16 * 1024, 4);
  const std::string hello = Dir.File("hello.txt"), random = Dir.File("random.bin");
  WriteFile(hello, "hello\n");
  WriteFile(random, PatternContent(Seed, 90 * 1024));
  if (image.empty() || !McopyIn(image, hello, "/HELLO.TXT") || !Mmd(image, "/SUB") ||
      !McopyIn(image, hello, "/SUB/IN.TXT") || !McopyIn(image, random, "/RAND.BIN"))
    return "";
  std::vector<uint8_t> bytes = ReadWholeFile(image);
  auto u16 = [&](size_t at) { return static_cast<size_t>(bytes[at] | bytes[at + 1] << 8); };
  // The root directory follows the reserved sectors and the FATs. With 1 reserved sector and 2
  // FATs of 32 sectors it would start at (1 + 2 * 32) * 512 = 33280.
  const size_t root = (u16(14) + bytes[16] * u16(22)) * u16(11);
  // Entries are 32 bytes long, and a first byte of 0 marks the end of those in use.
  for (size_t at = root; at + 32 <= root + u16(17) * 32 && bytes[at] != 0; at += 32) {
    // On disk the name is padded to 8 + 3 characters and has no dot.
    if (std::string(bytes.begin() + at, bytes.begin() + at + 11) != "RAND    BIN") continue;
    bytes[at + 11] |= 0x10;  // the directory attribute
    // Only the attribute changes; the cluster chain still leads to the random bytes, which a
    // reader now takes for directory entries.
    WriteFile(image, std::string(bytes.begin(), bytes.end()));
    return image;
  }
  return "";
}
