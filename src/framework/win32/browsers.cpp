// The framework's win32 backend: the program's windows, each a browser app
// window on the loopback host that this backend starts, adopts and manages
// with Win32 calls.
//
// Facts this code leans on, measured under Wine 8 and true of Windows:
// another process's top-level window can be found by its process id, hidden,
// shown, moved and sized, made topmost and given WS_EX_TOOLWINDOW (no
// taskbar button) from here. A browser window that is closed anyway
// (Alt+F4, its own close button) is seen by its process ending, or by its
// handle going dead while the process lives on (another window of that
// browser keeps it running).
//
// No window of the program owns a browser's window, nor the other way
// round: an owner relation across threads attaches their input queues, so
// a busy event loop would stall typing in the page and a hung browser the
// tray. The browsers run in a job that ends them with the program, however
// it ends, and a browser left running on a window's profile folder (by a
// program that was ended before it could use the job) is ended before a new
// one is started there: a new one would hand its launch over to it and end.
//
// The calls that change a browser's window run on the window worker
// (loop.cpp): each waits for the browser to handle it.
#include "framework/win32/platform.h"

#include <shlobj.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "framework/assets.h"
#include "framework/host.h"
#include "framework/win32/state.h"
#include "util/fs.h"

namespace framework::backend::detail {

namespace {

// The browser processes running the windows of this process's
// applications. The capture's reader thread asks about them
// (is_page_process), so they are kept apart from the loop's own state.
std::mutex PAGE_PROCESSES_MU;
std::vector<DWORD> PAGE_PROCESSES;

void add_page_process(DWORD pid) {
  std::lock_guard<std::mutex> lock(PAGE_PROCESSES_MU);
  PAGE_PROCESSES.push_back(pid);
}

// Without Edge the pages open in the default browser, the user's own, which
// shows their other pages as well, and in windows of any title: "Ostrel -
// Wikipedia" is the user's. Its window counts as the program's only while
// it shows one of the pages, told by the mark the host puts into their
// titles, which the browser's window title carries (after the page's title,
// before the browser's own name, as with "and 2 more pages"). Nothing else
// is asked of the window's process: a browser started through a launcher
// shows its windows from another program file than the one the shell runs.
// Under PAGE_PROCESSES_MU; empty while the pages show in windows of their
// own.
std::wstring PAGE_TITLE_MARK;

std::wstring title_of(HWND hwnd) {
  // Of another process's window the text is read without a message to it.
  wchar_t buf[512] = {};
  const int n = GetWindowTextW(hwnd, buf, 512);
  return std::wstring(buf, std::size_t(std::max(n, 0)));
}

// A window of the default browser that shows one of the pages.
bool is_default_browser_page(HWND hwnd) {
  DWORD pid = 0;
  if (!hwnd || !GetWindowThreadProcessId(hwnd, &pid) || pid == 0 || pid == GetCurrentProcessId()) return false;
  std::wstring mark;
  {
    std::lock_guard<std::mutex> lock(PAGE_PROCESSES_MU);
    mark = PAGE_TITLE_MARK;
  }
  return !mark.empty() && title_of(hwnd).find(mark) != std::wstring::npos;
}

// A window's title is the page's: one of `titles`, alone or followed by the
// browser's own name after " - " (Firefox: an em dash).
bool titled_as_page(std::wstring_view title, const std::vector<std::wstring>& titles) {
  for (const std::wstring& want : titles) {
    if (want.empty() || title.substr(0, want.size()) != want) continue;
    const std::wstring_view rest = title.substr(want.size());
    if (rest.empty() || rest.substr(0, 3) == L" - " || rest.substr(0, 3) == L" \u2014 ") return true;
  }
  return false;
}

}  // namespace

std::string new_title_mark() {
  // Zero-width characters: default-ignorable (drawn as nothing), and none
  // of them white space, which a browser trims from titles. Sixteen of the
  // four carry 32 random bits.
  static constexpr const char* SYMBOLS[] = {"\xE2\x80\x8B", "\xE2\x80\x8C", "\xE2\x80\x8D", "\xE2\x81\xA0"};
  const std::string bits = host::random_token();
  std::string mark;
  for (std::size_t i = 0; i < 8; ++i) {
    const char c = bits[i];
    const int v = c <= '9' ? c - '0' : c - 'a' + 10;
    mark += SYMBOLS[v >> 2];
    mark += SYMBOLS[v & 3];
  }
  return mark;
}

void recognise_pages_by_mark(const std::string& mark) {
  std::lock_guard<std::mutex> lock(PAGE_PROCESSES_MU);
  PAGE_TITLE_MARK = wide_string(mark);
}

void forget_page_process(DWORD pid) {
  std::lock_guard<std::mutex> lock(PAGE_PROCESSES_MU);
  std::erase(PAGE_PROCESSES, pid);
}

BrowserWindow* browser_window(State& s, WindowId id) {
  if (id == 0 || id > s.windows.size()) return nullptr;
  BrowserWindow& w = s.windows[id - 1];
  return w.destroyed ? nullptr : &w;
}

// A show carried out seconds after the press would pop up and take the
// keyboard from whatever the user has turned to since (the program may set
// the foreground again as long as the user has not typed elsewhere), or,
// refused, leave a window on top that never had the focus and so never
// hides on losing it. The next press shows the window at once: its browser
// is ready by then.
void end_held_shows(State& s) {
  for (WindowId id : std::exchange(s.held_shows, {})) {
    BrowserWindow* w = browser_window(s, id);
    if (!w || w->default_browser || s.focused == id || !w->want_visible) continue;
    w->want_visible = false;
    w->want_focus = false;
    ++*w->shows;
    note(s, spdlog::level::info, "the window " + w->config.label + " is not shown late, after the front went back");
    if (!w->hwnd) continue;
    const HWND hwnd = w->hwnd;
    change_window(s, [hwnd] { ShowWindow(hwnd, SW_HIDE); });
  }
  update_timer(s);
}

namespace {

util::Error no_window() { return util::Error{"win32: no such window"}; }

}  // namespace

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

namespace {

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

// Whether this process runs elevated (its token says so).
bool process_elevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const bool ok = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
  CloseHandle(token);
  return ok && elevation.TokenIsElevated != 0;
}

// The process of the browser that runs on `profile` now: the one that named
// its message window after that folder, as Chromium's browsers do; 0 when
// none does.
DWORD browser_on_profile(const std::filesystem::path& profile) {
  const std::wstring name = profile.wstring();
  HWND found = FindWindowExW(HWND_MESSAGE, nullptr, BROWSER_SINGLETON_CLASS, name.c_str());
  DWORD pid = 0;
  if (!found || !GetWindowThreadProcessId(found, &pid) || pid == GetCurrentProcessId()) return 0;
  return pid;
}

// Takes the browser that started itself again on the profile of `w`, once
// the one started for it has ended, as the window's own: its window is then
// adopted as the first one's would have been.
void take_successor(State& s, BrowserWindow& w) {
  const DWORD pid = browser_on_profile(w.profile);
  if (pid == 0) return;
  HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_INFORMATION, FALSE, pid);
  if (!process) return;
  // Only one of the program's own job (it passes --do-not-de-elevate, so a
  // browser that starts itself again stays in it): a browser left on the
  // folder by an earlier run, or one still ending, is not taken for it.
  BOOL in_job = TRUE;
  if ((s.job && IsProcessInJob(process, s.job, &in_job) && !in_job) ||
      WaitForSingleObject(process, 0) == WAIT_OBJECT_0) {
    CloseHandle(process);
    return;
  }
  w.successor_until = 0;
  w.process = process;
  w.pid = pid;
  w.started_at = GetTickCount64();
  add_page_process(pid);
  note(s, spdlog::level::info,
       "the browser of the window " + w.config.label + " started itself again as process " + std::to_string(pid));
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
  w.profile = profile;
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
  // Started elevated, Chromium starts itself again with normal rights
  // through the shell, outside the program's job, and ends: the copy would
  // outlive the program, and its window, of another process, would be hard
  // to tell from the user's own browsers.
  if (process_elevated()) line += L" --do-not-de-elevate";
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
  return titled_as_page(title_of(hwnd), w.titles);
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
  const auto shows = w.shows;
  const unsigned ticket = shows->load();
  change_window(s, [=] {
    // Called off while the worker waited on the browser (its window slow to
    // take the restyle): no late show, no late focus.
    if (shows->load() != ticket) return;
    SetWindowPos(hwnd, topmost ? HWND_TOPMOST : HWND_TOP, 0, 0, 0, 0,
                 SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW | (focus ? 0 : SWP_NOACTIVATE));
    if (focus && shows->load() == ticket) give_foreground(hidden, hwnd);
  });
  update_timer(s);
}

}  // namespace

