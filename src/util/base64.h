// Base64 with the standard alphabet (A-Z, a-z, 0-9, "+", "/") and required
// "=" padding, as found in data URIs.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace util {

// Decodes canonical, padded standard Base64. The input's length must be a
// multiple of four once padded, padding may only close the last quad, the
// bits that the last symbol carries beyond the data must be zero, and no
// other byte (line breaks and white space included) is accepted. Error texts:
// "Invalid symbol {byte}, offset {offset}.", "Invalid input length: {n}",
// "Invalid last symbol {byte}, offset {offset}." and "Invalid padding"
// (bytes in decimal, offsets from 0). Empty input gives empty output.
Result<std::string> base64_decode(std::string_view input);

// Encodes bytes as standard Base64 with padding.
std::string base64_encode(std::string_view bytes);

}  // namespace util
