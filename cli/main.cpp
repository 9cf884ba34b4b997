// korvane-cli: the headless front end. Lists and changes the drive table,
// analyses and defragments images, block devices and (analysis only) mounted
// folders, and runs a demo on a generated sample volume.
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cli/exit_codes.h"
#include "cli/json_output.h"
#include "cli/options.h"
#include "cli/run.h"
#include "cli/targets.h"
#include "cli/terminal.h"
#include "cli/volume_commands.h"
#include "demo/demo_image.h"
#include "frontend/disk_map.h"
#include "frontend/escape_text.h"
#include "frontend/language_texts.h"
#include "frontend/run_names.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/program_folder.h"

namespace {

const char* const Program = "korvane-cli";

// A name or path as the terminal gets it: its control characters escaped.
std::string Shown(const std::string& Text) { return EscapeControlsUtf8(Text); }
std::string Shown(const std::wstring& Text) { return WideToUtf8(EscapeControls(Text)); }

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary);
  file << text;
  return static_cast<bool>(file);
}

// The figures of a volume. The free clusters of NTFS leave out the MFT's
// reserved zone, which the file system keeps for the MFT to grow into; the
// line says so, since list counts that zone as free.
void PrintFigures(const VolumeFigures& v, bool writes) {
  const bool ntfs = v.FileSystemKind == 1;
  std::printf("%s %llu clusters of %llu bytes, %llu free%s in %llu gaps (biggest %llu)\n",
              Shown(v.MountPoint).c_str(), static_cast<unsigned long long>(v.TotalClusters),
              static_cast<unsigned long long>(v.BytesPerCluster),
              static_cast<unsigned long long>(v.FreeClusters),
              ntfs ? " (without the MFT's reserved zone)" : "",
              static_cast<unsigned long long>(v.GapCount),
              static_cast<unsigned long long>(v.BiggestGap));
  std::printf(
      "%s %llu file%s, %llu director%s, %llu fragmented item%s (%llu clusters)\n",
      Shown(v.MountPoint).c_str(), static_cast<unsigned long long>(v.FileCount),
      v.FileCount == 1 ? "" : "s", static_cast<unsigned long long>(v.DirectoryCount),
      v.DirectoryCount == 1 ? "y" : "ies", static_cast<unsigned long long>(v.FragmentedItemCount),
      v.FragmentedItemCount == 1 ? "" : "s", static_cast<unsigned long long>(v.FragmentedClusters));
  if (!writes) return;
  std::printf("%s left alone: %llu written in the last 15 minutes, %llu unmovable, %llu excluded\n",
              Shown(v.MountPoint).c_str(), static_cast<unsigned long long>(v.RecentlyWrittenItems),
              static_cast<unsigned long long>(v.UnmovableItems),
              static_cast<unsigned long long>(v.ExcludedItems));
}

// A run that moves data needs a volume Korvane may write: not mounted, not
// held by another program, not damaged.
bool CanWrite(LinuxPlatform& platform, wchar_t letter, const std::string& target) {
  const DriveEntry* entry = platform.Drives().FindByLetter(letter);
  uint32_t flags = 0;
  uint32_t error = platform.GetVolumeInformation(entry->DeviceName, flags);
  if (entry->Kind == SourceKind::MountedDirectory) {
    std::fprintf(stderr, "%s: %s: a mounted file system can only be analysed\n", Program,
                 Shown(target).c_str());
    return false;
  }
  if (error == 0 && (flags & FileReadOnlyVolume) == 0) return true;
  std::string why = platform.VolumeStatusOf(letter).Notice;
  std::fprintf(stderr, "%s: %s: cannot write this volume: %s\n", Program, Shown(target).c_str(),
               why.empty() ? "it can only be read" : Shown(why).c_str());
  return false;
}

// The cluster map: in colour on a terminal, in characters otherwise.
void PrintMap(const LanguageTexts& texts, const DiskMap& map) {
  std::fputs(MapText(map, MayColour(STDOUT_FILENO), texts).c_str(), stdout);
}

