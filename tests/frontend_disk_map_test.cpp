// The cluster map: cell geometry and the rule that maps clusters to cells.
#include <gtest/gtest.h>

#include "engine/korvane_engine.h"
#include "frontend/disk_map.h"

namespace {

// Checks the arithmetic that turns clusters into cells of a map, and the table that holds a map
// for each volume. ClustersPerCell gives the scale, CellsOfRange turns a range whose end is
// exclusive into a first and last cell that are both inclusive, and PaintRange colours those that
// exist. DiskMapTable does the same by volume index.
TEST(FrontendDiskMap, CellRectangles) {
  struct Case {
    int Index;
    CellRectangle Expected;
  };
  // Cells are 10 wide, 11 apart and start at 6, with 85 to a row. Index 1529 is row 17, column 84:
  // left 6 + 84 * 11 = 930, top 6 + 17 * 11 = 193.
  const Case cases[] = {{0, {6, 6, 16, 16}},
                        {84, {930, 6, 940, 16}},
                        {85, {6, 17, 16, 27}},
                        {1529, {930, 193, 940, 203}}};
  for (const Case& c : cases) EXPECT_EQ(CellRect(c.Index), c.Expected) << c.Index;
}

TEST(FrontendDiskMap, ClustersPerCell) {
  struct Case {
    uint64_t Total;
    uint64_t Expected;
  };
  // The result is at least 1, even for no clusters. A remainder does not always raise it: 3061
  // stays at 2 per cell, which puts its last cluster in cell 1530, one beyond the grid.
  const Case cases[] = {{3060000, 2000}, {3060001, 2001}, {3060, 2}, {3061, 2}, {1530, 1},
                        {1529, 1},       {1000, 1},       {1, 1},    {0, 1}};
  for (const Case& c : cases) EXPECT_EQ(ClustersPerCell(c.Total), c.Expected) << c.Total;
}

TEST(FrontendDiskMap, CellsOfRange) {
  struct Case {
    uint64_t Total, First, End;
    bool Painted;
    uint64_t FirstCell, LastCell;
  };
  const Case cases[] = {
      {3060000, 0, 4000, true, 0, 2},  // end's cell is included
      {3060000, 3059999, 3060000, true, 1529, 1530},
      {1000, 999, 1000, true, 999, 1000},    // small volume: one cluster per cell
      {3061, 3060, 3061, true, 1530, 1530},  // beyond the grid
      {100, 5, 5, false, 0, 0},              // empty range
      {0, 0, 10, false, 0, 0},               // volume without clusters
  };
  for (const Case& c : cases) {
    uint64_t first = 77, last = 77;
    EXPECT_EQ(CellsOfRange(c.Total, c.First, c.End, first, last), c.Painted) << c.First;
    // The output cells mean something only when the range is painted.
    if (!c.Painted) continue;
    EXPECT_EQ(first, c.FirstCell) << c.Total << " " << c.First;
    EXPECT_EQ(last, c.LastCell) << c.Total << " " << c.First;
  }
}

// Works because a blank cell has a right edge of 0, while the smallest edge CellRect gives is 16.
int CountColoured(const DiskMap& Map) {
  int coloured = 0;
  for (const DrawData& cell : Map.m_arrDraw) coloured += cell.m_rect.right != 0 ? 1 : 0;
  return coloured;
}

TEST(FrontendDiskMap, PaintSkipsCellsBeyondTheGrid) {
  DiskMap map;
  map.m_arrDraw.assign(DiskMapCells, DrawData{});
  PaintRange(map, 3061, 3058, 3061, ColourFragmented);
  EXPECT_EQ(CountColoured(map), 1);  // cells 1529 and 1530; only 1529 exists
  EXPECT_EQ(map.m_arrDraw[1529].m_nColour, ColourFragmented);
  EXPECT_EQ(map.m_arrDraw[1529].m_rect, CellRect(1529));
}

TEST(FrontendDiskMap, NothingPaintedWithoutClustersOrRange) {
  DiskMap map;
  map.m_arrDraw.assign(DiskMapCells, DrawData{});
  PaintRange(map, 0, 0, 100, ColourUsed);
  PaintRange(map, 1000, 10, 10, ColourUsed);
  EXPECT_EQ(CountColoured(map), 0);
  DiskMap empty;
  PaintRange(empty, 1000, 0, 1000, ColourUsed);  // an unsized map takes nothing
  EXPECT_TRUE(empty.m_arrDraw.empty());
}

TEST(FrontendDiskMap, LastReportForACellWins) {
  DiskMap map;
  map.m_arrDraw.assign(DiskMapCells, DrawData{});
  PaintRange(map, 3060000, 14000, 14001, ColourFragmented);
  // At 2000 clusters per cell, 14000 and 15999 both fall in cell 7. This second range also reaches
  // cell 8, as its end is 16000.
  PaintRange(map, 3060000, 15999, 16000, ColourUnfragmented);
  EXPECT_EQ(map.m_arrDraw[7].m_nColour, ColourUnfragmented);
}

TEST(FrontendDiskMapTable, FindResetSizeAndPaint) {
  DiskMapTable table;
  EXPECT_EQ(table.Add(L"C:"), 0);
  EXPECT_EQ(table.Add(L"D:"), 1);
  EXPECT_EQ(table.Find(L"d:"), 1);
  EXPECT_EQ(table.Find(L"E:"), -1);
  table.Reset(1);
  // A volume of 1000 clusters has one per cell, so 0 to 3 colours four cells, the end's included.
  table.Paint(1, 1000, 0, 3, ColourUsed);
  table.Paint(5, 1000, 0, 3, ColourUsed);   // no such volume: ignored
  table.Paint(-1, 1000, 0, 3, ColourUsed);  // no current volume: ignored
  table.SizeAll();                          // keeps what is painted
  // Volume 0 was never reset; its cells come from SizeAll.
  EXPECT_EQ(table.Snapshot(0).m_arrDraw.size(), size_t{DiskMapCells});
  EXPECT_EQ(CountColoured(table.Snapshot(0)), 0);
  const DiskMap d = table.Snapshot(1);
  EXPECT_EQ(d.m_strVolume, L"D:");
  EXPECT_EQ(CountColoured(d), 4);
  table.Reset(1);
  EXPECT_EQ(CountColoured(table.Snapshot(1)), 0);
  EXPECT_TRUE(table.Snapshot(9).m_arrDraw.empty());
}

}  // namespace
