// The framework on its win32 backend, under Wine: an application of its own
// runs on a thread of this test (its event-loop thread) with the stand-in
// browser registered as Edge and the program's own pages, and the test acts
// as the user: it presses keys, answers the save dialog, closes the
// browser's window and brings another window to the front; and as the rest
// of the machine: a browser left running on a profile folder, a
// notification area that refuses icons.
#include <gtest/gtest.h>

// <windows.h> without its MOD_ALT and MOD_SHIFT macros, which would
// rewrite the framework's modifier names.
#include "framework/win32/platform.h"

#include <shlobj.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "framework/framework.h"
#include "framework/win32/keys.h"
#include "test_support.h"
#include "util/fs.h"
#include "wine_desktop.h"

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

namespace fw = framework;

namespace {

using testsupport::eventually;
using winedesktop::key;
using winedesktop::windows_path;

constexpr wchar_t APP_PATHS[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";

// The lines written to the program's log (spdlog's default logger, where
// the backend writes) while the object lives.
struct LogLines {
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
  LogLines() { spdlog::default_logger()->sinks().push_back(sink); }
  ~LogLines() { std::erase(spdlog::default_logger()->sinks(), sink); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;
  std::string text() const {
    std::string out;
    for (const std::string& line : sink->last_formatted()) out += line;
    return out;
  }
  bool has(const std::string& part) const { return text().find(part) != std::string::npos; }
};

struct Recorder {
  std::mutex mu;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> lock(mu);
    return events;
  }
};

fw::Config test_config() {
  fw::Config c;
  c.product_name = "Ostrel framework test";
  c.version = "0.2.0";
  // Not the program's identifier: its own data directory and guard.
  c.identifier = "com.ostrel.framework-wine-test";
  fw::WindowConfig main;
  main.label = "main";
  main.page = "index.html";
  main.title = "Ostrel";
  main.inner_size = {600, 400};
  main.min_inner_size = fw::LogicalSize{300, 200};
  c.windows.push_back(main);
  c.local_file_scope = "$APPDATA/**";
  c.window_icon_rgba.assign(16 * 16 * 4, 255);
  // The program's pages: the browser's window takes the page's title.
  c.assets = app::asset_table();
  return c;
}

std::wstring known_folder(const KNOWNFOLDERID& id) {
  PWSTR p = nullptr;
  SHGetKnownFolderPath(id, 0, nullptr, &p);
  std::wstring out = p ? p : L"";
  CoTaskMemFree(p);
  return out;
}

// The browser profile of the test application's window `label`.
std::filesystem::path profile_dir(const std::string& label) {
  return std::filesystem::path(known_folder(FOLDERID_LocalAppData)) / "com.ostrel.framework-wine-test" / "browser" /
         label;
}

// The application, its loop on a thread of its own.
struct Running {
  std::thread loop;
  fw::AppHandle app;
  int code = -1;
  bool ok = false;
};

// Runs `fn` on the event loop and waits for it.
template <typename F>
auto on_loop(fw::AppHandle app, F fn) -> decltype(fn()) {
  using R = decltype(fn());
  auto done = std::make_shared<std::promise<R>>();
  auto result = done->get_future();
  fw::post(app, [done, fn]() mutable {
    if constexpr (std::is_void_v<R>) {
      fn();
      done->set_value();
    } else {
      done->set_value(fn());
    }
  });
  return result.get();
}

// The stand-in windows of another process (with `pid`: of that process).
std::vector<HWND> browser_windows(DWORD pid = 0) {
  struct Q {
    DWORD pid;
    std::vector<HWND> found;
  } q{pid, {}};
  EnumWindows(
      [](HWND hwnd, LPARAM param) -> BOOL {
        auto* q = reinterpret_cast<Q*>(param);
        wchar_t cls[64] = {};
        GetClassNameW(hwnd, cls, 64);
        DWORD owner = 0;
        GetWindowThreadProcessId(hwnd, &owner);
        if ((wcscmp(cls, L"Chrome_WidgetWin_1") == 0 || wcscmp(cls, L"OstrelStandinOther") == 0) &&
            owner != GetCurrentProcessId() && (q->pid == 0 || owner == q->pid)) {
          q->found.push_back(hwnd);
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&q));
  return q.found;
}

bool adopted(HWND hwnd) { return (GetWindowLongPtrW(hwnd, GWL_EXSTYLE) & WS_EX_TOOLWINDOW) != 0; }

// The stand-in window the application adopted (restyled as a tool window).
HWND adopted_window() {
  for (HWND hwnd : browser_windows()) {
    if (adopted(hwnd)) return hwnd;
  }
  return nullptr;
}

DWORD pid_of(HWND hwnd) {
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  return pid;
}

std::wstring title_of(HWND hwnd) {
  wchar_t buf[256] = {};
  GetWindowTextW(hwnd, buf, 256);
  return buf;
}

bool process_ended(HANDLE process) { return WaitForSingleObject(process, 0) == WAIT_OBJECT_0; }

TEST(FrameworkWineKeys, CodesNameTheKeysRegisterHotKeyTakes) {
  const struct {
    const char* code;
    std::optional<std::uint32_t> vk;
  } cases[] = {
      {"KeyQ", 'Q'},          {"KeyA", 'A'},           {"Digit1", '1'},       {"Digit9", '9'},
      {"Backquote", VK_OEM_3}, {"Minus", VK_OEM_MINUS}, {"Slash", VK_OEM_2},   {"F1", VK_F1},
      {"F12", VK_F12},        {"F24", VK_F24},         {"Numpad0", VK_NUMPAD0}, {"Numpad9", VK_NUMPAD9},
      {"Space", VK_SPACE},    {"ArrowUp", VK_UP},
      // Not codes of a key.
      {"Keyq", std::nullopt}, {"Key", std::nullopt},   {"KeyAB", std::nullopt}, {"Digit", std::nullopt},
      {"F0", std::nullopt},   {"F25", std::nullopt},   {"F01", std::nullopt}, {"Numpad10", std::nullopt},
      {"", std::nullopt},     {"backquote", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(fw::win32::virtual_key(c.code), c.vk);
  }
  using namespace fw::win32;
  EXPECT_EQ(hotkey_modifiers(fw::MOD_CTRL), HOTKEY_CONTROL | HOTKEY_NOREPEAT);
  EXPECT_EQ(hotkey_modifiers(fw::MOD_ALT | fw::MOD_SHIFT | fw::MOD_SUPER),
            HOTKEY_ALT | HOTKEY_SHIFT | HOTKEY_WIN | HOTKEY_NOREPEAT);
}

class FrameworkWine : public testing::Test {
 protected:
  LogLines log;  // before the application starts, and gone after it ended
  Recorder rec;
  Running running;
  bool with_edge = true;  // the stand-in registered as Edge

  void SetUp() override { start(true); }

  void start(bool wait_for_window) {
    const std::wstring standin = windows_path(STANDIN_BROWSER_PATH);
    if (with_edge) {
      RegSetKeyValueW(HKEY_CURRENT_USER, APP_PATHS, nullptr, REG_SZ, standin.c_str(),
                      DWORD((standin.size() + 1) * sizeof(wchar_t)));
    }
    fw::Builder b;
    b.global_shortcuts = true;
    b.dialogs = true;
    b.on_window_event = [this](const fw::Window& w, fw::WindowEvent& e) {
      if (e.kind == fw::WindowEventKind::Focused) {
        rec.add(w.label + (e.focused ? " gained" : e.by_hide ? " lost by hide" : " lost"));
      }
      if (e.kind == fw::WindowEventKind::CloseRequested) {
        rec.add(w.label + " close");
        e.prevent_close = true;
        (void)fw::hide(w);
      }
    };
    auto ready = std::make_shared<std::promise<fw::AppHandle>>();
    auto handle = ready->get_future();
    b.setup = [ready](fw::AppHandle app) {
      ready->set_value(app);
      return util::ok_status();
    };
    running.loop = std::thread([this, b] {
      auto r = fw::run(b, test_config());
      running.code = r ? *r : -2;
      if (!r) ADD_FAILURE() << r.error().text;
    });
    ASSERT_EQ(handle.wait_for(testsupport::deadline()), std::future_status::ready);
    running.app = handle.get();
    running.ok = true;
    if (wait_for_window) {
      ASSERT_TRUE(eventually([] { return adopted_window() != nullptr; }));
    }
  }

  void TearDown() override {
    if (running.ok) fw::exit(running.app, 0);
    if (running.loop.joinable()) running.loop.join();
    EXPECT_EQ(running.code, 0);
    RegDeleteTreeW(HKEY_CURRENT_USER, APP_PATHS);
  }

  fw::Window main() { return fw::Window{running.app, "main"}; }

  bool has_event(const std::string& event) {
    const auto events = rec.get();
    return std::find(events.begin(), events.end(), event) != events.end();
  }
};

// The application's own hidden window, which the tray icons belong to.
HWND hidden_window() {
  HWND found = nullptr;
  while ((found = FindWindowExW(nullptr, found, L"OstrelFrameworkWindow", nullptr))) {
    if (pid_of(found) == GetCurrentProcessId()) return found;
  }
  return nullptr;
}

TEST_F(FrameworkWine, ShortcutHandlerSeesThePressThenTheReleaseOfTheKey) {
  const fw::Shortcut combo{fw::MOD_CTRL | fw::MOD_SHIFT, "KeyK"};
  auto st = on_loop(running.app, [&] {
    return fw::register_shortcut(running.app, combo, {}, [this](fw::AppHandle, const fw::Shortcut& s, fw::ShortcutState state) {
      rec.add(fw::shortcut_text(s) + (state == fw::ShortcutState::Pressed ? " pressed" : " released"));
    });
  });
  ASSERT_TRUE(st.ok()) << st.error().text;
  key(VK_CONTROL, false);
  key(VK_SHIFT, false);
  key('K', false);
  ASSERT_TRUE(eventually([&] { return !rec.get().empty(); }));
  // Held: no release yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(rec.get(), (std::vector<std::string>{"Ctrl+Shift+KeyK pressed"}));
  key('K', true);
  key(VK_SHIFT, true);
  key(VK_CONTROL, true);
  EXPECT_TRUE(eventually([&] { return rec.get().size() == 2; }));
  EXPECT_EQ(rec.get(), (std::vector<std::string>{"Ctrl+Shift+KeyK pressed", "Ctrl+Shift+KeyK released"}));
}

// Ctrl+Shift and `letter` pressed and let go, as the user does.
void press_ctrl_shift(WORD letter) {
  key(VK_CONTROL, false);
  key(VK_SHIFT, false);
  key(letter, false);
  key(letter, true);
  key(VK_SHIFT, true);
  key(VK_CONTROL, true);
}

// A hotkey's right to set the foreground lasts only until the user's next
// input elsewhere (its own key release): the program takes the front with
// its hidden window while WM_HOTKEY is handled, so that the window its
// handler shows comes to the front however late; a handler that shows
// nothing gives the front back. (Wine enforces no such right; this shows
// the calls and their order.)
TEST_F(FrameworkWine, AShortcutsPressHoldsTheFrontForItsHandlerAndGivesItBackWhenNothingIsShown) {
  HWND other = CreateWindowExW(0, L"STATIC", L"another program", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 700, 500, 200, 100,
                               nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  ASSERT_TRUE(SetForegroundWindow(other));
  std::atomic<HWND> front_in_handler{nullptr};
  const fw::Shortcut shows_nothing{fw::MOD_CTRL | fw::MOD_SHIFT, "KeyJ"};
  const fw::Shortcut shows_main{fw::MOD_CTRL | fw::MOD_SHIFT, "KeyL"};
  auto st = on_loop(running.app, [&] {
    auto done = fw::register_shortcut(running.app, shows_nothing, {fw::ShortcutKind::Shows, {}},
                                      [&](fw::AppHandle, const fw::Shortcut&, fw::ShortcutState state) {
                                        if (state == fw::ShortcutState::Pressed) front_in_handler = GetForegroundWindow();
                                      });
    if (!done) return done;
    return fw::register_shortcut(running.app, shows_main, {fw::ShortcutKind::Shows, {}}, [this](fw::AppHandle, const fw::Shortcut&, fw::ShortcutState state) {
      if (state != fw::ShortcutState::Pressed) return;
      (void)fw::show(main());
      (void)fw::set_focus(main());
    });
  });
  ASSERT_TRUE(st.ok()) << st.error().text;
  press_ctrl_shift('J');
  EXPECT_TRUE(eventually([&] { return front_in_handler.load() != nullptr; }));
  EXPECT_EQ(front_in_handler.load(), hidden_window());
  EXPECT_TRUE(eventually([&] { return GetForegroundWindow() == other; }));
  press_ctrl_shift('L');
  HWND page = adopted_window();
  EXPECT_TRUE(eventually([&] { return IsWindowVisible(page) && GetForegroundWindow() == page; }));
  EXPECT_TRUE(eventually([&] { return !rec.get().empty(); }));
  EXPECT_EQ(rec.get(), (std::vector<std::string>{"main gained"}));
  DestroyWindow(other);
}

// A press that types into the window in front (a quick paste) or hides the
// shown window takes nothing: the window in front stays active.
TEST_F(FrameworkWine, AShortcutThatTypesOrHidesLeavesTheWindowInFrontActive) {
  HWND other = CreateWindowExW(0, L"STATIC", L"another program", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 700, 500, 200, 100,
                               nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  const fw::Shortcut types{fw::MOD_CTRL | fw::MOD_SHIFT, "KeyJ"};
  const fw::Shortcut toggles{fw::MOD_CTRL | fw::MOD_SHIFT, "KeyL"};
  std::atomic<HWND> front_in_handler{nullptr};
  auto st = on_loop(running.app, [&] {
    auto note_front = [&](fw::AppHandle, const fw::Shortcut&, fw::ShortcutState state) {
      if (state == fw::ShortcutState::Pressed) front_in_handler = GetForegroundWindow();
    };
    auto done = fw::register_shortcut(running.app, types, {fw::ShortcutKind::Types, {}}, note_front);
    if (!done) return done;
    return fw::register_shortcut(running.app, toggles, {fw::ShortcutKind::Toggles, "main"},
                                 [&, note_front](fw::AppHandle app, const fw::Shortcut& s, fw::ShortcutState state) {
                                   note_front(app, s, state);
                                   if (state == fw::ShortcutState::Pressed) (void)fw::hide(main());
                                 });
  });
  ASSERT_TRUE(st.ok()) << st.error().text;
  ASSERT_TRUE(SetForegroundWindow(other));
  press_ctrl_shift('J');
  ASSERT_TRUE(eventually([&] { return front_in_handler.load() != nullptr; }));
  EXPECT_EQ(front_in_handler.load(), other);

  // Shown, then hidden by the toggle: the window in front when it is
  // pressed (the page's, or the other one, which the browser's activation
  // of its shown window may have come after) keeps the front until the
  // hide moves it.
  ASSERT_TRUE(on_loop(running.app, [&] { return fw::show(main()); }).ok());
  HWND page = adopted_window();
  ASSERT_TRUE(eventually([&] { return IsWindowVisible(page) && GetForegroundWindow() == page; }));
  front_in_handler = nullptr;
  press_ctrl_shift('L');
  ASSERT_TRUE(eventually([&] { return front_in_handler.load() != nullptr; }));
  EXPECT_NE(front_in_handler.load(), hidden_window());
  EXPECT_TRUE(eventually([&] { return !IsWindowVisible(page); }));
  EXPECT_NE(GetForegroundWindow(), hidden_window());
  DestroyWindow(other);
}

// Over one of the program's windows (the page's window, another process's,
// in front) a press that types takes the front as one that shows a window
// does, so that its handler's switch to another window (a quick paste's to
// its target) is the program's to make. A handler that switches nowhere
// gives the front back to the page's window.
TEST_F(FrameworkWine, AShortcutThatTypesTakesTheFrontOverTheProgramsOwnWindow) {
  HWND other = CreateWindowExW(0, L"STATIC", L"another program", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 700, 500, 200, 100,
                               nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  const fw::Shortcut types{fw::MOD_CTRL | fw::MOD_SHIFT, "KeyJ"};
  std::atomic<HWND> front_in_handler{nullptr};
  std::atomic<bool> switch_away{false};
  auto st = on_loop(running.app, [&] {
    return fw::register_shortcut(running.app, types, {fw::ShortcutKind::Types, {}},
                                 [&](fw::AppHandle, const fw::Shortcut&, fw::ShortcutState state) {
                                   if (state != fw::ShortcutState::Pressed) return;
                                   if (switch_away) {
                                     (void)fw::hide(main());
                                     SetForegroundWindow(other);
                                   }
                                   front_in_handler = GetForegroundWindow();
                                 });
  });
  ASSERT_TRUE(st.ok()) << st.error().text;
  ASSERT_TRUE(on_loop(running.app, [&] { return fw::show(main()); }).ok());
  ASSERT_TRUE(on_loop(running.app, [&] { return fw::set_focus(main()); }).ok());
  HWND page = adopted_window();
  ASSERT_TRUE(eventually([&] { return IsWindowVisible(page) && GetForegroundWindow() == page; }));
  press_ctrl_shift('J');
  ASSERT_TRUE(eventually([&] { return front_in_handler.load() != nullptr; }));
  EXPECT_EQ(front_in_handler.load(), hidden_window());
  EXPECT_TRUE(eventually([&] { return GetForegroundWindow() == page; })) << "given back";

  front_in_handler = nullptr;
  switch_away = true;
  press_ctrl_shift('J');
  ASSERT_TRUE(eventually([&] { return front_in_handler.load() != nullptr; }));
  EXPECT_EQ(front_in_handler.load(), other);
  EXPECT_TRUE(eventually([&] { return !IsWindowVisible(page); }));
  EXPECT_EQ(GetForegroundWindow(), other) << "the handler's switch stands";
  DestroyWindow(other);
}

TEST_F(FrameworkWine, RefusedShortcutNamesTheCombinationAndTheSystemsMessage) {
  // Another registration holds Ctrl+Alt+KeyJ, as another program would.
  ASSERT_TRUE(RegisterHotKey(nullptr, 77, fw::win32::HOTKEY_CONTROL | fw::win32::HOTKEY_ALT, 'J'));
  const struct {
    fw::Shortcut shortcut;
    std::string starts;
    std::string contains;
  } cases[] = {
      {{fw::MOD_CTRL | fw::MOD_ALT, "KeyJ"}, "global shortcut Ctrl+Alt+KeyJ cannot be registered: ",
       util::os_error_text(1409)},
      {{fw::MOD_CTRL, "NoSuchKey"}, "global shortcut Ctrl+NoSuchKey cannot be registered", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shortcut.code);
    auto st = on_loop(running.app, [&] {
      return fw::register_shortcut(running.app, c.shortcut, {}, [](fw::AppHandle, const fw::Shortcut&, fw::ShortcutState) {});
    });
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text.substr(0, c.starts.size()), c.starts) << st.error().text;
    EXPECT_NE(st.error().text.find(c.contains), std::string::npos) << st.error().text;
  }
  UnregisterHotKey(nullptr, 77);
  EXPECT_TRUE(on_loop(running.app, [&] { return fw::registered_shortcuts(running.app); }).empty());
}

// The visible file dialog of this process, and the edit box holding `text`.
struct Dialog {
  HWND window = nullptr;
  HWND edit = nullptr;
};

Dialog find_save_dialog(const std::wstring& text) {
  struct Q {
    const std::wstring* text;
    Dialog found;
  } q{&text, {}};
  EnumWindows(
      [](HWND hwnd, LPARAM param) -> BOOL {
        auto* q = reinterpret_cast<Q*>(param);
        wchar_t cls[64] = {};
        GetClassNameW(hwnd, cls, 64);
        DWORD pid = 0;
        GetWindowThreadProcessId(hwnd, &pid);
        if (pid != GetCurrentProcessId() || wcscmp(cls, L"#32770") != 0 || !IsWindowVisible(hwnd)) return TRUE;
        q->found.window = hwnd;
        EnumChildWindows(
            hwnd,
            [](HWND child, LPARAM param) -> BOOL {
              auto* q = reinterpret_cast<Q*>(param);
              wchar_t cls[64] = {}, value[512] = {};
              GetClassNameW(child, cls, 64);
              SendMessageW(child, WM_GETTEXT, 512, reinterpret_cast<LPARAM>(value));
              if (_wcsicmp(cls, L"Edit") == 0 && *q->text == value) {
                q->found.edit = child;
                return FALSE;
              }
              return TRUE;
            },
            param);
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&q));
  return q.found;
}

TEST_F(FrameworkWine, SaveDialogShowsTheDefaultNameAndAnswersTheChoiceOrNothing) {
  testsupport::TempDir dir;
  const std::wstring folder = dir.path().wstring();
  const struct {
    const char* what;
    std::wstring typed;  // empty: cancelled
    std::optional<std::wstring> expected;
  } cases[] = {
      {"a name without extension gets the first filter's", folder + L"\\export", folder + L"\\export.txt"},
      {"cancelled", L"", std::nullopt},
  };
  ASSERT_TRUE(on_loop(running.app, [&] { return fw::show(main()); }).ok());
  ASSERT_TRUE(eventually([&] { return rec.get() == std::vector<std::string>{"main gained"}; }));
  // The dialog's shell extensions need COM on the thread that shows it.
  const DWORD loop_thread = on_loop(running.app, [] { return GetCurrentThreadId(); });
  const int apartment = on_loop(running.app, [] {
    APTTYPE type{};
    APTTYPEQUALIFIER qualifier{};
    return SUCCEEDED(CoGetApartmentType(&type, &qualifier)) ? int(type) : -1;
  });
  EXPECT_TRUE(apartment == APTTYPE_STA || apartment == APTTYPE_MAINSTA) << "apartment " << apartment;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto answer = std::make_shared<std::promise<util::Result<std::optional<std::filesystem::path>>>>();
    auto future = answer->get_future();
    fw::post(running.app, [this, answer] {
      answer->set_value(fw::save_dialog(main(), "ostrel-export.txt", {{"Text", {"txt"}}, {"All", {"*"}}}));
    });
    Dialog dialog;
    ASSERT_TRUE(eventually([&] { return (dialog = find_save_dialog(L"ostrel-export.txt")).edit != nullptr; }))
        << "no save dialog with the default name";
    // Its owner is a window of the loop's own thread, not the browser's
    // window: an owner across threads would tie their input together.
    HWND owner = GetWindow(dialog.window, GW_OWNER);
    ASSERT_NE(owner, nullptr);
    EXPECT_NE(owner, adopted_window());
    EXPECT_EQ(GetWindowThreadProcessId(owner, nullptr), loop_thread);
    EXPECT_TRUE(GetWindowLongPtrW(owner, GWL_EXSTYLE) & WS_EX_TOPMOST) << "in front of the topmost page";
    // The dialog is the window's own: the window keeps the focus.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(rec.get(), std::vector<std::string>{"main gained"});
    if (c.typed.empty()) {
      PostMessageW(dialog.window, WM_COMMAND, IDCANCEL, 0);
    } else {
      SendMessageW(dialog.edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(c.typed.c_str()));
      PostMessageW(dialog.window, WM_COMMAND, IDOK, 0);
    }
    ASSERT_EQ(future.wait_for(testsupport::deadline()), std::future_status::ready);
    auto got = future.get();
    ASSERT_TRUE(got.ok()) << got.error().text;
    ASSERT_EQ(got->has_value(), c.expected.has_value());
    if (c.expected) {
      std::wstring path = (*got)->wstring(), want = *c.expected;
      CharLowerW(path.data());
      CharLowerW(want.data());
      EXPECT_EQ(util::path_to_utf8(path), util::path_to_utf8(want));
    }
  }
}

TEST_F(FrameworkWine, AdoptedWindowTakesItsSizePositionAndReportsFocus) {
  const fw::Window w = main();
  ASSERT_TRUE(on_loop(running.app, [&] { return fw::set_inner_size(w, {500, 300}); }).ok());
  ASSERT_TRUE(on_loop(running.app, [&] { return fw::set_position(w, {40, 60}); }).ok());
  ASSERT_TRUE(on_loop(running.app, [&] { return fw::show(w); }).ok());
  HWND hwnd = adopted_window();
  ASSERT_TRUE(eventually([&] { return IsWindowVisible(hwnd) != 0; }));
  EXPECT_TRUE(eventually([&] {
    auto size = on_loop(running.app, [&] { return fw::inner_size(w); });
    auto pos = on_loop(running.app, [&] { return fw::outer_position(w); });
    return size.ok() && *size == fw::PhysicalSize{500, 300} && pos.ok() && *pos == fw::PhysicalPosition{40, 60};
  }));
  // Never below the configured minimum (300 x 200 logical, scale 1).
  ASSERT_TRUE(on_loop(running.app, [&] { return fw::set_inner_size(w, {100, 50}); }).ok());
  EXPECT_TRUE(eventually([&] {
    auto size = on_loop(running.app, [&] { return fw::inner_size(w); });
    return size.ok() && *size == fw::PhysicalSize{300, 200};
  }));
  // The user drags its edges smaller than that: it comes back once let go.
  SetWindowPos(hwnd, nullptr, 0, 0, 150, 90, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  EXPECT_TRUE(eventually([&] {
    RECT client{};
    GetClientRect(hwnd, &client);
    return client.right == 300 && client.bottom == 200;
  }));
  EXPECT_TRUE(eventually([&] { return !rec.get().empty(); }));
  EXPECT_EQ(rec.get(), (std::vector<std::string>{"main gained"}));

  HWND other = CreateWindowExW(0, L"STATIC", L"another program", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 700, 500, 200, 100,
                               nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  SetForegroundWindow(other);
  EXPECT_TRUE(eventually([&] { return rec.get().size() == 2; }));
  EXPECT_EQ(rec.get(), (std::vector<std::string>{"main gained", "main lost"}));
  DestroyWindow(other);
  // Hidden by the program, it loses the focus by that hide.
  ASSERT_TRUE(on_loop(running.app, [&] { return fw::set_focus(w); }).ok());
  EXPECT_TRUE(eventually([&] { return rec.get().size() == 3; }));
  ASSERT_TRUE(on_loop(running.app, [&] { return fw::hide(w); }).ok());
  EXPECT_TRUE(eventually([&] { return rec.get().size() == 4; }));
  EXPECT_EQ(rec.get(), (std::vector<std::string>{"main gained", "main lost", "main gained", "main lost by hide"}));

  auto monitors = on_loop(running.app, [&] { return fw::available_monitors(running.app); });
  ASSERT_TRUE(monitors.ok());
  ASSERT_EQ(monitors->size(), 1u);
  EXPECT_EQ((*monitors)[0].position, (fw::PhysicalPosition{0, 0}));
  EXPECT_EQ((*monitors)[0].size, (fw::PhysicalSize{1280, 1024}));  // wine-run's display
  EXPECT_EQ((*monitors)[0].scale_factor, 1.0);
  ASSERT_TRUE(SetCursorPos(123, 45));
  auto cursor = on_loop(running.app, [&] { return fw::cursor_position(running.app); });
  ASSERT_TRUE(cursor.ok());
  EXPECT_EQ(cursor->x, 123);
  EXPECT_EQ(cursor->y, 45);
}

TEST_F(FrameworkWine, ClosedBrowserWindowIsACloseRequestAndComesBackHidden) {
  HWND first = adopted_window();
  DWORD first_pid = 0;
  GetWindowThreadProcessId(first, &first_pid);
  ASSERT_TRUE(on_loop(running.app, [&] { return fw::show(main()); }).ok());
  ASSERT_TRUE(eventually([&] { return IsWindowVisible(first) != 0; }));
  // What Alt+F4 or the browser's own close button does: the browser ends.
  PostMessageW(first, WM_CLOSE, 0, 0);
  EXPECT_TRUE(eventually([&] {
    for (const std::string& e : rec.get()) {
      if (e == "main close") return true;
    }
    return false;
  }));
  HWND second = nullptr;
  ASSERT_TRUE(eventually([&] {
    second = adopted_window();
    DWORD pid = 0;
    if (second) GetWindowThreadProcessId(second, &pid);
    return second && pid != first_pid;
  })) << "a new browser for the window";
  EXPECT_FALSE(IsWindowVisible(second));
  EXPECT_FALSE(on_loop(running.app, [&] { return fw::is_visible(main()); }).value());
  ASSERT_TRUE(on_loop(running.app, [&] { return fw::show(main()); }).ok());
  EXPECT_TRUE(eventually([&] { return IsWindowVisible(second) != 0; }));
}

TEST_F(FrameworkWine, BrowserRunsOnALocalProfileWithItsPageKeptCurrent) {
  HWND hwnd = adopted_window();
  EXPECT_EQ(GetWindow(hwnd, GW_OWNER), nullptr) << "no owner across processes";
  EXPECT_EQ(title_of(hwnd), L"Ostrel");
  const std::string line = testsupport::read_file(profile_dir("main") / "standin.cmdline");
  // In the local folder, which a roaming user profile does not copy at
  // every logon.
  EXPECT_NE(line.find("\"--user-data-dir=" + util::path_to_utf8(profile_dir("main")) + "\""), std::string::npos)
      << line;
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(known_folder(FOLDERID_RoamingAppData)) /
                                       "com.ostrel.framework-wine-test" / "browser"));
  // A hidden page runs at full rate, so that it is current when shown.
  for (const char* flag : {" --disable-background-timer-throttling", " --disable-backgrounding-occluded-windows",
                           " --disable-renderer-backgrounding"}) {
    EXPECT_NE(line.find(flag), std::string::npos) << flag << " in " << line;
  }
  // The browser's own pixels are logical ones (here at scale 1).
  EXPECT_NE(line.find(" --window-size=600,400"), std::string::npos) << line;
  // Started elevated, it stays so (in the program's job) rather than start
  // itself again with normal rights outside it.
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size));
  CloseHandle(token);
  EXPECT_EQ(line.find(" --do-not-de-elevate") != std::string::npos, elevation.TokenIsElevated != 0) << line;
}

// A tray icon "main-tray" of 16 x 16 pixels with the tooltip "Ostrel".
fw::TrayConfig test_tray() {
  fw::TrayConfig tray;
  tray.id = "main-tray";
  tray.icon_width = tray.icon_height = 16;
  tray.icon_rgba.assign(16 * 16 * 4, 200);
  tray.tooltip = "Ostrel";
  return tray;
}

TEST_F(FrameworkWine, TrayIconRefusedByTheNotificationAreaIsAddedOnceItTakesIcons) {
  winedesktop::RefusingNotificationArea refusing;
  fw::TrayConfig tray = test_tray();
  const auto created = on_loop(running.app, [&] { return fw::tray_create(running.app, tray); });
  ASSERT_TRUE(created.ok()) << "a refusal at logon is no failure: " << created.error().text;
  EXPECT_TRUE(on_loop(running.app, [&] { return fw::tray_exists(running.app, "main-tray"); }));
  // Tried again on a timer while it is refused.
  EXPECT_TRUE(eventually([&] { return winedesktop::RefusingNotificationArea::REQUESTS >= 2; }))
      << winedesktop::RefusingNotificationArea::REQUESTS << " requests";
  EXPECT_TRUE(
      on_loop(running.app, [&] { return fw::tray_set_tooltip(running.app, "main-tray", "Ostrel (later)"); }).ok());
  // The notification area takes icons again: the next try adds it, with
  // no TaskbarCreated in between.
  refusing.remove();
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = hidden_window();
  nid.uID = 1;
  ASSERT_NE(nid.hWnd, nullptr);
  EXPECT_TRUE(eventually([&] { return Shell_NotifyIconW(NIM_MODIFY, &nid) != 0; }));
}

TEST_F(FrameworkWine, TaskbarCreatedWithTheIconStillThereKeepsItWithoutRefusalOrRetries) {
  winedesktop::CountingNotificationArea area;
  ASSERT_NE(winedesktop::CountingNotificationArea::REAL, nullptr) << "Wine's notification area";
  fw::TrayConfig tray = test_tray();
  ASSERT_TRUE(on_loop(running.app, [&] { return fw::tray_create(running.app, tray); }).ok());
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = hidden_window();
  nid.uID = 1;
  ASSERT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &nid)) << "the icon is there";
  // Sent again with the icon in place (Wine's area keeps its icons over
  // it). Handled before the task behind it runs.
  const int before = winedesktop::CountingNotificationArea::REQUESTS;
  PostMessageW(nid.hWnd, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  on_loop(running.app, [] {});
  const int handled = winedesktop::CountingNotificationArea::REQUESTS;
  EXPECT_GT(handled, before);
  EXPECT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &nid)) << "the icon is still there";
  // Past the 2 s of the retry timer, which runs only while an icon is refused.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(winedesktop::CountingNotificationArea::REQUESTS, handled + 1) << "no add tried again";
  EXPECT_FALSE(log.has("refused the tray icon")) << log.text();
}