// Prints why each refused volume of the run was refused. When the backend
// knows why the volume could not be opened (a damaged or unreadable volume),
// its sentence says it better than the engine's generic one, and is told
// alone.
void PrintRefusals(const RunResult& result, const std::string& target) {
  const VolumeStatus& status = result.Status;
  const bool explained = !status.Notice.empty() &&
                         (status.Condition == VolumeCondition::Damaged ||
                          status.Condition == VolumeCondition::Unreadable);
  for (const VolumeResult& outcome : result.Outcomes)
    if (outcome.Outcome != VolumeOutcome::Processed &&
        !(explained && outcome.Outcome == VolumeOutcome::CannotOpen))
      std::fprintf(stderr, "%s: %s: %s\n", Program, Shown(target).c_str(),
                   Shown(outcome.Message).c_str());
}

// Tells what the backend said of the volume after the run, and whether that
// fails the run: a damaged or unreadable volume fails analysis and
// defragmentation alike; a defragmentation fails when the volume could not
// be written after all (damage found at the first move, a failed write).
bool TellStatus(const RunResult& result, bool writes, const std::string& target) {
  const VolumeStatus& status = result.Status;
  auto say = [&target](const std::string& text) {
    std::fprintf(stderr, "%s: %s: %s\n", Program, Shown(target).c_str(), Shown(text).c_str());
  };
  if (result.Interrupted) say("stopped; every move made was completed");
  if (status.InMotion) say("another Korvane is writing this volume: the figures may be in motion");
  for (const std::string& remark : status.Remarks) say(remark);
  const bool broken = status.Condition == VolumeCondition::Damaged ||
                      status.Condition == VolumeCondition::Unreadable;
  if (broken) {
    say(status.Notice.empty() ? "the volume is damaged" : status.Notice);
    return false;
  }
  if (writes && status.Condition != VolumeCondition::Writable) {
    say("the volume could not be written: " +
        (status.Notice.empty() ? std::string("it can only be read") : status.Notice));
    return false;
  }
  return true;
}

int RunTarget(LinuxPlatform& platform, const LanguageTexts& texts, const Options& options) {
  wchar_t letter = 0;
  std::string why;
  if (!ResolveTarget(platform, options.Target, letter, why)) {
    std::fprintf(stderr, "%s: %s: %s\n", Program, Shown(options.Target).c_str(),
                 Shown(why).c_str());
    return ExitCode::Failure;
  }
  const bool writes = options.Mode != RunMode::Analyze;
  // Held open from the check to the end of the run, so that a disk image is
  // opened and checked once: the run's own handles share this volume.
  std::unique_ptr<PlatformFile> held;
  if (writes) {
    const DriveEntry* entry = platform.Drives().FindByLetter(letter);
    if (entry->Kind != SourceKind::MountedDirectory &&
        platform.OpenVolume(entry->DeviceName, held) != 0)
      held.reset();
  }
  if (writes && !CanWrite(platform, letter, options.Target)) return ExitCode::Failure;
  RunRequest request{RunPath(letter, options.Folder),
                     options.Mode,
                     options.Speed,
                     options.FreeSpace,
                     options.Excludes,
                     options.SpaceHogs,
                     options.Verbose,
                     options.Quiet,
                     options.Items,
                     options.Log,
                     options.Report,
                     {letter, L':'},
                     // The report names what the engine does not: a mounted
                     // folder's file system.
                     Utf8ToWide(platform.Drives().FindByLetter(letter)->FileSystem),
                     options.Map};
  RunResult result = RunEngine(platform, texts, request);
  // An output that cannot be written stops the run before any move.
  if (result.OutputsFailed) {
    for (const std::string& failure : result.OutputFailures)
      std::fprintf(stderr, "%s: %s\n", Program, Shown(failure).c_str());
    return ExitCode::Failure;
  }
  if (options.Map) {
    if (writes && !result.MapAfterAnalysis.m_arrDraw.empty()) {
      std::printf("before:\n");
      PrintMap(texts, result.MapAfterAnalysis);
      std::printf("after:\n");
    }
    if (!result.MapAtEnd.m_arrDraw.empty()) PrintMap(texts, result.MapAtEnd);
  }
  for (const VolumeFigures& volume : result.Volumes)
    if (!options.Quiet) PrintFigures(volume, writes);
  if (!options.Json.empty()) {
    const DriveEntry* entry = platform.Drives().FindByLetter(letter);
    std::vector<VolumeSource> sources{
        {std::wstring{letter, L':'}, entry->Source, entry->FileSystem}};
    if (!WriteText(options.Json, VolumesJson(result.Volumes, sources, options.Items))) {
      std::fprintf(stderr, "%s: %s: cannot write the JSON file\n", Program,
                   Shown(options.Json).c_str());
      return ExitCode::Failure;
    }
  }
  PrintRefusals(result, options.Target);
  const bool sound = TellStatus(result, writes, options.Target);
  if (!options.Quiet) {
    std::fflush(stderr);
    std::printf("log: %s\nreport: %s\n", Shown(result.LogPath).c_str(),
                Shown(result.ReportPath).c_str());
  }
  // A write that failed during the run (a full disk) fails the run.
  for (const std::string& failure : result.OutputFailures)
    std::fprintf(stderr, "%s: %s\n", Program, Shown(failure).c_str());
  if (result.Interrupted) return ExitCode::Interrupted;
  if (!sound || AnyRefused(result.Outcomes) || result.Volumes.empty() ||
      !result.OutputFailures.empty())
    return ExitCode::Failure;
  return ExitCode::Success;
}

