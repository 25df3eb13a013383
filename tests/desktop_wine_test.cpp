// The desktop program ostrel.exe under Wine, driven from the outside as a
// user and other programs would: it starts on an empty data directory with
// the stand-in browser registered as Edge, records a copy that ostrel-cli
// then lists, shows its adopted main window at the cursor on the evoke
// hotkey (topmost, no taskbar button, no owner), hides it when another
// program comes to the front and remembers where it was, hands a second
// launch over, lets its own page invoke and refuses a foreign origin,
// switches launch at login in Wine's registry, pastes by a digit hotkey into
// another program, and ends with 0 from its tray menu's quit item.
//
// The steps build on each other, so they run in order on one program. The
// suite after them starts a program of its own for each case: ended from
// outside, a browser left over from before, a page's window closed alone,
// a notification area not ready at logon, no Edge at all.
#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "db.h"
#include "test_support.h"
#include "wine_desktop.h"
#include "util/fs.h"
#include "util/text.h"

namespace {

using testsupport::eventually;
using winedesktop::key;
using winedesktop::press_evoke_hotkey;
using winedesktop::windows_path;


std::string narrow(const std::wstring& w) {
  return util::utf16_to_utf8(std::u16string(w.begin(), w.end()));
}


const std::wstring APP = windows_path(OSTREL_APP_PATH);
const std::wstring CLI = windows_path(OSTREL_CLI_PATH);
const std::wstring STANDIN = windows_path(STANDIN_BROWSER_PATH);
const std::wstring HELPER = windows_path(CAPTURE_HELPER_PATH);
const std::wstring PEER = windows_path(PASTE_PEER_PATH);

constexpr wchar_t APP_PATHS[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";
constexpr wchar_t RUN_KEY[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t APPROVED_KEY[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

// A wait of `ms` for a process or an event, as long as the shared deadline
// at the least: a loaded machine starts and ends Wine's processes slowly.
DWORD waiting(DWORD ms) { return DWORD(testsupport::deadline(std::chrono::milliseconds(ms)).count()); }

struct Process {
  PROCESS_INFORMATION pi{};
  bool started = false;
  bool start(std::wstring line, const wchar_t* env_name = nullptr, const wchar_t* env_value = nullptr) {
    if (env_name) SetEnvironmentVariableW(env_name, env_value);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi) != 0;
    start_error = started ? 0 : GetLastError();
    if (env_name) SetEnvironmentVariableW(env_name, nullptr);
    return started;
  }
  DWORD start_error = 0;  // the system's error code when it could not be started
  // The exit code, or -1 while it runs after `ms` (0: at once; else
  // stretched to the shared deadline).
  int wait(DWORD ms) {
    if (!started || WaitForSingleObject(pi.hProcess, ms ? waiting(ms) : 0) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    return int(code);
  }
  void end() {
    if (!started) return;
    if (WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(pi.hProcess, 9);
    WaitForSingleObject(pi.hProcess, waiting(5000));
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    started = false;
  }
};

// Output of a console program run to its end.
std::string run_captured(const std::wstring& line, const std::wstring& data_dir) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE read = nullptr, write = nullptr;
  if (!CreatePipe(&read, &write, &sa, 0)) return {};
  SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = write;
  si.hStdError = write;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION pi{};
  SetEnvironmentVariableW(L"OSTREL_DATA_DIR", data_dir.c_str());
  std::wstring cmd = line;
  const BOOL ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                                 &si, &pi);
  SetEnvironmentVariableW(L"OSTREL_DATA_DIR", nullptr);
  CloseHandle(write);
  std::string out;
  if (ok) {
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(read, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
    WaitForSingleObject(pi.hProcess, waiting(30000));
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
  }
  CloseHandle(read);
  return out;
}

// The windows of one process with the given class (visible or not).
std::vector<HWND> windows_of(DWORD pid, const wchar_t* cls) {
  struct Q {
    DWORD pid;
    const wchar_t* cls;
    std::vector<HWND> found;
  } q{pid, cls, {}};
  EnumWindows(
      [](HWND hwnd, LPARAM param) -> BOOL {
        auto* q = reinterpret_cast<Q*>(param);
        DWORD pid = 0;
        GetWindowThreadProcessId(hwnd, &pid);
        wchar_t name[128] = {};
        GetClassNameW(hwnd, name, 128);
        if ((q->pid == 0 || pid == q->pid) && wcscmp(name, q->cls) == 0) q->found.push_back(hwnd);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&q));
  return q.found;
}

std::wstring title_of(HWND hwnd) {
  wchar_t buf[512] = {};
  GetWindowTextW(hwnd, buf, 512);
  return buf;
}

// The stand-in's windows have Edge's class.
constexpr wchar_t BROWSER_CLASS[] = L"Chrome_WidgetWin_1";
// The titles of the two pages, which their windows take.
constexpr wchar_t MAIN_TITLE[] = L"Ostrel";
constexpr wchar_t QUICK_TITLE[] = L"Quick List";

// The stand-in's window that shows the page titled `title` (of process
// `pid`, or of any).
HWND standin_window(const std::wstring& title, DWORD pid = 0) {
  for (HWND w : windows_of(pid, BROWSER_CLASS)) {
    if (title_of(w) == title) return w;
  }
  return nullptr;
}

// Whether the program has taken the stand-in's window over: hidden and made
// a tool window. Hidden alone is no sign of it where the stand-in shows its
// page's window only once the page is loaded.
bool taken_over(HWND w) {
  return w && !IsWindowVisible(w) && (GetWindowLongPtrW(w, GWL_EXSTYLE) & WS_EX_TOOLWINDOW) != 0;
}

// For failure messages: the stand-in windows there are.
std::string standin_titles() {
  std::string out = "stand-in windows:";
  for (HWND w : windows_of(0, BROWSER_CLASS)) out += " [" + narrow(title_of(w)) + "]";
  return out;
}



std::wstring known_folder(const KNOWNFOLDERID& id) {
  PWSTR p = nullptr;
  SHGetKnownFolderPath(id, 0, nullptr, &p);
  std::wstring out = p ? p : L"";
  CoTaskMemFree(p);
  return out;
}

std::wstring roaming() { return known_folder(FOLDERID_RoamingAppData); }

// The browser profile of the program's window `label`: in the local
// application-data folder, which a roaming user profile does not copy.
std::filesystem::path profile_dir(const wchar_t* label) {
  return std::filesystem::path(known_folder(FOLDERID_LocalAppData)) / L"com.ostrel.app" / L"browser" / label;
}

std::wstring reg_string(HKEY root, const wchar_t* key, const wchar_t* name) {
  wchar_t buf[1024];
  DWORD size = sizeof buf;
  if (RegGetValueW(root, key, name, RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS) return L"<none>";
  return buf;
}

std::string reg_binary(HKEY root, const wchar_t* key, const wchar_t* name) {
  char buf[64];
  DWORD size = sizeof buf;
  if (RegGetValueW(root, key, name, RRF_RT_REG_BINARY, nullptr, buf, &size) != ERROR_SUCCESS) return "<none>";
  return std::string(buf, size);
}

// This test program puts `text` on the clipboard, as whatever window is in
// front would.
bool copy_text(const std::wstring& text) {
  if (!OpenClipboard(nullptr)) return false;
  EmptyClipboard();
  const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes);
  bool ok = false;
  if (void* p = block ? GlobalLock(block) : nullptr) {
    std::memcpy(p, text.c_str(), bytes);
    GlobalUnlock(block);
    ok = SetClipboardData(CF_UNICODETEXT, block) != nullptr;
  }
  if (!ok && block) GlobalFree(block);
  CloseClipboard();
  return ok;
}

bool file_contains(const std::filesystem::path& path, const std::string& text) {
  return testsupport::read_file(path).find(text) != std::string::npos;
}

// The day's log file in the data directory `data`; empty when none.
std::filesystem::path day_log(const std::filesystem::path& data) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(data / L"logs", ec)) {
    if (e.path().filename().wstring().rfind(L"ostrel.log.", 0) == 0) return e.path();
  }
  return {};
}

class Desktop : public testing::Test {
 protected:
  static inline Process app;
  static inline std::filesystem::path data;  // the data directory
  static inline HWND hidden = nullptr;       // the program's own window

  static void SetUpTestSuite() {
    data = std::filesystem::path(roaming()) / L"com.ostrel.app";
    std::error_code ec;
    std::filesystem::remove_all(data, ec);
    std::filesystem::remove_all(profile_dir(L"main").parent_path(), ec);
    // The page of "main" sends these once it has attached.
    std::filesystem::create_directories(profile_dir(L"main"), ec);
    testsupport::write_file(profile_dir(L"main") / L"standin.script",
                            "-\tget_data_dir\t{}\n"
                            "http://127.0.0.1:1\tget_data_dir\t{}\n"
                            "-\twindow:scale_factor\t{}\n"
                            "-\tset_autostart\t{\"enabled\":true}\n"
                            "-\tget_autostart\t{}\n");
    // The stand-in takes Edge's place, where the program looks for Edge.
    RegSetKeyValueW(HKEY_CURRENT_USER, APP_PATHS, nullptr, REG_SZ, STANDIN.c_str(),
                    DWORD((STANDIN.size() + 1) * sizeof(wchar_t)));
    RegDeleteKeyValueW(HKEY_CURRENT_USER, RUN_KEY, L"Ostrel");
    HKEY approved = nullptr;
    RegCreateKeyExW(HKEY_CURRENT_USER, APPROVED_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &approved, nullptr);
    RegCloseKey(approved);
    SetCursorPos(300, 200);
    app.start(L"\"" + APP + L"\"");
  }

  static void TearDownTestSuite() {
    app.end();
    for (HWND w : windows_of(0, BROWSER_CLASS)) PostMessageW(w, WM_CLOSE, 0, 0);
    RegDeleteTreeW(HKEY_CURRENT_USER, APP_PATHS);
    RegDeleteKeyValueW(HKEY_CURRENT_USER, RUN_KEY, L"Ostrel");
    RegDeleteKeyValueW(HKEY_CURRENT_USER, APPROVED_KEY, L"Ostrel");
  }

  static std::filesystem::path log_file() { return day_log(data); }
};

TEST_F(Desktop, StartsWithItsLogLinesTrayAndHiddenAdoptedWindows) {
  ASSERT_TRUE(app.started);
  ASSERT_TRUE(eventually([] { return file_contains(log_file(), "tray ready, hotkey registered, monitor started"); }))
      << testsupport::read_file(log_file());
  const std::string log = testsupport::read_file(log_file());
  EXPECT_NE(log.find("database ready at "), std::string::npos) << log;
  EXPECT_EQ(log.find("register hotkeys failed"), std::string::npos) << log;

  const auto own = windows_of(app.pi.dwProcessId, L"OstrelFrameworkWindow");
  ASSERT_EQ(own.size(), 1u);
  hidden = own[0];
  EXPECT_EQ(title_of(hidden), L"com.ostrel.app");

  // The tray icon is there: the notification area modifies only icons it has.
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = hidden;
  nid.uID = 1;
  EXPECT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &nid));

