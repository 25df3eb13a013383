// The framework's win32 backend: the event loop on a hidden top-level
// window of the program, its start and end, the watch timer, the window
// worker, monitors and cursor, and the program's paths.
//
// Every call that changes another process's window waits for that process
// to handle it (a style change, a hide); a browser busy with a request to
// this very program would then hold the event loop that must answer it. So
// those calls run on a thread of their own, the window worker, in the order
// they were asked for, and the event loop only reads window state, which
// never waits.
#include "framework/win32/platform.h"

#include <ole2.h>
#include <shlobj.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/win32/state.h"
#include "util/fs.h"
#include "util/text.h"

namespace framework::backend::detail {

std::string narrow(std::wstring_view w) {
  return util::utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
}

util::Error last_error(std::string_view what) {
  const DWORD code = GetLastError();
  return util::Error{std::string(what) + ": " + util::os_error_text(int(code)), int(code)};
}

namespace {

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

}  // namespace

State* CURRENT = nullptr;

namespace {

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

}  // namespace

void change_window(State& s, std::function<void()> op) {
  {
    std::lock_guard<std::mutex> lock(s.worker->mu);
    s.worker->queue.push_back(std::move(op));
  }
  s.worker->cv.notify_one();
}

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

namespace {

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

}  // namespace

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

namespace {

// ---- The watch timer ----

bool any_visible(const State& s) {
  for (const BrowserWindow& w : s.windows) {
    if (!w.destroyed && w.hwnd && (w.want_visible || IsWindowVisible(w.hwnd))) return true;
  }
  return false;
}

bool needs_watch(const State& s) {
  for (const BrowserWindow& w : s.windows) {
    if (!w.destroyed && ((!w.hwnd && w.process) || w.start_due || w.successor_until != 0)) return true;
    // A window closed while shown loses the focus as it goes, and the page
    // hides it at once: the watch must still see it gone, or its browser
    // would run on and the close be told only at the next showing.
    if (!w.destroyed && w.hwnd && w.process && !w.ending && !IsWindow(w.hwnd)) return true;
  }
  for (const Hotkey& h : s.hotkeys) {
    if (h.held) return true;
  }
  return s.front_taken || any_visible(s);
}

}  // namespace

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

namespace {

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
        watch_taken_front(*s);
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
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      // Windows may end the process as soon as this returns, so the
      // program's end (bounded well within the seconds Windows waits) is
      // done before it does.
      if (wparam) end_session(*s->app, 0);
      return 0;
    default:
      break;
  }
  if (msg == s->shell_hook && msg != 0) {
    // A layout switched inside one window (Win+Space, Alt+Shift) reaches
    // only that window's thread, with no change of the foreground: the
    // shell tells of it here.
    if ((wparam & 0x7FFF) == HSHELL_LANGUAGE) post_foreground_changed(*s->app);
    return 0;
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

}  // namespace framework::backend::detail

namespace framework::backend {

using namespace detail;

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
  s->shell_hook = RegisterWindowMessageW(L"SHELLHOOK");
  if (s->shell_hook && !RegisterShellHookWindow(s->hidden)) s->shell_hook = 0;
  s->foreground_hook = SetWinEventHook(EVENT_SYSTEM_FOREGROUND, EVENT_SYSTEM_FOREGROUND, nullptr,
                                       on_foreground_event, 0, 0, WINEVENT_OUTOFCONTEXT);
  s->browser = find_browser();
  if (s->browser.empty()) {
    note(*s, spdlog::level::warn,
         "Microsoft Edge was not found (no App Paths entry for msedge.exe): each window's page opens in the "
         "default browser when the window is shown");
    app.page_title_mark = new_title_mark();
  }
  recognise_pages_by_mark(app.page_title_mark);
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
  if (s.shell_hook) DeregisterShellHookWindow(s.hidden);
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

// ---- Hooks ----

void after_setup(App& app) {
  State& s = state(app);
  s.setup_done = true;
  for (auto& [level, text] : s.early_lines) note(s, level, std::move(text));
  s.early_lines.clear();
}
std::optional<util::Error> fault(std::string_view) { return std::nullopt; }

}  // namespace framework::backend
