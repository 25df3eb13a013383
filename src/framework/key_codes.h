// The keys of the writing system (letters, digits, punctuation) as the
// hotkey texts name them, in the W3C code names of the US layout ("KeyQ",
// "Digit1", "Backquote"), and the virtual key Windows registers a hotkey
// under for each in a keyboard layout. A letter is the key that types it,
// whatever its place: the letter virtual keys follow the layout's letters
// (on a French keyboard the key that types q, VK 'Q', is where US keyboards
// have A), so Ctrl+KeyQ is Ctrl+Q everywhere and never takes Ctrl+A. The
// digits and the punctuation keys go by their position: which virtual key
// sits there depends on the layout (VK_OEM_3 is left of 1 on a US keyboard,
// Ö on a German one), so such a key goes through its scan code and the
// layout. Portable: the layout's mapping is sys::map_virtual_key.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "sys/sys.h"

namespace framework {

// The scan code (set 1, as MapVirtualKeyEx takes it) of the position that
// `code` names: "Digit0".."Digit9", "Backquote", "Minus", "Equal",
// "BracketLeft", "BracketRight", "Backslash", "IntlBackslash", "Semicolon",
// "Quote", "Comma", "Period", "Slash", "IntlRo", "IntlYen". nullopt for
// every other text (letters, and keys whose virtual key is fixed).
std::optional<std::uint16_t> position_scan_code(std::string_view code);

// The virtual key of a key of the writing system in `layout`: for
// "KeyA".."KeyZ" the letter's ('A'..'Z', every layout); for a position
// (position_scan_code) the layout's key there (MAPVK_VSC_TO_VK_EX), 0 when
// the layout has none. nullopt for every other code.
std::optional<std::uint32_t> layout_virtual_key(std::string_view code, sys::Layout layout);

}  // namespace framework