  // Both pages loaded in browser windows that the program took over, hidden,
  // with no owner: one across processes would tie their input together.
  for (const wchar_t* title : {MAIN_TITLE, QUICK_TITLE}) {
    SCOPED_TRACE(narrow(title));
    HWND w = nullptr;
    ASSERT_TRUE(eventually([&] { return (w = standin_window(title)) != nullptr; })) << standin_titles();
    EXPECT_TRUE(eventually([&] { return !IsWindowVisible(w); }));
    EXPECT_EQ(GetWindow(w, GW_OWNER), nullptr);
  }
}

TEST_F(Desktop, CopyInAnotherProgramIsListedByTheConsoleTool) {
  const std::wstring tag = std::to_wstring(GetCurrentProcessId());
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, (L"Local\\ostrel_desktop_ready_" + tag).c_str());
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, (L"Local\\ostrel_desktop_done_" + tag).c_str());
  Process helper;
  ASSERT_TRUE(helper.start(L"\"" + HELPER + L"\" text \"Notes\" Local\\ostrel_desktop_ready_" + tag +
                           L" Local\\ostrel_desktop_done_" + tag));
  HANDLE both[2] = {ready, helper.pi.hProcess};
  ASSERT_EQ(WaitForMultipleObjects(2, both, FALSE, waiting(20000)), WAIT_OBJECT_0);
  std::string listed;
  EXPECT_TRUE(eventually([&] {
    listed = run_captured(L"\"" + CLI + L"\" list", data.wstring());
    return listed.find("copied by the helper") != std::string::npos;
  })) << listed;
  SetEvent(done);
  helper.wait(10000);
  helper.end();
  CloseHandle(ready);
  CloseHandle(done);
}

