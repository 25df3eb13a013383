// The data-URI road of an image paste: HTML from another program, the first
// "data:image/" URI in it, its Base64 payload, the image decoded by content
// and its bitmap block. Any input must end in a value or an error text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "paste.h"
#include "util/image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view html(reinterpret_cast<const char*>(data), size);
  auto bytes = paste::extract_embedded_image(html);
  if (!bytes.ok()) {
    if (bytes.error().text.empty()) std::abort();
    return 0;
  }
  auto image = util::decode_image(*bytes);
  if (!image.ok()) return 0;
  const std::uint64_t pixels = std::uint64_t(image->width) * image->height;
  if (image->rgba.size() != pixels * 4) std::abort();
  if (pixels <= 4096) {
    const std::string dib = paste::dibv5_block(*image);
    if (dib.size() != 124 + pixels * 4) std::abort();
  }
  return 0;
}
