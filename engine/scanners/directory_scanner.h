// The directory scanner: the slow way to learn a volume's contents, for any
// file system. Walks the directories through the system's enumeration and
// asks for each item's extents.
#pragma once

#include "engine/korvane_engine.h"

// Walks the directory named by Mask (a path ending in "\*") and every
// subdirectory below it, inserting the items that have clusters into the
// item tree. Parent is the item of the directory walked (null at the top).
void WalkDirectory(EngineContext* Data, const wchar_t* Mask, Item* Parent);
