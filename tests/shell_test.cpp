// The shell on the model desktop: where the windows appear per monitor and
// scale, when they hide and what they remember, the drag guard, the evoke
// toggle and the quick list, the tray's clicks, menu and languages, a second
// launch, the hotkey registration sets and their failures, quick paste with
// its targets and log lines, the paste target that never names one of the
// program's own windows, and the front a hotkey holds for the window it
// shows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "commands/dispatch.h"
#include "lib/shell.h"
#include "paste.h"
#include "shell_fixture.h"
#include "sys/model/control.h"
#include "writer.h"

namespace {

namespace desk = framework::model::control;
namespace ctl = sys::model::control;
using shelltest::combo;
using shelltest::LogLines;
using shelltest::ShellFixture;
using testing::HasSubstr;
using testsupport::monitor;

std::string hex(sys::Window w) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(w));
  return buf;
}

struct Shell : ShellFixture {
  void SetUp() override {
    ShellFixture::SetUp();
    lib::DRAG_SUPPRESS_UNTIL = 0;
    paste::PREV_FOREGROUND.store(0);
  }
  void show_main() {
    on_loop([this] { lib::show_window_at_cursor(app); });
  }
  // Hides the window as a page would, and lets its focus loss be handled.
  void hide(std::string label) {
    on_loop([this, label] { (void)framework::hide(*framework::get_window(app, label)); });
    drain();
  }
  bool press(std::string_view text) { return desk::press_hotkey(combo(text)); }
  // The page of `label` pastes `clip`: the answer as the page gets it, once
  // what the paste queued has run.
  std::string paste_from(std::string_view label, std::int64_t clip) {
    std::string answer;
    on_loop([&] {
      framework::Invocation call;
      call.name = "paste_clip";
      call.args = nlohmann::json::object({{"id", clip}, {"mode", "original"}});
      call.window = *framework::get_window(app, label);
      call.respond = [&](bool ok, std::string json) { answer = (ok ? "ok " : "error ") + json; };
      commands::dispatch_invoke(call);
    });
    drain();
    return answer;
  }
  std::vector<std::string> registered() {
    std::vector<std::string> out;
    for (const auto& s : desk::registered_shortcuts()) out.push_back(framework::shortcut_text(s));
    return out;
  }
};

// ---- Placement ----

TEST_F(Shell, MainWindowByTheCursorPerMonitorAndScale) {
  struct Case {
    const char* what;
    std::vector<framework::Monitor> monitors;
    framework::CursorPosition cursor;
    framework::PhysicalPosition expected;
  } cases[] = {
      {"scale 1, pushed back from the right and bottom", {monitor(0, 0, 1920, 1080, 1.0)},
       {1800, 900}, {1112, 432}},
      {"scale 1, cursor at the bottom-right edge", {monitor(0, 0, 1920, 1080, 1.0)},
       {1919, 1079}, {1112, 432}},
      {"scale 1, cursor at the top-left edge", {monitor(0, 0, 1920, 1080, 1.0)}, {0, 0},
       {16, 16}},
      {"scale 1.25 (window 1000 x 800)", {monitor(0, 0, 2560, 1440, 1.25)}, {100, 100},
       {120, 120}},
      {"scale 1.25 at the edge", {monitor(0, 0, 2560, 1440, 1.25)}, {2559, 1439}, {1550, 630}},
      {"scale 1.5 (window 1200 x 960)", {monitor(0, 0, 1920, 1080, 1.5)}, {1000, 100},
       {708, 108}},
      {"second monitor on the right",
       {monitor(0, 0, 1920, 1080, 1.0), monitor(1920, 0, 1920, 1080, 1.0)},
       {2000, 500},
       {2016, 432}},
      {"second monitor on the left",
       {monitor(0, 0, 1920, 1080, 1.0), monitor(-1920, 0, 1920, 1080, 1.0)},
       {-100, 500},
       {-808, 432}},
      // A window keeps its logical size on a monitor of another scale: it
      // is placed with the size it has there (1200 x 960, then 800 x 640),
      // so that it ends inside that monitor.
      {"second monitor at scale 1.5: its scale, the window's size there",
       {monitor(0, 0, 1920, 1080, 1.0), monitor(1920, 0, 1920, 1080, 1.5)},
       {2000, 500},
       {2024, 108}},
      {"from a monitor at scale 2 onto one at scale 1",
       {monitor(0, 0, 3840, 2160, 2.0), monitor(3840, 0, 1920, 1080, 1.0)},
       {3900, 900},
       {3916, 432}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    desk::set_monitors(c.monitors);
    start();
    desk::set_cursor(c.cursor.x, c.cursor.y);
    show_main();
    const auto main = window("main");
    EXPECT_TRUE(main.visible);
    EXPECT_TRUE(main.focused);
    EXPECT_EQ(main.position, c.expected);
    // It ends inside the cursor's monitor, at the size it has there.
    for (const auto& m : c.monitors) {
      const std::int64_t right = m.position.x + std::int64_t(m.size.width);
      const std::int64_t bottom = m.position.y + std::int64_t(m.size.height);
      if (c.cursor.x < m.position.x || c.cursor.x >= right || c.cursor.y < m.position.y || c.cursor.y >= bottom) continue;
      EXPECT_LE(main.position.x + std::int64_t(main.size.width), right);
      EXPECT_LE(main.position.y + std::int64_t(main.size.height), bottom);
    }
  }
}

TEST_F(Shell, RememberedPosition) {
  struct Case {
    std::optional<std::string> stored;
    framework::PhysicalPosition expected;
  } cases[] = {
      // The cursor sits at 1800,900: by the cursor the window goes to 1112,432.
      {"100,200", {100, 200}},
      {"100, 200", {100, 200}},
      {"-1200,340", {-1200, 340}},  // on the left monitor
      {"5000,200", {1112, 432}},    // on no monitor (unplugged since)
      {"100;200", {1112, 432}},
      {"100", {1112, 432}},
      {"x,y", {1112, 432}},
      {"", {1112, 432}},
      {std::nullopt, {1112, 432}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("(absent)"));
    TearDown();
    SetUp();
    desk::set_monitors({monitor(0, 0, 1920, 1080, 1.0), monitor(-1920, 0, 1920, 1080, 1.0)});
    if (c.stored) set_setting("window_pos", *c.stored);
    start();
    desk::set_cursor(1800, 900);
    show_main();
    EXPECT_EQ(window("main").position, c.expected);
  }
}

TEST_F(Shell, PlacementFailuresFallBack) {
  start();
  desk::set_cursor(1800, 900);
  // The window's size cannot be read: 800 x 640 for the main window.
  on_loop([this] { (void)framework::set_inner_size(*framework::get_window(app, "main"), {300, 300}); });
  desk::fail_next("outer_size", 1);
  show_main();
  EXPECT_EQ(window("main").position, (framework::PhysicalPosition{1112, 432}));

  // A remembered position whose monitor cannot be asked for: by the cursor.
  set_setting("window_pos", "10,10");
  desk::set_cursor(100, 100);
  desk::fail_next("monitor_from_point", 1);
  show_main();
  EXPECT_EQ(window("main").position, (framework::PhysicalPosition{116, 116}));

  // No cursor: the window stays where it is, and is shown all the same.
  set_setting("window_pos", "");
  hide("main");
  desk::set_cursor(1000, 100);
  desk::fail_next("cursor_position", 1);
  show_main();
  EXPECT_EQ(window("main").position, (framework::PhysicalPosition{116, 116}));
  EXPECT_TRUE(window("main").visible);
}

TEST_F(Shell, QuickListByTheCursor) {
  start();
  desk::set_cursor(1800, 900);
  EXPECT_TRUE(press("Ctrl+KeyQ"));
  auto quick = window("quick-list");
  EXPECT_TRUE(quick.visible);
  EXPECT_TRUE(quick.focused);
  // Its own size, 420 x 270.
  EXPECT_EQ(quick.position, (framework::PhysicalPosition{1492, 802}));
  // No toggle: pressed again it is placed, shown and focused again.
  desk::set_cursor(100, 100);
  EXPECT_TRUE(press("Ctrl+KeyQ"));
  quick = window("quick-list");
  EXPECT_TRUE(quick.visible);
  EXPECT_EQ(quick.position, (framework::PhysicalPosition{116, 116}));
  // Its size unreadable: 420 x 520.
  desk::set_cursor(1800, 900);
  desk::fail_next("outer_size", 1);
  EXPECT_TRUE(press("Ctrl+KeyQ"));
  EXPECT_EQ(window("quick-list").position, (framework::PhysicalPosition{1492, 552}));
  EXPECT_FALSE(window("main").visible);
  EXPECT_EQ(setting("window_pos"), std::nullopt);
}

// The page sizes the quick list once it is shown: grown past the monitor,
// it is pulled back to end 8 logical pixels inside; one that still fits
// stays where it was put.
TEST_F(Shell, TheQuickListStaysInsideItsMonitorWhenItsPageSizesIt) {
  struct Case {
    const char* name;
    framework::Monitor monitor;
    double cursor_x, cursor_y;
    framework::PhysicalSize size;  // what its page sets
    framework::PhysicalPosition placed, after;
  } cases[] = {
      {"twenty rows below the middle", monitor(0, 0, 1920, 1080, 1.0), 960, 540, {420, 530},
       {976, 556}, {976, 542}},
      {"a shorter list stays", monitor(0, 0, 1920, 1080, 1.0), 960, 540, {420, 140}, {976, 556},
       {976, 556}},
      {"wider and taller at 1.5", monitor(1920, 0, 1920, 1080, 1.5), 3700, 900, {900, 795},
       {3408, 798}, {2928, 273}},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desk::set_monitors({c.monitor});
    desk::set_cursor(c.cursor_x, c.cursor_y);
    on_loop([this] { (void)framework::set_inner_size(*framework::get_window(app, "quick-list"), {420, 270}); });
    drain();
    EXPECT_TRUE(press("Ctrl+KeyQ"));
    EXPECT_EQ(window("quick-list").position, c.placed);
    on_loop([this, &c] { (void)framework::set_inner_size(*framework::get_window(app, "quick-list"), c.size); });
    drain();
    const auto quick = window("quick-list");
    EXPECT_EQ(quick.position, c.after);
    EXPECT_TRUE(quick.visible);
  }
}

// ---- Hiding and remembering ----

TEST_F(Shell, FocusLossHidesAndTheMainWindowRemembers) {
  start();
  desk::set_cursor(500, 300);
  show_main();
  EXPECT_EQ(window("main").position, (framework::PhysicalPosition{516, 316}));
  desk::focus_other("Editor.exe", "notes.txt");
  drain();
  EXPECT_FALSE(window("main").visible);
  EXPECT_EQ(setting("window_pos"), "516,316");
  // It comes back where it was, wherever the cursor is now.
  desk::set_cursor(10, 10);
  show_main();
  EXPECT_EQ(window("main").position, (framework::PhysicalPosition{516, 316}));

  // The quick list hides and remembers nothing.
  hide("main");
  set_setting("window_pos", "1,1");
  EXPECT_TRUE(press("Ctrl+KeyQ"));
  desk::focus_other("Editor.exe", "notes.txt");
  drain();
  EXPECT_FALSE(window("quick-list").visible);
  EXPECT_EQ(setting("window_pos"), "1,1");
}

TEST_F(Shell, CloseRequestHidesInsteadOfClosing) {
  start();
  desk::set_cursor(500, 300);
  show_main();
  ASSERT_TRUE(desk::click_close("main").ok());
  drain();
  EXPECT_FALSE(window("main").visible);
  EXPECT_EQ(setting("window_pos"), "516,316");
  // Still there: shown again, same window.
  show_main();
  EXPECT_TRUE(window("main").visible);

  hide("main");
  set_setting("window_pos", "1,1");
  EXPECT_TRUE(press("Ctrl+KeyQ"));
  ASSERT_TRUE(desk::click_close("quick-list").ok());
  drain();
  EXPECT_FALSE(window("quick-list").visible);
  EXPECT_EQ(setting("window_pos"), "1,1");
  EXPECT_FALSE(framework::model::wait_for_exit(*running, std::chrono::milliseconds(50)));
}

// The window hides each way; only the user's ways (a close, a loss of
// focus) remember where it was. The program's own hide takes the focus with
// it, and that loss is not the user's.
TEST_F(Shell, OnlyTheUsersHidesRememberThePosition) {
  struct Case {
    const char* name;
    std::function<void()> hide_it;
    std::optional<std::string> stored;
  } cases[] = {
      {"evoke hotkey", [this] { EXPECT_TRUE(press("Ctrl+Backquote")); }, ""},
      {"the page hides it", [this] { hide("main"); }, ""},
      {"close request", [] { ASSERT_TRUE(desk::click_close("main").ok()); }, "516,316"},
      {"loss of focus", [] { desk::focus_other("Editor.exe", "notes.txt"); }, "516,316"},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_setting("window_pos", "");
    desk::set_cursor(500, 300);
    show_main();
    ASSERT_TRUE(window("main").focused);
    c.hide_it();
    drain();
    EXPECT_FALSE(window("main").visible);
    EXPECT_EQ(setting("window_pos"), c.stored);
  }
}

TEST_F(Shell, DragGuard) {
  struct Case {
    std::int64_t loss_after_ms;
    bool hides;
  } cases[] = {{0, false}, {1000, false}, {1499, false}, {1500, true}, {5000, true}};
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.loss_after_ms);
    set_setting("window_pos", "");
    desk::set_cursor(500, 300);
    show_main();
    ctl::set_clock_ms(1'800'000'000'000);
    on_loop([] { lib::note_drag_start(); });
    EXPECT_EQ(lib::DRAG_SUPPRESS_UNTIL, 1'800'000'001'500);
    ctl::advance_clock_ms(c.loss_after_ms);
    desk::focus_other("Editor.exe", "notes.txt");
    drain();
    EXPECT_EQ(window("main").visible, !c.hides);
    EXPECT_EQ(setting("window_pos"), c.hides ? "516,316" : "");
    hide("main");
  }
  // A clock before 1970 reads as 0.
  ctl::set_clock_ms(-5000);
  on_loop([] { lib::note_drag_start(); });
  EXPECT_EQ(lib::DRAG_SUPPRESS_UNTIL, 1500);
}

