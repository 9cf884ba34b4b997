// Builds NTFS test volumes where the ntfs-3g tools have no command for the
// job: directories, named streams, deletions, interleaved growth of several
// files (fragmentation), sparse files, many small files, the dirty flag.
// Works on an image made by mkntfs, through libntfs-3g.
//
//   korvane-ntfs-image-tool [--written UNIX_SECONDS] IMAGE COMMAND ...
//   korvane-ntfs-image-tool IMAGE mkdir PATH
//   korvane-ntfs-image-tool IMAGE put PATH LOCALFILE [STREAM]
//   korvane-ntfs-image-tool IMAGE rm PATH
//   korvane-ntfs-image-tool IMAGE interleave ROUNDS CHUNK SEED PATH...
//   korvane-ntfs-image-tool IMAGE sparse PATH SIZE SEED
//   korvane-ntfs-image-tool IMAGE populate DIR COUNT SIZE[,SIZE...] [PIECES]
//   korvane-ntfs-image-tool IMAGE holes DIR_A DIR_B COUNT
//   korvane-ntfs-image-tool IMAGE dirty
//
// populate makes COUNT files f0.dat, f1.dat, ... in DIR, their sizes taken
// from the list file by file in turn; with PIECES (default 1) above 1, which
// takes a single SIZE, each file's data lies in that many fragments
// (PopulateFragmented). holes fragments free space and files as a user
// does (Holes): COUNT one-cluster files in DIR_A, every other one deleted,
// COUNT / 2 three-cluster files written into the holes in DIR_B (which may
// be DIR_A). --written gives the files of populate (without PIECES) and
// holes that time as all four of their times instead of the current one.
//
// PATH is an absolute NTFS path with forward slashes; missing parent
// directories are an error. Exit status 0 on success, 1 with a message on
// standard error otherwise.
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <sys/types.h>

extern "C" {
#include <ntfs-3g/types.h>
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/bitmap.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/layout.h>
#include <ntfs-3g/lcnalloc.h>
#include <ntfs-3g/ntfstime.h>
#include <ntfs-3g/runlist.h>
#include <ntfs-3g/unistr.h>
#include <ntfs-3g/volume.h>
}

