// korvane-cli: the headless front end. Lists and changes the drive table,
// analyses and defragments images, block devices and (analysis only) mounted
// folders, and runs a demo on a generated sample volume.
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "cli/exit_codes.h"
#include "cli/json_output.h"
#include "cli/options.h"
#include "cli/run.h"
#include "cli/targets.h"
#include "cli/terminal.h"
#include "cli/volume_commands.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/program_folder.h"
#include "frontend/callbacks.h"
#include "demo/demo_image.h"
#include "frontend/disk_map.h"
#include "frontend/report.h"

namespace {

const char* const Program = "korvane-cli";

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary);
  file << text;
  return static_cast<bool>(file);
}

void PrintFigures(const VolumeFigures& v) {
  std::printf("%s %llu clusters of %llu bytes, %llu free in %llu gaps (biggest %llu)\n",
              WideToUtf8(v.MountPoint).c_str(), static_cast<unsigned long long>(v.TotalClusters),
              static_cast<unsigned long long>(v.BytesPerCluster),
              static_cast<unsigned long long>(v.FreeClusters),
              static_cast<unsigned long long>(v.GapCount),
              static_cast<unsigned long long>(v.BiggestGap));
  std::printf("%s %llu file%s, %llu director%s, %llu fragmented item%s (%llu clusters)\n",
              WideToUtf8(v.MountPoint).c_str(), static_cast<unsigned long long>(v.FileCount),
              v.FileCount == 1 ? "" : "s", static_cast<unsigned long long>(v.DirectoryCount),
              v.DirectoryCount == 1 ? "y" : "ies",
              static_cast<unsigned long long>(v.FragmentedItemCount),
              v.FragmentedItemCount == 1 ? "" : "s",
              static_cast<unsigned long long>(v.FragmentedClusters));
}

// A run that moves data needs a volume Korvane may write: not mounted, not
// held by another program, not damaged.
bool CanWrite(LinuxPlatform& platform, wchar_t letter, const std::string& target) {
  const DriveEntry* entry = platform.Drives().FindByLetter(letter);
  uint32_t flags = 0;
  uint32_t error = platform.GetVolumeInformation(entry->DeviceName, flags);
  if (entry->Kind == SourceKind::MountedDirectory) {
    std::fprintf(stderr, "%s: %s: a mounted file system can only be analysed\n", Program,
                 target.c_str());
    return false;
  }
  if (error == 0 && (flags & FileReadOnlyVolume) == 0) return true;
  std::string why = platform.VolumeNotice(letter);
  std::fprintf(stderr, "%s: %s: cannot write this volume: %s\n", Program, target.c_str(),
               why.empty() ? "it can only be read" : why.c_str());
  return false;
}

// The cluster map: in colour on a terminal, in characters otherwise.
void PrintMap(const DiskMap& map) {
  std::fputs(MapText(map, MayColour(STDOUT_FILENO)).c_str(), stdout);
}

