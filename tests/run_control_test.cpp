// RunVoldex over scripted volumes: which volumes a run takes up, the checks
// and geometry of each, the phases of every mode, the callbacks, stopping,
// and the throttle.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "tests/support/scripted_platform.h"
#include "tests/support/test_support.h"

namespace {

using Statuses = std::vector<std::pair<int32_t, int32_t>>;

// What the engine's context held when ShowStatus was called for phase 1.
struct Snapshot {
  // Strings and ranges are copied by value because the tests read them after the run has returned.
  // The two flags begin at -1, which is neither of the values the tests expect, so a flag that was
  // not filled in cannot pass for 0 or 1.
  std::wstring MountPoint, MountPointDir, VolumeName, VolumeNameDir, InputMask;
  uint64_t TotalClusters = 0, BytesPerCluster = 0;
  LcnRange MftExcludes[3]{};
  int32_t UseLastAccessTime = -1, UseDefaultSpaceHogs = -1;
  std::vector<std::wstring> SpaceHogs;
};
// Empty until a run shows phase 1, so has_value() also tells whether a volume got past its checks.
// A later volume or run overwrites it, and tests that look for its absence reset it first.
std::optional<Snapshot> g_snapshot;
int32_t g_stopAtPhase = -1;  // StopVoldex is called when this phase starts

// Stands in for the ShowStatus callback in Run(). The call is recorded first, so the status that
// triggers a stop still appears in the recorded list, and a stop at phase 1 does not prevent the
// snapshot.
void SnapshotStatus(EngineContext* data) {
  RecordShowStatus(data);
  // The time-out of -1 only leaves the request and returns. Waiting here would block the engine,
  // which is itself inside this callback and could not reach its stopped state.
  if (data->Phase == g_stopAtPhase) StopVoldex(data->Running, -1);
  if (data->Phase != 1) return;
  Snapshot s;
  s.MountPoint = data->MountPoint;
  s.MountPointDir = data->MountPointDir;
  s.VolumeName = data->VolumeName;
  s.VolumeNameDir = data->VolumeNameDir;
  s.InputMask = data->InputMask;
  s.TotalClusters = data->TotalClusters;
  s.BytesPerCluster = data->BytesPerCluster;
  for (int i = 0; i < 3; i++) s.MftExcludes[i] = data->MftExcludes[i];
  s.UseLastAccessTime = data->UseLastAccessTime;
  s.UseDefaultSpaceHogs = data->UseDefaultSpaceHogs;
  // The mask list is a null-terminated array and may itself be null, so the pointer is tested
  // before the entries.
  for (size_t i = 0; data->SpaceHogs != nullptr && data->SpaceHogs[i] != nullptr; i++)
    s.SpaceHogs.push_back(data->SpaceHogs[i]);
  g_snapshot = s;
}

// The name has 49 characters including the final backslash, which is why the tests take substr(0,
// 48) to get the form without it.
const wchar_t* const DeviceC = L"\\\\?\\Volume{00000000-0000-0000-0000-00000000000c}\\";

// Fixture for whole runs. A test scripts the volumes, calls Run(), then reads the recorded
// callbacks, the snapshot, the stop word and the returned results.
class RunVoldexTest : public ::testing::Test {
 protected:
  // The recorder and the two globals outlive a single test, so they are cleared here to keep one
  // test from seeing the calls or the stop request of another. The value -1 matches no phase, so
  // runs go to their end by default.
  void SetUp() override {
    Recorded().Clear();
    g_snapshot.reset();
    g_stopAtPhase = -1;
  }
  // Runs after each test of this fixture, so refusals and stopped runs are also checked for giving
  // back the handles they opened on this platform.
  void TearDown() override { EXPECT_EQ(platform.OpenHandles(), 0) << "a handle was left open"; }
  // Returns the volume as the platform holds it, not the local copy, so changes made after adding
  // it, such as setting ReadOnly, take effect in the next run.
  ScriptedVolume& AddVolume(const wchar_t* mountPoint, DriveType type = DriveType::Fixed) {
    ScriptedVolume volume;
    volume.MountPoint = mountPoint;
    volume.Type = type;
    volume.TotalClusters = 1000;
    volume.BytesPerCluster = 4096;
    return platform.AddVolume(volume);
  }
  // A null path makes the run go through the platform's list of volumes; a path selects a single
  // one. The results replace those of the previous run, while the stop word keeps its last value.
  void Run(const wchar_t* path, int32_t mode = 0, wchar_t** excludes = nullptr,
           wchar_t** spaceHogs = nullptr, wchar_t** messages = nullptr) {
    results = RunVoldexOn(platform, path, mode, 100, 1.0, excludes, spaceHogs, &running, nullptr,
                          SnapshotStatus, RecordReportMove, RecordReportAnalyze,
                          RecordReportMessage, RecordPaintClusters, RecordResetDisplay, messages);
  }
  // The ResetDisplay texts and level 0/1 messages, in order.
  std::vector<std::wstring> Outline() const {
    // Phase starts other than 7 and messages of higher levels are dropped, which leaves one
    // readable trail per volume. The space after the level keeps a prefix like "Message 1 " from
    // matching a two-digit level.
    std::vector<std::wstring> lines;
    for (const std::wstring& line : Recorded().Lines)
      if (line.starts_with(L"ResetDisplay ") || line.starts_with(L"Message 0 ") ||
          line.starts_with(L"Message 1 ") || line.starts_with(L"ShowStatus 7"))
        lines.push_back(line);
    return lines;
  }
  // The outcome of each volume of the last run, as {path, outcome}.
  std::vector<std::pair<std::wstring, VolumeOutcome>> Outcomes() const {
    // Keeps the order in which the run returned the volumes, so a comparison checks order as well
    // as content.
    std::vector<std::pair<std::wstring, VolumeOutcome>> outcomes;
    for (const VolumeResult& result : results) outcomes.emplace_back(result.Path, result.Outcome);
    return outcomes;
  }
  ScriptedPlatform platform;
  // Starts at a value that is none of the run states, so finding RunStateStopped afterwards proves
  // that the run wrote it.
  int32_t running = -5;
  std::vector<VolumeResult> results;
};

TEST_F(RunVoldexTest, OnePathRunsTheVolumeAndCallsBackInOrder) {
  // The device name is fixed here so that the expected message can be written out in full.
  ScriptedVolume& c = AddVolume(L"C:\\");
  c.DeviceName = DeviceC;
  Run(L"C:", 0);
  // The last-access message comes first because the setting is looked up before a volume is taken
  // up. A run for a single path does not end with the "Finished." display that a run over the list
  // of volumes gives.
  const std::vector<std::wstring> expected = {
      L"Message 1 NtfsDisableLastAccessUpdate is inactive, using LastAccessTime for SpaceHogs.",
      L"ResetDisplay Processing 'C:'",
      L"Message 0 Opening volume '\\\\?\\Volume{00000000-0000-0000-0000-00000000000c}' at "
      L"mountpoint 'C:'",
      L"Message 0 Input mask: c:\\*",
      L"ResetDisplay <clear>",
      L"ShowStatus 1 -1",
      L"Message 0 This is not a FAT or NTFS disk, using the slow scanner.",
      L"ShowStatus 7 -1",
  };
  // Wider than Outline(): the starts of all phases are kept, so the position of phase 1 relative
  // to the messages is checked too.
  std::vector<std::wstring> lines;
  for (const std::wstring& line : Recorded().Lines)
    if (line.starts_with(L"Message 0") || line.starts_with(L"Message 1") ||
        line.starts_with(L"ResetDisplay") || line.starts_with(L"ShowStatus"))
      lines.push_back(line);
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(running, RunStateStopped);
  ASSERT_TRUE(g_snapshot.has_value());
  EXPECT_EQ(g_snapshot->MountPoint, L"C:");
  EXPECT_EQ(g_snapshot->MountPointDir, L"C:\\");
  EXPECT_EQ(g_snapshot->VolumeNameDir, DeviceC);
  EXPECT_EQ(g_snapshot->VolumeName, std::wstring(DeviceC).substr(0, 48));
  EXPECT_EQ(g_snapshot->TotalClusters, 1000u);
  EXPECT_EQ(g_snapshot->BytesPerCluster, 4096u);
}

// A bare drive, with or without its backslash, becomes a lower-case mask for the whole drive. A
// longer path keeps its case and gets a star when it has no wildcard, so E:\Data turns into
// E:\Data*, which also matches names that merely begin with Data.
TEST_F(RunVoldexTest, InputMaskFromThePath) {
  AddVolume(L"E:\\");
  struct Case {
    const wchar_t* Path;
    const wchar_t* Mask;
  };
  const Case cases[] = {
      {L"E:", L"e:\\*"},
      {L"E:\\", L"e:\\*"},
      {L"E:\\*", L"E:\\*"},  // four characters: taken as it is
      {L"E:\\Data", L"E:\\Data*"},
      {L"E:\\Data\\*.txt", L"E:\\Data\\*.txt"},
  };
  for (const Case& c : cases) {
    // Without the reset, a run that never reached phase 1 would be judged by the snapshot of the
    // previous path.
    g_snapshot.reset();
    Run(c.Path);
    ASSERT_TRUE(g_snapshot.has_value()) << c.Path;
    EXPECT_EQ(g_snapshot->InputMask, c.Mask) << c.Path;
    EXPECT_EQ(g_snapshot->MountPoint, L"E:") << c.Path;
  }
}

TEST_F(RunVoldexTest, AllDrivesTakesUpOnlyUsableFixedVolumes) {
  AddVolume(L"C:\\");
  AddVolume(L"C:\\Mnt\\Data\\");  // a volume mounted in a folder of C:
  AddVolume(L"D:\\", DriveType::Removable);
  AddVolume(L"E:\\", DriveType::Remote);
  AddVolume(L"F:\\", DriveType::CdRom);
  AddVolume(L"G:\\", DriveType::RamDisk);
  AddVolume(L"H:\\", DriveType::Unknown);
  AddVolume(L"I:\\", DriveType::NoRootDir);
  AddVolume(L"J:\\").ReadOnly = true;
  AddVolume(L"K:\\").Mounted = false;
  // Path not found is reported as a volume that is no hard disk, whereas other errors, like the
  // one on M:, are reported with their number and text.
  AddVolume(L"L:\\").VolumeNameError = WinError::PathNotFound;
  AddVolume(L"M:\\").VolumeNameError = WinError::AccessDenied;
  ScriptedVolume& n = AddVolume(L"N:\\");
  // The volume passes the name lookup and fails only on opening, which is reported at level 1
  // where the neighbouring refusals use level 0 or the display.
  n.OpenError = WinError::AccessDenied;
  n.DeviceName = L"\\\\?\\Volume{00000000-0000-0000-0000-00000000000e}\\";
  // Looked up after the last volume has been added. The name was not set by this test, so the
  // expected text is built from what the platform assigned, less the final backslash.
  ScriptedVolume& k = *platform.FindVolume(L"K:\\");
  Run(nullptr, 0);
  std::wstring deviceK = k.DeviceName.substr(0, k.DeviceName.size() - 1);
  const std::vector<std::wstring> expected = {
      L"Message 1 NtfsDisableLastAccessUpdate is inactive, using LastAccessTime for SpaceHogs.",
      L"ResetDisplay Analyzing volume 'C:\\'",
      L"ResetDisplay Processing 'C:\\*'",
      L"Message 0 Opening volume '" +
          platform.FindVolume(L"C:\\")->DeviceName.substr(0, 48) + L"' at mountpoint 'C:'",
      L"Message 0 Input mask: C:\\*",
      L"ResetDisplay <clear>",
      L"Message 0 This is not a FAT or NTFS disk, using the slow scanner.",
      L"ShowStatus 7 -1",
      L"ResetDisplay Analyzing volume 'C:\\Mnt\\Data\\'",
      L"ResetDisplay Processing 'C:\\Mnt\\Data\\*'",
      L"Message 0 Opening volume '" +
          platform.FindVolume(L"C:\\Mnt\\Data\\")->DeviceName.substr(0, 48) +
          L"' at mountpoint 'C:\\Mnt\\Data'",
      L"Message 0 Input mask: C:\\Mnt\\Data\\*",
      L"ResetDisplay <clear>",
      L"Message 0 This is not a FAT or NTFS disk, using the slow scanner.",
      L"ShowStatus 7 -1",
      L"ResetDisplay Analyzing volume 'D:\\'",
      L"ResetDisplay Ignoring volume 'D:\\' because it has removable media.",
      L"ResetDisplay Analyzing volume 'E:\\'",
      L"ResetDisplay Ignoring volume 'E:\\' because it is a remote (network) drive.",
      L"ResetDisplay Analyzing volume 'F:\\'",
      L"ResetDisplay Ignoring volume 'F:\\' because it is a CD-ROM drive.",
      L"ResetDisplay Analyzing volume 'G:\\'",
      L"ResetDisplay Ignoring volume 'G:\\' because it is a RAM disk.",
      L"ResetDisplay Analyzing volume 'H:\\'",
      L"ResetDisplay Ignoring volume 'H:\\' because the drive type cannot be determined.",
      L"ResetDisplay Analyzing volume 'I:\\'",
      L"ResetDisplay Ignoring volume 'I:\\' because there is no volume mounted.",
      L"ResetDisplay Analyzing volume 'J:\\'",
      L"ResetDisplay Ignoring volume 'J:\\' because it is read-only.",
      L"ResetDisplay Analyzing volume 'K:\\'",
      L"Message 0 Volume '" + deviceK + L"' at mountpoint 'K:\\' is not mounted.",
      L"ResetDisplay Analyzing volume 'L:\\'",
      L"Message 0 Ignoring volume 'L:\\' because it is not a harddisk.",
      L"ResetDisplay Analyzing volume 'M:\\'",
      L"Message 0 Cannot find volume name for mountpoint 'M:\\': [5] Access is denied.",
      L"ResetDisplay Analyzing volume 'N:\\'",
      L"Message 1 Cannot open volume '\\\\?\\Volume{00000000-0000-0000-0000-00000000000e}' at "
      L"mountpoint 'N:\\': [5] Access is denied.",
      L"ResetDisplay Finished.",
  };
  EXPECT_EQ(Outline(), expected);
  EXPECT_EQ(running, RunStateStopped);
}

// Every volume a run selects comes back with its outcome as a code; the
// message of a refusal is the sentence the engine reported for it.
TEST_F(RunVoldexTest, EveryVolumeOfARunHasATypedOutcome) {
  // One volume for each way the walk over the list can end here, from processed to cannot be
  // opened.
  AddVolume(L"C:\\");
  AddVolume(L"D:\\", DriveType::Removable);
  AddVolume(L"J:\\").ReadOnly = true;
  AddVolume(L"K:\\").Mounted = false;
  AddVolume(L"L:\\").VolumeNameError = WinError::PathNotFound;
  AddVolume(L"M:\\").VolumeNameError = WinError::AccessDenied;
  AddVolume(L"N:\\").OpenError = WinError::AccessDenied;
  Run(nullptr, 0);
  using O = VolumeOutcome;
  // Only C:\* carries the star: the others are refused while the run still works with the bare
  // mount point, before the mask is made from it.
  const std::vector<std::pair<std::wstring, VolumeOutcome>> expected = {
      {L"C:\\*", O::Processed}, {L"D:\\", O::IgnoredDriveType}, {L"J:\\", O::ReadOnly},
      {L"K:\\", O::NotMounted}, {L"L:\\", O::NotAHarddisk},     {L"M:\\", O::NoVolumeName},
      {L"N:\\", O::CannotOpen},
  };
  EXPECT_EQ(Outcomes(), expected);
  EXPECT_TRUE(AnyRefused(results));
  // A processed volume has no refusal to explain, so its message stays empty.
  EXPECT_TRUE(results[0].Message.empty());
  EXPECT_EQ(results[1].Message, L"Ignoring volume 'D:\\' because it has removable media.");
  EXPECT_EQ(results[5].Message,
            L"Cannot find volume name for mountpoint 'M:\\': [5] Access is denied.");

  // One path: each refusal of the volume checks, also in a language whose
  // message table says nothing at all.
  struct Case {
    // Applied to the volume before it is added to its platform, so each case begins with an intact
    // volume and spoils one thing.
    std::function<void(ScriptedVolume&)> Break;
    VolumeOutcome Outcome;
  };
  const Case cases[] = {
      {[](ScriptedVolume&) {}, O::Processed},
      {[](ScriptedVolume& v) { v.OpenError = WinError::AccessDenied; }, O::CannotOpen},
      {[](ScriptedVolume& v) { v.BitmapError = WinError::NotReady; }, O::NoClusterMap},
      {[](ScriptedVolume& v) {
         // Any non-zero value in the first four bytes of this file marks the system as hibernated;
         // 1, 2, 3, 4 will do.
         v.Files.push_back(ScriptedFile{L"E:\\hiberfil.sys"});
         v.Files.back().Content = {1, 2, 3, 4};
       },
       O::Hibernated},
  };
  // The outcome must come from the check itself and not from the wording of a message. The list is
  // closed by a null pointer, which marks its end for the engine.
  std::vector<const wchar_t*> silent(MessageCount, L"");  // a language that says nothing
  silent.push_back(nullptr);
  for (const Case& c : cases) {
    ScriptedPlatform fresh;
    ScriptedVolume volume;
    volume.MountPoint = L"E:\\";
    volume.TotalClusters = 100;
    c.Break(volume);
    fresh.AddVolume(volume);
    // No callbacks and no stop word are passed, so the returned list is the only channel through
    // which the outcome can be seen.
    std::vector<VolumeResult> one =
        RunVoldexOn(fresh, L"E:", 0, 100, 1.0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                    nullptr, nullptr, nullptr, nullptr, const_cast<wchar_t**>(silent.data()));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].Path, L"E:");
    EXPECT_EQ(one[0].Outcome, c.Outcome);
  }
  // Exclusion is tested apart from the table above because it depends on an argument of the run,
  // not on the state of the volume.
  StringList excludes({L"E:"});
  ScriptedPlatform fresh;
  ScriptedVolume volume;
  volume.MountPoint = L"E:\\";
  fresh.AddVolume(volume);
  std::vector<VolumeResult> excluded =
      RunVoldexOn(fresh, L"E:", 0, 100, 1.0, excludes.get(), nullptr, nullptr, nullptr, nullptr,
                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_EQ(excluded.size(), 1u);
  EXPECT_EQ(excluded[0].Outcome, O::Excluded);
  EXPECT_EQ(excluded[0].Message, L"Ignoring volume 'E:' because of exclude mask 'E:'.");
}

