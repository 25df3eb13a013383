/*
 * Builds clipboard test inputs from the same pixels: a DIB byte string with a 40- or 124-byte
 * header in one of three layouts, stored bottom-up or top-down; a PNG through util::encode_png;
 * and runs of one colour. make_dib writes its header fields little-endian through put32. It then
 * stores each Px as B, G, R (and A at 32 bits) in rows padded to four bytes.
 */
#include "capture_fixtures.h"

#include "util/image.h"

namespace capturefx {

namespace {

// Writes `v` little-endian, low byte first; `s` must already hold at least at+4 bytes.
void put32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + std::size_t(i)] = char((v >> (8 * i)) & 0xFF);
}

}  // namespace

std::string make_dib(DibKind kind, std::uint32_t width, std::uint32_t height,
                     const std::vector<Px>& pixels, bool top_down) {
  const std::uint32_t header = kind == DibKind::V5Bitfields ? 124 : 40;
  const std::uint32_t bpp = kind == DibKind::Rgb24 ? 24 : 32;
  const std::uint32_t masks = kind == DibKind::Bitfields40 ? 12 : 0;
  // Rows round up to whole 32-bit words. Example: width 3 at 24 bpp gives (72+31)/32*4 = 12 bytes,
  // 9 used and 3 of padding.
  const std::uint32_t stride = (width * bpp + 31) / 32 * 4;
  std::string out(header + masks + std::size_t(stride) * height, '\0');
  put32(out, 0, header);
  put32(out, 4, width);
  // Top-down order is marked by a negative height, stored as its two's-complement bits.
  put32(out, 8, top_down ? std::uint32_t(-std::int32_t(height)) : height);
  out[12] = 1;
  out[14] = char(bpp);
  const bool bitfields = kind == DibKind::Bitfields40 || kind == DibKind::V5Bitfields;
  put32(out, 16, bitfields ? 3 : 0);
  put32(out, 20, stride * height);
  if (bitfields) {
    // Offset 40 comes right after the 40-byte header for Bitfields40, filling its 12 mask bytes.
    // For V5 it lies inside the header, which also gets the alpha mask.
    put32(out, 40, 0x00FF0000);
    put32(out, 44, 0x0000FF00);
    put32(out, 48, 0x000000FF);
    if (kind == DibKind::V5Bitfields) put32(out, 52, 0xFF000000);
  }
  const std::size_t base = header + masks;
  for (std::uint32_t y = 0; y < height; ++y) {
    // In bottom-up order, pixel row y is stored at row height-1-y.
    const std::uint32_t stored = top_down ? y : height - 1 - y;
    for (std::uint32_t x = 0; x < width; ++x) {
      const Px& p = pixels[std::size_t(y) * width + x];
      const std::size_t at = base + std::size_t(stored) * stride + std::size_t(x) * (bpp / 8);
      out[at] = char(p.b);
      out[at + 1] = char(p.g);
      out[at + 2] = char(p.r);
      if (bpp == 32) out[at + 3] = char(p.a);
    }
  }
  return out;
}

std::string make_png(std::uint32_t width, std::uint32_t height, const std::vector<Px>& pixels) {
  std::vector<std::uint8_t> rgba;
  for (const Px& p : pixels) rgba.insert(rgba.end(), {p.r, p.g, p.b, p.a});
  auto png = util::encode_png(rgba.data(), width, height);
  // A failed encode gives an empty string.
  return png.ok() ? png.value() : std::string();
}

std::vector<Px> solid(std::size_t count, Px colour) { return std::vector<Px>(count, colour); }

}  // namespace capturefx
