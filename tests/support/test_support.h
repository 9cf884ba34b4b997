// Helpers shared by the engine tests: building items by hand and recording
// what the engine reports through its callbacks.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine_internal.h"
#include "engine/format.h"
#include "engine/korvane_engine.h"
#include "platform/linux/linux_platform.h"
#include "tests/support/scripted_platform.h"

// An extent as the tests write it: {Lcn, length}; Lcn VirtualLcn for a hole.
struct TestExtent {
  uint64_t Lcn;
  uint64_t Length;
};

// A malloc'd item with the given extents, ready for TreeInsert.
inline Item* MakeItem(std::initializer_list<TestExtent> extents, const wchar_t* name = nullptr) {
  auto* item = static_cast<Item*>(calloc(1, sizeof(Item)));
  Fragment* tail = nullptr;
  uint64_t vcn = 0;
  for (const TestExtent& extent : extents) {
    auto* fragment = static_cast<Fragment*>(calloc(1, sizeof(Fragment)));
    vcn += extent.Length;
    fragment->Lcn = extent.Lcn;
    fragment->NextVcn = vcn;
    if (extent.Lcn != VirtualLcn) item->Clusters += extent.Length;
    (tail == nullptr ? item->Fragments : tail->Next) = fragment;
    tail = fragment;
  }
  item->LongFilename = DuplicateString(name);
  return item;
}

// Everything the engine reported in one run, as readable lines.
struct CallbackLog {
  std::vector<std::wstring> Lines;                         // every callback in order
  std::vector<std::pair<int32_t, std::wstring>> Messages;  // level and text
  std::vector<std::wstring> Displays;                 // ResetDisplay texts ("<clear>" for null)
  std::vector<std::pair<int32_t, int32_t>> Statuses;  // phase and zone of ShowStatus

  void Clear() { *this = CallbackLog{}; }
  bool HasMessage(const std::wstring& text) const {
    for (const auto& message : Messages)
      if (message.second == text) return true;
    return false;
  }
  int LevelOf(const std::wstring& text) const {
    for (const auto& message : Messages)
      if (message.second == text) return message.first;
    return -1;
  }
};

// The log the recording callbacks below write to.
CallbackLog& Recorded();

// One PaintClusters call of the recorded log: clusters [First, End) in Colour.
struct Painted {
  uint64_t First, End;
  int32_t Colour;
  bool operator==(const Painted&) const = default;
};
// Every PaintClusters call of the recorded log, in order.
std::vector<Painted> PaintedRanges();

void RecordShowStatus(EngineContext* Data);
void RecordReportMove(Item* Moved, uint64_t Clusters, uint64_t FromLcn, uint64_t ToLcn,
                      uint64_t FromVcn);
void RecordReportAnalyze(EngineContext* Data, Item* Found);
void RecordReportMessage(int32_t Level, Item* About, const wchar_t* Format, const FormatArg* Args,
                         int32_t ArgCount);
void RecordPaintClusters(EngineContext* Data, uint64_t First, uint64_t End, int32_t Colour);
void RecordResetDisplay(const wchar_t* Format, const FormatArg* Args, int32_t ArgCount);
// The six recording callbacks, for a context's Callbacks.
EngineCallbacks RecordingCallbacks();

// An engine context with the recording callbacks, for calling engine
// functions outside a run; a test that reaches a volume sets Data.System.
struct TestContext {
  int32_t Running = 0;
  int32_t Repaint = 0;
  EngineContext Data{};
  TestContext();
  ~TestContext();
  TestContext(const TestContext&) = delete;
  TestContext& operator=(const TestContext&) = delete;
};

// A volume of TotalClusters holding one file at Path, one extent of Clusters
// at Lcn, on a scripted platform the test supplies (often a subclass that
// misbehaves on purpose). The platform is the context's, the volume opened into
// Context and the file's item put in its tree; all is undone at the end.
class OneFileVolume {
 public:
  OneFileVolume(ScriptedPlatform& Platform, uint64_t TotalClusters, const wchar_t* Path,
                uint64_t Lcn, uint64_t Clusters);
  ~OneFileVolume();
  OneFileVolume(const OneFileVolume&) = delete;
  OneFileVolume& operator=(const OneFileVolume&) = delete;
  bool Opened() const { return m_volume != nullptr; }

  TestContext Context;
  Item* File = nullptr;

 private:
  std::unique_ptr<PlatformFile> m_volume;
};

// A test on one scripted volume of TotalClusters, opened into Context (C:,
// 4096-byte clusters), with files added by Add and their items in the tree.
class ScriptedVolumeTest : public ::testing::Test {
 protected:
  explicit ScriptedVolumeTest(uint64_t TotalClusters) : m_totalClusters(TotalClusters) {}
  void SetUp() override;
  void TearDown() override;
  // A file (or folder) with extents as {Lcn, length}, and its item read from
  // the volume as a scanner would, inserted into the tree.
  Item* Add(const std::wstring& Path, std::vector<TestExtent> Extents, bool Directory = false,
            uint64_t Bytes = 0);

  ScriptedPlatform platform;
  ScriptedVolume* volume = nullptr;
  TestContext context;

 private:
  uint64_t m_totalClusters;
};

// A null-ended heap array of strings, as RunVoldex takes them.
class StringList {
 public:
  StringList(std::initializer_list<const wchar_t*> strings);
  ~StringList();
  StringList(const StringList&) = delete;
  StringList& operator=(const StringList&) = delete;
  wchar_t** get() { return m_array; }

 private:
  wchar_t** m_array = nullptr;
};

// UTF-8 and wide text, for the tools' command lines and output and for
// failure messages.
std::wstring Widen(const std::string& Text);
std::string Narrow(const std::wstring& Text);
// The path of an item from its long names, '/' between the levels, as fls
// prints it.
std::wstring ItemPath(const Item* Found);

// The LCN of every cluster of an item in VCN order (VirtualLcn for a hole).
std::vector<uint64_t> ItemLcns(const Item* Found);
// An item's fragments as {Lcn, NextVcn} pairs.
using FragmentList = std::vector<std::pair<uint64_t, uint64_t>>;
FragmentList Fragments(const Item* Found);

// The retrieval pointers of an open item, fetched MaxExtents at a time; each
// page must start where the one before ended.
uint32_t AllExtents(VolumeBackend& Backend, PlatformFile& File, uint32_t MaxExtents,
                    std::vector<RetrievalExtent>& All);
