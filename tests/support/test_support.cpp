/*
 * Gathers what the engine reports into one process-wide log and builds the contexts, volumes and
 * items the engine tests run on. The recording callbacks append to the log that Recorded returns,
 * and PaintedRanges parses paint calls back out of its text. Constructing a TestContext empties
 * that log, so a second context made in mid-test wipes what the first one recorded. The volume
 * fixtures add a scripted volume, open it, lend the handle to their context and hang items on its
 * tree; they close the handle before the context itself is destroyed.
 */
#include "tests/support/test_support.h"

#include <cwchar>

#include "base/utf.h"
#include "engine/lcn_index.h"
#include "tests/support/scripted_platform.h"

CallbackLog& Recorded() {
  static CallbackLog log;
  return log;
}

// Depends on the text RecordPaintClusters writes: "Paint 10 20 3" gives {10, 20, 3}. Lines of
// other callbacks fail on the literal word and are skipped, so a change to that format must be
// made here too.
std::vector<Painted> PaintedRanges() {
  std::vector<Painted> ranges;
  for (const std::wstring& line : Recorded().Lines) {
    unsigned long long first, end;
    int colour;
    if (swscanf(line.c_str(), L"Paint %llu %llu %d", &first, &end, &colour) == 3)
      ranges.push_back({first, end, colour});
  }
  return ranges;
}

void RecordShowStatus(EngineContext* Data) {
  Recorded().Statuses.emplace_back(Data->Phase, Data->Zone);
  Recorded().Lines.push_back(FormatText(L"ShowStatus %d %d", Data->Phase, Data->Zone));
}

void RecordReportMove(Item*, uint64_t Clusters, uint64_t FromLcn, uint64_t ToLcn,
                      uint64_t FromVcn) {
  Recorded().Lines.push_back(
      FormatText(L"ReportMove %I64u %I64u %I64u %I64u", Clusters, FromLcn, ToLcn, FromVcn));
}

// Logs only whether each pointer was set, as 1 or 0, because addresses would differ between runs.
void RecordReportAnalyze(EngineContext* Data, Item* Found) {
  Recorded().Lines.push_back(
      FormatText(L"ReportAnalyze %d %d", Data != nullptr ? 1 : 0, Found != nullptr ? 1 : 0));
}

// Expands the text at once, so the log keeps no pointer to Format or Args.
void RecordReportMessage(int32_t Level, Item*, const wchar_t* Format, const FormatArg* Args,
                         int32_t ArgCount) {
  std::wstring text = FormatMessageText(Format, Args, static_cast<size_t>(ArgCount));
  Recorded().Messages.emplace_back(Level, text);
  Recorded().Lines.push_back(FormatText(L"Message %d %s", Level, text));
}

void RecordPaintClusters(EngineContext*, uint64_t First, uint64_t End, int32_t Colour) {
  Recorded().Lines.push_back(FormatText(L"Paint %I64u %I64u %d", First, End, Colour));
}

void RecordResetDisplay(const wchar_t* Format, const FormatArg* Args, int32_t ArgCount) {
  std::wstring text = Format == nullptr
                          ? L"<clear>"
                          : FormatMessageText(Format, Args, static_cast<size_t>(ArgCount));
  Recorded().Displays.push_back(text);
  Recorded().Lines.push_back(L"ResetDisplay " + text);
}

EngineCallbacks RecordingCallbacks() {
  // Value-initialised, so a callback not assigned below stays empty.
  EngineCallbacks callbacks{};
  callbacks.ShowStatus = [](void*, EngineContext* data) { RecordShowStatus(data); };
  callbacks.ReportMove = [](void*, Item* moved, uint64_t clusters, uint64_t from, uint64_t to,
                            uint64_t vcn) { RecordReportMove(moved, clusters, from, to, vcn); };
  callbacks.ReportAnalyze = [](void*, EngineContext* data, Item* found) {
    RecordReportAnalyze(data, found);
  };
  callbacks.ReportMessage = [](void*, int32_t level, Item* about, const wchar_t* format,
                               const FormatArg* args, int32_t count) {
    RecordReportMessage(level, about, format, args, count);
  };
  callbacks.PaintClusters = [](void*, EngineContext* data, uint64_t first, uint64_t end,
                               int32_t colour) { RecordPaintClusters(data, first, end, colour); };
  callbacks.ResetDisplay = [](void*, const wchar_t* format, const FormatArg* args, int32_t count) {
    RecordResetDisplay(format, args, count);
  };
  return callbacks;
}

