/*
 * Handles UTF-8 text byte by byte. decode_utf8 is the strict decoder that the validity checks, the
 * UTF-16 conversion and the trimming step with, and next_code_point wraps it so that an ill-formed
 * byte reads as one U+FFFD and a scan always advances. ascii_run lets the checks skip ASCII eight
 * bytes at a time. utf8_prefix and utf8_length only count lead bytes, so they expect well-formed
 * input; the ASCII comparisons and parse_i64 work unit by unit.
 */
#include "util/text.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>

namespace util {

// The lead byte fixes the length: below 0x80 one byte, 0xC2 to 0xDF two, 0xE0 to 0xEF three, 0xF0
// to 0xF4 four. Any other lead gives 0, a continuation byte included; 0xC0 and 0xC1 could only
// start overlong forms. `left` guards every read past s[i], so only i < s.size() is required.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& out) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  std::size_t left = s.size() - i;
  if (c < 0x80) {
    out = c;
    return 1;
  }
  if (c >= 0xC2 && c <= 0xDF) {
    if (left < 2 || (b(1) & 0xC0) != 0x80) return 0;
    // C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    out = (char32_t(c & 0x1F) << 6) | (b(1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || (b(1) & 0xC0) != 0x80 || (b(2) & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(1) > 0x9F) return 0;  // surrogate
    out = (char32_t(c & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || (b(1) & 0xC0) != 0x80 || (b(2) & 0xC0) != 0x80 || (b(3) & 0xC0) != 0x80)
      return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(1) > 0x8F) return 0;  // above U+10FFFF
    out = (char32_t(c & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) |
          (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    return 4;
  }
  return 0;
}

std::size_t next_code_point(std::string_view s, std::size_t i, char32_t& cp) {
  if (std::size_t n = decode_utf8(s, i, cp)) return n;
  cp = 0xFFFD;
  return 1;
}

namespace {

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

namespace {

// How many ASCII bytes follow from s[i] on, at most `max`. Most clip text is
// ASCII, so the bytes are looked at eight at a time and the first byte of a
// longer sequence is found within its word.
std::size_t ascii_run(std::string_view s, std::size_t i, std::size_t max) {
  // The limit needs i <= s.size() and keeps every eight-byte read below inside s.
  const std::size_t limit = std::min(max, s.size() - i);
  std::size_t n = 0;
  while (n + 8 <= limit) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i + n, 8);
    const std::uint64_t high = word & 0x8080808080808080ull;
    if (high != 0) {
      // On a little-endian machine the lowest set bit belongs to the first non-ASCII byte in
      // memory: high = 0x8000 has 15 trailing zeros, so the byte is 1. Other machines leave it to
      // the byte loop below.
      if constexpr (std::endian::native == std::endian::little)
        return n + static_cast<std::size_t>(std::countr_zero(high)) / 8;
      break;
    }
    n += 8;
  }
  while (n < limit && static_cast<unsigned char>(s[i + n]) < 0x80) ++n;
  return n;
}

}  // namespace

// Alternates an ASCII skip with one strict decode, so i only ever stands at the start of a
// sequence; a failed decode ends the loop with false.
bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  for (;;) {
    i += ascii_run(s, i, s.size());
    if (i == s.size()) return true;
    char32_t c;
    const std::size_t n = decode_utf8(s, i, c);
    if (n == 0) return false;
    i += n;
  }
}

std::string_view utf8_prefix(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;  // never more code points than bytes
  std::size_t i = 0;
  // Each step takes one lead byte and the continuation bytes after it, without decoding: with "aé"
  // (61 C3 A9) and n = 1 the loop stops at i = 1.
  for (std::size_t count = 0; i < s.size() && count < n; ++count) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return s.substr(0, i);
}

