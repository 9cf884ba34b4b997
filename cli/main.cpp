// korvane-cli: the headless front end.
//
// FIXME: only the demo over a built-in in-memory sample volume exists yet;
// listing drives and analysing or defragmenting real volumes come with the
// volume backends.
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/format.h"
#include "engine/korvane_engine.h"
#include "platform/linux/drive_table.h"
#include "platform/scripted/scripted_platform.h"

namespace {

constexpr int ExitSuccess = 0;
constexpr int ExitUsage = 2;
constexpr int32_t ShownMessageLevel = 1;  // volume and error messages

const char* const PhaseNames[] = {"",          "Analyze", "Defragment", "ForcedFill", "Sort",
                                  "Optimize",  "Move Up", "Finished",   "Fixup"};

void PrintLine(const std::wstring& text) { std::printf("%s\n", WideToUtf8(text).c_str()); }

void ShowStatus(EngineContext* data) {
  if (data->Phase < 1 || data->Phase > 8) return;
  std::printf("phase: %s", PhaseNames[data->Phase]);
  if (data->Zone >= 0) std::printf(" (zone %d)", data->Zone + 1);
  std::printf("\n");
  if (data->Phase == 7)
    std::printf("volume %s: %llu clusters of %llu bytes, %llu files, %llu directories\n",
                WideToUtf8(data->MountPoint != nullptr ? data->MountPoint : L"").c_str(),
                static_cast<unsigned long long>(data->TotalClusters),
                static_cast<unsigned long long>(data->BytesPerCluster),
                static_cast<unsigned long long>(data->FileCount),
                static_cast<unsigned long long>(data->DirectoryCount));
}

void ReportMessage(int32_t level, Item*, const wchar_t* format, const FormatArg* args,
                   int32_t count) {
  if (level <= ShownMessageLevel) PrintLine(FormatMessageText(format, args, count));
}

void ResetDisplay(const wchar_t* format, const FormatArg* args, int32_t count) {
  if (format != nullptr) PrintLine(FormatMessageText(format, args, count));
}

// A small volume with a few files, some of them in pieces.
void BuildSampleVolume(ScriptedPlatform& platform) {
  ScriptedVolume volume;
  volume.MountPoint = L"C:\\";
  volume.TotalClusters = 4096;
  volume.BytesPerCluster = 4096;
  volume.SystemUsed = {{0, 32}};
  auto add = [&volume](const wchar_t* path, uint32_t attributes,
                       std::vector<RetrievalExtent> extents) {
    ScriptedFile file;
    file.Path = path;
    file.Attributes = attributes;
    file.Extents = std::move(extents);
    file.Bytes = file.Extents.empty() ? 0 : file.Extents.back().NextVcn * 4096;
    volume.Files.push_back(file);
  };
  add(L"C:\\Photos", FileAttribute::Directory, {{1, 40}});
  add(L"C:\\Photos\\beach.jpg", FileAttribute::Archive, {{64, 100}, {128, 300}});
  add(L"C:\\Photos\\city.jpg", FileAttribute::Archive, {{32, 64}});
  add(L"C:\\notes.txt", FileAttribute::Archive, {{2, 41}});
  add(L"C:\\backup.zip", FileAttribute::Archive, {{200, 500}, {900, 1200}, {1200, 2000}});
  platform.AddVolume(volume);
}

int RunDemo() {
  ScriptedPlatform platform;
  BuildSampleVolume(platform);
  SetPlatform(&platform);
  std::printf("Korvane demo: analysing the built-in sample volume C:\n");
  RunVoldex(L"C:", 0, 100, 1.0, nullptr, nullptr, nullptr, nullptr, ShowStatus, nullptr, nullptr,
            ReportMessage, nullptr, ResetDisplay, nullptr);
  SetPlatform(nullptr);
  return ExitSuccess;
}

void Usage() {
  std::fprintf(stderr,
               "usage: korvane-cli demo\n"
               "  demo   analyse a built-in sample volume\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "demo") == 0) return RunDemo();
  Usage();
  return ExitUsage;
}