TEST_F(Desktop, EvokeHotkeyShowsMainAtTheCursorOnTopWithoutTaskbarButton) {
  HWND main = standin_window(MAIN_TITLE);
  ASSERT_NE(main, nullptr);
  ASSERT_TRUE(SetCursorPos(300, 200));
  press_evoke_hotkey();
  ASSERT_TRUE(eventually([&] { return IsWindowVisible(main) != 0; }));
  RECT r{};
  GetWindowRect(main, &r);
  // Sixteen logical pixels right of and below the cursor, at scale 1.
  EXPECT_EQ(r.left, 316);
  EXPECT_EQ(r.top, 216);
  const LONG_PTR ex = GetWindowLongPtrW(main, GWL_EXSTYLE);
  EXPECT_TRUE(ex & WS_EX_TOPMOST);
  // Windows gives a button to WS_EX_APPWINDOW windows and to visible
  // unowned ones that are no tool windows; a tool window gets none.
  EXPECT_TRUE(ex & WS_EX_TOOLWINDOW);
  EXPECT_FALSE(ex & WS_EX_APPWINDOW);
  EXPECT_EQ(GetWindow(main, GW_OWNER), nullptr);
  EXPECT_FALSE(GetWindowLongPtrW(main, GWL_STYLE) & WS_CAPTION) << "no title bar";
  EXPECT_TRUE(eventually([&] { return GetForegroundWindow() == main; }));
}

