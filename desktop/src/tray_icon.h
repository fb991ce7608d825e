// The tray icon's image, drawn at run time: 64 × 64 RGBA, transparent, an
// indigo (99, 102, 241) rounded square from (4, 4) to (60, 60) with radius
// 14, and a white "K" of size 40 centred on its own bounding box, two pixels
// above the exact centre. Pure geometry here; each platform draws it.
#pragma once

#include <string>
#include <vector>

namespace kv::desktop {

inline constexpr int ICON_SIZE = 64;
inline constexpr double ICON_RADIUS = 14;
inline constexpr double ICON_FONT_SIZE = 40;
inline constexpr unsigned char ICON_RGB[3] = {99, 102, 241};
inline constexpr const char* ICON_LETTER = "K";

// The letter's box when drawn at the origin.
struct TextBox {
  double left, top, right, bottom;
};

struct Point {
  double x, y;
};

// Where to draw the letter so that its box is centred, 2 px high.
Point letter_origin(const TextBox& box);

// Linux: fontconfig families tried in order for the letter, before the
// default font.
inline const std::vector<std::string> ICON_FONTS = {"Segoe UI:bold", "Arial:bold", "Arial"};

// Draws the image into straight RGBA bytes, row after row; `fonts` are tried
// in order, then the default font. Empty when drawing failed.
std::vector<unsigned char> draw_tray_icon_rgba(const std::vector<std::string>& fonts);

}  // namespace kv::desktop
