// The framework's win32 backend, inside: the state of the application's
// event loop (its hidden window, the window worker, the browsers' windows,
// the tray icons and the shortcuts) and the calls through which the
// backend's files reach one another: the loop and its window (loop.cpp),
// the foreground (focus.cpp), the browsers' windows (browsers.cpp), the tray
// (tray.cpp), the global shortcuts (hotkeys.cpp), the single instance
// (instance.cpp) and the save dialog (dialogs.cpp). Include it after
// framework/win32/platform.h.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "framework/app.h"
#include "framework/backend.h"

namespace framework::backend::detail {

using sys::win32::wide_string;

inline constexpr wchar_t HIDDEN_CLASS[] = L"OstrelFrameworkWindow";
// The owner of a save dialog while it is open (a window of this thread).
inline constexpr wchar_t DIALOG_OWNER_CLASS[] = L"OstrelDialogOwner";
// Edge's (Chromium's) class of its top-level windows, and of the
// message-only window through which a launch on a profile folder finds the
// browser already running there, named after that folder.
inline constexpr wchar_t BROWSER_WINDOW_CLASS[] = L"Chrome_WidgetWin_1";
inline constexpr wchar_t BROWSER_SINGLETON_CLASS[] = L"Chrome_MessageWindow";
inline constexpr UINT WM_TRAY = WM_APP + 1;
// Posted by the window worker once one of the program's windows was given
// the foreground (lparam: the window).
inline constexpr UINT WM_FOREGROUND_GIVEN = WM_APP + 2;
// Posted by the window worker once it has resized one of the program's
// windows at the program's request (wparam: the window's id).
inline constexpr UINT WM_RESIZE_DONE = WM_APP + 3;
// WM_COPYDATA tag of a second launch's hand-over.
inline constexpr ULONG_PTR HAND_OVER_TAG = 0x4F535452;  // "OSTR"
inline constexpr UINT_PTR TIMER_WATCH = 1;
// Retries of a tray icon the notification area refused.
inline constexpr UINT_PTR TIMER_TRAY = 2;
inline constexpr UINT TRAY_RETRY_MS = 2000;
// How often the foreground, pending adoptions and held shortcuts are looked
// at while any of them needs it.
inline constexpr UINT WATCH_MS = 25;
// A key's asynchronous state may come from a cache up to 50 ms old (Wine
// keeps one), so for this long after a press a reading can still show the
// key up although it is held.
inline constexpr DWORD RELEASE_SETTLE_MS = 60;
// How long the hidden window holds the front for a window that a hotkey's
// handler asked to show: long enough for a browser that starts slowly, short
// enough that the user's typing is not lost for long when none comes.
inline constexpr ULONGLONG FRONT_HOLD_MS = 3000;
// A browser that ends this soon after its start, before its window was ever
// shown, ended at once (it could not start, or it went as it came). After
// the second such end in a row it is started again only after a pause that
// doubles each time.
inline constexpr DWORD QUICK_END_MS = 5000;
inline constexpr DWORD FIRST_BACK_OFF_MS = 1000;
inline constexpr DWORD MAX_BACK_OFF_MS = 60000;

// One of the program's windows: the browser process started for it and,
// once it has appeared, its adopted top-level window.
struct BrowserWindow {
  WindowConfig config;
  // The titles its browser window may carry: the page's own <title> (what
  // a browser shows) and the configured one.
  std::vector<std::wstring> titles;
  HWND hwnd = nullptr;
  HANDLE process = nullptr;
  DWORD pid = 0;
  bool destroyed = false;
  bool default_browser = false;  // no browser to adopt: pages open in the default one
  ULONGLONG started_at = 0;  // GetTickCount64 of the browser's start
  bool shown = false;        // its window has been shown since that start
  bool ending = false;       // its window was lost: the program ended its process
  int quick_ends = 0;        // ends at once in a row
  ULONGLONG not_before = 0;  // GetTickCount64 before which it is not started again
  bool start_due = false;    // shown while it may not be started yet
  // Its browser ended before its window appeared: until then a browser that
  // runs on its profile folder is taken for its own (one that restarted
  // itself under another process id: de-elevated, or finishing an update).
  ULONGLONG successor_until = 0;
  std::filesystem::path profile;  // the browser's profile folder
  // What the program asked for before the window appeared, applied when it
  // is adopted.
  bool want_visible = false;
  bool want_focus = false;
  std::optional<POINT> want_position;
  std::optional<SIZE> want_inner;
  // The last rectangles seen, answered while no window is adopted.
  RECT outer{};
  RECT inner{};
  // The inner size it was last seen with on the screen, since the program
  // last set one: a browser started again for it takes this one.
  std::optional<SIZE> seen_inner;
  std::optional<SIZE> clamped_from;  // the last size keep_minimum corrected
  // Moves on when a show asked for is called off (end_held_shows): the
  // window worker then skips the show and focus calls queued before.
  std::shared_ptr<std::atomic<unsigned>> shows = std::make_shared<std::atomic<unsigned>>(0);
};

struct TrayIcon {
  std::string id;
  UINT uid = 0;
  HICON icon = nullptr;
  std::wstring tooltip;
  Menu menu;
  bool menu_on_left_click = false;
  bool shown = false;  // in the notification area
  int refusals = 0;    // adds the notification area refused in a row
  // A left click or a selection was told, at GetTickCount clicked_at.
  bool clicked = false;
  DWORD clicked_at = 0;
};

struct Hotkey {
  Shortcut shortcut;
  int id = 0;
  UINT vk = 0;
  bool held = false;  // pressed, release not seen yet
  DWORD pressed_at = 0;  // GetTickCount of the press
};

// Runs the calls that change the browsers' windows, one at a time, in
// order (see loop.cpp).
struct WindowWorker {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  bool stopping = false;
  HANDLE thread = nullptr;
};

struct State {
  App* app = nullptr;
  std::shared_ptr<WindowWorker> worker;
  HWND hidden = nullptr;
  HANDLE wake = nullptr;
  HANDLE instance_mutex = nullptr;
  HANDLE job = nullptr;  // the browsers' job: they end when its last handle closes
  bool ole = false;      // OleInitialize succeeded on the loop thread
  UINT taskbar_created = 0;
  UINT shell_hook = 0;  // the shell hook's message, once the window is registered for it
  HWINEVENTHOOK foreground_hook = nullptr;
  HICON window_icon = nullptr;  // the configuration's default window icon
  bool timer_on = false;
  bool tray_timer_on = false;
  // The save dialog's owner while one is open, and the window it is for.
  HWND dialog_owner = nullptr;
  WindowId dialog_for = 0;
  // Lines written before setup, when the program's log is not there yet.
  bool setup_done = false;
  std::vector<std::pair<spdlog::level::level_enum, std::string>> early_lines;
  WindowId focused = 0;  // the window last told that it gained the focus
  HWND front = nullptr;  // the window of any program last seen in front
  HWND user_front = nullptr;  // the window of another program last seen in front
  HWND user_front_before = nullptr;  // and the one seen there before it
  // The hidden window was brought to the front for a hotkey's press
  // (take_front) and nothing else has come there since.
  bool front_taken = false;
  HWND taken_from = nullptr;      // the window in front when it was taken
  ULONGLONG front_taken_at = 0;   // GetTickCount64 then
  std::vector<WindowId> held_shows;  // the windows asked for the focus since then
  int focus_asks = 0;  // the program's focus requests of its windows so far
  std::wstring browser;  // the browser program; empty: the default browser
  std::vector<BrowserWindow> windows;  // WindowId = index + 1
  std::vector<TrayIcon> trays;
  std::vector<Hotkey> hotkeys;
  int next_hotkey_id = 1;
};

// The state of the one application of this process (for the callbacks that
// carry no pointer: the WinEvent hook).
extern State* CURRENT;

inline State& state(App& app) { return *static_cast<State*>(app.backend_state.get()); }

// ---- The loop (loop.cpp) ----

// UTF-16 to UTF-8.
std::string narrow(std::wstring_view w);
// `what` and the text of GetLastError's code, with that code.
util::Error last_error(std::string_view what);
// Queues `op` for the window worker, after every change asked for before.
void change_window(State& s, std::function<void()> op);
// A line in the program's log; lines before setup wait for after_setup.
void note(State& s, spdlog::level::level_enum level, std::string text);
// The scale (DPI / 96) of the monitor of `hwnd`, and of the primary one.
double monitor_scale(HMONITOR monitor);
double window_scale(HWND hwnd);
double primary_scale();
// Starts or stops the watch timer as the windows and shortcuts need it.
void update_timer(State& s);

// ---- The foreground (focus.cpp) ----

// The window that has the foreground, counted only while the program shows it.
WindowId focused_now(const State& s, HWND front = GetForegroundWindow());
// Tells the windows that lost and gained the foreground, the loser first.
void check_foreground(State& s);
// Remembers `front` as the user's window (user_front) when it is another
// program's: neither this process's nor a page's browser's.
void note_user_front(State& s, HWND front);
// The window goes (hidden, closed): a focus it had is lost first.
void lose_focus(State& s, WindowId id, bool by_hide = false);
// The program gave `hwnd` the foreground (told by the window worker).
void foreground_given(State& s, HWND hwnd);
// Gives `hwnd` the foreground; on the window worker.
void give_foreground(HWND hidden, HWND hwnd);
// A hotkey's press: brings the hidden window to the front while its
// WM_HOTKEY is handled, for the windows its handler shows later; `front` is
// the window in front until then.
void take_front(State& s, HWND front);
// After the press's handler ran: when the hidden window still has the front
// and no window was asked for the focus since (focus_asks still `asks`),
// the front goes back to `front`, the window the hotkey was pressed in.
void give_back_front(State& s, HWND front, int asks);
// Gives the front back to the window it was taken from once the hidden
// window has held it for FRONT_HOLD_MS (the window asked for the focus never
// came). The watch timer.
void watch_taken_front(State& s);
// The WinEvent hook of foreground changes.
void CALLBACK on_foreground_event(HWINEVENTHOOK, DWORD, HWND, LONG, LONG, DWORD, DWORD);

// ---- The browsers' windows (browsers.cpp) ----

// The window `id` unless it was destroyed; null otherwise.
BrowserWindow* browser_window(State& s, WindowId id);
// The front held for the windows in s.held_shows is given back without
// them: each that has not gained the focus is not shown after all, now or
// when its browser's window appears, and is hidden if it is on the screen.
void end_held_shows(State& s);
// The program's browser (Edge); empty when there is none.
std::wstring find_browser();
// Remembers the adopted window's rectangles as they are now.
void remember_rects(BrowserWindow& w);
// Keeps a window the user made too small at its minimum size.
void keep_minimum(State& s, BrowserWindow& w);
// Adopts the windows that appeared, starts the browsers that are due and
// ends the browsers whose window was lost.
void watch_browsers(State& s);
// The browser of the window `id` ended.
void browser_ended(State& s, WindowId id);
// The browser processes of the program's windows, for is_page_process.
void forget_page_process(DWORD pid);
// A mark for the pages' titles (App::page_title_mark), made anew each run:
// text the user does not see and no page of the user's carries by chance.
std::string new_title_mark();
// From now on a window of another process whose title carries `mark` shows
// one of the pages (is_page_window, is_page_process); empty: none does.
void recognise_pages_by_mark(const std::string& mark);

// ---- The tray (tray.cpp) ----

// An icon of the RGBA pixels (rows top to bottom); null on failure.
HICON icon_from_rgba(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& rgba);
// The notification area's record of `t`.
NOTIFYICONDATAW notify_data(const State& s, const TrayIcon& t);
// Adds the icons the notification area does not show yet.
void add_missing_trays(State& s);
// A message from the notification area about one of the icons.
void on_tray(State& s, WPARAM wparam, LPARAM lparam);

// ---- The shortcuts (hotkeys.cpp) ----

// Tells the releases of held shortcuts.
void watch_releases(State& s);
// WM_HOTKEY of the shortcut `id`.
void on_hotkey(State& s, int id);

// ---- The single instance (instance.cpp) ----

// WM_COPYDATA: a second launch's hand-over.
void on_copy_data(State& s, const COPYDATASTRUCT& data);

}  // namespace framework::backend::detail