int RunTarget(LinuxPlatform& platform, const Options& options) {
  wchar_t letter = 0;
  std::string why;
  if (!ResolveTarget(platform, options.Target, letter, why)) {
    std::fprintf(stderr, "%s: %s: %s\n", Program, options.Target.c_str(), why.c_str());
    return ExitCode::Failure;
  }
  if (options.Mode != 0 && !CanWrite(platform, letter, options.Target)) return ExitCode::Failure;
  // The report names what the engine does not: a mounted folder's file system.
  SetReportFileSystemName(Utf8ToWide(platform.Drives().FindByLetter(letter)->FileSystem));
  RunRequest request{RunPath(letter, options.Folder), options.Mode,      options.Speed,
                     options.FreeSpace,               options.Excludes, options.SpaceHogs,
                     options.Verbose,                 options.Quiet,    options.Items,
                     options.Log,                     options.Report,   {letter, L':'}};
  RunResult result = RunEngine(request);
  if (options.Map) {
    FrontendState& frontend = Frontend();
    int index = frontend.DiskMaps.Find(std::wstring{letter, L':'});
    if (options.Mode != 0 && !result.MapAfterAnalysis.m_arrDraw.empty()) {
      std::printf("before:\n");
      PrintMap(result.MapAfterAnalysis);
      std::printf("after:\n");
    }
    if (index >= 0) PrintMap(frontend.DiskMaps.Snapshot(index));
  }
  for (const VolumeFigures& volume : result.Volumes)
    if (!options.Quiet) PrintFigures(volume);
  if (!options.Json.empty()) {
    const DriveEntry* entry = platform.Drives().FindByLetter(letter);
    std::vector<VolumeSource> sources{
        {std::wstring{letter, L':'}, entry->Source, entry->FileSystem}};
    if (!WriteText(options.Json, VolumesJson(result.Volumes, sources, options.Items))) {
      std::fprintf(stderr, "%s: %s: cannot write the JSON file\n", Program, options.Json.c_str());
      return ExitCode::Failure;
    }
  }
  for (const std::wstring& problem : result.Problems)
    if (IsRefusal(problem))
      std::fprintf(stderr, "%s: %s: %s\n", Program, options.Target.c_str(),
                   WideToUtf8(problem).c_str());
  if (result.Interrupted) return ExitCode::Interrupted;
  if (result.Refused || result.Volumes.empty()) return ExitCode::Failure;
  return ExitCode::Success;
}

// Writes the sample volume, defragments it with the default mode and shows
// the figures before and after.
int RunDemo(LinuxPlatform& platform, const Options& options) {
  std::string folder = options.DemoDir.empty() ? ProgramFolder() : options.DemoDir;
  std::string image = folder + "/korvane-demo.img";
  DemoImageOptions demo;
  demo.Overwrite = true;
  DemoImageSummary summary;
  std::string why;
  if (WriteDemoImage(image, demo, summary, why) != 0) {
    std::fprintf(stderr, "%s: %s: %s\n", Program, image.c_str(), why.c_str());
    return ExitCode::Failure;
  }
  std::printf("sample volume %s: %llu files in %llu folders, %llu of them in pieces\n",
              image.c_str(), static_cast<unsigned long long>(summary.Files),
              static_cast<unsigned long long>(summary.Directories),
              static_cast<unsigned long long>(summary.FragmentedFiles +
                                              summary.FragmentedDirectories));
  Options run = options;
  run.Target = image;
  run.Map = true;
  if (run.Report.empty()) run.Report = folder + "/Report.html";
  if (run.Log.empty()) run.Log = folder + "/korvane-cli.log";
  run.Mode = 0;
  std::printf("before:\n");
  int status = RunTarget(platform, run);
  if (status != ExitCode::Success) return status;
  run.Mode = 2;
  std::printf("after defragmenting (mode %s):\n", ModeName(run.Mode));
  return RunTarget(platform, run);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  Options options;
  std::string error;
  if (!ParseOptions(arguments, options, error)) {
    std::fprintf(stderr, "%s: %s\n%s", Program, error.c_str(), UsageText());
    return ExitCode::Usage;
  }
  if (options.Run == Command::Help || options.Run == Command::Version) {
    std::fputs(options.Run == Command::Help ? UsageText() : VersionText(), stdout);
    if (options.Run == Command::Version) std::fputs("\n", stdout);
    return ExitCode::Success;
  }
  std::unique_ptr<Platform> created = CreateDefaultPlatform();
  auto* platform = dynamic_cast<LinuxPlatform*>(created.get());
  SetPlatform(platform);
  int status = ExitCode::Failure;
  switch (options.Run) {
    case Command::List: status = ListDrives(*platform, options.Json_, options.Target); break;
    case Command::Add: status = AddVolume(*platform, options.Target, options.Letter); break;
    case Command::Remove: status = RemoveVolume(*platform, options.Letter); break;
    case Command::Analyze:
    case Command::Defrag: status = RunTarget(*platform, options); break;
    case Command::Demo: status = RunDemo(*platform, options); break;
    default: break;
  }
  SetPlatform(nullptr);
  return status;
}
