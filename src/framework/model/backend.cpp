// The model backend: the program's windows, tray, shortcuts, dialogs and
// single-instance guard on the modelled screen of desktop.h, with the
// focus taken from sys/model's foreground window.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "framework/backend.h"
#include "framework/host.h"
#include "framework/key_codes.h"
#include "framework/listener.h"
#include "framework/model/desktop.h"
#include "sys/model/control.h"
#include "sys/model/state.h"
#include "util/fs.h"
#include "util/text.h"

namespace framework::model {

namespace {

// What one application keeps of the backend.
struct LoopState {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
  bool owns_desktop = false;
  // The single-instance guard: a locked file and the hand-over server.
  int lock_fd = -1;
  std::unique_ptr<Listener> hand_over;
};

LoopState& loop_state(App& app) { return *static_cast<LoopState*>(app.backend_state.get()); }

ModelWindow* find_locked(Desktop& d, backend::WindowId id) {
  for (ModelWindow& w : d.windows) {
    if (w.id == id && !w.destroyed) return &w;
  }
  return nullptr;
}

util::Error no_window() { return util::Error{"model: no such window"}; }

// The focus is the foreground window of sys/model: tell the program's
// windows when they lose or gain it, the loser first. While the program's
// own window holds the front for a hotkey's handler, the window that had
// the focus keeps it until something else comes to the front.
void on_foreground(sys::Window before, sys::Window after) {
  Desktop& d = desktop();
  App* app = nullptr;
  backend::WindowId lost = 0;
  bool by_hide = false;
  bool gained = false;
  {
    std::lock_guard<std::mutex> lock(d.mu);
    if (before != after) {
      if (before != 0) d.activations.push_back(control::Activation{before, false});
      if (after != 0) d.activations.push_back(control::Activation{after, true});
    }
    app = d.app;
    if (app == nullptr) return;
    if (after == 0 || after != d.own_window) {
      const ModelWindow* loser = find_locked(d, d.focused);
      const bool ours = find_locked(d, after) != nullptr;
      if (loser != nullptr && d.focused != after) {
        lost = d.focused;
        by_hide = loser->hiding;
      }
      gained = ours && d.focused != after;  // back in front after the program's own, it had it all along
      d.focused = ours ? after : 0;
      if (!ours && after != 0 && after != d.foreign_foreground) {
        d.foreign_before = d.foreign_foreground;
        d.foreign_foreground = after;
      }
    }
  }
  post_foreground_changed(*app);
  if (lost) post_window_event(*app, lost, WindowEvent{WindowEventKind::Focused, false, false, by_hide});
  if (gained) post_window_event(*app, after, WindowEvent{WindowEventKind::Focused, true, false});
  post_foreground(*app, after);
}

// Gives the foreground back to the last window of another program, as
// Windows activates the window behind a hidden one.
void give_focus_away(backend::WindowId id) {
  if (sys::get_foreground_window() != id) return;
  sys::Window next = 0;
  {
    Desktop& d = desktop();
    std::lock_guard<std::mutex> lock(d.mu);
    next = d.activation_on_hide ? *d.activation_on_hide : d.foreign_foreground;
  }
  sys::model::control::set_foreground(next != 0 && sys::is_window(next) ? next : 0);
}

// A hidden window gives up the foreground, as the hide of a window in front
// does.
void give_up_front(backend::WindowId id) {
  {
    Desktop& d = desktop();
    std::lock_guard<std::mutex> lock(d.mu);
    ModelWindow* w = find_locked(d, id);
    if (w == nullptr) return;
    w->hiding = true;
    w->front_in = 0;
  }
  give_focus_away(id);
  Desktop& d = desktop();
  App* app = nullptr;
  {
    std::lock_guard<std::mutex> lock(d.mu);
    if (ModelWindow* w = find_locked(d, id)) w->hiding = false;
    // Not in front (the program's own window holds the front for a
    // hotkey's handler), the window still had the focus: it goes with it.
    if (d.focused == id) {
      d.focused = 0;
      app = d.app;
    }
  }
  if (app) post_window_event(*app, id, WindowEvent{WindowEventKind::Focused, false, false, true});
}

// The window goes off the screen, and the foreground with it (with a late
// activation, only after that many looks at its state).
void carry_out_hide(backend::WindowId id) {
  const bool in_front = sys::get_foreground_window() == id;
  {
    Desktop& d = desktop();
    std::lock_guard<std::mutex> lock(d.mu);
    ModelWindow* w = find_locked(d, id);
    if (w == nullptr) return;
    w->visible = false;
    w->hide_in = 0;
    if (d.late_activation > 0 && in_front) {
      w->front_in = d.late_activation;
      return;
    }
  }
  give_up_front(id);
}

// The program brings its page's window to the front, as Windows lets it
// (the foreground right): refused, the window stays where it is in the
// z-order, shown without the focus. A page's window belongs to the
// browser, so its page gets the user's next input, not the program.
void take_focus(backend::WindowId id) {
  if (!sys::model::control::foreground_switch_allowed()) return;
  sys::model::control::set_foreground(id);
  sys::model::control::give_input(false);
}

// The backend's own SetForegroundWindow, as Windows allows it.
bool switch_to(sys::Window window) {
  if (!sys::model::control::foreground_window_switch_allowed(window)) return false;
  sys::model::control::set_foreground(window);
  return true;
}

// A focus request of the program's: carried out now, or after the hotkey's
// release while its press is handled (control::set_switch_after_release).
void ask_focus(backend::WindowId id) {
  {
    Desktop& d = desktop();
    std::lock_guard<std::mutex> lock(d.mu);
    ++d.focus_asks;
    if (d.switch_after_release && d.in_press) {
      d.late_focus.push_back(id);
      return;
    }
  }
  take_focus(id);
}

std::filesystem::path instance_file(const std::filesystem::path& base, std::string_view identifier) {
  return base / (std::string(identifier) + ".instance");
}

// The tray icon of that id, in the notification area or refused by it.
ModelTray* find_tray_locked(Desktop& d, std::string_view id) {
  for (auto* list : {&d.trays, &d.refused_trays}) {
    for (ModelTray& t : *list) {
      if (t.id == id) return &t;
    }
  }
  return nullptr;
}

std::optional<std::string> fault_locked(Desktop& d, std::string_view operation) {
  auto it = d.faults.find(operation);
  if (it == d.faults.end() || it->second <= 0) return std::nullopt;
  --it->second;
  return "model: " + std::string(operation) + " failed";
}

}  // namespace

bool deliver_hotkey_press(App& app, const Shortcut& shortcut) {
  Desktop& d = desktop();
  sys::Window own = 0;
  int asks = 0;
  const sys::Window front = sys::get_foreground_window();
  bool over_own = false;
  {
    std::lock_guard<std::mutex> lock(d.mu);
    own = d.own_window;
    asks = d.focus_asks;
    d.in_press = true;
    const ModelWindow* w = find_locked(d, front);
    over_own = (w != nullptr && w->visible) ||
               std::find(d.page_windows.begin(), d.page_windows.end(), front) != d.page_windows.end();
  }
  const bool taken = own != 0 && front != own && press_takes_front(app, shortcut, over_own) && switch_to(own);
  const bool matched = deliver_shortcut(app, shortcut, ShortcutState::Pressed);
  bool give_back = false;
  sys::Window came_from = 0, last = 0, before_last = 0;
  {
    std::lock_guard<std::mutex> lock(d.mu);
    d.in_press = false;
    if (taken && front != 0 && d.focus_asks == asks) {
      // A window of the program's that the handler hid sends the front where
      // it would have gone from that window: the last other program's.
      give_back = true;
      const ModelWindow* w = find_locked(d, front);
      came_from = w != nullptr && !w->visible ? 0 : front;
      last = d.foreign_foreground;
      before_last = d.foreign_before;
    }
  }
  const sys::Window back = give_back ? front_to_give_back({came_from, last, before_last}) : 0;
  if (back != 0 && sys::get_foreground_window() == own) switch_to(back);
  return matched;
}

void carry_out_late_focus() {
  std::vector<backend::WindowId> ids;
  {
    Desktop& d = desktop();
    std::lock_guard<std::mutex> lock(d.mu);
    ids.swap(d.late_focus);
  }
  for (backend::WindowId id : ids) take_focus(id);
}

}  // namespace framework::model

