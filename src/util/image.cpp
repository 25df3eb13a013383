/*
 * Recognises image formats by their first bytes, decodes PNG and BMP through stb into 8-bit RGBA,
 * encodes RGBA as PNG and scales RGBA pixels to a given size. decode_image names the format with
 * guess_image_format and refuses every other format. It runs check_bmp on BMP data, then has stb
 * read only the header and checks its dimensions against MAX_IMAGE_PIXELS before stb allocates any
 * pixels. Failures come back as util::Error values; an allocation failure while copying stb's
 * pixels is caught and returned once stb's buffer is freed.
 */
#include "util/image.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include <stb_image.h>
#include <stb_image_write.h>

namespace util {

namespace {

// One recognisable format: the bytes expected at `offset` in the data, and the name
// guess_image_format returns when they match.
struct Signature {
  std::size_t offset;
  std::string_view magic;
  const char* name;
};

// Magic numbers of the formats the codec can name.
constexpr Signature SIGNATURES[] = {
    {0, std::string_view("\x89PNG\r\n\x1a\n", 8), "Png"},
    {0, std::string_view("\xff\xd8\xff", 3), "Jpeg"},
    {0, "GIF89a", "Gif"},
    {0, "GIF87a", "Gif"},
    {0, std::string_view("MM\x00\x2a", 4), "Tiff"},
    {0, std::string_view("II\x2a\x00", 4), "Tiff"},
    {0, "BM", "Bmp"},
    {0, std::string_view("\x00\x00\x01\x00", 4), "Ico"},
    {0, "#?RADIANCE", "Hdr"},
    {0, std::string_view("\x76\x2f\x31\x01", 4), "OpenExr"},
    {0, "farbfeld", "Farbfeld"},
    {0, "qoif", "Qoi"},
    {0, "DDS ", "Dds"},
    {4, "ftypavif", "Avif"},
};

// Reads the four bytes from `at` as an unsigned little-endian number; the caller must check that
// they lie inside b. Each byte passes through unsigned char first, so none is sign-extended before
// the shift.
std::uint32_t le32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
std::uint16_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    static_cast<unsigned char>(b[at + 1]) << 8);
}

// Builds the shared damage text with code 0: damaged("Bmp", "file too short") gives "Format error
// decoding Bmp: file too short".
Error damaged(const char* format, std::string_view what) {
  return Error{std::string("Format error decoding ") + format + ": " + std::string(what)};
}

// stb fills missing BMP pixel data with zeros after allocating the whole
// image, so the header's promise is checked against the bytes first.
Status check_bmp(std::string_view b) {
  // 26 bytes cover the 14-byte file header and the 12-byte header form read below, whose last
  // field ends at byte 25.
  if (b.size() < 26) return damaged("Bmp", "file too short");
  std::uint32_t offset = le32(b, 10);
  std::uint32_t header = le32(b, 14);
  std::int64_t width, height;
  std::uint32_t bits, compression = 0;
  // A 12-byte header stores width and height in 16 bits, with height signed, and has no
  // compression field, so compression stays 0. A header of 40 bytes or more stores them as signed
  // 32-bit values.
  if (header == 12) {
    width = le16(b, 18);
    height = static_cast<std::int16_t>(le16(b, 20));
    bits = le16(b, 24);
  } else if (header >= 40) {
    if (b.size() < 14 + 40) return damaged("Bmp", "file too short");
    width = static_cast<std::int32_t>(le32(b, 18));
    height = static_cast<std::int32_t>(le32(b, 22));
    bits = le16(b, 28);
    compression = le32(b, 30);
  } else {
    return damaged("Bmp", "unsupported header size");
  }
  // Only the size matters here; held in int64_t, negating the smallest 32-bit height cannot
  // overflow.
  if (height < 0) height = -height;
  if (width <= 0 || height <= 0) return damaged("Bmp", "invalid image dimensions");
  if (static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > MAX_IMAGE_PIXELS)
    return damaged("Bmp", "image dimensions are too large");
  if (bits == 0 || bits > 32) return damaged("Bmp", "invalid bit count");
  // Uncompressed and bit-field data have a known size; run-length data is
  // refused by the decoder itself.
  if (compression == 0 || compression == 3 || compression == 6) {
    // Rows are padded to whole 32-bit words: width 3 at 24 bits is 72 bits, and (72 + 31) / 32 * 4
    // = 12 bytes.
    std::uint64_t stride = (static_cast<std::uint64_t>(width) * bits + 31) / 32 * 4;
    std::uint64_t need = static_cast<std::uint64_t>(offset) + stride * static_cast<std::uint64_t>(height);
    if (need > b.size()) return damaged("Bmp", "pixel data is shorter than the image dimensions");
  }
  return ok_status();
}

}  // namespace

