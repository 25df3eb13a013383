// The framework's win32 backend: the event loop on a hidden top-level
// window of the program, the tray, global shortcuts, the single-instance
// guard, the save dialog, monitors and cursor; and the two windows, each a
// browser app window on the loopback host that this backend starts, adopts
// and manages with Win32 calls.
//
// Facts this code leans on, measured under Wine 8 and true of Windows:
// another process's top-level window can be found by its process id, hidden,
// shown, moved and sized, made topmost and given WS_EX_TOOLWINDOW (no
// taskbar button) from here. Under Wine no WinEvent reaches an
// out-of-context hook and no low-level keyboard hook sees injected keys, so
// the foreground is also polled while one of the windows is visible, and a
// browser window that is closed anyway (Alt+F4, its own close button) is
// seen by its process ending, or by its handle going dead while the process
// lives on (another window of that browser keeps it running).
//
// No window of the program owns a browser's window, nor the other way
// round: an owner relation across threads attaches their input queues, so
// a busy event loop would stall typing in the page and a hung browser the
// tray. The browsers run in a job that ends them with the program, however
// it ends, and a browser left running on a window's profile folder (by a
// program that was ended before it could use the job) is ended before a new
// one is started there: a new one would hand its launch over to it and end.
//
// Every call that changes another process's window waits for that process
// to handle it (a style change, a hide); a browser busy with a request to
// this very program would then hold the event loop that must answer it. So
// those calls run on a thread of their own, in the order they were asked
// for, and the event loop only reads window state, which never waits.
#include "framework/win32/platform.h"

#include <commdlg.h>
#include <ole2.h>
#include <shlobj.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "framework/assets.h"
#include "framework/backend.h"
#include "framework/host.h"
#include "framework/win32/keys.h"
#include "util/fs.h"
#include "util/text.h"

