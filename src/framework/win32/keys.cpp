/*
 * Maps a framework key code to the virtual key RegisterHotKey takes, and framework modifier bits
 * to its flags. A code goes to the layout's table first; only a code that table does not know
 * falls through, first to the numbered Numpad and F families, then to the fixed NAMED list.
 */
#include "framework/win32/platform.h"

#include "framework/win32/keys.h"

#include "framework/framework.h"
#include "framework/key_codes.h"

namespace framework::win32 {

namespace {

struct Named {
  std::string_view code;
  std::uint32_t vk;
};

// Keys whose virtual key is the same in every layout and that are not a
// numbered family.
constexpr Named NAMED[] = {
    {"Space", VK_SPACE},          {"Enter", VK_RETURN},           {"Tab", VK_TAB},
    {"Escape", VK_ESCAPE},        {"Backspace", VK_BACK},         {"Delete", VK_DELETE},
    {"Insert", VK_INSERT},        {"Home", VK_HOME},              {"End", VK_END},
    {"PageUp", VK_PRIOR},         {"PageDown", VK_NEXT},          {"ArrowUp", VK_UP},
    {"ArrowDown", VK_DOWN},       {"ArrowLeft", VK_LEFT},         {"ArrowRight", VK_RIGHT},
    {"PrintScreen", VK_SNAPSHOT}, {"Pause", VK_PAUSE},            {"ScrollLock", VK_SCROLL},
    {"CapsLock", VK_CAPITAL},     {"NumLock", VK_NUMLOCK},        {"ContextMenu", VK_APPS},
    {"NumpadAdd", VK_ADD},        {"NumpadSubtract", VK_SUBTRACT}, {"NumpadMultiply", VK_MULTIPLY},
    {"NumpadDivide", VK_DIVIDE},  {"NumpadDecimal", VK_DECIMAL},  {"NumpadEnter", VK_RETURN},
};

// The number after `prefix` in `code` when it is one to two decimal digits.
std::optional<int> numbered(std::string_view code, std::string_view prefix) {
  // A code shorter than the prefix yields a shorter substring, which fails this comparison as
  // well.
  if (code.substr(0, prefix.size()) != prefix) return std::nullopt;
  const std::string_view digits = code.substr(prefix.size());
  if (digits.empty() || digits.size() > 2) return std::nullopt;
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  // A leading zero is refused, so each number has one spelling: "F05" gives nullopt while "F5"
  // gives 5.
  if (digits.size() == 2 && digits[0] == '0') return std::nullopt;
  return n;
}

}  // namespace

std::optional<std::uint32_t> virtual_key(std::string_view code, sys::Layout layout) {
  if (auto vk = framework::layout_virtual_key(code, layout)) {
    // The layout knows this code but has no key at its position, so the lookup ends here instead
    // of trying the tables below.
    if (*vk == 0) return std::nullopt;
    return *vk;
  }
  // Only "Numpad0" to "Numpad9" match here; "Numpad12" parses as 12, fails the range and matches
  // nothing in NAMED.
  if (auto n = numbered(code, "Numpad"); n && *n <= 9) return std::uint32_t(VK_NUMPAD0 + *n);
  // "F12" gives 12, so VK_F1 + 11; "F0" and "F25" fall out of the range.
  if (auto n = numbered(code, "F"); n && *n >= 1 && *n <= 24) return std::uint32_t(VK_F1 + *n - 1);
  for (const Named& k : NAMED) {
    if (k.code == code) return k.vk;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> virtual_key(std::string_view code) {
  return virtual_key(code, sys::get_keyboard_layout(0));
}

std::uint32_t hotkey_modifiers(std::uint8_t modifiers) {
  // Set for every set of modifiers, so modifiers of 0 still yield HOTKEY_NOREPEAT alone.
  std::uint32_t out = HOTKEY_NOREPEAT;
  if (modifiers & framework::MOD_ALT) out |= HOTKEY_ALT;
  if (modifiers & framework::MOD_CTRL) out |= HOTKEY_CONTROL;
  if (modifiers & framework::MOD_SHIFT) out |= HOTKEY_SHIFT;
  if (modifiers & framework::MOD_SUPER) out |= HOTKEY_WIN;
  return out;
}

}  // namespace framework::win32
