/*
 * Looks up and inflates the Brotli-compressed assets compiled into the program. find scans the
 * table in order for an exact route, decode streams one row through a fresh Brotli decoder into a
 * string, and load chains the two. content_type maps the route's extension to a MIME type. Nothing
 * is cached, so each load decodes the stream again.
 */
#include "framework/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace framework::assets {

namespace {

// Used both as the largest input slice handed to the decoder and as the size of the output buffer
// that is drained on each call.
constexpr std::size_t PIECE = 4096;

struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

const Asset* find(const AssetTable& table, std::string_view route) {
  for (std::size_t i = 0; i < table.count; ++i) {
    if (table.rows[i].route == route) return &table.rows[i];
  }
  return nullptr;
}

std::optional<std::string> decode(const Asset& asset) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> dec(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  // A decoder that cannot be created is reported like a damaged stream.
  if (!dec) return std::nullopt;
  std::string out;
  out.reserve(asset.size);
  std::uint8_t buffer[PIECE];
  std::size_t offset = 0;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  // The loop starts as if input is needed. This means an asset of size 0 is rejected as truncated
  // on the first pass, before the decoder ever runs.
  while (result != BROTLI_DECODER_RESULT_SUCCESS) {
    if (result == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
    // The decoder still wants input, but every stored byte has already been fed, so the stream
    // stops short.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && offset >= asset.size) {
      return std::nullopt;  // truncated
    }
    // One piece of input at a time; the decoder may ask for more output
    // before it has used all of it.
    const std::size_t piece = std::min(PIECE, asset.size - offset);
    std::size_t available_in = piece;
    const std::uint8_t* next_in = asset.data + offset;
    // Drains the output buffer for as long as the decoder reports that it has more output for the
    // current slice.
    do {
      std::size_t available_out = sizeof buffer;
      std::uint8_t* next_out = buffer;
      result = BrotliDecoderDecompressStream(dec.get(), &available_in, &next_in, &available_out,
                                             &next_out, nullptr);
      out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    // Advances only by the bytes the decoder actually consumed. For example, with a 4096-byte
    // slice and 96 bytes left in available_in, offset moves by 4000, and those 96 bytes lead the
    // next slice.
    offset += piece - available_in;
    // With the offset advanced first, a stream that finishes while stored bytes remain after it is
    // rejected rather than returned.
    if (result == BROTLI_DECODER_RESULT_SUCCESS && offset != asset.size) {
      return std::nullopt;  // the stream ended before its stored length
    }
  }
  return out;
}

std::optional<std::string> load(const AssetTable& table, std::string_view route) {
  const Asset* row = find(table, route);
  if (row == nullptr) return std::nullopt;
  return decode(*row);
}

std::string_view content_type(std::string_view route) {
  struct Type {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Type TYPES[] = {
      {".html", "text/html; charset=utf-8"},  {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},           {".svg", "image/svg+xml"},
      {".png", "image/png"},                   {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},                {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
  };
  // The match is a case-sensitive suffix check against the table in order. For example,
  // "/app.js.map" gets application/json, while "/INDEX.HTML" falls through to
  // application/octet-stream.
  for (const Type& t : TYPES) {
    if (ends_with(route, t.ext)) return t.type;
  }
  return "application/octet-stream";
}

}  // namespace framework::assets
