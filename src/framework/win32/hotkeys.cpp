// The framework's win32 backend: the global shortcuts, registered with
// RegisterHotKey on the loop's hidden window, and their releases:
// RegisterHotKey reports presses only, and under Wine no low-level keyboard
// hook sees injected keys, so a held shortcut's key is polled until it is up.
#include "framework/win32/platform.h"

#include <algorithm>

#include "framework/win32/keys.h"
#include "framework/win32/state.h"
#include "util/fs.h"

namespace framework::backend::detail {

using framework::win32::hotkey_modifiers;
using framework::win32::virtual_key;

void watch_releases(State& s) {
  for (Hotkey& h : s.hotkeys) {
    if (!h.held || GetTickCount() - h.pressed_at < RELEASE_SETTLE_MS ||
        (GetAsyncKeyState(int(h.vk)) & 0x8000))
      continue;
    h.held = false;
    App* app = s.app;
    const Shortcut shortcut = h.shortcut;
    post(handle_of(*app), [app, shortcut] { deliver_shortcut(*app, shortcut, ShortcutState::Released); });
  }
}

void on_hotkey(State& s, int id) {
  for (Hotkey& h : s.hotkeys) {
    if (h.id != id) continue;
    // RegisterHotKey reports presses only; the release is the key going up
    // afterwards, watched by the timer.
    h.held = true;
    h.pressed_at = GetTickCount();
    App* app = s.app;
    const Shortcut shortcut = h.shortcut;
    // The window the hotkey was pressed in is told first, also when it was
    // seen in front before: it leaves the front now, and the handler may
    // paste into it.
    const HWND front = GetForegroundWindow();
    if (front && front != s.hidden) {
      s.front = front;
      note_user_front(s, front);
      post_foreground(*app, reinterpret_cast<std::uintptr_t>(front));
    }
    // The front is taken only for a press that shows a window (its
    // registration says), or any pressed over one of the program's windows,
    // and not while the program has it already (its tray menu) or a save
    // dialog of the program is open, which keeps it. A press that types
    // into another program's window leaves it active.
    const bool over_own = focused_now(s, front) != 0 || is_page_window(reinterpret_cast<WindowId>(front));
    const bool take = front != s.hidden && !s.dialog_owner && press_takes_front(*app, shortcut, over_own);
    const int asks = s.focus_asks;
    post(handle_of(*app), [app, shortcut, take, front, asks] {
      deliver_shortcut(*app, shortcut, ShortcutState::Pressed);
      if (take && app->backend_state) give_back_front(state(*app), front, asks);
    });
    if (take) take_front(s, front);
    update_timer(s);
    return;
  }
}

}  // namespace framework::backend::detail

namespace framework::backend {

using namespace detail;

util::Status shortcut_register(App& app, const Shortcut& shortcut, sys::Layout layout) {
  State& s = state(app);
  const auto vk = virtual_key(shortcut.code, layout);
  if (!vk) return util::Error{"global shortcut " + shortcut_text(shortcut) + " cannot be registered: no such key"};
  const int id = s.next_hotkey_id++;
  if (!RegisterHotKey(s.hidden, id, hotkey_modifiers(shortcut.modifiers), *vk)) {
    const DWORD code = GetLastError();
    return util::Error{"global shortcut " + shortcut_text(shortcut) + " cannot be registered: " +
                           util::os_error_text(int(code)),
                       int(code)};
  }
  s.hotkeys.push_back(Hotkey{shortcut, id, *vk, false});
  return util::ok_status();
}

void shortcut_unregister(App& app, const Shortcut& shortcut) {
  State& s = state(app);
  auto it = std::find_if(s.hotkeys.begin(), s.hotkeys.end(), [&](const Hotkey& h) { return h.shortcut == shortcut; });
  if (it == s.hotkeys.end()) return;
  UnregisterHotKey(s.hidden, it->id);
  s.hotkeys.erase(it);
}

}  // namespace framework::backend