namespace framework::backend {

using model::Desktop;
using model::desktop;
using model::ModelWindow;

util::Status start(App& app) {
  auto state = std::make_shared<model::LoopState>();
  Desktop& d = desktop();
  {
    std::lock_guard<std::mutex> lock(d.mu);
    if (d.app == nullptr) {
      d.app = &app;
      d.ready = false;
      d.windows.clear();
      d.trays.clear();
      d.refused_trays.clear();
      d.registered.clear();
      d.registered_layouts.clear();
      state->owns_desktop = true;
    }
  }
  app.backend_state = state;
  if (state->owns_desktop) {
    const sys::Window own = sys::model::control::add_own_window();
    {
      std::lock_guard<std::mutex> lock(d.mu);
      d.own_window = own;
      d.focused = 0;
      d.late_focus.clear();
    }
    sys::model::control::set_foreground_observer(model::on_foreground);
    model::catch_end_signals(app);
  }
  return util::ok_status();
}

void stop(App& app) {
  auto& state = model::loop_state(app);
  if (state.owns_desktop) {
    model::release_end_signals();
    model::stop_desktop(app);
  }
  if (state.hand_over) stop_listening(*state.hand_over);
  if (state.lock_fd >= 0) {
    ::close(state.lock_fd);  // releases the lock
    state.lock_fd = -1;
  }
  if (!state.owns_desktop) return;
  sys::model::control::set_foreground_observer(nullptr);
  Desktop& d = desktop();
  std::vector<sys::Window> ours;
  sys::Window own = 0;
  {
    std::lock_guard<std::mutex> lock(d.mu);
    for (const ModelWindow& w : d.windows) ours.push_back(w.id);
    own = std::exchange(d.own_window, 0);
    d.focused = 0;
    d.app = nullptr;
    d.ready = false;
    d.trays.clear();
    d.refused_trays.clear();
    d.registered.clear();
    d.registered_layouts.clear();
    d.cv.notify_all();
  }
  // The process's windows go with it.
  for (sys::Window w : ours) {
    if (sys::get_foreground_window() == w) sys::model::control::set_foreground(0);
  }
  if (own != 0) sys::destroy_window(own);
}

void wait(App& app) {
  auto& s = model::loop_state(app);
  std::unique_lock<std::mutex> lock(s.mu);
  s.cv.wait(lock, [&] { return s.woken; });
  s.woken = false;
}

void wake(App& app) {
  auto& s = model::loop_state(app);
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.woken = true;
  }
  s.cv.notify_all();
}