TEST_F(Shell, DragStartThroughTheDispatcher) {
  start();
  ctl::set_clock_ms(2'000'000'000'000);
  bool handled = false;
  std::string answer;
  on_loop([&] {
    framework::Invocation call;
    call.name = "note_drag_start";
    call.args = nlohmann::json::object({{"app", 1}});
    call.window = *framework::get_window(app, "main");
    call.respond = [&](bool ok, std::string json) { answer = (ok ? "ok " : "error ") + json; };
    handled = commands::dispatch_invoke(call);
  });
  EXPECT_TRUE(handled);
  EXPECT_EQ(answer, "ok null");
  EXPECT_EQ(lib::DRAG_SUPPRESS_UNTIL, 2'000'000'001'500);
}

// ---- Evoke hotkey and second launch ----

TEST_F(Shell, EvokeHotkeyToggles) {
  start();
  EXPECT_TRUE(press("Ctrl+Backquote"));
  EXPECT_TRUE(window("main").visible);
  EXPECT_TRUE(window("main").focused);
  EXPECT_TRUE(press("Ctrl+Backquote"));
  EXPECT_FALSE(window("main").visible);
  EXPECT_TRUE(press("Ctrl+Backquote"));
  EXPECT_TRUE(window("main").visible);
}

TEST_F(Shell, SecondLaunchShowsTheMainWindow) {
  start();
  desk::set_cursor(500, 300);
  on_loop([this] { lib::on_second_instance(app, {"ostrel", "--ignored"}, "/somewhere"); });
  EXPECT_TRUE(window("main").visible);
  EXPECT_EQ(window("main").position, (framework::PhysicalPosition{516, 316}));
  // Visible already: placed and focused again.
  desk::focus_other("Editor.exe", "notes.txt");
  drain();
  on_loop([this] { (void)framework::show(*framework::get_window(app, "main")); });
  set_setting("window_pos", "");
  desk::set_cursor(100, 100);
  on_loop([this] { lib::on_second_instance(app, {}, ""); });
  EXPECT_TRUE(window("main").visible);
  EXPECT_TRUE(window("main").focused);
  EXPECT_EQ(window("main").position, (framework::PhysicalPosition{116, 116}));
}

// ---- Tray ----

TEST_F(Shell, TrayTextsFollowTheStoredLanguage) {
  struct Case {
    std::optional<std::string> lang;
    std::vector<std::string> menu;
    std::string tooltip;
  } cases[] = {
      {std::nullopt, {"打开列表", "复位窗口位置", "退出"}, "Ostrel (Ctrl+` 唤起列表)"},
      {"en", {"Open List", "Reset Position", "Quit"}, "Ostrel (Ctrl+` to open)"},
      {"EN", {"打开列表", "复位窗口位置", "退出"}, "Ostrel (Ctrl+` 唤起列表)"},
      {"en-US", {"打开列表", "复位窗口位置", "退出"}, "Ostrel (Ctrl+` 唤起列表)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang.value_or("(absent)"));
    TearDown();
    SetUp();
    if (c.lang) set_setting("lang", *c.lang);
    set_setting("evoke_hotkey", "Alt+KeyZ");  // the tooltip names Ctrl+` all the same
    start();
    auto tray = desk::tray();
    ASSERT_TRUE(tray);
    EXPECT_EQ(tray->id, "main-tray");
    EXPECT_EQ(tray->tooltip, c.tooltip);
    std::vector<std::string> ids, texts;
    for (const auto& item : tray->menu) {
      ids.push_back(item.id);
      texts.push_back(item.text);
      EXPECT_TRUE(item.enabled);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"show", "reset_pos", "quit"}));
    EXPECT_EQ(texts, c.menu);
    EXPECT_EQ(tray->icon_width, 64u);
    EXPECT_EQ(tray->icon_height, 64u);
  }
}

