// The exported C entry point: a run on the platform this build makes by
// default, with callbacks that take no user pointer.
#include "engine/engine_internal.h"
#include "engine/korvane_run.h"

extern "C" void RunVoldex(const wchar_t* Path, int32_t Mode, int32_t Speed, double FreeSpace,
                          wchar_t** Excludes, wchar_t** SpaceHogs, int32_t* Running,
                          int32_t* RepaintRequest, ShowStatusCallback ShowStatus,
                          ReportMoveCallback ReportMove, ReportAnalyzeCallback ReportAnalyze,
                          ReportMessageCallback ReportMessage, PaintClustersCallback PaintClusters,
                          ResetDisplayCallback ResetDisplay, wchar_t** Messages) {
  try {
    std::unique_ptr<Platform> platform = CreateDefaultPlatform();
    if (platform != nullptr) {
      RunVoldexOn(*platform, Path, Mode, Speed, FreeSpace, Excludes, SpaceHogs, Running,
                  RepaintRequest, ShowStatus, ReportMove, ReportAnalyze, ReportMessage,
                  PaintClusters, ResetDisplay, Messages);
      return;
    }
  } catch (...) {
  }
  // No platform or no memory for the run: it ends as a finished one.
  if (Running != nullptr) StoreWord(Running, RunStateStopped);
}
