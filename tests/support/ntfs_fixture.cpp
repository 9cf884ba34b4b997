/*
 * Builds NTFS images by running command-line tools through RunCommand and judges them by what
 * ntfsresize prints. State lives in the image and the scratch folder, none in memory.
 * MakeFragmentedNtfsImage strings the smaller helpers together: format, fill, grow files in turn,
 * then delete the hole files; FragmentedNtfsFiles lists what is left, ready for NtfsSnapshot and
 * NtfsCat. The three checkers run the same ntfsresize command and differ in how they read its
 * text.
 */
#include "tests/support/ntfs_fixture.h"

#include <sstream>
#include <string>

namespace {

// Two clusters at the default 4 KiB, so chunk offsets stay on cluster boundaries. FragRounds
// chunks make 30 * 8192 = 245760 bytes per file, the length of the content copied over them later.
constexpr uint64_t FallocateChunk = 8192;
constexpr int FragRounds = 30;
constexpr int HoleCount = 5;

std::string Quoted(const std::string& NtfsPath) { return ShellQuote(NtfsPath); }

// Writes Content to a scratch file and copies it in.
bool PutContent(const ScratchDir& Dir, const std::string& Image, const std::string& NtfsPath,
                const std::string& Content) {
  // Every call overwrites the same scratch file, so a local file that must outlast the next call
  // needs another name.
  const std::string local = Dir.File("content.tmp");
  WriteFile(local, Content);
  return NtfsCopyIn(Image, local, NtfsPath);
}

}  // namespace

std::string MakeNtfsImage(const ScratchDir& Dir, const std::string& Name, uint64_t SizeMiB,
                          uint32_t ClusterBytes) {
  const std::string image = Dir.File(Name);
  // truncate comes first because mkntfs takes the volume's size from the file; -F lets it format a
  // regular file instead of a block device. The && makes a failed truncate skip mkntfs and fail
  // the whole command.
  const std::string command = "truncate -s " + std::to_string(SizeMiB) + "M " +
                              ShellQuote(image) + " && mkntfs -F -Q -q -c " +
                              std::to_string(ClusterBytes) + " " + ShellQuote(image);
  std::string output;
  return RunCommand(command, &output) == 0 ? image : "";
}

bool NtfsTool(const std::string& Image, const std::string& Arguments) {
  // libntfs-3g keeps an inode of a failed path lookup; under the sanitizers
  // that would fail the tool at exit.
  std::string output;
  return RunCommand("ASAN_OPTIONS=detect_leaks=0 " + std::string(KORVANE_NTFS_TOOL) + " " +
                        ShellQuote(Image) + " " + Arguments,
                    &output) == 0;
}

bool NtfsCopyIn(const std::string& Image, const std::string& LocalFile,
                const std::string& NtfsPath) {
  std::string output;
  return RunCommand("ntfscp -q " + ShellQuote(Image) + " " + ShellQuote(LocalFile) + " " +
                        Quoted(NtfsPath),
                    &output) == 0;
}

bool NtfsFallocateInterleaved(const std::string& Image, int Rounds,
                              const std::vector<std::string>& NtfsPaths) {
  // ntfsfallocate exits 0 even when it failed, so its messages decide.
  std::string script;
  // Round 3 starts at 3 * 8192 = 24576, and the files take turns within a round, so one file's
  // chunks get the other's clusters between them. grep lets only failure messages through and
  // exits 1 when it finds none, so the status of the script is ignored.
  for (int round = 0; round < Rounds; round++)
    for (const std::string& path : NtfsPaths)
      script += "ntfsfallocate -o " + std::to_string(round * FallocateChunk) + " -l " +
                std::to_string(FallocateChunk) + " " + ShellQuote(Image) + " " + Quoted(path) +
                " 2>&1 | grep -i -e error -e fail;";
  std::string output;
  RunCommand(script, &output);
  return output.empty();
}

std::string NtfsCat(const std::string& Image, const std::string& NtfsPath, bool* Ok) {
  // "/Docs/notes.txt:summary" becomes the $DATA attribute (0x80) named summary of /Docs/notes.txt.
  // Without a colon, find answers npos and substr(0, npos) below is the whole path.
  const size_t colon = NtfsPath.find(':');
  std::string command = "ntfscat ";
  if (colon != std::string::npos)
    command += "-a 0x80 -n " + ShellQuote(NtfsPath.substr(colon + 1)) + " ";
  command += ShellQuote(Image) + " " + Quoted(NtfsPath.substr(0, colon)) + " 2>/dev/null";
  std::string content;
  const int status = RunCommand(command, &content);
  if (Ok != nullptr) *Ok = status == 0;
  return content;
}