TEST_F(Desktop, AnotherProgramInFrontHidesMainAndStoresItsPosition) {
  HWND main = standin_window(MAIN_TITLE);
  ASSERT_NE(main, nullptr);
  ASSERT_TRUE(IsWindowVisible(main));
  RECT r{};
  GetWindowRect(main, &r);
  // A window of this test program comes to the front.
  HWND other = CreateWindowExW(0, L"STATIC", L"another program", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40, 40, 200, 100,
                               nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(other, nullptr);
  SetForegroundWindow(other);
  EXPECT_TRUE(eventually([&] { return !IsWindowVisible(main); }));
  std::optional<std::string> pos;
  EXPECT_TRUE(eventually([&] {
    auto conn = db::open(data);
    if (!conn) return false;
    pos = db::get_setting_str(*conn, "window_pos");
    return pos.has_value() && !pos->empty();
  }));
  EXPECT_EQ(pos.value_or(""), std::to_string(r.left) + "," + std::to_string(r.top));
  DestroyWindow(other);
}

TEST_F(Desktop, CopyWhileTheMainWindowIsInFrontIsTheProgramsOwn) {
  // The main window is the browser's window, in the browser's process; a
  // copy made while it is in front (the merge copy, text selected in the
  // page) is the program's own all the same and is not recorded.
  HWND main = standin_window(MAIN_TITLE);
  ASSERT_NE(main, nullptr);
  press_evoke_hotkey();
  ASSERT_TRUE(eventually([&] { return IsWindowVisible(main) && GetForegroundWindow() == main; }));
  ASSERT_TRUE(copy_text(L"copied inside the page"));
  // Another program then copies: that copy is recorded, and by then the
  // one before it has been read.
  HWND other = CreateWindowExW(0, L"STATIC", L"another program", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40, 40, 200, 100,
                               nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(other, nullptr);
  SetForegroundWindow(other);
  ASSERT_TRUE(eventually([&] { return !IsWindowVisible(main); }));
  ASSERT_TRUE(copy_text(L"copied in another program"));
  std::string listed;
  EXPECT_TRUE(eventually([&] {
    listed = run_captured(L"\"" + CLI + L"\" list", data.wstring());
    return listed.find("copied in another program") != std::string::npos;
  })) << listed;
  EXPECT_EQ(listed.find("copied inside the page"), std::string::npos) << listed;
  DestroyWindow(other);
}

TEST_F(Desktop, QuickPasteWithItsHotkeyStillHeldTypesCtrlVAloneAndLeavesCtrlHeld) {
  // Another program's edit window in front, as the user works in it.
  const std::filesystem::path dir = data / L"peer";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  for (const wchar_t* f : {L"ready.txt", L"out.txt", L"keys.txt"}) std::filesystem::remove(dir / f, ec);
  Process peer;
  ASSERT_TRUE(peer.start(L"\"" + PEER + L"\" edit \"" + (dir / L"ready.txt").wstring() + L"\" \"" +
                         (dir / L"out.txt").wstring() + L"\" 20000 \"keys=" + (dir / L"keys.txt").wstring() +
                         L"\""));
  HWND edit = nullptr;
  ASSERT_TRUE(eventually([&] {
    const std::string handle = testsupport::read_file(dir / L"ready.txt");
    if (!handle.empty()) edit = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(std::stoull(handle)));
    return edit != nullptr && GetForegroundWindow() == edit;
  }));
  // Ctrl+1 pastes the newest clip, and the user is slow to let go.
  key(VK_CONTROL, false);
  key('1', false);
  EXPECT_EQ(peer.wait(30000), 0);
  EXPECT_EQ(testsupport::read_file(dir / L"out.txt"), "copied in another program");
  // Ctrl alone with the V, and the user's Ctrl still down afterwards: the
  // paste pressed and released the other Ctrl. (Wine lets the release of
  // one side clear the generic VK_CONTROL while the other is still down,
  // where Windows keeps it down until both are up, so the window's last
  // look may see no Ctrl; the key the user holds is the one that counts.)
  const std::string keys = testsupport::read_file(dir / L"keys.txt");
  EXPECT_TRUE(keys == "v ctrl\nafter ctrl\n" || keys == "v ctrl\nafter\n") << keys;
  key('1', true);
  key(VK_CONTROL, true);
  peer.end();
  EXPECT_TRUE(eventually([] { return file_contains(log_file(), "quick paste ok: idx=0, pinned=false"); }));
}

TEST_F(Desktop, SecondLaunchEndsWithZeroAndTheFirstShowsMain) {
  HWND main = standin_window(MAIN_TITLE);
  ASSERT_NE(main, nullptr);
  ASSERT_FALSE(IsWindowVisible(main));
  Process second;
  ASSERT_TRUE(second.start(L"\"" + APP + L"\" --from-test"));
  EXPECT_EQ(second.wait(20000), 0);
  second.end();
  EXPECT_TRUE(eventually([&] { return IsWindowVisible(main) != 0; }));
  EXPECT_EQ(app.wait(0), -1) << "the first instance still runs";
}

TEST_F(Desktop, OwnPageInvokesAForeignOriginIsRefused) {
  const std::filesystem::path out = profile_dir(L"main") / L"standin.out";
  std::vector<std::string> lines;
  ASSERT_TRUE(eventually([&] {
    lines.clear();
    const std::string text = testsupport::read_file(out);
    std::size_t at = 0;
    for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(text.substr(at, nl - at));
    return lines.size() >= 5;
  })) << testsupport::read_file(out);
  std::string dir_json = "\"" + util::path_to_utf8(data) + "\"";
  std::string escaped;
  for (char c : dir_json) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  const struct {
    const char* what;
    std::string expected;
  } cases[] = {
      {"a command from the page's own origin", "200\t" + escaped},
      {"the same command from another origin", "403\t"},
      {"a granted framework operation", "200\t1"},
      {"launch at login switched on", "200\tnull"},
      {"launch at login read back", "200\ttrue"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(lines[i].substr(0, cases[i].expected.size()), cases[i].expected) << lines[i];
  }
}

TEST_F(Desktop, LaunchAtLoginWroteTheRunAndApprovalValues) {
  std::wstring run = reg_string(HKEY_CURRENT_USER, RUN_KEY, L"Ostrel");
  // Quoted: the path may hold blanks.
  std::wstring expected = L"\"" + APP + L"\" ";
  CharLowerW(run.data());
  CharLowerW(expected.data());
  EXPECT_EQ(narrow(run), narrow(expected));
  EXPECT_EQ(reg_binary(HKEY_CURRENT_USER, APPROVED_KEY, L"Ostrel"), std::string("\x02\0\0\0\0\0\0\0\0\0\0\0", 12));
}

TEST_F(Desktop, TrayIconComesBackWhenExplorerRestartsAndLeftClickShowsMain) {
  ASSERT_NE(hidden, nullptr);
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = hidden;
  nid.uID = 1;
  // A restarted Explorer has no icons; it tells every top-level window.
  ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &nid));
  ASSERT_FALSE(Shell_NotifyIconW(NIM_MODIFY, &nid));
  PostMessageW(hidden, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_TRUE(eventually([&] { return Shell_NotifyIconW(NIM_MODIFY, &nid) != 0; }));

  HWND main = standin_window(MAIN_TITLE);
  ASSERT_NE(main, nullptr);
  press_evoke_hotkey();  // visible since the second launch: this hides it
  ASSERT_TRUE(eventually([&] { return !IsWindowVisible(main); }));
  // A left click as the notification area reports it (NOTIFYICON_VERSION_4).
  PostMessageW(hidden, WM_APP + 1, MAKEWPARAM(400, 300), MAKELPARAM(WM_LBUTTONDOWN, 1));
  PostMessageW(hidden, WM_APP + 1, MAKEWPARAM(400, 300), MAKELPARAM(WM_LBUTTONUP, 1));
  EXPECT_TRUE(eventually([&] { return IsWindowVisible(main) != 0; }));
}

// Opens the tray menu of the program whose hidden window is `hidden` as a
// right click does and chooses its last item, "退出"; false when no menu came.
bool choose_quit(HWND hidden, DWORD pid) {
  // What the notification area sends on a right click (NOTIFYICON_VERSION_4).
  PostMessageW(hidden, WM_APP + 1, MAKEWPARAM(400, 300), MAKELPARAM(WM_CONTEXTMENU, 1));
  HWND menu = nullptr;
  if (!eventually([&] {
        for (HWND m : windows_of(pid, L"#32768")) {
          if (IsWindowVisible(m)) menu = m;
        }
        return menu != nullptr;
      })) {
    return false;
  }
  // By the keys the menu's own loop reads from its thread's queue (the
  // foreground may be another window).
  for (WPARAM vk : {VK_UP, VK_RETURN}) {
    PostMessageW(menu, WM_KEYDOWN, vk, 1);
    PostMessageW(menu, WM_KEYUP, vk, 1 | (1u << 30) | (1u << 31));
  }
  return true;
}

TEST_F(Desktop, QuitItemOfTheTrayMenuEndsWithZero) {
  ASSERT_NE(hidden, nullptr);
  ASSERT_TRUE(choose_quit(hidden, app.pi.dwProcessId));
  EXPECT_EQ(app.wait(20000), 0);
  EXPECT_TRUE(eventually([] { return windows_of(0, BROWSER_CLASS).empty(); }));
}

// The display at 150 % (Wine's LogPixels 144) for the programs started while
// the object lives.
struct DisplayScale {
  explicit DisplayScale(DWORD dpi) {
    RegSetKeyValueW(HKEY_CURRENT_USER, L"Control Panel\\Desktop", L"LogPixels", REG_DWORD, &dpi, sizeof dpi);
  }
  ~DisplayScale() { RegDeleteKeyValueW(HKEY_CURRENT_USER, L"Control Panel\\Desktop", L"LogPixels"); }
  DisplayScale(const DisplayScale&) = delete;
  DisplayScale& operator=(const DisplayScale&) = delete;
};

// Wine gives the stand-in (a program unaware of scaling) and this suite
// sizes in its own logical pixels, so the sizes themselves are checked on
// the model; here the program's own view of the scale.
TEST_F(Desktop, AtOneAndAHalfScaleThePageReadsTheScaleFactor) {
  ASSERT_EQ(app.wait(0), 0) << "the first program has ended";
  const std::filesystem::path out = profile_dir(L"main") / L"standin.out";
  std::error_code ec;
  std::filesystem::remove(out, ec);
  DisplayScale scale(144);
  Process second;
  ASSERT_TRUE(second.start(L"\"" + APP + L"\""));
  std::string text;
  EXPECT_TRUE(eventually([&] {
    text = testsupport::read_file(out);
    return std::count(text.begin(), text.end(), '\n') >= 3;
  })) << text;
  EXPECT_NE(text.find("\n200\t1.5\n"), std::string::npos) << text;
  // The browser was given the window's size in its own pixels, which are
  // logical ones, not the 1200 x 960 physical pixels it has at this scale.
  const std::string line = testsupport::read_file(profile_dir(L"main") / L"standin.cmdline");
  EXPECT_NE(line.find(" --window-size=800,640"), std::string::npos) << line;
  HWND own = nullptr;
  ASSERT_TRUE(eventually([&] {
    const auto found = windows_of(second.pi.dwProcessId, L"OstrelFrameworkWindow");
    own = found.empty() ? nullptr : found[0];
    return own != nullptr;
  }));
  ASSERT_TRUE(choose_quit(own, second.pi.dwProcessId));
  EXPECT_EQ(second.wait(20000), 0);
  second.end();
}

// ---- A program of its own for each case ----

class DesktopApart : public testing::Test {
 protected:
  Process app;
  std::filesystem::path data = std::filesystem::path(roaming()) / L"com.ostrel.app";

  void SetUp() override {
    RegSetKeyValueW(HKEY_CURRENT_USER, APP_PATHS, nullptr, REG_SZ, STANDIN.c_str(),
                    DWORD((STANDIN.size() + 1) * sizeof(wchar_t)));
    std::error_code ec;
    std::filesystem::remove_all(data, ec);
    std::filesystem::remove_all(profile_dir(L"main").parent_path(), ec);
  }
  void TearDown() override {
    if (app.started && app.wait(0) == -1) {
      HWND own = hidden_of(app.pi.dwProcessId);
      if (own) choose_quit(own, app.pi.dwProcessId);
      app.wait(20000);
    }
    app.end();
    // A default browser's windows too, of both classes: it runs on until
    // its last one is closed (and would hold the test's output open).
    for (const wchar_t* cls : {BROWSER_CLASS, L"OstrelStandinOther"}) {
      for (HWND w : windows_of(0, cls)) PostMessageW(w, WM_CLOSE, 0, 0);
    }
    EXPECT_TRUE(eventually([] {
      return windows_of(0, BROWSER_CLASS).empty() && windows_of(0, L"OstrelStandinOther").empty();
    }));
    RegDeleteTreeW(HKEY_CURRENT_USER, APP_PATHS);
  }

  static HWND hidden_of(DWORD pid) {
    const auto own = windows_of(pid, L"OstrelFrameworkWindow");
    return own.empty() ? nullptr : own[0];
  }
  // Starts ostrel.exe and waits for the end of its setup.
  void start_app() {
    ASSERT_TRUE(app.start(L"\"" + APP + L"\"")) << "CreateProcess failed with error " << app.start_error;
    ASSERT_TRUE(log_has("tray ready, hotkey registered, monitor started")) << log();
  }
  bool log_has(const std::string& text) {
    return eventually([&] { return file_contains(day_log(data), text); });
  }
  std::string log() { return testsupport::read_file(day_log(data)); }
  // Another program copies (capture_helper's `mode`); `then` runs once it
  // has, while its window is still up. Its answer, false when the copy was
  // not made.
  bool other_program_copies(const std::function<bool()>& then, const std::wstring& mode = L"text") {
    const std::wstring tag = std::to_wstring(GetCurrentProcessId()) + L"_apart";
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, (L"Local\\ostrel_desktop_ready_" + tag).c_str());
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, (L"Local\\ostrel_desktop_done_" + tag).c_str());
    Process helper;
    bool answer = false;
    if (helper.start(L"\"" + HELPER + L"\" " + mode + L" \"Notes\" Local\\ostrel_desktop_ready_" + tag +
                     L" Local\\ostrel_desktop_done_" + tag)) {
      HANDLE both[2] = {ready, helper.pi.hProcess};
      if (WaitForMultipleObjects(2, both, FALSE, waiting(20000)) == WAIT_OBJECT_0) answer = then();
      SetEvent(done);
      helper.wait(10000);
      helper.end();
    }
    CloseHandle(ready);
    CloseHandle(done);
    return answer;
  }
  // Another program copies (capture_helper's `mode`); true once the
  // console tool lists it.
  bool copy_is_recorded(const std::wstring& mode = L"text") {
    return other_program_copies(
        [&] {
          return eventually([&] {
            return run_captured(L"\"" + CLI + L"\" list", data.wstring()).find("copied by the helper") !=
                   std::string::npos;
          });
        },
        mode);
  }
};

