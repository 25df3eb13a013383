// <windows.h> for the framework's win32 backend. Windows defines MOD_ALT
// and MOD_SHIFT as macros, which would rewrite the framework's modifier
// names, so this header takes them away and names the RegisterHotKey flags
// itself; include it before any framework header.
#pragma once

#include "sys/win32/win32.h"

#include <shellapi.h>

#undef MOD_ALT
#undef MOD_SHIFT

namespace framework::win32 {

inline constexpr unsigned HOTKEY_ALT = 0x0001;
inline constexpr unsigned HOTKEY_CONTROL = 0x0002;
inline constexpr unsigned HOTKEY_SHIFT = 0x0004;
inline constexpr unsigned HOTKEY_WIN = 0x0008;
inline constexpr unsigned HOTKEY_NOREPEAT = 0x4000;

}  // namespace framework::win32
