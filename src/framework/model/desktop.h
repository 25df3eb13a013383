// Inside the model backend: the one modelled screen of the process (its
// monitors, cursor, the program's windows, tray icons, shortcut
// registrations and reservations, the save dialog's scripted answers) and
// the model desktop's web server. control.h is the public face of it.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.h"
#include "framework/backend.h"
#include "framework/model/control.h"

namespace framework::model {

struct ModelWindow {
  backend::WindowId id = 0;  // its window in sys/model, of the program's own process
  std::string label;
  bool visible = false;
  bool destroyed = false;
  bool hiding = false;  // the program hides it: the focus it loses goes with the hide
  int hide_in = 0;      // a slow hide: the looks at its state before it is carried out
  int front_in = 0;     // a late activation: the looks at its state before it gives up the front
  PhysicalPosition position;  // outer = inner: the windows have no frame
  PhysicalSize size;
  double scale = 1.0;
};

struct ModelTray {
  std::string id;
  std::string tooltip;
  Menu menu;
  std::uint32_t icon_width = 0;
  std::uint32_t icon_height = 0;
  std::vector<std::uint8_t> icon_rgba;
};

struct DesktopServer;

struct Desktop {
  std::mutex mu;
  std::condition_variable cv;  // signalled when an application becomes ready or ends
  App* app = nullptr;          // the application that owns the screen
  bool ready = false;          // its setup has run
  std::vector<ModelWindow> windows;
  std::vector<Monitor> monitors;
  CursorPosition cursor;
  std::vector<ModelTray> trays;
  // The notification area takes icons (at logon it may not yet); the icons
  // it refused wait here until it does.
  bool notification_area_ready = true;
  std::vector<ModelTray> refused_trays;
  std::vector<Shortcut> registered;
  std::map<std::string, sys::Layout> registered_layouts;  // by shortcut_text: its key's layout
  std::vector<Shortcut> reserved;
  std::deque<control::DialogAnswer> answers;
  std::vector<control::DialogRequest> requests;
  std::map<std::string, int, std::less<>> faults;
  sys::Window foreign_foreground = 0;  // the last window of another program in front
  sys::Window foreign_before = 0;      // the one in front before it
  std::vector<control::Activation> activations;  // control::take_activations
  // The program's own hidden window in sys/model (add_own_window), which
  // holds the front for a hotkey's handler; 0 while no application runs.
  sys::Window own_window = 0;
  backend::WindowId focused = 0;  // the window last told that it gained the focus
  int focus_asks = 0;             // the program's focus requests of its windows so far
  // control::set_switch_after_release; a hotkey's press is being handled;
  // the focus requests it made, carried out after its release.
  bool switch_after_release = false;
  bool in_press = false;
  std::vector<backend::WindowId> late_focus;
  int slow_hide = 0;                   // control::set_slow_hide
  int late_activation = 0;             // control::set_late_activation
  // What is activated when a window of the program's in front hides
  // (control::set_activation_on_hide); none set: foreign_foreground.
  std::optional<sys::Window> activation_on_hide;
  // Windows of other programs that show one of the pages (control::show_page_in).
  std::vector<sys::Window> page_windows;
  std::optional<std::filesystem::path> appdata;
  std::function<void(const std::string&)> startup_sink;
  std::shared_ptr<DesktopServer> server;
};

Desktop& desktop();

// The default screen: one monitor of 1920 x 1080 at scale 1.
std::vector<Monitor> default_monitors();

// The monitor that holds a rectangle: the one it overlaps most, else the
// primary one. `monitors` must not be empty.
const Monitor& monitor_of(const std::vector<Monitor>& monitors, PhysicalPosition p, PhysicalSize s);

// True for a key code the modelled system can register as a hotkey (the
// W3C codes of the keys Windows has virtual-key codes for).
bool known_key_code(std::string_view code);

// The file name of the program that owns `window` ("ostrel.exe" for the
// program's own, `own` then true); empty when unknown.
std::string exe_of_window(sys::Window window, bool& own);

namespace control {
// The last component of a Windows path.
std::string file_name_of(const std::u16string& path);
}  // namespace control

// Starts the model desktop's server and writes the start-up line (once
// setup has run). Event-loop thread.
void start_desktop(App& app);
// Stops it. Event-loop thread, as the application ends.
void stop_desktop(App& app);

// From now on SIGTERM, SIGINT and SIGHUP end the session of `app`
// (end_session with 128 + the signal's number); a signal the process was
// started with ignored stays ignored. The first puts them back to their
// default, so that another ends the process at once. Event-loop thread, as
// the application starts.
void catch_end_signals(App& app);
// Gives the signals back what they had before. Event-loop thread, as the
// application ends; from then on a signal acts as it did before the start.
void release_end_signals();

// The backend's handling of a registered hotkey's press, as Windows' WM_HOTKEY
// is handled: for a press that takes the front (press_takes_front: one that
// shows a window, or one over a window of the program's) the program's own
// window comes to the front first, so that
// the program stays the foreground process however late the switch to a
// window its handler shows; after the handler, when it asked no window for
// the focus, the front goes back to the window the hotkey was pressed in.
// True when a combination of the application matched. Event-loop thread.
bool deliver_hotkey_press(App& app, const Shortcut& shortcut);
// Carries out the focus requests that control::set_switch_after_release
// held back during a hotkey's press. Event-loop thread.
void carry_out_late_focus();

}  // namespace framework::model
