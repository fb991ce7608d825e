#include "tray_icon.h"

// Implementation notes.
// GDI draws the square and the letter into a 32-bit DIB on black, twice: the
// coverage of each shape is what GDI leaves in the colour channels, so the
// alpha is taken from it and the colours are set to the shape's. GDI draws
// without anti-aliasing for the square; the letter uses ClearType-free
// anti-aliased text (ANTIALIASED_QUALITY). Fonts are the Windows families
// "Segoe UI" bold, "Arial" bold, "Arial", then the default GUI font.

#ifdef _WIN32

#include <windows.h>

namespace kv::desktop {

namespace {

struct Dib {
  HDC dc = nullptr;
  HBITMAP bitmap = nullptr;
  HGDIOBJ old = nullptr;
  unsigned char* bits = nullptr;
  Dib() {
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = ICON_SIZE;
    bi.bmiHeader.biHeight = -ICON_SIZE;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    dc = CreateCompatibleDC(nullptr);
    void* p = nullptr;
    bitmap = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &p, nullptr, 0);
    bits = static_cast<unsigned char*>(p);
    if (bitmap) old = SelectObject(dc, bitmap);
  }
  ~Dib() {
    if (old) SelectObject(dc, old);
    if (bitmap) DeleteObject(bitmap);
    if (dc) DeleteDC(dc);
  }
};

HFONT load_font() {
  struct Choice {
    const wchar_t* face;
    int weight;
  } choices[] = {{L"Segoe UI", FW_BOLD}, {L"Arial", FW_BOLD}, {L"Arial", FW_NORMAL}};
  for (const auto& c : choices) {
    HFONT f = CreateFontW(-int(ICON_FONT_SIZE), 0, 0, 0, c.weight, FALSE, FALSE, FALSE,
                          DEFAULT_CHARSET, OUT_TT_ONLY_PRECIS, CLIP_DEFAULT_PRECIS,
                          ANTIALIASED_QUALITY, DEFAULT_PITCH, c.face);
    if (!f) continue;
    // CreateFont always succeeds; the face actually chosen tells.
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, f);
    wchar_t face[LF_FACESIZE] = {};
    GetTextFaceW(dc, LF_FACESIZE, face);
    SelectObject(dc, old);
    DeleteDC(dc);
    if (lstrcmpiW(face, c.face) == 0) return f;
    DeleteObject(f);
  }
  return static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
}

}  // namespace

std::vector<unsigned char> draw_tray_icon_rgba(const std::vector<std::string>&) {
  Dib dib;
  if (!dib.bits) return {};
  std::vector<unsigned char> rgba(ICON_SIZE * ICON_SIZE * 4, 0);

  HBRUSH white = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
  HGDIOBJ old_brush = SelectObject(dib.dc, white);
  HGDIOBJ old_pen = SelectObject(dib.dc, GetStockObject(NULL_PEN));
  RoundRect(dib.dc, 4, 4, 62, 62, int(ICON_RADIUS * 2), int(ICON_RADIUS * 2));
  SelectObject(dib.dc, old_pen);
  SelectObject(dib.dc, old_brush);
  GdiFlush();
  for (int i = 0; i < ICON_SIZE * ICON_SIZE; ++i) {
    const unsigned char cover = dib.bits[i * 4];
    rgba[i * 4 + 0] = ICON_RGB[0];
    rgba[i * 4 + 1] = ICON_RGB[1];
    rgba[i * 4 + 2] = ICON_RGB[2];
    rgba[i * 4 + 3] = cover;
    dib.bits[i * 4] = dib.bits[i * 4 + 1] = dib.bits[i * 4 + 2] = 0;
  }

  HFONT font = load_font();
  HGDIOBJ old_font = SelectObject(dib.dc, font);
  SetBkMode(dib.dc, TRANSPARENT);
  SetTextColor(dib.dc, RGB(255, 255, 255));
  SetTextAlign(dib.dc, TA_TOP | TA_LEFT);
  // The letter's ink box when drawn at the origin.
  GLYPHMETRICS gm{};
  const MAT2 identity{{0, 1}, {0, 0}, {0, 0}, {0, 1}};
  TEXTMETRICW tm{};
  GetTextMetricsW(dib.dc, &tm);
  TextBox box{0, 0, ICON_FONT_SIZE * 0.6, ICON_FONT_SIZE};
  if (GetGlyphOutlineW(dib.dc, L'K', GGO_METRICS, &gm, 0, nullptr, &identity) != GDI_ERROR) {
    box.left = gm.gmptGlyphOrigin.x;
    box.top = tm.tmAscent - gm.gmptGlyphOrigin.y;
    box.right = box.left + gm.gmBlackBoxX;
    box.bottom = box.top + gm.gmBlackBoxY;
  }
  const Point at = letter_origin(box);
  TextOutW(dib.dc, int(at.x + 0.5), int(at.y + 0.5), L"K", 1);
  SelectObject(dib.dc, old_font);
  if (font != GetStockObject(DEFAULT_GUI_FONT)) DeleteObject(font);
  GdiFlush();
  for (int i = 0; i < ICON_SIZE * ICON_SIZE; ++i) {
    const unsigned cover = dib.bits[i * 4 + 1];
    if (!cover) continue;
    unsigned char* p = &rgba[i * 4];
    for (int c = 0; c < 3; ++c)
      p[c] = static_cast<unsigned char>((p[c] * (255 - cover) + 255 * cover) / 255);
    p[3] = static_cast<unsigned char>(std::max<unsigned>(p[3], cover));
  }
  return rgba;
}

}  // namespace kv::desktop

#endif