// Writes the sample volume, defragments it with the default mode and shows
// the figures before and after.
int RunDemo(LinuxPlatform& platform, const LanguageTexts& texts, const Options& options) {
  std::string folder = options.DemoDir.empty() ? ProgramFolder() : options.DemoDir;
  std::string image = folder + "/korvane-demo.img";
  DemoImageOptions demo;
  demo.Overwrite = true;
  DemoImageSummary summary;
  std::string why;
  if (WriteDemoImage(image, demo, summary, why) != 0) {
    std::fprintf(stderr, "%s: %s: %s\n", Program, Shown(image).c_str(), Shown(why).c_str());
    return ExitCode::Failure;
  }
  std::printf(
      "sample volume %s: %llu files in %llu folders, %llu of them in pieces\n",
      Shown(image).c_str(), static_cast<unsigned long long>(summary.Files),
      static_cast<unsigned long long>(summary.Directories),
      static_cast<unsigned long long>(summary.FragmentedFiles + summary.FragmentedDirectories));
  Options run = options;
  run.Target = image;
  run.Map = true;
  // In a folder the user gives, the demo's log and report are named paths;
  // in the program folder they are its own files (see FileOrigin).
  if (!options.DemoDir.empty()) {
    if (run.Report.empty()) run.Report = folder + "/Report.html";
    if (run.Log.empty()) run.Log = folder + "/korvane-cli.log";
  }
  run.Mode = RunMode::Analyze;
  std::printf("before:\n");
  int status = RunTarget(platform, texts, run);
  if (status != ExitCode::Success) return status;
  run.Mode = RunMode::DefragmentOptimize;
  std::printf("after defragmenting (mode %s):\n", RunModeWord(run.Mode));
  return RunTarget(platform, texts, run);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  Options options;
  std::string error;
  if (!ParseOptions(arguments, options, error)) {
    std::fprintf(stderr, "%s: %s\n%s", Program, Shown(error).c_str(), UsageText().c_str());
    return ExitCode::Usage;
  }
  if (options.Run == Command::Help || options.Run == Command::Version) {
    std::fputs(options.Run == Command::Help ? UsageText().c_str() : VersionText(), stdout);
    if (options.Run == Command::Version) std::fputs("\n", stdout);
    return ExitCode::Success;
  }
  std::unique_ptr<Platform> created = CreateDefaultPlatform();
  auto* platform = dynamic_cast<LinuxPlatform*>(created.get());
  if (platform == nullptr) {
    std::fprintf(stderr, "%s: the platform could not be set up\n", Program);
    return ExitCode::Failure;
  }
  const LanguageTexts texts;  // the built-in English texts
  int status = ExitCode::Failure;
  switch (options.Run) {
    case Command::List: status = ListDrives(*platform, options.Json_, options.Target); break;
    case Command::Add: status = AddVolume(*platform, options.Target, options.Letter); break;
    case Command::Remove: status = RemoveVolume(*platform, options.Letter); break;
    case Command::Analyze:
    case Command::Defrag: status = RunTarget(*platform, texts, options); break;
    case Command::Demo: status = RunDemo(*platform, texts, options); break;
    default: break;
  }
  return status;
}
