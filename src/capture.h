// Clipboard capture: the listener window and its supervisor, the reader
// thread, the reading of clipboard formats into a captured clip, and the
// capture filters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/channel.h"

namespace capture {

// The clipboard image as read: 8-bit RGBA, rows top to bottom.
struct ClipImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // normally width * height * 4 bytes
};

// One captured clip, moved from the reader through the clip channel to the
// writer.
struct ClipPayload {
  std::string kind;     // "text", "rich", "image" or "files"
  std::string content;  // the clip's text
  std::string source_app;
  std::string source_title;
  std::optional<std::string> html;                    // rich clips only
  std::optional<std::vector<std::string>> file_list;  // file-list clips only
  std::optional<ClipImage> image_data;                // image clips only
};

using ClipSender = util::Sender<ClipPayload>;
using ClipReceiver = util::Receiver<ClipPayload>;

}  // namespace capture
