// The real registry calls of the current user and GetModuleFileNameW. Each
// function is the one Windows call it is named after.
#include <string>

#include "sys/win32/win32.h"

namespace sys {

namespace {

using win32::wide_string;

HKEY hkey(Key key) {
  // sys::HKCU becomes the real predefined key; any other Key is cast straight back to the HKEY it
  // was made from.
  if (key == HKCU) return HKEY_CURRENT_USER;
  return reinterpret_cast<HKEY>(key);
}

}  // namespace

std::int32_t reg_open_key(Key parent, std::u16string_view subkey, std::uint32_t access, Key& out) {
  HKEY key = nullptr;
  // The view need not end in NUL, so the W call gets a terminated copy.
  const std::wstring name = wide_string(subkey);
  const LSTATUS r = RegOpenKeyExW(hkey(parent), name.c_str(), 0, access, &key);
  // On failure `out` is 0, so the caller never holds a handle that this call did not open.
  out = r == ERROR_SUCCESS ? reinterpret_cast<Key>(key) : 0;
  return r;
}

std::int32_t reg_create_key(Key parent, std::u16string_view subkey, std::uint32_t access,
                            Key& out) {
  HKEY key = nullptr;
  const std::wstring name = wide_string(subkey);
  // No disposition pointer is passed, so the caller cannot tell a newly created key from an opened
  // one.
  const LSTATUS r = RegCreateKeyExW(hkey(parent), name.c_str(), 0, nullptr, 0, access, nullptr,
                                    &key, nullptr);
  out = r == ERROR_SUCCESS ? reinterpret_cast<Key>(key) : 0;
  return r;
}

std::int32_t reg_set_value(Key key, std::u16string_view name, std::uint32_t type, const void* data,
                           std::uint32_t size) {
  const std::wstring n = wide_string(name);
  return RegSetValueExW(hkey(key), n.c_str(), 0, type, static_cast<const BYTE*>(data), size);
}

std::int32_t reg_query_value(Key key, std::u16string_view name, std::uint32_t* type, void* data,
                             std::uint32_t* size) {
  const std::wstring n = wide_string(name);
  DWORD t = 0;
  // The caller's size goes in as the buffer's byte count; when `size` is null, Windows gets null
  // too and no size comes back.
  DWORD s = size ? *size : 0;
  const LSTATUS r = RegQueryValueExW(hkey(key), n.c_str(), nullptr, &t, static_cast<BYTE*>(data),
                                     size ? &s : nullptr);
  // Type and size are written back whatever the status, so on REG_MORE_DATA *size holds the bytes
  // needed.
  if (type) *type = t;
  if (size) *size = s;
  return r;
}

std::int32_t reg_delete_value(Key key, std::u16string_view name) {
  const std::wstring n = wide_string(name);
  return RegDeleteValueW(hkey(key), n.c_str());
}

std::int32_t reg_close_key(Key key) {
  // The predefined key is not closed here, yet the call reports success as a real close would.
  if (key == HKCU) return ERROR_SUCCESS;
  return RegCloseKey(hkey(key));
}

std::uint32_t get_module_file_name(std::uint32_t capacity, std::u16string& out) {
  out.clear();
  // A zero capacity returns 0 without calling Windows, and `out` stays empty.
  if (capacity == 0) return 0;
  std::wstring buf(capacity, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, buf.data(), capacity);
  // When the path is cut, n equals capacity and only capacity - 1 units are kept: a 4-unit buffer
  // keeps 3. The return value still reports n, so callers can see the cut.
  const DWORD kept = n >= capacity ? capacity - 1 : n;
  out.assign(reinterpret_cast<const char16_t*>(buf.data()), kept);
  return n;
}

}  // namespace sys