TEST_F(DesktopApart, EndedFromOutsideItTakesItsBrowsersAlong) {
  start_app();
  HWND main = nullptr;
  ASSERT_TRUE(eventually([&] { return (main = standin_window(MAIN_TITLE)) && standin_window(QUICK_TITLE); }))
      << standin_titles();
  DWORD browser_pid = 0;
  GetWindowThreadProcessId(main, &browser_pid);
  HANDLE browser = OpenProcess(SYNCHRONIZE, FALSE, browser_pid);
  ASSERT_NE(browser, nullptr);
  // As Task Manager ends it, or a crash: nothing of the program runs on.
  ASSERT_TRUE(TerminateProcess(app.pi.hProcess, 1));
  EXPECT_EQ(app.wait(10000), 1);
  EXPECT_EQ(WaitForSingleObject(browser, waiting(10000)), WAIT_OBJECT_0) << "the browser ends with the program";
  CloseHandle(browser);
  EXPECT_TRUE(eventually([] { return windows_of(0, BROWSER_CLASS).empty(); })) << standin_titles();
}

TEST_F(DesktopApart, BrowserLeftOnTheProfileFolderIsEndedAtStart) {
  // Left by a program ended before it could end it: a browser started on
  // that folder would hand its page over to it and end at once.
  std::filesystem::create_directories(profile_dir(L"main"));
  winedesktop::LeftoverBrowser leftover;
  ASSERT_TRUE(leftover.start(STANDIN, profile_dir(L"main").wstring()));
  ASSERT_TRUE(eventually([] {
    return FindWindowExW(HWND_MESSAGE, nullptr, L"Chrome_MessageWindow", profile_dir(L"main").c_str()) != nullptr;
  }));
  start_app();
  EXPECT_EQ(WaitForSingleObject(leftover.pi.hProcess, waiting(10000)), WAIT_OBJECT_0);
  EXPECT_TRUE(log_has("ended the browser (process " + std::to_string(leftover.pi.dwProcessId) + ") left running on "))
      << log();
  HWND main = nullptr;
  ASSERT_TRUE(eventually([&] { return (main = standin_window(MAIN_TITLE)) && !IsWindowVisible(main); }))
      << standin_titles();
  press_evoke_hotkey();
  EXPECT_TRUE(eventually([&] { return IsWindowVisible(main) != 0; }));
}

