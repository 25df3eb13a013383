// Clipboard data as other programs put it there, for the capture tests and
// benchmarks: bitmaps in their header variants, PNG files, "HTML Format".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace capturefx {

// One pixel as RGBA.
struct Px {
  std::uint8_t r, g, b, a;
};

enum class DibKind {
  Rgb24,             // BITMAPINFOHEADER, 24 bits, BI_RGB
  Rgb32,             // BITMAPINFOHEADER, 32 bits, BI_RGB (fourth byte = alpha as given)
  Bitfields40,       // BITMAPINFOHEADER + three masks after it, 32 bits
  V5Bitfields,       // BITMAPV5HEADER with masks and alpha mask inside, 32 bits
};

// A DIB of `width` x `height` pixels given top row first; stored bottom-up
// unless `top_down`.
std::string make_dib(DibKind kind, std::uint32_t width, std::uint32_t height,
                     const std::vector<Px>& pixels, bool top_down = false);

// A PNG file of the pixels (top row first).
std::string make_png(std::uint32_t width, std::uint32_t height, const std::vector<Px>& pixels);

// `count` pixels of one colour.
std::vector<Px> solid(std::size_t count, Px colour);

}  // namespace capturefx
