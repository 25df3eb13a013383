// Our desktop application framework: what the shell, the commands and the
// pages run on. An application handle with two windows found by label, the
// invocation channel from the pages (program commands to one handler,
// framework operations through the per-window access list), window events,
// the asset table, the local-file scheme, a tray icon with its menu, global
// shortcuts, the single-instance guard, launch at login, the save dialog,
// monitors and cursor, the application-data directory and the event loop.
//
// Everything the framework decides (routing, access checks, scope checks,
// decoding, event order) is portable code. What touches the platform sits in
// a backend chosen at link time: framework/model (an in-process model of the
// desktop, for Linux builds and tests; framework/model/control.h lets tests
// and the model desktop act as the user) or framework/win32 (the real
// services). The pages run in a browser on the loopback host (host.h).
//
// Threads: unless said otherwise every function here is called on the
// event-loop thread (the thread that called run), and every handler the
// framework calls runs there, one at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace framework {

// ---- Pixels ------------------------------------------------------------------
// Physical pixels are desktop coordinates: the primary monitor's top-left
// corner is 0,0; other monitors may lie at negative coordinates. One logical
// pixel is `scale` physical pixels of the monitor that holds the window.

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};
struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};
struct LogicalSize {
  double width = 0;
  double height = 0;
};

// ---- Built-in configuration ----------------------------------------------------

struct WindowConfig {
  std::string label;  // how the shell and the access list find the window
  std::string page;   // route of its page in the asset table, without the "/"
  std::string title;
  LogicalSize inner_size;
  std::optional<LogicalSize> min_inner_size;
  bool visible = false;        // when created
  bool decorations = false;    // title bar and frame
  bool always_on_top = true;
  bool skip_taskbar = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool shadow = true;
  bool focus = true;           // takes the keyboard focus when shown
  bool transparent = false;
  bool center = false;
  bool fullscreen = false;
  bool maximized = false;
};

// One grant of the access list: the framework operations (by name, see
// access.h) that pages of the listed windows may invoke. Data, not code.
struct AccessGrant {
  std::vector<std::string> windows;     // window labels
  std::vector<std::string> operations;  // operation names
};

// One row of the asset table: a route ("/index.html") and the file's bytes
// as one Brotli stream of exactly `size` bytes. Constant data of the program.
struct Asset {
  std::string_view route;
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};
struct AssetTable {
  const Asset* rows = nullptr;
  std::size_t count = 0;
};

struct Config {
  std::string product_name;   // "Ostrel"
  std::string version;        // "0.2.0"
  std::string identifier;     // "com.ostrel.app": names the data directory
  std::vector<WindowConfig> windows;  // created in this order
  std::vector<AccessGrant> access;
  // Scope of the local-file scheme: "$APPDATA/**" is every file below the
  // application-data directory.
  std::string local_file_scope;
  AssetTable assets;
  // The default window icon: 16 x 16 straight RGBA, rows top to bottom.
  std::vector<std::uint8_t> window_icon_rgba;
};

// ---- The application -------------------------------------------------------------

// The running application (internal to the framework).
struct App;

// What every handler receives first. Copyable; valid until run returns.
struct AppHandle {
  App* app = nullptr;
};

// The application-data directory of the identifier: the user's roaming
// application-data folder joined with the identifier (on the model build
// $APPDATA/<identifier> when APPDATA is set, else $XDG_DATA_HOME, or
// ~/.local/share, joined with it). Not created. An error when the base
// folder cannot be determined. Any thread.
util::Result<std::filesystem::path> app_data_dir(AppHandle app);
// The same for a configuration, before any application runs.
util::Result<std::filesystem::path> app_data_dir(const Config& config);

// Asks the event loop to end; run then returns `code`. Any thread.
void exit(AppHandle app, int code);

// True when `pid` is another process whose windows show this application's
// pages (the browser app windows of the Windows build, and the default
// browser while its window in front shows one; none on the model, whose
// windows are the program's own). Any thread.
bool shows_own_pages(std::uint32_t pid);
// True when `window` is another process's window that shows one of this
// application's pages (on the model, the windows its control names). Any
// thread.
bool shows_own_page(std::uintptr_t window);

// Runs `task` on the event-loop thread after the tasks queued before it.
// Any thread; false once the loop has ended (the task is dropped).
bool post(AppHandle app, std::function<void()> task);

// ---- Windows ------------------------------------------------------------------------

// A window, by label.
struct Window {
  AppHandle app;
  std::string label;
};

// The window of that label; nullopt when the configuration has none.
std::optional<Window> get_window(AppHandle app, std::string_view label);

