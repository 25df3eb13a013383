/*
 * Maps the hotkey texts' key names to scan codes and virtual keys: letters give their own
 * character as the virtual key, while digits and punctuation first become a set-1 scan code
 * (computed for digits, looked up in a table otherwise) that the layout then maps.
 */
#include "framework/key_codes.h"

namespace framework {

namespace {

struct Position {
  std::string_view code;
  std::uint16_t scan;
};

constexpr Position PUNCTUATION[] = {
    {"Backquote", 0x29},    {"Minus", 0x0C},     {"Equal", 0x0D},         {"BracketLeft", 0x1A},
    {"BracketRight", 0x1B}, {"Backslash", 0x2B}, {"IntlBackslash", 0x56}, {"Semicolon", 0x27},
    {"Quote", 0x28},        {"Comma", 0x33},     {"Period", 0x34},        {"Slash", 0x35},
    {"IntlRo", 0x73},       {"IntlYen", 0x7D},
};

}  // namespace

std::optional<std::uint16_t> position_scan_code(std::string_view code) {
  // For example, "Digit5" gives 0x02 + ('5' - '1') = 0x06.
  if (code.size() == 6 && code.substr(0, 5) == "Digit" && code[5] >= '0' && code[5] <= '9') {
    // 1 to 9 are 0x02 to 0x0A, 0 follows them.
    return code[5] == '0' ? std::uint16_t(0x0B) : std::uint16_t(0x02 + (code[5] - '1'));
  }
  // A linear search is enough for fourteen entries; a name not in the table falls through to
  // nullopt.
  for (const Position& p : PUNCTUATION) {
    if (p.code == code) return p.scan;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> layout_virtual_key(std::string_view code, sys::Layout layout) {
  if (code.size() == 4 && code.substr(0, 3) == "Key" && code[3] >= 'A' && code[3] <= 'Z') {
    // 'A'..'Z' in ASCII are also the letters' virtual key values.
    return std::uint32_t(code[3]);
  }
  const auto scan = position_scan_code(code);
  if (!scan) return std::nullopt;
  return sys::map_virtual_key(*scan, sys::MAPVK_VSC_TO_VK_EX, layout);
}

}  // namespace framework
