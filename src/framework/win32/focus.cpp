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

void note_user_front(State& s, HWND front) {
  DWORD pid = 0;
  GetWindowThreadProcessId(front, &pid);
  if (pid == 0 || pid == GetCurrentProcessId() || is_page_process(pid) || front == s.user_front) return;
  s.user_front_before = s.user_front;
  s.user_front = front;
}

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
    note_user_front(s, front);
    post_foreground(*s.app, reinterpret_cast<std::uintptr_t>(front));
  }
  // The hidden window holds the front for a hotkey's handler: the window
  // that had the focus keeps it, unless something else comes to the front
  // (the window the handler shows, or the one the front goes back to).
  if (front == s.hidden && s.front_taken) return;
  s.front_taken = false;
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

// A registered hotkey's WM_HOTKEY gives this process the right to set the
// foreground, but only until the user's next input to another process, and
// the hotkey's own key release is that input. A window shown after a task
// hop, a store read and the window worker would be refused the focus by
// then, and only flash. Brought to the front while WM_HOTKEY is handled,
// the hidden window makes this the foreground process, which may set the
// foreground however late; the key release then comes here too.
void take_front(State& s, HWND front) {
  if (GetForegroundWindow() == s.hidden || !SetForegroundWindow(s.hidden)) return;
  s.front_taken = true;
  s.held_shows.clear();
  s.taken_from = front;
  s.front_taken_at = GetTickCount64();
}

namespace {

// The front goes back to `front`, the window the hotkey was pressed in, and
// the user's typing with it. When that was one of the program's windows and
// it is hidden now, or a window of the shell that closed as the front was
// taken (Start, Search: cloaked, no more on the screen), the front goes
// where Windows would have sent it from that window: the window of another
// program that was in front last, or the one before it.
void return_front(State& s, HWND front) {
  s.front_taken = false;
  if (!front) return;
  const WindowId id = id_of(s, front);
  const auto shown = [](HWND w) { return w && IsWindow(w) && IsWindowVisible(w) ? w : nullptr; };
  const HWND taken_from = id && !s.windows[id - 1].want_visible ? nullptr : shown(front);
  const auto back = reinterpret_cast<HWND>(front_to_give_back(
      {reinterpret_cast<sys::Window>(taken_from), reinterpret_cast<sys::Window>(shown(s.user_front)),
       reinterpret_cast<sys::Window>(shown(s.user_front_before))}));
  if (back) SetForegroundWindow(back);
}

}  // namespace

void give_back_front(State& s, HWND front, int asks) {
  if (!s.front_taken) return;
  if (GetForegroundWindow() != s.hidden) {
    s.front_taken = false;  // the handler switched (a quick paste)
    return;
  }
  // A window was asked for the focus: it comes to the front, however late
  // (within FRONT_HOLD_MS, watch_taken_front).
  if (s.focus_asks != asks) return;
  // Nothing is shown for this press (the quick list's hotkey without its
  // window): the user's window gets its keyboard back.
  return_front(s, front);
}

// A window asked for the focus may never come (a browser still starting at
// logon, or one a policy blocks): the hidden window, which takes every key
// the user types, holds the front only so long.
void watch_taken_front(State& s) {
  if (!s.front_taken) return;
  if (GetForegroundWindow() != s.hidden) {
    s.front_taken = false;
    return;
  }
  if (GetTickCount64() - s.front_taken_at < FRONT_HOLD_MS) return;
  note(s, spdlog::level::warn, "no window of the program came to the front for a hotkey: the front goes back");
  end_held_shows(s);
  return_front(s, s.taken_from);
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

