/*
 * Supplies bitmaps in two ways: by decoding PNG files built into the program, and by drawing with
 * a graphics context. Ribbon and panel pictures go from an index to a name and then to
 * LoadEmbedded, with a transparent bitmap of the asked size when that fails. The application
 * button, the splash and the program icons share DrawMark, which scales to the size it is given.
 */
#include "gui/icons.h"

#include <cstring>
#include <memory>
#include <string>

#include <wx/dcmemory.h>
#include <wx/graphics.h>
#include <wx/icon.h>
#include <wx/image.h>
#include <wx/mstream.h>

#include "frontend/disk_map.h"

struct EmbeddedFile {
  const char* Name;
  const unsigned char* Data;
  size_t Size;
};
// LoadEmbedded walks this table without a count, so its last entry must have a null Name.
extern const EmbeddedFile EmbeddedIcons[];

namespace {

// Tango names of the ribbon images, in index order.
constexpr const char* ImageNames[IMG_COUNT] = {
    "devices/computer",           "actions/media-playback-start",
    "actions/media-playback-pause", "actions/media-playback-stop",
    "actions/system-search",      "places/folder",
    "categories/preferences-system", "mimetypes/x-office-calendar",
    "categories/applications-system", "mimetypes/x-office-document",
    "actions/document-properties", "mimetypes/x-office-spreadsheet",
    "mimetypes/text-x-generic",   "apps/preferences-desktop-locale",
    "apps/preferences-desktop-theme", "apps/system-software-update",
    "apps/internet-mail",         "apps/help-browser",
    "actions/system-log-out",     "actions/format-justify-left",
    "actions/go-bottom",          "apps/accessories-character-map",
    "devices/drive-harddisk",     "apps/office-calendar",
    "actions/appointment-new",    "actions/list-add",
    "actions/list-remove",        "devices/drive-harddisk",
};

// Panel icons: the ribbon image each panel index shows.
constexpr int PanelImages[] = {IMG_DEFRAG_COMPUTER, IMG_START, IMG_SYSTEM, IMG_SETTINGS,
                               IMG_PROPERTIES, IMG_LANGUAGE, IMG_CLUSTER, IMG_STYLE,
                               IMG_HANDBOOK};

// Decoding needs wxWidgets' PNG handler, which must be registered before the first call. An entry
// that does not decode is passed over and the search goes on; the null bitmap means that no entry
// of that name gave a picture.
wxBitmap LoadEmbedded(const std::string& Name) {
  for (const EmbeddedFile* file = EmbeddedIcons; file->Name != nullptr; ++file) {
    if (Name != file->Name) continue;
    wxMemoryInputStream stream(file->Data, file->Size);
    wxImage image(stream, wxBITMAP_TYPE_PNG);
    if (image.IsOk()) return wxBitmap(image);
  }
  return wxNullBitmap;
}

wxBitmap EmptyBitmap(int Size) {
  wxImage image(Size, Size);
  image.InitAlpha();
  // InitAlpha leaves the image opaque, so the alpha plane is cleared by hand. It holds one byte
  // per pixel: 256 bytes for a size of 16.
  std::memset(image.GetAlpha(), 0, static_cast<size_t>(Size) * Size);
  return wxBitmap(image);
}

wxColour CellColour(int Code) {
  // The mask keeps the index within the eight colours; a code of 9 would read entry 1.
  const ColourRgb& rgb = ClusterColourTable[Code & 7];
  return wxColour(rgb.Red, rgb.Green, rgb.Blue);
}

// A transparent bitmap of the size with a graphics context on it, for the
// drawn pictures.
struct Canvas {
  explicit Canvas(int Width, int Height) {
    wxImage image(Width, Height);
    image.InitAlpha();
    std::memset(image.GetAlpha(), 0, static_cast<size_t>(Width) * Height);
    Bitmap = wxBitmap(image, 32);
    Dc.SelectObject(Bitmap);
    // Create can answer null, so callers test Context before drawing; without it the picture stays
    // transparent.
    Context = wxGraphicsContext::Create(Dc);
  }
  ~Canvas() { Finish(); }
  // Ends the drawing and answers the picture.
  wxBitmap Finish() {
    // The context is deleted first because it draws on Dc and may still hold unwritten output.
    // Only then is the bitmap released from Dc, so that others can use it. A second call, as from
    // the destructor after an explicit Finish, finds nothing left to do.
    delete Context;
    Context = nullptr;
    if (Dc.GetSelectedBitmap().IsOk()) Dc.SelectObject(wxNullBitmap);
    return Bitmap;
  }
  wxBitmap Bitmap;
  wxMemoryDC Dc;
  wxGraphicsContext* Context;
};

// The program's mark: a round badge holding a small cluster map, some cells
// fragmented, most in order.
void DrawMark(wxGraphicsContext& Gc, double Size) {
  const double inset = Size * 0.04;
  Gc.SetPen(wxPen(wxColour(20, 45, 90), 1));
  Gc.SetBrush(Gc.CreateRadialGradientBrush(Size * 0.35, Size * 0.3, Size / 2, Size / 2,
                                           Size * 0.6, wxColour(120, 170, 235),
                                           wxColour(25, 70, 150)));
  Gc.DrawEllipse(inset, inset, Size - 2 * inset, Size - 2 * inset);
  // A 3 x 3 map of cells: blue in order, one red fragment, one empty.
  constexpr int codes[9] = {2, 2, 2, 2, 4, 2, 2, 2, 0};
  // All measures are shares of Size, so the map stays centred. At 100 a cell is 16 and a gap 3.5,
  // and the origin is (100 - 48 - 7) / 2 = 22.5.
  const double cell = Size * 0.16, gap = Size * 0.035;
  const double origin = (Size - 3 * cell - 2 * gap) / 2;
  Gc.SetPen(wxPen(wxColour(255, 255, 255), 1));
  for (int i = 0; i < 9; ++i) {
    Gc.SetBrush(wxBrush(CellColour(codes[i])));
    Gc.DrawRectangle(origin + (i % 3) * (cell + gap), origin + (i / 3) * (cell + gap), cell, cell);
  }
}

}  // namespace

