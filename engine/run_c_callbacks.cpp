// Runs with callbacks that take no user pointer (the exported C form's) over
// the C++ form of a run, whose callbacks carry one.
#include <new>

#include "engine/engine_internal.h"
#include "engine/korvane_run.h"

namespace {

// The caller's C callbacks; the user pointer of every C++ callback points
// here.
struct CCallbacks {
  ShowStatusCallback ShowStatus;
  ReportMoveCallback ReportMove;
  ReportAnalyzeCallback ReportAnalyze;
  ReportMessageCallback ReportMessage;
  PaintClustersCallback PaintClusters;
  ResetDisplayCallback ResetDisplay;
};

// User must be the address that Adapt stored in every user field, a CCallbacks that is still
// alive; nothing here checks it for null.
const CCallbacks& Of(void* User) { return *static_cast<const CCallbacks*>(User); }

// The thunks call through the C pointer without testing it, because Adapt installs a thunk only
// where that pointer is not null. Each one drops User, which the C form has no place for.
void ShowStatusThunk(void* User, EngineContext* Data) { Of(User).ShowStatus(Data); }
void ReportMoveThunk(void* User, Item* Moved, uint64_t Clusters, uint64_t FromLcn, uint64_t ToLcn,
                     uint64_t FromVcn) {
  Of(User).ReportMove(Moved, Clusters, FromLcn, ToLcn, FromVcn);
}
void ReportAnalyzeThunk(void* User, EngineContext* Data, Item* Found) {
  Of(User).ReportAnalyze(Data, Found);
}
void ReportMessageThunk(void* User, int32_t Level, Item* About, const wchar_t* Format,
                        const FormatArg* Args, int32_t ArgCount) {
  Of(User).ReportMessage(Level, About, Format, Args, ArgCount);
}
void PaintClustersThunk(void* User, EngineContext* Data, uint64_t FirstLcn, uint64_t EndLcn,
                        int32_t Colour) {
  Of(User).PaintClusters(Data, FirstLcn, EndLcn, Colour);
}
void ResetDisplayThunk(void* User, const wchar_t* Format, const FormatArg* Args, int32_t ArgCount) {
  Of(User).ResetDisplay(Format, Args, ArgCount);
}

// The C++ callbacks that call the caller's C ones; a null C callback stays
// uncalled.
EngineCallbacks Adapt(CCallbacks& C) {
  // The braces start every callback as null, so those skipped below stay null instead of holding
  // stray values.
  EngineCallbacks callbacks{};
  void* user = &C;
  if (C.ShowStatus != nullptr) callbacks.ShowStatus = ShowStatusThunk;
  if (C.ReportMove != nullptr) callbacks.ReportMove = ReportMoveThunk;
  if (C.ReportAnalyze != nullptr) callbacks.ReportAnalyze = ReportAnalyzeThunk;
  if (C.ReportMessage != nullptr) callbacks.ReportMessage = ReportMessageThunk;
  if (C.PaintClusters != nullptr) callbacks.PaintClusters = PaintClustersThunk;
  if (C.ResetDisplay != nullptr) callbacks.ResetDisplay = ResetDisplayThunk;
  // All six user fields get the same address, even beside a null callback, so any thunk can reach
  // the one struct through Of.
  callbacks.ShowStatusUser = callbacks.ReportMoveUser = callbacks.ReportAnalyzeUser = user;
  callbacks.ReportMessageUser = callbacks.PaintClustersUser = callbacks.ResetDisplayUser = user;
  return callbacks;
}

// Copies up to the null entry that ends the array. A null array gives an empty list, the same as
// an array that holds only its end.
std::vector<std::wstring> Strings(wchar_t** Array) {
  std::vector<std::wstring> texts;
  for (size_t i = 0; Array != nullptr && Array[i] != nullptr; i++) texts.emplace_back(Array[i]);
  return texts;
}

}  // namespace

std::vector<VolumeResult> RunVoldexOn(
    Platform& System, const wchar_t* Path, int32_t Mode, int32_t Speed, double FreeSpace,
    wchar_t** Excludes, wchar_t** SpaceHogs, int32_t* Running, int32_t* RepaintRequest,
    ShowStatusCallback ShowStatus, ReportMoveCallback ReportMove,
    ReportAnalyzeCallback ReportAnalyze, ReportMessageCallback ReportMessage,
    PaintClustersCallback PaintClusters, ResetDisplayCallback ResetDisplay, wchar_t** Messages) {
  // The values are matched to the fields by position, so this order must follow the struct. The
  // context keeps pointers to this local through Adapt, which holds because RunVoldex finishes
  // before it goes out of scope.
  CCallbacks c{ShowStatus, ReportMove, ReportAnalyze, ReportMessage, PaintClusters, ResetDisplay};
  RunContext context;
  context.System = &System;
  context.Callbacks = Adapt(c);
  RunSettings settings;
  // A wide string must not be built from null, so a null path leaves Path empty, which RunVoldex
  // takes as a run over all drives.
  if (Path != nullptr) settings.Path = Path;
  // The number is not checked here; one that matches no mode reaches the default case of RunPhases
  // and gets the analysis only.
  settings.Mode = static_cast<RunMode>(Mode);
  settings.Speed = Speed;
  settings.FreeSpace = FreeSpace;
  settings.Excludes = Strings(Excludes);
  settings.SpaceHogs = Strings(SpaceHogs);
  settings.Running = Running;
  settings.RepaintRequest = RepaintRequest;
  settings.Messages = Messages;
  return RunVoldex(context, settings);
}