// With no list there is no volume to report on, so a single result stands for the whole run, and
// the closing display still appears.
TEST_F(RunVoldexTest, NoListOfDrivesIsReported) {
  platform.DriveListError = WinError::AccessDenied;
  Run(nullptr);
  EXPECT_EQ(Recorded().LevelOf(L"Could not get list of volumes: [5] Access is denied."), 1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].Outcome, VolumeOutcome::NoVolumeList);
  EXPECT_EQ(Recorded().Displays.back(), L"Finished.");
}

TEST_F(RunVoldexTest, ExcludeMasksRemoveWholeVolumes) {
  AddVolume(L"C:\\");
  AddVolume(L"D:\\");
  struct Case {
    const wchar_t* Mask;
    int Processed;  // volumes whose phases ran
    const wchar_t* Notice;
  };
  const Case cases[] = {
      {L"C:", 1, L"Ignoring volume 'C:\\*' because of exclude mask 'C:'."},
      {L"c:\\", 1, L"Ignoring volume 'C:\\*' because of exclude mask 'c:\\'."},
      {L"C:\\*", 1, L"Ignoring volume 'C:\\*' because of exclude mask 'C:\\*'."},
      {L"?:\\*", 0, L"Ignoring volume 'D:\\*' because of exclude mask '?:\\*'."},
      {L"C:\\Temp", 2, nullptr},
      {L"C:\\T", 2, nullptr},  // four characters: a folder, not a drive
  };
  for (const Case& c : cases) {
    Recorded().Clear();
    StringList excludes({c.Mask});
    Run(nullptr, 0, excludes.get());
    int processed = 0;
    // Phase 7 is shown once for a volume that was processed and not for one that was excluded, so
    // adding up the comparisons counts the processed volumes.
    for (const auto& status : Recorded().Statuses) processed += status.first == 7;
    EXPECT_EQ(processed, c.Processed) << c.Mask;
    if (c.Notice != nullptr) {
      EXPECT_EQ(Recorded().LevelOf(c.Notice), 0) << c.Mask;
    }
  }
}

