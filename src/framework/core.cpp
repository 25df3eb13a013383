// The application, its event loop, the windows and their events, the
// invocation channel, tray, shortcuts, launch at login, dialogs, monitors
// and the data directory: everything of framework.h that is not the host.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "framework/access.h"
#include "framework/app.h"
#include "framework/autostart.h"
#include "framework/backend.h"
#include "framework/framework.h"
#include "framework/host.h"
#include "framework/key_codes.h"
#include "util/fs.h"
#include "util/text.h"

namespace framework {

namespace {

App& app_of(AppHandle h) { return *h.app; }

// The error every window function returns for a label that is no longer found, whether it never
// existed or was destroyed.
util::Error window_gone(std::string_view label) {
  return util::Error{"window " + std::string(label) + " does not exist any more"};
}

// The live slot of a Window value, or an error.
util::Result<WindowSlot*> slot_of(const Window& w) {
  if (w.app.app == nullptr) return util::Error{"no application"};
  // find_window skips destroyed slots, so a Window whose window closed gets the "does not exist
  // any more" error here.
  WindowSlot* slot = find_window(*w.app.app, w.label);
  if (slot == nullptr) return window_gone(w.label);
  return slot;
}

util::Result<backend::WindowState> state_of(const Window& w) {
  auto slot = slot_of(w);
  if (!slot) return std::move(slot).error();
  return backend::window_state(*w.app.app, (*slot)->id);
}

// Returns false, and drops the task, once run has started tearing down (ended). The task is queued
// under the lock, but the wake is sent after the lock is released.
bool post_task(App& app, std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(app.mu);
    if (app.ended) return false;
    app.tasks.push_back(std::move(task));
  }
  backend::wake(app);
  return true;
}

// Runs queued tasks until the queue is empty or an exit was asked for.
void run_tasks(App& app) {
  // Each task is taken out under the lock but run without it, so a task can post further tasks. An
  // exit request is checked before every task, so tasks still queued at that point are never run;
  // Stop destroys them instead.
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard<std::mutex> lock(app.mu);
      if (app.exit_requested || app.tasks.empty()) return;
      task = std::move(app.tasks.front());
      app.tasks.pop_front();
    }
    task();
  }
}

void deliver_window_event(App& app, backend::WindowId id, WindowEvent event) {
  // Events for a platform id that has no live slot are dropped, which includes events that arrive
  // after the slot was destroyed.
  WindowSlot* slot = find_window(app, id);
  if (slot == nullptr) return;
  // The label is copied because the handler runs arbitrary code. The slot is then looked up again
  // by label instead of reusing the pointer held before the call.
  const std::string label = slot->config.label;
  if (app.builder.on_window_event) {
    app.builder.on_window_event(Window{handle_of(app), label}, event);
  }
  slot = find_window(app, label);  // the handler may not have destroyed it, but be sure
  if (slot == nullptr) return;
  if (event.kind == WindowEventKind::Focused) {
    // Focus reaches the page only while it holds at least one "focus" subscription. Note that
    // operator[] adds a zero entry when the page has none.
    if (slot->listeners["focus"] > 0) host::publish_focus(app, label, event.focused);
  } else if (event.kind == WindowEventKind::CloseRequested && !event.prevent_close) {
    // The slot stays in the vector, marked destroyed, so that both find_window overloads return
    // nullptr for it from now on.
    backend::destroy_window(app, slot->id);
    slot->destroyed = true;
  }
}

// Every invocation leaves this function answered. A missing window is rejected first. An operation
// is checked against the grants and then run, and it must answer before it returns. A command goes
// to the invoke handler, and an answer the handler has not given by the time it returns is turned
// into a rejection.
void deliver_invocation(App& app, Invocation& inv) {
  WindowSlot* slot = find_window(app, inv.window.label);
  if (slot == nullptr) {
    reject(inv, window_gone(inv.window.label).text);
    return;
  }
  if (access::is_operation(inv.name)) {
    if (!access::granted(app.config.access, inv.window.label, inv.name)) {
      reject(inv, access::refusal_text(inv.name, inv.window.label));
      return;
    }
    run_operation(app, *slot, inv);
    if (!answered(inv)) reject(inv, "operation " + inv.name + " gave no answer");
    return;
  }
  bool handled = false;
  if (app.builder.invoke_handler) handled = app.builder.invoke_handler(inv);
  if (!answered(inv)) {
    // The handler's return value tells the two rejections apart: true means it knew the command
    // but gave no answer, while false, or no handler at all, means "not found".
    reject(inv, handled ? "command " + inv.name + " gave no answer" : not_found_error(inv.name));
  }
}

