// The model desktop, for tests and for the model desktop page: act as the
// user of the one modelled screen and read what it shows. Only in the model
// build (OSTREL_PLATFORM_MODEL). The rest of the machine (other programs,
// the clipboard, the clock, the registry) is sys/model/control.h.
//
// The program's windows are windows of the program's own process in
// sys/model (sys::model::OWN_PID): a focused program window is the
// foreground window, and a window of another program coming to the front
// (focus_other, or sys::set_foreground_window by the paste routine) takes
// the focus from them. Focus follows Windows' order: the window that loses
// it hears so before the one that gains it; hiding the focused window gives
// the focus back to the last window of another program that had it.
//
// Threads: every function may be called from any thread but the event
// loop's. The user's actions reach the program's handlers through its event
// loop: the functions below that say "waits" return once the handlers have
// run; for the others, harness.h's drain() waits for them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/framework.h"
#include "sys/sys.h"
#include "util/result.h"

namespace framework::model::control {

// ---- The screen ----

// Back to the default screen: one monitor of 1920 x 1080 at scale 1, the
// cursor at its centre, no reservations, scripted answers, recorded dialog
// requests or faults, a ready notification area, no application-data
// override. Only while no application runs.
void reset();

// What Windows activates when one of the program's windows in front hides:
// `window` (0: none) from now on; nullopt (as after reset): the last window
// of another program that was in front, as is most often the case.
void set_activation_on_hide(std::optional<sys::Window> window);

// `window`, of another program, shows one of the program's pages, as the
// user's default browser does where there is no browser of the program's
// own: framework::shows_own_page answers true for it, and
// framework::shows_own_pages for its process while it is the foreground
// window. Until reset.
void show_page_in(sys::Window window);

// The folder the model takes as the user's roaming application-data folder
// (the data directory is this joined with the identifier); nullopt: the
// environment's APPDATA, else $XDG_DATA_HOME or ~/.local/share.
void set_app_data_base(std::optional<std::filesystem::path> dir);

// Where the start-up line goes; an empty function restores standard output.
void set_startup_line_sink(std::function<void(const std::string& line)> sink);

// The monitors, physical pixels; the primary is the one at 0,0 (else the
// first). Each window's scale follows the monitor that holds it.
void set_monitors(std::vector<Monitor> monitors);
std::vector<Monitor> monitors();
void set_cursor(double x, double y);

// The next `n` calls of a framework function fail with a platform error:
// one of "show", "hide", "set_focus", "is_visible", "outer_position",
// "outer_size", "set_position", "cursor_position", "monitor_from_point",
// "menu_item", "menu", "tray_create", "tray_set_menu", "tray_set_tooltip",
// "register_shortcut".
void fail_next(std::string_view operation, int n);

// The pages' browser is slow to carry out a hide, as a busy one is: after
// framework::hide a window stays shown, and in front, until the program has
// looked at its state `looks` times (the last look sees it hidden); showing
// it again meanwhile takes the hide back. 0 (after reset): hidden at once.
void set_slow_hide(int looks);

// The pages' browser gives up the front late, as one whose window goes off
// the screen before the window behind it is activated: a window hidden
// while in front (after the looks of set_slow_hide) stays the foreground
// window until the program has looked at its state `looks` more times, and
// the pages count as shown by a browser process of their own: the
// process of their windows, the program's own in the model, answers true
// to framework::shows_own_pages. 0 (after reset): the front goes with the
// hide, and no process shows the pages.
void set_late_activation(int looks);

// The program's switch to a window it shows for a hotkey comes only after
// the user has let go of the hotkey, as one does that goes through a task,
// a store read and a window worker: the focus requests made while a
// hotkey's press is handled are carried out right after its release. Off
// after reset.
void set_switch_after_release(bool late);

// The notification area is ready for tray icons, or not yet (at logon,
// before Explorer is up). While it is not, a tray icon's add is refused; the
// program keeps the icon, which appears once the area is ready again (as
// on Explorer's TaskbarCreated). reset makes it ready.
void set_notification_area_ready(bool ready);

// ---- Acting as the user ----

// The user clicks into the program's window: it becomes the foreground
// window. A hidden window takes the focus too (and stays hidden), as
// SetForegroundWindow gives it to an invisible window.
util::Status focus_window(std::string_view label);
// A window of program `exe` (a file name such as "KeePass.exe", or a full
// path) titled `title` comes to the front; the program's windows lose the
// focus. The same exe and title give the same window again. Returns it.
// `window_class` names the window's class (the taskbar's: "Shell_TrayWnd").
sys::Window focus_other(std::string_view exe, std::string_view title, std::string_view window_class = "");
// The user switches the keyboard layout inside `window` (Win+Space,
// Alt+Shift): its thread's layout changes, and the shell tells the program
// (HSHELL_LANGUAGE), with no change of the foreground. Waits.
void switch_layout(sys::Window window, sys::Layout layout);
// The user clicks the window's close button (it must be visible).
util::Status click_close(std::string_view label);
// The user's session ends (a sign-out, a restart, a shut-down), as Windows
// tells the program with WM_ENDSESSION: its session end runs on the event
// loop, and the application ends with code 0. Returns at once; an error
// when no application runs.
util::Status end_session();

// Presses, then releases the combination. True when the program had
// registered it (its handler then ran for both); false when nothing of the
// program answers. Waits.
bool press_hotkey(const Shortcut& shortcut);
// Another program holds (or lets go of) the combination: registering it
// fails while held.
void reserve_shortcut(const Shortcut& shortcut, bool held = true);
// A hotkey text as the settings store it ("Ctrl+Backquote", "Alt+Shift+KeyQ",
// "Ctrl+Q"); nullopt without a modifier and a key.
std::optional<Shortcut> parse_combo(std::string_view text);

enum class TrayClick { Left, Right, Double };
// A click on the tray icon, with the button events Windows reports for it
// (down and up; a double click: down, up, double, up). Waits.
util::Status tray_click(TrayClick click);
// The user chooses a menu item of the tray icon ("quit"). Waits.
util::Status tray_choose(std::string_view item_id);

// The next save dialogs' answers, in order: a path, an error text, or
// neither (cancelled). With none scripted a dialog is cancelled.
struct DialogAnswer {
  std::optional<std::string> path;
  std::optional<std::string> error;
};
void script_save_dialog(std::vector<DialogAnswer> answers);

// ---- Reading the screen ----

// What Windows tells a window when the foreground moves (WM_ACTIVATE): the
// window in front is deactivated, then the new one activated.
struct Activation {
  sys::Window window = 0;
  bool active = false;
  bool operator==(const Activation&) const = default;
};
// The activations since reset or the last call, in order; a switch to the
// window already in front is none.
std::vector<Activation> take_activations();
// The program's own hidden window, which comes to the front for the press
// of a hotkey that shows a window; 0 while no application runs.
sys::Window own_window();

struct WindowView {
  std::string label;
  bool visible = false;
  bool focused = false;
  PhysicalPosition position;  // outer position
  PhysicalSize size;          // inner size (no frame: the outer size too)
  double scale = 1.0;
  sys::Window sys_window = 0;  // its window in sys/model
};
// The program's window of that label; nullopt when there is none.
std::optional<WindowView> window(std::string_view label);

struct TrayView {
  std::string id;
  std::string tooltip;
  std::vector<MenuItem> menu;
  std::uint32_t icon_width = 0;
  std::uint32_t icon_height = 0;
  std::vector<std::uint8_t> icon_rgba;
};
// The program's tray icon ("main-tray" or the first); nullopt when none.
std::optional<TrayView> tray();

// What the system holds registered for the program, in registration order.
std::vector<Shortcut> registered_shortcuts();
// The keyboard layout whose virtual key the system holds for a registered
// combination; nullopt when it holds none for it.
std::optional<sys::Layout> shortcut_layout(const Shortcut& shortcut);

struct DialogRequest {
  std::string owner;  // window label
  std::string default_name;
  std::vector<FileFilter> filters;
};
// Every save dialog opened so far, in order.
std::vector<DialogRequest> save_dialog_requests();

// The running application; nullopt when none runs.
std::optional<AppHandle> current_app();

}  // namespace framework::model::control
