/*
 * Hands out the process-wide Platform: the installed one if set, otherwise a default made once, on
 * first need.
 */
#include "platform/platform.h"

#include <atomic>
#include <mutex>

namespace {
std::atomic<Platform*> InstalledPlatform{nullptr};
std::once_flag DefaultOnce;
std::unique_ptr<Platform> DefaultPlatform;
}  // namespace

Platform& GetPlatform() {
  if (Platform* installed = InstalledPlatform.load(std::memory_order_acquire)) return *installed;
  std::call_once(DefaultOnce, [] { DefaultPlatform = CreateDefaultPlatform(); });
  return *DefaultPlatform;
}

// Takes no ownership, so NewPlatform must outlive its use; null brings back the default.
void SetPlatform(Platform* NewPlatform) {
  InstalledPlatform.store(NewPlatform, std::memory_order_release);
}
