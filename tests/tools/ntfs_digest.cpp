// Prints a digest of every file and data stream of an NTFS image, read
// through libntfs-3g with the volume opened read-only, for the crash test
// to compare before and after an interrupted run:
//
//   korvane-ntfs-digest IMAGE
//
// One line per stream, sorted: "PATH[:STREAM] TAB SIZE TAB DIGEST" with a
// 64-bit FNV-1a digest of the bytes in hexadecimal; a stream that cannot be
// read shows "unreadable" in place of its size and digest. The metadata
// files (records below 24) are left out. Exit status 0 when the volume
// could be opened, 1 otherwise.
#include <cinttypes>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <sys/types.h>

extern "C" {
#include <ntfs-3g/types.h>
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/layout.h>
#include <ntfs-3g/unistr.h>
#include <ntfs-3g/volume.h>
}

namespace {

constexpr uint64_t FirstUserRecord = 24;
constexpr size_t ChunkBytes = 1 << 16;

struct Entry {
  std::string Name;
  MFT_REF Reference;
  bool Directory;
};

std::string Utf8(const ntfschar* Name, int Length) {
  char* text = nullptr;
  if (ntfs_ucstombs(Name, Length, &text, 0) < 0) return "?";
  std::string result(text);
  std::free(text);
  return result;
}

int CollectEntry(void* Context, const ntfschar* Name, const int NameLength, const int NameType,
                 const s64, const MFT_REF Reference, const unsigned Type) {
  if (NameType == FILE_NAME_DOS) return 0;
  std::string name = Utf8(Name, NameLength);
  if (name == "." || name == "..") return 0;
  if (MREF(Reference) < FirstUserRecord) return 0;
  static_cast<std::vector<Entry>*>(Context)->push_back({name, Reference, Type == NTFS_DT_DIR});
  return 0;
}

// The data streams of an inode by name ("" for the unnamed one), each once.
std::vector<std::vector<ntfschar>> DataStreams(ntfs_inode* Node) {
  std::vector<std::vector<ntfschar>> names;
  ntfs_attr_search_ctx* search = ntfs_attr_get_search_ctx(Node, nullptr);
  if (search == nullptr) return names;
  while (ntfs_attr_lookup(AT_DATA, nullptr, 0, CASE_SENSITIVE, 0, nullptr, 0, search) == 0) {
    const ATTR_RECORD* attribute = search->attr;
    if (attribute->non_resident && sle64_to_cpu(attribute->lowest_vcn) != 0) continue;
    const auto* name = reinterpret_cast<const ntfschar*>(
        reinterpret_cast<const uint8_t*>(attribute) + le16_to_cpu(attribute->name_offset));
    names.emplace_back(name, name + attribute->name_length);
  }
  ntfs_attr_put_search_ctx(search);
  return names;
}

void PrintStream(ntfs_inode* Node, const std::string& Path, const std::vector<ntfschar>& Name) {
  std::string label = Path;
  if (!Name.empty()) label.append(":").append(Utf8(Name.data(), static_cast<int>(Name.size())));
  ntfs_attr* data =
      ntfs_attr_open(Node, AT_DATA, Name.empty() ? AT_UNNAMED : const_cast<ntfschar*>(Name.data()),
                     static_cast<u32>(Name.size()));
  if (data == nullptr) {
    std::printf("%s\tunreadable\n", label.c_str());
    return;
  }
  uint64_t digest = 0xcbf29ce484222325ull;
  std::vector<uint8_t> buffer(ChunkBytes);
  s64 offset = 0;
  bool failed = false;
  while (offset < data->data_size) {
    const s64 got = ntfs_attr_pread(data, offset, static_cast<s64>(buffer.size()), buffer.data());
    if (got <= 0) {
      failed = true;
      break;
    }
    for (s64 i = 0; i < got; i++) digest = (digest ^ buffer[i]) * 0x100000001b3ull;
    offset += got;
  }
  if (failed)
    std::printf("%s\tunreadable\n", label.c_str());
  else
    std::printf("%s\t%" PRId64 "\t%016" PRIx64 "\n", label.c_str(),
                static_cast<int64_t>(data->data_size), digest);
  ntfs_attr_close(data);
}

void Walk(ntfs_volume* Volume, ntfs_inode* Folder, const std::string& Path) {
  std::vector<Entry> entries;
  s64 position = 0;
  if (ntfs_readdir(Folder, &position, &entries, CollectEntry) != 0) {
    std::printf("%s/\tunreadable\n", Path.c_str());
    return;
  }
  for (const Entry& entry : entries) {
    const std::string path = Path + "/" + entry.Name;
    ntfs_inode* node = ntfs_inode_open(Volume, entry.Reference);
    if (node == nullptr) {
      std::printf("%s\tunreadable\n", path.c_str());
      continue;
    }
    if (entry.Directory) {
      Walk(Volume, node, path);
    } else {
      for (const std::vector<ntfschar>& name : DataStreams(node)) PrintStream(node, path, name);
    }
    ntfs_inode_close(node);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: korvane-ntfs-digest IMAGE\n");
    return 2;
  }
  ntfs_volume* volume = ntfs_mount(argv[1], NTFS_MNT_RDONLY);
  if (volume == nullptr) {
    std::fprintf(stderr, "korvane-ntfs-digest: cannot open %s: %s\n", argv[1],
                 std::strerror(errno));
    return 1;
  }
  ntfs_inode* root = ntfs_inode_open(volume, FILE_root);
  if (root == nullptr) {
    std::fprintf(stderr, "korvane-ntfs-digest: cannot open the root folder\n");
    ntfs_umount(volume, FALSE);
    return 1;
  }
  Walk(volume, root, "");
  ntfs_inode_close(root);
  ntfs_umount(volume, FALSE);
  return 0;
}