// The check reads the first four bytes of hiberfil.sys as one word and refuses the volume if it is
// not zero. In {0, 0, 0, 1} only the last of the four is set, so all four must be read; in {0, 0,
// 0, 0, 7} the set byte lies past the word and is ignored.
TEST_F(RunVoldexTest, HibernatedVolumesAreRefused) {
  struct Case {
    std::vector<uint8_t> Head;
    bool Refused;
  };
  const Case cases[] = {
      {{'h', 'i', 'b', 'r', 0, 0}, true},
      {{0, 0, 0, 1}, true},
      {{0, 0, 0, 0, 7}, false},  // a zeroed header: the system is not hibernated
      {{1, 1}, false},           // too short to hold the word
  };
  ScriptedVolume& c = AddVolume(L"C:\\");
  c.Files.push_back(ScriptedFile{L"C:\\hiberfil.sys"});
  for (const Case& test : cases) {
    Recorded().Clear();
    // The same file is rewritten for each case, so only its content differs between the runs.
    platform.FindFile(L"C:\\hiberfil.sys")->Content = test.Head;
    Run(L"C:\\");
    bool refused =
        Recorded().LevelOf(L"Will not process this disk, it contains hybernated data.") == 0;
    EXPECT_EQ(refused, test.Refused);
    // A refusal must come before phase 1, so the list of statuses is empty exactly when the volume
    // is refused.
    EXPECT_EQ(Recorded().Statuses.empty(), test.Refused);
  }
}

