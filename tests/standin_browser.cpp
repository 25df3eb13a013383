// A stand-in for the browser that the desktop program starts for each of its
// windows, so that the tests under Wine need no Edge. Called like Edge in
// app mode:
//
//   standin_browser --app=URL --user-data-dir=DIR [--window-position=X,Y]
//                   [--window-size=W,H] [other switches, ignored]
//
// It shows one top-level window at the given place, as the browser does, and
// loads URL over HTTP as a page would: it follows the attach redirect,
// keeps the session cookie and titles its window after the page's route.
// When DIR holds a file "standin.script", it then sends the invocations
// listed there, one a line: "<origin>\t<name>\t<JSON arguments>", where the
// origin "-" is the page's own and any other text is sent as the Origin
// header in its place; each answer goes to DIR\standin.out as
// "<status>\t<body>" lines. A close request ends it, as it ends the browser.
// With OSTREL_STANDIN_START_LOG set it first appends a line to the file it
// names, so that a test can count the starts. With OSTREL_STANDIN_EXIT_EARLY
// set in its environment it then ends at once, before it has a window, as a
// browser that cannot start does.
// httplib brings winsock2.h, which must come before windows.h.
#include <httplib.h>

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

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
};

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
    if (!doc || doc->status != 200) page.route += " (not loaded)";
  }
  return page;
}

void run_script(const Page& page, const std::wstring& profile) {
  std::ifstream script(std::filesystem::path(profile + L"\\standin.script"), std::ios::binary);
  if (!script) return;
  std::ofstream out(std::filesystem::path(profile + L"\\standin.out"), std::ios::binary);
  httplib::Client client(page.origin);
  std::string line;
  while (std::getline(script, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t t1 = line.find('\t');
    const std::size_t t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
    if (t2 == std::string::npos) continue;
    const std::string origin = line.substr(0, t1);
    const std::string name = line.substr(t1 + 1, t2 - t1 - 1);
    const std::string args = line.substr(t2 + 1);
    httplib::Headers headers = {{"Origin", origin == "-" ? page.origin : origin},
                                {"Cookie", page.cookie}};
    auto res = client.Post(("/ipc/" + name).c_str(), headers, args, "application/json");
    out << (res ? res->status : 0) << '\t' << (res ? res->body : std::string()) << '\n';
    out.flush();
  }
}

LRESULT CALLBACK window_proc(HWND window, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(window, msg, wparam, lparam);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  wchar_t log[MAX_PATH];
  const DWORD log_len = GetEnvironmentVariableW(L"OSTREL_STANDIN_START_LOG", log, MAX_PATH);
  if (log_len > 0 && log_len < MAX_PATH) {
    // Appends are whole: starts at the same moment each leave their own line.
    HANDLE f = CreateFileW(log, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f != INVALID_HANDLE_VALUE) {
      DWORD written = 0;
      WriteFile(f, "start\n", 6, &written, nullptr);
      CloseHandle(f);
    }
  }
  if (GetEnvironmentVariableW(L"OSTREL_STANDIN_EXIT_EARLY", nullptr, 0) > 0) return 3;
  const Options options = parse(argc, argv);
  WNDCLASSW wc{};
  wc.lpfnWndProc = window_proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"OstrelStandinBrowser";
  wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));
  RegisterClassW(&wc);
  HWND window = CreateWindowExW(0, wc.lpszClassName, wide(options.url).c_str(), WS_OVERLAPPEDWINDOW,
                                options.x, options.y, options.width, options.height, nullptr,
                                nullptr, wc.hInstance, nullptr);
  if (!window) return 1;
  ShowWindow(window, SW_SHOWNORMAL);

  const Page page = load(options.url);
  if (!page.route.empty()) SetWindowTextW(window, wide("standin " + page.route).c_str());
  if (!page.origin.empty() && !options.profile.empty()) run_script(page, options.profile);

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}
