// The application shell of the desktop program `ostrel`: start-up, the tray
// icon and its menu, placement and hiding of the two windows, the capture
// filters, the global hotkeys and quick paste.
//
// Everything here runs on the event-loop thread (framework.h) unless said
// otherwise; the process-wide statics below are read and written only there.
// Every operation that reads or writes settings opens its own store
// connection on framework::app_data_dir for that one operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db.h"
#include "framework/framework.h"
#include "paste.h"
#include "sys/sys.h"
#include "util/result.h"

namespace lib {

// Opens the store in the data directory of `app` for one operation: the
// framework's error when there is no data directory, else db::open's.
util::Result<db::Connection> open_store(framework::AppHandle app);

// ---- Start-up ----

// First makes the data folder (when missing) and its user's alone, or
// refuses it (util::check_data_folder: another user made it, planted
// something in it or can swap it): then, before anything is made in it or
// beside it, writes "error while running ostrel: the data folder is
// refused: {error}" to standard error and returns 101. Else builds the
// application from `config` (the built-in configuration of app/)
// with the single-instance guard, launch at login, global shortcuts, the
// dialogs, `invoke` as the pages' invocation handler (the program's entry
// gives commands::dispatch_invoke), setup_app and on_window_event, and runs
// its event loop; once it ends, gives the writer's last attempt at the clips
// not yet stored up to writer::QUIT_WAIT. When the system ends the program
// (the session's end, a signal on the model build) that attempt is made
// before the framework's session end returns. Returns the process's exit
// code: 0 after the tray's quit, after a session's end and for a second
// instance after its hand-over; 128 + the signal's number after a signal;
// 101, after writing "error while running ostrel: {error}" to standard
// error, when building or running failed (setup's error included).
int run(const framework::Config& config, framework::InvokeHandler invoke);

// The setup routine: logging, data directory (run made it), the first store
// open ("database ready at {dir}" and the filters, or "database init
// failed"), capture, writer, hotkeys (a failure only logged as "register
// hotkeys failed: {text}"), the tray, rebuild_tray, then "tray ready,
// hotkey registered, monitor started". Shows no window. An error (no data
// directory, no tray) ends the program.
util::Status setup_app(framework::AppHandle app);

// Installs the log pipeline on the data directory of `app`; without one,
// the program runs without a log. Never fails.
void setup_logging(framework::AppHandle app);

// The start-up lines (target "ostrel_lib").
inline constexpr std::string_view LOG_DB_READY = "database ready at ";
inline constexpr std::string_view LOG_DB_FAILED = "database init failed";
inline constexpr std::string_view LOG_HOTKEYS_FAILED = "register hotkeys failed: ";
inline constexpr std::string_view LOG_STARTED = "tray ready, hotkey registered, monitor started";

// ---- Tray ----

inline constexpr std::string_view TRAY_ID = "main-tray";
// The tooltip the tray is created with, before rebuild_tray.
inline constexpr std::string_view TRAY_TOOLTIP_CREATED = "Ostrel";

// The menu's item texts (ids "show", "reset_pos", "quit") and the tooltip.
struct TrayTexts {
  std::string_view show;
  std::string_view reset_pos;
  std::string_view quit;
  std::string_view tooltip;
  // After the number of clips that wait for the store, on a second line of
  // the tooltip while there are any.
  std::string_view waiting;
};

// The tooltip of `texts` while `waiting` clips wait for the store.
std::string tray_tooltip(const TrayTexts& texts, std::size_t waiting);

// English exactly when the stored "lang" is "en"; Chinese otherwise, and
// when there is no value.
TrayTexts tray_texts(const std::optional<std::string>& lang);

// The built-in 64 x 64 RGBA PNG of the tray icon.
std::string_view tray_icon_png();

// Creates the tray "main-tray": the decoded icon, the three items in
// Chinese, the tooltip "Ostrel", no menu on a left click, and the two tray
// handlers. The framework's error (or the decoder's) when any part cannot
// be made.
util::Status create_tray(framework::AppHandle app);

// Redoes the tray's menu and tooltip in the stored language ("en" exactly:
// English; anything else or an unreadable store: Chinese). Success when
// there is no tray; when the new menu cannot be made or set, the error, and
// the tray keeps its menu and tooltip. A failed tooltip is ignored.
util::Status rebuild_tray(framework::AppHandle app);

// Sets the tooltip again for the clips not yet stored now
// (writer::WAITING_NOW). Event-loop thread; failures are ignored.
void refresh_tray_tooltip(framework::AppHandle app);

// From setup until run returns, each change in the number of clips not yet
// stored refreshes the tray's tooltip on the event loop.
void follow_waiting_clips(framework::AppHandle app);
void stop_following_waiting_clips();

// "show": show_window_at_cursor; "reset_pos": "window_pos" = "" (failures
// ignored), then show_window_at_cursor; "quit": the event loop ends with
// code 0; any other id: nothing.
void on_tray_menu_event(framework::AppHandle app, std::string_view item_id);
// A left click (on release) or a left double click: show_window_at_cursor.
// Everything else: nothing (the framework opens the menu on a right click).
void on_tray_icon_event(framework::AppHandle app, const framework::TrayIconEvent& event);

// ---- Windows ----

inline constexpr std::string_view MAIN_LABEL = "main";
inline constexpr std::string_view QUICK_LIST_LABEL = "quick-list";
// Sizes the cursor rule uses when a window's own cannot be read.
inline constexpr framework::PhysicalSize MAIN_FALLBACK_SIZE{800, 640};
inline constexpr framework::PhysicalSize QUICK_LIST_FALLBACK_SIZE{420, 520};
inline constexpr std::int64_t DRAG_SUPPRESS_MS = 1500;

// Until this moment (ms since the Unix epoch) a loss of focus of the main
// window is ignored.
extern std::int64_t DRAG_SUPPRESS_UNTIL;

// The system clock (sys::system_time_ms) in ms since the Unix epoch; 0
// before 1970.
std::int64_t now_ms();

// Sets DRAG_SUPPRESS_UNTIL to now + 1500 ms.
void note_drag_start();

// Where the cursor rule puts a window of outer size `window` for a cursor
// on `monitor`: 16 logical pixels right of and below the cursor, pushed back
// to end 8 logical pixels inside the monitor, never left of or above its
// corner. Physical pixels, truncated toward zero and clamped to 32 bits.
framework::PhysicalPosition cursor_rule(framework::CursorPosition cursor,
                                        const framework::Monitor& monitor,
                                        framework::PhysicalSize window);

// Where a window at `position` of outer size `window` goes to lie within
// `monitor` by the cursor rule's margins: pushed back left or up to end 8
// logical pixels inside it, never left of or above its corner; a window
// that fits stays where it is.
framework::PhysicalPosition kept_inside(framework::PhysicalPosition position,
                                        const framework::Monitor& monitor,
                                        framework::PhysicalSize window);

// Moves `window` by the cursor rule (its outer size, else `fallback`).
// Leaves it where it is when the cursor or its monitor cannot be found.
void place_by_cursor(const framework::Window& window, framework::PhysicalSize fallback);

// A "window_pos" value: split at the first ",", each part trimmed of white
// space and read as a signed 32-bit decimal ([+-]digits). nullopt otherwise.
std::optional<framework::PhysicalPosition> parse_window_pos(std::string_view text);
// "x,y" as stored.
std::string format_window_pos(framework::PhysicalPosition pos);

// Whether `window` (the one in front) is this program's own: a window of
// this process or of a process that shows its pages
// (framework::shows_own_pages), or a window that shows one of them
// (framework::shows_own_page: the default browser's).
bool is_own_window(sys::Window window);

// Whether `window` is one of the taskbar's: the taskbar (Shell_TrayWnd,
// Shell_SecondaryTrayWnd) or the notification area's overflow flyout
// (NotifyIconOverflowWindow; Windows 11's TopLevelWindowForOverflowXamlIsland),
// by class. A click on the tray icon brings one to the front.
bool is_tray_window(sys::Window window);

// Whether `window` is one of the shell's flyouts, which close as soon as the
// user clicks elsewhere: Start, Search, the notification and quick settings
// flyouts, the emoji and clipboard panel and the widgets, the windows of
// their host processes (StartMenuExperienceHost.exe, SearchHost.exe,
// SearchApp.exe, SearchUI.exe, ShellExperienceHost.exe, ShellHost.exe,
// TextInputHost.exe, Widgets.exe); and explorer.exe's task switcher
// (MultitaskingViewFrame, XamlExplorerHostIslandWindow, TaskSwitcherWnd,
// ForegroundStaging). A UWP app's window (ApplicationFrameHost.exe's frame,
// the app's own CoreWindow) is none, nor are explorer.exe's other windows.
bool is_shell_flyout(sys::Window window);

// Whether a paste may go into `window` while it is in front: a window that
// is neither 0, nor is_own_window, nor is_tray_window. The desktop (Progman,
// WorkerW) is one: files paste onto it, a name into its rename.
bool is_paste_target(sys::Window window);

// Notes `window`, which came to the front, as the paste target
// (paste::PREV_FOREGROUND) when is_paste_target and not is_shell_flyout;
// otherwise the earlier target stays, so that a paste never goes into the
// program itself, nor into the taskbar that a click on the tray icon
// brought to the front, nor into a flyout that closed when the program's
// window was shown.
void note_foreground(sys::Window window);
// note_foreground of the window in front now.
void note_paste_target();
// The framework's foreground handler: note_foreground; and a window of
// another program (not `front_at_show`) coming to the front hides the
// windows of the manual-paste notice (note_notice_windows).
void on_foreground(framework::AppHandle app, std::uintptr_t window);

// The windows shown again, for the manual-paste notice, after a paste whose
// switch was refused. The program has no right to the foreground then, so
// Windows shows them on top without the focus, and no focus loss would
// ever hide them: those that have not gained the focus hide when the user
// moves on to another program's window. Event-loop thread.
struct NoticeWindows {
  std::vector<framework::Window> windows;
  sys::Window front_at_show = 0;  // in front when they were shown
};
extern NoticeWindows NOTICE_WINDOWS;

// Shows the main window at its remembered position (when that lies on a
// monitor), else by the cursor, after noting the paste target; then gives
// it the focus. Does not toggle. Never fails.
void show_window_at_cursor(framework::AppHandle app);

// Stores the main window's outer position as "window_pos". Never fails.
void save_window_pos(framework::AppHandle app);

// Close request: prevented, "main" saves its position, the window hides.
// Focus lost: "main" saves and hides unless the drag guard runs; any other
// window hides; a loss that the program's own hide caused (by_hide) does
// nothing. Resized: the quick list, which its page sizes after the shell
// has placed it, is kept inside its monitor. Everything else: nothing.
void on_window_event(const framework::Window& window, framework::WindowEvent& event);
// Shows the main window; the arguments and working folder are ignored.
void on_second_instance(framework::AppHandle app, std::vector<std::string> args, std::string cwd);

// ---- Capture filters ----

// The programs excluded when "excluded_apps" holds no usable list.
inline constexpr std::string_view BUILTIN_EXCLUDED_APPS[] = {"KeePass.exe", "KeePassXC.exe",
                                                             "1Password.exe", "Bitwarden.exe"};

// The list a stored "excluded_apps" gives: its strings, in order and
// unchanged, when it is exactly one JSON array of strings (white space
// around it allowed); the built-in list otherwise and when absent.
std::vector<std::string> excluded_apps_from(const std::optional<std::string>& stored);

// Reads "excluded_apps", "skip_images" and "skip_files" (on only for
// exactly "true") on `conn` and hands them to the capture. Never fails.
void reload_filters(const db::Connection& conn);

// ---- Hotkeys ----

// A parsed hotkey: a non-empty set of modifiers and one key by its W3C code.
using KeyCombo = framework::Shortcut;

// The key a key-code name stands for (its own case; the six other names
// give the key they stand for); nullopt for any other text.
std::optional<std::string> hotkey_key_name(std::string_view name);

// The combination a hotkey text names; nullopt without at least one
// modifier and one key. Pure.
std::optional<KeyCombo> parse_hotkey(std::string_view text);

// The error texts of register_hotkeys for stored texts that do not parse.
inline constexpr std::string_view ERR_EVOKE_HOTKEY = "热键格式无效";
inline constexpr std::string_view ERR_QUICK_LIST_HOTKEY = "快速列表热键格式无效";

// The four hotkey settings with their defaults applied.
struct HotkeySettings {
  std::string evoke = "Ctrl+Backquote";
  std::string quick_list = "Ctrl+KeyQ";
  bool quick_paste = true;                          // off only for "false"
  std::uint8_t quick_mod = framework::MOD_CTRL;     // "Alt"; "Win" or "Meta"
};

// Reads them from the store of `app`; all defaults when it cannot be opened.
HotkeySettings read_hotkey_settings(framework::AppHandle app);

// The modifier a stored "quick_mod" names: exactly "Alt" gives Alt, "Win"
// or "Meta" Super, anything else Ctrl.
std::uint8_t quick_mod_modifier(std::string_view stored);

// Drops every global hotkey and registers, in this order, the evoke hotkey,
// the quick-list hotkey and (unless quick paste is off) mod+Digit n and
// mod+Shift+Digit n for n = 1..9 (the evoke hotkey as toggling the main
// window, the quick list's as showing a window, the digits as typing into
// the window in front), each on its own: a refused combination
// leaves the others registered. A stored text that does not parse stands
// for that hotkey's default (one WARN line). Returns the first fault:
// ERR_EVOKE_HOTKEY or ERR_QUICK_LIST_HOTKEY for a text that does not parse,
// else the service's text of the first refusal, which names the combination.
util::Status register_hotkeys(framework::AppHandle app);

// On a press: hides a visible main window, else show_window_at_cursor.
void evoke_handler(framework::AppHandle app, const KeyCombo& combo, framework::ShortcutState state);
// On a press: notes the paste target, places the quick list by the cursor,
// shows and focuses it. Does not toggle.
void quick_list_handler(framework::AppHandle app, const KeyCombo& combo,
                        framework::ShortcutState state);
// A handler that runs quick_paste(app, index, pinned) on a press.
framework::ShortcutHandler quick_paste_handler(std::uint32_t index, bool pinned);

// ---- Quick paste ----

// The paste routine as the program runs it for a page or a hotkey: right
// before the switch to `target`, the program's visible windows (the one the
// paste was asked from) hide, so that the system hands the foreground back
// to the window behind them; the switch waits (up to 200 ms) until they are
// off the screen and no window of a page's browser is in front. When no
// keystroke was sent after that (false), they are shown and focused again
// once the events of their hiding have been handled, so that the page can
// tell the user to paste by hand (the main page's manual-paste notice).
// Otherwise as paste::paste_detail.
util::Result<bool> paste_into(framework::AppHandle app, const db::ClipDetail& detail,
                              paste::PasteMode mode, sys::Window target,
                              const std::filesystem::path& temp_dir);

// Pastes the index-th newest clip (0-based) among the pinned or the unpinned
// clips in its original formats through paste_into: into the noted paste
// target while the main window is visible, else into the window in front
// now, unless that is the program's own (the quick list): then into the
// noted target too. The outcome is only logged
// ("quick paste ok: idx={}, pinned={}", "quick paste fallback: ...",
// "quick paste failed: {}"); no clip, or no store, ends it silently.
void quick_paste(framework::AppHandle app, std::uint32_t index, bool pinned);

}  // namespace lib