// No browser here: the page is opened from outside with an attach URL.
util::Result<WindowId> create_window(App&, const WindowConfig& config, std::string_view) {
  const sys::Window id =
      sys::model::control::add_window(sys::model::OWN_PID, util::utf8_to_utf16(config.title));
  Desktop& d = desktop();
  std::lock_guard<std::mutex> lock(d.mu);
  ModelWindow w;
  w.id = id;
  w.label = config.label;
  const Monitor& m = model::monitor_of(d.monitors, PhysicalPosition{0, 0}, PhysicalSize{1, 1});
  w.position = m.position;
  w.scale = m.scale_factor;
  w.size = PhysicalSize{std::uint32_t(std::lround(config.inner_size.width * w.scale)),
                        std::uint32_t(std::lround(config.inner_size.height * w.scale))};
  d.windows.push_back(std::move(w));
  return id;
}

util::Result<WindowState> window_state(App&, WindowId window) {
  bool hide_now = false;
  bool front_now = false;
  {
    Desktop& d = desktop();
    std::lock_guard<std::mutex> lock(d.mu);
    ModelWindow* w = model::find_locked(d, window);
    hide_now = w != nullptr && w->hide_in > 0 && --w->hide_in == 0;
    front_now = w != nullptr && !hide_now && w->front_in > 0 && --w->front_in == 0;
  }
  if (hide_now) model::carry_out_hide(window);
  if (front_now) model::give_up_front(window);
  const sys::Window fg = sys::get_foreground_window();
  Desktop& d = desktop();
  std::lock_guard<std::mutex> lock(d.mu);
  ModelWindow* w = model::find_locked(d, window);
  if (w == nullptr) return model::no_window();
  WindowState s;
  s.visible = w->visible;
  s.focused = fg == w->id;
  s.outer_position = s.inner_position = w->position;
  s.outer_size = s.inner_size = w->size;
  s.scale = w->scale;
  return s;
}

