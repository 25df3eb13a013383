// CF_HDROP blocks from any program: the reader stays inside the block and
// gives valid UTF-8 paths, none of them empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "capture.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view block(reinterpret_cast<const char*>(data), size);
  auto paths = capture::parse_file_list(block);
  if (!paths) return 0;
  for (const auto& p : *paths) {
    if (p.empty() || !util::is_valid_utf8(p)) std::abort();
  }
  return 0;
}
