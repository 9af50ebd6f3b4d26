// The widgets' own drawing arithmetic, which their tests check directly.
#pragma once

#include <array>
#include <string>

namespace launcher::ui {

// The dark and the light colour of the frame Tk draws around a box on `bg` (16-bit channels).
std::array<std::string, 2> _border_shadows(const std::array<long, 3>& bg);

// The twelve control points of a rounded rectangle, as x, y pairs, for a smoothed polygon.
std::array<double, 24> _round_rect_points(double x1, double y1, double x2, double y2, double r);

}  // namespace launcher::ui
