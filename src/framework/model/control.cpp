/*
 * Simulates a desktop for tests. A single Desktop object holds the monitors, cursor, windows,
 * trays, shortcuts, scripted dialog answers and injected faults, and every access takes its mutex.
 * The control functions let a test build that world (reset, set_monitors, fail_next) and act as
 * the user (focus_window, press_hotkey, tray_click, tray_choose). Those actions post events into
 * the running App and usually finish with an on_loop call. Processes and foreign windows live in
 * the separate sys::model state, guarded by its own mutex, which focus_other and exe_of_window
 * read. Query functions copy data out under the lock, so callers never hold it.
 */
#include "framework/model/control.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "framework/model/desktop.h"
#include "framework/model/harness.h"
#include "sys/model/control.h"
#include "sys/model/state.h"
#include "util/text.h"

namespace framework::model {

// Created on the first call with the default monitor and the cursor at that monitor's centre.
Desktop& desktop() {
  // Never destroyed: a detached thread may still look at it at exit.
  static Desktop* d = [] {
    // The lambda runs exactly once; C++ makes concurrent first callers wait for it to finish.
    auto* fresh = new Desktop();
    fresh->monitors = default_monitors();
    // 960,540 is the centre of the 1920x1080 default monitor; reset() restores the same point.
    fresh->cursor = CursorPosition{960, 540};
    return fresh;
  }();
  return *d;
}

// One primary monitor at the origin whose work area is the whole screen, at scale 1.0. Used at
// creation, by reset(), and whenever set_monitors gets an empty list.
std::vector<Monitor> default_monitors() {
  Monitor m;
  m.name = "\\\\.\\DISPLAY1";
  m.position = PhysicalPosition{0, 0};
  m.size = PhysicalSize{1920, 1080};
  m.work_position = m.position;
  m.work_size = m.size;
  m.scale_factor = 1.0;
  return {m};
}

// Returns the monitor with the largest overlap with the rectangle, computed in 64 bits so that
// coordinate plus size cannot overflow. Example: a 400x300 window at (1800,0) over monitors
// starting at x=0 and x=1920, each 1920 wide, overlaps 120*300=36000 and 280*300=84000, so the
// second wins. Ties keep the earlier monitor because the comparison is strict. The list must not
// be empty, since the last fallback calls front().
const Monitor& monitor_of(const std::vector<Monitor>& monitors, PhysicalPosition p, PhysicalSize s) {
  const Monitor* best = nullptr;
  std::int64_t best_area = 0;
  for (const Monitor& m : monitors) {
    const std::int64_t left = std::max<std::int64_t>(p.x, m.position.x);
    const std::int64_t top = std::max<std::int64_t>(p.y, m.position.y);
    const std::int64_t right = std::min<std::int64_t>(std::int64_t(p.x) + s.width,
                                                      std::int64_t(m.position.x) + m.size.width);
    const std::int64_t bottom = std::min<std::int64_t>(std::int64_t(p.y) + s.height,
                                                       std::int64_t(m.position.y) + m.size.height);
    // A disjoint or zero-size rectangle gives area 0, which never beats the starting best_area of
    // 0.
    const std::int64_t area = right > left && bottom > top ? (right - left) * (bottom - top) : 0;
    if (area > best_area) {
      best = &m;
      best_area = area;
    }
  }
  if (best) return *best;
  // With no overlap at all, the monitor at the origin is preferred, then the first in the list.
  for (const Monitor& m : monitors) {
    if (m.position.x == 0 && m.position.y == 0) return m;
  }
  return monitors.front();
}

// Case-sensitive check against the named codes, KeyA–KeyZ, Digit0–Digit9, Numpad0–Numpad9 and
// F1–F24. Examples: "F13" parses to 13 and passes; "F0", "F25", "F1a" and "f1" fail.
bool known_key_code(std::string_view code) {
  static const std::string_view NAMED[] = {
      "Backquote", "Backslash", "BracketLeft", "BracketRight", "Comma", "Equal", "Minus", "Period",
      "Quote", "Semicolon", "Slash", "IntlBackslash", "Space", "Enter", "Tab", "Escape", "Backspace",
      "Delete", "Insert", "Home", "End", "PageUp", "PageDown", "ArrowUp", "ArrowDown", "ArrowLeft",
      "ArrowRight", "PrintScreen", "ScrollLock", "Pause", "CapsLock", "NumLock", "NumpadAdd",
      "NumpadSubtract", "NumpadMultiply", "NumpadDivide", "NumpadDecimal", "NumpadEnter",
      "AudioVolumeUp", "AudioVolumeDown", "AudioVolumeMute", "MediaPlayPause", "MediaStop",
      "MediaTrackNext", "MediaTrackPrevious"};
  for (std::string_view n : NAMED) {
    if (code == n) return true;
  }
  // Requires exactly the prefix plus one character in range, so "KeyAB" fails on length and "Keya"
  // fails on range.
  auto one_of = [&](std::string_view prefix, char lo, char hi) {
    return code.size() == prefix.size() + 1 && code.substr(0, prefix.size()) == prefix &&
           code.back() >= lo && code.back() <= hi;
  };
  if (one_of("Key", 'A', 'Z') || one_of("Digit", '0', '9') || one_of("Numpad", '0', '9')) return true;
  // A lone "F" has size 1 and falls through to false.
  if (code.size() >= 2 && code.size() <= 3 && code[0] == 'F') {
    int n = 0;
    for (char c : code.substr(1)) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + (c - '0');
    }
    return n >= 1 && n <= 24;
  }
  return false;
}

}  // namespace framework::model