namespace framework::backend {

namespace {

using framework::win32::hotkey_modifiers;
using framework::win32::virtual_key;
using sys::win32::wide_string;

constexpr wchar_t HIDDEN_CLASS[] = L"OstrelFrameworkWindow";
// The owner of a save dialog while it is open (a window of this thread).
constexpr wchar_t DIALOG_OWNER_CLASS[] = L"OstrelDialogOwner";
// Edge's (Chromium's) class of its top-level windows, and of the
// message-only window through which a launch on a profile folder finds the
// browser already running there, named after that folder.
constexpr wchar_t BROWSER_WINDOW_CLASS[] = L"Chrome_WidgetWin_1";
constexpr wchar_t BROWSER_SINGLETON_CLASS[] = L"Chrome_MessageWindow";
constexpr UINT WM_TRAY = WM_APP + 1;
// Posted by the window worker once one of the program's windows was given
// the foreground (lparam: the window).
constexpr UINT WM_FOREGROUND_GIVEN = WM_APP + 2;
// Posted by the window worker once it has resized one of the program's
// windows at the program's request (wparam: the window's id).
constexpr UINT WM_RESIZE_DONE = WM_APP + 3;
// WM_COPYDATA tag of a second launch's hand-over.
constexpr ULONG_PTR HAND_OVER_TAG = 0x4F535452;  // "OSTR"
constexpr UINT_PTR TIMER_WATCH = 1;
// Retries of a tray icon the notification area refused.
constexpr UINT_PTR TIMER_TRAY = 2;
constexpr UINT TRAY_RETRY_MS = 2000;
// How often the foreground, pending adoptions and held shortcuts are looked
// at while any of them needs it.
constexpr UINT WATCH_MS = 25;
// A key's asynchronous state may come from a cache up to 50 ms old (Wine
// keeps one), so for this long after a press a reading can still show the
// key up although it is held.
constexpr DWORD RELEASE_SETTLE_MS = 60;
// A browser that ends this soon after its start, before its window was ever
// shown, ended at once (it could not start, or it went as it came). After
// the second such end in a row it is started again only after a pause that
// doubles each time.
constexpr DWORD QUICK_END_MS = 5000;
constexpr DWORD FIRST_BACK_OFF_MS = 1000;
constexpr DWORD MAX_BACK_OFF_MS = 60000;

std::string narrow(std::wstring_view w) {
  return util::utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
}

util::Error last_error(std::string_view what) {
  const DWORD code = GetLastError();
  return util::Error{std::string(what) + ": " + util::os_error_text(int(code)), int(code)};
}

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
};

struct Hotkey {
  Shortcut shortcut;
  int id = 0;
  UINT vk = 0;
  bool held = false;  // pressed, release not seen yet
  DWORD pressed_at = 0;  // GetTickCount of the press
};

// Runs the calls that change the browsers' windows, one at a time, in
// order (see the top of this file).
struct WindowWorker {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  bool stopping = false;
  HANDLE thread = nullptr;
};

DWORD WINAPI window_worker_main(LPVOID param) {
  auto* worker = static_cast<WindowWorker*>(param);
  for (;;) {
    std::function<void()> op;
    {
      std::unique_lock<std::mutex> lock(worker->mu);
      worker->cv.wait(lock, [&] { return worker->stopping || !worker->queue.empty(); });
      if (worker->queue.empty()) return 0;
      op = std::move(worker->queue.front());
      worker->queue.pop_front();
    }
    op();
  }
}

struct State {
  App* app = nullptr;
  std::shared_ptr<WindowWorker> worker;
  HWND hidden = nullptr;
  HANDLE wake = nullptr;
  HANDLE instance_mutex = nullptr;
  HANDLE job = nullptr;  // the browsers' job: they end when its last handle closes
  bool ole = false;      // OleInitialize succeeded on the loop thread
  UINT taskbar_created = 0;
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
  std::wstring browser;  // the browser program; empty: the default browser
  std::vector<BrowserWindow> windows;  // WindowId = index + 1
  std::vector<TrayIcon> trays;
  std::vector<Hotkey> hotkeys;
  int next_hotkey_id = 1;
};

// The state of the one application of this process (for the callbacks that
// carry no pointer: the WinEvent hook).
State* CURRENT = nullptr;

State& state(App& app) { return *static_cast<State*>(app.backend_state.get()); }

// The browser processes running the windows of this process's
// applications. The capture's reader thread asks about them
// (is_page_process), so they are kept apart from the loop's own state.
std::mutex PAGE_PROCESSES_MU;
std::vector<DWORD> PAGE_PROCESSES;

void add_page_process(DWORD pid) {
  std::lock_guard<std::mutex> lock(PAGE_PROCESSES_MU);
  PAGE_PROCESSES.push_back(pid);
}

void forget_page_process(DWORD pid) {
  std::lock_guard<std::mutex> lock(PAGE_PROCESSES_MU);
  std::erase(PAGE_PROCESSES, pid);
}

// The wake-up events of the applications of this process, by application.
// Any thread may wake a loop, also one that is ending, so an event is never
// closed: a process runs one application (a test suite a few).
std::mutex WAKE_MU;
std::vector<std::pair<const App*, HANDLE>> WAKE_EVENTS;

HANDLE wake_event_of(const App& app) {
  std::lock_guard<std::mutex> lock(WAKE_MU);
  for (const auto& [owner, event] : WAKE_EVENTS) {
    if (owner == &app) return event;
  }
  return nullptr;
}

void change_window(State& s, std::function<void()> op) {
  {
    std::lock_guard<std::mutex> lock(s.worker->mu);
    s.worker->queue.push_back(std::move(op));
  }
  s.worker->cv.notify_one();
}

BrowserWindow* browser_window(State& s, WindowId id) {
  if (id == 0 || id > s.windows.size()) return nullptr;
  BrowserWindow& w = s.windows[id - 1];
  return w.destroyed ? nullptr : &w;
}

util::Error no_window() { return util::Error{"win32: no such window"}; }

// A line in the program's log: spdlog's default logger, which the program's
// logging takes in once it is set up. The windows are made before setup, so
// what comes before it waits for after_setup.
void note(State& s, spdlog::level::level_enum level, std::string text) {
  if (!s.setup_done) {
    s.early_lines.emplace_back(level, std::move(text));
    return;
  }
  spdlog::default_logger_raw()->log(level, spdlog::string_view_t(text.data(), text.size()));
}

// ---- DPI ----

// Positions and sizes are physical pixels only in a per-monitor aware
// process; Windows scales them for every other.
void become_dpi_aware() {
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  using SetContext = BOOL(WINAPI*)(HANDLE);
  auto set_context = reinterpret_cast<SetContext>(
      reinterpret_cast<void*>(GetProcAddress(user32, "SetProcessDpiAwarenessContext")));
  // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2, then V1.
  if (set_context && (set_context(reinterpret_cast<HANDLE>(-4)) || set_context(reinterpret_cast<HANDLE>(-3)))) {
    return;
  }
  SetProcessDPIAware();
}

double monitor_scale(HMONITOR monitor) {
  static const auto get_dpi = [] {
    using GetDpi = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
    HMODULE shcore = LoadLibraryW(L"shcore.dll");
    return shcore ? reinterpret_cast<GetDpi>(reinterpret_cast<void*>(GetProcAddress(shcore, "GetDpiForMonitor")))
                  : nullptr;
  }();
  UINT x = 96, y = 96;
  if (get_dpi && get_dpi(monitor, 0 /* MDT_EFFECTIVE_DPI */, &x, &y) == S_OK && x > 0) return x / 96.0;
  return 1.0;
}

double window_scale(HWND hwnd) {
  return monitor_scale(MonitorFromWindow(hwnd, MONITOR_DEFAULTTOPRIMARY));
}

double primary_scale() {
  const POINT origin{0, 0};
  return monitor_scale(MonitorFromPoint(origin, MONITOR_DEFAULTTOPRIMARY));
}

// ---- The watch timer ----

bool any_visible(const State& s) {
  for (const BrowserWindow& w : s.windows) {
    if (!w.destroyed && w.hwnd && (w.want_visible || IsWindowVisible(w.hwnd))) return true;
  }
  return false;
}

bool needs_watch(const State& s) {
  for (const BrowserWindow& w : s.windows) {
    if (!w.destroyed && ((!w.hwnd && w.process) || w.start_due)) return true;
  }
  for (const Hotkey& h : s.hotkeys) {
    if (h.held) return true;
  }
  return any_visible(s);
}

void update_timer(State& s) {
  const bool want = needs_watch(s);
  if (want == s.timer_on) return;
  if (want) {
    s.timer_on = SetTimer(s.hidden, TIMER_WATCH, WATCH_MS, nullptr) != 0;
  } else {
    KillTimer(s.hidden, TIMER_WATCH);
    s.timer_on = false;
  }
}

// ---- Focus ----

// The program's window that `hwnd` is, or that owns it (a dialog the window
// opened keeps the focus in that window, and so does the save dialog, whose
// owner stands in for the window).
WindowId id_of(const State& s, HWND hwnd) {
  for (HWND h = hwnd; h && h != s.hidden; h = GetWindow(h, GW_OWNER)) {
    if (h == s.dialog_owner) return s.dialog_for;
    for (std::size_t i = 0; i < s.windows.size(); ++i) {
      const BrowserWindow& w = s.windows[i];
      if (!w.destroyed && w.hwnd == h) return i + 1;
    }
  }
  return 0;
}

void remember_rects(BrowserWindow& w) {
  if (!w.hwnd || !IsWindow(w.hwnd)) return;
  RECT outer, client;
  if (!GetWindowRect(w.hwnd, &outer) || !GetClientRect(w.hwnd, &client)) return;
  POINT corner{0, 0};
  ClientToScreen(w.hwnd, &corner);
  w.outer = outer;
  w.inner = RECT{corner.x, corner.y, corner.x + client.right, corner.y + client.bottom};
  if (IsWindowVisible(w.hwnd) && !IsIconic(w.hwnd) && client.right > 0 && client.bottom > 0) {
    w.seen_inner = SIZE{client.right, client.bottom};
  }
}

// The window that has the foreground, counted only while the program shows
// it: a browser's window is in front for a moment before it is taken over
// and hidden, which is no focus of the program's.
WindowId focused_now(const State& s, HWND front = GetForegroundWindow()) {
  const WindowId id = id_of(s, front);
  return id && s.windows[id - 1].want_visible ? id : 0;
}

// Tells the windows that lost and gained the foreground, the loser first.
// No window in front is no change: the system passes through none while the
// active window goes away (the save dialog closing, its owner destroyed) and
// before it activates the next, and a loss seen there would hide a window
// that gets the focus back a moment later.
void check_foreground(State& s) {
  const HWND front = GetForegroundWindow();
  if (!front) return;
  const WindowId now = focused_now(s, front);
  if (now == s.focused) return;
  const WindowId lost = s.focused;
  s.focused = now;
  if (lost) post_window_event(*s.app, lost, WindowEvent{WindowEventKind::Focused, false, false});
  if (now) post_window_event(*s.app, now, WindowEvent{WindowEventKind::Focused, true, false});
}

// The window goes (hidden, closed): a focus it had is lost first.
void lose_focus(State& s, WindowId id, bool by_hide = false) {
  if (s.focused != id) return;
  s.focused = 0;
  post_window_event(*s.app, id, WindowEvent{WindowEventKind::Focused, false, false, by_hide});
}

// The program gave `hwnd` the foreground. The watch may not have seen it in
// front before something else came there (a switch within one look, or no
// look at all), so the gain is told here, and a loss since then right after.
void foreground_given(State& s, HWND hwnd) {
  const WindowId id = id_of(s, hwnd);
  if (id && s.windows[id - 1].want_visible && s.focused != id) {
    const WindowId lost = s.focused;
    s.focused = id;
    if (lost) post_window_event(*s.app, lost, WindowEvent{WindowEventKind::Focused, false, false});
    post_window_event(*s.app, id, WindowEvent{WindowEventKind::Focused, true, false});
  }
  check_foreground(s);
}

// Gives `hwnd` the foreground; on the window worker.
void give_foreground(HWND hidden, HWND hwnd) {
  if (SetForegroundWindow(hwnd)) PostMessageW(hidden, WM_FOREGROUND_GIVEN, 0, reinterpret_cast<LPARAM>(hwnd));
}

void CALLBACK on_foreground_event(HWINEVENTHOOK, DWORD, HWND, LONG, LONG, DWORD, DWORD) {
  if (CURRENT) check_foreground(*CURRENT);
}

// ---- Browser windows ----

// The browser of the program's windows: Microsoft Edge, from its App Paths
// entry, the current user's before the machine's (as the shell looks it up).
// Empty when there is none.
std::wstring find_browser() {
  constexpr wchar_t KEY[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";
  const struct {
    HKEY root;
    DWORD flags;
  } places[] = {
      {HKEY_CURRENT_USER, 0},
      {HKEY_LOCAL_MACHINE, 0},
      {HKEY_LOCAL_MACHINE, RRF_SUBKEY_WOW6432KEY},
  };
  for (const auto& p : places) {
    wchar_t buf[MAX_PATH * 2];
    DWORD size = sizeof buf;
    // RRF_RT_REG_SZ also takes REG_EXPAND_SZ data, expanded.
    if (RegGetValueW(p.root, KEY, nullptr, RRF_RT_REG_SZ | p.flags, nullptr, buf, &size) != ERROR_SUCCESS) {
      continue;
    }
    std::wstring path = buf;
    if (path.size() >= 2 && path.front() == L'"' && path.back() == L'"') path = path.substr(1, path.size() - 2);
    const DWORD attrs = GetFileAttributesW(path.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY)) return path;
  }
  return {};
}

std::wstring quote_arg(const std::wstring& arg) { return L"\"" + arg + L"\""; }

// The user's local application-data folder. The browsers' profiles live
// there rather than in the roaming folder, which a roaming user profile
// copies over the network at every logon.
util::Result<std::filesystem::path> local_app_data() {
  PWSTR path = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &path);
  if (FAILED(hr) || !path) {
    if (path) CoTaskMemFree(path);
    return util::Error{"cannot determine the local application-data folder (HRESULT " + std::to_string(hr) + ")"};
  }
  std::filesystem::path out(path);
  CoTaskMemFree(path);
  return out;
}

