// Global shortcuts in the terms of RegisterHotKey: the virtual key of a W3C
// key code and the MOD_* flags of a modifier set.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace framework::win32 {

// The virtual-key code of the key that `code` names ("KeyQ", "Digit1",
// "Backquote", "F5", "Numpad7", ...) on the US layout, which is how the W3C
// codes name physical keys; nullopt for a code RegisterHotKey cannot take.
std::optional<std::uint32_t> virtual_key(std::string_view code);

// MOD_ALT, MOD_CONTROL, MOD_SHIFT and MOD_WIN for the framework's modifier
// bits, with MOD_NOREPEAT so that holding the keys presses once.
std::uint32_t hotkey_modifiers(std::uint8_t modifiers);

}  // namespace framework::win32