// The table is tried in order and the first match wins. An entry needs offset + magic length
// bytes, so data too short for it simply does not match. WebP and PNM are checked after the table
// because one needs two separate fields and the other a range of characters.
std::string guess_image_format(std::string_view bytes) {
  for (const auto& s : SIGNATURES) {
    if (bytes.size() >= s.offset + s.magic.size() &&
        bytes.substr(s.offset, s.magic.size()) == s.magic)
      return s.name;
  }
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP")
    return "WebP";
  if (bytes.size() >= 2 && bytes[0] == 'P' && bytes[1] >= '1' && bytes[1] <= '7') return "Pnm";
  return "";
}

Result<ClipImage> decode_image(std::string_view bytes) {
  std::string format = guess_image_format(bytes);
  if (format.empty()) return Error{"The image format could not be determined"};
  if (format != "Png" && format != "Bmp")
    return Error{"The image format " + format + " is not supported"};
  // stb takes the length as int, so longer data is refused before the cast below.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return damaged(format.c_str(), "data too large");
  if (format == "Bmp") {
    auto checked = check_bmp(bytes);
    if (!checked.ok()) return checked.error();
  }
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  int len = static_cast<int>(bytes.size());
  int w = 0, h = 0, comp = 0;
  // stbi_info_from_memory reads only the header, so the pixel limit is checked before
  // stbi_load_from_memory allocates anything. stbi_failure_reason can be null, hence the generic
  // text.
  if (!stbi_info_from_memory(data, len, &w, &h, &comp) || w <= 0 || h <= 0)
    return damaged(format.c_str(), stbi_failure_reason() ? stbi_failure_reason() : "corrupt data");
  if (static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) > MAX_IMAGE_PIXELS)
    return damaged(format.c_str(), "image dimensions are too large");
  // Asking for 4 channels makes stb return w * h * 4 bytes of RGBA whatever the file stores; comp
  // then holds the file's own channel count.
  stbi_uc* pixels = stbi_load_from_memory(data, len, &w, &h, &comp, 4);
  if (!pixels)
    return damaged(format.c_str(), stbi_failure_reason() ? stbi_failure_reason() : "corrupt data");
  ClipImage out;
  out.width = static_cast<std::uint32_t>(w);
  out.height = static_cast<std::uint32_t>(h);
  try {
    out.rgba.assign(pixels, pixels + static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  } catch (const std::bad_alloc&) {
    stbi_image_free(pixels);
    return Error{"out of memory decoding the image"};
  }
  stbi_image_free(pixels);
  return out;
}