// Ends a browser that still runs on `profile`. A browser started there
// would hand its launch over to that one and end at once, so the window
// would never appear. Chromium's browsers name a message-only window after
// their profile folder, by which later launches find them: so does this.
void end_leftover(State& s, const std::filesystem::path& profile) {
  const std::wstring name = profile.wstring();
  for (int attempt = 0; attempt < 3; ++attempt) {
    HWND found = FindWindowExW(HWND_MESSAGE, nullptr, BROWSER_SINGLETON_CLASS, name.c_str());
    DWORD pid = 0;
    if (!found || !GetWindowThreadProcessId(found, &pid) || pid == 0 || pid == GetCurrentProcessId()) return;
    HANDLE leftover = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
    if (!leftover) {
      note(s, spdlog::level::warn,
           last_error("cannot end the browser left running on " + util::path_to_utf8(profile)).text);
      return;
    }
    const bool ended = TerminateProcess(leftover, 1) && WaitForSingleObject(leftover, 5000) == WAIT_OBJECT_0;
    CloseHandle(leftover);
    note(s, spdlog::level::info,
         "ended the browser (process " + std::to_string(pid) + ") left running on " + util::path_to_utf8(profile));
    if (!ended) return;
  }
}

// Starts the browser on `url` for window `w`, off screen until adopted.
util::Status launch(State& s, BrowserWindow& w, const std::string& url) {
  auto local = local_app_data();
  if (!local) return std::move(local).error();
  // Each window has a profile of its own, so that each is a browser process
  // of its own whose window can be told apart by its process id.
  const std::filesystem::path profile =
      *local / util::path_from_utf8(s.app->config.identifier) / "browser" / util::path_from_utf8(w.config.label);
  std::error_code ec;
  std::filesystem::create_directories(profile, ec);
  end_leftover(s, profile);
  // The browser takes the size in its own device-independent pixels, which
  // are the configuration's logical ones.
  const long width = std::lround(w.config.inner_size.width);
  const long height = std::lround(w.config.inner_size.height);
  // A browser slows down the timers of a hidden page and stops rendering
  // it; these keep a hidden page current, so that it shows the history as
  // it is the moment it is shown.
  std::wstring line = quote_arg(s.browser) + L" " + quote_arg(L"--app=" + wide_string(url)) + L" " +
                      quote_arg(L"--user-data-dir=" + profile.wstring()) +
                      L" --no-first-run --no-default-browser-check" +
                      L" --disable-background-timer-throttling --disable-backgrounding-occluded-windows" +
                      L" --disable-renderer-backgrounding --window-position=-32000,-32000" +
                      L" --window-size=" + std::to_wstring(width) + L"," + std::to_wstring(height);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // Suspended until it is in the job, so that nothing it starts escapes it.
  if (!CreateProcessW(s.browser.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr,
                      &si, &pi)) {
    util::Error e = last_error("cannot start the browser for the window " + w.config.label);
    note(s, spdlog::level::err, e.text);
    return e;
  }
  if (s.job && !AssignProcessToJobObject(s.job, pi.hProcess)) {
    // Jobs nest only from Windows 8 on; it still runs, but may outlive us.
    note(s, spdlog::level::warn,
         last_error("the browser of the window " + w.config.label + " runs outside the program's job").text);
  }
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  w.process = pi.hProcess;
  w.pid = pi.dwProcessId;
  w.started_at = GetTickCount64();
  w.shown = false;
  w.ending = false;
  w.start_due = false;
  add_page_process(w.pid);
  w.hwnd = nullptr;
  if (!w.want_inner) {
    const double scale = primary_scale();
    w.want_inner = SIZE{std::lround(width * scale), std::lround(height * scale)};
  }
  update_timer(s);
  return util::ok_status();
}

// Starts the browser of a window: now, or from the watch timer once the
// pause after browsers that kept ending at once is over.
util::Status start_for_showing(State& s, BrowserWindow& w) {
  if (GetTickCount64() < w.not_before) {
    w.start_due = true;
    update_timer(s);
    return util::ok_status();
  }
  w.start_due = false;
  auto url = host::attach_url(*s.app, w.config.label);
  if (!url) return std::move(url).error();
  return launch(s, w, *url);
}

// The pause before the next start after `quick_ends` ends at once in a row.
ULONGLONG back_off(int quick_ends) {
  if (quick_ends < 2) return 0;
  if (quick_ends - 2 >= 6) return MAX_BACK_OFF_MS;
  return std::min<ULONGLONG>(ULONGLONG(FIRST_BACK_OFF_MS) << (quick_ends - 2), MAX_BACK_OFF_MS);
}

// The page's own <title>, white space collapsed as a browser shows it;
// empty when the page has none.
std::wstring page_title(const App& app, const WindowConfig& config) {
  const auto html = assets::load(app.config.assets, "/" + config.page);
  if (!html) return {};
  std::string lower = *html;
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  std::size_t open = lower.find("<title");
  if (open == std::string::npos || (open = lower.find('>', open)) == std::string::npos) return {};
  const std::size_t close = lower.find("</title", open);
  if (close == std::string::npos) return {};
  std::string text;
  bool blank = false;
  for (char c : html->substr(open + 1, close - open - 1)) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
      blank = !text.empty();
      continue;
    }
    if (blank) text += ' ';
    blank = false;
    text += c;
  }
  return wide_string(text);
}

// The browser's window that shows the page: the browser's window class and
// the page's title (a browser may add its own name after " - "). The
// browser's other windows (sign-in, restore, what's new, a second window)
// carry other titles; its helper windows other classes.
bool is_page_window(HWND hwnd, const BrowserWindow& w) {
  wchar_t cls[64] = {};
  if (!GetClassNameW(hwnd, cls, 64) || wcscmp(cls, BROWSER_WINDOW_CLASS) != 0) return false;
  // Of another process's window the text is read without a message to it.
  wchar_t buf[512] = {};
  const int n = GetWindowTextW(hwnd, buf, 512);
  const std::wstring_view title(buf, std::size_t(std::max(n, 0)));
  for (const std::wstring& want : w.titles) {
    if (want.empty() || title.substr(0, want.size()) != want) continue;
    const std::wstring_view rest = title.substr(want.size());
    if (rest.empty() || rest.substr(0, 3) == L" - ") return true;
  }
  return false;
}

struct Search {
  const BrowserWindow* window;
  HWND found;
};

// The browser's window of the page: visible, unowned and of a real size (a
// browser keeps hidden and tiny helper windows as well).
BOOL CALLBACK find_top_level(HWND hwnd, LPARAM param) {
  auto* search = reinterpret_cast<Search*>(param);
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  if (pid != search->window->pid || !IsWindowVisible(hwnd) || GetWindow(hwnd, GW_OWNER)) return TRUE;
  RECT r;
  if (!GetWindowRect(hwnd, &r) || r.right - r.left < 100 || r.bottom - r.top < 50) return TRUE;
  if (!is_page_window(hwnd, *search->window)) return TRUE;
  search->found = hwnd;
  return FALSE;
}

// Outer size for an inner size, from the window's frame as it is now.
SIZE outer_for_inner(HWND hwnd, SIZE inner) {
  RECT outer, client;
  if (!GetWindowRect(hwnd, &outer) || !GetClientRect(hwnd, &client)) return inner;
  return SIZE{inner.cx + (outer.right - outer.left) - client.right,
              inner.cy + (outer.bottom - outer.top) - client.bottom};
}

void show_adopted(State& s, BrowserWindow& w, bool focus);

