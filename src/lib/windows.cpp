// Showing, placing and hiding the two windows, and their events. Every
// failure here ends the step concerned quietly: a window that cannot be
// moved is shown where it is, one that cannot be hidden stays.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db.h"
#include "lib/shell.h"
#include "paste.h"
#include "sys/sys.h"

namespace lib {

std::int64_t DRAG_SUPPRESS_UNTIL = 0;

namespace {

// The stored position, when it parses and a monitor contains it.
std::optional<framework::PhysicalPosition> remembered_position(framework::AppHandle app) {
  std::optional<std::string> stored;
  if (auto conn = open_store(app)) stored = db::get_setting_str(*conn, "window_pos");
  if (!stored) return std::nullopt;
  auto pos = parse_window_pos(*stored);
  if (!pos) return std::nullopt;
  auto monitor = framework::monitor_from_point(app, pos->x, pos->y);
  if (!monitor || !*monitor) return std::nullopt;
  return pos;
}

void keep_inside_monitor(const framework::Window& window) {
  auto pos = framework::outer_position(window);
  auto size = framework::outer_size(window);
  if (!pos || !size) return;
  auto monitor = framework::monitor_from_point(window.app, pos->x, pos->y);
  if (!monitor || !*monitor) return;
  const framework::PhysicalPosition inside = kept_inside(*pos, **monitor, *size);
  if (inside != *pos) (void)framework::set_position(window, inside);
}

void show_and_focus(const framework::Window& window) {
  (void)framework::show(window);
  (void)framework::set_focus(window);
}

}  // namespace

std::int64_t now_ms() {
  const std::int64_t ms = sys::system_time_ms();
  return ms < 0 ? 0 : ms;
}

void note_drag_start() { DRAG_SUPPRESS_UNTIL = now_ms() + DRAG_SUPPRESS_MS; }

bool is_own_window(sys::Window window) {
  if (window == 0) return false;
  std::uint32_t pid = 0;
  sys::get_window_thread_process_id(window, pid);
  return pid != 0 && (pid == sys::get_current_process_id() || framework::shows_own_pages(pid) ||
                      framework::shows_own_page(window));
}

void place_by_cursor(const framework::Window& window, framework::PhysicalSize fallback) {
  auto cursor = framework::cursor_position(window.app);
  if (!cursor) return;
  auto monitor = framework::monitor_from_point(window.app, cursor->x, cursor->y);
  if (!monitor || !*monitor) return;
  auto size = framework::outer_size(window);
  framework::PhysicalSize window_size = size ? *size : fallback;
  // Moved onto a monitor of another scale, the window keeps its logical
  // size: it is placed with the size it will have there.
  auto scale = framework::scale_factor(window);
  if (size && scale && *scale > 0 && (*monitor)->scale_factor > 0 && *scale != (*monitor)->scale_factor) {
    const double ratio = (*monitor)->scale_factor / *scale;
    window_size = {std::uint32_t(std::lround(window_size.width * ratio)),
                   std::uint32_t(std::lround(window_size.height * ratio))};
  }
  (void)framework::set_position(window, cursor_rule(*cursor, **monitor, window_size));
}

namespace {

bool same_ascii_text(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The file name of the program that owns `window`; empty when unknown.
std::u16string image_name_of(sys::Window window) {
  std::uint32_t pid = 0;
  sys::get_window_thread_process_id(window, pid);
  if (pid == 0) return {};
  const sys::Handle process = sys::open_process_query_limited(pid);
  if (process == 0) return {};
  std::u16string path;
  const bool ok = sys::query_full_process_image_name(process, 1024, path);
  sys::close_handle(process);
  if (!ok) return {};
  const std::size_t slash = path.find_last_of(u"\\/");
  return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool is_tray_window(sys::Window window) {
  static constexpr std::u16string_view TRAY_CLASSES[] = {
      u"Shell_TrayWnd", u"Shell_SecondaryTrayWnd", u"NotifyIconOverflowWindow",
      u"TopLevelWindowForOverflowXamlIsland"};
  char16_t buf[64] = {};
  const int n = sys::get_class_name(window, buf, int(std::size(buf)));
  if (n <= 0) return false;
  const std::u16string_view name(buf, std::size_t(n));
  for (std::u16string_view tray : TRAY_CLASSES) {
    if (name == tray) return true;
  }
  return false;
}

bool is_shell_flyout(sys::Window window) {
  // These processes host nothing but the shell's own surfaces (each a
  // Windows.UI.Core.CoreWindow, and their popups): a UWP app's window
  // belongs to the app or to ApplicationFrameHost.exe instead.
  static constexpr std::u16string_view FLYOUT_HOSTS[] = {
      u"StartMenuExperienceHost.exe", u"SearchHost.exe", u"SearchApp.exe", u"SearchUI.exe",
      u"ShellExperienceHost.exe", u"ShellHost.exe", u"TextInputHost.exe", u"Widgets.exe"};
  // Explorer's own task switcher (Alt+Tab, Task View) and the window it
  // brings to the front for a moment while it switches; its other windows
  // (File Explorer, the desktop) are the user's.
  static constexpr std::u16string_view SWITCHER_CLASSES[] = {
      u"MultitaskingViewFrame", u"XamlExplorerHostIslandWindow", u"TaskSwitcherWnd", u"ForegroundStaging"};
  if (window == 0) return false;
  const std::u16string image = image_name_of(window);
  for (std::u16string_view host : FLYOUT_HOSTS) {
    if (same_ascii_text(image, host)) return true;
  }
  if (!same_ascii_text(image, u"explorer.exe")) return false;
  char16_t buf[64] = {};
  const int n = sys::get_class_name(window, buf, int(std::size(buf)));
  const std::u16string_view name(buf, std::size_t(std::max(n, 0)));
  for (std::u16string_view cls : SWITCHER_CLASSES) {
    if (name == cls) return true;
  }
  return false;
}

bool is_paste_target(sys::Window window) {
  return window != 0 && !is_own_window(window) && !is_tray_window(window);
}

void note_foreground(sys::Window window) {
  if (is_paste_target(window) && !is_shell_flyout(window)) paste::PREV_FOREGROUND.store(window);
}

void note_paste_target() { note_foreground(sys::get_foreground_window()); }

NoticeWindows NOTICE_WINDOWS;

void on_foreground(framework::AppHandle /*app*/, std::uintptr_t window) {
  note_foreground(window);
  if (NOTICE_WINDOWS.windows.empty() || window == NOTICE_WINDOWS.front_at_show || is_own_window(window)) return;
  std::vector<framework::Window> windows = std::move(NOTICE_WINDOWS.windows);
  NOTICE_WINDOWS = NoticeWindows{};
  for (const framework::Window& w : windows) (void)framework::hide(w);
}

void show_window_at_cursor(framework::AppHandle app) {
  auto window = framework::get_window(app, MAIN_LABEL);
  if (!window) return;
  if (auto pos = remembered_position(app)) {
    (void)framework::set_position(*window, *pos);
  } else {
    place_by_cursor(*window, MAIN_FALLBACK_SIZE);
  }
  note_paste_target();
  show_and_focus(*window);
}

void save_window_pos(framework::AppHandle app) {
  auto window = framework::get_window(app, MAIN_LABEL);
  if (!window) return;
  auto pos = framework::outer_position(*window);
  if (!pos) return;
  auto conn = open_store(app);
  if (!conn) return;
  (void)db::set_setting(*conn, "window_pos", format_window_pos(*pos));
}

void on_window_event(const framework::Window& window, framework::WindowEvent& event) {
  const bool is_main = window.label == MAIN_LABEL;
  switch (event.kind) {
    case framework::WindowEventKind::CloseRequested:
      // Closing never ends the program: the window only hides.
      event.prevent_close = true;
      if (is_main) save_window_pos(window.app);
      (void)framework::hide(window);
      return;
    case framework::WindowEventKind::Focused:
      // A notice's window that gains the focus after all hides on its loss.
      if (event.focused) {
        std::erase_if(NOTICE_WINDOWS.windows, [&](const framework::Window& w) { return w.label == window.label; });
      }
      // A hide the program asked for (the evoke hotkey, a page hiding its
      // window, a quick paste) takes the focus with it: the window is hidden
      // already, and that hide saves no position.
      if (event.focused || event.by_hide) return;
      if (is_main) {
        // The page drags the window by its header; the system takes the
        // focus away while it does.
        if (now_ms() < DRAG_SUPPRESS_UNTIL) return;
        save_window_pos(window.app);
      }
      (void)framework::hide(window);
      return;
    case framework::WindowEventKind::Resized:
      // The quick list's page sizes its window once it has been placed and
      // shown: a list grown longer would run off the monitor.
      if (window.label == QUICK_LIST_LABEL) keep_inside_monitor(window);
      return;
    default:
      return;
  }
}

void on_second_instance(framework::AppHandle app, std::vector<std::string> /*args*/,
                        std::string /*cwd*/) {
  show_window_at_cursor(app);
}

void evoke_handler(framework::AppHandle app, const KeyCombo& /*combo*/,
                   framework::ShortcutState state) {
  if (state != framework::ShortcutState::Pressed) return;
  auto window = framework::get_window(app, MAIN_LABEL);
  if (!window) return;
  auto visible = framework::is_visible(*window);
  if (visible && *visible) {
    (void)framework::hide(*window);
  } else {
    show_window_at_cursor(app);
  }
}

void quick_list_handler(framework::AppHandle app, const KeyCombo& /*combo*/,
                        framework::ShortcutState state) {
  if (state != framework::ShortcutState::Pressed) return;
  note_paste_target();
  if (auto window = framework::get_window(app, QUICK_LIST_LABEL)) {
    place_by_cursor(*window, QUICK_LIST_FALLBACK_SIZE);
    show_and_focus(*window);
  }
}

}  // namespace lib
