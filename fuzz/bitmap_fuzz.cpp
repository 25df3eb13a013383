// CF_DIBV5 / CF_DIB blocks from any program: a bitmap is either refused or
// decoded to exactly width * height RGBA pixels that its data could hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "capture.h"
#include "util/image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view block(reinterpret_cast<const char*>(data), size);
  auto image = capture::parse_dib(block);
  if (!image.ok()) return 0;
  const std::uint64_t pixels = std::uint64_t(image->width) * image->height;
  if (pixels == 0 || pixels > util::MAX_IMAGE_PIXELS) std::abort();
  if (image->rgba.size() != pixels * 4) std::abort();
  // At least three bytes of data per pixel stood behind it.
  if (pixels * 3 > size) std::abort();
  return 0;
}
