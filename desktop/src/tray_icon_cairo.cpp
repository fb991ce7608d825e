#include "tray_icon.h"

// Implementation notes.
// A font "loads" when fontconfig's best match for the pattern has the
// family asked for (fontconfig always answers with some font, so the match
// alone proves nothing). The default font is fontconfig's "sans-serif", bold.
// Cairo's ARGB32 is premultiplied and native-endian; the bytes handed out are
// straight RGBA.

#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>

namespace kv::desktop {

namespace {

struct FontChoice {
  std::string family;
  bool bold;
};

std::optional<FontChoice> load_font(const std::string& font_name) {
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(font_name.c_str()));
  if (!pattern) return std::nullopt;
  FcChar8* wanted = nullptr;
  std::optional<FontChoice> out;
  if (FcPatternGetString(pattern, FC_FAMILY, 0, &wanted) == FcResultMatch) {
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    FcChar8* got = nullptr;
    if (match && FcPatternGetString(match, FC_FAMILY, 0, &got) == FcResultMatch &&
        FcStrCmpIgnoreCase(got, wanted) == 0)
      out = FontChoice{reinterpret_cast<const char*>(wanted),
                       font_name.find(":bold") != std::string::npos};
    if (match) FcPatternDestroy(match);
  }
  FcPatternDestroy(pattern);
  return out;
}

}  // namespace

std::vector<unsigned char> draw_tray_icon_rgba(const std::vector<std::string>& fonts) {
  FontChoice font{"sans-serif", true};
  for (const auto& font_name : fonts)
    if (auto f = load_font(font_name)) {
      font = *f;
      break;
    }

  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, ICON_SIZE, ICON_SIZE), cairo_surface_destroy);
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return {};
  std::unique_ptr<cairo_t, decltype(&cairo_destroy)> cr(cairo_create(surface.get()), cairo_destroy);

  // (4, 4) to (60, 60) with both corners included: 57 pixels a side.
  const double x0 = 4, y0 = 4, x1 = 61, y1 = 61, r = ICON_RADIUS;
  // The four arcs run clockwise from the top right corner; Cairo joins each to the next with a
  // straight edge.
  cairo_new_sub_path(cr.get());
  cairo_arc(cr.get(), x1 - r, y0 + r, r, -M_PI / 2, 0);
  cairo_arc(cr.get(), x1 - r, y1 - r, r, 0, M_PI / 2);
  cairo_arc(cr.get(), x0 + r, y1 - r, r, M_PI / 2, M_PI);
  cairo_arc(cr.get(), x0 + r, y0 + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr.get());
  cairo_set_source_rgb(cr.get(), ICON_RGB[0] / 255.0, ICON_RGB[1] / 255.0, ICON_RGB[2] / 255.0);
  cairo_fill(cr.get());

  cairo_select_font_face(cr.get(), font.family.c_str(), CAIRO_FONT_SLANT_NORMAL,
                         font.bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr.get(), ICON_FONT_SIZE);
  cairo_text_extents_t ext;
  cairo_text_extents(cr.get(), ICON_LETTER, &ext);
  // Cairo measures from the baseline, so y_bearing is negative for ink above it; the sums turn
  // bearing and size into box edges.
  const Point at = letter_origin(
      {ext.x_bearing, ext.y_bearing, ext.x_bearing + ext.width, ext.y_bearing + ext.height});
  cairo_set_source_rgb(cr.get(), 1, 1, 1);
  cairo_move_to(cr.get(), at.x, at.y);
  cairo_show_text(cr.get(), ICON_LETTER);
  cairo_surface_flush(surface.get());
  // A Cairo context keeps its first error, so this one check covers the drawing calls above.
  if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return {};

  const unsigned char* data = cairo_image_surface_get_data(surface.get());
  const int stride = cairo_image_surface_get_stride(surface.get());
  std::vector<unsigned char> rgba(ICON_SIZE * ICON_SIZE * 4);
  for (int y = 0; y < ICON_SIZE; ++y)
    for (int x = 0; x < ICON_SIZE; ++x) {
      // Rows are stepped by the stride, which Cairo chooses and the code does not assume to be 64
      // × 4.
      const uint32_t px = *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4);
      const unsigned a = px >> 24;
      unsigned char* out = &rgba[(y * ICON_SIZE + x) * 4];
      for (int c = 0; c < 3; ++c) {
        const unsigned v = (px >> (16 - 8 * c)) & 0xFF;
        // Undoes the premultiplication, rounding to nearest: v = 64 with a = 128 gives (16320 +
        // 64) / 128 = 128. Alpha 0 is handled apart to avoid dividing by zero.
        out[c] = a ? static_cast<unsigned char>(std::min(255u, (v * 255 + a / 2) / a)) : 0;
      }
      out[3] = static_cast<unsigned char>(a);
    }
  return rgba;
}

}  // namespace kv::desktop