TEST_F(DesktopApart, PagesWindowClosedAloneComesBackOnTheNextHotkey) {
  // The browsers keep other windows of their own (developer tools, a
  // second window), which are never taken for the page's.
  SetEnvironmentVariableW(L"OSTREL_STANDIN_EXTRA_WINDOWS", L"1");
  start_app();
  SetEnvironmentVariableW(L"OSTREL_STANDIN_EXTRA_WINDOWS", nullptr);
  HWND main = nullptr;
  ASSERT_TRUE(eventually([&] { return taken_over(main = standin_window(MAIN_TITLE)); })) << standin_titles();
  DWORD first_pid = 0;
  GetWindowThreadProcessId(main, &first_pid);
  for (HWND w : windows_of(first_pid, BROWSER_CLASS)) {
    if (w == main) continue;
    EXPECT_TRUE(IsWindowVisible(w)) << narrow(title_of(w)) << " is left alone";
  }
  press_evoke_hotkey();
  ASSERT_TRUE(eventually([&] { return IsWindowVisible(main) != 0; }));
  PostMessageW(main, WM_CLOSE, 0, 0);
  HWND again = nullptr;
  ASSERT_TRUE(eventually([&] {
    again = standin_window(MAIN_TITLE);
    DWORD pid = 0;
    if (again) GetWindowThreadProcessId(again, &pid);
    return again && pid != first_pid && taken_over(again);
  })) << standin_titles();
  // The old browser is ended as the new one starts; its windows go once
  // the system has finished it.
  EXPECT_TRUE(eventually([&] { return windows_of(first_pid, BROWSER_CLASS).empty(); }))
      << "the old browser was ended";
  press_evoke_hotkey();
  EXPECT_TRUE(eventually([&] { return IsWindowVisible(again) != 0; }));
}

TEST_F(DesktopApart, ABrowserThatStartsItselfAgainIsTakenOverAndEndsWithTheProgram) {
  // As Chromium does when started elevated or to finish an update: the
  // process the program started starts another and ends.
  SetEnvironmentVariableW(L"OSTREL_STANDIN_RELAUNCH", L"1");
  start_app();
  SetEnvironmentVariableW(L"OSTREL_STANDIN_RELAUNCH", nullptr);
  HWND main = nullptr;
  ASSERT_TRUE(eventually([&] { return (main = standin_window(MAIN_TITLE)) && !IsWindowVisible(main); }))
      << standin_titles() << log();
  EXPECT_TRUE(log_has("the browser of the window main started itself again as process ")) << log();
  press_evoke_hotkey();
  EXPECT_TRUE(eventually([&] { return IsWindowVisible(main) != 0; }));
  DWORD browser_pid = 0;
  GetWindowThreadProcessId(main, &browser_pid);
  HANDLE browser = OpenProcess(SYNCHRONIZE, FALSE, browser_pid);
  ASSERT_NE(browser, nullptr);
  ASSERT_TRUE(TerminateProcess(app.pi.hProcess, 1));
  EXPECT_EQ(app.wait(10000), 1);
  EXPECT_EQ(WaitForSingleObject(browser, 10000), WAIT_OBJECT_0) << "the copy ends with the program";
  CloseHandle(browser);
}

