// The platform operations the framework's portable core needs, one backend
// per platform chosen at link time: framework/model (the model desktop of
// the Linux build) and framework/win32 (the real desktop). The core decides
// everything else (event order, access checks, routing); a backend only
// does what it is told and reports what the user did through the core's
// entry points in framework/app.h (post_window_event and the others), from
// any thread.
//
// Threads: functions marked "loop" are called on the event-loop thread
// only; the rest from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/framework.h"
#include "sys/sys.h"
#include "util/result.h"

namespace framework::backend {

// The platform's handle of a window; 0 is none.
using WindowId = std::uintptr_t;

// What the platform knows of a window. Positions and sizes in physical
// pixels; without a frame the outer rectangle is the inner one.
struct WindowState {
  bool visible = false;
  bool focused = false;
  PhysicalPosition outer_position;
  PhysicalPosition inner_position;
  PhysicalSize outer_size;
  PhysicalSize inner_size;
  double scale = 1.0;  // of the monitor that holds the window
};

// ---- Start and end (loop) ----

// Called once by run on the event-loop thread before anything else of the
// application exists (the model installs its foreground observer; win32
// notes the thread and makes its hidden message window).
util::Status start(App& app);
// Called once by run after the event loop has ended: removes the tray icon,
// unregisters the shortcuts and releases what start made.
void stop(App& app);

// ---- The event loop ----

// Blocks the event-loop thread until wake() is called or the platform
// handled an event of its own (win32 pumps its messages here). May return
// early. Loop.
void wait(App& app);
// Ends a wait() in progress or makes the next one return at once. Any thread.
void wake(App& app);

// ---- Windows (loop) ----

// Creates the window hidden, from its configuration, and starts loading
// `page_url` (a one-time attach URL of the loopback host) in it. An error
// when the window (or its web view) cannot be created.
util::Result<WindowId> create_window(App& app, const WindowConfig& config, std::string_view page_url);
util::Result<WindowState> window_state(App& app, WindowId window);
// Shows the window on top without a taskbar button; with `focus` it also
// becomes the foreground window.
util::Status show_window(App& app, WindowId window, bool focus);
// Hides it; a focused window loses the focus to the window behind it.
util::Status hide_window(App& app, WindowId window);
util::Status focus_window(App& app, WindowId window);
util::Status set_outer_position(App& app, WindowId window, PhysicalPosition position);
// The size is already clamped to the configured minimum by the core.
util::Status set_inner_size(App& app, WindowId window, PhysicalSize size);
util::Status start_dragging(App& app, WindowId window);
// A window whose close request no handler prevented goes away.
void destroy_window(App& app, WindowId window);

// ---- Monitors and cursor (any thread) ----

util::Result<CursorPosition> cursor_position(App& app);
// All monitors; the primary one is the one whose corner is 0,0.
util::Result<std::vector<Monitor>> monitors(App& app);

// ---- Tray (loop) ----

// Adds the icon with its tooltip and menu. The user's clicks and menu
// choices come back through post_tray_icon_event and post_tray_menu_event.
// A notification area that refuses the icon (at logon it may not be ready)
// is no error: the backend keeps the icon, logs the refusal and adds it
// once the area takes it (log_tray_refused, log_tray_added).
util::Status tray_add(App& app, const TrayConfig& config);
util::Status tray_set_menu(App& app, std::string_view id, const Menu& menu);
util::Status tray_set_tooltip(App& app, std::string_view id, std::string_view tooltip);

// ---- Global shortcuts (loop) ----

// Registers one combination system-wide, its key taken in keyboard layout
// `layout` (framework/key_codes.h); an error text that names it when the
// system refuses (held by another program, or a key it cannot register or
// that the layout lacks). Presses and releases come back through
// post_shortcut_event.
util::Status shortcut_register(App& app, const Shortcut& shortcut, sys::Layout layout);
void shortcut_unregister(App& app, const Shortcut& shortcut);

// ---- Single instance ----

// Takes the single-instance guard of the identifier for this user: true
// when this is the first instance, which from now on receives the hand-overs
// of later launches through post_second_instance; false when another
// instance holds it. Loop.
util::Result<bool> single_instance_acquire(App& app, std::string_view identifier);
// Hands this launch's arguments and working folder to the instance that
// holds the guard. Loop.
util::Status single_instance_hand_over(App& app, std::string_view identifier,
                                       const std::vector<std::string>& args,
                                       const std::string& cwd);
// This process's arguments (UTF-8, the program's own name first) and its
// working folder.
std::vector<std::string> process_arguments();
std::string working_directory();

// ---- Dialogs (loop) ----

// The save-file dialog owned by `owner`: a path, nullopt when cancelled, or
// an error.
util::Result<std::optional<std::filesystem::path>> save_dialog(App& app, WindowId owner,
                                                               const std::string& default_name,
                                                               const std::vector<FileFilter>& filters);

// ---- Processes ----

// True when `pid` is a process other than this one that shows one of the
// application's windows: an adopted browser, or the default browser (which
// shows the pages when there is no browser to adopt) while its window in
// front shows one of them. Any thread.
bool is_page_process(std::uint32_t pid);
// True when `window` is another process's window that shows one of the
// application's pages: an adopted browser's, or a window of the default
// browser whose title carries the pages' mark (App::page_title_mark). Any
// thread.
bool is_page_window(WindowId window);

// ---- Paths ----

// The user's roaming application-data folder (not joined with anything).
util::Result<std::filesystem::path> roaming_app_data();

// ---- Hooks (mostly of the model build) ----

// After setup has run (the model starts its desktop and writes the start-up
// line; win32 writes the log lines it noted before the program's log was
// set up). Loop.
void after_setup(App& app);
// A failure the platform reports for `operation` (a function name of
// framework.h, like "tray_create"): the model's injected faults; never on
// win32. Any thread.
std::optional<util::Error> fault(std::string_view operation);

}  // namespace framework::backend
