// The demo volume's entry points: the layout is decided in memory first
// (demo_plan.h: names, short aliases, sizes, every cluster chain), so that
// bad options or a volume too small are refused before anything touches the
// disk; then demo_writer.h writes it.
#include "demo/demo_image.h"

#include <sys/stat.h>

#include <new>

#include "base/win_errors.h"
#include "demo/demo_plan.h"
#include "demo/demo_writer.h"

namespace {

uint32_t Fail(std::string& Why, uint32_t Code, const std::string& Text) {
  Why = Text;
  return Code;
}

// Refuses a folder, and a file with something in it unless Overwrite.
uint32_t CheckTarget(const std::string& Path, bool Overwrite, std::string& Why) {
  if (Path.empty()) return Fail(Why, WinError::InvalidName, "no image file name given");
  struct stat info {};
  if (stat(Path.c_str(), &info) != 0) return WinError::Success;
  if (S_ISDIR(info.st_mode))
    return Fail(Why, WinError::AccessDenied, Path + " is a folder, not an image file");
  if (info.st_size > 0 && !Overwrite)
    return Fail(Why, WinError::AccessDenied,
                Path + " already exists and is not empty; it is left as it is");
  return WinError::Success;
}

}  // namespace

uint32_t PlanDemoItems(const DemoImageOptions& Options, std::vector<DemoItemPlan>& Items,
                       std::string& Why) {
  try {
    Items.clear();
    Demo::Volume vol;
    const uint32_t code = Demo::PlanVolume(Options, vol, Why);
    if (code != WinError::Success) return code;
    Demo::CollectItems(vol, Items);
    return WinError::Success;
  } catch (const std::bad_alloc&) {
    return Fail(Why, WinError::NotEnoughMemory, "not enough memory to lay out the demo volume");
  }
}

uint32_t WriteDemoImage(const std::string& Path, const DemoImageOptions& Options,
                        DemoImageSummary& Summary, std::string& Why) {
  try {
    Why.clear();
    uint32_t code = CheckTarget(Path, Options.Overwrite, Why);
    Demo::Volume vol;
    if (code == WinError::Success) code = Demo::PlanVolume(Options, vol, Why);
    if (code == WinError::Success) code = Demo::WriteVolume(Path, Options.TotalBytes, vol, Why);
    if (code == WinError::Success) Demo::Summarize(vol, Summary);
    return code;
  } catch (const std::bad_alloc&) {
    return Fail(Why, WinError::NotEnoughMemory, "not enough memory to write the demo volume");
  }
}
