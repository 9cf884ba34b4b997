// The cluster map of a volume: a fixed grid of 85 x 18 cells, each standing
// for an equal share of the volume's clusters and holding the colour last
// reported for any cluster of that share. Free of any window toolkit: the
// records hold the cell rectangles that a view fills.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

constexpr int DiskMapColumns = 85;
constexpr int DiskMapRows = 18;
constexpr int DiskMapCells = DiskMapColumns * DiskMapRows;  // 1530
constexpr int DiskMapCellPitch = 11;                        // pixels from one cell to the next
constexpr int DiskMapOrigin = 5;                            // the outer grid lines lie at 5 + 11k

// A rectangle in view client pixels; right and bottom are exclusive.
struct CellRectangle {
  int32_t left;
  int32_t top;
  int32_t right;
  int32_t bottom;
  bool operator==(const CellRectangle&) const = default;
};

// One cell: its colour code (0 to 7) and its interior.
struct DrawData {
  int32_t m_nColour;
  CellRectangle m_rect;
};

// The cells of one volume and its name as the front end lists it ("C:").
struct DiskMap {
  std::vector<DrawData> m_arrDraw;
  std::wstring m_strVolume;
};

struct ColourRgb {
  uint8_t Red;
  uint8_t Green;
  uint8_t Blue;
};

// RGB of each colour code, in legend order, and the legend's language keys.
extern const ColourRgb ClusterColourTable[8];
extern const wchar_t* const LegendKeys[8];
constexpr ColourRgb DiskMapBackground{242, 253, 219};

// The interior of cell Index (0 to 1529), inside the one-pixel grid lines.
CellRectangle CellRect(int Index);

// Clusters per cell for a volume of TotalClusters (at least 1).
uint64_t ClustersPerCell(uint64_t TotalClusters);

// The cells a cluster range from First to End (exclusive) touches: from
// First / g to End / g, both included. False when the volume has no
// clusters or the range is empty.
bool CellsOfRange(uint64_t TotalClusters, uint64_t First, uint64_t End, uint64_t& FirstCell,
                  uint64_t& LastCell);

// Gives the cells of the range the colour; cells beyond the map's array are
// skipped. A later colour replaces an earlier one.
void PaintRange(DiskMap& Map, uint64_t TotalClusters, uint64_t First, uint64_t End, int32_t Colour);

// The maps of all listed volumes, one lock around every write, resize and
// read, since the engine's thread paints while the display thread reads.
class DiskMapTable {
 public:
  // Adds a volume with an empty map; answers its index.
  int Add(const std::wstring& Volume);
  int Count() const;
  // The index of the first volume named Name, ignoring case; -1 if none.
  int Find(const std::wstring& Name) const;
  // Empties the map of Index and sizes it to the full grid (all cells zero).
  void Reset(int Index);
  // Sizes every map to the full grid, keeping the cells already there.
  void SizeAll();
  // PaintRange on the map of Index; nothing for an index out of range.
  void Paint(int Index, uint64_t TotalClusters, uint64_t First, uint64_t End, int32_t Colour);
  // A copy of the map of Index (an empty map for an index out of range).
  DiskMap Snapshot(int Index) const;
  void Clear();

 private:
  mutable std::mutex m_lock;
  std::vector<DiskMap> m_arrDiskMap;
};
