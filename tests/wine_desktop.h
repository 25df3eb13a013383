// What the suites that drive the desktop under Wine share: the keyboard as
// a user presses it, and the Windows form of the paths CMake hands over.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

namespace winedesktop {

// One key pressed or released, through SendInput.
inline void key(WORD vk, bool up) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
  SendInput(1, &in, sizeof in);
}

// Ctrl+Backquote, the evoke hotkey's default, pressed and released.
inline void press_evoke_hotkey() {
  key(VK_CONTROL, false);
  key(VK_OEM_3, false);
  key(VK_OEM_3, true);
  key(VK_CONTROL, true);
}

// A Unix path as Wine sees it: drive Z: is the Unix root. ASCII paths only.
inline std::wstring windows_path(std::string path) {
  if (!path.empty() && path[0] == '/') path = "Z:" + path;
  std::wstring out;
  for (char c : path) out.push_back(c == '/' ? L'\\' : wchar_t(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace winedesktop
