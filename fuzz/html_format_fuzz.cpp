// "HTML Format" data from any program: the extraction and the tag stripping
// must stay inside the data and keep their promises whatever it holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "capture.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string_view html = capture::extract_html(bytes);
  // The extraction is a piece of the data, and holds no NUL.
  if (html.data() < bytes.data() || html.data() + html.size() > bytes.data() + bytes.size()) std::abort();
  if (html.find('\0') != std::string_view::npos) std::abort();
  if (!util::is_valid_utf8(bytes)) return 0;  // the reader drops such data before stripping
  const std::string text = capture::strip_tags(html);
  // Collapsed: no blank at either end, no two blanks in a row, still UTF-8.
  if (!text.empty() && (text.front() == ' ' || text.back() == ' ')) std::abort();
  if (text.find("  ") != std::string::npos) std::abort();
  if (!util::is_valid_utf8(text)) std::abort();
  return 0;
}
