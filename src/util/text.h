// Text helpers: UTF-8 checks, decoding and cuts, UTF-8 <-> UTF-16, Unicode
// white space, ASCII case folding and the decimal integer grammar.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace util {

// Decodes the code point that starts at s[i] (i < s.size()) into `cp` and
// returns its length in bytes; 0 (and `cp` untouched) when no well-formed
// sequence starts there: an overlong form, a surrogate, a value above
// U+10FFFF, a stray or missing continuation byte.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp);

// Like decode_utf8, but a byte that starts no well-formed sequence counts as
// one code point of its own, U+FFFD, so a scan over any bytes always moves.
std::size_t next_code_point(std::string_view s, std::size_t i, char32_t& cp);

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, nothing
// above U+10FFFF). NUL bytes are allowed.
bool is_valid_utf8(std::string_view s);

// The first `n` code points of well-formed UTF-8 `s` (all of it when shorter).
std::string_view utf8_prefix(std::string_view s, std::size_t n);

// utf8_prefix of `s` when all of `s` is well-formed UTF-8 (is_valid_utf8),
// else nullopt: the check and the cut in one pass over the text.
std::optional<std::string_view> valid_utf8_prefix(std::string_view s, std::size_t n);

// Number of code points in well-formed UTF-8 `s`.
std::size_t utf8_length(std::string_view s);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8(std::u16string_view s);

// UTF-8 to UTF-16; an ill-formed sequence becomes U+FFFD.
std::u16string utf8_to_utf16(std::string_view s);

// The Unicode White_Space property (not the C library's isspace).
bool is_unicode_white_space(char32_t c);

// `s` without leading and trailing Unicode white space.
std::string_view trim_white_space(std::string_view s);

// True when `s` is empty once Unicode white space is trimmed from both ends.
bool is_blank(std::string_view s);

// `s` with every run of Unicode white space made one blank (U+0020) and the
// ends trimmed. Ill-formed bytes are copied unchanged.
std::string collapse_white_space(std::string_view s);

// `c` with the letters A to Z made a to z; every other unit unchanged. For
// bytes of UTF-8 and units of UTF-16 alike.
template <typename C>
constexpr C ascii_lower(C c) {
  return c >= C('A') && c <= C('Z') ? C(c - C('A') + C('a')) : c;
}

// Same length and each pair of units equal after ascii_lower: ASCII letters
// match either case, every other unit (non-ASCII letters included) only
// itself.
bool ascii_iequal(std::string_view a, std::string_view b);
bool ascii_iequal(std::u16string_view a, std::u16string_view b);
bool ascii_iequal(std::wstring_view a, std::wstring_view b);

// The offset of the first occurrence of `needle` in `s` under ascii_iequal;
// npos when there is none.
std::size_t ascii_ifind(std::string_view s, std::string_view needle);

// The decimal integer grammar of the settings and the command line: an
// optional "+" or "-", then one or more ASCII digits (leading zeros allowed),
// within the signed 64-bit range. nullopt for anything else: blanks, other
// signs, fractions, exponents, an empty text, a value out of range.
std::optional<std::int64_t> parse_i64(std::string_view text);

}  // namespace util