util::Status show_window(App&, WindowId window, bool focus) {
  {
    Desktop& d = desktop();
    std::lock_guard<std::mutex> lock(d.mu);
    ModelWindow* w = model::find_locked(d, window);
    if (w == nullptr) return model::no_window();
    w->visible = true;
    w->hide_in = 0;
    w->front_in = 0;
  }
  if (focus) model::ask_focus(window);
  return util::ok_status();
}

util::Status hide_window(App&, WindowId window) {
  {
    Desktop& d = desktop();
    std::lock_guard<std::mutex> lock(d.mu);
    ModelWindow* w = model::find_locked(d, window);
    if (w == nullptr) return model::no_window();
    if (d.slow_hide > 0 && w->visible) {
      w->hide_in = d.slow_hide;
      return util::ok_status();
    }
  }
  model::carry_out_hide(window);
  return util::ok_status();
}

util::Status focus_window(App&, WindowId window) {
  {
    Desktop& d = desktop();
    std::lock_guard<std::mutex> lock(d.mu);
    ModelWindow* w = model::find_locked(d, window);
    if (w == nullptr) return model::no_window();
    // A hidden window cannot be brought to the front.
    if (!w->visible) return util::ok_status();
  }
  model::ask_focus(window);
  return util::ok_status();
}

util::Status set_outer_position(App&, WindowId window, PhysicalPosition position) {
  Desktop& d = desktop();
  std::lock_guard<std::mutex> lock(d.mu);
  ModelWindow* w = model::find_locked(d, window);
  if (w == nullptr) return model::no_window();
  w->position = position;
  // Moved onto a monitor of another scale, the window keeps its logical
  // size, as Windows resizes a per-monitor aware window.
  const double scale = model::monitor_of(d.monitors, w->position, w->size).scale_factor;
  if (scale != w->scale) {
    w->size.width = std::uint32_t(std::lround(w->size.width * scale / w->scale));
    w->size.height = std::uint32_t(std::lround(w->size.height * scale / w->scale));
    w->scale = scale;
  }
  return util::ok_status();
}

util::Status set_inner_size(App& app, WindowId window, PhysicalSize size) {
  {
    Desktop& d = desktop();
    std::lock_guard<std::mutex> lock(d.mu);
    ModelWindow* w = model::find_locked(d, window);
    if (w == nullptr) return model::no_window();
    if (w->size == size) return util::ok_status();
    w->size = size;
    w->scale = model::monitor_of(d.monitors, w->position, w->size).scale_factor;
  }
  post_window_event(app, window, WindowEvent{WindowEventKind::Resized});
  return util::ok_status();
}

util::Status start_dragging(App&, WindowId window) {
  // The system's move loop takes the focus from the window and gives it back.
  if (sys::get_foreground_window() == window) {
    sys::model::control::set_foreground(0);
    sys::model::control::set_foreground(window);
  }
  return util::ok_status();
}

void destroy_window(App&, WindowId window) {
  {
    Desktop& d = desktop();
    std::lock_guard<std::mutex> lock(d.mu);
    ModelWindow* w = model::find_locked(d, window);
    if (w == nullptr) return;
    w->visible = false;
  }
  model::give_focus_away(window);
  Desktop& d = desktop();
  std::lock_guard<std::mutex> lock(d.mu);
  if (ModelWindow* w = model::find_locked(d, window)) w->destroyed = true;
}

util::Result<CursorPosition> cursor_position(App&) {
  Desktop& d = desktop();
  std::lock_guard<std::mutex> lock(d.mu);
  return d.cursor;
}

util::Result<std::vector<Monitor>> monitors(App&) {
  Desktop& d = desktop();
  std::lock_guard<std::mutex> lock(d.mu);
  return d.monitors;
}

util::Status tray_add(App&, const TrayConfig& config) {
  Desktop& d = desktop();
  std::lock_guard<std::mutex> lock(d.mu);
  model::ModelTray t;
  t.id = config.id;
  t.tooltip = config.tooltip;
  t.menu = config.menu;
  t.icon_width = config.icon_width;
  t.icon_height = config.icon_height;
  t.icon_rgba = config.icon_rgba;
  if (!d.notification_area_ready) {
    // Kept, and added once the area is ready (control.h).
    d.refused_trays.push_back(std::move(t));
    log_tray_refused(config.id);
    return util::ok_status();
  }
  d.trays.push_back(std::move(t));
  return util::ok_status();
}

