// Text helpers: UTF-8 checks and cuts, UTF-8 <-> UTF-16, Unicode white space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace util {

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, nothing
// above U+10FFFF). NUL bytes are allowed.
bool is_valid_utf8(std::string_view s);

// The first `n` code points of well-formed UTF-8 `s` (all of it when shorter).
std::string_view utf8_prefix(std::string_view s, std::size_t n);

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

}  // namespace util
