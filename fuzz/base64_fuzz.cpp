// Base64: decoding takes any bytes without fault; what it accepts is
// canonical, so encoding the result gives the input back; and any bytes
// survive an encode-decode round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto decoded = util::base64_decode(in);
  if (decoded.ok() && util::base64_encode(*decoded) != in) std::abort();
  if (!decoded.ok() && decoded.error().text.empty()) std::abort();
  auto back = util::base64_decode(util::base64_encode(in));
  if (!back.ok() || *back != in) std::abort();
  return 0;
}