util::Result<bool> is_visible(const Window& window);
util::Result<bool> is_focused(const Window& window);
// Shows the window (on top, without a taskbar button, as configured); a
// window configured to take the focus when shown also gains it.
util::Status show(const Window& window);
// Hides it; a focused window loses the focus first.
util::Status hide(const Window& window);
// Brings the window to the front and gives it the keyboard focus.
util::Status set_focus(const Window& window);
util::Result<PhysicalPosition> outer_position(const Window& window);
util::Result<PhysicalPosition> inner_position(const Window& window);
util::Result<PhysicalSize> outer_size(const Window& window);
util::Result<PhysicalSize> inner_size(const Window& window);
// Moves the window's outer top-left corner.
util::Status set_position(const Window& window, PhysicalPosition position);
// Sets the inner size, never below the configured minimum.
util::Status set_inner_size(const Window& window, PhysicalSize size);
// The scale factor of the monitor that holds the window.
util::Result<double> scale_factor(const Window& window);
// Starts moving the window with the pressed primary mouse button (the
// window loses and regains the focus while the system drags it).
util::Status start_dragging(const Window& window);

// ---- Monitors and cursor ----------------------------------------------------------------

struct Monitor {
  std::string name;
  PhysicalPosition position;
  PhysicalSize size;
  PhysicalPosition work_position;
  PhysicalSize work_size;
  double scale_factor = 1.0;
};

struct CursorPosition {
  double x = 0;
  double y = 0;
};

// The mouse cursor, physical pixels.
util::Result<CursorPosition> cursor_position(AppHandle app);
// The monitor that contains the point (physical pixels); nullopt when none.
util::Result<std::optional<Monitor>> monitor_from_point(AppHandle app, double x, double y);
util::Result<std::vector<Monitor>> available_monitors(AppHandle app);
util::Result<std::optional<Monitor>> primary_monitor(AppHandle app);

// ---- Window events ----------------------------------------------------------------------------

enum class WindowEventKind {
  CloseRequested,  // the user asked to close it; set prevent_close to keep it
  Focused,         // `focused` says gained (true) or lost (false)
  Moved,
  Resized,
  ScaleFactorChanged,
};

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::Focused;
  bool focused = false;        // Focused
  bool prevent_close = false;  // CloseRequested: the handler sets it
  // Focused, lost: the program hid the window (hide), which took the focus
  // with it; no act of the user's.
  bool by_hide = false;
};

// Called for every event of every window, in the order the platform gives
// them: hiding the focused window loses its focus (by_hide); focusing one
// window loses the other's first.
using WindowEventHandler = std::function<void(const Window& window, WindowEvent& event)>;

// ---- Invocations from the pages ---------------------------------------------------------------

// One call from a page. The window is the one whose origin the request came
// to, never anything the page sent.
struct Invocation {
  std::string name;
  // The arguments object (an empty object when the page passed none); null
  // when the body was raw bytes.
  nlohmann::json args = nlohmann::json::object();
  std::optional<std::string> raw;  // the raw-bytes body
  Window window;
  // Answers the page; called at most once (see resolve and reject).
  std::function<void(bool ok, std::string json)> respond;
};

// Fulfils the call with `compact_json` (sent to the page as it is).
void resolve(Invocation& invocation, std::string compact_json);
// Rejects the call with `error` as one JSON string.
void reject(Invocation& invocation, std::string_view error);
// True once the invocation has been answered.
bool answered(const Invocation& invocation);

// The program's command handler: returns true when it recognised the name
// (and then has answered), false to leave it to the framework, which rejects
// the call with not_found_error.
using InvokeHandler = std::function<bool(Invocation& invocation)>;

// The framework's texts for calls it rejects; each names the command (and
// the key).
std::string not_found_error(std::string_view command);
std::string missing_arg_error(std::string_view command, std::string_view key);
std::string invalid_arg_error(std::string_view command, std::string_view key,
                              std::string_view expected);

// ---- Tray --------------------------------------------------------------------------------------

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

struct Menu {
  std::vector<MenuItem> items;
};

// Creating menu items and menus can fail on the platform (out of resources).
util::Result<MenuItem> menu_item(AppHandle app, std::string id, std::string text, bool enabled);
util::Result<Menu> menu(AppHandle app, std::vector<MenuItem> items);

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Down, Up };

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;  // Click only
  CursorPosition position;
};

using TrayMenuHandler = std::function<void(AppHandle app, std::string_view item_id)>;
using TrayIconHandler = std::function<void(AppHandle app, const TrayIconEvent& event)>;

struct TrayConfig {
  std::string id;
  std::uint32_t icon_width = 0;   // straight RGBA, rows top to bottom
  std::uint32_t icon_height = 0;
  std::vector<std::uint8_t> icon_rgba;
  std::string tooltip;
  Menu menu;
  bool menu_on_left_click = false;  // the menu always opens on a right click
  TrayMenuHandler on_menu;
  TrayIconHandler on_icon;
};

// Adds the tray icon; an error when the icon or the tray cannot be created
// or the id is taken. A notification area that is not ready yet (at logon)
// is no error: the icon is kept, and appears as soon as the area takes it.
util::Status tray_create(AppHandle app, TrayConfig config);
bool tray_exists(AppHandle app, std::string_view id);
// Replaces the tray's menu as a whole.
util::Status tray_set_menu(AppHandle app, std::string_view id, Menu menu);
util::Status tray_set_tooltip(AppHandle app, std::string_view id, std::string_view tooltip);

// ---- Global shortcuts ------------------------------------------------------------------------------