namespace framework::model::control {

// Keeps the text after the last backslash or slash. "C:\\Program Files\\a.exe" gives "a.exe", a
// path with no separator is returned whole, and a trailing separator gives an empty name.
std::string file_name_of(const std::u16string& path) {
  const auto cut = path.find_last_of(u"\\/");
  return util::utf16_to_utf8(cut == std::u16string::npos ? path : path.substr(cut + 1));
}

namespace {

// The lock covers only the read of the pointer; the App it points to is used after the lock is
// released.
App* current() {
  Desktop& d = desktop();
  std::lock_guard<std::mutex> lock(d.mu);
  return d.app;
}

// Returns a copy so callers can work without holding d.mu. Destroyed windows are skipped, and the
// first live window with the label wins.
std::optional<ModelWindow> window_copy(std::string_view label) {
  Desktop& d = desktop();
  std::lock_guard<std::mutex> lock(d.mu);
  for (const ModelWindow& w : d.windows) {
    if (w.label == label && !w.destroyed) return w;
  }
  return std::nullopt;
}

// A bare name such as "a.exe" is placed under the Program Files folder. Anything containing a
// backslash is used as given, whereas a path that uses only forward slashes still gets the prefix.
std::u16string image_path_of(std::string_view exe) {
  std::u16string path = util::utf8_to_utf16(exe);
  if (path.find(u'\\') == std::u16string::npos) path = u"C:\\Program Files\\" + path;
  return path;
}


}  // namespace

// Restores the test-controlled settings to their defaults. Windows, trays, registered shortcuts,
// the startup sink, own_window and the app pointer are left as they are.
void reset() {
  Desktop& d = desktop();
  std::lock_guard<std::mutex> lock(d.mu);
  d.monitors = default_monitors();
  d.cursor = CursorPosition{960, 540};
  d.reserved.clear();
  d.answers.clear();
  d.requests.clear();
  d.faults.clear();
  d.foreign_foreground = 0;
  d.foreign_before = 0;
  d.activations.clear();
  d.slow_hide = 0;
  d.late_activation = 0;
  d.switch_after_release = false;
  d.late_focus.clear();
  d.activation_on_hide.reset();
  d.page_windows.clear();
  d.appdata.reset();
  d.notification_area_ready = true;
  d.refused_trays.clear();
}

void show_page_in(sys::Window window) {
  Desktop& d = desktop();
  std::lock_guard<std::mutex> lock(d.mu);
  d.page_windows.push_back(window);
}

void set_app_data_base(std::optional<std::filesystem::path> dir) {
  Desktop& d = desktop();
  std::lock_guard<std::mutex> lock(d.mu);
  d.appdata = std::move(dir);
}

void set_startup_line_sink(std::function<void(const std::string& line)> sink) {
  Desktop& d = desktop();
  std::lock_guard<std::mutex> lock(d.mu);
  d.startup_sink = std::move(sink);
}

// An empty list falls back to the default monitor, so monitor_of never sees an empty list. Each
// window's scale is then recomputed from the monitor it now overlaps most.
void set_monitors(std::vector<Monitor> monitors) {
  Desktop& d = desktop();
  std::lock_guard<std::mutex> lock(d.mu);
  d.monitors = monitors.empty() ? default_monitors() : std::move(monitors);
  for (ModelWindow& w : d.windows) w.scale = monitor_of(d.monitors, w.position, w.size).scale_factor;
}

std::vector<Monitor> monitors() {
  Desktop& d = desktop();
  std::lock_guard<std::mutex> lock(d.mu);
  return d.monitors;
}

void set_cursor(double x, double y) {
  Desktop& d = desktop();
  std::lock_guard<std::mutex> lock(d.mu);
  d.cursor = CursorPosition{x, y};
}

void set_slow_hide(int looks) {
  Desktop& d = desktop();
  std::lock_guard<std::mutex> lock(d.mu);
  d.slow_hide = looks;
}

void set_late_activation(int looks) {
  Desktop& d = desktop();
  std::lock_guard<std::mutex> lock(d.mu);
  d.late_activation = looks;
}

// Stores a count per operation name; a second call for the same name replaces the count instead of
// adding to it.
void fail_next(std::string_view operation, int n) {
  Desktop& d = desktop();
  std::lock_guard<std::mutex> lock(d.mu);
  d.faults[std::string(operation)] = n;
}

// Turning readiness off only records the flag and keeps any refused trays. Turning it on moves
// every refused tray into d.trays; the swap leaves refused_trays empty.
void set_notification_area_ready(bool ready) {
  std::vector<ModelTray> added;
  {
    Desktop& d = desktop();
    std::lock_guard<std::mutex> lock(d.mu);
    d.notification_area_ready = ready;
    if (!ready) return;
    added.swap(d.refused_trays);
    for (const ModelTray& t : added) d.trays.push_back(t);
  }
  // The model tries no add in between (Windows' retries on a timer too), so
  // each was refused once.
  for (const ModelTray& t : added) log_tray_added(t.id, 1);
}

util::Status focus_window(std::string_view label) {
  auto w = window_copy(label);
  if (!w) return util::Error{"no window " + std::string(label)};
  // A hidden window takes the focus too, as SetForegroundWindow gives it to
  // an invisible window: the pages' tests send a focus gain that way.
  sys::model::control::set_foreground(w->id);
  return util::ok_status();
}

void set_switch_after_release(bool late) {
  Desktop& d = desktop();
  std::lock_guard<std::mutex> lock(d.mu);
  d.switch_after_release = late;
}

void set_activation_on_hide(std::optional<sys::Window> window) {
  Desktop& d = desktop();
  std::lock_guard<std::mutex> lock(d.mu);
  d.activation_on_hide = window;
}

// Reuses the first window that is not message-only and whose process image path and title both
// match; window_class plays no part in the match. Because image_path_of runs first, "a.exe" and
// its Program Files path find the same window. If nothing matches, a new process and window are
// created.
sys::Window focus_other(std::string_view exe, std::string_view title, std::string_view window_class) {
  const std::u16string image = image_path_of(exe);
  const std::u16string wide_title = util::utf8_to_utf16(title);
  sys::Window found = 0;
  {
    // The same program and title: its window again.
    auto& s = sys::model::state();
    std::lock_guard<std::mutex> lock(s.mu);
    for (auto& [id, w] : s.windows) {
      auto p = s.processes.find(w.pid);
      if (!w.message_only && p != s.processes.end() && p->second.image_path == image &&
          w.title == wide_title) {
        found = id;
        break;
      }
    }
  }
  if (found == 0) {
    const std::uint32_t pid = sys::model::control::add_process(image);
    found = sys::model::control::add_window(pid, wide_title, util::utf8_to_utf16(window_class));
  }
  // The user's click there is input to that program.
  sys::model::control::give_input(false);
  sys::model::control::set_foreground(found);
  return found;
}

// The layout is always set in the sys model; the app notification is skipped when no application
// runs.
void switch_layout(sys::Window window, sys::Layout layout) {
  sys::model::control::set_window_layout(window, layout);
  App* app = current();
  if (app == nullptr) return;
  // As the shell's HSHELL_LANGUAGE reaches the backend.
  post_foreground_changed(*app);
  on_loop(AppHandle{app}, [] {});
}

// Fails when the window is missing or hidden. Unlike tray_click, no on_loop call follows the
// posted CloseRequested.
util::Status click_close(std::string_view label) {
  auto w = window_copy(label);
  if (!w) return util::Error{"no window " + std::string(label)};
  if (!w->visible) return util::Error{"window " + std::string(label) + " is not visible"};
  App* app = current();
  if (app == nullptr) return util::Error{"no application runs"};
  post_window_event(*app, w->id, WindowEvent{WindowEventKind::CloseRequested, false, false});
  return util::ok_status();
}

// Returns false without any input when the shortcut is not registered. Otherwise it delivers the
// press, releases the key, carries out any late focus, and then delivers the release, each step on
// the app loop. Returns true if either delivery reports it was handled.
bool press_hotkey(const Shortcut& shortcut) {
  {
    Desktop& d = desktop();
    std::lock_guard<std::mutex> lock(d.mu);
    if (std::find(d.registered.begin(), d.registered.end(), shortcut) == d.registered.end()) {
      return false;
    }
  }
  App* app = current();
  bool pressed = false;
  bool released = false;
  // The press is the user's input to the program; its key release goes to
  // the window in front.
  sys::model::control::give_input(true);
  on_loop(AppHandle{app}, [&] { pressed = model::deliver_hotkey_press(*app, shortcut); });
  sys::model::control::hotkey_released();
  on_loop(AppHandle{app}, [] { model::carry_out_late_focus(); });
  on_loop(AppHandle{app}, [&] { released = deliver_shortcut(*app, shortcut, ShortcutState::Released); });
  return pressed || released;
}

// All equal entries are removed first, so holding twice leaves a single entry and held=false
// clears it.
void reserve_shortcut(const Shortcut& shortcut, bool held) {
  Desktop& d = desktop();
  std::lock_guard<std::mutex> lock(d.mu);
  d.reserved.erase(std::remove(d.reserved.begin(), d.reserved.end(), shortcut), d.reserved.end());
  if (held) d.reserved.push_back(shortcut);
}

// Splits the text on '+' and trims each piece. Modifier names match case-insensitively, a single
// uppercase letter becomes "Key…", a digit becomes "Digit…", and any other piece is used verbatim.
// The last key piece wins. Example: "Ctrl+Shift+K" gives CTRL|SHIFT with code "KeyK", while "k"
// stays "k". A combo with no key or no modifier yields nullopt.
std::optional<Shortcut> parse_combo(std::string_view text) {
  Shortcut out;
  std::optional<std::string> key;
  std::size_t start = 0;
  for (;;) {
    const std::size_t plus = text.find('+', start);
    std::string piece(util::trim_white_space(text.substr(start, plus == text.npos ? text.npos : plus - start)));
    std::string lower = piece;
    for (char& c : lower) {
      // ASCII-only lowering; piece keeps its original case for the key checks below.
      if (c >= 'A' && c <= 'Z') c = char(c + 32);
    }
    if (lower == "ctrl" || lower == "control") {
      out.modifiers |= MOD_CTRL;
    } else if (lower == "alt" || lower == "option") {
      out.modifiers |= MOD_ALT;
    } else if (lower == "shift") {
      out.modifiers |= MOD_SHIFT;
    } else if (lower == "super" || lower == "win" || lower == "meta" || lower == "cmd" ||
               lower == "command") {
      out.modifiers |= MOD_SUPER;
    } else if (piece.size() == 1 && piece[0] >= 'A' && piece[0] <= 'Z') {
      key = "Key" + piece;
    } else if (piece.size() == 1 && piece[0] >= '0' && piece[0] <= '9') {
      key = "Digit" + piece;
    } else if (!piece.empty()) {
      key = piece;
    } else {
      // An empty piece clears the key, so "Ctrl+K+" ends with no key and returns nullopt.
      key.reset();
    }
    if (plus == text.npos) break;
    start = plus + 1;
  }
  if (!key || out.modifiers == 0) return std::nullopt;
  out.code = *key;
  return out;
}

// Always targets the first tray. Each event reads the cursor at the moment it is sent. A double
// click sends four events: click down, click up, double-click down, click up.
util::Status tray_click(TrayClick click) {
  App* app = current();
  if (app == nullptr) return util::Error{"no application runs"};
  std::string id;
  {
    Desktop& d = desktop();
    std::lock_guard<std::mutex> lock(d.mu);
    if (d.trays.empty()) return util::Error{"no tray icon"};
    id = d.trays.front().id;
  }
  const MouseButton button = click == TrayClick::Right ? MouseButton::Right : MouseButton::Left;
  auto event = [&](TrayIconEvent::Kind kind, ButtonState state) {
    TrayIconEvent e;
    e.kind = kind;
    e.button = button;
    e.state = state;
    {
      Desktop& d = desktop();
      std::lock_guard<std::mutex> lock(d.mu);
      e.position = d.cursor;
    }
    post_tray_icon_event(*app, id, e);
  };
  event(TrayIconEvent::Kind::Click, ButtonState::Down);
  event(TrayIconEvent::Kind::Click, ButtonState::Up);
  if (click == TrayClick::Double) {
    event(TrayIconEvent::Kind::DoubleClick, ButtonState::Down);
    event(TrayIconEvent::Kind::Click, ButtonState::Up);
  }
  on_loop(AppHandle{app}, [] {});
  return util::ok_status();
}

// Accepts only an enabled entry among the first tray's menu items with exactly that id; a disabled
// one reports the same error as an unknown one.
util::Status tray_choose(std::string_view item_id) {
  App* app = current();
  if (app == nullptr) return util::Error{"no application runs"};
  std::string id;
  {
    Desktop& d = desktop();
    std::lock_guard<std::mutex> lock(d.mu);
    if (d.trays.empty()) return util::Error{"no tray icon"};
    const ModelTray& t = d.trays.front();
    const bool known = std::any_of(t.menu.items.begin(), t.menu.items.end(),
                                   [&](const MenuItem& m) { return m.id == item_id && m.enabled; });
    if (!known) return util::Error{"no menu item " + std::string(item_id)};
    id = t.id;
  }
  post_tray_menu_event(*app, id, std::string(item_id));
  on_loop(AppHandle{app}, [] {});
  return util::ok_status();
}

// Replaces any answers scripted earlier instead of appending to them.
void script_save_dialog(std::vector<DialogAnswer> answers) {
  Desktop& d = desktop();
  std::lock_guard<std::mutex> lock(d.mu);
  d.answers.assign(answers.begin(), answers.end());
}

std::optional<WindowView> window(std::string_view label) {
  auto w = window_copy(label);
  if (!w) return std::nullopt;
  WindowView v;
  v.label = w->label;
  v.visible = w->visible;
  // Focus is read live from the sys foreground window, not stored on the copied window.
  v.focused = sys::get_foreground_window() == w->id;
  v.position = w->position;
  v.size = w->size;
  v.scale = w->scale;
  v.sys_window = w->id;
  return v;
}

// Prefers the tray with id "main-tray", otherwise the first tray. If several trays carry that id,
// the last one wins because each match replaces t.
std::optional<TrayView> tray() {
  Desktop& d = desktop();
  std::lock_guard<std::mutex> lock(d.mu);
  const ModelTray* t = nullptr;
  for (const ModelTray& m : d.trays) {
    if (t == nullptr || m.id == "main-tray") t = &m;
  }
  if (t == nullptr) return std::nullopt;
  return TrayView{t->id, t->tooltip, t->menu.items, t->icon_width, t->icon_height, t->icon_rgba};
}

std::optional<sys::Layout> shortcut_layout(const Shortcut& shortcut) {
  Desktop& d = desktop();
  std::lock_guard<std::mutex> lock(d.mu);
  // Lookups are by the text form of the shortcut, so shortcuts with the same text share one entry.
  auto it = d.registered_layouts.find(shortcut_text(shortcut));
  if (it == d.registered_layouts.end()) return std::nullopt;
  return it->second;
}

std::vector<Shortcut> registered_shortcuts() {
  Desktop& d = desktop();
  std::lock_guard<std::mutex> lock(d.mu);
  return d.registered;
}

// Empties the list while returning it, so each activation is reported once.
std::vector<Activation> take_activations() {
  Desktop& d = desktop();
  std::lock_guard<std::mutex> lock(d.mu);
  return std::exchange(d.activations, {});
}

sys::Window own_window() {
  Desktop& d = desktop();
  std::lock_guard<std::mutex> lock(d.mu);
  return d.own_window;
}

std::vector<DialogRequest> save_dialog_requests() {
  Desktop& d = desktop();
  std::lock_guard<std::mutex> lock(d.mu);
  return d.requests;
}

std::optional<AppHandle> current_app() {
  App* app = current();
  if (app == nullptr) return std::nullopt;
  return AppHandle{app};
}

}  // namespace framework::model::control

namespace framework::model {

// own is cleared on entry, and any lookup failure returns "". Pid 0 returns "", and the model's
// own pid returns a fixed name without touching the process table. Otherwise the result is the
// file name of the process's image path.
std::string exe_of_window(sys::Window window, bool& own) {
  own = false;
  std::uint32_t pid = 0;
  sys::get_window_thread_process_id(window, pid);
  if (pid == 0) return "";
  if (pid == sys::model::OWN_PID) {
    own = true;
    return "ostrel.exe";
  }
  auto& s = sys::model::state();
  std::lock_guard<std::mutex> lock(s.mu);
  auto p = s.processes.find(pid);
  if (p == s.processes.end() || !p->second.image_path) return "";
  return control::file_name_of(*p->second.image_path);
}

}  // namespace framework::model
