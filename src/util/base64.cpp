#include "util/base64.h"

#include <array>
#include <cstdint>
#include <string>

namespace util {

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t INVALID = 0xFF;
constexpr char PAD = '=';

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = INVALID;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(ALPHABET[i])] = i;
  return t;
}

constexpr std::array<std::uint8_t, 256> TABLE = make_table();

std::uint8_t value_of(char c) { return TABLE[static_cast<unsigned char>(c)]; }
unsigned byte_of(char c) { return static_cast<unsigned char>(c); }

Error invalid_symbol(std::size_t offset, char c) {
  return Error{"Invalid symbol " + std::to_string(byte_of(c)) + ", offset " +
               std::to_string(offset) + "."};
}

}  // namespace

Result<std::string> base64_decode(std::string_view in) {
  const std::size_t len = in.size();
  if (len == 0) return std::string();
  const std::size_t rem = len % 4;

  // A stray byte at the very end (a line feed, say) says more about the
  // input than the length does, so it is named before anything else.
  if (rem == 1 && in[len - 1] != PAD && value_of(in[len - 1]) == INVALID) {
    return invalid_symbol(len - 1, in[len - 1]);
  }

  // Every quad but the last is plain data; the last (1 to 4 bytes) may hold
  // padding and is checked on its own.
  const std::size_t body = rem == 0 ? len - 4 : len - rem;
  std::string out;
  out.reserve(len / 4 * 3 + 3);
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const std::uint8_t v = value_of(in[i + k]);
      if (v == INVALID) return invalid_symbol(i + k, in[i + k]);
      n = (n << 6) | v;
    }
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    out.push_back(static_cast<char>((n >> 8) & 0xFF));
    out.push_back(static_cast<char>(n & 0xFF));
  }

  std::uint8_t morsels[4] = {0, 0, 0, 0};
  std::size_t symbols = 0;
  std::size_t pads = 0;
  std::size_t first_pad = 0;
  char last_symbol = 0;
  for (std::size_t i = body; i < len; ++i) {
    const char c = in[i];
    if (c == PAD) {
      // Padding may stand only after two or three symbols of the quad.
      if (i - body < 2) return invalid_symbol(i, c);
      if (pads == 0) first_pad = i;
      ++pads;
      continue;
    }
    if (pads > 0) return invalid_symbol(first_pad, PAD);
    const std::uint8_t v = value_of(c);
    if (v == INVALID) return invalid_symbol(i, c);
    morsels[symbols++] = v;
    last_symbol = c;
  }
  if (symbols < 2) return Error{"Invalid input length: " + std::to_string(body + symbols)};
  if ((symbols + pads) % 4 != 0) return Error{"Invalid padding"};

  const std::uint32_t n = (std::uint32_t(morsels[0]) << 18) | (std::uint32_t(morsels[1]) << 12) |
                          (std::uint32_t(morsels[2]) << 6) | std::uint32_t(morsels[3]);
  const std::size_t bytes = symbols * 6 / 8;
  // Bits of the last symbol beyond the data would make a second spelling of
  // the same bytes.
  const std::uint32_t unused_mask = (1u << (24 - 8 * bytes)) - 1;
  if ((n & unused_mask) != 0) {
    return Error{"Invalid last symbol " + std::to_string(byte_of(last_symbol)) + ", offset " +
                 std::to_string(body + symbols - 1) + "."};
  }
  for (std::size_t k = 0; k < bytes; ++k) {
    out.push_back(static_cast<char>((n >> (16 - 8 * k)) & 0xFF));
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t(byte_of(bytes[i])) << 16) |
                            (std::uint32_t(byte_of(bytes[i + 1])) << 8) | byte_of(bytes[i + 2]);
    out.push_back(ALPHABET[(n >> 18) & 63]);
    out.push_back(ALPHABET[(n >> 12) & 63]);
    out.push_back(ALPHABET[(n >> 6) & 63]);
    out.push_back(ALPHABET[n & 63]);
  }
  const std::size_t left = bytes.size() - i;
  if (left > 0) {
    std::uint32_t n = std::uint32_t(byte_of(bytes[i])) << 16;
    if (left == 2) n |= std::uint32_t(byte_of(bytes[i + 1])) << 8;
    out.push_back(ALPHABET[(n >> 18) & 63]);
    out.push_back(ALPHABET[(n >> 12) & 63]);
    out.push_back(left == 2 ? ALPHABET[(n >> 6) & 63] : PAD);
    out.push_back(PAD);
  }
  return out;
}

}  // namespace util