// The UTF-8 product name converted to UTF-16, used as the name of the Run and approval values in
// the registry.
std::u16string product_value_name(App& app) { return util::utf8_to_utf16(app.config.product_name); }

std::string shortcut_refusal(const Shortcut& s, std::string_view why) {
  return "global shortcut " + shortcut_text(s) + " " + std::string(why);
}

}  // namespace

// ---- Internal entry points --------------------------------------------------------

std::string compact_json(const nlohmann::json& j) {
  // An indent of -1 gives compact output. The replace handler writes invalid UTF-8 as U+FFFD
  // instead of throwing.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string compact_json(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

WindowSlot* find_window(App& app, std::string_view label) {
  for (WindowSlot& w : app.windows) {
    // Only the first slot with that label is considered, and it yields nullptr once destroyed.
    if (w.config.label == label) return w.destroyed ? nullptr : &w;
  }
  return nullptr;
}

WindowSlot* find_window(App& app, backend::WindowId id) {
  for (WindowSlot& w : app.windows) {
    if (w.id == id) return w.destroyed ? nullptr : &w;
  }
  return nullptr;
}

// The event is copied into the task. Once the loop has ended, post_task refuses the task and the
// event is lost.
void post_window_event(App& app, backend::WindowId id, WindowEvent event) {
  App* a = &app;
  post_task(app, [a, id, event] { deliver_window_event(*a, id, event); });
}

void post_tray_icon_event(App& app, std::string tray_id, TrayIconEvent event) {
  App* a = &app;
  post_task(app, [a, tray_id = std::move(tray_id), event] {
    for (TraySlot& t : a->trays) {
      if (t.id == tray_id && t.on_icon) {
        // The handler is copied because it may rebuild the trays, which can reallocate the vector
        // and destroy t while it is still running.
        auto handler = t.on_icon;  // the handler may rebuild the tray
        handler(handle_of(*a), event);
        return;
      }
    }
  });
}

void post_tray_menu_event(App& app, std::string tray_id, std::string item_id) {
  App* a = &app;
  post_task(app, [a, tray_id = std::move(tray_id), item_id = std::move(item_id)] {
    for (TraySlot& t : a->trays) {
      if (t.id == tray_id && t.on_menu) {
        auto handler = t.on_menu;
        handler(handle_of(*a), item_id);
        return;
      }
    }
  });
}

void post_second_instance(App& app, std::vector<std::string> args, std::string cwd) {
  App* a = &app;
  // The lambda is mutable so that the arguments and folder it owns can be moved into the handler.
  post_task(app, [a, args = std::move(args), cwd = std::move(cwd)]() mutable {
    if (a->builder.on_second_instance) {
      a->builder.on_second_instance(handle_of(*a), std::move(args), std::move(cwd));
    }
  });
}

void end_session(App& app, int code) {
  {
    std::lock_guard<std::mutex> lock(app.mu);
    // The handler runs at most once, and never after an exit was requested or the loop ended.
    // session_ending is set under the lock before the handler runs.
    if (app.ended || app.exit_requested || app.session_ending) return;
    app.session_ending = true;
  }
  if (app.builder.on_session_end) app.builder.on_session_end(handle_of(app));
  // Asks the loop to end through exit, which keeps the code of the first exit requested.
  exit(handle_of(app), code);
}

void post_end_session(App& app, int code) {
  App* a = &app;
  post_task(app, [a, code] { end_session(*a, code); });
}

void post_foreground(App& app, std::uintptr_t window) {
  // Without a handler, or for window 0, nothing is queued at all.
  if (!app.builder.on_foreground || window == 0) return;
  App* a = &app;
  post_task(app, [a, window] { a->builder.on_foreground(handle_of(*a), window); });
}

bool deliver_shortcut(App& app, const Shortcut& shortcut, ShortcutState state) {
  for (const ShortcutSlot& s : app.shortcuts) {
    // Only the first equal registration counts. It returns true even when that slot has no
    // handler, so the press still counts as this application's.
    if (s.shortcut == shortcut) {
      auto handler = s.handler;  // the handler may re-register everything
      if (handler) handler(handle_of(app), shortcut, state);
      return true;
    }
  }
  return false;
}

bool press_takes_front(App& app, const Shortcut& shortcut, bool over_own_window) {
  for (const ShortcutSlot& s : app.shortcuts) {
    if (s.shortcut != shortcut) continue;
    switch (s.use.kind) {
      case ShortcutKind::Types:
        // Over a window of the application's there is nothing of the user's
        // to deactivate, and the handler's switch to the window it types
        // into must be the application's to make: once that window of
        // another process (a page's browser) took the user's key release,
        // or a key the handler sent, the switch would be refused.
        return over_own_window;
      case ShortcutKind::Shows:
        return true;
      case ShortcutKind::Toggles: {
        // A Toggles use whose window is gone does not take the front, because there is nothing to
        // show.
        const WindowSlot* window = find_window(app, s.use.window);
        if (window == nullptr) return false;  // nothing to show
        auto state = backend::window_state(app, window->id);
        // A window whose state cannot be read counts as hidden, so the press takes the front in
        // order to show it.
        return !state || !state->visible;
      }
    }
  }
  return false;
}

sys::Window front_to_give_back(std::initializer_list<sys::Window> candidates) {
  for (sys::Window w : candidates) {
    // Zero entries are skipped, so a caller can pass 0 for a candidate it lacks.
    if (w != 0 && sys::is_window(w) && !sys::is_window_cloaked(w)) return w;
  }
  return 0;
}

void submit_invocation(App& app, Invocation invocation) {
  // The answer goes out exactly once: from the handler, or from here when
  // the loop ends before the task runs (the task is then destroyed unrun).
  struct Pending {
    // Shared between this function and the queued task. Its destructor runs when the last owner
    // lets go, either after the task ran or when the unrun task is dropped at teardown.
    Invocation inv;
    ~Pending() {
      if (!answered(inv)) reject(inv, "the application is closing");
    }
  };
  auto pending = std::make_shared<Pending>();
  pending->inv = std::move(invocation);
  App* a = &app;
  // A refused post is answered here at once. The later destruction of Pending then finds the
  // invocation already answered and does nothing.
  if (!post_task(app, [a, pending] { deliver_invocation(*a, pending->inv); })) {
    reject(pending->inv, "the application is closing");
  }
}

// ---- Invocations ---------------------------------------------------------------------

void resolve(Invocation& invocation, std::string compact_json) {
  // respond is moved out and set to nullptr before it is called, so answered() is already true
  // during the call and any second resolve or reject does nothing. Setting it explicitly matters
  // because a moved-from std::function is not guaranteed to be empty.
  if (!invocation.respond) return;
  auto respond = std::move(invocation.respond);
  invocation.respond = nullptr;
  respond(true, std::move(compact_json));
}

void reject(Invocation& invocation, std::string_view error) {
  if (!invocation.respond) return;
  auto respond = std::move(invocation.respond);
  invocation.respond = nullptr;
  // The error text is sent as a JSON string. For example, the text "command x not found" is sent
  // as "\"command x not found\"".
  respond(false, compact_json(nlohmann::json(std::string(error))));
}

bool answered(const Invocation& invocation) { return !invocation.respond; }

std::string not_found_error(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

std::string missing_arg_error(std::string_view command, std::string_view key) {
  return "invalid args for command " + std::string(command) + ": missing required key " +
         std::string(key);
}

std::string invalid_arg_error(std::string_view command, std::string_view key,
                              std::string_view expected) {
  return "invalid args for command " + std::string(command) + ": key " + std::string(key) +
         " expected " + std::string(expected);
}

// ---- Application -------------------------------------------------------------------------

bool shows_own_pages(std::uint32_t pid) { return backend::is_page_process(pid); }

bool shows_own_page(std::uintptr_t window) { return backend::is_page_window(window); }

util::Result<std::filesystem::path> app_data_dir(AppHandle app) { return app_data_dir(app.app->config); }

util::Result<std::filesystem::path> app_data_dir(const Config& config) {
  auto base = backend::roaming_app_data();
  if (!base) return std::move(base).error();
  // The identifier is joined as one path element under the roaming folder. An error in finding
  // that folder is passed on.
  return *base / util::path_from_utf8(config.identifier);
}

void exit(AppHandle h, int code) {
  App& app = app_of(h);
  {
    std::lock_guard<std::mutex> lock(app.mu);
    // Only the first exit counts, so its code is the one run returns. Later calls, and calls after
    // the end, change nothing.
    if (app.ended || app.exit_requested) return;
    app.exit_requested = true;
    app.exit_code = code;
  }
  // Wakes the loop so that a wait in progress returns and the loop sees exit_requested.
  backend::wake(app);
}

bool post(AppHandle h, std::function<void()> task) { return post_task(app_of(h), std::move(task)); }

// ---- Windows ---------------------------------------------------------------------------------

std::optional<Window> get_window(AppHandle app, std::string_view label) {
  // Only the label is checked here. The Window returned can go stale later, which the window
  // functions report through slot_of.
  if (find_window(app_of(app), label) == nullptr) return std::nullopt;
  return Window{app, std::string(label)};
}

util::Result<bool> is_visible(const Window& w) {
  // An injected backend fault is checked before the window, so it wins even for a missing window.
  if (auto f = backend::fault("is_visible")) return *f;
  auto s = state_of(w);
  if (!s) return std::move(s).error();
  return s->visible;
}

util::Result<bool> is_focused(const Window& w) {
  auto s = state_of(w);
  if (!s) return std::move(s).error();
  return s->focused;
}

util::Status show(const Window& w) {
  if (auto f = backend::fault("show")) return *f;
  auto slot = slot_of(w);
  if (!slot) return std::move(slot).error();
  // Whether showing also focuses the window comes from its configuration, not from the caller.
  return backend::show_window(*w.app.app, (*slot)->id, (*slot)->config.focus);
}

util::Status hide(const Window& w) {
  if (auto f = backend::fault("hide")) return *f;
  auto slot = slot_of(w);
  if (!slot) return std::move(slot).error();
  return backend::hide_window(*w.app.app, (*slot)->id);
}

util::Status set_focus(const Window& w) {
  if (auto f = backend::fault("set_focus")) return *f;
  auto slot = slot_of(w);
  if (!slot) return std::move(slot).error();
  return backend::focus_window(*w.app.app, (*slot)->id);
}

util::Result<PhysicalPosition> outer_position(const Window& w) {
  if (auto f = backend::fault("outer_position")) return *f;
  auto s = state_of(w);
  if (!s) return std::move(s).error();
  return s->outer_position;
}

util::Result<PhysicalPosition> inner_position(const Window& w) {
  auto s = state_of(w);
  if (!s) return std::move(s).error();
  return s->inner_position;
}

util::Result<PhysicalSize> outer_size(const Window& w) {
  if (auto f = backend::fault("outer_size")) return *f;
  auto s = state_of(w);
  if (!s) return std::move(s).error();
  return s->outer_size;
}

util::Result<PhysicalSize> inner_size(const Window& w) {
  auto s = state_of(w);
  if (!s) return std::move(s).error();
  return s->inner_size;
}

util::Status set_position(const Window& w, PhysicalPosition position) {
  if (auto f = backend::fault("set_position")) return *f;
  auto slot = slot_of(w);
  if (!slot) return std::move(slot).error();
  return backend::set_outer_position(*w.app.app, (*slot)->id, position);
}

util::Status set_inner_size(const Window& w, PhysicalSize size) {
  auto slot = slot_of(w);
  if (!slot) return std::move(slot).error();
  // The minimum is configured in logical units and scaled by the monitor's factor, rounding up.
  // For example, a minimum of 400 x 300 at scale 1.5 gives 600 x 450, so a request for 500 x 500
  // becomes 600 x 500.
  if (const auto& min = (*slot)->config.min_inner_size) {
    auto s = backend::window_state(*w.app.app, (*slot)->id);
    if (!s) return std::move(s).error();
    const auto min_w = std::uint32_t(std::ceil(min->width * s->scale));
    const auto min_h = std::uint32_t(std::ceil(min->height * s->scale));
    size.width = std::max(size.width, min_w);
    size.height = std::max(size.height, min_h);
  }
  return backend::set_inner_size(*w.app.app, (*slot)->id, size);
}

util::Result<double> scale_factor(const Window& w) {
  auto s = state_of(w);
  if (!s) return std::move(s).error();
  return s->scale;
}

util::Status start_dragging(const Window& w) {
  auto slot = slot_of(w);
  if (!slot) return std::move(slot).error();
  return backend::start_dragging(*w.app.app, (*slot)->id);
}

// ---- Monitors and cursor -----------------------------------------------------------------

util::Result<CursorPosition> cursor_position(AppHandle app) {
  if (auto f = backend::fault("cursor_position")) return *f;
  return backend::cursor_position(app_of(app));
}

util::Result<std::optional<Monitor>> monitor_from_point(AppHandle app, double x, double y) {
  if (auto f = backend::fault("monitor_from_point")) return *f;
  auto all = backend::monitors(app_of(app));
  if (!all) return std::move(all).error();
  for (const Monitor& m : *all) {
    // Each monitor is a half-open rectangle, and the first one containing the point wins. For
    // example, x = 1920 is not on a monitor at x 0 that is 1920 wide, but on the monitor starting
    // at 1920.
    if (x >= m.position.x && x < double(m.position.x) + m.size.width && y >= m.position.y &&
        y < double(m.position.y) + m.size.height) {
      return std::optional<Monitor>(m);
    }
  }
  return std::optional<Monitor>();
}

util::Result<std::vector<Monitor>> available_monitors(AppHandle app) {
  return backend::monitors(app_of(app));
}

util::Result<std::optional<Monitor>> primary_monitor(AppHandle app) {
  auto all = backend::monitors(app_of(app));
  if (!all) return std::move(all).error();
  // The monitor whose corner is at 0,0 is preferred. Failing that, the first listed monitor is
  // used, and only an empty list gives none.
  for (const Monitor& m : *all) {
    if (m.position.x == 0 && m.position.y == 0) return std::optional<Monitor>(m);
  }
  if (all->empty()) return std::optional<Monitor>();
  return std::optional<Monitor>(all->front());
}

// ---- Tray ---------------------------------------------------------------------------------

util::Result<MenuItem> menu_item(AppHandle, std::string id, std::string text, bool enabled) {
  if (auto f = backend::fault("menu_item")) return *f;
  return MenuItem{std::move(id), std::move(text), enabled};
}

util::Result<Menu> menu(AppHandle, std::vector<MenuItem> items) {
  if (auto f = backend::fault("menu")) return *f;
  return Menu{std::move(items)};
}

util::Status tray_create(AppHandle h, TrayConfig config) {
  if (auto f = backend::fault("tray_create")) return *f;
  App& app = app_of(h);
  for (const TraySlot& t : app.trays) {
    // The id must be unique among this application's trays.
    if (t.id == config.id) return util::Error{"a tray icon with the id " + config.id + " exists already"};
  }
  // The pixels must fill the stated size exactly at 4 bytes per pixel. For example, a 16 x 16 icon
  // needs 1024 bytes, and a width or height of 0 is refused.
  if (config.icon_width == 0 || config.icon_height == 0 ||
      config.icon_rgba.size() != std::size_t(config.icon_width) * config.icon_height * 4) {
    return util::Error{"the tray icon's image is not " + std::to_string(config.icon_width) + " x " +
                       std::to_string(config.icon_height) + " RGBA pixels"};
  }
  if (auto st = backend::tray_add(app, config); !st) return st;
  // The slot is recorded only after the backend accepted the icon, so a refused add leaves no
  // trace in trays.
  app.trays.push_back(TraySlot{config.id, config.on_menu, config.on_icon});
  return util::ok_status();
}

bool tray_exists(AppHandle h, std::string_view id) {
  for (const TraySlot& t : app_of(h).trays) {
    if (t.id == id) return true;
  }
  return false;
}

util::Status tray_set_menu(AppHandle h, std::string_view id, Menu m) {
  if (auto f = backend::fault("tray_set_menu")) return *f;
  App& app = app_of(h);
  for (TraySlot& t : app.trays) {
    if (t.id != id) continue;
    // The id only has to exist. The backend receives the menu and the id, and the slot itself is
    // not changed.
    return backend::tray_set_menu(app, id, m);
  }
  return util::Error{"no tray icon with the id " + std::string(id)};
}

util::Status tray_set_tooltip(AppHandle h, std::string_view id, std::string_view tooltip) {
  if (auto f = backend::fault("tray_set_tooltip")) return *f;
  App& app = app_of(h);
  if (!tray_exists(h, id)) return util::Error{"no tray icon with the id " + std::string(id)};
  return backend::tray_set_tooltip(app, id, tooltip);
}

// ---- Global shortcuts ------------------------------------------------------------------------

std::string shortcut_text(const Shortcut& s) {
  std::string out;
  // Modifiers are written in a fixed order whatever order they were pressed in. For example, Shift
  // and Ctrl with code "KeyV" gives "Ctrl+Shift+KeyV".
  if (s.modifiers & MOD_CTRL) out += "Ctrl+";
  if (s.modifiers & MOD_ALT) out += "Alt+";
  if (s.modifiers & MOD_SHIFT) out += "Shift+";
  if (s.modifiers & MOD_SUPER) out += "Super+";
  return out + s.code;
}

namespace {

// The keyboard layout of the window in front, which is where the user types
// a hotkey: layouts are per thread, and the event loop's own thread has the
// focus only while it holds the front for a hotkey's handler (the backend's
// hidden window), so its layout is only the one it started with. 0 when no
// window is in front or the event loop's own is. Event-loop thread.
sys::Layout foreground_layout() {
  const sys::Window front = sys::get_foreground_window();
  if (front == 0) return 0;
  std::uint32_t pid = 0;
  const std::uint32_t thread = sys::get_window_thread_process_id(front, pid);
  // The loop's own thread is excluded because its layout is the one it started with, not the
  // user's typing layout.
  if (thread == 0 || thread == sys::get_current_thread_id()) return 0;
  return sys::get_keyboard_layout(thread);
}

void follow_foreground_layout(App& app) {
  const sys::Layout layout = foreground_layout();
  // Nothing is done when no outside window is in front, or when the layout did not change.
  if (layout == 0 || layout == app.shortcut_layout) return;
  const sys::Layout before = app.shortcut_layout;
  app.shortcut_layout = layout;
  for (const ShortcutSlot& s : app.shortcuts) {
    // Letters and the keys that are the same everywhere keep their
    // registration; only a key that moved is registered again.
    if (layout_virtual_key(s.shortcut.code, before) == layout_virtual_key(s.shortcut.code, layout)) {
      continue;
    }
    backend::shortcut_unregister(app, s.shortcut);
    if (auto st = backend::shortcut_register(app, s.shortcut, layout); !st) {
      // A refused re-registration is only logged. The slot stays, so the combination is still
      // listed and its handler can still be found.
      log_shortcut_lost(st.error().text);
    }
  }
}

}  // namespace

void post_foreground_changed(App& app) {
  App* a = &app;
  post_task(app, [a] { follow_foreground_layout(*a); });
}

util::Status register_shortcut(AppHandle h, const Shortcut& shortcut, ShortcutUse use,
                               ShortcutHandler handler) {
  App& app = app_of(h);
  // The checks run in a fixed order: the service must be enabled, then injected faults, then
  // duplicates, then at least one modifier and a non-empty code.
  if (!app.builder.global_shortcuts) return util::Error{"the global-shortcut service is not enabled"};
  if (auto f = backend::fault("register_shortcut")) return *f;
  for (const ShortcutSlot& s : app.shortcuts) {
    if (s.shortcut == shortcut) return util::Error{shortcut_refusal(shortcut, "is already registered")};
  }
  if (shortcut.modifiers == 0 || shortcut.code.empty()) {
    return util::Error{shortcut_refusal(shortcut, "cannot be registered")};
  }
  // The first registration fixes the layout: the layout of the window in front, or else the
  // calling thread's own layout.
  if (app.shortcut_layout == 0) app.shortcut_layout = foreground_layout();
  if (app.shortcut_layout == 0) app.shortcut_layout = sys::get_keyboard_layout(0);
  if (auto st = backend::shortcut_register(app, shortcut, app.shortcut_layout); !st) return st;
  // The handler and use are stored only after the system accepted the combination.
  app.shortcuts.push_back(ShortcutSlot{shortcut, std::move(use), std::move(handler)});
  return util::ok_status();
}

util::Status unregister_all_shortcuts(AppHandle h) {
  App& app = app_of(h);
  // Every combination is unregistered before the list is cleared, and no failure is reported.
  for (const ShortcutSlot& s : app.shortcuts) backend::shortcut_unregister(app, s.shortcut);
  app.shortcuts.clear();
  // The next registration takes the layout in front then.
  app.shortcut_layout = 0;
  return util::ok_status();
}

std::vector<Shortcut> registered_shortcuts(AppHandle h) {
  std::vector<Shortcut> out;
  for (const ShortcutSlot& s : app_of(h).shortcuts) out.push_back(s.shortcut);
  return out;
}

// ---- Launch at login ---------------------------------------------------------------------------

util::Result<bool> autostart_is_enabled(AppHandle h) {
  // Each launch-at-login call is refused unless the builder enabled the service, before the
  // registry is touched.
  if (!app_of(h).builder.autostart) return util::Error{"the launch-at-login service is not enabled"};
  return autostart::is_enabled(product_value_name(app_of(h)));
}

util::Status autostart_enable(AppHandle h) {
  if (!app_of(h).builder.autostart) return util::Error{"the launch-at-login service is not enabled"};
  return autostart::enable(product_value_name(app_of(h)));
}

util::Status autostart_disable(AppHandle h) {
  if (!app_of(h).builder.autostart) return util::Error{"the launch-at-login service is not enabled"};
  return autostart::disable(product_value_name(app_of(h)));
}

// ---- Dialogs -----------------------------------------------------------------------------------

util::Result<std::optional<std::filesystem::path>> save_dialog(const Window& w,
                                                               std::string default_name,
                                                               std::vector<FileFilter> filters) {
  auto slot = slot_of(w);
  if (!slot) return std::move(slot).error();
  // The window is checked before the service, so a missing window takes precedence over a disabled
  // service.
  if (!w.app.app->builder.dialogs) return util::Error{"the dialog service is not enabled"};
  return backend::save_dialog(*w.app.app, (*slot)->id, default_name, filters);
}

// ---- Building and running ------------------------------------------------------------------------

util::Result<int> run(Builder builder, const Config& config) {
  // run owns the App, and every handle and task refers to it by address. Because stop is declared
  // after owned, it is destroyed first, while the App is still alive.
  auto owned = std::make_unique<App>();
  App& app = *owned;
  app.config = config;
  app.builder = std::move(builder);

  if (auto st = backend::start(app); !st) return std::move(st).error();
  struct Stop {
    App& app;
    bool host = false;
    ~Stop() {
      {
        std::lock_guard<std::mutex> lock(app.mu);
        // Once ended is set, post_task refuses new tasks, including ones that destroyed tasks
        // might post.
        app.ended = true;
      }
      // Tasks left behind answer their invocations as they are destroyed.
      std::deque<std::function<void()>> dropped;
      {
        std::lock_guard<std::mutex> lock(app.mu);
        // The queue is swapped out under the lock and cleared after it is released. Destroying the
        // tasks answers any pending invocation, and those answers run their callbacks without
        // holding mu.
        dropped.swap(app.tasks);
      }
      dropped.clear();
      // The host is stopped only if host::start succeeded. The backend is always stopped, because
      // start succeeded before Stop existed.
      if (host) host::stop(app);
      backend::stop(app);
    }
  } stop{app};

  // The single-instance guard is taken only when the builder handles second instances. A later
  // launch hands over its arguments and folder, then returns 0 without starting the host or any
  // window.
  if (app.builder.on_second_instance) {
    auto first = backend::single_instance_acquire(app, app.config.identifier);
    if (!first) return std::move(first).error();
    if (!*first) {
      auto st = backend::single_instance_hand_over(app, app.config.identifier,
                                                   backend::process_arguments(),
                                                   backend::working_directory());
      if (!st) return std::move(st).error();
      return 0;
    }
  }

  // The host starts before the windows, because each window loads a one-time attach URL that the
  // host issues.
  if (auto st = host::start(app); !st) return std::move(st).error();
  stop.host = true;

  for (const WindowConfig& wc : app.config.windows) {
    auto url = host::attach_url(app, wc.label);
    if (!url) return std::move(url).error();
    auto id = backend::create_window(app, wc, *url);
    if (!id) return std::move(id).error();
    // Slots are appended in configuration order. Any failure returns at once, and Stop tears down
    // what was already made.
    app.windows.push_back(WindowSlot{wc, *id, false, {}});
  }

  if (app.builder.setup) {
    // A failing setup ends run with its error before the loop ever runs.
    if (auto st = app.builder.setup(handle_of(app)); !st) return std::move(st).error();
  }
  backend::after_setup(app);

  for (;;) {
    run_tasks(app);
    {
      std::lock_guard<std::mutex> lock(app.mu);
      if (app.exit_requested) break;
      // Tasks queued while the previous batch ran are picked up straight away instead of waiting.
      // The loop only blocks when the queue is empty.
      if (!app.tasks.empty()) continue;
    }
    // wait may return early or on platform events, and the loop simply checks again.
    backend::wait(app);
  }
  return app.exit_code;
}

}  // namespace framework
