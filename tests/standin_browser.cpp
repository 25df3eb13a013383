// A stand-in for the browser that the desktop program starts for each of its
// windows, so that the tests under Wine need no Edge. Called like Edge in
// app mode:
//
//   standin_browser --app=URL --user-data-dir=DIR [--window-position=X,Y]
//                   [--window-size=W,H] [other switches, ignored]
//
// It behaves as Edge does where the program depends on it:
// - Its windows have Edge's class, Chrome_WidgetWin_1. The page's window
//   is shown at the given place, titled with the URL, and loads URL over
//   HTTP as a page would (it follows the attach redirect and keeps the
//   session cookie); once loaded it takes the page's <title>.
// - Like Chromium it names a message-only window of the class
//   Chrome_MessageWindow after DIR. A launch that finds one on its DIR
//   hands its URL over to that browser (WM_COPYDATA), which opens it in a
//   window of its own, and ends at once.
// - It ends when its last window is closed; a close request closes one.
// It writes its command line to DIR\standin.cmdline. When DIR holds a file
// "standin.script", it then sends the invocations listed there, one a line:
// "<origin>\t<name>\t<JSON arguments>", where the origin "-" is the page's
// own and any other text is sent as the Origin header in its place; each
// answer goes to DIR\standin.out as "<status>\t<body>" lines. A line
// "front" waits (up to 30 s each) until the page's window has been hidden
// (taken over) and then shown in front, as a page the user acts in. As in a
// browser, whose pages run apart from its windows, the window handles its
// messages meanwhile.
//
// From its environment: OSTREL_STANDIN_START_LOG names a file it first
// appends a line to, "start" and the system's tick count in milliseconds,
// so that a test can count the starts and the time between them;
// OSTREL_STANDIN_EXIT_EARLY makes it end at once, before it has a window,
// as a browser that cannot start does; OSTREL_STANDIN_EXTRA_WINDOWS makes
// it show two more windows before the page's, as the browser's own windows
// would (developer tools, or one opened with Ctrl+N): "DevTools" of Edge's
// class, and one of another class titled like the page;
// OSTREL_STANDIN_SLOW_HIDE makes each of its windows take 150 ms to hide,
// as a browser busy with something else gets to a hide late;
// OSTREL_STANDIN_RELAUNCH makes it start a copy of itself with the same
// command line (and without that variable) and end at once, as Chromium
// does when it was started elevated or finishes an update; when the value
// is a path, that program is started instead, as a browser's launcher
// starts the browser (its windows then belong to another program file);
// OSTREL_STANDIN_KEYS names a file each of its windows appends a line to
// when it receives the key V, "<its title>\tctrl+v" (or "\tv" without
// Ctrl), in UTF-8; OSTREL_STANDIN_WAIT names an event it waits for (up to
// 60 s) before it opens any window, as a browser that starts slowly.
// httplib brings winsock2.h, which must come before windows.h.
#include <httplib.h>

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr wchar_t WINDOW_CLASS[] = L"Chrome_WidgetWin_1";
constexpr wchar_t OTHER_CLASS[] = L"OstrelStandinOther";
constexpr wchar_t SINGLETON_CLASS[] = L"Chrome_MessageWindow";

std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(std::size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  std::wstring out(std::size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), out.data(), n);
  return out;
}

struct Options {
  std::string url;
  std::wstring profile;
  int x = CW_USEDEFAULT, y = CW_USEDEFAULT, width = 640, height = 480;
};

Options parse(int argc, wchar_t** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::wstring a = argv[i];
    auto value = [&](const wchar_t* prefix) -> const wchar_t* {
      const std::size_t n = std::wcslen(prefix);
      return a.compare(0, n, prefix) == 0 ? a.c_str() + n : nullptr;
    };
    if (const wchar_t* v = value(L"--app=")) o.url = utf8(v);
    if (const wchar_t* v = value(L"--user-data-dir=")) o.profile = v;
    if (const wchar_t* v = value(L"--window-position=")) swscanf(v, L"%d,%d", &o.x, &o.y);
    if (const wchar_t* v = value(L"--window-size=")) swscanf(v, L"%d,%d", &o.width, &o.height);
  }
  return o;
}

// What the page would do: attach, then the scripted invocations.
struct Page {
  std::string origin;  // http://127.0.0.1:port
  std::string cookie;  // name=value
  std::string route;
  std::string title;   // the document's <title>; empty when not loaded or none
};