// Takes over the browser's window once it has appeared: hidden at once,
// then restyled as the configuration says and placed.
void adopt(State& s, BrowserWindow& w, HWND hwnd) {
  w.hwnd = hwnd;
  remember_rects(w);
  const WindowConfig config = w.config;
  const std::optional<SIZE> inner = w.want_inner;
  const std::optional<POINT> position = w.want_position;
  const HICON icon = s.window_icon;
  change_window(s, [=] {
    ShowWindow(hwnd, SW_HIDE);
    if (icon) {
      // Icon handles are the session's, so the browser's window can show ours
      // (on Windows; Wine keeps no icon sent from another process).
      SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
      SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
    }
    LONG_PTR ex = GetWindowLongPtrW(hwnd, GWL_EXSTYLE);
    if (config.skip_taskbar) {
      // A tool window gets no taskbar button (nor an Alt+Tab entry), owned
      // or not; no owner is given (see the top of this file).
      ex = (ex | WS_EX_TOOLWINDOW) & ~LONG_PTR(WS_EX_APPWINDOW);
    }
    SetWindowLongPtrW(hwnd, GWL_EXSTYLE, ex);
    LONG_PTR style = GetWindowLongPtrW(hwnd, GWL_STYLE);
    if (!config.decorations) style &= ~LONG_PTR(WS_CAPTION);
    if (!config.resizable) style &= ~LONG_PTR(WS_THICKFRAME);
    if (!config.maximizable) style &= ~LONG_PTR(WS_MAXIMIZEBOX);
    if (!config.minimizable) style &= ~LONG_PTR(WS_MINIMIZEBOX);
    SetWindowLongPtrW(hwnd, GWL_STYLE, style);
    SetWindowPos(hwnd, config.always_on_top ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0,
                 SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE | SWP_FRAMECHANGED);
    if (inner) {
      const SIZE outer = outer_for_inner(hwnd, *inner);
      SetWindowPos(hwnd, nullptr, 0, 0, outer.cx, outer.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    if (position) {
      SetWindowPos(hwnd, nullptr, position->x, position->y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
  });
  if (w.want_visible) show_adopted(s, w, w.want_focus);
}

void show_adopted(State& s, BrowserWindow& w, bool focus) {
  w.shown = true;
  const HWND hwnd = w.hwnd;
  const bool topmost = w.config.always_on_top;
  const HWND hidden = s.hidden;
  change_window(s, [=] {
    SetWindowPos(hwnd, topmost ? HWND_TOPMOST : HWND_TOP, 0, 0, 0, 0,
                 SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW | (focus ? 0 : SWP_NOACTIVATE));
    if (focus) give_foreground(hidden, hwnd);
  });
  update_timer(s);
}

// The browser's window does not know the configured minimum size, and the
// program cannot take part in its sizing loop: once the user lets go of a
// window made smaller than the minimum, it is brought back to it.
void keep_minimum(State& s, BrowserWindow& w) {
  if (!w.config.min_inner_size || (GetAsyncKeyState(VK_LBUTTON) & 0x8000)) return;
  const double scale = window_scale(w.hwnd);
  const LONG min_w = std::lround(w.config.min_inner_size->width * scale);
  const LONG min_h = std::lround(w.config.min_inner_size->height * scale);
  const LONG width = w.inner.right - w.inner.left, height = w.inner.bottom - w.inner.top;
  if (width >= min_w && height >= min_h) {
    w.clamped_from.reset();
    return;
  }
  const SIZE wanted{std::max(width, min_w), std::max(height, min_h)};
  // Asked once for each size seen below the minimum.
  if (w.clamped_from && w.clamped_from->cx == width && w.clamped_from->cy == height) return;
  w.clamped_from = SIZE{width, height};
  const HWND hwnd = w.hwnd;
  change_window(s, [hwnd, wanted] {
    const SIZE outer = outer_for_inner(hwnd, wanted);
    SetWindowPos(hwnd, nullptr, 0, 0, outer.cx, outer.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  });
}

// The adopted window is gone while its browser runs on (a second window of
// it, opened with Ctrl+N or the developer tools, keeps it running): that
// counts as the browser's end, so the process is ended and its end handled
// as any other (browser_ended).
void end_lost_window(State& s, BrowserWindow& w) {
  if (!w.process || w.ending) return;
  w.ending = true;
  // Its only window closed, a browser ends by itself; the loop may see the
  // window gone before it has handled that end.
  if (WaitForSingleObject(w.process, 0) == WAIT_OBJECT_0) {
    note(s, spdlog::level::info, "the window " + w.config.label + " was closed and its browser ended with it");
    return;
  }
  TerminateProcess(w.process, 0);
  note(s, spdlog::level::info,
       "the window " + w.config.label + " was closed while its browser ran on: the browser is started again");
}

void watch_browsers(State& s) {
  for (BrowserWindow& w : s.windows) {
    if (w.destroyed || w.default_browser) continue;
    if (w.hwnd && !IsWindow(w.hwnd)) {
      end_lost_window(s, w);
    } else if (!w.hwnd && w.process && !w.ending) {
      Search search{&w, nullptr};
      EnumWindows(find_top_level, reinterpret_cast<LPARAM>(&search));
      if (search.found) adopt(s, w, search.found);
    } else if (w.start_due && !w.process) {
      (void)start_for_showing(s, w);
    }
  }
}

// The browser process of `w` ended: the user closed its window, it
// crashed, or the program ended it (its window was lost). The window stays
// one of the program's. One whose window had been shown is a close request,
// as from a window of the program's own (a handler that does not prevent
// the close destroys it); one that had its window gets a new browser at
// once, hidden. A browser that ended at once (it could not start, or it
// went as it came) is started again only by the next showing, after a
// pause when that keeps happening, so that it cannot repeat without end.
void browser_ended(State& s, WindowId id) {
  BrowserWindow& w = s.windows[id - 1];
  CloseHandle(w.process);
  const bool had_window = w.hwnd != nullptr;
  forget_page_process(w.pid);
  // Only a window that was shown can have been closed by the user, which
  // is no failure however soon it came.
  const bool closable = had_window && w.shown;
  const ULONGLONG now = GetTickCount64();
  w.quick_ends = !closable && now - w.started_at < QUICK_END_MS ? w.quick_ends + 1 : 0;
  w.not_before = now + back_off(w.quick_ends);
  w.process = nullptr;
  w.hwnd = nullptr;
  w.pid = 0;
  w.ending = false;
  lose_focus(s, id);
  if (w.destroyed) return;
  if (had_window) {
    w.want_visible = false;
    w.start_due = false;
    w.want_position = POINT{w.outer.left, w.outer.top};
    // The size it was last seen with, which the user may have given it.
    if (w.seen_inner) w.want_inner = w.seen_inner;
    if (w.quick_ends == 0) (void)start_for_showing(s, w);
    if (closable) post_window_event(*s.app, id, WindowEvent{WindowEventKind::CloseRequested, false, false});
  } else if (w.start_due) {
    // A showing found its window lost and ended it for a new one.
    (void)start_for_showing(s, w);
  }
  update_timer(s);
}

// ---- Shortcuts ----

void watch_releases(State& s) {
  for (Hotkey& h : s.hotkeys) {
    if (!h.held || GetTickCount() - h.pressed_at < RELEASE_SETTLE_MS ||
        (GetAsyncKeyState(int(h.vk)) & 0x8000))
      continue;
    h.held = false;
    App* app = s.app;
    const Shortcut shortcut = h.shortcut;
    post(handle_of(*app), [app, shortcut] { deliver_shortcut(*app, shortcut, ShortcutState::Released); });
  }
}

void on_hotkey(State& s, int id) {
  for (Hotkey& h : s.hotkeys) {
    if (h.id != id) continue;
    // RegisterHotKey reports presses only; the release is the key going up
    // afterwards, watched by the timer.
    h.held = true;
    h.pressed_at = GetTickCount();
    App* app = s.app;
    const Shortcut shortcut = h.shortcut;
    post(handle_of(*app), [app, shortcut] { deliver_shortcut(*app, shortcut, ShortcutState::Pressed); });
    update_timer(s);
    return;
  }
}

// ---- Tray ----

HICON icon_from_rgba(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& rgba) {
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = LONG(width);
  header.bV5Height = -LONG(height);  // rows top to bottom
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC dc = GetDC(nullptr);
  HBITMAP colour = CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, dc);
  if (!colour) return nullptr;
  auto* out = static_cast<std::uint8_t*>(bits);
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    out[i] = rgba[i + 2];
    out[i + 1] = rgba[i + 1];
    out[i + 2] = rgba[i];
    out[i + 3] = rgba[i + 3];
  }
  // With a 32-bit colour bitmap the alpha channel decides; the mask is unused.
  HBITMAP mask = CreateBitmap(int(width), int(height), 1, 1, nullptr);
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = colour;
  info.hbmMask = mask;
  HICON icon = CreateIconIndirect(&info);
  DeleteObject(colour);
  DeleteObject(mask);
  return icon;
}

NOTIFYICONDATAW notify_data(const State& s, const TrayIcon& t) {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = s.hidden;
  nid.uID = t.uid;
  nid.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE | NIF_SHOWTIP;
  nid.uCallbackMessage = WM_TRAY;
  nid.hIcon = t.icon;
  // The tooltip holds at most 127 units.
  const std::size_t n = std::min<std::size_t>(t.tooltip.size(), std::size(nid.szTip) - 1);
  std::copy_n(t.tooltip.data(), n, nid.szTip);
  nid.szTip[n] = L'\0';
  return nid;
}

// Puts the icon in the notification area. TaskbarCreated may come while the
// icon is still there (Wine's area keeps its icons; Windows can broadcast it
// again with the icons in place), and an add of an icon that is there
// fails: the icon in place is then brought up to date instead.
bool add_to_shell(const State& s, const TrayIcon& t) {
  NOTIFYICONDATAW nid = notify_data(s, t);
  if (!Shell_NotifyIconW(NIM_ADD, &nid) && !Shell_NotifyIconW(NIM_MODIFY, &nid)) return false;
  nid.uVersion = NOTIFYICON_VERSION_4;
  Shell_NotifyIconW(NIM_SETVERSION, &nid);
  return true;
}

void set_tray_timer(State& s, bool on) {
  if (on == s.tray_timer_on) return;
  if (on) {
    s.tray_timer_on = SetTimer(s.hidden, TIMER_TRAY, TRAY_RETRY_MS, nullptr) != 0;
  } else {
    KillTimer(s.hidden, TIMER_TRAY);
    s.tray_timer_on = false;
  }
}

// Adds the icons that are not in the notification area. At logon it may not
// be ready for them yet: the timer tries again while any is refused, and
// Explorer's TaskbarCreated says when it is ready.
void add_missing_trays(State& s) {
  bool refused = false;
  for (TrayIcon& t : s.trays) {
    if (t.shown) continue;
    if (add_to_shell(s, t)) {
      t.shown = true;
      if (t.refusals > 0) log_tray_added(t.id, t.refusals);
      t.refusals = 0;
    } else {
      if (t.refusals++ == 0) log_tray_refused(t.id);
      refused = true;
    }
  }
  set_tray_timer(s, refused);
}

TrayIcon* tray_by_id(State& s, std::string_view id) {
  for (TrayIcon& t : s.trays) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

void open_menu(State& s, TrayIcon& t, POINT at) {
  HMENU menu = CreatePopupMenu();
  if (!menu) return;
  for (std::size_t i = 0; i < t.menu.items.size(); ++i) {
    const MenuItem& item = t.menu.items[i];
    AppendMenuW(menu, MF_STRING | (item.enabled ? 0 : MF_GRAYED), i + 1, wide_string(item.text).c_str());
  }
  // The menu closes when the user clicks elsewhere only if the owner is
  // the foreground window while it is open.
  SetForegroundWindow(s.hidden);
  const int chosen = int(TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, 0,
                                        s.hidden, nullptr));
  PostMessageW(s.hidden, WM_NULL, 0, 0);
  DestroyMenu(menu);
  if (chosen <= 0 || std::size_t(chosen) > t.menu.items.size()) return;
  post_tray_menu_event(*s.app, t.id, t.menu.items[std::size_t(chosen) - 1].id);
}

void on_tray(State& s, WPARAM wparam, LPARAM lparam) {
  const UINT event = LOWORD(lparam);
  const UINT uid = HIWORD(lparam);
  TrayIcon* t = nullptr;
  for (TrayIcon& each : s.trays) {
    if (each.uid == uid) t = &each;
  }
  if (!t) return;
  // NOTIFYICON_VERSION_4: the anchor point in wparam.
  const POINT at{short(LOWORD(wparam)), short(HIWORD(wparam))};
  TrayIconEvent e;
  e.position = CursorPosition{double(at.x), double(at.y)};
  switch (event) {
    case WM_LBUTTONDOWN: case WM_LBUTTONUP: case WM_RBUTTONDOWN: case WM_RBUTTONUP:
    case WM_MBUTTONDOWN: case WM_MBUTTONUP:
      e.kind = TrayIconEvent::Kind::Click;
      e.button = event == WM_LBUTTONDOWN || event == WM_LBUTTONUP   ? MouseButton::Left
                 : event == WM_RBUTTONDOWN || event == WM_RBUTTONUP ? MouseButton::Right
                                                                    : MouseButton::Middle;
      e.state = event == WM_LBUTTONDOWN || event == WM_RBUTTONDOWN || event == WM_MBUTTONDOWN
                    ? ButtonState::Down
                    : ButtonState::Up;
      break;
    case WM_LBUTTONDBLCLK: case WM_RBUTTONDBLCLK: case WM_MBUTTONDBLCLK:
      e.kind = TrayIconEvent::Kind::DoubleClick;
      e.button = event == WM_LBUTTONDBLCLK ? MouseButton::Left
                 : event == WM_RBUTTONDBLCLK ? MouseButton::Right
                                             : MouseButton::Middle;
      break;
    case WM_MOUSEMOVE:
      e.kind = TrayIconEvent::Kind::Move;
      break;
    case WM_CONTEXTMENU:
      open_menu(s, *t, at);
      return;
    default:
      return;
  }
  post_tray_icon_event(*s.app, t->id, e);
  if (event == WM_LBUTTONUP && t->menu_on_left_click) open_menu(s, *t, at);
}

// ---- Single instance ----

std::wstring instance_name(std::string_view identifier) {
  std::wstring name = wide_string(identifier);
  std::replace(name.begin(), name.end(), L'\\', L'_');
  // Local\: one instance per user session, as the user sees it.
  return L"Local\\" + name + L".single-instance";
}

void on_copy_data(State& s, const COPYDATASTRUCT& data) {
  if (data.dwData != HAND_OVER_TAG || !data.lpData) return;
  const std::string text(static_cast<const char*>(data.lpData), data.cbData);
  try {
    const nlohmann::json j = nlohmann::json::parse(text);
    std::vector<std::string> args = j.at("args").get<std::vector<std::string>>();
    std::string cwd = j.at("cwd").get<std::string>();
    post_second_instance(*s.app, std::move(args), std::move(cwd));
  } catch (const std::exception&) {
    // Not a hand-over of ours.
  }
}

// ---- The hidden window ----

LRESULT CALLBACK hidden_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  State* s = reinterpret_cast<State*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!s) return DefWindowProcW(hwnd, msg, wparam, lparam);
  switch (msg) {
    case WM_HOTKEY:
      on_hotkey(*s, int(wparam));
      return 0;
    case WM_TRAY:
      on_tray(*s, wparam, lparam);
      return 0;
    case WM_FOREGROUND_GIVEN:
      foreground_given(*s, reinterpret_cast<HWND>(lparam));
      return 0;
    case WM_RESIZE_DONE:
      // Told once the window has its new size, so that its size reads back.
      post_window_event(*s->app, WindowId(wparam), WindowEvent{WindowEventKind::Resized});
      return 0;
    case WM_COPYDATA:
      on_copy_data(*s, *reinterpret_cast<const COPYDATASTRUCT*>(lparam));
      return TRUE;
    case WM_TIMER:
      if (wparam == TIMER_TRAY) add_missing_trays(*s);
      if (wparam == TIMER_WATCH) {
        watch_browsers(*s);
        watch_releases(*s);
        check_foreground(*s);
        for (BrowserWindow& w : s->windows) {
          if (!w.destroyed && w.hwnd && IsWindowVisible(w.hwnd)) {
            remember_rects(w);
            keep_minimum(*s, w);
          }
        }
        update_timer(*s);
      }
      return 0;
    case WM_CLOSE:
      // Nobody closes the program by its hidden window.
      return 0;
    default:
      break;
  }
  if (msg == s->taskbar_created && msg != 0) {
    // Explorer started, or restarted with an empty notification area.
    for (TrayIcon& t : s->trays) t.shown = false;
    add_missing_trays(*s);
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

}  // namespace

// ---- Start and end ----

util::Status start(App& app) {
  become_dpi_aware();
  auto s = std::make_shared<State>();
  s->app = &app;
  // The save dialog runs on this thread, and its shell extensions need COM
  // in a single-threaded apartment, as OleInitialize makes it.
  s->ole = SUCCEEDED(OleInitialize(nullptr));
  s->worker = std::make_shared<WindowWorker>();
  s->worker->thread = CreateThread(nullptr, 0, window_worker_main, s->worker.get(), 0, nullptr);
  if (!s->worker->thread) return last_error("cannot start the window thread");
  s->wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!s->wake) return last_error("cannot create the event loop's wake-up event");
  {
    std::lock_guard<std::mutex> lock(WAKE_MU);
    WAKE_EVENTS.emplace_back(&app, s->wake);
  }
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = hidden_proc;
  wc.hInstance = instance;
  wc.lpszClassName = HIDDEN_CLASS;
  if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return last_error("cannot register the event loop's window class");
  }
  wc.lpfnWndProc = DefWindowProcW;
  wc.lpszClassName = DIALOG_OWNER_CLASS;
  if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return last_error("cannot register the dialog owner's window class");
  }
  // A top-level window, never shown, rather than a message-only one: only
  // top-level windows hear Explorer's TaskbarCreated broadcast. Its title is
  // given once the single-instance guard is held (later launches look for it).
  s->hidden = CreateWindowExW(WS_EX_TOOLWINDOW, HIDDEN_CLASS, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                              instance, nullptr);
  if (!s->hidden) return last_error("cannot create the event loop's window");
  SetWindowLongPtrW(s->hidden, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(s.get()));
  s->taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
  // Run elevated, the program would otherwise not hear a second launch of
  // normal rights, nor Explorer's TaskbarCreated (the system drops messages
  // from a lower integrity level that a window has not allowed).
  ChangeWindowMessageFilterEx(s->hidden, WM_COPYDATA, MSGFLT_ALLOW, nullptr);
  if (s->taskbar_created) ChangeWindowMessageFilterEx(s->hidden, s->taskbar_created, MSGFLT_ALLOW, nullptr);
  s->job = CreateJobObjectW(nullptr, nullptr);
  if (s->job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(s->job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      CloseHandle(s->job);
      s->job = nullptr;
    }
  }
  if (!s->job) {
    note(*s, spdlog::level::warn, last_error("cannot make the browsers' job; they may outlive the program").text);
  }
  s->foreground_hook = SetWinEventHook(EVENT_SYSTEM_FOREGROUND, EVENT_SYSTEM_FOREGROUND, nullptr,
                                       on_foreground_event, 0, 0, WINEVENT_OUTOFCONTEXT);
  s->browser = find_browser();
  if (s->browser.empty()) {
    note(*s, spdlog::level::warn,
         "Microsoft Edge was not found (no App Paths entry for msedge.exe): each window's page opens in the "
         "default browser when the window is shown");
  }
  if (app.config.window_icon_rgba.size() == 16 * 16 * 4) s->window_icon = icon_from_rgba(16, 16, app.config.window_icon_rgba);
  CURRENT = s.get();
  app.backend_state = s;
  return util::ok_status();
}