util::Status tray_set_menu(App&, std::string_view id, const Menu& menu) {
  Desktop& d = desktop();
  std::lock_guard<std::mutex> lock(d.mu);
  model::ModelTray* t = model::find_tray_locked(d, id);
  if (!t) return util::Error{"model: no tray icon " + std::string(id)};
  t->menu = menu;
  return util::ok_status();
}

util::Status tray_set_tooltip(App&, std::string_view id, std::string_view tooltip) {
  Desktop& d = desktop();
  std::lock_guard<std::mutex> lock(d.mu);
  model::ModelTray* t = model::find_tray_locked(d, id);
  if (!t) return util::Error{"model: no tray icon " + std::string(id)};
  t->tooltip = std::string(tooltip);
  return util::ok_status();
}

util::Status shortcut_register(App&, const Shortcut& shortcut, sys::Layout layout) {
  Desktop& d = desktop();
  std::lock_guard<std::mutex> lock(d.mu);
  for (const Shortcut& s : d.reserved) {
    if (s == shortcut) {
      return util::Error{"global shortcut " + shortcut_text(shortcut) + " is held by another program"};
    }
  }
  // A position where the layout has no key has no virtual key to register.
  if (!model::known_key_code(shortcut.code) || layout_virtual_key(shortcut.code, layout) == 0u) {
    return util::Error{"global shortcut " + shortcut_text(shortcut) + " cannot be registered"};
  }
  d.registered.push_back(shortcut);
  d.registered_layouts[shortcut_text(shortcut)] = layout;
  return util::ok_status();
}

void shortcut_unregister(App&, const Shortcut& shortcut) {
  Desktop& d = desktop();
  std::lock_guard<std::mutex> lock(d.mu);
  d.registered.erase(std::remove(d.registered.begin(), d.registered.end(), shortcut), d.registered.end());
  d.registered_layouts.erase(shortcut_text(shortcut));
}

util::Result<bool> single_instance_acquire(App& app, std::string_view identifier) {
  auto base = roaming_app_data();
  if (!base) return std::move(base).error();
  std::error_code ec;
  std::filesystem::create_directories(*base, ec);
  const auto path = model::instance_file(*base, identifier);
  // The file holds the hand-over's secret: never one another user planted
  // (in a sticky folder, /tmp, anyone can), nor one a link leads to.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return util::os_error(errno);
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
    ::close(fd);
    return util::Error{util::path_to_utf8_lossy(path) + " belongs to another user"};
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return false;
    return util::os_error(err);
  }
  auto& state = model::loop_state(app);
  state.lock_fd = fd;
  // Later launches find this instance through the file: a loopback port
  // and a secret that only this user can read.
  const std::string secret = host::random_token();
  state.hand_over = std::make_unique<Listener>();
  App* a = &app;
  // Any local process can reach the port: the secret is checked before a
  // body is read.
  state.hand_over->server->set_pre_routing_handler([secret](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") == "Bearer " + secret) return httplib::Server::HandlerResponse::Unhandled;
    res.status = 401;
    set_body_and_close(res, "\"unauthorized\"", "application/json");
    return httplib::Server::HandlerResponse::Handled;
  });
  state.hand_over->server->Post("/hand-over", [a](const httplib::Request& req, httplib::Response& res) {
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("args") || !body["args"].is_array() ||
        !body.contains("cwd") || !body["cwd"].is_string()) {
      res.status = 400;
      return;
    }
    std::vector<std::string> args;
    for (const auto& v : body["args"]) {
      if (v.is_string()) args.push_back(v.get<std::string>());
    }
    post_second_instance(*a, std::move(args), body["cwd"].get<std::string>());
    res.status = 200;
    res.set_content("{}", "application/json");
  });
  if (!start_listening(*state.hand_over)) {
    return util::Error{"the single-instance guard cannot listen on 127.0.0.1"};
  }
  const int port = state.hand_over->port;
  const std::string note = nlohmann::json{{"port", port}, {"secret", secret}}.dump() + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, note.data(), note.size(), 0) != ssize_t(note.size())) {
    return util::os_error(errno);
  }
  return true;
}

