// Hotkey text: modifier words and W3C key-code names joined by "+", and the
// modifier word of the digit hotkeys.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/shell.h"
#include "util/text.h"

namespace lib {

namespace {

// The key-code names the parser accepts, in their own case.
constexpr std::string_view KEY_NAMES[] = {
    "Abort", "Again", "AltLeft", "AltRight", "ArrowDown", "ArrowLeft", "ArrowRight", "ArrowUp",
    "AudioVolumeDown", "AudioVolumeMute", "AudioVolumeUp", "Backquote", "Backslash", "Backspace",
    "BracketLeft", "BracketRight", "BrightnessDown", "BrightnessUp", "BrowserBack",
    "BrowserFavorites", "BrowserForward", "BrowserHome", "BrowserRefresh", "BrowserSearch",
    "BrowserStop", "CapsLock", "Comma", "ContextMenu", "ControlLeft", "ControlRight", "Convert",
    "Copy", "Cut", "Delete", "Digit0", "Digit1", "Digit2", "Digit3", "Digit4", "Digit5", "Digit6",
    "Digit7", "Digit8", "Digit9", "DisplayToggleIntExt", "Eject", "End", "Enter", "Equal",
    "Escape", "F1", "F10", "F11", "F12", "F13", "F14", "F15", "F16", "F17", "F18", "F19", "F2",
    "F20", "F21", "F22", "F23", "F24", "F25", "F26", "F27", "F28", "F29", "F3", "F30", "F31",
    "F32", "F33", "F34", "F35", "F4", "F5", "F6", "F7", "F8", "F9", "Find", "Fn", "FnLock",
    "Help", "Hiragana", "Home", "Hyper", "Insert", "IntlBackslash", "IntlRo", "IntlYen",
    "KanaMode", "Katakana", "KeyA", "KeyB", "KeyC", "KeyD", "KeyE", "KeyF", "KeyG", "KeyH",
    "KeyI", "KeyJ", "KeyK", "KeyL", "KeyM", "KeyN", "KeyO", "KeyP", "KeyQ", "KeyR", "KeyS",
    "KeyT", "KeyU", "KeyV", "KeyW", "KeyX", "KeyY", "KeyZ", "KeyboardLayoutSelect", "Lang1",
    "Lang2", "Lang3", "Lang4", "Lang5", "LaunchApp1", "LaunchApp2", "LaunchAssistant",
    "LaunchControlPanel", "LaunchMail", "LaunchScreenSaver", "MailForward", "MailReply",
    "MailSend", "MediaFastForward", "MediaPause", "MediaPlay", "MediaPlayPause", "MediaRecord",
    "MediaRewind", "MediaSelect", "MediaStop", "MediaTrackNext", "MediaTrackPrevious",
    "MetaLeft", "MetaRight", "MicrophoneMuteToggle", "Minus", "NonConvert", "NumLock",
    "Numpad0", "Numpad1", "Numpad2", "Numpad3", "Numpad4", "Numpad5", "Numpad6", "Numpad7",
    "Numpad8", "Numpad9", "NumpadAdd", "NumpadBackspace", "NumpadClear", "NumpadClearEntry",
    "NumpadComma", "NumpadDecimal", "NumpadDivide", "NumpadEnter", "NumpadEqual", "NumpadHash",
    "NumpadMemoryAdd", "NumpadMemoryClear", "NumpadMemoryRecall", "NumpadMemoryStore",
    "NumpadMemorySubtract", "NumpadMultiply", "NumpadParenLeft", "NumpadParenRight",
    "NumpadStar", "NumpadSubtract", "Open", "PageDown", "PageUp", "Paste", "Pause", "Period",
    "Power", "PrintScreen", "PrivacyScreenToggle", "Props", "Quote", "Resume", "ScrollLock",
    "Select", "SelectTask", "Semicolon", "ShiftLeft", "ShiftRight", "ShowAllWindows", "Slash",
    "Sleep", "Space", "Super", "Suspend", "Tab", "Turbo", "Undo", "Unidentified",
    "WakeUp", "ZoomToggle",
};

// Other names of keys in the list.
struct Alias {
  // The name accepted in hotkey text, matched exactly, case included.
  std::string_view name;
  // The KEY_NAMES entry it stands for, which hotkey_key_name returns in its place.
  std::string_view key;
};
// Each alias maps another name to an entry of KEY_NAMES, so "OSLeft" comes back as "MetaLeft".
constexpr std::array<Alias, 6> KEY_ALIASES = {{
    {"OSLeft", "MetaLeft"},
    {"OSRight", "MetaRight"},
    {"VolumeDown", "AudioVolumeDown"},
    {"VolumeMute", "AudioVolumeMute"},
    {"VolumeUp", "AudioVolumeUp"},
    {"LaunchMediaPlayer", "MediaSelect"},
}};

// Gives the modifier bit of a word matched without regard to ASCII case, so "CTRL" and "Control"
// both give MOD_CTRL; any other piece, an empty one included, gives nullopt.
std::optional<std::uint8_t> modifier_of(std::string_view piece) {
  // The modifier words are ASCII and no other character lower-cases to one
  // of their letters, so an ASCII fold is the whole comparison.
  const struct {
    std::string_view word;
    std::uint8_t modifier;
  } WORDS[] = {{"alt", framework::MOD_ALT},     {"ctrl", framework::MOD_CTRL},
               {"control", framework::MOD_CTRL}, {"shift", framework::MOD_SHIFT},
               {"win", framework::MOD_SUPER},    {"meta", framework::MOD_SUPER},
               {"super", framework::MOD_SUPER}};
  for (const auto& w : WORDS) {
    if (util::ascii_iequal(piece, w.word)) return w.modifier;
  }
  return std::nullopt;
}

}  // namespace

// Matching is exact and case-sensitive: the list is searched first, then the aliases, and the
// result is always a KEY_NAMES spelling, so "keya" is not accepted while "KeyA" is.
std::optional<std::string> hotkey_key_name(std::string_view name) {
  for (std::string_view known : KEY_NAMES) {
    if (known == name) return std::string(name);
  }
  for (const Alias& alias : KEY_ALIASES) {
    if (alias.name == name) return std::string(alias.key);
  }
  return std::nullopt;
}

// Only the exact words "Alt", "Win" and "Meta" are recognised; anything else, an empty or
// lower-case text included, falls back to MOD_CTRL.
std::uint8_t quick_mod_modifier(std::string_view stored) {
  if (stored == "Alt") return framework::MOD_ALT;
  if (stored == "Win" || stored == "Meta") return framework::MOD_SUPER;
  return framework::MOD_CTRL;
}

// Splits the text at each '+', trims each piece and sorts it into modifiers, OR-ed together so a
// repeated one is harmless, or the key. "Ctrl+Shift+A" gives CTRL|SHIFT with code "KeyA", and
// "Ctrl+A+B" keeps "KeyB", the last key named.
std::optional<KeyCombo> parse_hotkey(std::string_view text) {
  KeyCombo combo;
  std::optional<std::string> key;
  std::size_t start = 0;
  while (true) {
    // The piece runs from start to the next '+', or to the end when there is none.
    const std::size_t plus = text.find('+', start);
    const std::string_view piece = util::trim_white_space(
        text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (auto mod = modifier_of(piece)) {
      combo.modifiers |= *mod;
    } else if (auto name = hotkey_key_name(piece)) {
      key = std::move(name);
    } else if (piece.size() == 1 && piece[0] >= 'A' && piece[0] <= 'Z') {
      key = "Key" + std::string(piece);
    } else {
      // The last piece that is not a modifier decides the key, so an
      // unknown piece (an empty one included) cancels a key named before it.
      key.reset();
    }
    // A trailing '+' still yields one more, empty, piece, so "Ctrl+A+" ends with no key.
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // Both parts are required: "A" alone (no modifier) and "Ctrl+Shift" (no key) both give nullopt.
  if (!key || combo.modifiers == 0) return std::nullopt;
  combo.code = std::move(*key);
  return combo;
}

}  // namespace lib
