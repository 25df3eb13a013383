// Global shortcuts in the terms of RegisterHotKey: the virtual key of a W3C
// key code and the MOD_* flags of a modifier set.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "sys/sys.h"

namespace framework::win32 {

// The virtual-key code that RegisterHotKey takes for the key that `code`
// names ("KeyQ", "Digit1", "Backquote", "F5", "Numpad7", ...), with the
// keys of the writing system taken in `layout` (framework/key_codes.h: a
// letter by the letter, the others by their position); nullopt for a code
// RegisterHotKey cannot take, or a position where the layout has no key.
std::optional<std::uint32_t> virtual_key(std::string_view code, sys::Layout layout);
// The same under the calling thread's keyboard layout.
std::optional<std::uint32_t> virtual_key(std::string_view code);

// MOD_ALT, MOD_CONTROL, MOD_SHIFT and MOD_WIN for the framework's modifier
// bits, with MOD_NOREPEAT so that holding the keys presses once.
std::uint32_t hotkey_modifiers(std::uint8_t modifiers);

}  // namespace framework::win32