// The browser's window does not know the configured minimum size, and the
// program cannot take part in its sizing loop: once the user lets go of a
// window made smaller than the minimum, it is brought back to it.
void keep_minimum(State& s, BrowserWindow& w) {
  // The asynchronous state is the physical button's: with the buttons
  // swapped, the right one drags.
  const int primary = GetSystemMetrics(SM_SWAPBUTTON) ? VK_RBUTTON : VK_LBUTTON;
  if (!w.config.min_inner_size || (GetAsyncKeyState(primary) & 0x8000)) return;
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

namespace {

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

}  // namespace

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
    } else if (!w.process && w.successor_until != 0) {
      if (GetTickCount64() < w.successor_until) {
        take_successor(s, w);
      } else {
        w.successor_until = 0;
      }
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
  const bool ended_by_program = w.ending;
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
  } else if (!ended_by_program) {
    // It may have started itself again under another process id (started
    // elevated, or to finish an update): that one is looked for a while.
    w.successor_until = now + QUICK_END_MS;
    take_successor(s, w);
  }
  update_timer(s);
}

}  // namespace framework::backend::detail

namespace framework::backend {

using namespace detail;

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
  if (focus) ++s.focus_asks;
  if (focus && s.front_taken) s.held_shows.push_back(id);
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
    // Its browser ended before its window appeared: the one it started
    // again in its place, else a new one, shown once it is taken over.
    if (w->successor_until != 0) take_successor(s, *w);
    if (!w->process) {
      if (auto st = start_for_showing(s, *w); !st) return st;
    }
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
  ++s.focus_asks;
  if (s.front_taken && !w->default_browser) s.held_shows.push_back(id);
  if (!w->hwnd) return util::ok_status();
  const HWND hwnd = w->hwnd;
  const HWND hidden = s.hidden;
  const auto shows = w->shows;
  const unsigned ticket = shows->load();
  change_window(s, [hidden, hwnd, shows, ticket] {
    if (shows->load() == ticket) give_foreground(hidden, hwnd);
  });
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

bool is_page_process(std::uint32_t pid) {
  if (pid == 0) return false;
  {
    std::lock_guard<std::mutex> lock(PAGE_PROCESSES_MU);
    if (std::find(PAGE_PROCESSES.begin(), PAGE_PROCESSES.end(), pid) != PAGE_PROCESSES.end()) return true;
  }
  // The default browser shows the user's pages too: it is the program's
  // only while its window in front shows one of the program's.
  const HWND front = GetForegroundWindow();
  DWORD front_pid = 0;
  GetWindowThreadProcessId(front, &front_pid);
  return front_pid == pid && is_default_browser_page(front);
}

bool is_page_window(WindowId window) {
  const HWND hwnd = reinterpret_cast<HWND>(window);
  if (!hwnd) return false;
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  {
    std::lock_guard<std::mutex> lock(PAGE_PROCESSES_MU);
    if (pid != 0 && std::find(PAGE_PROCESSES.begin(), PAGE_PROCESSES.end(), pid) != PAGE_PROCESSES.end()) return true;
  }
  return is_default_browser_page(hwnd);
}

}  // namespace framework::backend