// The defaults number 52, and masks of the caller are added to them: *.iso gives 53.
// DisableDefaults is a switch and not a mask, recognised in any case. It leaves out the defaults
// and also the registry query, so *.iso with the switch gives 1.
TEST_F(RunVoldexTest, SpaceHogMasksAndTheLastAccessSetting) {
  AddVolume(L"C:\\");
  struct Case {
    std::vector<const wchar_t*> Masks;
    // No value stands for a missing registry entry. Only exactly 1 turns the use of last access
    // times off; missing, 0 and 2 leave it on.
    std::optional<uint32_t> Registry;
    int Queries;
    int32_t UseLastAccess;
    int32_t UseDefaults;
    size_t MaskCount;
    const wchar_t* Notice;
  };
  const wchar_t* active =
      L"NtfsDisableLastAccessUpdate is active, ignoring LastAccessTime for SpaceHogs.";
  const wchar_t* inactive =
      L"NtfsDisableLastAccessUpdate is inactive, using LastAccessTime for SpaceHogs.";
  const Case cases[] = {
      {{}, std::nullopt, 1, 1, 1, 52, inactive},
      {{}, 1u, 1, 0, 1, 52, active},
      {{}, 0u, 1, 1, 1, 52, inactive},
      {{}, 2u, 1, 1, 1, 52, inactive},
      {{L"*.iso"}, 1u, 1, 0, 1, 53, active},
      {{L"DisableDefaults"}, 1u, 0, 1, 0, 0, nullptr},
      {{L"*.iso", L"disabledefaults"}, std::nullopt, 0, 1, 0, 1, nullptr},
  };
  for (const Case& c : cases) {
    Recorded().Clear();
    // Counts the lookups of this run alone, which shows that the registry is left untouched when
    // the defaults are disabled.
    platform.RegistryQueries = 0;
    platform.LastAccessRegistryValue = c.Registry;
    // AddArrayString grows the list from null, so a case without masks passes a null list and not
    // an empty one.
    wchar_t** list = nullptr;
    for (const wchar_t* mask : c.Masks) list = AddArrayString(list, mask);
    Run(L"C:", 0, nullptr, list);
    // The list stays the caller's: the run does not release it, and both the strings and the array
    // are freed here. The snapshot holds its own copies and can still be read.
    for (size_t i = 0; list != nullptr && list[i] != nullptr; i++) free(list[i]);
    free(list);
    ASSERT_TRUE(g_snapshot.has_value());
    EXPECT_EQ(platform.RegistryQueries, c.Queries);
    EXPECT_EQ(g_snapshot->UseLastAccessTime, c.UseLastAccess);
    EXPECT_EQ(g_snapshot->UseDefaultSpaceHogs, c.UseDefaults);
    EXPECT_EQ(g_snapshot->SpaceHogs.size(), c.MaskCount);
    // With the defaults disabled neither notice may appear, so both are looked for.
    bool anyNotice = Recorded().HasMessage(active) || Recorded().HasMessage(inactive);
    if (c.Notice == nullptr)
      EXPECT_FALSE(anyNotice);
    else
      EXPECT_EQ(Recorded().LevelOf(c.Notice), 1);
  }
}

