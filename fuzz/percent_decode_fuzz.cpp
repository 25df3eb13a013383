// The percent-decoding of a request path (local files, invocation names), on
// a piece cut from a longer buffer as the host cuts it from the request
// target: nothing past the piece is read, and the result is the piece's own
// decoding or a refusal.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/localfile.h"
#include "util/text.h"

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The decoding spelled out the slow way: every '%' starts two hex digits of
// the piece itself, and the bytes it gives are UTF-8 without a NUL.
std::optional<std::string> expected(std::string_view piece) {
  std::string out;
  for (std::size_t i = 0; i < piece.size(); ++i) {
    if (piece[i] != '%') {
      out += piece[i];
      continue;
    }
    if (piece.size() - i < 3 || hex_digit(piece[i + 1]) < 0 || hex_digit(piece[i + 2]) < 0) return std::nullopt;
    out += char(hex_digit(piece[i + 1]) * 16 + hex_digit(piece[i + 2]));
    i += 2;
  }
  if (out.find('\0') != std::string::npos || !util::is_valid_utf8(out)) return std::nullopt;
  return out;
}

}  // namespace

// The first byte says how many of the others (0 to 3) follow the piece in
// the buffer: with none, the piece ends where its heap block ends (a read
// past it is the sanitizer's to catch); with some, they would complete an
// escape cut at the piece's end (the comparison's to catch).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t n = size - 1;
  const std::size_t after = std::min<std::size_t>(data[0] & 3u, n);
  // A block of exactly the bytes, with no terminator after them.
  auto buffer = std::make_unique<char[]>(n);
  std::memcpy(buffer.get(), data + 1, n);
  const std::string_view piece(buffer.get(), n - after);
  const auto decoded = framework::localfile::percent_decode(piece);
  if (decoded != expected(piece)) std::abort();
  if (decoded) {
    std::size_t escapes = 0;
    for (char c : piece) escapes += c == '%';
    if (decoded->size() != piece.size() - 2 * escapes) std::abort();
  }
  return 0;
}