std::string title_of(const std::string& html) {
  const std::size_t open = html.find("<title>");
  const std::size_t close = open == std::string::npos ? open : html.find("</title>", open);
  return close == std::string::npos ? std::string() : html.substr(open + 7, close - open - 7);
}

Page load(const std::string& url) {
  Page page;
  const std::string scheme = "http://";
  if (url.compare(0, scheme.size(), scheme) != 0) return page;
  const std::size_t slash = url.find('/', scheme.size());
  page.origin = url.substr(0, slash);
  const std::string target = slash == std::string::npos ? "/" : url.substr(slash);
  httplib::Client client(page.origin);
  client.set_connection_timeout(5);
  auto res = client.Get(target.c_str());
  if (!res) return page;
  const std::string set_cookie = res->get_header_value("Set-Cookie");
  page.cookie = set_cookie.substr(0, set_cookie.find(';'));
  page.route = res->status == 303 ? res->get_header_value("Location") : target;
  if (res->status == 303) {
    httplib::Headers headers = {{"Cookie", page.cookie}};
    auto doc = client.Get(page.route.c_str(), headers);
    if (doc && doc->status == 200) page.title = title_of(doc->body);
  } else if (res->status == 200) {
    page.title = title_of(res->body);
  }
  return page;
}

void run_script(const Page& page, const std::wstring& profile, HWND window) {
  std::ifstream script(std::filesystem::path(profile + L"\\standin.script"), std::ios::binary);
  if (!script) return;
  std::ofstream out(std::filesystem::path(profile + L"\\standin.out"), std::ios::binary);
  httplib::Client client(page.origin);
  std::string line;
  while (std::getline(script, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "front") {
      for (int i = 0; i < 3000 && IsWindowVisible(window); ++i) Sleep(10);
      for (int i = 0; i < 3000 && (!IsWindowVisible(window) || GetForegroundWindow() != window); ++i) Sleep(10);
      continue;
    }
    const std::size_t t1 = line.find('\t');
    const std::size_t t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
    if (t2 == std::string::npos) continue;
    const std::string origin = line.substr(0, t1);
    const std::string name = line.substr(t1 + 1, t2 - t1 - 1);
    const std::string args = line.substr(t2 + 1);
    httplib::Headers headers = {{"Origin", origin == "-" ? page.origin : origin},
                                {"Cookie", page.cookie}};
    // Beside the page, as its bridge calls.
    const std::string base = page.route.substr(0, page.route.rfind('/') + 1);
    auto res = client.Post((base + "ipc/" + name).c_str(), headers, args, "application/json");
    out << (res ? res->status : 0) << '\t' << (res ? res->body : std::string()) << '\n';
    out.flush();
  }
}

int OPEN_WINDOWS = 0;
bool SLOW_HIDE = false;
std::wstring KEYS_FILE;

void append_line(const std::wstring& path, const std::string& line) {
  // Appends are whole: windows of several browsers may write at once.
  HANDLE f = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(f, line.data(), DWORD(line.size()), &written, nullptr);
  CloseHandle(f);
}

std::string title_utf8(HWND window) {
  wchar_t title[512] = {};
  GetWindowTextW(window, title, 512);
  return utf8(title);
}

LRESULT CALLBACK window_proc(HWND window, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == WM_CREATE) ++OPEN_WINDOWS;
  if (msg == WM_KEYDOWN && wparam == 'V' && !KEYS_FILE.empty()) {
    append_line(KEYS_FILE, title_utf8(window) + ((GetKeyState(VK_CONTROL) & 0x8000) ? "\tctrl+v\n" : "\tv\n"));
  }
  // Sent before the window leaves the screen.
  if (msg == WM_SHOWWINDOW && !wparam && SLOW_HIDE) Sleep(150);
  if (msg == WM_DESTROY && --OPEN_WINDOWS == 0) PostQuitMessage(0);
  return DefWindowProcW(window, msg, wparam, lparam);
}

HWND open_window(const wchar_t* cls, const std::wstring& title, int x, int y, int width, int height, bool show) {
  HWND window = CreateWindowExW(0, cls, title.c_str(), WS_OVERLAPPEDWINDOW, x, y, width, height, nullptr, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
  if (window && show) ShowWindow(window, SW_SHOWNORMAL);
  return window;
}

// A later launch on the same profile hands its URL over: a window of its
// own for it, as the browser opens one.
LRESULT CALLBACK singleton_proc(HWND window, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == WM_COPYDATA) {
    const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
    const std::string url(static_cast<const char*>(data->lpData), data->cbData);
    open_window(WINDOW_CLASS, wide(url), 100, 100, 640, 480, true);
    return TRUE;
  }
  return DefWindowProcW(window, msg, wparam, lparam);
}