TEST_F(DesktopApart, TrayRefusedAtLogonComesWithTaskbarCreatedAndTheCaptureRunsMeanwhile) {
  winedesktop::RefusingNotificationArea refusing;
  start_app();
  EXPECT_TRUE(log_has(" WARN ostrel: the notification area refused the tray icon main-tray")) << log();
  EXPECT_EQ(app.wait(0), -1) << "it runs without its tray icon";
  EXPECT_TRUE(copy_is_recorded());
  HWND own = hidden_of(app.pi.dwProcessId);
  ASSERT_NE(own, nullptr);
  // Explorer is ready and says so.
  refusing.remove();
  PostMessageW(own, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = own;
  nid.uID = 1;
  EXPECT_TRUE(eventually([&] { return Shell_NotifyIconW(NIM_MODIFY, &nid) != 0; }));
  EXPECT_TRUE(log_has(" INFO ostrel: the tray icon main-tray is in the notification area, after ")) << log();
}

// At a sign-out, a restart or a shut-down Windows asks every top-level
// window whether the session may end, then tells it that it ends, and may
// end the process once it has answered. A clip that waits for a store
// another program holds (a backup, a sync client) gets the writer's last
// attempt before the answer: here the lock stays, so by the time the
// program has answered, its log says what it could not store.
TEST_F(DesktopApart, AtTheSessionsEndWhatWaitsIsTriedAndToldBeforeTheAnswer) {
  start_app();
  auto other = db::open(data);
  ASSERT_TRUE(other.ok()) << other.error().text;
  ASSERT_EQ(sqlite3_exec(other->get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  // The writer has the copy, and the store refused it.
  ASSERT_TRUE(other_program_copies([&] { return log_has("clip store failed, clips wait to be written"); }))
      << log();

  // Every top-level window of the program, as Windows asks them.
  std::pair<DWORD, std::vector<HWND>> windows{app.pi.dwProcessId, {}};
  EnumWindows(
      [](HWND hwnd, LPARAM param) -> BOOL {
        auto* found = reinterpret_cast<std::pair<DWORD, std::vector<HWND>>*>(param);
        DWORD pid = 0;
        GetWindowThreadProcessId(hwnd, &pid);
        if (pid == found->first) found->second.push_back(hwnd);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&windows));
  ASSERT_FALSE(windows.second.empty());
  for (HWND w : windows.second) {
    EXPECT_NE(SendMessageW(w, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), 0) << "the session may end";
  }
  for (HWND w : windows.second) SendMessageW(w, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
  // Read at once: Windows could have ended the process by now.
  EXPECT_TRUE(file_contains(day_log(data), "WARN ostrel_lib::writer: 1 clip(s) not stored at exit, dropped"))
      << log();
  EXPECT_EQ(app.wait(20000), 0);
  ASSERT_EQ(sqlite3_exec(other->get(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
}

TEST_F(DesktopApart, PasteFromThePageSwitchesOnlyOnceThePagesWindowIsHidden) {
  // The page pastes the first clip once its window is in front. Its browser
  // gets to a hide late, as one busy with something else does: a switch
  // asked before that would find the page's window (another process's) in
  // front, which Windows refuses, flashing the target's taskbar button.
  std::filesystem::create_directories(profile_dir(L"main"));
  testsupport::write_file(profile_dir(L"main") / L"standin.script",
                          "front\n-\tpaste_clip\t{\"id\":1,\"mode\":\"original\"}\n");
  std::filesystem::create_directories(data);
  {
    auto conn = db::open(data);
    ASSERT_TRUE(conn.ok()) << conn.error().text;
    auto id = db::insert_clip(*conn, "text", "pasted from the page", std::nullopt, std::nullopt, std::nullopt,
                              std::nullopt, "", "");
    ASSERT_TRUE(id.ok() && *id == 1);
  }
  SetEnvironmentVariableW(L"OSTREL_STANDIN_SLOW_HIDE", L"1");
  start_app();
  SetEnvironmentVariableW(L"OSTREL_STANDIN_SLOW_HIDE", nullptr);
  HWND main = nullptr;
  ASSERT_TRUE(eventually([&] { return (main = standin_window(MAIN_TITLE)) && !IsWindowVisible(main); }))
      << standin_titles();
  // Another program's edit window in front, as the user works in it; it
  // notes at each activation whether the page's window is on the screen.
  const std::filesystem::path dir = data / L"peer";
  std::filesystem::create_directories(dir);
  Process peer;
  ASSERT_TRUE(peer.start(L"\"" + PEER + L"\" edit \"" + (dir / L"ready.txt").wstring() + L"\" \"" +
                         (dir / L"out.txt").wstring() + L"\" 20000 \"keys=" + (dir / L"keys.txt").wstring() +
                         L"\" watch=" + std::to_wstring(reinterpret_cast<std::uintptr_t>(main))));
  HWND edit = nullptr;
  ASSERT_TRUE(eventually([&] {
    const std::string handle = testsupport::read_file(dir / L"ready.txt");
    if (!handle.empty()) edit = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(std::stoull(handle)));
    return edit != nullptr && GetForegroundWindow() == edit;
  }));
  press_evoke_hotkey();
  EXPECT_EQ(peer.wait(30000), 0) << "the page's answer: "
                                 << testsupport::read_file(profile_dir(L"main") / L"standin.out");
  peer.end();
  EXPECT_EQ(testsupport::read_file(dir / L"out.txt"), "pasted from the page");
  const std::string keys = testsupport::read_file(dir / L"keys.txt");
  EXPECT_EQ(keys.find("active, watched shown"), std::string::npos) << keys;
  EXPECT_NE(keys.find("active, watched hidden\nv ctrl\n"), std::string::npos) << keys;
  EXPECT_FALSE(IsWindowVisible(main));
}

// What the shell runs to open a web address in the default browser.
constexpr wchar_t HTTP_COMMAND_KEY[] = L"http\\shell\\open\\command";

// The default browser's command for the time of a test.
struct HttpCommand {
  const std::wstring before = reg_string(HKEY_CLASSES_ROOT, HTTP_COMMAND_KEY, nullptr);
  static LSTATUS set(const std::wstring& command) {
    return RegSetKeyValueW(HKEY_CLASSES_ROOT, HTTP_COMMAND_KEY, nullptr, REG_SZ, command.c_str(),
                           DWORD((command.size() + 1) * sizeof(wchar_t)));
  }
  ~HttpCommand() {
    if (before != L"<none>") set(before);
  }
};

TEST_F(DesktopApart, WithoutEdgeTheLogSaysSoAndNamesAFailedFallback) {
  RegDeleteTreeW(HKEY_CURRENT_USER, APP_PATHS);
  // The default browser's command cannot run (its program is missing).
  HttpCommand http;
  ASSERT_EQ(HttpCommand::set(L"\"C:\\no such folder\\browser.exe\" \"%1\""), ERROR_SUCCESS);
  start_app();
  EXPECT_TRUE(log_has(" WARN ostrel: Microsoft Edge was not found")) << log();
  press_evoke_hotkey();
  EXPECT_TRUE(log_has(" ERROR ostrel: cannot open the page of the window main in the default browser: " +
                      util::os_error_text(ERROR_FILE_NOT_FOUND)))
      << log();
}

// Ctrl and `vk` pressed and let go, as the user does.
void press_ctrl(WORD vk) {
  key(VK_CONTROL, false);
  key(vk, false);
  key(vk, true);
  key(VK_CONTROL, true);
}

// Without Edge the pages show in the user's own browser, among the user's
// own pages, whose titles may begin like the program's: only the window
// that shows one of the program's pages is the program's. A copy made in
// any other is recorded, and a quick paste goes into it; a quick paste with
// the page's window in front goes into the window the user came from.
TEST_F(DesktopApart, WithoutEdgeOnlyTheBrowsersWindowShowingAPageIsTheProgramsOwn) {
  RegDeleteTreeW(HKEY_CURRENT_USER, APP_PATHS);
  testsupport::TempDir browser;
  HttpCommand http;
  ASSERT_EQ(HttpCommand::set(L"\"" + STANDIN + L"\" --user-data-dir=\"" + browser.path().wstring() +
                             L"\" --app=%1"),
            ERROR_SUCCESS);
  const std::filesystem::path keys = browser.path() / "keys.txt";
  SetEnvironmentVariableW(L"OSTREL_STANDIN_EXTRA_WINDOWS", L"1");
  SetEnvironmentVariableW(L"OSTREL_STANDIN_KEYS", keys.c_str());
  start_app();
  // The quick list's hotkey opens its page in the browser, beside the
  // browser's own windows.
  press_ctrl('Q');
  HWND page = nullptr, users_window = nullptr;
  ASSERT_TRUE(eventually([&] {
    for (HWND w : windows_of(0, BROWSER_CLASS)) {
      const std::wstring title = title_of(w);
      if (title.starts_with(std::wstring_view(QUICK_TITLE))) page = w;
      if (title.starts_with(std::wstring_view(L"DevTools - "))) users_window = w;
    }
    return page && users_window;
  })) << standin_titles();
  SetEnvironmentVariableW(L"OSTREL_STANDIN_EXTRA_WINDOWS", nullptr);
  SetEnvironmentVariableW(L"OSTREL_STANDIN_KEYS", nullptr);
  const auto in_front = [](HWND w) {
    SetForegroundWindow(w);
    return eventually([&] { return GetForegroundWindow() == w; });
  };
  const auto pasted_into = [&](const std::wstring& title) {
    const std::string all = testsupport::read_file(keys), line = narrow(title) + "\tctrl+v\n";
    std::size_t n = 0;
    for (std::size_t at = all.find(line); at != std::string::npos; at = all.find(line, at + 1)) ++n;
    return n;
  };

  // A copy in the page's window is the program's own. Another program's
  // copy from the back, recorded while the page's window is in front still,
  // comes after it.
  ASSERT_TRUE(in_front(page));
  ASSERT_TRUE(copy_text(L"copied in the page"));
  ASSERT_TRUE(copy_is_recorded(L"text+background"));
  EXPECT_EQ(GetForegroundWindow(), page);
  // The user's own pages, titled like the program's, in the browser's
  // window: copies there are recorded, and quick pastes go into them.
  const std::wstring users[] = {
      L"Ostrel - Wikipedia - Google Chrome",
      L"quick - Google Search - Google Chrome",
      L"Quick List - groceries",
      L"Quick List \u2014 Mozilla Firefox",
      L"Ostrel",
  };
  for (std::size_t i = 0; i < std::size(users); ++i) {
    SCOPED_TRACE(narrow(users[i]));
    ASSERT_TRUE(SetWindowTextW(users_window, users[i].c_str()));
    ASSERT_TRUE(in_front(users_window));
    const std::string copied = "copied in the user's page " + std::to_string(i);
    ASSERT_TRUE(copy_text(std::wstring(copied.begin(), copied.end())));
    ASSERT_TRUE(eventually([&] {
      const auto texts = testsupport::unpinned_texts(data);
      return !texts.empty() && texts.front() == copied;
    })) << "stored";
    // Once the copy is stored: the paste's own write would take its place.
    press_ctrl('1');
    EXPECT_TRUE(eventually([&] { return pasted_into(users[i]) == 1; })) << testsupport::read_file(keys);
  }
  const auto texts = testsupport::unpinned_texts(data);
  EXPECT_EQ(std::find(texts.begin(), texts.end(), "copied in the page"), texts.end());

  // A quick paste over the page's window goes into the window the user was
  // in before, the last one of the user's pages.
  ASSERT_TRUE(in_front(page));
  press_ctrl('1');
  EXPECT_TRUE(eventually([&] { return pasted_into(users[std::size(users) - 1]) == 2; }))
      << testsupport::read_file(keys);
  EXPECT_EQ(pasted_into(title_of(page)), 0u) << testsupport::read_file(keys);
}

}  // namespace