TestContext::TestContext() {
  // Data points into this very object, which is why a TestContext must not be copied.
  Data.Running = &Running;
  Data.RepaintRequest = &Repaint;
  Data.Zone = -1;
  Data.Callbacks = RecordingCallbacks();
  Recorded().Clear();
}

TestContext::~TestContext() {
  DropLcnIndex(&Data);
  ReleaseItems(&Data);
  // These strings are released with free, so a test must set them from the malloc family, as with
  // DuplicateString, and not to a literal.
  free(Data.MountPoint);
  free(Data.MountPointDir);
  free(Data.InputMask);
}

StringList::StringList(std::initializer_list<const wchar_t*> strings) {
  // The array may move as it grows, so each result replaces m_array. An empty list leaves it null,
  // which the destructor allows for.
  for (const wchar_t* text : strings) m_array = AddArrayString(m_array, text);
}

StringList::~StringList() {
  for (size_t i = 0; m_array != nullptr && m_array[i] != nullptr; i++) free(m_array[i]);
  free(m_array);
}

OneFileVolume::OneFileVolume(ScriptedPlatform& Platform, uint64_t TotalClusters,
                             const wchar_t* Path, uint64_t Lcn, uint64_t Clusters) {
  Context.Data.System = &Platform;
  ScriptedVolume volume;
  volume.TotalClusters = TotalClusters;
  volume.Files.push_back(ScriptedFile{Path});
  // The order here is {NextVcn, Lcn}, the reverse of TestExtent: 8 clusters at LCN 100 are {8,
  // 100} here and {100, 8} for MakeItem below. NextVcn equals the length because the extent starts
  // at VCN 0.
  volume.Files.back().Extents = {{Clusters, Lcn}};
  ScriptedVolume& added = Platform.AddVolume(volume);
  // AddVolume guarantees the trailing backslash removed here; on Windows the name with it means
  // the root folder, not the volume.
  std::wstring device = added.DeviceName.substr(0, added.DeviceName.size() - 1);
  // A constructor cannot return the failure, so the test asks Opened().
  if (Platform.OpenVolume(device, m_volume) != WinError::Success) m_volume.reset();
  Context.Data.VolumeHandle = m_volume.get();
  Context.Data.TotalClusters = TotalClusters;
  Context.Data.BytesPerCluster = 4096;
  File = MakeItem({{Lcn, Clusters}});
  File->LongPath = DuplicateString(Path);
  TreeInsert(&Context.Data, File);
}

OneFileVolume::~OneFileVolume() {
  // The context only borrows the handle, so its pointer is cleared before the handle closes.
  // Context's own destructor releases File afterwards, through the tree.
  Context.Data.VolumeHandle = nullptr;
  m_volume.reset();
}

void ScriptedVolumeTest::SetUp() {
  context.Data.System = &platform;
  ScriptedVolume blank;
  blank.TotalClusters = m_totalClusters;
  volume = &platform.AddVolume(blank);
  std::unique_ptr<PlatformFile> handle;
  std::wstring device = volume->DeviceName.substr(0, volume->DeviceName.size() - 1);
  // On failure this leaves SetUp; googletest then skips the test body but still runs TearDown.
  ASSERT_EQ(platform.OpenVolume(device, handle), WinError::Success);
  // Ownership passes to the raw pointer, which TearDown deletes.
  context.Data.VolumeHandle = handle.release();
  context.Data.TotalClusters = m_totalClusters;
  context.Data.BytesPerCluster = 4096;
  context.Data.MountPoint = DuplicateString(L"C:");
  context.Data.Speed = 100;
}