// While clips wait for the store the tooltip says how many, in the stored
// language, and it goes back once they are in.
TEST_F(Shell, TheTooltipTellsOfClipsThatWaitForTheStore) {
  start(shelltest::shell_builder([](framework::AppHandle app) -> util::Status {
    if (auto tray = lib::create_tray(app); !tray) return tray;
    (void)lib::rebuild_tray(app);
    lib::follow_waiting_clips(app);
    return util::ok_status();
  }));
  // As the writer thread tells it.
  auto writer_sees = [](std::size_t n) {
    writer::WAITING_NOW.store(n);
    std::thread([n] { writer::WAITING_CHANGED.load()(n); }).join();
  };
  struct Case {
    std::optional<std::string> lang;
    std::size_t waiting;
    std::string tooltip;
  } cases[] = {
      {std::nullopt, 3, "Ostrel (Ctrl+` 唤起列表)\n3 条剪贴尚未保存，稍后重试"},
      {"en", 4, "Ostrel (Ctrl+` to open)\n4 clip(s) not saved yet, retrying"},
      {"en", 0, "Ostrel (Ctrl+` to open)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tooltip);
    if (c.lang) set_setting("lang", *c.lang);
    writer_sees(c.waiting);
    drain();
    EXPECT_EQ(desk::tray()->tooltip, c.tooltip);
  }
  writer_sees(2);
  drain();
  on_loop([this] { (void)lib::rebuild_tray(app); });  // a change of language keeps the count
  EXPECT_EQ(desk::tray()->tooltip, "Ostrel (Ctrl+` to open)\n2 clip(s) not saved yet, retrying");
  lib::stop_following_waiting_clips();
  writer_sees(0);
  writer::WAITING_CHANGED.store(nullptr);
}

TEST_F(Shell, TrayRebuildSwitchesLanguageAtOnce) {
  // Created alone, the tray has the Chinese menu and the plain tooltip.
  start(shelltest::shell_builder([](framework::AppHandle app) { return lib::create_tray(app); }));
  EXPECT_EQ(desk::tray()->tooltip, "Ostrel");
  EXPECT_EQ(desk::tray()->menu.at(0).text, "打开列表");

  set_setting("lang", "en");
  util::Status rebuilt = util::ok_status();
  on_loop([&] { rebuilt = lib::rebuild_tray(app); });
  EXPECT_TRUE(rebuilt.ok());
  EXPECT_EQ(desk::tray()->tooltip, "Ostrel (Ctrl+` to open)");
  EXPECT_EQ(desk::tray()->menu.at(2).text, "Quit");

  // A menu that cannot be made: the error, and the tray as it was.
  set_setting("lang", "zh");
  desk::fail_next("menu_item", 1);
  on_loop([&] { rebuilt = lib::rebuild_tray(app); });
  EXPECT_FALSE(rebuilt.ok());
  EXPECT_EQ(desk::tray()->tooltip, "Ostrel (Ctrl+` to open)");
  EXPECT_EQ(desk::tray()->menu.at(2).text, "Quit");

  desk::fail_next("tray_set_menu", 1);
  on_loop([&] { rebuilt = lib::rebuild_tray(app); });
  EXPECT_FALSE(rebuilt.ok());
  EXPECT_EQ(desk::tray()->tooltip, "Ostrel (Ctrl+` to open)");

  // A tooltip that cannot be set is ignored; the new menu stays.
  desk::fail_next("tray_set_tooltip", 1);
  on_loop([&] { rebuilt = lib::rebuild_tray(app); });
  EXPECT_TRUE(rebuilt.ok());
  EXPECT_EQ(desk::tray()->menu.at(2).text, "退出");
  EXPECT_EQ(desk::tray()->tooltip, "Ostrel (Ctrl+` to open)");

  // The store unreadable: Chinese.
  set_setting("lang", "en");
  std::filesystem::remove_all(data_dir());
  on_loop([&] { rebuilt = lib::rebuild_tray(app); });
  EXPECT_TRUE(rebuilt.ok());
  EXPECT_EQ(desk::tray()->tooltip, "Ostrel (Ctrl+` 唤起列表)");
}

TEST_F(Shell, TrayRebuildWithoutATrayChangesNothing) {
  start(shelltest::shell_builder([](framework::AppHandle) { return util::ok_status(); }));
  util::Status rebuilt = util::Error{"not run"};
  on_loop([&] { rebuilt = lib::rebuild_tray(app); });
  EXPECT_TRUE(rebuilt.ok());
  EXPECT_FALSE(desk::tray());
}

TEST_F(Shell, TrayCreationFailures) {
  for (std::string op : {"menu_item", "menu", "tray_create"}) {
    SCOPED_TRACE(op);
    TearDown();
    SetUp();
    start(shelltest::shell_builder([](framework::AppHandle) { return util::ok_status(); }));
    desk::fail_next(op, 1);
    util::Status created = util::ok_status();
    on_loop([&] { created = lib::create_tray(app); });
    ASSERT_FALSE(created.ok());
    EXPECT_FALSE(created.error().text.empty());
  }
}

TEST_F(Shell, TrayClicks) {
  struct Case {
    desk::TrayClick click;
    bool shows;
  } cases[] = {{desk::TrayClick::Left, true},
               {desk::TrayClick::Right, false},
               {desk::TrayClick::Double, true}};
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.click));
    hide("main");
    ASSERT_TRUE(desk::tray_click(c.click).ok());
    drain();
    EXPECT_EQ(window("main").visible, c.shows);
    EXPECT_EQ(window("main").focused, c.shows);
  }
  // The other tray events do nothing.
  hide("main");
  using Kind = framework::TrayIconEvent::Kind;
  for (auto event : {framework::TrayIconEvent{Kind::Click, framework::MouseButton::Left,
                                              framework::ButtonState::Down, {}},
                     framework::TrayIconEvent{Kind::Click, framework::MouseButton::Middle,
                                              framework::ButtonState::Up, {}},
                     framework::TrayIconEvent{Kind::DoubleClick, framework::MouseButton::Right,
                                              framework::ButtonState::Up, {}},
                     framework::TrayIconEvent{Kind::Enter, framework::MouseButton::Left,
                                              framework::ButtonState::Up, {}},
                     framework::TrayIconEvent{Kind::Move, framework::MouseButton::Left,
                                              framework::ButtonState::Up, {}},
                     framework::TrayIconEvent{Kind::Leave, framework::MouseButton::Left,
                                              framework::ButtonState::Up, {}}}) {
    on_loop([&] { lib::on_tray_icon_event(app, event); });
    EXPECT_FALSE(window("main").visible) << static_cast<int>(event.kind);
  }
}

TEST_F(Shell, TrayMenuItems) {
  start();
  desk::set_cursor(500, 300);
  ASSERT_TRUE(desk::tray_choose("show").ok());
  EXPECT_TRUE(window("main").visible);
  EXPECT_EQ(window("main").position, (framework::PhysicalPosition{516, 316}));

  // Visible at a remembered position, reset_pos moves it by the cursor and
  // forgets the position.
  set_setting("window_pos", "40,50");
  on_loop([this] { lib::show_window_at_cursor(app); });
  EXPECT_EQ(window("main").position, (framework::PhysicalPosition{40, 50}));
  desk::set_cursor(1800, 900);
  ASSERT_TRUE(desk::tray_choose("reset_pos").ok());
  EXPECT_TRUE(window("main").visible);
  EXPECT_EQ(window("main").position, (framework::PhysicalPosition{1112, 432}));
  EXPECT_EQ(setting("window_pos"), "");

  // An unknown item does nothing.
  hide("main");
  on_loop([this] { lib::on_tray_menu_event(app, "Show"); });
  EXPECT_FALSE(window("main").visible);

  ASSERT_TRUE(desk::tray_choose("quit").ok());
  EXPECT_EQ(framework::model::wait_for_exit(*running, testsupport::deadline()), 0);
}

TEST_F(Shell, ResetPositionThatCannotBeStoredStillShows) {
  start();
  set_setting("window_pos", "40,50");
  // The data directory is gone: nothing can be stored.
  std::filesystem::remove_all(data_dir());
  ASSERT_TRUE(desk::tray_choose("reset_pos").ok());
  EXPECT_TRUE(window("main").visible);
}

// ---- Hotkey registration ----

std::vector<std::string> digit_set(std::uint8_t mod) {
  std::vector<std::string> out;
  for (int n = 1; n <= 9; ++n) {
    const std::string code = "Digit" + std::to_string(n);
    out.push_back(framework::shortcut_text({mod, code}));
    out.push_back(framework::shortcut_text({std::uint8_t(mod | framework::MOD_SHIFT), code}));
  }
  return out;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(Shell, RegistrationSets) {
  const std::vector<std::string> windows = {"Ctrl+Backquote", "Ctrl+KeyQ"};
  struct Case {
    std::vector<std::pair<std::string, std::string>> settings;
    std::vector<std::string> registered;
  } cases[] = {
      {{}, concat(windows, digit_set(framework::MOD_CTRL))},
      {{{"quick_paste", "false"}}, windows},
      {{{"quick_paste", "FALSE"}}, concat(windows, digit_set(framework::MOD_CTRL))},
      {{{"quick_paste", "0"}}, concat(windows, digit_set(framework::MOD_CTRL))},
      {{{"quick_mod", "Alt"}}, concat(windows, digit_set(framework::MOD_ALT))},
      {{{"quick_mod", "alt"}}, concat(windows, digit_set(framework::MOD_CTRL))},
      {{{"quick_mod", "Win"}}, concat(windows, digit_set(framework::MOD_SUPER))},
      {{{"quick_mod", "Meta"}}, concat(windows, digit_set(framework::MOD_SUPER))},
      {{{"evoke_hotkey", "Alt+Shift+KeyV"}, {"quick_list_hotkey", "Ctrl+Q"}},
       concat({"Alt+Shift+KeyV", "Ctrl+KeyQ"}, digit_set(framework::MOD_CTRL))},
  };
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    for (const auto& [k, v] : c.settings) set_setting(k, v);
    start(shelltest::shell_builder([](framework::AppHandle) { return util::ok_status(); }));
    util::Status done = util::Error{"not run"};
    on_loop([&] { done = lib::register_hotkeys(app); });
    EXPECT_TRUE(done.ok()) << done.error().text;
    EXPECT_EQ(registered(), c.registered) << (c.settings.empty() ? "" : c.settings[0].second);
    std::vector<framework::Shortcut> service;
    on_loop([&] { service = framework::registered_shortcuts(app); });
    EXPECT_EQ(service, desk::registered_shortcuts());
  }
}