void write_file(const std::wstring& path, const std::string& text) {
  std::ofstream out(std::filesystem::path(path), std::ios::binary);
  out << text;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  wchar_t log[MAX_PATH];
  const DWORD log_len = GetEnvironmentVariableW(L"OSTREL_STANDIN_START_LOG", log, MAX_PATH);
  if (log_len > 0 && log_len < MAX_PATH) {
    append_line(log, "start " + std::to_string(GetTickCount64()) + "\n");
  }
  if (GetEnvironmentVariableW(L"OSTREL_STANDIN_EXIT_EARLY", nullptr, 0) > 0) return 3;
  wchar_t relaunch[MAX_PATH] = {};
  if (GetEnvironmentVariableW(L"OSTREL_STANDIN_RELAUNCH", relaunch, MAX_PATH) > 0) {
    SetEnvironmentVariableW(L"OSTREL_STANDIN_RELAUNCH", nullptr);
    wchar_t self[MAX_PATH];
    if (GetModuleFileNameW(nullptr, self, MAX_PATH) == 0) return 4;
    // A path names the program a launcher starts; any other value, itself.
    if (relaunch[0] != L'1' || relaunch[1] != 0) wcscpy(self, relaunch);
    std::wstring line = GetCommandLineW();
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 4;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return 0;
  }
  wchar_t keys[MAX_PATH] = {};
  if (GetEnvironmentVariableW(L"OSTREL_STANDIN_KEYS", keys, MAX_PATH) > 0) KEYS_FILE = keys;
  wchar_t wait_for[MAX_PATH] = {};
  if (GetEnvironmentVariableW(L"OSTREL_STANDIN_WAIT", wait_for, MAX_PATH) > 0) {
    if (HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, wait_for)) {
      WaitForSingleObject(event, 60000);
      CloseHandle(event);
    }
  }
  const Options options = parse(argc, argv);
  const HINSTANCE instance = GetModuleHandleW(nullptr);

  if (!options.profile.empty()) {
    if (HWND running = FindWindowExW(HWND_MESSAGE, nullptr, SINGLETON_CLASS, options.profile.c_str())) {
      COPYDATASTRUCT data{};
      data.cbData = DWORD(options.url.size());
      data.lpData = const_cast<char*>(options.url.data());
      DWORD_PTR result = 0;
      SendMessageTimeoutW(running, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG, 5000, &result);
      return 0;
    }
    WNDCLASSW singleton{};
    singleton.lpfnWndProc = singleton_proc;
    singleton.hInstance = instance;
    singleton.lpszClassName = SINGLETON_CLASS;
    RegisterClassW(&singleton);
    CreateWindowExW(0, SINGLETON_CLASS, options.profile.c_str(), 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance,
                    nullptr);
    write_file(options.profile + L"\\standin.cmdline", utf8(GetCommandLineW()));
  }

  for (const wchar_t* name : {WINDOW_CLASS, OTHER_CLASS}) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = window_proc;
    wc.hInstance = instance;
    wc.lpszClassName = name;
    wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));
    RegisterClassW(&wc);
  }
  const bool extra = GetEnvironmentVariableW(L"OSTREL_STANDIN_EXTRA_WINDOWS", nullptr, 0) > 0;
  SLOW_HIDE = GetEnvironmentVariableW(L"OSTREL_STANDIN_SLOW_HIDE", nullptr, 0) > 0;
  if (extra) open_window(WINDOW_CLASS, L"DevTools - " + wide(options.url), 0, 0, 400, 300, true);
  // With the extra windows the page's window shows only once it has its
  // title, so that the others are the first ones there.
  HWND window = open_window(WINDOW_CLASS, wide(options.url), options.x, options.y, options.width, options.height,
                            !extra);
  if (!window) return 1;

  const Page page = load(options.url);
  if (!page.title.empty()) SetWindowTextW(window, wide(page.title).c_str());
  if (extra) {
    open_window(OTHER_CLASS, wide(page.title), 0, 320, 400, 300, true);
    ShowWindow(window, SW_SHOWNORMAL);
  }
  if (!page.origin.empty() && !options.profile.empty()) {
    // Left running when the browser ends.
    std::thread([page, profile = options.profile, window] { run_script(page, profile, window); }).detach();
  }

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}