util::Status single_instance_hand_over(App&, std::string_view identifier,
                                       const std::vector<std::string>& args, const std::string& cwd) {
  auto base = roaming_app_data();
  if (!base) return std::move(base).error();
  const auto path = model::instance_file(*base, identifier);
  // The first instance may still be writing its note: try for two seconds.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto text = util::read_file(path);
    if (text) {
      auto note = nlohmann::json::parse(*text, nullptr, false);
      if (note.is_object() && note.contains("port") && note["port"].is_number_integer() &&
          note.contains("secret") && note["secret"].is_string()) {
        httplib::Client client("127.0.0.1", note["port"].get<int>());
        client.set_connection_timeout(1);
        httplib::Headers headers{{"Authorization", "Bearer " + note["secret"].get<std::string>()}};
        const std::string body = compact_json(nlohmann::json{{"args", args}, {"cwd", cwd}});
        auto res = client.Post("/hand-over", headers, body, "application/json");
        if (res && res->status == 200) return util::ok_status();
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return util::Error{"the running instance does not answer"};
}

std::vector<std::string> process_arguments() {
  std::vector<std::string> out;
  auto text = util::read_file("/proc/self/cmdline");
  if (!text) return out;
  std::string current;
  for (char c : *text) {
    if (c == '\0') {
      out.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) out.push_back(current);
  return out;
}

std::string working_directory() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : util::path_to_utf8(cwd);
}

util::Result<std::optional<std::filesystem::path>> save_dialog(App&, WindowId owner,
                                                               const std::string& default_name,
                                                               const std::vector<FileFilter>& filters) {
  Desktop& d = desktop();
  std::lock_guard<std::mutex> lock(d.mu);
  model::control::DialogRequest request;
  if (ModelWindow* w = model::find_locked(d, owner)) request.owner = w->label;
  request.default_name = default_name;
  request.filters = filters;
  d.requests.push_back(std::move(request));
  if (d.answers.empty()) return std::optional<std::filesystem::path>();
  model::control::DialogAnswer answer = d.answers.front();
  d.answers.pop_front();
  if (answer.error) return util::Error{*answer.error};
  if (!answer.path) return std::optional<std::filesystem::path>();
  return std::optional<std::filesystem::path>(util::path_from_utf8(*answer.path));
}

util::Result<std::filesystem::path> roaming_app_data() {
  {
    Desktop& d = desktop();
    std::lock_guard<std::mutex> lock(d.mu);
    if (d.appdata) return *d.appdata;
  }
  if (const char* a = std::getenv("APPDATA"); a && *a) return util::path_from_utf8(a);
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return util::path_from_utf8(x);
  if (const char* h = std::getenv("HOME"); h && *h) {
    return util::path_from_utf8(h) / ".local" / "share";
  }
  return util::Error{"the application-data folder cannot be determined (no APPDATA, XDG_DATA_HOME or HOME)"};
}

// The model's windows are windows of the program's own process, which
// stands for their browser's only with a late activation; a window of
// another program shows a page only when the test says so (show_page_in).
bool is_page_process(std::uint32_t pid) {
  const sys::Window front = sys::get_foreground_window();
  std::uint32_t front_pid = 0;
  sys::get_window_thread_process_id(front, front_pid);
  Desktop& d = desktop();
  std::lock_guard<std::mutex> lock(d.mu);
  if (pid == sys::model::OWN_PID && d.late_activation > 0) return true;
  return pid != 0 && front_pid == pid &&
         std::find(d.page_windows.begin(), d.page_windows.end(), front) != d.page_windows.end();
}
bool is_page_window(WindowId window) {
  Desktop& d = desktop();
  std::lock_guard<std::mutex> lock(d.mu);
  return window != 0 && std::find(d.page_windows.begin(), d.page_windows.end(), window) != d.page_windows.end();
}

void after_setup(App& app) {
  if (!model::loop_state(app).owns_desktop) return;
  model::start_desktop(app);
  Desktop& d = desktop();
  std::lock_guard<std::mutex> lock(d.mu);
  d.ready = true;
  d.cv.notify_all();
}

std::optional<util::Error> fault(std::string_view operation) {
  Desktop& d = desktop();
  std::lock_guard<std::mutex> lock(d.mu);
  auto f = model::fault_locked(d, operation);
  if (!f) return std::nullopt;
  return util::Error{*f};
}

}  // namespace framework::backend