namespace {

[[noreturn]] void Fail(const std::string& What) {
  std::fprintf(stderr, "korvane-ntfs-image-tool: %s: %s\n", What.c_str(), std::strerror(errno));
  std::exit(1);
}

// The UTF-16 form of a name, freed by the caller's scope.
struct WideName {
  explicit WideName(const std::string& Name) {
    Length = ntfs_mbstoucs(Name.c_str(), &Text);
    if (Length < 0) Fail("cannot convert name " + Name);
  }
  ~WideName() { std::free(Text); }
  WideName(const WideName&) = delete;
  WideName& operator=(const WideName&) = delete;
  ntfschar* Text = nullptr;
  int Length = 0;
};

void SplitPath(const std::string& Path, std::string& Parent, std::string& Name) {
  const size_t slash = Path.find_last_of('/');
  Parent = slash == std::string::npos || slash == 0 ? "/" : Path.substr(0, slash);
  Name = slash == std::string::npos ? Path : Path.substr(slash + 1);
}

ntfs_inode* OpenPath(ntfs_volume* Volume, const std::string& Path) {
  return ntfs_pathname_to_inode(Volume, nullptr, Path.c_str());
}

// Opens PATH, creating it (as a file or a directory) in its existing parent
// when it is missing.
ntfs_inode* OpenOrCreate(ntfs_volume* Volume, const std::string& Path, mode_t Type) {
  if (ntfs_inode* existing = OpenPath(Volume, Path)) return existing;
  std::string parentPath, name;
  SplitPath(Path, parentPath, name);
  ntfs_inode* parent = OpenPath(Volume, parentPath);
  if (parent == nullptr) Fail("no folder " + parentPath);
  WideName wide(name);
  ntfs_inode* created = ntfs_create(parent, const_cpu_to_le32(0), wide.Text,
                                    static_cast<u8>(wide.Length), Type);
  if (created == nullptr) Fail("cannot create " + Path);
  ntfs_inode_close(parent);
  return created;
}

// The unnamed or named $DATA of a file, added when it does not exist yet.
ntfs_attr* OpenData(ntfs_inode* Node, const std::string& Stream) {
  if (Stream.empty()) {
    ntfs_attr* data = ntfs_attr_open(Node, AT_DATA, AT_UNNAMED, 0);
    if (data == nullptr) Fail("cannot open $DATA");
    return data;
  }
  WideName wide(Stream);
  ntfs_attr* data = ntfs_attr_open(Node, AT_DATA, wide.Text, wide.Length);
  if (data != nullptr) return data;
  if (ntfs_attr_add(Node, AT_DATA, wide.Text, static_cast<u8>(wide.Length), nullptr, 0) != 0)
    Fail("cannot add stream " + Stream);
  data = ntfs_attr_open(Node, AT_DATA, wide.Text, wide.Length);
  if (data == nullptr) Fail("cannot open stream " + Stream);
  return data;
}

void WriteAll(ntfs_attr* Data, int64_t Offset, const std::vector<char>& Bytes) {
  int64_t done = 0;
  while (done < static_cast<int64_t>(Bytes.size())) {
    const s64 written = ntfs_attr_pwrite(Data, Offset + done, Bytes.size() - done,
                                         Bytes.data() + done);
    if (written <= 0) Fail("write failed");
    done += written;
  }
}

// Deterministic bytes for chunk Index of a file with this seed.
std::vector<char> ChunkBytes(uint64_t Seed, uint64_t Index, size_t Length) {
  std::vector<char> bytes(Length);
  uint64_t state = Seed * 0x9E3779B97F4A7C15ull + Index * 0xBF58476D1CE4E5B9ull + 1;
  for (char& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    byte = static_cast<char>(state);
  }
  return bytes;
}

uint64_t Number(const char* Text) { return std::strtoull(Text, nullptr, 0); }

// A comma-separated list of sizes; empty when the text is not one.
std::vector<uint64_t> Sizes(const std::string& Text) {
  std::vector<uint64_t> sizes;
  size_t start = 0;
  for (;;) {
    size_t comma = Text.find(',', start);
    if (comma == std::string::npos) comma = Text.size();
    const std::string one = Text.substr(start, comma - start);
    if (one.empty() || one.find_first_not_of("0123456789") != std::string::npos) return {};
    sizes.push_back(Number(one.c_str()));
    if (comma == Text.size()) return sizes;
    start = comma + 1;
  }
}

void Put(ntfs_volume* Volume, const std::string& Path, const std::string& Local,
         const std::string& Stream) {
  std::ifstream in(Local, std::ios::binary);
  if (!in) Fail("cannot read " + Local);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ntfs_inode* node = OpenOrCreate(Volume, Path, S_IFREG);
  ntfs_attr* data = OpenData(node, Stream);
  if (ntfs_attr_truncate(data, 0) != 0) Fail("cannot truncate " + Path);
  WriteAll(data, 0, bytes);
  ntfs_attr_close(data);
  ntfs_inode_close(node);
}

void Remove(ntfs_volume* Volume, const std::string& Path) {
  std::string parentPath, name;
  SplitPath(Path, parentPath, name);
  ntfs_inode* node = OpenPath(Volume, Path);
  ntfs_inode* parent = OpenPath(Volume, parentPath);
  if (node == nullptr || parent == nullptr) Fail("no such item " + Path);
  WideName wide(name);
  // ntfs_delete closes both inodes, also when it fails.
  if (ntfs_delete(Volume, Path.c_str(), node, parent, wide.Text, static_cast<u8>(wide.Length)) != 0)
    Fail("cannot delete " + Path);
}

// Appends Count clusters to a non-resident attribute, from Hint on where
// free, without writing data yet. Moves Hint past them.
void AllocateMore(ntfs_volume* Volume, ntfs_attr* Data, s64 Count, LCN& Hint) {
  if (ntfs_attr_map_whole_runlist(Data) != 0) Fail("cannot map a runlist");
  const VCN next = Data->allocated_size >> Volume->cluster_size_bits;
  runlist* added = ntfs_cluster_alloc(Volume, next, Count, Hint, DATA_ZONE);
  if (added == nullptr) Fail("cannot allocate clusters");
  for (runlist* run = added; run->length != 0; run++)
    if (run->lcn >= 0) Hint = run->lcn + run->length;
  runlist* merged = ntfs_runlists_merge(Data->rl, added);
  if (merged == nullptr) Fail("cannot merge runlists");
  Data->rl = merged;
  Data->allocated_size += Count << Volume->cluster_size_bits;
  if (ntfs_attr_update_mapping_pairs(Data, 0) != 0) Fail("cannot write a runlist");
}

bool ClusterFree(ntfs_volume* Volume, LCN Lcn) {
  u8 byte = 0;
  if (ntfs_attr_pread(Volume->lcnbmp_na, Lcn >> 3, 1, &byte) != 1) Fail("cannot read $Bitmap");
  return (byte >> (Lcn & 7) & 1) == 0;
}

// Appends the free cluster Lcn to a non-resident attribute, without
// writing data yet.
void AllocateAt(ntfs_volume* Volume, ntfs_attr* Data, LCN Lcn) {
  if (ntfs_attr_map_whole_runlist(Data) != 0) Fail("cannot map a runlist");
  const VCN next = Data->allocated_size >> Volume->cluster_size_bits;
  auto* added = static_cast<runlist*>(std::calloc(2, sizeof(runlist)));
  if (added == nullptr || ntfs_bitmap_set_run(Volume->lcnbmp_na, Lcn, 1) != 0)
    Fail("cannot allocate a cluster");
  Volume->free_clusters--;
  added[0] = {next, Lcn, 1};
  added[1] = {next + 1, LCN_RL_NOT_MAPPED, 0};
  runlist* merged = ntfs_runlists_merge(Data->rl, added);
  if (merged == nullptr) Fail("cannot merge runlists");
  Data->rl = merged;
  Data->allocated_size += Volume->cluster_size;
  if (ntfs_attr_update_mapping_pairs(Data, 0) != 0) Fail("cannot write a runlist");
}

// Grows every file by Chunk bytes in turn, Rounds times, so that their
// clusters alternate on the volume; then fills them. File i holds
// ChunkBytes(Seed + i, round) in each chunk.
void Interleave(ntfs_volume* Volume, uint64_t Rounds, uint64_t Chunk, uint64_t Seed,
                const std::vector<std::string>& Paths) {
  std::vector<ntfs_inode*> nodes;
  std::vector<ntfs_attr*> streams;
  for (size_t i = 0; i < Paths.size(); i++) {
    nodes.push_back(OpenOrCreate(Volume, Paths[i], S_IFREG));
    streams.push_back(OpenData(nodes.back(), ""));
    WriteAll(streams.back(), 0, ChunkBytes(Seed + i, 0, Chunk));
  }
  // Each allocation starts where the one before ended, whichever file it
  // was for; the allocator alone keeps each file's clusters together.
  const s64 clusters = static_cast<s64>(Chunk >> Volume->cluster_size_bits);
  LCN hint = Volume->nr_clusters / 8;
  for (uint64_t round = 1; round < Rounds; round++)
    for (ntfs_attr* stream : streams) AllocateMore(Volume, stream, clusters, hint);
  for (uint64_t round = 1; round < Rounds; round++)
    for (size_t i = 0; i < streams.size(); i++)
      WriteAll(streams[i], static_cast<int64_t>(round * Chunk), ChunkBytes(Seed + i, round, Chunk));
  for (size_t i = 0; i < streams.size(); i++) {
    ntfs_attr_close(streams[i]);
    ntfs_inode_close(nodes[i]);
  }
}

// A file of Size bytes with data only in its first and last 64 KiB; the
// middle is left as a hole.
void Sparse(ntfs_volume* Volume, const std::string& Path, uint64_t Size, uint64_t Seed) {
  constexpr uint64_t Edge = 65536;
  ntfs_inode* node = OpenOrCreate(Volume, Path, S_IFREG);
  ntfs_attr* data = OpenData(node, "");
  WriteAll(data, 0, ChunkBytes(Seed, 0, Edge));
  WriteAll(data, static_cast<int64_t>(Size - Edge), ChunkBytes(Seed, 1, Edge));
  ntfs_attr_close(data);
  ntfs_inode_close(node);
}

// Gives a file Written (NTFS units) as all four times; 0 leaves them.
void SetTimes(ntfs_inode* Node, ntfs_time Written) {
  if (Written == 0) return;
  Node->creation_time = Node->last_data_change_time = Written;
  Node->last_mft_change_time = Node->last_access_time = Written;
  ntfs_inode_mark_dirty(Node);
  NInoFileNameSetDirty(Node);
}

// Written is the files' time in NTFS units, 0 for the current time.
void Populate(ntfs_volume* Volume, const std::string& Folder, uint64_t Count,
              const std::vector<uint64_t>& Sizes, ntfs_time Written) {
  ntfs_inode* folder = OpenOrCreate(Volume, Folder, S_IFDIR);
  std::vector<std::vector<char>> contents;
  for (uint64_t size : Sizes) contents.push_back(ChunkBytes(Count, size, size));
  for (uint64_t i = 0; i < Count; i++) {
    WideName wide("f" + std::to_string(i) + ".dat");
    ntfs_inode* node = ntfs_create(folder, const_cpu_to_le32(0), wide.Text,
                                   static_cast<u8>(wide.Length), S_IFREG);
    if (node == nullptr) Fail("cannot create file " + std::to_string(i));
    const std::vector<char>& bytes = contents[i % contents.size()];
    if (!bytes.empty()) {
      ntfs_attr* data = OpenData(node, "");
      WriteAll(data, 0, bytes);
      ntfs_attr_close(data);
    }
    SetTimes(node, Written);
    ntfs_inode_close(node);
  }
  ntfs_inode_close(folder);
}

// A file of Clusters clusters in Folder, each cluster the next of Holes
// (from Hole on, which moves past them) while there are any, else the first
// free one at or after Hint (the data zone's start when Hint lies in the
// MFT zone), which moves past it.
void PlacedFile(ntfs_volume* Volume, ntfs_inode* Folder, const std::string& Name,
                uint64_t Clusters, uint64_t Seed, LCN& Hint, const std::vector<LCN>& Holes,
                size_t& Hole, ntfs_time Written) {
  WideName wide(Name);
  ntfs_inode* node = ntfs_create(Folder, const_cpu_to_le32(0), wide.Text,
                                 static_cast<u8>(wide.Length), S_IFREG);
  if (node == nullptr) Fail("cannot create file " + Name);
  ntfs_attr* data = OpenData(node, "");
  if (ntfs_attr_force_non_resident(data) != 0) Fail("cannot make " + Name + " non-resident");
  for (uint64_t i = 0; i < Clusters; i++) {
    // A hole the library has since used for a folder's index is passed by.
    while (Hole < Holes.size() && !ClusterFree(Volume, Holes[Hole])) Hole++;
    if (Hole < Holes.size())
      AllocateAt(Volume, data, Holes[Hole++]);
    else
      AllocateMore(Volume, data, 1, Hint);
  }
  WriteAll(data, 0, ChunkBytes(Seed, 0, Clusters * Volume->cluster_size));
  ntfs_attr_close(data);
  SetTimes(node, Written);
  ntfs_inode_close(node);
}

// Free space fragmented as a user fragments it: FolderA gets Count files of
// one cluster end to end from the first free cluster on, every other one
// (f1.dat, f3.dat, ...) is deleted again, then FolderB (which may be
// FolderA) gets Count / 2 files of three clusters, f<Count>.dat on, written
// into the holes, then after A's files. So the first third of B's files
// lies in three pieces each. The deleted files are never made, their
// clusters only left free: libntfs-3g fails to delete files in a folder
// that holds files whose clusters were placed by hand in the same session.
// The holes are filled by hand too, as the library's allocator goes past
// clusters that it counts as the MFT's zone.
void Holes(ntfs_volume* Volume, const std::string& FolderA, const std::string& FolderB,
           uint64_t Count, ntfs_time Written) {
  ntfs_inode* folder = OpenOrCreate(Volume, FolderA, S_IFDIR);
  const std::vector<LCN> none;
  std::vector<LCN> holes;
  LCN hint = 0, skipped = -1;
  size_t hole = 0;
  for (uint64_t i = 0; i < Count; i += 2) {
    PlacedFile(Volume, folder, "f" + std::to_string(i) + ".dat", 1, i, hint, none, hole, Written);
    // The cluster skipped for f<i - 1>.dat is a hole when this file lies
    // right after it (not behind something the library had put there).
    if (skipped >= 0 && hint - 1 == skipped + 1) holes.push_back(skipped);
    skipped = hint++;
  }
  ntfs_inode_close(folder);
  folder = OpenOrCreate(Volume, FolderB, S_IFDIR);
  hole = 0;
  for (uint64_t i = 0; i < Count / 2; i++)
    PlacedFile(Volume, folder, "f" + std::to_string(Count + i) + ".dat", 3, Count + i, hint, holes,
               hole, Written);
  ntfs_inode_close(folder);
}

// Files of Size bytes whose data lies in Pieces fragments of equal length:
// every file of the folder gets its first piece (written through the
// library, which places it), then every file its second piece, and so on,
// each piece allocated right after the one before, whichever file that was
// for. So no file's pieces touch, and the file system has to name each of
// them. Size is a whole number of clusters that Pieces divides, and a piece
// is too big to stay resident.
void PopulateFragmented(ntfs_volume* Volume, const std::string& Folder, uint64_t Count,
                        uint64_t Size, uint64_t Pieces) {
  const uint64_t clusterBytes = Volume->cluster_size;
  const uint64_t piece = Size / Pieces;
  if (Size % Pieces != 0 || piece % clusterBytes != 0 || piece < 1024) {
    errno = EINVAL;
    Fail("populate: SIZE must be whole clusters per piece");
  }
  ntfs_inode* folder = OpenOrCreate(Volume, Folder, S_IFDIR);
  std::vector<ntfs_inode*> nodes;
  std::vector<ntfs_attr*> streams;
  LCN hint = 0;
  for (uint64_t i = 0; i < Count; i++) {
    WideName wide("f" + std::to_string(i) + ".dat");
    ntfs_inode* node = ntfs_create(folder, const_cpu_to_le32(0), wide.Text,
                                   static_cast<u8>(wide.Length), S_IFREG);
    if (node == nullptr) Fail("cannot create file " + std::to_string(i));
    nodes.push_back(node);
    streams.push_back(OpenData(node, ""));
    WriteAll(streams.back(), 0, ChunkBytes(i, 0, piece));
    if (ntfs_attr_map_whole_runlist(streams.back()) != 0) Fail("cannot map a runlist");
    for (runlist* run = streams.back()->rl; run->length != 0; run++)
      if (run->lcn >= 0 && run->lcn + run->length > hint) hint = run->lcn + run->length;
  }
  const s64 clusters = static_cast<s64>(piece / clusterBytes);
  for (uint64_t round = 1; round < Pieces; round++)
    for (ntfs_attr* stream : streams) AllocateMore(Volume, stream, clusters, hint);
  for (uint64_t i = 0; i < Count; i++) {
    for (uint64_t round = 1; round < Pieces; round++)
      WriteAll(streams[i], static_cast<int64_t>(round * piece), ChunkBytes(i, round, piece));
    ntfs_attr_close(streams[i]);
    ntfs_inode_close(nodes[i]);
  }
  ntfs_inode_close(folder);
}

int Usage() {
  std::fprintf(stderr,
               "usage: korvane-ntfs-image-tool IMAGE mkdir PATH | put PATH LOCALFILE [STREAM] | "
               "rm PATH | interleave ROUNDS CHUNK SEED PATH... | sparse PATH SIZE SEED | "
               "populate DIR COUNT SIZE[,SIZE...] [PIECES] | holes DIR_A DIR_B COUNT | dirty\n"
               "       (--written UNIX_SECONDS before IMAGE: the time of the files of populate and holes)\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  ntfs_time written = 0;
  if (argc >= 3 && std::strcmp(argv[1], "--written") == 0) {
    char* end = nullptr;
    errno = 0;
    const long long seconds = std::strtoll(argv[2], &end, 10);
    if (*argv[2] == '\0' || *end != '\0' || errno != 0 || seconds <= 0) return Usage();
    written = timespec2ntfs({static_cast<time_t>(seconds), 0});
    argv += 2;
    argc -= 2;
  }
  if (argc < 3) return Usage();
  const std::string command = argv[2];
  ntfs_volume* volume = ntfs_mount(argv[1], NTFS_MNT_NONE);
  if (volume == nullptr) Fail(std::string("cannot open ") + argv[1]);
  if (command == "mkdir" && argc == 4) {
    ntfs_inode_close(OpenOrCreate(volume, argv[3], S_IFDIR));
  } else if (command == "put" && (argc == 5 || argc == 6)) {
    Put(volume, argv[3], argv[4], argc == 6 ? argv[5] : "");
  } else if (command == "rm" && argc == 4) {
    Remove(volume, argv[3]);
  } else if (command == "interleave" && argc >= 7) {
    Interleave(volume, Number(argv[3]), Number(argv[4]), Number(argv[5]),
               std::vector<std::string>(argv + 6, argv + argc));
  } else if (command == "sparse" && argc == 6) {
    Sparse(volume, argv[3], Number(argv[4]), Number(argv[5]));
  } else if (command == "populate" && (argc == 6 || (argc == 7 && Number(argv[6]) >= 1)) &&
             !Sizes(argv[5]).empty() &&
             (argc == 6 || Number(argv[6]) == 1 || Sizes(argv[5]).size() == 1)) {
    const uint64_t pieces = argc == 7 ? Number(argv[6]) : 1;
    if (pieces == 1)
      Populate(volume, argv[3], Number(argv[4]), Sizes(argv[5]), written);
    else
      PopulateFragmented(volume, argv[3], Number(argv[4]), Number(argv[5]), pieces);
  } else if (command == "holes" && argc == 6) {
    Holes(volume, argv[3], argv[4], Number(argv[5]), written);
  } else if (command == "dirty" && argc == 3) {
    if (ntfs_volume_write_flags(volume, volume->flags | VOLUME_IS_DIRTY) != 0)
      Fail("cannot set the dirty flag");
  } else {
    ntfs_umount(volume, FALSE);
    return Usage();
  }
  if (ntfs_umount(volume, FALSE) != 0) Fail("cannot close the volume");
  return 0;
}
