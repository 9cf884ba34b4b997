/*
 * Writes volume figures as one line of JSON by joining strings, without a JSON library.
 * VolumesJson pairs each volume with the source that has its letter and nests the volume objects,
 * which in turn nest their items when these are wanted. Wide text is turned into UTF-8 first and
 * then quoted by JsonString; numbers and flags go in bare.
 */
#include "cli/json_output.h"

#include <cstdio>

#include "platform/linux/drive_table.h"

namespace {

std::string Number(uint64_t value) { return std::to_string(value); }

// Keeps six significant digits: 0.123456789 becomes 0.123457 and 1234567 becomes 1.23457e+06, an
// exponent form JSON allows.
std::string Number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

// The empty answer for any other kind tells VolumeJson to look for a name in the drive table.
const char* FileSystemName(int32_t kind) {
  switch (kind) {
    case 1: return "NTFS";
    case 12: return "FAT12";
    case 16: return "FAT16";
    case 32: return "FAT32";
    default: return "";
  }
}

// Extents are pairs of start cluster and length: runs (100, 8) and (300, 4) give
// [[100,8],[300,4]], and an item without runs gives [].
std::string ItemJson(const ItemFigures& item) {
  std::string runs;
  for (const auto& [lcn, length] : item.Runs)
    runs += (runs.empty() ? "[" : ",[") + Number(lcn) + "," + Number(length) + "]";
  auto flag = [](bool value) { return value ? "true" : "false"; };
  return "{\"path\":" + JsonString(WideToUtf8(item.Path)) + ",\"bytes\":" + Number(item.Bytes) +
         ",\"clusters\":" + Number(item.Clusters) + ",\"extents\":[" + runs +
         "],\"fragment_count\":" + std::to_string(item.FragmentCount) +
         ",\"directory\":" + flag(item.Directory) + ",\"unmovable\":" + flag(item.Unmovable) +
         ",\"exclude\":" + flag(item.Exclude) + ",\"space_hog\":" + flag(item.SpaceHog) + "}";
}

// The source may be null; its field is then an empty string, and so is the file system unless the
// engine's kind has a name.
std::string VolumeJson(const VolumeFigures& v, const VolumeSource* source, bool withItems) {
  // The engine names FAT and NTFS; other file systems (a mounted folder) go
  // by the name the drive table has for them.
  std::string fileSystem = FileSystemName(v.FileSystemKind);
  if (fileSystem.empty() && source != nullptr) fileSystem = source->FileSystem;
  std::string json = "{\"letter\":" + JsonString(WideToUtf8(v.MountPoint)) +
                     ",\"source\":" + JsonString(source != nullptr ? source->Source : "") +
                     ",\"file_system\":" + JsonString(fileSystem);
  // The order here is the order in the output, and the names are keys that readers of the JSON
  // depend on.
  const std::pair<const char*, uint64_t> counts[] = {
      {"total_clusters", v.TotalClusters},       {"bytes_per_cluster", v.BytesPerCluster},
      {"free_clusters", v.FreeClusters},         {"gap_count", v.GapCount},
      {"biggest_gap", v.BiggestGap},             {"small_gap_count", v.SmallGapCount},
      {"small_gap_clusters", v.SmallGapClusters}, {"directory_count", v.DirectoryCount},
      {"file_count", v.FileCount},               {"fragmented_item_count", v.FragmentedItemCount},
      {"total_bytes", v.TotalBytes},             {"fragmented_bytes", v.FragmentedBytes},
      {"total_item_clusters", v.TotalItemClusters},
      {"fragmented_clusters", v.FragmentedClusters}};
  for (const auto& [name, value] : counts) json += ",\"" + std::string(name) + "\":" + Number(value);
  json += ",\"average_distance\":" + Number(v.AverageDistance);
  // Without items the key is left out altogether, so a reader can tell a list not asked for from
  // an empty one.
  if (withItems) {
    json += ",\"items\":[";
    for (size_t i = 0; i < v.Items.size(); i++) json += (i ? "," : "") + ItemJson(v.Items[i]);
    json += "]";
  }
  return json + "}";
}

}  // namespace

std::string JsonString(const std::string& Utf8) {
  std::string out = "\"";
  for (unsigned char c : Utf8) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      // The escape is six characters and a terminator, which fits in eight.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string VolumesJson(const std::vector<VolumeFigures>& Volumes,
                        const std::vector<VolumeSource>& Sources, bool WithItems) {
  std::string json = "{\"volumes\":[";
  for (size_t i = 0; i < Volumes.size(); i++) {
    const VolumeSource* source = nullptr;
    // The search does not stop at a match, so the last source with the letter wins; with no match
    // the pointer stays null.
    for (const VolumeSource& candidate : Sources)
      if (candidate.Letter == Volumes[i].MountPoint) source = &candidate;
    json += (i ? "," : "") + VolumeJson(Volumes[i], source, WithItems);
  }
  return json + "]}\n";
}