enum Modifier : std::uint8_t {
  MOD_ALT = 1,
  MOD_CTRL = 2,
  MOD_SHIFT = 4,
  MOD_SUPER = 8,  // the Windows key
};

// One system-wide key combination: modifiers and a key by its W3C key code
// ("Backquote", "KeyQ", "Digit1").
struct Shortcut {
  std::uint8_t modifiers = 0;
  std::string code;
  bool operator==(const Shortcut&) const = default;
};

enum class ShortcutState { Pressed, Released };

// Called for every press and every release of a registered combination.
using ShortcutHandler =
    std::function<void(AppHandle app, const Shortcut& shortcut, ShortcutState state)>;

// What a combination's press does, as its registration says; it decides
// whether the press takes the front. A press that shows a window of the
// application brings the framework's own hidden window to the front at
// once, so that the window shown later gets the focus however late (the
// press's right to the foreground ends with its key release). Taking the
// front deactivates the user's window, which commits a rename in place,
// closes a drop-down or Start, ends an input method's composition: a press
// that types into that window takes nothing. Pressed over one of the
// application's own windows, one that types takes the front as well: the
// handler's switch to another window is then the application's to make.
enum class ShortcutKind {
  Types,    // its handler types into the window in front: nothing is taken,
            // unless that window is one of the application's
  Shows,    // it shows a window: the front is taken at the press
  Toggles,  // it shows `window` while that is hidden and hides it while it
            // is visible: only a press that shows takes the front
};
struct ShortcutUse {
  ShortcutKind kind = ShortcutKind::Types;
  std::string window;  // Toggles: the label of the window it shows or hides
};

// "Ctrl+Alt+Shift+Super+Code" with the modifiers present, in that order.
std::string shortcut_text(const Shortcut& shortcut);
// Registers one combination for `use`; an error text that names the
// combination when the system refuses it (held by another program, already
// registered by this one, a key the system cannot register).
util::Status register_shortcut(AppHandle app, const Shortcut& shortcut, ShortcutUse use,
                               ShortcutHandler handler);
// Drops every combination this application registered.
util::Status unregister_all_shortcuts(AppHandle app);
// The combinations registered now, in registration order.
std::vector<Shortcut> registered_shortcuts(AppHandle app);

// ---- Launch at login -------------------------------------------------------------------------------
// The current user's Run value named after the product, holding the running
// executable's full path in double quotes followed by one blank, and its
// StartupApproved value (written only when that key can be opened for
// writing).

util::Result<bool> autostart_is_enabled(AppHandle app);
util::Status autostart_enable(AppHandle app);
// Deletes the Run value only; an error when there is none.
util::Status autostart_disable(AppHandle app);

// ---- Dialogs ----------------------------------------------------------------------------------------

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

// The system's save-file dialog, owned by `window`: the chosen path, nullopt
// when cancelled, or an error.
util::Result<std::optional<std::filesystem::path>> save_dialog(const Window& window,
                                                               std::string default_name,
                                                               std::vector<FileFilter> filters);

// ---- Building and running ------------------------------------------------------------------------

struct Builder {
  // Single-instance guard: when set, a second launch hands its arguments and
  // working folder to the running instance, whose callback runs, and the
  // second process ends with code 0 before anything else starts.
  std::function<void(AppHandle app, std::vector<std::string> args, std::string cwd)>
      on_second_instance;
  bool autostart = false;         // the launch-at-login service
  bool global_shortcuts = false;  // the global-shortcut service
  bool dialogs = false;           // the native dialogs
  InvokeHandler invoke_handler;
  // Runs once on the event-loop thread when the loop is ready, after both
  // windows exist (hidden, their pages loading); an error ends the program.
  std::function<util::Status(AppHandle app)> setup;
  WindowEventHandler on_window_event;
  // Runs on the event-loop thread each time a window (a handle of any
  // program's, never 0) came to the front as the backend saw it: on Windows
  // from the desktop's foreground events, also while no window of the
  // program is shown (under Wine, which sends none, only while one is).
  std::function<void(AppHandle app, std::uintptr_t window)> on_foreground;
  // The system ends the program: on Windows the session's end
  // (WM_ENDSESSION at a sign-out, restart, shut-down or an update's
  // restart), on the model build SIGTERM, SIGINT or SIGHUP (a signal the
  // process was started with ignored stays ignored, as nohup and a
  // background job want). Runs once, on the event-loop thread, before the
  // loop ends; the system may end the process as soon as it returns, so it
  // does the program's last work itself. run then returns 0 after a
  // session's end, 128 + the signal's number after a signal. Once the end
  // has begun (this one, or the loop's after the tray's quit), a signal
  // ends the process at once.
  std::function<void(AppHandle app)> on_session_end;
};

// Builds the application from the configuration, creates the windows, runs
// setup and then the event loop until exit; returns the exit code. An error
// when building or running fails (a window cannot be created, setup failed,
// the host cannot listen); a second instance returns 0 after its hand-over.
util::Result<int> run(Builder builder, const Config& config);

}  // namespace framework
