/*
 * Maps cluster ranges of a volume onto a fixed grid of cells and keeps one such grid per volume. A
 * range goes from cluster numbers to cell numbers through ClustersPerCell and CellsOfRange, and
 * PaintRange then stores the colour and rectangle of each cell. DiskMapTable does this under its
 * lock; a newly added volume takes no paint until Reset or SizeAll has given it cells.
 */
#include "frontend/disk_map.h"

#include <cwctype>

const ColourRgb ClusterColourTable[8] = {
    {255, 255, 255}, {160, 160, 160}, {0, 255, 0},     {255, 0, 0},
    {255, 255, 0},   {0, 0, 0},       {255, 150, 150}, {0, 200, 0},
};

const wchar_t* const LegendKeys[8] = {L"LEGEND_1", L"LEGEND_2", L"LEGEND_3", L"LEGEND_4",
                                      L"LEGEND_5", L"LEGEND_6", L"LEGEND_7", L"LEGEND_8"};

namespace {

bool SameNameIgnoringCase(const std::wstring& A, const std::wstring& B) {
  // The loop indexes B by A's length, so the lengths must match first.
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); i++)
    if (std::towlower(A[i]) != std::towlower(B[i])) return false;
  return true;
}

}  // namespace

CellRectangle CellRect(int Index) {
  const int column = Index % DiskMapColumns;
  const int row = Index / DiskMapColumns;
  // The extra 1 steps over the grid line. Index 86 is column 1, row 1, so left and top are 17,
  // right and bottom 27.
  const int left = DiskMapOrigin + 1 + DiskMapCellPitch * column;
  const int top = DiskMapOrigin + 1 + DiskMapCellPitch * row;
  return {left, top, left + DiskMapCellPitch - 1, top + DiskMapCellPitch - 1};
}

uint64_t ClustersPerCell(uint64_t TotalClusters) {
  const uint64_t cells = DiskMapCells;
  // 1,000,000 clusters do not divide evenly by 1530, so 1529 is used: 654 per cell, which puts the
  // last cluster, 999,999, in cell 1529.
  uint64_t perCell =
      TotalClusters % cells == 0 ? TotalClusters / cells : TotalClusters / (cells - 1);
  // Never 0, because CellsOfRange divides by the result.
  return perCell == 0 ? 1 : perCell;
}

bool CellsOfRange(uint64_t TotalClusters, uint64_t First, uint64_t End, uint64_t& FirstCell,
                  uint64_t& LastCell) {
  if (TotalClusters == 0 || First == End) return false;
  const uint64_t perCell = ClustersPerCell(TotalClusters);
  FirstCell = First / perCell;
  LastCell = End / perCell;
  return true;
}

void PaintRange(DiskMap& Map, uint64_t TotalClusters, uint64_t First, uint64_t End,
                int32_t Colour) {
  uint64_t firstCell = 0;
  uint64_t lastCell = 0;
  if (!CellsOfRange(TotalClusters, First, End, firstCell, lastCell)) return;
  const uint64_t size = Map.m_arrDraw.size();
  // With 15300 clusters, 10 per cell, an End of 15300 gives last cell 1530, one past the grid; the
  // size check stops there.
  for (uint64_t cell = firstCell; cell <= lastCell && cell < size; cell++)
    Map.m_arrDraw[cell] = DrawData{Colour, CellRect(static_cast<int>(cell))};
}

int DiskMapTable::Add(const std::wstring& Volume) {
  std::lock_guard lock(m_lock);
  m_arrDiskMap.push_back(DiskMap{{}, Volume});
  return static_cast<int>(m_arrDiskMap.size()) - 1;
}

int DiskMapTable::Count() const {
  std::lock_guard lock(m_lock);
  return static_cast<int>(m_arrDiskMap.size());
}

int DiskMapTable::Find(const std::wstring& Name) const {
  std::lock_guard lock(m_lock);
  for (size_t i = 0; i < m_arrDiskMap.size(); i++)
    if (SameNameIgnoringCase(m_arrDiskMap[i].m_strVolume, Name)) return static_cast<int>(i);
  return -1;
}

void DiskMapTable::Reset(int Index) {
  std::lock_guard lock(m_lock);
  if (Index < 0 || Index >= static_cast<int>(m_arrDiskMap.size())) return;
  m_arrDiskMap[Index].m_arrDraw.assign(DiskMapCells, DrawData{});
}

void DiskMapTable::SizeAll() {
  std::lock_guard lock(m_lock);
  for (DiskMap& map : m_arrDiskMap) map.m_arrDraw.resize(DiskMapCells);
}

void DiskMapTable::Paint(int Index, uint64_t TotalClusters, uint64_t First, uint64_t End,
                         int32_t Colour) {
  std::lock_guard lock(m_lock);
  if (Index < 0 || Index >= static_cast<int>(m_arrDiskMap.size())) return;
  PaintRange(m_arrDiskMap[Index], TotalClusters, First, End, Colour);
}

DiskMap DiskMapTable::Snapshot(int Index) const {
  std::lock_guard lock(m_lock);
  if (Index < 0 || Index >= static_cast<int>(m_arrDiskMap.size())) return {};
  // The copy is made before the lock is released, so the caller can draw from it while painting
  // goes on.
  return m_arrDiskMap[Index];
}

void DiskMapTable::Clear() {
  std::lock_guard lock(m_lock);
  m_arrDiskMap.clear();
}