wxBitmap RibbonBitmap(int Index, int Size) {
  if (Index < 0 || Index >= IMG_COUNT) return EmptyBitmap(Size);
  // Pictures are not scaled: any size above 16 gets the 32 pixel one. Index 1 at size 16 looks up
  // "16x16/actions/media-playback-start.png".
  const char* folder = Size <= 16 ? "16x16/" : "32x32/";
  wxBitmap bitmap = LoadEmbedded(std::string(folder) + ImageNames[Index] + ".png");
  return bitmap.IsOk() ? bitmap : EmptyBitmap(Size);
}

wxBitmap PanelIcon(int Index) {
  constexpr int count = sizeof(PanelImages) / sizeof(PanelImages[0]);
  // An index outside the panel list becomes -1, which RibbonBitmap answers with an empty bitmap.
  return RibbonBitmap(Index >= 0 && Index < count ? PanelImages[Index] : -1, 16);
}

wxBitmap ApplicationButtonBitmap() {
  Canvas canvas(45, 45);
  if (canvas.Context != nullptr) DrawMark(*canvas.Context, 45);
  return canvas.Finish();
}

wxBitmap SplashBitmap() {
  constexpr int width = 458, height = 302;
  wxBitmap bitmap(width, height, 24);
  {
    // The inner block ends the context and then the dc before the bitmap is returned. The gradient
    // is drawn through the dc, so it appears even when no graphics context can be made.
    wxMemoryDC dc(bitmap);
    dc.GradientFillLinear(wxRect(0, 0, width, height), wxColour(22, 52, 110),
                          wxColour(70, 125, 200), wxSOUTH);
    std::unique_ptr<wxGraphicsContext> gc(wxGraphicsContext::Create(dc));
    if (gc) {
      gc->PushState();
      gc->Translate(28, 28);
      DrawMark(*gc, 96);
      gc->PopState();
      gc->SetFont(wxFontInfo(34).Bold().Family(wxFONTFAMILY_SWISS), *wxWHITE);
      gc->DrawText("Korvane", 140, 42);
      gc->SetFont(wxFontInfo(11).Family(wxFONTFAMILY_SWISS), wxColour(225, 235, 250));
      gc->DrawText("Disk defragmenter", 142, 94);
      gc->DrawText("for FAT and NTFS volumes", 142, 114);
      // A strip of cluster map along the bottom: mostly in order, with a
      // few fragments and gaps, as a volume looks before a run.
      constexpr int columns = 38, rows = 6, pitch = 11;
      // 38 columns of 11 pixels take 418 of the 458, which leaves 20 on either side.
      const int left = (width - columns * pitch) / 2, top = 170;
      gc->SetPen(wxPen(wxColour(255, 255, 255, 90), 1));
      for (int i = 0; i < columns * rows; ++i) {
        // Fixed arithmetic gives the same picture each time, and the first test that holds wins.
        // Cell 3 is empty (39 % 17 = 5), cell 4 red (148 % 29 = 3), cell 7 takes code 3, and cell
        // 207 meets the first two tests and is red.
        const int code = (i * 37 % 29 == 3) ? 4 : (i * 13 % 17 == 5) ? 0 : (i % 41 == 7) ? 3 : 2;
        gc->SetBrush(wxBrush(CellColour(code)));
        gc->DrawRectangle(left + (i % columns) * pitch, top + (i / columns) * pitch, pitch - 2,
                          pitch - 2);
      }
    }
  }
  return bitmap;
}

wxIconBundle ProgramIcons() {
  wxIconBundle icons;
  for (int size : {16, 32, 48}) {
    Canvas canvas(size, size);
    if (canvas.Context != nullptr) DrawMark(*canvas.Context, size);
    wxIcon icon;
    // Finish comes before the copy, so the icon is made from a completed bitmap no longer selected
    // into a dc.
    icon.CopyFromBitmap(canvas.Finish());
    icons.AddIcon(icon);
  }
  return icons;
}