// Two caller masks plus 52 defaults make 54. The caller's take indices 0 and 1, and the defaults
// run from 2 to 53. The checks at 29 and 30 pin the place where the folder masks give way to the
// file extensions.
TEST_F(RunVoldexTest, CallerMasksComeBeforeTheDefaults) {
  AddVolume(L"C:\\");
  StringList masks({L"*.iso", L"C:\\Big\\*"});
  Run(L"C:", 0, nullptr, masks.get());
  ASSERT_TRUE(g_snapshot.has_value());
  ASSERT_EQ(g_snapshot->SpaceHogs.size(), 54u);
  EXPECT_EQ(g_snapshot->SpaceHogs[0], L"*.iso");
  EXPECT_EQ(g_snapshot->SpaceHogs[1], L"C:\\Big\\*");
  EXPECT_EQ(g_snapshot->SpaceHogs[2], L"?:\\$RECYCLE.BIN\\*");
  EXPECT_EQ(g_snapshot->SpaceHogs[29], L"?:\\windows.old\\*");
  EXPECT_EQ(g_snapshot->SpaceHogs[30], L"*.7z");
  EXPECT_EQ(g_snapshot->SpaceHogs[53], L"*.zip");
}

// Each run begins with phase 1 and ends with phase 7; the mode decides what lies between. The
// second number of a pair is -1 except in phases 4 and 5, which are passed through for 0, 1 and 2.
// Modes outside the known range, here 11 and -1, only analyse.
TEST_F(RunVoldexTest, EveryModeRunsItsPhases) {
  ScriptedVolume& c = AddVolume(L"C:\\");
  c.Files.push_back(ScriptedFile{L"C:\\file.txt"});
  c.Files.back().Extents = {{5, 900}};
  const Statuses analyse = {{1, -1}, {7, -1}};
  const Statuses optimise = {{1, -1}, {2, -1}, {8, -1}, {5, 0}, {5, 1}, {5, 2}, {8, -1}, {7, -1}};
  const Statuses sort = {{1, -1}, {4, 0}, {4, 1}, {4, 2}, {7, -1}};
  const std::pair<int32_t, Statuses> cases[] = {
      {0, analyse},
      {1, {{1, -1}, {2, -1}, {7, -1}}},
      {2, optimise},
      {3, optimise},
      {4, {{1, -1}, {3, -1}, {7, -1}}},
      {5, {{1, -1}, {6, -1}, {7, -1}}},
      {6, sort}, {7, sort}, {8, sort}, {9, sort}, {10, sort},
      {11, analyse}, {-1, analyse},
  };
  for (const auto& [mode, statuses] : cases) {
    Recorded().Clear();
    Run(L"C:", mode);
    EXPECT_EQ(Recorded().Statuses, statuses) << "mode " << mode;
  }
}