void stop(App& app) {
  if (!app.backend_state) return;
  State& s = state(app);
  for (TrayIcon& t : s.trays) {
    NOTIFYICONDATAW nid = notify_data(s, t);
    if (t.shown) Shell_NotifyIconW(NIM_DELETE, &nid);
    if (t.icon) DestroyIcon(t.icon);
  }
  s.trays.clear();
  for (const Hotkey& h : s.hotkeys) UnregisterHotKey(s.hidden, h.id);
  s.hotkeys.clear();
  // The browsers end with the program, as its own windows would: asked to
  // close first, so that they keep their profiles in order; the job ends
  // whatever is left of them.
  for (BrowserWindow& w : s.windows) {
    forget_page_process(w.pid);
    if (w.hwnd && IsWindow(w.hwnd)) PostMessageW(w.hwnd, WM_CLOSE, 0, 0);
    if (w.process) {
      if (WaitForSingleObject(w.process, 2000) != WAIT_OBJECT_0) TerminateProcess(w.process, 0);
      CloseHandle(w.process);
      w.process = nullptr;
    }
  }
  if (s.job) CloseHandle(s.job);
  {
    std::lock_guard<std::mutex> lock(s.worker->mu);
    s.worker->stopping = true;
  }
  s.worker->cv.notify_one();
  if (WaitForSingleObject(s.worker->thread, 3000) != WAIT_OBJECT_0) {
    // Held by a browser that does not answer; the thread keeps what it uses.
    new std::shared_ptr<WindowWorker>(s.worker);
  } else {
    CloseHandle(s.worker->thread);
  }
  if (s.foreground_hook) UnhookWinEvent(s.foreground_hook);
  if (s.timer_on) KillTimer(s.hidden, TIMER_WATCH);
  if (s.tray_timer_on) KillTimer(s.hidden, TIMER_TRAY);
  SetWindowLongPtrW(s.hidden, GWLP_USERDATA, 0);
  DestroyWindow(s.hidden);
  {
    std::lock_guard<std::mutex> lock(WAKE_MU);
    for (auto& entry : WAKE_EVENTS) {
      if (entry.first == &app) entry.first = nullptr;  // the event stays open (above)
    }
  }
  if (s.window_icon) DestroyIcon(s.window_icon);
  if (s.instance_mutex) CloseHandle(s.instance_mutex);
  if (s.ole) OleUninitialize();
  if (CURRENT == &s) CURRENT = nullptr;
  app.backend_state.reset();
}