TEST_F(Shell, RegistrationStartsAfresh) {
  start();
  ASSERT_EQ(registered().size(), 20u);
  set_setting("quick_paste", "false");
  util::Status done = util::Error{"not run"};
  on_loop([&] { done = lib::register_hotkeys(app); });
  EXPECT_TRUE(done.ok());
  EXPECT_EQ(registered(), (std::vector<std::string>{"Ctrl+Backquote", "Ctrl+KeyQ"}));
  // The store unreadable: the defaults.
  std::filesystem::remove_all(data_dir());
  on_loop([&] { done = lib::register_hotkeys(app); });
  EXPECT_TRUE(done.ok());
  EXPECT_EQ(registered().size(), 20u);
}

// One fault costs one hotkey at most: a stored text that does not parse
// stands for its default (the caller still learns of it), and a refused
// combination leaves every other one registered.
TEST_F(Shell, RegistrationFailures) {
  const auto all = concat({"Ctrl+Backquote", "Ctrl+KeyQ"}, digit_set(framework::MOD_CTRL));
  const auto all_but = [&all](const std::vector<std::string>& missing) {
    std::vector<std::string> out;
    for (const auto& s : all) {
      if (std::find(missing.begin(), missing.end(), s) == missing.end()) out.push_back(s);
    }
    return out;
  };
  std::vector<std::string> win_digits = digit_set(framework::MOD_SUPER);
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> settings;
    std::vector<std::string> reserved;
    std::string error;  // the whole text, or (starting with "~") a part of it
    std::vector<std::string> registered;
    std::string warned;  // the one WARN line's stored text, when there is one
  } cases[] = {
      {"evoke text without a modifier", {{"evoke_hotkey", "KeyQ"}}, {}, "热键格式无效", all, "KeyQ"},
      {"empty evoke text", {{"evoke_hotkey", ""}}, {}, "热键格式无效", all, "\"\""},
      {"evoke text with an unknown key", {{"evoke_hotkey", "Ctrl+Nonsense"}}, {}, "热键格式无效",
       all, "Ctrl+Nonsense"},
      {"quick-list text that does not parse", {{"quick_list_hotkey", "Ctrl+"}}, {},
       "快速列表热键格式无效", all, "Ctrl+"},
      {"both texts do not parse: the evoke's error comes first",
       {{"evoke_hotkey", "x"}, {"quick_list_hotkey", "y"}}, {}, "热键格式无效", all, ""},
      {"evoke held by another program", {}, {"Ctrl+Backquote"},
       "global shortcut Ctrl+Backquote is held by another program", all_but({"Ctrl+Backquote"}),
       ""},
      {"quick list held by another program", {}, {"Ctrl+KeyQ"}, "~Ctrl+KeyQ",
       all_but({"Ctrl+KeyQ"}), ""},
      {"a digit held by another program", {}, {"Ctrl+Shift+Digit3"}, "~Ctrl+Shift+Digit3",
       all_but({"Ctrl+Shift+Digit3"}), ""},
      {"two digits held: the first refusal is the error", {}, {"Ctrl+Digit7", "Ctrl+Digit2"},
       "~Ctrl+Digit2", all_but({"Ctrl+Digit2", "Ctrl+Digit7"}), ""},
      {"Windows keeps Win+digits for the taskbar", {{"quick_mod", "Win"}}, win_digits,
       "~" + win_digits[0], {"Ctrl+Backquote", "Ctrl+KeyQ"}, ""},
      {"evoke equal to a digit hotkey", {{"evoke_hotkey", "Ctrl+Digit1"}}, {}, "~Ctrl+Digit1",
       concat({"Ctrl+Digit1"}, all_but({"Ctrl+Backquote", "Ctrl+Digit1"})), ""},
      {"evoke equal to the quick-list hotkey", {{"evoke_hotkey", "Ctrl+Q"}}, {}, "~Ctrl+KeyQ",
       all_but({"Ctrl+Backquote"}), ""},
      {"a key the system cannot register", {{"quick_list_hotkey", "Ctrl+Unidentified"}}, {},
       "~Ctrl+Unidentified", all_but({"Ctrl+KeyQ"}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    for (const auto& [k, v] : c.settings) set_setting(k, v);
    for (const auto& r : c.reserved) desk::reserve_shortcut(combo(r));
    start(shelltest::shell_builder([](framework::AppHandle) { return util::ok_status(); }));
    shelltest::LogLines log;
    util::Status done = util::ok_status();
    on_loop([&] { done = lib::register_hotkeys(app); });
    ASSERT_FALSE(done.ok());
    if (c.error.rfind("~", 0) == 0) {
      EXPECT_THAT(done.error().text, HasSubstr(c.error.substr(1)));
    } else {
      EXPECT_EQ(done.error().text, c.error);
    }
    EXPECT_EQ(registered(), c.registered);
    // The service lists what the system holds, not the refused one.
    std::vector<framework::Shortcut> service;
    on_loop([&] { service = framework::registered_shortcuts(app); });
    EXPECT_EQ(service, desk::registered_shortcuts());
    if (!c.warned.empty()) {
      std::vector<std::string> warnings;
      for (const auto& line : log.all()) {
        if (line.find("WARN") != std::string::npos) warnings.push_back(line);
      }
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_THAT(warnings[0], HasSubstr(c.warned));
    }
  }
}

TEST_F(Shell, RefusalWithoutTheCombinationInItsTextNamesIt) {
  start(shelltest::shell_builder([](framework::AppHandle) { return util::ok_status(); }));
  desk::fail_next("register_shortcut", 1);
  util::Status done = util::ok_status();
  on_loop([&] { done = lib::register_hotkeys(app); });
  ASSERT_FALSE(done.ok());
  EXPECT_THAT(done.error().text, HasSubstr("Ctrl+Backquote"));
  // The others are registered all the same.
  EXPECT_EQ(registered().size(), 19u);
  EXPECT_EQ(registered()[0], "Ctrl+KeyQ");
}

// The hotkeys follow the keyboard layout of the window the user types in:
// registered in the layout in front, and again when a window of another
// layout comes to the front, for the keys that layout moves (the key left
// of 1 is VK_OEM_3 on US keyboards, VK_OEM_5 on German ones, VK_OEM_7 on
// French ones). Letters and digits are the same virtual keys everywhere.
TEST_F(Shell, HotkeysFollowTheLayoutOfTheWindowInFront) {
  const sys::Window german = ctl::add_window(ctl::add_process(u"C:\\Tools\\editor.exe"), u"Notiz");
  ctl::set_window_layout(german, ctl::LAYOUT_GERMAN);
  const sys::Window french = ctl::add_window(ctl::add_process(u"C:\\Tools\\mail.exe"), u"Courrier");
  ctl::set_window_layout(french, ctl::LAYOUT_FRENCH);
  const sys::Window us = ctl::add_window(ctl::add_process(u"C:\\Tools\\term.exe"), u"shell");
  ctl::set_foreground(german);
  start();
  ASSERT_EQ(registered().size(), 20u);
  const auto layout_of = [](const char* text) { return desk::shortcut_layout(combo(text)); };
  EXPECT_EQ(layout_of("Ctrl+Backquote"), ctl::LAYOUT_GERMAN) << "the layout in front at the start";

  struct Step {
    sys::Window front;
    sys::Layout evoke;  // the layout Ctrl+Backquote is then held in
  } steps[] = {{french, ctl::LAYOUT_FRENCH}, {us, ctl::LAYOUT_US}, {german, ctl::LAYOUT_GERMAN}};
  const auto quick_list = layout_of("Ctrl+KeyQ");
  const auto digit = layout_of("Ctrl+Shift+Digit5");
  for (const Step& step : steps) {
    ctl::set_foreground(step.front);
    EXPECT_TRUE(testsupport::eventually([&] { return layout_of("Ctrl+Backquote") == step.evoke; }))
        << std::hex << step.evoke;
    EXPECT_EQ(layout_of("Ctrl+KeyQ"), quick_list) << "a letter is the same key in every layout";
    EXPECT_EQ(layout_of("Ctrl+Shift+Digit5"), digit);
    EXPECT_EQ(registered().size(), 20u);
    EXPECT_TRUE(press("Ctrl+Backquote"));
    EXPECT_TRUE(testsupport::eventually([&] { return window("main").visible; }));
    EXPECT_TRUE(press("Ctrl+Backquote"));
    EXPECT_TRUE(testsupport::eventually([&] { return !window("main").visible; }));
  }

  // A combination the new layout's key cannot have any more is logged (on
  // the framework's logger) and lost; the others stay.
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  spdlog::default_logger()->sinks().push_back(sink);
  desk::reserve_shortcut(combo("Ctrl+Backquote"));
  ctl::set_foreground(us);
  EXPECT_TRUE(testsupport::eventually([&] { return registered().size() == 19u; }));
  EXPECT_EQ(layout_of("Ctrl+Backquote"), std::nullopt);
  EXPECT_TRUE(testsupport::eventually([&] {
    for (const auto& line : sink->last_formatted()) {
      if (line.find("[warning]") != std::string::npos &&
          line.find("Ctrl+Backquote is held by another program") != std::string::npos) {
        return true;
      }
    }
    return false;
  }));
  std::erase(spdlog::default_logger()->sinks(), sink);
}

// Win+Space or Alt+Shift inside one window changes that window's layout
// only, and no other window comes to the front: the shell's report of it
// moves the evoke key with the layout (US to German: the key left of 1 is
// VK_OEM_5 there, and VK_OEM_3 is the Ö key, which would stay taken).
TEST_F(Shell, HotkeysFollowALayoutSwitchedInsideTheWindowInFront) {
  const sys::Window editor = ctl::add_window(ctl::add_process(u"C:\\Tools\\editor.exe"), u"Notes");
  ctl::set_foreground(editor);
  start();
  const auto layout_of = [](const char* text) { return desk::shortcut_layout(combo(text)); };
  ASSERT_EQ(layout_of("Ctrl+Backquote"), ctl::LAYOUT_US);
  (void)desk::take_activations();
  for (sys::Layout layout : {ctl::LAYOUT_GERMAN, ctl::LAYOUT_FRENCH, ctl::LAYOUT_US}) {
    SCOPED_TRACE(std::to_string(layout));
    desk::switch_layout(editor, layout);
    EXPECT_TRUE(testsupport::eventually([&] { return layout_of("Ctrl+Backquote") == layout; }));
    EXPECT_EQ(registered().size(), 20u);
  }
  EXPECT_EQ(sys::get_foreground_window(), editor);
  EXPECT_TRUE(desk::take_activations().empty());
}

TEST_F(Shell, HandlersActOnThePressOnly) {
  start();
  insert_text("one");
  const sys::Window editor = desk::focus_other("Editor.exe", "notes.txt");
  (void)editor;
  ctl::record_paste_timeline(true);
  EXPECT_TRUE(press("Ctrl+Digit1"));  // press and release
  std::size_t inputs = 0;
  for (const auto& line : ctl::paste_timeline()) inputs += line.rfind("input ", 0) == 0;
  EXPECT_EQ(inputs, 1u);  // Ctrl+V in one injection: one paste

  // Releases alone do nothing.
  on_loop([this] {
    lib::evoke_handler(app, combo("Ctrl+Backquote"), framework::ShortcutState::Released);
    lib::quick_list_handler(app, combo("Ctrl+KeyQ"), framework::ShortcutState::Released);
    lib::quick_paste_handler(0, false)(app, combo("Ctrl+Digit1"), framework::ShortcutState::Released);
  });
  EXPECT_FALSE(window("main").visible);
  EXPECT_FALSE(window("quick-list").visible);
  inputs = 0;
  for (const auto& line : ctl::paste_timeline()) inputs += line.rfind("input ", 0) == 0;
  EXPECT_EQ(inputs, 1u);
}

// ---- Quick paste ----

// The Unicode text on the clipboard, up to its first NUL.
std::string clipboard_text() {
  auto block = ctl::clipboard_bytes(sys::CF_UNICODETEXT);
  return block ? capture::decode_unicode_text(*block) : "(none)";
}

struct QuickPaste : Shell {
  LogLines log;
  sys::Window editor = 0;
  void SetUp() override {
    Shell::SetUp();
    insert_text("pinned old", true);
    insert_text("u1");
    insert_text("pinned 2", true);
    insert_text("u2");
    insert_text("pinned 3", true);
    insert_text("u3");  // newest
    start();
    editor = desk::focus_other("Editor.exe", "notes.txt");
    ctl::record_paste_timeline(true);
  }
  std::vector<std::string> quick_lines() {
    std::vector<std::string> out;
    for (auto& m : log.shell_messages()) {
      if (m.rfind("quick paste", 0) == 0) out.push_back(m);
    }
    return out;
  }
  // The paste timeline since the last call.
  std::size_t seen = 0;
  std::vector<std::string> timeline() {
    std::vector<std::string> out;
    const auto all = ctl::paste_timeline();
    for (std::size_t i = seen; i < all.size(); ++i) {
      const std::string& line = all[i];
      // The key events' details belong to the paste routine's own tests.
      out.push_back(line.rfind("input ", 0) == 0 ? "input" : line);
    }
    seen = all.size();
    return out;
  }
};

TEST_F(QuickPaste, DigitsPickTheNthClip) {
  struct Case {
    const char* hotkey;
    std::string text;
    std::string line;
  } cases[] = {
      {"Ctrl+Digit1", "u3", "quick paste ok: idx=0, pinned=false"},
      {"Ctrl+Digit3", "u1", "quick paste ok: idx=2, pinned=false"},
      {"Ctrl+Shift+Digit1", "pinned 3", "quick paste ok: idx=0, pinned=true"},
      {"Ctrl+Shift+Digit3", "pinned old", "quick paste ok: idx=2, pinned=true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hotkey);
    const std::size_t before = quick_lines().size();
    EXPECT_TRUE(press(c.hotkey));
    EXPECT_EQ(clipboard_text(), c.text);
    EXPECT_EQ(timeline(),
              (std::vector<std::string>{"foreground " + hex(editor), "sleep 90", "input"}));
    ASSERT_EQ(quick_lines().size(), before + 1);
    EXPECT_EQ(quick_lines().back(), c.line);
    for (const auto& key : ctl::sent_keys()) EXPECT_EQ(key.foreground, editor);
  }
}

TEST_F(QuickPaste, NoSuchClipDoesNothing) {
  const auto clipboard = ctl::clipboard_bytes(sys::CF_UNICODETEXT);
  EXPECT_TRUE(press("Ctrl+Digit4"));        // three unpinned clips only
  EXPECT_TRUE(press("Ctrl+Shift+Digit9"));  // three pinned clips only
  EXPECT_EQ(ctl::clipboard_bytes(sys::CF_UNICODETEXT), clipboard);
  EXPECT_TRUE(timeline().empty());
  EXPECT_TRUE(quick_lines().empty());
}

TEST_F(QuickPaste, NinthClip) {
  for (int i = 4; i <= 9; ++i) insert_text("more " + std::to_string(i));
  EXPECT_TRUE(press("Ctrl+Digit9"));
  EXPECT_EQ(clipboard_text(), "u1");
  EXPECT_EQ(quick_lines(), (std::vector<std::string>{"quick paste ok: idx=8, pinned=false"}));
}

TEST_F(QuickPaste, WithTheMainWindowVisibleTheEarlierWindowIsTheTarget) {
  EXPECT_TRUE(press("Ctrl+Backquote"));  // noted: the editor
  ASSERT_TRUE(window("main").focused);
  EXPECT_TRUE(press("Ctrl+Digit1"));
  EXPECT_EQ(timeline(), (std::vector<std::string>{"foreground " + hex(editor), "sleep 90", "input"}));
  EXPECT_EQ(quick_lines(), (std::vector<std::string>{"quick paste ok: idx=0, pinned=false"}));
  EXPECT_FALSE(window("main").visible);
}

TEST_F(QuickPaste, ATrayClickOnTheShownMainWindowKeepsTheTarget) {
  EXPECT_TRUE(press("Ctrl+Backquote"));
  ASSERT_TRUE(desk::tray_click(desk::TrayClick::Left).ok());
  drain();
  ASSERT_TRUE(window("main").focused);
  EXPECT_TRUE(press("Ctrl+Digit1"));
  EXPECT_EQ(timeline().at(0), "foreground " + hex(editor));
  EXPECT_EQ(quick_lines(), (std::vector<std::string>{"quick paste ok: idx=0, pinned=false"}));
  for (const auto& key : ctl::sent_keys()) EXPECT_EQ(key.foreground, editor);
}

TEST_F(QuickPaste, WithTheMainWindowHiddenTheWindowInFrontIsTheTarget) {
  const sys::Window browser = desk::focus_other("Browser.exe", "page");
  EXPECT_TRUE(press("Ctrl+Digit1"));
  EXPECT_EQ(timeline().at(0), "foreground " + hex(browser));
  // Unless that is the program's own quick list, where Ctrl+V would paste
  // nothing: the window it was opened from gets the clip, and the quick list
  // goes away with its focus.
  desk::focus_other("Editor.exe", "notes.txt");
  EXPECT_TRUE(press("Ctrl+KeyQ"));
  ASSERT_TRUE(window("quick-list").focused);
  EXPECT_TRUE(press("Ctrl+Digit2"));
  drain();
  EXPECT_EQ(timeline(), (std::vector<std::string>{"foreground " + hex(editor), "sleep 90", "input"}));
  for (const auto& key : ctl::sent_keys()) EXPECT_NE(key.foreground, window("quick-list").sys_window);
  EXPECT_EQ(clipboard_text(), "u2");
  EXPECT_FALSE(window("quick-list").visible);
  EXPECT_EQ(quick_lines().back(), "quick paste ok: idx=1, pinned=false");
}

TEST_F(QuickPaste, FallbackKeepsTheMainWindow) {
  std::uint32_t pid = 0;
  sys::get_window_thread_process_id(editor, pid);
  ctl::set_elevated(pid, true);
  EXPECT_TRUE(press("Ctrl+Backquote"));
  EXPECT_TRUE(press("Ctrl+Digit1"));
  EXPECT_EQ(clipboard_text(), "u3");
  EXPECT_EQ(quick_lines(), (std::vector<std::string>{
                               "quick paste fallback: content in clipboard, manual paste needed"}));
  EXPECT_TRUE(window("main").visible);
  EXPECT_TRUE(ctl::sent_keys().empty());
}

TEST_F(QuickPaste, FailureIsLogged) {
  {
    auto conn = db::open(data_dir());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(db::insert_clip(*conn, "files", "", std::nullopt, std::nullopt, std::nullopt,
                                std::string("[]"), "Explorer.exe", "")
                    .ok());
  }
  EXPECT_TRUE(press("Ctrl+Backquote"));
  EXPECT_TRUE(press("Ctrl+Digit1"));
  EXPECT_EQ(quick_lines(), (std::vector<std::string>{"quick paste failed: 文件列表为空"}));
  EXPECT_TRUE(window("main").visible);
}

// ---- Pastes under the foreground lock ----

// A paste is asked for from one of the program's windows, the way the user
// does it: the paste target noted as the window was shown.
enum class AskedFrom { MainPage, QuickListPage, HotkeyOverMain, HotkeyOverQuickList };

struct LockedPaste : QuickPaste {
  // The window in front while the paste is asked for.
  std::string_view shown(AskedFrom from) {
    const bool main = from == AskedFrom::MainPage || from == AskedFrom::HotkeyOverMain;
    EXPECT_TRUE(press(main ? "Ctrl+Backquote" : "Ctrl+KeyQ"));
    const std::string_view label = main ? lib::MAIN_LABEL : lib::QUICK_LIST_LABEL;
    EXPECT_TRUE(window(label).focused);
    return label;
  }
  // The paste's answer as the page gets it; "" for a hotkey.
  std::string ask(AskedFrom from, std::string_view label) {
    if (from == AskedFrom::HotkeyOverMain || from == AskedFrom::HotkeyOverQuickList) {
      EXPECT_TRUE(press("Ctrl+Digit1"));
      return "";
    }
    return paste_from(label, newest);
  }
  std::int64_t newest = 0;
  void SetUp() override {
    QuickPaste::SetUp();
    newest = insert_text("u4");
    // The page's window belongs to the browser: while it is in front,
    // Windows refuses the program the switch.
    ctl::refuse_foreground_switch(true);
  }
};

const struct {
  const char* name;
  AskedFrom from;
  bool page;  // paste_clip, answered to the page; else quick paste
} ASKED[] = {
    {"the main page", AskedFrom::MainPage, true},
    {"the quick-list page", AskedFrom::QuickListPage, true},
    {"a digit over the main window", AskedFrom::HotkeyOverMain, false},
    {"a digit over the quick list", AskedFrom::HotkeyOverQuickList, false},
};

TEST_F(LockedPaste, TheWindowHidesFirstAndTheForegroundFallsBackToTheTarget) {
  for (const auto& c : ASKED) {
    SCOPED_TRACE(c.name);
    ctl::clear();
    const std::size_t keys_before = ctl::sent_keys().size();
    const std::string_view label = shown(c.from);
    EXPECT_EQ(ask(c.from, label), c.page ? "ok true" : "");
    drain();
    EXPECT_EQ(clipboard_text(), "u4");
    const auto keys = ctl::sent_keys();
    ASSERT_GT(keys.size(), keys_before);
    for (std::size_t i = keys_before; i < keys.size(); ++i) EXPECT_EQ(keys[i].foreground, editor);
    EXPECT_FALSE(window(label).visible);
    EXPECT_EQ(sys::get_foreground_window(), editor);
  }
}

// A browser busy with something else carries out the hide late: until then
// the page's window is in front and the switch would be refused. One may
// also take the window off the screen before the front moves on from it.
// The paste waits for the window to go, from the front too, and the clip
// goes into the target.
TEST_F(LockedPaste, ABrowserSlowToHideHoldsTheSwitchBackUntilTheWindowIsGone) {
  const struct {
    const char* name;
    int slow_hide;        // looks before the window goes off the screen
    int late_activation;  // looks after that before it gives up the front
  } browsers[] = {
      {"slow to hide", 5, 0},
      {"slow to give up the front", 2, 3},
  };
  for (const auto& b : browsers) {
    for (const auto& c : ASKED) {
      SCOPED_TRACE(std::string(b.name) + ", " + c.name);
      desk::set_slow_hide(b.slow_hide);
      desk::set_late_activation(b.late_activation);
      ctl::clear();
      const std::size_t keys_before = ctl::sent_keys().size();
      const std::string_view label = shown(c.from);
      const sys::Window page = window(label).sys_window;
      EXPECT_EQ(ask(c.from, label), c.page ? "ok true" : "");
      drain();
      EXPECT_EQ(clipboard_text(), "u4");
      const auto keys = ctl::sent_keys();
      EXPECT_GT(keys.size(), keys_before);
      for (std::size_t i = keys_before; i < keys.size(); ++i) {
        EXPECT_EQ(keys[i].foreground, editor);
        EXPECT_NE(keys[i].foreground, page);
      }
      EXPECT_FALSE(window(label).visible);
      if (!c.page) {
        EXPECT_EQ(quick_lines().back(), "quick paste ok: idx=0, pinned=false");
      }
    }
  }
}

TEST_F(LockedPaste, ARefusedSwitchSendsNothingAndShowsTheWindowAgain) {
  // The noted target is not the window the foreground falls back to.
  const std::uint32_t mailer = ctl::add_process(u"C:\\Mail\\mail.exe");
  const sys::Window mail = ctl::add_window(mailer, u"Inbox");
  for (const auto& c : ASKED) {
    SCOPED_TRACE(c.name);
    ctl::clear();
    desk::focus_other("Editor.exe", "notes.txt");
    drain();
    const std::string_view label = shown(c.from);
    paste::PREV_FOREGROUND.store(mail);
    const std::size_t lines_before = quick_lines().size();
    EXPECT_EQ(ask(c.from, label), c.page ? "ok false" : "");
    drain();
    EXPECT_TRUE(ctl::sent_keys().empty());
    EXPECT_EQ(clipboard_text(), "u4") << "the clip waits on the clipboard";
    // Back, in front, for the page to tell the user to paste by hand.
    EXPECT_TRUE(window(label).visible);
    EXPECT_TRUE(window(label).focused);
    if (!c.page) {
      ASSERT_EQ(quick_lines().size(), lines_before + 1);
      EXPECT_EQ(quick_lines().back(), "quick paste fallback: content in clipboard, manual paste needed");
    }
  }
}

// Under Windows' foreground rule: a page's window belongs to the browser, so
// the program may bring a window to the front only while it holds the
// right that the user's last input to it gave.
struct ForegroundRight : Shell {
  std::int64_t clip = 0;
  sys::Window editor = 0;
  void SetUp() override {
    Shell::SetUp();
    clip = insert_text("to paste");
    start();
    ctl::enforce_foreground_right(true);
    editor = desk::focus_other("Editor.exe", "notes.txt");
    drain();
  }
};

TEST_F(ForegroundRight, AWindowShownAgainWithoutTheFocusGoesWhenTheUserMovesOn) {
  // What Windows activates when the page's window hides for the paste.
  const sys::Window third = ctl::add_window(ctl::add_process(u"C:\\Tools\\clock.exe"), u"Clock");
  const struct {
    const char* what;
    std::optional<sys::Window> activated;  // nullopt: the editor, the last one in front
    bool pasted;
  } cases[] = {
      {"the target", std::nullopt, true},
      {"a third window", third, false},
      {"no window", sys::Window{0}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    desk::focus_other("Editor.exe", "notes.txt");
    drain();
    EXPECT_TRUE(press("Ctrl+Backquote"));
    ASSERT_TRUE(window("main").focused);
    desk::set_activation_on_hide(c.activated);
    const std::size_t keys_before = ctl::sent_keys().size();
    EXPECT_EQ(paste_from(lib::MAIN_LABEL, clip), c.pasted ? "ok true" : "ok false");
    desk::set_activation_on_hide(std::nullopt);
    const auto keys = ctl::sent_keys();
    if (c.pasted) {
      ASSERT_GT(keys.size(), keys_before);
      for (std::size_t i = keys_before; i < keys.size(); ++i) EXPECT_EQ(keys[i].foreground, editor);
      EXPECT_FALSE(window("main").visible);
      continue;
    }
    EXPECT_EQ(keys.size(), keys_before);
    // Back on top for the notice, without the focus: the right went with
    // the user's click in the page.
    EXPECT_TRUE(window("main").visible);
    EXPECT_FALSE(window("main").focused);
    EXPECT_EQ(sys::get_foreground_window(), third);
    // The user moves on: the window goes although it never had the focus.
    desk::focus_other("Mail.exe", "Inbox");
    drain();
    EXPECT_FALSE(window("main").visible);
  }
}

// A hotkey's press gives the program the right to set the foreground only
// until the user's next input elsewhere, and the hotkey's own key release
// is that input. The window shown for it is switched to after a task hop,
// a store read and the window worker: the program takes the front with a
// window of its own at the press, so that the switch comes however late.
TEST_F(ForegroundRight, AWindowAHotkeyShowsGetsTheFocusHoweverLateTheSwitch) {
  desk::set_switch_after_release(true);
  const struct {
    const char* hotkey;
    std::string_view label;
  } cases[] = {
      {"Ctrl+Backquote", lib::MAIN_LABEL},
      {"Ctrl+KeyQ", lib::QUICK_LIST_LABEL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hotkey);
    desk::focus_other("Editor.exe", "notes.txt");
    drain();
    EXPECT_TRUE(press(c.hotkey));
    drain();
    EXPECT_TRUE(window(c.label).visible);
    EXPECT_TRUE(window(c.label).focused);
    EXPECT_EQ(paste::PREV_FOREGROUND.load(), editor) << "the paste target stays the user's window";
    hide(std::string(c.label));
    EXPECT_EQ(sys::get_foreground_window(), editor);
  }
}

TEST_F(ForegroundRight, AHotkeyThatShowsNothingGivesTheFrontBack) {
  const struct {
    const char* what;
    std::vector<const char*> presses;
    std::optional<std::string_view> front;  // a window of the program's; nullopt: the editor
  } cases[] = {
      {"a digit with nothing to paste", {"Ctrl+Digit9"}, std::nullopt},
      {"the evoke hotkey hiding the main window", {"Ctrl+Backquote", "Ctrl+Backquote"}, std::nullopt},
      {"a digit with nothing to paste over the quick list", {"Ctrl+KeyQ", "Ctrl+Digit9"},
       lib::QUICK_LIST_LABEL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    desk::focus_other("Editor.exe", "notes.txt");
    drain();
    for (const char* hotkey : c.presses) EXPECT_TRUE(press(hotkey));
    drain();
    EXPECT_FALSE(window(lib::MAIN_LABEL).visible);
    if (c.front) {
      EXPECT_TRUE(window(*c.front).focused);
      hide(std::string(*c.front));
    }
    EXPECT_EQ(sys::get_foreground_window(), editor);
    EXPECT_FALSE(setting("window_pos")) << "a hotkey's hide saves no position";
  }
}

// Each hotkey is registered with its kind: a digit types into the window in
// front, which must not be deactivated (a rename in place would commit, a
// drop-down or Start close); only a press that shows a window takes the
// front for it, with the program's own hidden window, and so does a digit
// over one of the program's windows, where nothing of the user's is in
// front.
TEST_F(QuickPaste, OnlyAPressThatShowsAWindowOrComesOverOneActivatesAnything) {
  const auto named = [this](sys::Window w) -> std::string {
    if (w == editor) return "editor";
    if (w == desk::own_window()) return "own";
    if (w == window(lib::MAIN_LABEL).sys_window) return "main";
    if (w == window(lib::QUICK_LIST_LABEL).sys_window) return "quick list";
    return hex(w);
  };
  const auto activations = [&] {
    std::vector<std::string> out;
    for (const auto& a : desk::take_activations()) out.push_back(named(a.window) + (a.active ? " on" : " off"));
    return out;
  };
  using Lines = std::vector<std::string>;
  const struct {
    const char* what;
    std::vector<const char*> before;  // pressed first, their activations dropped
    const char* hotkey;
    Lines activated;
    const char* pasted;  // the clipboard after the press; null: as before it
  } cases[] = {
      {"a digit", {}, "Ctrl+Digit1", {}, "u3"},
      {"a Shift digit", {}, "Ctrl+Shift+Digit2", {}, "pinned 2"},
      {"a digit with nothing to paste", {}, "Ctrl+Digit9", {}, nullptr},
      {"a Shift digit with nothing to paste", {}, "Ctrl+Shift+Digit9", {}, nullptr},
      {"a digit over the shown main window", {"Ctrl+Backquote"}, "Ctrl+Digit2",
       {"main off", "own on", "own off", "editor on"}, "u2"},
      {"a digit over the shown quick list", {"Ctrl+KeyQ"}, "Ctrl+Digit2",
       {"quick list off", "own on", "own off", "editor on"}, "u2"},
      {"a digit with nothing to paste over the shown quick list", {"Ctrl+KeyQ"}, "Ctrl+Digit9",
       {"quick list off", "own on", "own off", "quick list on"}, nullptr},
      {"the evoke hotkey hiding the main window", {"Ctrl+Backquote"}, "Ctrl+Backquote", {"main off", "editor on"},
       nullptr},
      {"the evoke hotkey showing the main window", {}, "Ctrl+Backquote", {"editor off", "own on", "own off", "main on"},
       nullptr},
      {"the quick-list hotkey", {}, "Ctrl+KeyQ", {"editor off", "own on", "own off", "quick list on"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    desk::focus_other("Editor.exe", "notes.txt");
    drain();
    for (const char* hotkey : c.before) EXPECT_TRUE(press(hotkey));
    drain();
    (void)activations();
    const auto clipboard = ctl::clipboard_bytes(sys::CF_UNICODETEXT);
    EXPECT_TRUE(press(c.hotkey));
    drain();
    EXPECT_EQ(activations(), c.activated);
    if (c.pasted) {
      EXPECT_EQ(clipboard_text(), c.pasted);
    } else {
      EXPECT_EQ(ctl::clipboard_bytes(sys::CF_UNICODETEXT), clipboard);
    }
    if (c.activated.empty()) {
      EXPECT_EQ(sys::get_foreground_window(), editor);
    }
    for (std::string_view label : {lib::MAIN_LABEL, lib::QUICK_LIST_LABEL}) {
      if (window(label).visible) hide(std::string(label));
    }
  }
}

TEST_F(QuickPaste, TheHotkeysModifiersAreNotMixedIntoCtrlV) {
  // The user still holds the hotkey's keys when it fires (Alt and Win, of
  // the other settings, are the paste routine's own cases).
  const struct {
    const char* hotkey;
    std::vector<std::uint16_t> held;
  } cases[] = {
      {"Ctrl+Shift+Digit1", {sys::VK_LCONTROL, sys::VK_LSHIFT}},
      {"Ctrl+Digit1", {sys::VK_LCONTROL}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hotkey);
    const std::size_t before = ctl::sent_keys().size();
    for (std::uint16_t key : c.held) ctl::hold_key(key);
    EXPECT_TRUE(press(c.hotkey));
    const auto keys = ctl::sent_keys();
    std::optional<std::set<std::uint16_t>> with_v;
    for (std::size_t i = before; i < keys.size(); ++i) {
      if (keys[i].input.vk == 'V' && !keys[i].input.key_up) with_v = keys[i].down;
    }
    ASSERT_TRUE(with_v);
    // The paste's own Ctrl is the other one: the user may let go of theirs.
    EXPECT_EQ(*with_v, (std::set<std::uint16_t>{sys::VK_LCONTROL, sys::VK_RCONTROL, 'V'}));
    for (std::uint16_t key : c.held) ctl::release_key(key);
  }
}

// ---- The paste target ----

TEST_F(Shell, PasteTargetIsNeverTheProgramsOwnWindow) {
  start();
  const sys::Window editor = desk::focus_other("Editor.exe", "notes.txt");
  EXPECT_TRUE(press("Ctrl+Backquote"));
  EXPECT_EQ(paste::PREV_FOREGROUND.load(), editor);
  ASSERT_TRUE(window("main").focused);

  // With the main window in front: a tray click, the quick-list hotkey, a
  // second launch and the menu's show all keep the editor.
  ASSERT_TRUE(desk::tray_click(desk::TrayClick::Left).ok());
  drain();
  EXPECT_EQ(paste::PREV_FOREGROUND.load(), editor);
  EXPECT_TRUE(press("Ctrl+KeyQ"));
  EXPECT_EQ(paste::PREV_FOREGROUND.load(), editor);
  ASSERT_TRUE(window("quick-list").focused);
  on_loop([this] { lib::on_second_instance(app, {}, ""); });
  EXPECT_EQ(paste::PREV_FOREGROUND.load(), editor);
  ASSERT_TRUE(desk::tray_choose("show").ok());
  EXPECT_EQ(paste::PREV_FOREGROUND.load(), editor);
  // A window of the program's own process that is neither of the two (a
  // save dialog, say) in front: kept as well.
  hide("quick-list");
  hide("main");
  ctl::set_foreground(ctl::add_window(sys::get_current_process_id(), u"Save As"));
  EXPECT_TRUE(press("Ctrl+KeyQ"));
  EXPECT_EQ(paste::PREV_FOREGROUND.load(), editor);

  // Another program in front again: that one is noted.
  const sys::Window browser = desk::focus_other("Browser.exe", "page");
  drain();
  EXPECT_TRUE(press("Ctrl+KeyQ"));
  EXPECT_EQ(paste::PREV_FOREGROUND.load(), browser);
  // No window in front at all: the last one that was stays.
  hide("quick-list");
  ctl::set_foreground(0);
  EXPECT_TRUE(press("Ctrl+Backquote"));
  EXPECT_EQ(paste::PREV_FOREGROUND.load(), browser);
}

// A click on the notification area brings the taskbar to the front (so does
// the overflow flyout, where Windows 11 puts new icons): the paste goes into
// the window the user was in before, which the program saw come to the
// front without showing anything then; with none, nothing is typed.
TEST_F(Shell, TheTaskbarsWindowsInFrontBeforeATrayClickAreNoPasteTarget) {
  const std::int64_t clip = insert_text("from the tray");
  start();
  const std::uint32_t explorer = ctl::add_process(u"C:\\Windows\\explorer.exe");
  const struct {
    const char* what;
    const char16_t* shell_class;
    bool editor_before;
  } cases[] = {
      {"the taskbar, nothing before it", u"Shell_TrayWnd", false},
      {"the taskbar after the editor", u"Shell_TrayWnd", true},
      {"a second monitor's taskbar after the editor", u"Shell_SecondaryTrayWnd", true},
      {"the overflow area after the editor", u"NotifyIconOverflowWindow", true},
      {"Windows 11's overflow flyout after the editor", u"TopLevelWindowForOverflowXamlIsland", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ctl::clear();
    const sys::Window editor = c.editor_before ? desk::focus_other("Editor.exe", "notes.txt") : 0;
    drain();
    ctl::set_foreground(ctl::add_window(explorer, u"", c.shell_class));
    ASSERT_TRUE(desk::tray_click(desk::TrayClick::Left).ok());
    drain();
    ASSERT_TRUE(window("main").focused);
    EXPECT_EQ(paste::PREV_FOREGROUND.load(), editor);
    const std::size_t keys_before = ctl::sent_keys().size();
    const std::string answer = paste_from(lib::MAIN_LABEL, clip);
    const auto keys = ctl::sent_keys();
    if (c.editor_before) {
      EXPECT_EQ(answer, "ok true");
      ASSERT_GT(keys.size(), keys_before);
      for (std::size_t i = keys_before; i < keys.size(); ++i) EXPECT_EQ(keys[i].foreground, editor);
    } else {
      // The manual-paste notice: the clip waits on the clipboard.
      EXPECT_EQ(answer, "ok false");
      EXPECT_EQ(keys.size(), keys_before);
      hide("main");
    }
  }
}

// The shell's windows as paste targets, by class and host process: a quick
// paste goes into the window in front unless it is the taskbar's; a window
// opened later pastes into the window in front before it, unless that was
// the taskbar's or a flyout that closed as the window was shown (Start,
// Search, the notifications: the program types into the search box only
// while it is there). The desktop is a target like any window.
TEST_F(Shell, ShellWindowsAsPasteTargets) {
  const std::int64_t clip = insert_text("a name");
  start();
  const struct {
    const char* what;
    const char16_t* image;
    const char16_t* window_class;
    bool quick;  // a quick paste with it in front goes into it
    bool kept;   // a paste from a window shown after it goes into it
  } cases[] = {
      {"the taskbar", u"C:\\Windows\\explorer.exe", u"Shell_TrayWnd", false, false},
      {"the overflow flyout", u"C:\\Windows\\explorer.exe", u"NotifyIconOverflowWindow", false, false},
      {"Windows 11's overflow flyout", u"C:\\Windows\\explorer.exe", u"TopLevelWindowForOverflowXamlIsland", false,
       false},
      {"the desktop", u"C:\\Windows\\explorer.exe", u"Progman", true, true},
      {"the desktop's wallpaper window", u"C:\\Windows\\explorer.exe", u"WorkerW", true, true},
      {"Windows 11's Search", u"C:\\Windows\\SystemApps\\MicrosoftWindows.Client.CBS_cw5n1h2txyewy\\SearchHost.exe",
       u"Windows.UI.Core.CoreWindow", true, false},
      {"Windows 10's Search", u"C:\\Windows\\SystemApps\\Microsoft.Windows.Search_cw5n1h2txyewy\\SearchApp.exe",
       u"Windows.UI.Core.CoreWindow", true, false},
      {"Start",
       u"C:\\Windows\\SystemApps\\Microsoft.Windows.StartMenuExperienceHost_cw5n1h2txyewy\\StartMenuExperienceHost.exe",
       u"Windows.UI.Core.CoreWindow", true, false},
      {"the notification centre",
       u"C:\\Windows\\SystemApps\\ShellExperienceHost_cw5n1h2txyewy\\shellexperiencehost.exe",
       u"Windows.UI.Core.CoreWindow", true, false},
      {"Windows 11's quick settings", u"C:\\Windows\\SystemApps\\ShellHost.exe", u"ControlCenterWindow", true,
       false},
      {"the emoji and clipboard panel",
       u"C:\\Windows\\SystemApps\\MicrosoftWindows.Client.CBS_cw5n1h2txyewy\\TextInputHost.exe",
       u"Windows.UI.Core.CoreWindow", true, false},
      {"the widgets", u"C:\\Program Files\\WindowsApps\\MicrosoftWindows.Client.WebExperience\\Widgets.exe",
       u"Windows.UI.Core.CoreWindow", true, false},
      {"Windows 10's task switcher", u"C:\\Windows\\explorer.exe", u"MultitaskingViewFrame", true, false},
      {"Windows 11's task switcher", u"C:\\Windows\\explorer.exe", u"XamlExplorerHostIslandWindow", true, false},
      {"the classic task switcher", u"C:\\Windows\\explorer.exe", u"TaskSwitcherWnd", true, false},
      {"the window a switch stages", u"C:\\Windows\\explorer.exe", u"ForegroundStaging", true, false},
      {"File Explorer", u"C:\\Windows\\explorer.exe", u"CabinetWClass", true, true},
      {"a program's own window of that class", u"C:\\Tools\\switcher.exe", u"MultitaskingViewFrame", true, true},
      {"a UWP app's frame", u"C:\\Windows\\System32\\ApplicationFrameHost.exe", u"ApplicationFrameWindow", true,
       true},
      {"a UWP app's own window", u"C:\\Program Files\\WindowsApps\\Calculator\\CalculatorApp.exe",
       u"Windows.UI.Core.CoreWindow", true, true},
  };
  const sys::Window editor = desk::focus_other("Editor.exe", "notes.txt");
  const auto keys_went_to = [](std::size_t before) {
    const auto keys = ctl::sent_keys();
    std::set<sys::Window> into;
    for (std::size_t i = before; i < keys.size(); ++i) into.insert(keys[i].foreground);
    return into;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const sys::Window shell = ctl::add_window(ctl::add_process(c.image), u"", c.window_class);
    desk::focus_other("Editor.exe", "notes.txt");
    drain();
    ctl::set_foreground(shell);
    drain();
    std::size_t before = ctl::sent_keys().size();
    EXPECT_TRUE(press("Ctrl+Digit1"));
    drain();
    EXPECT_EQ(keys_went_to(before), (std::set<sys::Window>{c.quick ? shell : editor}));

    desk::focus_other("Editor.exe", "notes.txt");
    drain();
    ctl::set_foreground(shell);
    drain();
    ASSERT_TRUE(desk::tray_click(desk::TrayClick::Left).ok());
    drain();
    ASSERT_TRUE(window("main").focused);
    before = ctl::sent_keys().size();
    EXPECT_EQ(paste_from(lib::MAIN_LABEL, clip), "ok true");
    EXPECT_EQ(keys_went_to(before), (std::set<sys::Window>{c.kept ? shell : editor}));
    if (window("main").visible) hide("main");
  }
}

// Without a browser of the program's own the pages show in the user's
// default browser, whose window showing one is the program's: a quick
// paste with it in front goes into the window the user came from, and it is
// never kept as that window, also when the program hears of it only once
// something else is in front (the taskbar the user clicked next), when the
// window alone tells it apart from the user's.
TEST_F(QuickPaste, APageShownByTheDefaultBrowserIsNeverTheTarget) {
  const std::uint32_t browser = ctl::add_process(u"C:\\Program Files\\Google\\Chrome\\chrome.exe");
  const sys::Window page = ctl::add_window(browser, u"Quick List - Google Chrome");
  desk::show_page_in(page);
  const sys::Window taskbar = ctl::add_window(ctl::add_process(u"C:\\Windows\\explorer.exe"), u"", u"Shell_TrayWnd");
  const struct {
    const char* what;
    std::vector<sys::Window> fronts;  // in this order, before the program hears of them
  } cases[] = {
      {"the page in front", {page}},
      {"the page, then the taskbar", {page, taskbar}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    desk::focus_other("Editor.exe", "notes.txt");
    drain();
    for (sys::Window w : c.fronts) ctl::set_foreground(w);
    drain();
    EXPECT_EQ(paste::PREV_FOREGROUND.load(), editor);
    const std::size_t before = ctl::sent_keys().size();
    EXPECT_TRUE(press("Ctrl+Digit1"));
    drain();
    const auto keys = ctl::sent_keys();
    ASSERT_GT(keys.size(), before);
    for (std::size_t i = before; i < keys.size(); ++i) EXPECT_EQ(keys[i].foreground, editor);
    EXPECT_EQ(quick_lines().back(), "quick paste ok: idx=0, pinned=false");
  }
}

// A digit pressed over one of the program's windows takes the front as a
// press that shows a window does: the switch to the target is then the
// program's to make. Without it the switch rests on the hotkey's right
// alone, which the key the paste sends into the page's window first (the
// mask of a held Shift) ends: a topmost window that Windows activates as
// the page's window hides then keeps the front, and the clip only waits on
// the clipboard.
TEST_F(ForegroundRight, ADigitOverTheProgramsWindowSwitchesToTheTargetItself) {
  insert_text("pinned", true);
  const sys::Window clock = ctl::add_window(ctl::add_process(u"C:\\Tools\\clock.exe"), u"Clock");
  const auto named = [&](sys::Window w) -> std::string {
    if (w == editor) return "editor";
    if (w == clock) return "clock";
    if (w == desk::own_window()) return "own";
    if (w == window(lib::MAIN_LABEL).sys_window) return "main";
    if (w == window(lib::QUICK_LIST_LABEL).sys_window) return "quick list";
    return hex(w);
  };
  const struct {
    const char* shows;
    std::string_view label;
    const char* shown;
  } cases[] = {
      {"Ctrl+KeyQ", lib::QUICK_LIST_LABEL, "quick list"},
      {"Ctrl+Backquote", lib::MAIN_LABEL, "main"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    desk::focus_other("Editor.exe", "notes.txt");
    drain();
    EXPECT_TRUE(press(c.shows));
    drain();
    ASSERT_TRUE(window(c.label).focused);
    desk::set_activation_on_hide(clock);
    (void)desk::take_activations();
    const std::size_t keys_before = ctl::sent_keys().size();
    ctl::hold_key(sys::VK_LSHIFT, 3);
    EXPECT_TRUE(press("Ctrl+Shift+Digit1"));
    drain();
    desk::set_activation_on_hide(std::nullopt);
    std::vector<std::string> activations;
    for (const auto& a : desk::take_activations()) activations.push_back(named(a.window) + (a.active ? " on" : " off"));
    EXPECT_EQ(activations, (std::vector<std::string>{std::string(c.shown) + " off", "own on", "own off", "editor on"}));
    const auto keys = ctl::sent_keys();
    bool v_into_editor = false;
    for (std::size_t i = keys_before; i < keys.size(); ++i) {
      if (keys[i].input.vk == 'V' && !keys[i].input.key_up) v_into_editor = keys[i].foreground == editor;
    }
    EXPECT_TRUE(v_into_editor);
    EXPECT_FALSE(window(c.label).visible);
    EXPECT_EQ(sys::get_foreground_window(), editor);
    ctl::release_key(sys::VK_LSHIFT);
  }
}

}  // namespace