std::optional<std::string_view> valid_utf8_prefix(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  // The ASCII run is capped at n - count, so a long ASCII stretch never passes the cut.
  for (std::size_t count = 0; i < s.size() && count < n;) {
    const std::size_t run = ascii_run(s, i, n - count);
    i += run;
    count += run;
    if (count == n || i == s.size()) break;
    char32_t c;
    const std::size_t len = decode_utf8(s, i, c);
    if (len == 0) return std::nullopt;
    i += len;
    ++count;
  }
  // `i` is where a code point starts, so the rest is checked on its own.
  if (!is_valid_utf8(s.substr(i))) return std::nullopt;
  return s.substr(0, i);
}

std::size_t utf8_length(std::string_view s) {
  std::size_t count = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++count;
  return count;
}

std::string utf16_to_utf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    // A high surrogate followed by a low one joins: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
    // = 0x1F600. Any other surrogate unit stands alone and becomes U+FFFD.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    append_utf8(out, c);
  }
  return out;
}

std::u16string utf8_to_utf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c;
    std::size_t n = decode_utf8(s, i, c);
    if (n == 0) {
      c = 0xFFFD;
      n = 1;
    }
    i += n;
    // Above U+FFFF the value splits into a surrogate pair, the reverse of the join in
    // utf16_to_utf8.
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

bool is_unicode_white_space(char32_t c) {
  switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
    case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_white_space(std::string_view s) {
  // Leading.
  std::size_t start = 0;
  while (start < s.size()) {
    char32_t c;
    std::size_t n = decode_utf8(s, start, c);
    if (n == 0 || !is_unicode_white_space(c)) break;
    start += n;
  }
  // Trailing: step back to the start of each code point.
  std::size_t end = s.size();
  // Steps back over continuation bytes, but not before start. If the sequence decoded there is
  // ill-formed or does not end exactly at `end`, trimming stops and those bytes stay.
  while (end > start) {
    std::size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    char32_t c;
    std::size_t n = decode_utf8(s, k, c);
    if (n == 0 || k + n != end || !is_unicode_white_space(c)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

bool is_blank(std::string_view s) { return trim_white_space(s).empty(); }

// pending_blank is set only once something has been written, so leading white space leaves
// nothing, and a blank still pending at the end is never written: " a  b " gives "a b".
std::string collapse_white_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending_blank = false;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    const std::size_t n = next_code_point(s, i, cp);
    if (is_unicode_white_space(cp)) {
      pending_blank = !out.empty();
    } else {
      if (pending_blank) out += ' ';
      pending_blank = false;
      // The original bytes are copied rather than the decoded code point, so a byte that
      // next_code_point read as U+FFFD stays as it was.
      out.append(s, i, n);
    }
    i += n;
  }
  return out;
}

namespace {

template <typename C>
bool ascii_iequal_units(std::basic_string_view<C> a, std::basic_string_view<C> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace

bool ascii_iequal(std::string_view a, std::string_view b) { return ascii_iequal_units(a, b); }
bool ascii_iequal(std::u16string_view a, std::u16string_view b) { return ascii_iequal_units(a, b); }
bool ascii_iequal(std::wstring_view a, std::wstring_view b) { return ascii_iequal_units(a, b); }

// Tries each start from 0, so the first match is the one returned; an empty needle matches at 0.
std::size_t ascii_ifind(std::string_view s, std::string_view needle) {
  if (needle.size() > s.size()) return std::string_view::npos;
  for (std::size_t at = 0; at + needle.size() <= s.size(); ++at)
    if (ascii_iequal(s.substr(at, needle.size()), needle)) return at;
  return std::string_view::npos;
}

std::optional<std::int64_t> parse_i64(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  // Accumulate towards the negative side, which holds one more value.
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    // "-9223372036854775808" reaches the 64-bit minimum and is kept. The same digits without the
    // sign reach it too and are refused below, since their negation cannot be represented.
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_sub_overflow(value, c - '0', &value))
      return std::nullopt;
  }
  if (!negative) {
    if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    value = -value;
  }
  return value;
}

}  // namespace util
