// The framework's win32 backend: which of the program's windows has the
// foreground, told to the windows as focus gains and losses. Under Wine no
// WinEvent reaches an out-of-context hook, so the foreground is also polled
// while one of the windows is visible (the watch timer, loop.cpp).
#include "framework/win32/platform.h"

#include "framework/win32/state.h"

namespace framework::backend::detail {

namespace {

// The program's window that `hwnd` is, or that owns it (a dialog the window
// opened keeps the focus in that window, and so does the save dialog, whose
// owner stands in for the window).
WindowId id_of(const State& s, HWND hwnd) {
  for (HWND h = hwnd; h && h != s.hidden; h = GetWindow(h, GW_OWNER)) {
    if (h == s.dialog_owner) return s.dialog_for;
    for (std::size_t i = 0; i < s.windows.size(); ++i) {
      const BrowserWindow& w = s.windows[i];
      if (!w.destroyed && w.hwnd == h) return i + 1;
    }
  }
  return 0;
}

}  // namespace

// The window that has the foreground, counted only while the program shows
// it: a browser's window is in front for a moment before it is taken over
// and hidden, which is no focus of the program's.
WindowId focused_now(const State& s, HWND front) {
  const WindowId id = id_of(s, front);
  return id && s.windows[id - 1].want_visible ? id : 0;
}

// Tells the windows that lost and gained the foreground, the loser first.
// No window in front is no change: the system passes through none while the
// active window goes away (the save dialog closing, its owner destroyed) and
// before it activates the next, and a loss seen there would hide a window
// that gets the focus back a moment later.
void check_foreground(State& s) {
  const HWND front = GetForegroundWindow();
  if (!front) return;
  if (front != s.front) {
    s.front = front;
    post_foreground(*s.app, reinterpret_cast<std::uintptr_t>(front));
  }
  const WindowId now = focused_now(s, front);
  if (now == s.focused) return;
  const WindowId lost = s.focused;
  s.focused = now;
  if (lost) post_window_event(*s.app, lost, WindowEvent{WindowEventKind::Focused, false, false});
  if (now) post_window_event(*s.app, now, WindowEvent{WindowEventKind::Focused, true, false});
}

// The window goes (hidden, closed): a focus it had is lost first.
void lose_focus(State& s, WindowId id, bool by_hide) {
  if (s.focused != id) return;
  s.focused = 0;
  post_window_event(*s.app, id, WindowEvent{WindowEventKind::Focused, false, false, by_hide});
}

// The program gave `hwnd` the foreground. The watch may not have seen it in
// front before something else came there (a switch within one look, or no
// look at all), so the gain is told here, and a loss since then right after.
void foreground_given(State& s, HWND hwnd) {
  const WindowId id = id_of(s, hwnd);
  if (id && s.windows[id - 1].want_visible && s.focused != id) {
    const WindowId lost = s.focused;
    s.focused = id;
    if (lost) post_window_event(*s.app, lost, WindowEvent{WindowEventKind::Focused, false, false});
    post_window_event(*s.app, id, WindowEvent{WindowEventKind::Focused, true, false});
  }
  check_foreground(s);
}

// Gives `hwnd` the foreground; on the window worker.
void give_foreground(HWND hidden, HWND hwnd) {
  if (SetForegroundWindow(hwnd)) PostMessageW(hidden, WM_FOREGROUND_GIVEN, 0, reinterpret_cast<LPARAM>(hwnd));
}

void CALLBACK on_foreground_event(HWINEVENTHOOK, DWORD, HWND, LONG, LONG, DWORD, DWORD) {
  if (!CURRENT) return;
  check_foreground(*CURRENT);
  // Layouts are per thread and a program's hidden windows never hear of a
  // change (WM_INPUTLANGCHANGE goes to the focus): the window in front is
  // where the user types the hotkeys, so the shortcuts follow its layout.
  post_foreground_changed(*CURRENT->app);
}

}  // namespace framework::backend::detail