// A stop skips the phases still to come but not the closing phase 7. With a stop at phase 5, the
// status {5, 0} triggers it, so {5, 1}, {5, 2} and the second phase 8 are missing.
TEST_F(RunVoldexTest, AStopEndsThePhasesButStillFinishesTheVolume) {
  AddVolume(L"C:\\");
  AddVolume(L"D:\\");
  struct Case {
    int32_t StopAt;
    Statuses Expected;
  };
  const Case cases[] = {
      {1, {{1, -1}, {7, -1}}},
      {2, {{1, -1}, {2, -1}, {7, -1}}},
      {5, {{1, -1}, {2, -1}, {8, -1}, {5, 0}, {7, -1}}},
  };
  for (const Case& c : cases) {
    Recorded().Clear();
    // The stop word still says stopped from the previous case, so these runs also show that a new
    // run sets its own state at the start.
    g_stopAtPhase = c.StopAt;
    Run(nullptr, 2);  // D: is never reached
    // If D: had been taken up, a second {1, -1} would follow the first volume's phase 7.
    EXPECT_EQ(Recorded().Statuses, c.Expected) << "stop at phase " << c.StopAt;
    EXPECT_EQ(running, RunStateStopped);
    EXPECT_EQ(Recorded().Displays.back(), L"Finished.");
  }
}

// Three ranges are kept free of moves for NTFS: the MFT, its reserved zone and the MFT copy. The
// valid length is given in bytes and turned into clusters, 4096 * 64 / 4096 = 64, so the first
// range runs from 786 to 850 and the third from 131072 to 131136, each end lying just past the
// range.
TEST_F(RunVoldexTest, GeometryAndTheReservedNtfsRanges) {
  ScriptedVolume& c = AddVolume(L"C:\\");
  c.TotalClusters = 262144;
  c.BytesPerCluster = 512;  // the free-space figure gives the cluster size...
  c.Ntfs = NtfsVolumeData{4096, 4096 * 64, 786, 131072, 786, 33554};  // ...NTFS data overrides it
  Run(L"C:");
  ASSERT_TRUE(g_snapshot.has_value());
  EXPECT_EQ(g_snapshot->TotalClusters, 262144u);
  EXPECT_EQ(g_snapshot->BytesPerCluster, 4096u);
  EXPECT_EQ(g_snapshot->MftExcludes[0].Start, 786u);
  EXPECT_EQ(g_snapshot->MftExcludes[0].End, 786u + 64);
  EXPECT_EQ(g_snapshot->MftExcludes[1].Start, 786u);
  EXPECT_EQ(g_snapshot->MftExcludes[1].End, 33554u);
  EXPECT_EQ(g_snapshot->MftExcludes[2].Start, 131072u);
  EXPECT_EQ(g_snapshot->MftExcludes[2].End, 131072u + 64);
  EXPECT_EQ(Recorded().LevelOf(L"MftStartLcn=786, MftZoneStart=786, MftZoneEnd=33554, "
                               L"Mft2StartLcn=131072, MftValidDataLength=64"),
            3);
  EXPECT_EQ(Recorded().LevelOf(L"MftExcludes[1].Start=786, MftExcludes[1].End=33554"), 3);

  Recorded().Clear();
  g_snapshot.reset();
  // Without NTFS data the cluster size falls back to 512, and no range may remain from the run
  // before.
  c.Ntfs.reset();
  Run(L"C:");
  EXPECT_EQ(g_snapshot->BytesPerCluster, 512u);
  EXPECT_EQ(g_snapshot->MftExcludes[0].End, 0u);
}

