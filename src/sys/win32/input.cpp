// The real Windows services of the paste routine: process-token elevation,
// the restore and focus of the target window, keyboard injection, the
// keyboard's state and the keyboard layout. Each function is the one Windows call it is named after.
#include <vector>

#include "sys/win32/win32.h"

#include <dwmapi.h>

namespace sys {

using win32::handle;
using win32::hwnd;

// ---- Processes and tokens ----

Handle open_process_token_query(Handle process) {
  // On failure the null token is not passed on and 0 is returned; a nonzero token is the caller's
  // to close with close_handle.
  HANDLE token = nullptr;
  if (!OpenProcessToken(handle(process), TOKEN_QUERY, &token)) return 0;
  return reinterpret_cast<Handle>(token);
}

bool get_token_elevation(Handle token, std::uint32_t& elevation) {
  TOKEN_ELEVATION value{};
  DWORD returned = 0;
  // TOKEN_ELEVATION is a single DWORD, so one call with its size is enough; `returned` is required
  // by the call but never read.
  if (!GetTokenInformation(handle(token), TokenElevation, &value, sizeof value, &returned)) {
    return false;
  }
  // Nonzero when the token is elevated; the raw DWORD is handed on, not a bool.
  elevation = value.TokenIsElevated;
  return true;
}

bool get_token_integrity_level(Handle token, std::uint32_t& level) {
  DWORD size = 0;
  // This first call has no buffer and only reports the size needed; its false result is expected
  // and ignored, and `size` stays 0 when the token cannot be read at all.
  GetTokenInformation(handle(token), TokenIntegrityLevel, nullptr, 0, &size);
  // Too small to hold the label header means there is no label to read, which also covers a size
  // of 0.
  if (size < sizeof(TOKEN_MANDATORY_LABEL)) return false;
  // 8-byte units keep the label and its SID aligned.
  std::vector<std::uint64_t> buffer((size + 7) / 8);
  // The rounding up to 8-byte units never makes the buffer smaller than `size`, so `size` can be
  // passed as its byte count.
  if (!GetTokenInformation(handle(token), TokenIntegrityLevel, buffer.data(), size, &size)) {
    return false;
  }
  // The label's SID points into this same buffer, so it is only valid while `buffer` lives.
  const PSID sid = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(buffer.data())->Label.Sid;
  if (sid == nullptr || !IsValidSid(sid)) return false;
  const UCHAR count = *GetSidSubAuthorityCount(sid);
  if (count == 0) return false;
  // The index is zero-based, hence count - 1; the result is the level itself, such as 0x2000 for
  // medium.
  level = *GetSidSubAuthority(sid, count - 1);
  return true;
}

// ---- Windows ----

bool is_iconic(Window window) { return IsIconic(hwnd(window)) != 0; }
bool is_window_cloaked(Window window) {
  DWORD cloaked = 0;
  // Any result other than S_OK counts as not cloaked, as the header promises.
  return DwmGetWindowAttribute(hwnd(window), DWMWA_CLOAKED, &cloaked, sizeof cloaked) == S_OK && cloaked != 0;
}
bool show_window_restore(Window window) { return ShowWindow(hwnd(window), SW_RESTORE) != 0; }
bool set_foreground_window(Window window) { return SetForegroundWindow(hwnd(window)) != 0; }

// ---- Keyboard input ----

std::uint32_t send_input(const KeyInput* inputs, std::uint32_t count) {
  // With no events there is no vector and no SendInput call, and 0 is the count inserted.
  if (count == 0) return 0;
  std::vector<INPUT> events(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    INPUT& e = events[i];
    e.type = INPUT_KEYBOARD;
    e.ki.wVk = inputs[i].vk;
    e.ki.wScan = inputs[i].scan;
    // Each bool adds its own flag: a unicode key release, for example, gives KEYEVENTF_KEYUP |
    // KEYEVENTF_UNICODE, with vk 0 and the UTF-16 unit in wScan.
    e.ki.dwFlags = (inputs[i].key_up ? KEYEVENTF_KEYUP : 0) |
                   (inputs[i].scancode ? KEYEVENTF_SCANCODE : 0) |
                   (inputs[i].unicode ? KEYEVENTF_UNICODE : 0) |
                   (inputs[i].extended ? KEYEVENTF_EXTENDEDKEY : 0);
    // A zero time lets the system stamp the event itself.
    e.ki.time = 0;
    e.ki.dwExtraInfo = 0;
  }
  // Fewer than `count` means the later events were not inserted.
  return SendInput(count, events.data(), sizeof(INPUT));
}

std::int16_t get_async_key_state(std::uint16_t vk) { return GetAsyncKeyState(vk); }

Layout get_keyboard_layout(std::uint32_t thread_id) {
  return reinterpret_cast<Layout>(GetKeyboardLayout(thread_id));
}

std::int16_t vk_key_scan(char16_t ch, Layout layout) {
  return VkKeyScanExW(static_cast<WCHAR>(ch), reinterpret_cast<HKL>(layout));
}

std::uint32_t map_virtual_key(std::uint32_t code, std::uint32_t map_type, Layout layout) {
  return MapVirtualKeyExW(code, map_type, reinterpret_cast<HKL>(layout));
}

}  // namespace sys