bool NtfsConsistent(const std::string& Image, std::string* Output) {
  std::string output;
  const int status = RunCommand("ntfsresize -i -f -P " + ShellQuote(Image), &output);
  if (Output != nullptr) *Output = output;
  // "rror" catches both "Error" and "error"; only the all-capitals spelling needs a search of its
  // own.
  return status == 0 && output.find("ERROR") == std::string::npos &&
         output.find("rror") == std::string::npos;
}

// Leaks alone also make ntfsresize complain, so the exit status is ignored and each line is sorted
// by its text. An accounting line is dropped when it reports an extra cluster and kept otherwise;
// the summary lines are dropped because leaks cause them too.
std::string NtfsDamageBesidesLeaks(const std::string& Image) {
  std::string output, damage;
  RunCommand("ntfsresize -i -f -P " + ShellQuote(Image), &output);
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Cluster accounting failed") != std::string::npos) {
      if (line.find("extra cluster in $Bitmap") == std::string::npos) damage += line + "\n";
    } else if (line.find("cluster accounting mismatches") == std::string::npos &&
               line.find("NTFS is inconsistent") == std::string::npos &&
               (line.find("rror") != std::string::npos || line.find("ERROR") != std::string::npos ||
                line.find("ailed") != std::string::npos)) {
      damage += line + "\n";
    }
  }
  return damage;
}

int64_t NtfsLeakedClusters(const std::string& Image) {
  std::string output;
  RunCommand("ntfsresize -i -f -P " + ShellQuote(Image), &output);
  // Only the first mismatches are listed one by one; the total counts all.
  if (output.find("missing cluster in $Bitmap") != std::string::npos) return -1;
  // Without this line the check ended before it compared clusters, and the missing total below
  // would pass for a volume with no leaks.
  if (output.find("Accounting clusters ...") == std::string::npos) return -1;
  const std::string total = "Totally ";
  const size_t at = output.find(total);
  if (at == std::string::npos) return 0;
  // stoll stops at the first character after the digits, so "Totally 12 cluster" gives 12.
  return std::stoll(output.substr(at + total.size()));
}

std::map<std::string, std::string> NtfsSnapshot(const std::string& Image,
                                                const std::vector<std::string>& NtfsPaths) {
  std::map<std::string, std::string> contents;
  for (const std::string& path : NtfsPaths) contents[path] = NtfsCat(Image, path);
  return contents;
}

std::string MakeFragmentedNtfsImage(const ScratchDir& Dir, const std::string& Name) {
  const std::string image = MakeNtfsImage(Dir, Name);
  if (image.empty()) return "";
  // Each step runs only while ok holds, so the first failure skips the rest and the answer is "".
  bool ok = NtfsTool(image, "mkdir /Docs") && NtfsTool(image, "mkdir /Big") &&
            PutContent(Dir, image, "/Docs/notes.txt", PatternContent(1, 300));
  const std::string summary = Dir.File("summary.tmp");
  WriteFile(summary, PatternContent(2, 20000));
  ok = ok && NtfsTool(image, "put /Docs/notes.txt " + ShellQuote(summary) + " summary");
  for (int i = 0; ok && i < HoleCount; i++)
    ok = PutContent(Dir, image, "/hole" + std::to_string(i) + ".bin",
                    PatternContent(10 + i, 40960));
  // Created empty because ntfsfallocate needs existing files; the content follows once their
  // interleaved space is allocated.
  ok = ok && PutContent(Dir, image, "/frag1.bin", "") && PutContent(Dir, image, "/frag2.bin", "");
  ok = ok && NtfsFallocateInterleaved(image, FragRounds, {"/frag1.bin", "/frag2.bin"});
  ok = ok && PutContent(Dir, image, "/frag1.bin", PatternContent(3, FragRounds * FallocateChunk)) &&
       PutContent(Dir, image, "/frag2.bin", PatternContent(4, FragRounds * FallocateChunk));
  ok = ok && NtfsTool(image, "interleave 400 8192 5 /Big/a.bin /Big/b.bin /Big/c.bin") &&
       NtfsTool(image, "sparse /sparse.bin 10000000 8") &&
       NtfsTool(image, "populate /Many 150 5000");
  // Deleted last: freed any earlier, this space could be taken by the files made above and the
  // holes would be gone.
  for (int i = 0; ok && i < HoleCount; i++)
    ok = NtfsTool(image, "rm /hole" + std::to_string(i) + ".bin");
  return ok ? image : "";
}

// Names must match what MakeFragmentedNtfsImage creates, including the count of 150 given to
// populate. The hole files are left out since they are deleted by then.
std::vector<std::string> FragmentedNtfsFiles() {
  std::vector<std::string> files = {"/Docs/notes.txt", "/Docs/notes.txt:summary",
                                    "/Big/a.bin",      "/Big/b.bin",
                                    "/Big/c.bin",      "/frag1.bin",
                                    "/frag2.bin",      "/sparse.bin"};
  for (int i = 0; i < 150; i++) files.push_back("/Many/f" + std::to_string(i) + ".dat");
  return files;
}