// Both failures end the volume before phase 1, but at different levels: an unreadable cluster map
// is reported at level 0, a failed opening at level 1.
TEST_F(RunVoldexTest, VolumeFailuresEndOnlyThatVolume) {
  ScriptedVolume& c = AddVolume(L"C:\\");
  struct Case {
    std::function<void(ScriptedVolume&)> Break;
    std::wstring Notice;
    int Level;
  };
  // Messages show the device without its final backslash. The text is taken once here, since the
  // cases below depend on it.
  const std::wstring device = c.DeviceName.substr(0, c.DeviceName.size() - 1);
  const Case cases[] = {
      {[](ScriptedVolume& v) { v.BitmapError = WinError::NotReady; },
       L"Cannot defragment volume '" + device + L"' at mountpoint 'C:'", 0},
      {[](ScriptedVolume& v) { v.OpenError = WinError::SharingViolation; },
       L"Cannot open volume '" + device +
           L"' at mountpoint 'C:': [32] The process cannot access the file because it is being "
           L"used by another process.",
       1},
  };
  for (const Case& test : cases) {
    Recorded().Clear();
    // The volume is a reference into the platform, so it is saved before being broken and written
    // back afterwards; otherwise the second case would inherit the bitmap error of the first.
    ScriptedVolume saved = c;
    test.Break(c);
    Run(L"C:");
    EXPECT_EQ(Recorded().LevelOf(test.Notice), test.Level);
    EXPECT_TRUE(Recorded().Statuses.empty());
    c = saved;
  }
}

// For a drive letter given as the path, a failed name lookup is not fatal: the device is formed
// from the letter, as \\.\C:. A run over the list of volumes does refuse such a drive, as M: shows
// above.
TEST_F(RunVoldexTest, WithoutAVolumeNameTheDriveLetterDeviceIsUsed) {
  ScriptedVolume& c = AddVolume(L"C:\\");
  c.VolumeNameError = WinError::NotSupported;
  Run(L"C:\\");
  ASSERT_TRUE(g_snapshot.has_value());
  EXPECT_EQ(g_snapshot->VolumeNameDir, L"\\\\.\\C:\\");
  EXPECT_EQ(g_snapshot->VolumeName, L"\\\\.\\C:");

  Recorded().Clear();
  g_snapshot.reset();
  // A long folder path gets no such substitute, so the lookup error is reported and phase 1 is
  // never reached. The length is 3 + 44 + 1 = 48.
  std::wstring deep = L"C:\\" + std::wstring(44, L'x') + L"\\";  // 48 characters
  ScriptedVolume& folder = AddVolume(deep.c_str());
  folder.VolumeNameError = WinError::NotSupported;
  Run(deep.c_str());
  EXPECT_FALSE(g_snapshot.has_value());
  EXPECT_EQ(Recorded().LevelOf(L"Cannot find volume name for mountpoint '" + deep +
                               L"': [50] The request is not supported."),
            0);
}

// The failure is noted at level 3 and the run carries on, which the snapshot from phase 1 proves.
TEST_F(RunVoldexTest, BackupPrivilegeFailureIsOnlyAnInfo) {
  AddVolume(L"C:\\");
  platform.BackupPrivilegeError = WinError::AccessDenied;
  Run(L"C:");
  EXPECT_EQ(Recorded().LevelOf(L"Info: could not elevate to SeBackupPrivilege."), 3);
  EXPECT_TRUE(g_snapshot.has_value());
}

TEST_F(RunVoldexTest, ACallerMessageTableReplacesTheTexts) {
  AddVolume(L"C:\\");
  std::vector<const wchar_t*> table(MessageCount, L"");
  // Entry 14 is the text of the first display of a volume, and its %s receives the path. A
  // replacement must keep that placeholder for the path to appear.
  table[14] = L"Bearbeite '%s'";
  table.push_back(nullptr);
  Run(L"C:", 0, nullptr, nullptr, const_cast<wchar_t**>(table.data()));
  EXPECT_EQ(Recorded().Displays.front(), L"Bearbeite 'C:'");

  // A table that ends early falls back to the built-in texts past its end.
  Recorded().Clear();
  // Holds entries 0 to 19 with the null pointer behind them as the end. Entry 14 is still taken
  // from the caller, while the text for opening a volume is the built-in one.
  std::vector<const wchar_t*> shortTable(20, L"");
  shortTable[14] = L"Bearbeite '%s'";
  shortTable.push_back(nullptr);
  Run(L"C:", 0, nullptr, nullptr, const_cast<wchar_t**>(shortTable.data()));
  EXPECT_EQ(Recorded().Displays.front(), L"Bearbeite 'C:'");
  EXPECT_EQ(Recorded().LevelOf(L"Opening volume '" +
                               platform.FindVolume(L"C:")->DeviceName.substr(0, 48) +
                               L"' at mountpoint 'C:'"),
            0);
}