// ---- The event loop ----

void wait(App& app) {
  State& s = state(app);
  std::vector<HANDLE> handles{s.wake};
  std::vector<WindowId> owners{0};
  for (std::size_t i = 0; i < s.windows.size(); ++i) {
    if (s.windows[i].process) {
      handles.push_back(s.windows[i].process);
      owners.push_back(i + 1);
    }
  }
  const DWORD r = MsgWaitForMultipleObjectsEx(DWORD(handles.size()), handles.data(), INFINITE, QS_ALLINPUT,
                                              MWMO_INPUTAVAILABLE);
  if (r > WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + handles.size()) browser_ended(s, owners[r - WAIT_OBJECT_0]);
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) break;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

void wake(App& app) {
  if (HANDLE event = wake_event_of(app)) SetEvent(event);
}

// ---- Windows ----

util::Result<WindowId> create_window(App& app, const WindowConfig& config, std::string_view page_url) {
  State& s = state(app);
  s.windows.push_back(BrowserWindow{});
  const WindowId id = s.windows.size();
  BrowserWindow& w = s.windows.back();
  w.config = config;
  w.titles = {page_title(app, config), wide_string(config.title)};
  w.want_visible = config.visible;
  w.want_focus = config.focus;
  if (s.browser.empty()) {
    // Without Edge the page opens in the default browser when the window is
    // shown; nothing of that window can be placed or hidden.
    w.default_browser = true;
    return id;
  }
  if (auto st = launch(s, w, std::string(page_url)); !st) {
    s.windows.pop_back();
    return std::move(st).error();
  }
  return id;
}

util::Result<WindowState> window_state(App& app, WindowId id) {
  State& s = state(app);
  BrowserWindow* w = browser_window(s, id);
  if (!w) return no_window();
  WindowState st;
  if (w->hwnd && IsWindow(w->hwnd)) {
    remember_rects(*w);
    st.visible = IsWindowVisible(w->hwnd) != 0;
    st.focused = focused_now(s) == id;
    st.scale = window_scale(w->hwnd);
  } else {
    st.visible = w->want_visible;
    st.scale = primary_scale();
    if (w->want_position) {
      const LONG dx = w->want_position->x - w->outer.left, dy = w->want_position->y - w->outer.top;
      OffsetRect(&w->outer, dx, dy);
      OffsetRect(&w->inner, dx, dy);
    }
    if (w->outer.right == w->outer.left) {
      const SIZE inner = w->want_inner.value_or(SIZE{std::lround(w->config.inner_size.width * st.scale),
                                                     std::lround(w->config.inner_size.height * st.scale)});
      w->outer.right = w->outer.left + inner.cx;
      w->outer.bottom = w->outer.top + inner.cy;
      w->inner = w->outer;
    }
  }
  st.outer_position = PhysicalPosition{w->outer.left, w->outer.top};
  st.inner_position = PhysicalPosition{w->inner.left, w->inner.top};
  st.outer_size = PhysicalSize{std::uint32_t(std::max(0L, w->outer.right - w->outer.left)),
                               std::uint32_t(std::max(0L, w->outer.bottom - w->outer.top))};
  st.inner_size = PhysicalSize{std::uint32_t(std::max(0L, w->inner.right - w->inner.left)),
                               std::uint32_t(std::max(0L, w->inner.bottom - w->inner.top))};
  return st;
}

