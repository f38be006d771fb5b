#pragma once
// The Code 128 symbol at the foot of an invoice's last page.
#include <string>

#include "output/pdf_draw.h"

namespace velmora::output {

inline constexpr double BAR_HEIGHT = 18.0;
inline constexpr double BAR_MODULE = 0.6;  // narrowest bar before scaling
inline constexpr double LEFT_MARGIN = 72.0;
inline constexpr double RIGHT_MARGIN = 72.0;
inline constexpr double TARGET_WIDTH = PAGE_W - LEFT_MARGIN - RIGHT_MARGIN;  // 468
inline constexpr double BOTTOM_Y = 18.0;

// Draws the value as Code 128 (quiet zones included) scaled to TARGET_WIDTH
// at (LEFT_MARGIN, BOTTOM_Y) on the current page. False, with nothing
// drawn, when the value cannot be encoded.
bool draw_barcode(PdfDocument& pdf, const std::string& utf8_value);

}  // namespace velmora::output
