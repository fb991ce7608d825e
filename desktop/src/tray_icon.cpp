/*
 * Turns a letter's measured box into the drawing origin that centres its ink on the icon.
 */
#include "tray_icon.h"

namespace kv::desktop {

Point letter_origin(const TextBox& box) {
  const double width = box.right - box.left;
  const double height = box.bottom - box.top;
  // Subtracting left and top cancels the box's own offset: left 3, right 27 gives x = 20 - 3 = 17.
  return {(ICON_SIZE - width) / 2 - box.left, (ICON_SIZE - height) / 2 - box.top - 2};
}

}  // namespace kv::desktop