util::Status show_window(App& app, WindowId id, bool focus) {
  State& s = state(app);
  BrowserWindow* w = browser_window(s, id);
  if (!w) return no_window();
  if (w->default_browser) {
    if (w->want_visible) return util::ok_status();
    auto url = host::attach_url(app, w->config.label);
    if (!url) return std::move(url).error();
    const std::wstring target = wide_string(*url);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // No message box of the shell's own: the failure goes to the log.
    info.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
    info.lpVerb = L"open";
    info.lpFile = target.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&info)) {
      util::Error e = last_error("cannot open the page of the window " + w->config.label + " in the default browser");
      note(s, spdlog::level::err, e.text);
      return e;
    }
    w->want_visible = true;
    return util::ok_status();
  }
  w->want_visible = true;
  w->want_focus = focus;
  if (w->hwnd && !IsWindow(w->hwnd)) {
    // Its window went while it was hidden: a new browser shows the page
    // once this one has ended.
    end_lost_window(s, *w);
    w->hwnd = nullptr;
    w->start_due = true;
    update_timer(s);
  } else if (w->hwnd) {
    show_adopted(s, *w, focus);
  } else if (!w->process) {
    // Its browser ended before its window appeared: a new one, shown once
    // it is taken over.
    if (auto st = start_for_showing(s, *w); !st) return st;
  }
  return util::ok_status();
}

util::Status hide_window(App& app, WindowId id) {
  State& s = state(app);
  BrowserWindow* w = browser_window(s, id);
  if (!w) return no_window();
  w->want_visible = false;
  if (!w->hwnd) return util::ok_status();
  remember_rects(*w);
  // The loss of focus comes before the window goes, as with a window of the
  // program's own.
  lose_focus(s, id, true);
  const HWND hwnd = w->hwnd;
  change_window(s, [hwnd] { ShowWindow(hwnd, SW_HIDE); });
  update_timer(s);
  return util::ok_status();
}

util::Status focus_window(App& app, WindowId id) {
  State& s = state(app);
  BrowserWindow* w = browser_window(s, id);
  if (!w) return no_window();
  w->want_focus = true;
  if (!w->hwnd) return util::ok_status();
  const HWND hwnd = w->hwnd;
  const HWND hidden = s.hidden;
  change_window(s, [hidden, hwnd] { give_foreground(hidden, hwnd); });
  return util::ok_status();
}

util::Status set_outer_position(App& app, WindowId id, PhysicalPosition position) {
  State& s = state(app);
  BrowserWindow* w = browser_window(s, id);
  if (!w) return no_window();
  w->want_position = POINT{position.x, position.y};
  if (!w->hwnd) return util::ok_status();
  const HWND hwnd = w->hwnd;
  change_window(s, [hwnd, position] {
    SetWindowPos(hwnd, nullptr, position.x, position.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  });
  // Read back as asked for until the move has happened.
  OffsetRect(&w->inner, position.x - w->outer.left, position.y - w->outer.top);
  OffsetRect(&w->outer, position.x - w->outer.left, position.y - w->outer.top);
  return util::ok_status();
}

util::Status set_inner_size(App& app, WindowId id, PhysicalSize size) {
  State& s = state(app);
  BrowserWindow* w = browser_window(s, id);
  if (!w) return no_window();
  w->want_inner = SIZE{LONG(size.width), LONG(size.height)};
  w->seen_inner.reset();  // seen again once it has the new size
  if (!w->hwnd) return util::ok_status();
  const HWND hwnd = w->hwnd;
  const HWND hidden = s.hidden;
  const SIZE inner = *w->want_inner;
  change_window(s, [hwnd, hidden, inner, id] {
    const SIZE outer = outer_for_inner(hwnd, inner);
    if (SetWindowPos(hwnd, nullptr, 0, 0, outer.cx, outer.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE)) {
      PostMessageW(hidden, WM_RESIZE_DONE, WPARAM(id), 0);
    }
  });
  return util::ok_status();
}

util::Status start_dragging(App& app, WindowId id) {
  State& s = state(app);
  BrowserWindow* w = browser_window(s, id);
  if (!w) return no_window();
  if (!w->hwnd) return util::Error{"the window " + w->config.label + " is not shown"};
  // The move loop runs in the browser's thread, which owns the window: the
  // system command with the caption hit-test starts it with the pressed
  // mouse button, as a press on a title bar does.
  ReleaseCapture();
  if (!PostMessageW(w->hwnd, WM_SYSCOMMAND, SC_MOVE | HTCAPTION, 0)) {
    return last_error("cannot start moving the window " + w->config.label);
  }
  return util::ok_status();
}

void destroy_window(App& app, WindowId id) {
  State& s = state(app);
  if (id == 0 || id > s.windows.size()) return;
  BrowserWindow& w = s.windows[id - 1];
  w.destroyed = true;
  if (s.focused == id) s.focused = 0;
  if (w.hwnd && IsWindow(w.hwnd)) {
    PostMessageW(w.hwnd, WM_CLOSE, 0, 0);
  } else if (w.process) {
    // Started again after a close and not shown yet: nobody will see it.
    TerminateProcess(w.process, 0);
  }
  w.hwnd = nullptr;
  update_timer(s);
}

// ---- Monitors and cursor ----

util::Result<CursorPosition> cursor_position(App&) {
  POINT p;
  if (!GetCursorPos(&p)) return last_error("cannot read the cursor position");
  return CursorPosition{double(p.x), double(p.y)};
}

util::Result<std::vector<Monitor>> monitors(App&) {
  std::vector<Monitor> out;
  auto each = [](HMONITOR monitor, HDC, LPRECT, LPARAM param) -> BOOL {
    MONITORINFOEXW info{};
    info.cbSize = sizeof info;
    if (!GetMonitorInfoW(monitor, &info)) return TRUE;
    Monitor m;
    m.name = narrow(info.szDevice);
    m.position = PhysicalPosition{info.rcMonitor.left, info.rcMonitor.top};
    m.size = PhysicalSize{std::uint32_t(info.rcMonitor.right - info.rcMonitor.left),
                          std::uint32_t(info.rcMonitor.bottom - info.rcMonitor.top)};
    m.work_position = PhysicalPosition{info.rcWork.left, info.rcWork.top};
    m.work_size = PhysicalSize{std::uint32_t(info.rcWork.right - info.rcWork.left),
                               std::uint32_t(info.rcWork.bottom - info.rcWork.top)};
    m.scale_factor = monitor_scale(monitor);
    reinterpret_cast<std::vector<Monitor>*>(param)->push_back(std::move(m));
    return TRUE;
  };
  if (!EnumDisplayMonitors(nullptr, nullptr, each, reinterpret_cast<LPARAM>(&out))) {
    return last_error("cannot list the monitors");
  }
  return out;
}

// ---- Tray ----

util::Status tray_add(App& app, const TrayConfig& config) {
  State& s = state(app);
  TrayIcon t;
  t.id = config.id;
  t.uid = UINT(s.trays.size() + 1);
  t.icon = icon_from_rgba(config.icon_width, config.icon_height, config.icon_rgba);
  if (!t.icon) return last_error("cannot create the tray icon's image");
  t.tooltip = wide_string(config.tooltip);
  t.menu = config.menu;
  t.menu_on_left_click = config.menu_on_left_click;
  // A refusal is no failure: at logon the notification area may not be
  // ready yet, and the icon is added as soon as it is.
  s.trays.push_back(std::move(t));
  add_missing_trays(s);
  return util::ok_status();
}

util::Status tray_set_menu(App& app, std::string_view id, const Menu& menu) {
  TrayIcon* t = tray_by_id(state(app), id);
  if (!t) return util::Error{"no tray icon with the id " + std::string(id)};
  // The popup menu is built from this each time it opens.
  t->menu = menu;
  return util::ok_status();
}

util::Status tray_set_tooltip(App& app, std::string_view id, std::string_view tooltip) {
  State& s = state(app);
  TrayIcon* t = tray_by_id(s, id);
  if (!t) return util::Error{"no tray icon with the id " + std::string(id)};
  t->tooltip = wide_string(tooltip);
  if (!t->shown) return util::ok_status();  // it comes with the icon
  NOTIFYICONDATAW nid = notify_data(s, *t);
  nid.uFlags = NIF_TIP | NIF_SHOWTIP;
  if (!Shell_NotifyIconW(NIM_MODIFY, &nid)) return util::Error{"the notification area refused the tooltip"};
  return util::ok_status();
}

// ---- Global shortcuts ----

util::Status shortcut_register(App& app, const Shortcut& shortcut) {
  State& s = state(app);
  const auto vk = virtual_key(shortcut.code);
  if (!vk) return util::Error{"global shortcut " + shortcut_text(shortcut) + " cannot be registered: no such key"};
  const int id = s.next_hotkey_id++;
  if (!RegisterHotKey(s.hidden, id, hotkey_modifiers(shortcut.modifiers), *vk)) {
    const DWORD code = GetLastError();
    return util::Error{"global shortcut " + shortcut_text(shortcut) + " cannot be registered: " +
                           util::os_error_text(int(code)),
                       int(code)};
  }
  s.hotkeys.push_back(Hotkey{shortcut, id, *vk, false});
  return util::ok_status();
}

void shortcut_unregister(App& app, const Shortcut& shortcut) {
  State& s = state(app);
  auto it = std::find_if(s.hotkeys.begin(), s.hotkeys.end(), [&](const Hotkey& h) { return h.shortcut == shortcut; });
  if (it == s.hotkeys.end()) return;
  UnregisterHotKey(s.hidden, it->id);
  s.hotkeys.erase(it);
}

// ---- Single instance ----

util::Result<bool> single_instance_acquire(App& app, std::string_view identifier) {
  State& s = state(app);
  HANDLE mutex = CreateMutexW(nullptr, TRUE, instance_name(identifier).c_str());
  const DWORD code = GetLastError();
  if (!mutex) return last_error("cannot create the single-instance guard");
  if (code == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    return false;
  }
  s.instance_mutex = mutex;
  // Only now is this the window that later launches hand over to: a launch
  // that lost the guard at the same moment keeps an untitled one, so two
  // such launches never hand over to each other and leave the first unaware.
  SetWindowTextW(s.hidden, wide_string(identifier).c_str());
  return true;
}

util::Status single_instance_hand_over(App& app, std::string_view identifier, const std::vector<std::string>& args,
                                       const std::string& cwd) {
  State& s = state(app);
  const std::wstring title = wide_string(identifier);
  struct Find {
    const std::wstring* title;
    HWND found = nullptr;
  } find{&title};
  auto each = [](HWND hwnd, LPARAM param) -> BOOL {
    auto* f = reinterpret_cast<Find*>(param);
    wchar_t cls[64], text[256];
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    if (pid == GetCurrentProcessId()) return TRUE;
    if (!GetClassNameW(hwnd, cls, 64) || wcscmp(cls, HIDDEN_CLASS) != 0) return TRUE;
    if (GetWindowTextW(hwnd, text, 256) <= 0 || *f->title != text) return TRUE;
    f->found = hwnd;
    return FALSE;
  };
  // The running instance titles its window just after it takes the guard;
  // a launch that comes at that moment waits for it.
  for (int i = 0; i < 100 && !find.found; ++i) {
    EnumWindows(each, reinterpret_cast<LPARAM>(&find));
    if (!find.found) Sleep(50);
  }
  if (!find.found) return util::Error{"the running instance of " + std::string(identifier) + " does not answer"};
  const std::string payload = compact_json(nlohmann::json{{"args", args}, {"cwd", cwd}});
  COPYDATASTRUCT data{};
  data.dwData = HAND_OVER_TAG;
  data.cbData = DWORD(payload.size());
  data.lpData = const_cast<char*>(payload.data());
  // The running instance may bring its window to the front for this launch.
  DWORD pid = 0;
  GetWindowThreadProcessId(find.found, &pid);
  AllowSetForegroundWindow(pid);
  DWORD_PTR result = 0;
  if (!SendMessageTimeoutW(find.found, WM_COPYDATA, reinterpret_cast<WPARAM>(s.hidden),
                           reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG, 5000, &result)) {
    return last_error("the running instance did not take the hand-over");
  }
  return util::ok_status();
}

std::vector<std::string> process_arguments() {
  std::vector<std::string> out;
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv) return out;
  for (int i = 0; i < argc; ++i) out.push_back(narrow(argv[i]));
  LocalFree(argv);
  return out;
}