void ScriptedVolumeTest::TearDown() {
  DeleteItemTree(context.Data.ItemTree);
  // Cleared because the TestContext destructor calls ReleaseItems on the same context later.
  context.Data.ItemTree = nullptr;
  delete context.Data.VolumeHandle;
  context.Data.VolumeHandle = nullptr;
  // Checked after the volume's own handle is gone, so anything left was leaked by the test or the
  // engine.
  EXPECT_EQ(platform.OpenHandles(), 0);
}

Item* ScriptedVolumeTest::Add(const std::wstring& Path, std::vector<TestExtent> Extents,
                              bool Directory, uint64_t Bytes) {
  ScriptedFile file;
  file.Path = Path;
  file.Attributes = Directory ? FileAttribute::Directory : FileAttribute::Archive;
  // Turns lengths into running end VCNs, holes included: {100, 4}, {200, 2} become {4, 100}, {6,
  // 200}.
  uint64_t vcn = 0;
  for (const TestExtent& extent : Extents)
    file.Extents.push_back({vcn += extent.Length, extent.Lcn});
  // Must precede OpenItem, which looks the file up on the platform. Growing Files can invalidate
  // ScriptedFile pointers a test obtained earlier.
  volume->Files.push_back(file);
  // Starts without fragments; ReadFragmentList fills them from the scripted extents, so the
  // engine's own reading code is exercised.
  Item* item = MakeItem({});
  item->LongPath = DuplicateString(Path.c_str());
  item->Directory = Directory ? 1 : 0;
  item->Bytes = Bytes;
  PlatformFile* handle = OpenItem(&context.Data, item);
  EXPECT_NE(handle, nullptr);
  ReadFragmentList(&context.Data, item, handle);
  CloseItem(handle);
  TreeInsert(&context.Data, item);
  return item;
}

std::wstring Widen(const std::string& Text) { return Utf8ToWide(Text); }

std::string Narrow(const std::wstring& Text) { return WideToUtf8(Text); }

// Builds the path from the leaf upwards, putting each parent in front. Only the item itself may
// lack a name and shows as "?"; parents need one.
std::wstring ItemPath(const Item* Found) {
  std::wstring path = Found->LongFilename != nullptr ? Found->LongFilename : L"?";
  for (const Item* up = Found->ParentDirectory; up != nullptr; up = up->ParentDirectory)
    path = std::wstring(up->LongFilename) + L"/" + path;
  return path;
}

std::vector<uint64_t> ItemLcns(const Item* Found) {
  std::vector<uint64_t> lcns;
  uint64_t vcn = 0;
  // The step takes vcn from the old fragment before moving on, so NextVcn - vcn is the length.
  // Fragments {100, 3}, {VirtualLcn, 5} give 100, 101, 102 and VirtualLcn twice.
  for (const Fragment* f = Found->Fragments; f != nullptr; vcn = f->NextVcn, f = f->Next)
    for (uint64_t i = 0; i < f->NextVcn - vcn; ++i)
      lcns.push_back(f->Lcn == VirtualLcn ? VirtualLcn : f->Lcn + i);
  return lcns;
}

FragmentList Fragments(const Item* Found) {
  FragmentList list;
  for (const Fragment* f = Found->Fragments; f != nullptr; f = f->Next)
    list.emplace_back(f->Lcn, f->NextVcn);
  return list;
}

// Any error other than MoreData ends the loop and leaves in All the pages fetched so far.
uint32_t AllExtents(VolumeBackend& Backend, PlatformFile& File, uint32_t MaxExtents,
                    std::vector<RetrievalExtent>& All) {
  All.clear();
  uint64_t vcn = 0;
  for (;;) {
    std::vector<RetrievalExtent> page;
    // Starts at a value no page begins with, so a backend that fails to set it is caught even at
    // VCN 0.
    uint64_t first = ~uint64_t{0};
    const uint32_t error = Backend.GetRetrievalPointers(File, vcn, first, page, MaxExtents);
    if (error != WinError::Success && error != WinError::MoreData) return error;
    EXPECT_EQ(first, vcn);
    All.insert(All.end(), page.begin(), page.end());
    if (error == WinError::Success) return error;
    // MoreData must come with at least one extent. With extents ending at 4, 6 and 9 and
    // MaxExtents 2, the second request starts at VCN 6.
    vcn = page.back().NextVcn;
  }
}
