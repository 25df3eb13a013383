// What the win32 backend's files share: <windows.h> without its min/max
// macros, and the casts between sys handles and Windows handles.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>

#include "sys/sys.h"
#include "util/text.h"

namespace sys::win32 {

inline HWND hwnd(Window w) { return reinterpret_cast<HWND>(w); }
inline HGLOBAL hglobal(Memory m) { return reinterpret_cast<HGLOBAL>(m); }
inline HANDLE handle(Handle h) { return reinterpret_cast<HANDLE>(h); }
inline const wchar_t* wide(const char16_t* s) { return reinterpret_cast<const wchar_t*>(s); }
// The same units as a wide string, NUL-terminated for the W functions.
inline std::wstring wide_string(std::u16string_view s) {
  return std::wstring(reinterpret_cast<const wchar_t*>(s.data()), s.size());
}
// UTF-8 as a wide string; an ill-formed sequence becomes U+FFFD.
inline std::wstring wide_string(std::string_view utf8) { return wide_string(util::utf8_to_utf16(utf8)); }

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide characters are UTF-16 units");
static_assert(sizeof(Window) == sizeof(HWND) && sizeof(std::intptr_t) == sizeof(LRESULT) &&
                  sizeof(std::uintptr_t) == sizeof(WPARAM) && sizeof(std::intptr_t) == sizeof(LPARAM),
              "sys handles and message parameters have the sizes of their Windows types");

}  // namespace sys::win32
