// The asset table: the pages' build output, one Brotli stream per file,
// compiled into the program. Nothing is decoded before a page asks for it,
// and nothing decoded is kept.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "framework/framework.h"

namespace framework::assets {

// The row of exactly that route ("/index.html"); nullptr when none.
const Asset* find(const AssetTable& table, std::string_view route);

// Decodes one stream into a fresh buffer whose capacity starts at the
// stream's stored length, feeding the decoder 4096 bytes at a time. nullopt
// when the stream is damaged, truncated, or does not end exactly at its
// stored length.
std::optional<std::string> decode(const Asset& asset);

// The decoded file of that route; nullopt when the route is missing or its
// stream does not decode (both are a missing asset).
std::optional<std::string> load(const AssetTable& table, std::string_view route);

// The content type for the route's extension: documents, script modules,
// style sheets and the few other kinds a page build emits; else
// "application/octet-stream".
std::string_view content_type(std::string_view route);

}  // namespace framework::assets