std::string working_directory() {
  std::wstring buf(MAX_PATH, L'\0');
  DWORD n = GetCurrentDirectoryW(DWORD(buf.size()), buf.data());
  if (n > buf.size()) {
    buf.resize(n);
    n = GetCurrentDirectoryW(DWORD(buf.size()), buf.data());
  }
  buf.resize(n);
  return narrow(buf);
}

// ---- Dialogs ----

util::Result<std::optional<std::filesystem::path>> save_dialog(App& app, WindowId owner,
                                                               const std::string& default_name,
                                                               const std::vector<FileFilter>& filters) {
  State& s = state(app);
  BrowserWindow* w = browser_window(s, owner);
  // The dialog's owner is a window of this thread that stands in for the
  // browser's window: owned by that one, the dialog would attach the two
  // threads' input queues and disable it across processes. Topmost and over
  // the page, it keeps the dialog in front of the page and by it.
  const RECT over = w ? w->outer : RECT{};
  HWND owner_hwnd = CreateWindowExW(WS_EX_TOOLWINDOW | (w && w->config.always_on_top ? WS_EX_TOPMOST : 0),
                                    DIALOG_OWNER_CLASS, L"", WS_POPUP, over.left, over.top, over.right - over.left,
                                    over.bottom - over.top, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  if (!owner_hwnd) return last_error("cannot open the save dialog");
  struct OwnerGuard {
    State& s;
    HWND hwnd;
    ~OwnerGuard() {
      s.dialog_owner = nullptr;
      s.dialog_for = 0;
      DestroyWindow(hwnd);
    }
  } guard{s, owner_hwnd};
  s.dialog_owner = owner_hwnd;
  s.dialog_for = w ? owner : 0;
  std::wstring filter_text;
  for (const FileFilter& f : filters) {
    std::wstring patterns;
    for (const std::string& ext : f.extensions) {
      if (!patterns.empty()) patterns += L";";
      patterns += L"*." + wide_string(ext);
    }
    if (patterns.empty()) patterns = L"*.*";
    filter_text += wide_string(f.name) + L'\0' + patterns + L'\0';
  }
  filter_text += L'\0';
  std::wstring file = wide_string(default_name);
  file.resize(std::max<std::size_t>(file.size() + 1, 32768), L'\0');
  std::wstring default_ext;
  if (!filters.empty() && !filters.front().extensions.empty()) default_ext = wide_string(filters.front().extensions.front());
  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = owner_hwnd;
  ofn.lpstrFilter = filters.empty() ? nullptr : filter_text.c_str();
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = file.data();
  ofn.nMaxFile = DWORD(file.size());
  ofn.lpstrDefExt = default_ext.empty() ? nullptr : default_ext.c_str();
  ofn.Flags = OFN_EXPLORER | OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR | OFN_HIDEREADONLY;
  if (!GetSaveFileNameW(&ofn)) {
    const DWORD code = CommDlgExtendedError();
    if (code == 0) return std::optional<std::filesystem::path>{};
    return util::Error{"the save dialog failed (error " + std::to_string(code) + ")", int(code)};
  }
  return std::optional<std::filesystem::path>{std::filesystem::path(file.c_str())};
}

// ---- Paths ----

util::Result<std::filesystem::path> roaming_app_data() {
  PWSTR path = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &path);
  if (FAILED(hr) || !path) {
    if (path) CoTaskMemFree(path);
    return util::Error{"cannot determine the roaming application-data folder (HRESULT " + std::to_string(hr) + ")"};
  }
  std::filesystem::path out(path);
  CoTaskMemFree(path);
  return out;
}

// ---- Processes ----

bool is_page_process(std::uint32_t pid) {
  if (pid == 0) return false;
  std::lock_guard<std::mutex> lock(PAGE_PROCESSES_MU);
  return std::find(PAGE_PROCESSES.begin(), PAGE_PROCESSES.end(), pid) != PAGE_PROCESSES.end();
}

// ---- Hooks ----

void after_setup(App& app) {
  State& s = state(app);
  s.setup_done = true;
  for (auto& [level, text] : s.early_lines) note(s, level, std::move(text));
  s.early_lines.clear();
}
std::optional<util::Error> fault(std::string_view) { return std::nullopt; }

}  // namespace framework::backend
