// Inside the framework: the running application, and the entry points
// through which the backend and the loopback host hand the user's and the
// pages' actions to the event loop. Not for the shell or the commands,
// which use framework.h only.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/backend.h"
#include "framework/framework.h"

namespace framework {

namespace host {
struct HostState;
}

struct WindowSlot {
  WindowConfig config;
  backend::WindowId id = 0;
  bool destroyed = false;                // its close request was not prevented
  std::map<std::string, int> listeners;  // event name -> subscriptions (event:listen)
};

struct TraySlot {
  std::string id;
  TrayMenuHandler on_menu;
  TrayIconHandler on_icon;
};

struct ShortcutSlot {
  Shortcut shortcut;
  ShortcutUse use;
  ShortcutHandler handler;
};

struct App {
  Config config;
  Builder builder;

  // Event-loop thread only.
  std::vector<WindowSlot> windows;  // in the order of the configuration
  std::vector<TraySlot> trays;
  std::vector<ShortcutSlot> shortcuts;
  // The keyboard layout the shortcuts' keys were taken in: the foreground
  // window's when they were registered or it last changed; 0 before.
  sys::Layout shortcut_layout = 0;

  // The task queue of the event loop.
  std::mutex mu;
  std::deque<std::function<void()>> tasks;
  bool exit_requested = false;
  bool session_ending = false;  // end_session has begun
  bool ended = false;  // no task is taken any more
  int exit_code = 0;

  // Set by the backend's start, before the host serves anything, and never
  // changed after: text the host adds to the end of the <title> of every
  // document it serves, so that a browser's window showing one of the pages
  // can be told from one showing the user's own (which cannot carry it by
  // chance). Empty: the titles stay as they are.
  std::string page_title_mark;

  std::shared_ptr<host::HostState> host;
  // The backend's own state of this application (the model desktop's
  // bookkeeping, the win32 message window).
  std::shared_ptr<void> backend_state;
};

inline AppHandle handle_of(App& app) { return AppHandle{&app}; }

// The window slot of that label or that platform id; nullptr when none (or
// destroyed). Event-loop thread.
WindowSlot* find_window(App& app, std::string_view label);
WindowSlot* find_window(App& app, backend::WindowId id);

// ---- From the backend, any thread: each queues its delivery on the loop ----

// A window event of the platform window `id`: delivered to the window-event
// handler and, for focus changes, to the window's page.
void post_window_event(App& app, backend::WindowId id, WindowEvent event);
void post_tray_icon_event(App& app, std::string tray_id, TrayIconEvent event);
void post_tray_menu_event(App& app, std::string tray_id, std::string item_id);
void post_second_instance(App& app, std::vector<std::string> args, std::string cwd);
// The window `window` (not 0) came to the front: delivered to the builder's
// on_foreground.
void post_foreground(App& app, std::uintptr_t window);

// Another window came to the front, or the keyboard layout of the one in
// front changed: when its thread's keyboard layout puts another virtual key
// under a shortcut's key (a punctuation key), that shortcut is registered
// again in the new layout; a refusal is logged (WARN). Queued on the loop.
// Any thread.
void post_foreground_changed(App& app);

// The system ends the program (Builder::on_session_end): runs that handler,
// once, then asks the loop to end with `code`. Nothing after an exit was
// asked for. Event-loop thread.
void end_session(App& app, int code);
// end_session queued on the loop. Any thread.
void post_end_session(App& app, int code);

// Calls the handler of a registered combination with a press or a release;
// false when no combination of this application matches. Event-loop thread.
bool deliver_shortcut(App& app, const Shortcut& shortcut, ShortcutState state);

// Whether a press of the combination takes the front, as its use says: one
// that Shows, one that Toggles while its window is not visible (or its
// visibility cannot be read), one that Types only when pressed over one of
// the application's own windows (`over_own_window`: shown, or a page's
// browser window showing one of its pages); never a combination this
// application has not registered. Event-loop thread.
bool press_takes_front(App& app, const Shortcut& shortcut, bool over_own_window);

// Where the front goes back to once a press no longer holds it: the first
// of `candidates` (the window the press came over, then the user's windows
// in front before it, each already known to be on the screen) that is still
// a window and is not cloaked: a closed Start or Search stays a visible
// window, drawn nowhere, and would take the keyboard out of sight. 0 when
// none is. Any thread.
sys::Window front_to_give_back(std::initializer_list<sys::Window> candidates);

// ---- From the host ----

// Runs one invocation on the event loop: a framework operation (a name with
// ":") through the access list, a program command through the invoke
// handler. It is answered exactly once, also when the loop ends before it
// runs. Any thread.
void submit_invocation(App& app, Invocation invocation);

// A framework operation the access list granted (ops.cpp). Event-loop thread.
void run_operation(App& app, WindowSlot& window, Invocation& invocation);

// ---- Shared ----

// A shortcut that was registered before could not be registered again in
// the keyboard layout of the window in front: a WARN line with the
// system's text. Any thread.
void log_shortcut_lost(std::string_view text);

// The notification area refused the tray icon `id` (at logon it may not be
// up yet): a WARN line in the program's log. The backend keeps the icon and
// adds it once the area is ready. Any thread.
void log_tray_refused(std::string_view id);
// The icon is in the notification area at last, after `refusals` refused
// adds: an INFO line. Any thread.
void log_tray_added(std::string_view id, int refusals);

// `j` as compact JSON text, invalid UTF-8 in its strings written as U+FFFD
// (a page's or a path's bytes never make it throw). Any thread.
std::string compact_json(const nlohmann::json& j);
// The same, keeping the order its keys were set in.
std::string compact_json(const nlohmann::ordered_json& j);

}  // namespace framework