// From the keyboard (NOTIFYICON_VERSION_4): Enter or Space on the icon is a
// left click (Enter sends its selection twice: one click), the menu key
// opens the menu, and a menu closed with nothing chosen gives the keyboard
// back to the notification area.
TEST_F(FrameworkWine, TrayIconFromTheKeyboard) {
  winedesktop::CountingNotificationArea area;
  fw::TrayConfig tray = test_tray();
  tray.on_icon = [this](fw::AppHandle, const fw::TrayIconEvent& e) {
    if (e.kind == fw::TrayIconEvent::Kind::Click && e.button == fw::MouseButton::Left) {
      rec.add(e.state == fw::ButtonState::Up ? "left up" : "left down");
    }
  };
  tray.menu.items = {fw::MenuItem{"show", "Show", true}, fw::MenuItem{"quit", "Quit", true}};
  tray.on_menu = [this](fw::AppHandle, std::string_view id) { rec.add("menu " + std::string(id)); };
  ASSERT_TRUE(on_loop(running.app, [&] { return fw::tray_create(running.app, tray); }).ok());
  const HWND hidden = hidden_window();
  ASSERT_NE(hidden, nullptr);
  const auto tray_message = [&](UINT event) {
    PostMessageW(hidden, WM_APP + 1, MAKEWPARAM(400, 300), MAKELPARAM(event, 1));
  };
  tray_message(NIN_KEYSELECT);
  tray_message(NIN_KEYSELECT);
  on_loop(running.app, [] {});
  on_loop(running.app, [] {});
  EXPECT_EQ(rec.get(), (std::vector<std::string>{"left up"}));
  // A left click, and the selection the area sends after it: one click.
  std::this_thread::sleep_for(std::chrono::milliseconds(GetDoubleClickTime() + 50));
  tray_message(WM_LBUTTONDOWN);
  tray_message(WM_LBUTTONUP);
  tray_message(NIN_SELECT);
  on_loop(running.app, [] {});
  on_loop(running.app, [] {});
  EXPECT_EQ(rec.get(), (std::vector<std::string>{"left up", "left down", "left up"}));

  tray_message(WM_CONTEXTMENU);
  HWND menu = nullptr;
  ASSERT_TRUE(eventually([&] {
    for (HWND m = nullptr; (m = FindWindowExW(nullptr, m, L"#32768", nullptr)) != nullptr;) {
      if (IsWindowVisible(m) && pid_of(m) == GetCurrentProcessId()) menu = m;
    }
    return menu != nullptr;
  }));
  const std::size_t before = winedesktop::CountingNotificationArea::messages().size();
  PostMessageW(menu, WM_KEYDOWN, VK_ESCAPE, 1);
  PostMessageW(menu, WM_KEYUP, VK_ESCAPE, 1 | (1u << 30) | (1u << 31));
  EXPECT_TRUE(eventually([&] {
    const auto messages = winedesktop::CountingNotificationArea::messages();
    return std::find(messages.begin() + std::ptrdiff_t(before), messages.end(), ULONG_PTR(NIM_SETFOCUS)) !=
           messages.end();
  }));
  EXPECT_EQ(rec.get().size(), 3u) << "nothing chosen";

  // Closed by the user's click on another window, which comes to the front:
  // the keyboard stays there.
  HWND other = CreateWindowExW(0, L"STATIC", L"another program", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 700, 500, 200, 100,
                               nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  tray_message(WM_CONTEXTMENU);
  menu = nullptr;
  ASSERT_TRUE(eventually([&] {
    for (HWND m = nullptr; (m = FindWindowExW(nullptr, m, L"#32768", nullptr)) != nullptr;) {
      if (IsWindowVisible(m) && pid_of(m) == GetCurrentProcessId()) menu = m;
    }
    return menu != nullptr;
  }));
  const std::size_t opened = winedesktop::CountingNotificationArea::messages().size();
  ASSERT_TRUE(SetForegroundWindow(other));
  PostMessageW(menu, WM_KEYDOWN, VK_ESCAPE, 1);
  PostMessageW(menu, WM_KEYUP, VK_ESCAPE, 1 | (1u << 30) | (1u << 31));
  ASSERT_TRUE(eventually([&] { return !IsWindowVisible(menu); }));
  on_loop(running.app, [] {});  // the menu's call has returned
  const auto messages = winedesktop::CountingNotificationArea::messages();
  EXPECT_EQ(std::count(messages.begin() + std::ptrdiff_t(opened), messages.end(), ULONG_PTR(NIM_SETFOCUS)), 0)
      << "NIM_SETFOCUS";
  EXPECT_EQ(GetForegroundWindow(), other);
  EXPECT_EQ(rec.get().size(), 3u) << "nothing chosen";
  DestroyWindow(other);
}

TEST_F(FrameworkWine, WindowClosedWithItsBrowserIsToldApartFromABrowserRunningOn) {
  HWND first = adopted_window();
  ASSERT_NE(first, nullptr);
  HANDLE browser = OpenProcess(SYNCHRONIZE, FALSE, pid_of(first));
  ASSERT_NE(browser, nullptr);
  ASSERT_TRUE(on_loop(running.app, [&] { return fw::show(main()); }).ok());
  ASSERT_TRUE(eventually([&] { return IsWindowVisible(first) != 0; }));
  // The user closes the page's window, its browser's only one, and the
  // browser ends, all while the loop is busy for longer than its watch's
  // period; a task queued meanwhile has the loop look at the windows before
  // it takes in the browser's end.
  const DWORD ended = on_loop(running.app, [&] {
    PostMessageW(first, WM_CLOSE, 0, 0);
    const DWORD r = WaitForSingleObject(browser, 10000);
    Sleep(100);
    fw::post(running.app, [] {});
    return r;
  });
  CloseHandle(browser);
  ASSERT_EQ(ended, WAIT_OBJECT_0);
  EXPECT_TRUE(eventually([&] { return has_event("main close"); }));
  EXPECT_TRUE(log.has("the window main was closed and its browser ended with it")) << log.text();
  EXPECT_FALSE(log.has("ran on")) << log.text();
  EXPECT_TRUE(eventually([&] { return adopted_window() != nullptr; })) << "a new browser for the window";
}

TEST_F(FrameworkWine, WindowClosedAloneComesBackWithTheSizeTheUserGaveIt) {
  HWND first = adopted_window();
  ASSERT_NE(first, nullptr);
  const DWORD first_pid = pid_of(first);
  ASSERT_TRUE(on_loop(running.app, [&] { return fw::show(main()); }).ok());
  ASSERT_TRUE(eventually([&] { return IsWindowVisible(first) != 0; }));
  // The user drags its edges: larger than the configured 600 x 400.
  SetWindowPos(first, nullptr, 0, 0, 760, 530, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  RECT client{};
  GetClientRect(first, &client);
  const fw::PhysicalSize user{std::uint32_t(client.right), std::uint32_t(client.bottom)};
  ASSERT_NE(user, (fw::PhysicalSize{600, 400}));
  ASSERT_TRUE(eventually([&] {
    auto size = on_loop(running.app, [&] { return fw::inner_size(main()); });
    return size.ok() && *size == user;
  }));
  PostMessageW(first, WM_CLOSE, 0, 0);
  HWND second = nullptr;
  ASSERT_TRUE(eventually([&] { return (second = adopted_window()) != nullptr && pid_of(second) != first_pid; }));
  EXPECT_TRUE(eventually([&] {
    RECT r{};
    GetClientRect(second, &r);
    return r.right == LONG(user.width) && r.bottom == LONG(user.height);
  })) << "the new browser's window keeps the user's size";
}

// A browser left running on the window's profile folder, by a program that
// was ended before it could end it.
class FrameworkWineLeftover : public FrameworkWine {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(profile_dir("main"));
    ASSERT_TRUE(leftover.start(windows_path(STANDIN_BROWSER_PATH), profile_dir("main").wstring()));
    // It holds the folder once its message window, named after it, is there.
    ASSERT_TRUE(eventually([] {
      return FindWindowExW(HWND_MESSAGE, nullptr, L"Chrome_MessageWindow", profile_dir("main").c_str()) != nullptr;
    }));
    start(true);
  }
  winedesktop::LeftoverBrowser leftover;
};

TEST_F(FrameworkWineLeftover, IsEndedSoThatTheNewBrowserDoesNotHandItsPageOver) {
  EXPECT_TRUE(process_ended(leftover.pi.hProcess));
  HWND hwnd = adopted_window();
  ASSERT_NE(hwnd, nullptr);
  EXPECT_NE(pid_of(hwnd), leftover.pi.dwProcessId);
  ASSERT_TRUE(on_loop(running.app, [&] { return fw::show(main()); }).ok());
  EXPECT_TRUE(eventually([&] { return IsWindowVisible(hwnd) != 0; }));
}

// The browsers of this fixture show two windows of their own besides the
// page's, as a browser does with its developer tools or a second window.
class FrameworkWineExtraWindows : public FrameworkWine {
 protected:
  void SetUp() override {
    SetEnvironmentVariableW(L"OSTREL_STANDIN_EXTRA_WINDOWS", L"1");
    start(true);
  }
  void TearDown() override {
    SetEnvironmentVariableW(L"OSTREL_STANDIN_EXTRA_WINDOWS", nullptr);
    FrameworkWine::TearDown();
  }
};

// Without Edge the pages open in the default browser, here the stand-in as
// the program of web addresses, with windows of its own beside the page's.
class FrameworkWineDefaultBrowser : public FrameworkWine {
 protected:
  // What the shell runs to open a web address, as it was before.
  static constexpr wchar_t HTTP_COMMAND[] = L"http\\shell\\open\\command";
  std::wstring before;
  testsupport::TempDir dir;
  // The shell runs a launcher, which starts the browser from another
  // program file and ends, as some browsers are registered.
  bool through_launcher = false;
  static LSTATUS set_command(const std::wstring& command) {
    return RegSetKeyValueW(HKEY_CLASSES_ROOT, HTTP_COMMAND, nullptr, REG_SZ, command.c_str(),
                           DWORD((command.size() + 1) * sizeof(wchar_t)));
  }
  void SetUp() override {
    with_edge = false;
    RegDeleteTreeW(HKEY_CURRENT_USER, APP_PATHS);
    wchar_t buf[2048] = {};
    DWORD size = sizeof buf;
    if (RegGetValueW(HKEY_CLASSES_ROOT, HTTP_COMMAND, nullptr, RRF_RT_REG_SZ, nullptr, buf, &size) == ERROR_SUCCESS) {
      before = buf;
    }
    std::wstring program = windows_path(STANDIN_BROWSER_PATH);
    if (through_launcher) {
      const std::filesystem::path launcher = dir.path() / "launcher.exe", browser = dir.path() / "browser.exe";
      std::filesystem::copy_file(program, launcher);
      std::filesystem::copy_file(program, browser);
      program = launcher.wstring();
      SetEnvironmentVariableW(L"OSTREL_STANDIN_RELAUNCH", browser.c_str());
    }
    ASSERT_EQ(set_command(L"\"" + program + L"\" --user-data-dir=\"" + dir.path().wstring() + L"\" --app=%1"),
              ERROR_SUCCESS);
    SetEnvironmentVariableW(L"OSTREL_STANDIN_EXTRA_WINDOWS", L"1");
    start(false);
  }
  void TearDown() override {
    SetEnvironmentVariableW(L"OSTREL_STANDIN_EXTRA_WINDOWS", nullptr);
    SetEnvironmentVariableW(L"OSTREL_STANDIN_RELAUNCH", nullptr);
    FrameworkWine::TearDown();
    // Not the program's: the default browser stays when it ends.
    for (HWND w : browser_windows()) PostMessageW(w, WM_CLOSE, 0, 0);
    EXPECT_TRUE(eventually([] { return browser_windows().empty(); }));
    if (!before.empty()) set_command(before);
  }

  // Its window that shows a page is the program's own, in front or not (a
  // paste from the history does not go into it, nor is a copy there
  // recorded as another program's); a window of the user's own pages is
  // not, whatever its title: the page's window carries a mark in its title
  // that the user does not see.
  void only_a_window_showing_a_page_is_the_programs_own() {
    ASSERT_TRUE(on_loop(running.app, [&] { return fw::show(main()); }).ok());
    HWND page = nullptr;
    HWND devtools = nullptr;
    ASSERT_TRUE(eventually([&] {
      for (HWND w : browser_windows()) {
        wchar_t cls[64] = {};
        GetClassNameW(w, cls, 64);
        if (wcscmp(cls, L"Chrome_WidgetWin_1") != 0) continue;
        const std::wstring title = title_of(w);
        if (title.starts_with(std::wstring_view(L"Ostrel"))) page = w;
        if (title.starts_with(std::wstring_view(L"DevTools - "))) devtools = w;
      }
      return page && devtools;
    }));
    EXPECT_FALSE(adopted(page)) << "nothing of the default browser's window is taken over";
    const std::wstring shown = title_of(page);
    const std::wstring mark = shown.substr(6);
    EXPECT_FALSE(mark.empty()) << "the page's title carries a mark";
    for (wchar_t c : mark) {
      EXPECT_TRUE(c == L'\u200B' || c == L'\u200C' || c == L'\u200D' || c == L'\u2060')
          << "a character the user sees: " << unsigned(c);
    }
    const auto id = [](HWND w) { return reinterpret_cast<std::uintptr_t>(w); };
    EXPECT_TRUE(fw::shows_own_page(id(page)));
    const struct {
      std::wstring title;
      bool own;
    } cases[] = {
        // The user's own pages, titled like the program's.
        {L"Ostrel - Wikipedia - Google Chrome", false},
        {L"quick - Google Search - Google Chrome", false},
        {L"Quick List - groceries", false},
        {L"Quick List \u2014 Mozilla Firefox", false},
        {L"Ostrel", false},
        {L"Quick List", false},
        {L"quick", false},
        {L"Ostrel - Google Chrome", false},
        // A page of the program's as browsers title their windows.
        {shown, true},
        {shown + L" - Google Chrome", true},
        {shown + L" and 2 more pages - Personal - Microsoft Edge", true},
        {shown + L" \u2014 Mozilla Firefox", true},
    };
    const DWORD browser = pid_of(devtools);
    for (const auto& c : cases) {
      SCOPED_TRACE(util::path_to_utf8(c.title));
      ASSERT_TRUE(SetWindowTextW(devtools, c.title.c_str()));
      EXPECT_EQ(fw::shows_own_page(id(devtools)), c.own);
      ASSERT_TRUE(SetForegroundWindow(devtools));
      ASSERT_TRUE(eventually([&] { return GetForegroundWindow() == devtools; }));
      EXPECT_EQ(fw::shows_own_pages(browser), c.own);
    }
  }
};

TEST_F(FrameworkWineDefaultBrowser, OnlyItsWindowThatShowsAPageIsTheProgramsOwn) {
  only_a_window_showing_a_page_is_the_programs_own();
}

class FrameworkWineDefaultBrowserLauncher : public FrameworkWineDefaultBrowser {
 protected:
  void SetUp() override {
    through_launcher = true;
    FrameworkWineDefaultBrowser::SetUp();
  }
};

TEST_F(FrameworkWineDefaultBrowserLauncher, OnlyItsWindowThatShowsAPageIsTheProgramsOwn) {
  only_a_window_showing_a_page_is_the_programs_own();
}

TEST_F(FrameworkWineExtraWindows, OnlyThePagesWindowIsAdoptedAndComesBackWhenClosedAlone) {
  HWND first = adopted_window();
  ASSERT_NE(first, nullptr);
  const DWORD first_pid = pid_of(first);
  EXPECT_EQ(title_of(first), L"Ostrel");
  wchar_t cls[64] = {};
  GetClassNameW(first, cls, 64);
  EXPECT_STREQ(cls, L"Chrome_WidgetWin_1");
  // The browser's others, of another title or of another class, are left
  // as they are.
  const auto others = browser_windows(first_pid);
  EXPECT_EQ(others.size(), 3u);
  for (HWND w : others) {
    if (w == first) continue;
    SCOPED_TRACE(util::path_to_utf8(title_of(w)));
    EXPECT_FALSE(adopted(w));
    EXPECT_TRUE(IsWindowVisible(w));
  }
  HANDLE first_process = OpenProcess(SYNCHRONIZE, FALSE, first_pid);
  ASSERT_NE(first_process, nullptr);

  // Shown, the page's window alone is closed; the browser runs on with its
  // other windows. That is the browser's end: a close request, and a new
  // browser for the window, hidden.
  ASSERT_TRUE(on_loop(running.app, [&] { return fw::show(main()); }).ok());
  ASSERT_TRUE(eventually([&] { return IsWindowVisible(first) != 0; }));
  PostMessageW(first, WM_CLOSE, 0, 0);
  EXPECT_TRUE(eventually([&] { return has_event("main close"); }));
  EXPECT_TRUE(eventually([&] { return process_ended(first_process); })) << "the old browser is ended";
  CloseHandle(first_process);
  HWND second = nullptr;
  ASSERT_TRUE(eventually([&] { return (second = adopted_window()) != nullptr && pid_of(second) != first_pid; }));
  EXPECT_FALSE(IsWindowVisible(second));

  // Closed while hidden, it is found gone at the next showing, which then
  // comes from a new browser.
  const DWORD second_pid = pid_of(second);
  PostMessageW(second, WM_CLOSE, 0, 0);
  ASSERT_TRUE(eventually([&] { return !IsWindow(second); }));
  ASSERT_TRUE(on_loop(running.app, [&] { return fw::show(main()); }).ok());
  HWND third = nullptr;
  EXPECT_TRUE(eventually([&] {
    third = adopted_window();
    return third && pid_of(third) != second_pid && IsWindowVisible(third);
  }));
  const auto events = rec.get();
  EXPECT_EQ(std::count(events.begin(), events.end(), "main close"), 1) << "no close request for a hidden window";
}

// The browsers of this fixture end before they have a window.
class FrameworkWineEarlyExit : public FrameworkWine {
 protected:
  void SetUp() override {
    SetEnvironmentVariableW(L"OSTREL_STANDIN_START_LOG", start_log().wstring().c_str());
    SetEnvironmentVariableW(L"OSTREL_STANDIN_EXIT_EARLY", L"1");
    start(false);
  }
  void TearDown() override {
    SetEnvironmentVariableW(L"OSTREL_STANDIN_EXIT_EARLY", nullptr);
    SetEnvironmentVariableW(L"OSTREL_STANDIN_START_LOG", nullptr);
    FrameworkWine::TearDown();
  }
  std::filesystem::path start_log() const { return dir.path() / "starts.log"; }
  // How many browsers have been started so far.
  std::size_t starts() const { return start_ticks().size(); }
  // When each of them started, by the system's tick count.
  std::vector<unsigned long long> start_ticks() const {
    std::istringstream lines(testsupport::read_file(start_log()));
    std::vector<unsigned long long> ticks;
    std::string word;
    unsigned long long tick = 0;
    while (lines >> word >> tick) ticks.push_back(tick);
    return ticks;
  }
  testsupport::TempDir dir;
};

TEST_F(FrameworkWineEarlyExit, BrowserEndingBeforeItsWindowStartsAgainOnlyWhenShown) {
  // Had it been started again at once, it would end again and again.
  ASSERT_TRUE(eventually([&] { return starts() >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(starts(), 1u) << "one start for the one window";
  EXPECT_EQ(adopted_window(), nullptr);
  EXPECT_TRUE(rec.get().empty()) << "no close request for a window that never was";
  SetEnvironmentVariableW(L"OSTREL_STANDIN_EXIT_EARLY", nullptr);
  ASSERT_TRUE(on_loop(running.app, [&] { return fw::show(main()); }).ok());
  HWND hwnd = nullptr;
  ASSERT_TRUE(eventually([&] { return (hwnd = adopted_window()) != nullptr; }));
  EXPECT_TRUE(eventually([&] { return IsWindowVisible(hwnd) != 0; }));
  EXPECT_EQ(starts(), 2u) << "one more start, for the show";
}

TEST_F(FrameworkWineEarlyExit, BrowserThatKeepsEndingAtOnceIsStartedAgainAfterAGrowingPause) {
  ASSERT_TRUE(eventually([&] { return starts() >= 1; }));
  // Shown again and again while every start ends at once: the first show
  // starts it at once, the next start comes 1 s after that one ended, the
  // one after it 2 s later (unshown browsers would restart every few
  // milliseconds). A busy machine makes the pauses longer, never shorter.
  EXPECT_TRUE(eventually([&] {
    if (!on_loop(running.app, [&] { return fw::show(main()); }).ok()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return starts() >= 4;
  })) << starts() << " starts";
  const auto ticks = start_ticks();
  ASSERT_GE(ticks.size(), 4u);
  // The tick count moves in steps of up to 16 ms.
  EXPECT_GE(ticks[2] - ticks[1], 1000u - 32u) << "the first pause";
  EXPECT_GE(ticks[3] - ticks[2], 2000u - 32u) << "the second pause, twice the first";
}


// The browsers of this fixture start slowly, as one does cold at sign-in:
// their windows appear only once the test lets them (`go`).
class FrameworkWineSlowStart : public FrameworkWine {
 protected:
  const std::wstring event_name = L"Local\\ostrel_standin_wait_" + std::to_wstring(GetCurrentProcessId());
  HANDLE go = nullptr;
  void SetUp() override {
    go = CreateEventW(nullptr, TRUE, FALSE, event_name.c_str());
    ASSERT_NE(go, nullptr);
    SetEnvironmentVariableW(L"OSTREL_STANDIN_WAIT", event_name.c_str());
    start(false);
  }
  void TearDown() override {
    SetEvent(go);
    SetEnvironmentVariableW(L"OSTREL_STANDIN_WAIT", nullptr);
    FrameworkWine::TearDown();
    CloseHandle(go);
  }
};

// The window a hotkey showed comes only after the front held for it went
// back to the user's window: it is not shown late (it would pop up seconds
// after the press and take the keyboard, or stay on top without the focus
// and so never hide). The next press shows it at once.
TEST_F(FrameworkWineSlowStart, AWindowThatComesAfterTheFrontWentBackIsNotShownLate) {
  HWND other = CreateWindowExW(0, L"STATIC", L"another program", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 700, 500, 200, 100,
                               nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  ASSERT_TRUE(SetForegroundWindow(other));
  const fw::Shortcut shows{fw::MOD_CTRL | fw::MOD_SHIFT, "KeyJ"};
  auto st = on_loop(running.app, [&] {
    return fw::register_shortcut(running.app, shows, {fw::ShortcutKind::Shows, {}},
                                 [&](fw::AppHandle, const fw::Shortcut&, fw::ShortcutState state) {
                                   if (state != fw::ShortcutState::Pressed) return;
                                   (void)fw::show(main());
                                   (void)fw::set_focus(main());
                                 });
  });
  ASSERT_TRUE(st.ok()) << st.error().text;
  press_ctrl_shift('J');
  ASSERT_TRUE(eventually([&] { return log.has("no window of the program came to the front"); })) << log.text();
  EXPECT_TRUE(eventually([&] { return GetForegroundWindow() == other; }));
  SetEvent(go);
  HWND page = nullptr;
  ASSERT_TRUE(eventually([&] { return (page = adopted_window()) != nullptr; }));
  // A move asked for now is carried out after everything the adoption
  // asked of the window.
  ASSERT_TRUE(on_loop(running.app, [&] { return fw::set_position(main(), {123, 45}); }).ok());
  ASSERT_TRUE(eventually([&] {
    RECT r{};
    return GetWindowRect(page, &r) && r.left == 123 && r.top == 45;
  }));
  EXPECT_FALSE(IsWindowVisible(page));
  EXPECT_EQ(GetForegroundWindow(), other);
  const auto visible = on_loop(running.app, [&] { return fw::is_visible(main()); });
  EXPECT_TRUE(visible.ok() && !*visible) << "the program knows it hidden";
  EXPECT_TRUE(rec.get().empty()) << "no focus came or went";

  press_ctrl_shift('J');
  EXPECT_TRUE(eventually([&] { return IsWindowVisible(page) && GetForegroundWindow() == page; }));
  DestroyWindow(other);
}
}  // namespace

namespace {

// A window asked for the focus that never comes (its browser ends before it
// has one) leaves the hidden window in front only for a while: the user's
// window gets the keyboard back.
TEST_F(FrameworkWineEarlyExit, AFocusThatNeverComesGivesTheFrontBack) {
  HWND other = CreateWindowExW(0, L"STATIC", L"another program", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 700, 500, 200, 100,
                               nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  ASSERT_TRUE(SetForegroundWindow(other));
  const fw::Shortcut shows{fw::MOD_CTRL | fw::MOD_SHIFT, "KeyJ"};
  std::atomic<HWND> front_in_handler{nullptr};
  auto st = on_loop(running.app, [&] {
    return fw::register_shortcut(running.app, shows, {fw::ShortcutKind::Shows, {}},
                                 [&](fw::AppHandle, const fw::Shortcut&, fw::ShortcutState state) {
                                   if (state != fw::ShortcutState::Pressed) return;
                                   front_in_handler = GetForegroundWindow();
                                   (void)fw::show(main());
                                   (void)fw::set_focus(main());
                                 });
  });
  ASSERT_TRUE(st.ok()) << st.error().text;
  press_ctrl_shift('J');
  ASSERT_TRUE(eventually([&] { return front_in_handler.load() != nullptr; }));
  EXPECT_EQ(front_in_handler.load(), hidden_window()) << "the front is held for the window shown";
  EXPECT_TRUE(eventually([&] { return GetForegroundWindow() == other; }));
  EXPECT_EQ(adopted_window(), nullptr);
  EXPECT_TRUE(log.has("no window of the program came to the front")) << log.text();
  DestroyWindow(other);
}

}  // namespace