Result<std::string> encode_png(const std::uint8_t* rgba, std::uint32_t width,
                               std::uint32_t height) {
  // stb takes width, height and the row length width * 4 as int, so width is capped at INT_MAX / 4
  // and height at INT_MAX; an empty image is refused.
  if (width == 0 || height == 0 || width > static_cast<std::uint32_t>(std::numeric_limits<int>::max() / 4) ||
      height > static_cast<std::uint32_t>(std::numeric_limits<int>::max()))
    return Error{"image dimensions cannot be encoded"};
  std::string out;
  bool failed = false;
  // The callback must not throw back through stb's C code, so a failed append only sets the flag
  // that is checked once the encoder returns.
  auto sink = [](void* ctx, void* data, int size) {
    auto* pair = static_cast<std::pair<std::string*, bool*>*>(ctx);
    try {
      pair->first->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
    } catch (...) {
      *pair->second = true;
    }
  };
  std::pair<std::string*, bool*> ctx{&out, &failed};
  int ok = stbi_write_png_to_func(sink, &ctx, static_cast<int>(width), static_cast<int>(height), 4,
                                  rgba, static_cast<int>(width * 4));
  if (!ok || failed) return Error{"PNG encoding failed"};
  return out;
}

std::vector<std::uint8_t> resize_rgba(const std::uint8_t* rgba, std::uint32_t width,
                                      std::uint32_t height, std::uint32_t out_width,
                                      std::uint32_t out_height) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(out_width) * out_height * 4);
  if (width == 0 || height == 0 || out_width == 0 || out_height == 0) return out;

  // Each axis on its own: when reducing, target pixel t averages the source
  // run [t*src/dst, (t+1)*src/dst), so the runs tile the source and every
  // source pixel counts for exactly one target pixel; when enlarging, t takes
  // the source pixel t*src/dst. Filters that spread a pixel over its
  // neighbours (and stb's, which also premultiplies alpha) blur small
  // thumbnails and shift colours of transparent pixels.
  auto spans = [](std::uint32_t src, std::uint32_t dst) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> s(dst);
    for (std::uint32_t t = 0; t < dst; ++t) {
      // Reducing 10 to 4 gives the runs [0,2), [2,5), [5,7), [7,10); enlarging 2 to 5 gives begins
      // 0, 0, 0, 1, 1, each a run of one. When src >= dst every run holds at least one pixel, and
      // the 64-bit product keeps t * src from overflowing.
      auto begin = static_cast<std::uint32_t>(std::uint64_t{t} * src / dst);
      auto end = src >= dst ? static_cast<std::uint32_t>(std::uint64_t{t + 1} * src / dst)
                            : begin + 1;
      s[t] = {begin, end};
    }
    return s;
  };
  const auto xs = spans(width, out_width);
  const auto ys = spans(height, out_height);
  const std::size_t stride = static_cast<std::size_t>(width) * 4;

  // Four 64-bit channel totals per target column, zeroed for each target row; every source row in
  // that row's run adds into them.
  std::vector<std::uint64_t> sums(static_cast<std::size_t>(out_width) * 4);
  for (std::uint32_t ty = 0; ty < out_height; ++ty) {
    std::fill(sums.begin(), sums.end(), 0);
    const auto [y0, y1] = ys[ty];
    for (std::uint32_t y = y0; y < y1; ++y) {
      const std::uint8_t* row = rgba + stride * y;
      for (std::uint32_t tx = 0; tx < out_width; ++tx) {
        std::uint64_t* acc = &sums[std::size_t{tx} * 4];
        for (std::uint32_t x = xs[tx].first; x < xs[tx].second; ++x) {
          const std::uint8_t* px = row + std::size_t{x} * 4;
          acc[0] += px[0];
          acc[1] += px[1];
          acc[2] += px[2];
          acc[3] += px[3];
        }
      }
    }
    std::uint8_t* dst = out.data() + static_cast<std::size_t>(ty) * out_width * 4;
    for (std::uint32_t tx = 0; tx < out_width; ++tx) {
      // n is the block's pixel count and never 0. Adding n / 2 rounds to nearest: totals 255 and 0
      // over n = 2 give (255 + 1) / 2 = 128.
      const std::uint64_t n = std::uint64_t{y1 - y0} * (xs[tx].second - xs[tx].first);
      for (int c = 0; c < 4; ++c)
        dst[std::size_t{tx} * 4 + c] =
            static_cast<std::uint8_t>((sums[std::size_t{tx} * 4 + c] + n / 2) / n);
    }
  }
  return out;
}

}  // namespace util