// Mode 2 takes a run through phases with moves in them while no callback is set, and the null path
// does the same for the walk over volumes.
TEST_F(RunVoldexTest, NullCallbacksAndWordsAreAllowed) {
  AddVolume(L"C:\\");
  RunVoldexOn(platform, L"C:", 2, 100, 1.0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
              nullptr, nullptr, nullptr, nullptr, nullptr);
  RunVoldexOn(platform, nullptr, 0, 100, 1.0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
              nullptr, nullptr, nullptr, nullptr, nullptr);
  // Begins at 9 so that the 0 found afterwards must have been written by the run.
  int32_t repaint = 9;
  RunVoldexOn(platform, L"C:", 0, 100, 1.0, nullptr, nullptr, &running, &repaint, nullptr, nullptr,
              nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(running, RunStateStopped);
  EXPECT_EQ(repaint, 0);
}

// For stopping and throttling on their own, without a run: the scripted platform supplies the
// sleeps and the clock, so no real time passes.
class StopVoldexTest : public ::testing::Test {
 protected:
  ScriptedPlatform platform;
};

// The function writes 1 and then polls every 100 ms until the word becomes 2 or the wait exceeds
// the time-out. With 250 that happens after the third sleep, at 300 ms; with 100 it takes two,
// since 100 does not yet exceed 100. Zero sets no limit and -1 does not wait.
TEST_F(StopVoldexTest, TimeOuts) {
  struct Case {
    int32_t Word;
    int32_t TimeOut;
    int StopAfterSleeps;  // the engine writes 2 after this many polls; -1 never
    int32_t FinalWord;
    size_t Sleeps;
  };
  const Case cases[] = {
      {0, -1, -1, 1, 0},   // returns at once after writing 1
      {0, 250, -1, 1, 3},  // gives up after about 300 ms
      {0, 0, 5, 2, 5},     // waits without limit until stopped
      {0, 1000, 2, 2, 2},
      {2, 0, -1, 2, 0},    // already stopped: not overwritten
      {1, 100, -1, 1, 2},
  };
  for (const Case& c : cases) {
    platform.Sleeps.clear();
    int32_t word = c.Word;
    int polls = 0;
    // Plays the engine's part: the word changes during a sleep, so the waiting side has to read it
    // again after waking. With StopAfterSleeps at -1 the counter never matches.
    platform.OnSleep = [&](uint32_t) {
      if (++polls == c.StopAfterSleeps) word = RunStateStopped;
    };
    StopVoldexOn(platform, &word, c.TimeOut);
    EXPECT_EQ(word, c.FinalWord) << c.TimeOut;
    EXPECT_EQ(platform.Sleeps.size(), c.Sleeps) << c.TimeOut;
    for (uint32_t ms : platform.Sleeps) EXPECT_EQ(ms, 100u);
  }
  // With no word there is nothing to wait for, so these return even though a time-out of 0
  // otherwise waits without limit.
  StopVoldexOn(platform, nullptr, 0);
  StopVoldex(nullptr, 0);
}

// Elapsed time should be busy time * 100 / speed. At speed 25, 400 steps of 7 ms are 2800 ms of
// work and must take about 11200 ms. A speed of 100, and values of 0 or less, add no pause.
TEST_F(StopVoldexTest, SlowDownKeepsTheBusyShareAtTheSpeed) {
  struct Case {
    int32_t Speed;
    int64_t WorkPerStep;
    int Steps;
    double Ratio;  // elapsed time over busy time
  };
  const Case cases[] = {{50, 10, 500, 2.0}, {25, 7, 400, 4.0}, {80, 40, 100, 1.25},
                        {100, 10, 100, 1.0}, {0, 10, 100, 1.0}, {-3, 10, 100, 1.0}};
  for (const Case& c : cases) {
    TestContext context;
    context.Data.System = &platform;
    context.Data.Speed = c.Speed;
    // Both marks start at the current clock, so time spent by earlier cases on the shared platform
    // is not counted as work.
    context.Data.ThrottleStart = context.Data.ThrottleLastCall = platform.Clock;
    int64_t start = platform.Clock;
    for (int i = 0; i < c.Steps; i++) {
      platform.AdvanceClock(c.WorkPerStep);
      // Called after each piece of work, as it can only make up for time that has already been
      // spent.
      SlowDown(&context.Data);
    }
    double busy = static_cast<double>(c.WorkPerStep * c.Steps);
    double ratio = static_cast<double>(platform.Clock - start) / busy;
    // The tolerance is relative, 3 % of the expected ratio: for 2.0 that allows 1.94 to 2.06.
    EXPECT_NEAR(ratio, c.Ratio, c.Ratio * 0.03) << "speed " << c.Speed;
  }
}

// At 1 % the 600000 ms of work would call for a pause of about 59400000 ms. The sleep is cut to
// 30000 ms and not repeated within the call, so control comes back to the caller after half a
// minute.
TEST_F(StopVoldexTest, ASingleThrottleSleepNeverExceedsThirtySeconds) {
  TestContext context;
  context.Data.System = &platform;
  context.Data.Speed = 1;
  context.Data.ThrottleStart = context.Data.ThrottleLastCall = platform.Clock;
  platform.AdvanceClock(600000);  // ten minutes of work at 1 %
  SlowDown(&context.Data);
  ASSERT_EQ(platform.Sleeps.size(), 1u);
  EXPECT_EQ(platform.Sleeps[0], 30000u);
}

}  // namespace
