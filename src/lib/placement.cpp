// The arithmetic of window placement, apart from the framework calls so that
// it can be checked case by case.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "lib/shell.h"
#include "util/text.h"

namespace lib {

namespace {

// Truncation toward zero into 32 bits, saturating at the limits; a value
// that is not a number gives 0.
std::int32_t to_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

// One axis, in logical pixels: the wanted place `a`, pulled back so that
// the window ends 8 logical pixels inside the monitor, never before its
// start. fmin and fmax ignore an operand that is not a number.
std::int32_t axis(double a, double start, double extent, double window, double s) {
  const double b = (start + extent) / s - window / s - 8;
  double v = std::fmin(a, b);
  v = std::fmax(v, start / s);
  return to_i32(v * s);
}

std::optional<std::int32_t> parse_i32(std::string_view text) {
  auto v = util::parse_i64(text);
  if (!v || *v < std::numeric_limits<std::int32_t>::min() ||
      *v > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(*v);
}

}  // namespace

framework::PhysicalPosition cursor_rule(framework::CursorPosition cursor,
                                        const framework::Monitor& monitor,
                                        framework::PhysicalSize window) {
  const double s = monitor.scale_factor;
  // Sixteen logical pixels right of, and below, the cursor.
  return {axis(cursor.x / s + 16, monitor.position.x, monitor.size.width, window.width, s),
          axis(cursor.y / s + 16, monitor.position.y, monitor.size.height, window.height, s)};
}

framework::PhysicalPosition kept_inside(framework::PhysicalPosition position,
                                        const framework::Monitor& monitor,
                                        framework::PhysicalSize window) {
  const double s = monitor.scale_factor;
  const auto fits = [&](std::int32_t p, std::int32_t start, std::uint32_t extent, std::uint32_t size) {
    return p >= start && (double(p) + size) / s <= (double(start) + extent) / s - 8;
  };
  // A window that already fits keeps its exact place (no round trip
  // through logical pixels).
  const std::int32_t x = fits(position.x, monitor.position.x, monitor.size.width, window.width)
                             ? position.x
                             : axis(position.x / s, monitor.position.x, monitor.size.width, window.width, s);
  const std::int32_t y = fits(position.y, monitor.position.y, monitor.size.height, window.height)
                             ? position.y
                             : axis(position.y / s, monitor.position.y, monitor.size.height, window.height, s);
  return {x, y};
}

std::optional<framework::PhysicalPosition> parse_window_pos(std::string_view text) {
  const std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  auto x = parse_i32(util::trim_white_space(text.substr(0, comma)));
  auto y = parse_i32(util::trim_white_space(text.substr(comma + 1)));
  if (!x || !y) return std::nullopt;
  return framework::PhysicalPosition{*x, *y};
}

std::string format_window_pos(framework::PhysicalPosition pos) {
  return std::to_string(pos.x) + "," + std::to_string(pos.y);
}

}  // namespace lib
