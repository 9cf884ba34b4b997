// The phases a mode runs after the volume is opened. Each begins by
// announcing itself through CallShowStatus.
//
// FIXME: fast optimisation, Move Up and the zone sort are not built yet;
// each phase below only announces itself so that runs follow the mode table
// end to end.
#include "engine/engine_internal.h"

namespace {
constexpr int32_t NoZone = -1;
constexpr int32_t ZoneCount = 3;
}  // namespace

void SortVolume(EngineContext* Data, int SortField) {
  (void)SortField;
  for (int32_t zone = 0; zone < ZoneCount && IsRunning(Data); zone++)
    CallShowStatus(Data, 4, zone);
}

void OptimizeVolume(EngineContext* Data) {
  for (int32_t zone = 0; zone < ZoneCount && IsRunning(Data); zone++)
    CallShowStatus(Data, 5, zone);
}

void MoveUpVolume(EngineContext* Data) { CallShowStatus(Data, 6, NoZone); }

