// The keys of the writing system (letters, digits, punctuation) as the
// hotkey texts name them: by their position on the keyboard, in the W3C
// code names of the US layout ("KeyQ", "Digit1", "Backquote"). Windows
// registers a hotkey by virtual key, and which virtual key sits at a
// position depends on the layout (VK_OEM_3 is left of 1 on a US keyboard,
// Ö on a German one), so such a key goes through its scan code and the
// layout. Portable: the layout's mapping is sys::map_virtual_key.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "sys/sys.h"

namespace framework {

// The scan code (set 1, as MapVirtualKeyEx takes it) of the position that
// `code` names: "KeyA".."KeyZ", "Digit0".."Digit9", "Backquote", "Minus",
// "Equal", "BracketLeft", "BracketRight", "Backslash", "IntlBackslash",
// "Semicolon", "Quote", "Comma", "Period", "Slash", "IntlRo", "IntlYen".
// nullopt for every other text (keys whose virtual key is fixed).
std::optional<std::uint16_t> position_scan_code(std::string_view code);

// The virtual key at the position `code` names in `layout`
// (MAPVK_VSC_TO_VK_EX): nullopt when `code` names no such position, 0 when
// the layout has no key there.
std::optional<std::uint32_t> position_virtual_key(std::string_view code, sys::Layout layout);

}  // namespace framework
