// The image codec: PNG and BMP decoding recognised by content, PNG encoding,
// and the exact-size thumbnail scaling. Image data often comes from other
// programs (the clipboard, a data URI), so decoding checks dimensions
// against the data before it allocates anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace util {

// An image as the clipboard and the codec hand it over: 8-bit RGBA pixels,
// rows top to bottom. The decoders make exactly width * height * 4 bytes;
// whoever takes one from elsewhere checks that before use. The capture knows
// it as capture::ClipImage.
struct ClipImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// Images with more pixels than this are refused without decoding.
inline constexpr std::uint64_t MAX_IMAGE_PIXELS = 1ull << 26;  // 64 Mi pixels, 256 MiB RGBA

// The codec's name of the format the bytes start with ("Png", "Bmp", "Jpeg",
// "Gif", "WebP", ...); empty when no signature matches.
std::string guess_image_format(std::string_view bytes);

// Decodes PNG or BMP data, told apart by content, to RGBA. Error texts:
// "The image format could not be determined" (no known signature),
// "The image format {} is not supported" (a known but undecoded type), or a
// description of the damage in PNG or BMP data.
Result<ClipImage> decode_image(std::string_view bytes);

// Encodes `width` x `height` RGBA pixels (at least width*height*4 bytes) as
// an 8-bit truecolour-with-alpha PNG file.
Result<std::string> encode_png(const std::uint8_t* rgba, std::uint32_t width,
                               std::uint32_t height);

// Scales RGBA pixels to exactly `out_width` x `out_height`, whatever the
// aspect ratio, in integers and per axis: when reducing, each target pixel is
// the rounded mean of its own run of source pixels (the runs tile the source,
// so each source pixel counts once); when enlarging, it repeats the source
// pixel it falls on. Channels are averaged as they are (no premultiplying).
std::vector<std::uint8_t> resize_rgba(const std::uint8_t* rgba, std::uint32_t width,
                                      std::uint32_t height, std::uint32_t out_width,
                                      std::uint32_t out_height);

}  // namespace util
