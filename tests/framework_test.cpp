// The framework on the model desktop: windows and the order of their focus
// events, the invocation channel and the access list, tray, shortcuts, the
// single-instance hand-over, the save dialog, monitors and the exit code.
// Each case runs the built-in configuration in an application of its own.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "config.h"
#include "framework/access.h"
#include "framework/app.h"
#include "framework/framework.h"
#include "framework/model/control.h"
#include "framework/model/harness.h"
#include "sys/model/control.h"
#include "test_support.h"
#include "util/fs.h"
#include "util/image.h"

namespace fw = framework;
namespace model = framework::model;
namespace ctl = framework::model::control;

namespace {

// Collects event strings from handlers that run on the loop thread, under a mutex; take() returns
// them and clears the list, so each check sees only the events since the previous take().
struct Recorder {
  std::mutex mu;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mu);
    return std::exchange(events, {});
  }
};

// The respond callback keeps a reference to answers, so the caller must drain the loop before
// answers goes out of scope; every answer, ok or not, is appended as a (success, JSON text) pair.
fw::Invocation invocation(fw::AppHandle app, std::string label, std::string name, nlohmann::json args,
                          std::vector<std::pair<bool, std::string>>& answers) {
  fw::Invocation inv;
  inv.name = std::move(name);
  inv.args = std::move(args);
  inv.window = fw::Window{app, std::move(label)};
  inv.respond = [&answers](bool ok, std::string json) { answers.emplace_back(ok, std::move(json)); };
  return inv;
}

// Each case gets a fresh temporary directory, a recorder and its own running application; app is
// copied from run so the cases can pass it to the framework calls directly.
struct FrameworkTest : ::testing::Test {
  testsupport::TempDir dir;
  Recorder rec;
  std::atomic<int> commands{0};
  std::unique_ptr<model::RunningApp> run;
  fw::AppHandle app;

  // Both model layers are reset before every case, so monitors, windows, failures or shortcuts set
  // by an earlier case never leak into the next one.
  void SetUp() override {
    sys::model::control::reset();
    ctl::reset();
  }
  void TearDown() override {
    // run stays empty when a case never started the application or already reset it after the loop
    // ended, and then there is nothing to stop.
    if (run) model::stop_app(*run);
  }

  // The handler records focus as "<label> gained", "<label> lost by hide" or "<label> lost", and
  // records close requests, preventing them only for "main". The invoke handler claims only
  // "echo": returning false hands every other name back to the framework, which answers it with a
  // built-in operation or an error.
  fw::Builder builder() {
    fw::Builder b;
    b.global_shortcuts = true;
    b.autostart = true;
    b.dialogs = true;
    b.on_window_event = [this](const fw::Window& w, fw::WindowEvent& e) {
      if (e.kind == fw::WindowEventKind::Focused) {
        rec.add(w.label + (e.focused ? " gained" : e.by_hide ? " lost by hide" : " lost"));
      } else if (e.kind == fw::WindowEventKind::CloseRequested) {
        rec.add(w.label + " close");
        e.prevent_close = w.label == "main";
      }
    };
    b.invoke_handler = [this](fw::Invocation& inv) {
      if (inv.name != "echo") return false;
      ++commands;
      // The echo answer is the arguments as compact JSON, so {"a":1} comes back as the text
      // {"a":1}.
      fw::resolve(inv, inv.args.dump());
      return true;
    };
    return b;
  }

  // A failed ASSERT inside this helper returns only from start, not from the test, so run then
  // stays empty and TearDown skips stopping it.
  void start(fw::Builder b) {
    auto r = model::start_app(std::move(b), app::config(), {dir.path()});
    ASSERT_TRUE(r.ok()) << r.error().text;
    run = std::move(*r);
    app = run->app;
  }
  void start() { start(builder()); }

  // The window is looked up on the loop thread. When the lookup fails, the expectation is recorded
  // and a Window built from the label is returned, so the case can go on and report its other
  // failures.
  fw::Window window(const char* label) {
    std::optional<fw::Window> w;
    model::on_loop(app, [&] { w = fw::get_window(app, label); });
    EXPECT_TRUE(w.has_value()) << label;
    return w.value_or(fw::Window{app, label});
  }
  // Callers read values set inside the task right after this call, so they rely on on_loop
  // returning only once the task has run.
  void loop(std::function<void()> task) { model::on_loop(app, std::move(task)); }
};

// ---- Windows and focus -------------------------------------------------------------

TEST_F(FrameworkTest, WindowsStartHiddenAtTheirConfiguredSize) {
  // With no monitors set, the physical sizes equal the configured logical ones: 800 x 640 for main
  // and 420 x 270 for the quick list.
  ctl::set_monitors({});
  start();
  for (auto [label, w, h] : {std::tuple{"main", 800u, 640u}, std::tuple{"quick-list", 420u, 270u}}) {
    auto v = ctl::window(label);
    ASSERT_TRUE(v) << label;
    EXPECT_FALSE(v->visible) << label;
    EXPECT_FALSE(v->focused) << label;
    EXPECT_EQ(v->size, (fw::PhysicalSize{w, h})) << label;
  }
  // "settings" is not a window of the built-in configuration, so neither the model desktop nor the
  // framework knows it.
  EXPECT_FALSE(ctl::window("settings"));
  std::optional<fw::Window> none;
  loop([&] { none = fw::get_window(app, "settings"); });
  EXPECT_FALSE(none);
}

// The primary monitor is 2560 wide at scale 1.5, and the right monitor starts at x = 2560 at scale
// 1.0. The window's physical size follows whichever monitor holds it.
TEST_F(FrameworkTest, SizesAreLogicalPixelsOfTheMonitorThatHoldsTheWindow) {
  fw::Monitor primary;
  primary.size = {2560, 1440};
  primary.work_size = primary.size;
  primary.scale_factor = 1.5;
  fw::Monitor right = primary;
  right.position = {2560, 0};
  right.scale_factor = 1.0;
  ctl::set_monitors({primary, right});
  start();
  auto main = window("main");
  loop([&] {
    // 800 x 640 logical pixels at scale 1.5 give 1200 x 960 physical ones on the primary monitor.
    EXPECT_EQ(*fw::inner_size(main), (fw::PhysicalSize{1200, 960}));
    EXPECT_EQ(*fw::scale_factor(main), 1.5);
    // Moved onto the monitor at scale 1 it keeps its logical size.
    ASSERT_TRUE(fw::set_position(main, {2600, 100}));
    EXPECT_EQ(*fw::outer_position(main), (fw::PhysicalPosition{2600, 100}));
    EXPECT_EQ(*fw::scale_factor(main), 1.0);
    EXPECT_EQ(*fw::outer_size(main), (fw::PhysicalSize{800, 640}));
    // Never smaller than the minimum of 640 x 400 logical pixels.
    ASSERT_TRUE(fw::set_inner_size(main, {100, 100}));
    EXPECT_EQ(*fw::inner_size(main), (fw::PhysicalSize{640, 400}));
  });
  auto quick = window("quick-list");
  loop([&] {
    // The quick list has no such minimum here: a height of 37 pixels is kept as set.
    ASSERT_TRUE(fw::set_inner_size(quick, {420, 37}));
    EXPECT_EQ(*fw::inner_size(quick), (fw::PhysicalSize{420, 37}));
  });
}

// Each step acts, then drains the loop, then compares the recorded focus events and the foreground
// window. The steps run in order and share state, so each one starts where the previous one left
// off.
TEST_F(FrameworkTest, FocusEventsComeInWindowsOrder) {
  start();
  auto main = window("main");
  auto quick = window("quick-list");
  // The editor belongs to another process and holds the foreground first, so hiding the focused
  // quick list later hands the front back to it.
  const sys::Window editor = ctl::focus_other("notepad.exe", "Untitled");
  struct Step {
    const char* what;
    std::function<void()> act;
    std::vector<std::string> events;
    sys::Window foreground;  // 0: the window "main"
  };
  const sys::Window main_id = ctl::window("main")->sys_window;
  const sys::Window quick_id = ctl::window("quick-list")->sys_window;
  // Dragging main shows up as a loss and a regain of focus. Bringing the editor forward yields
  // only "main lost". The last step expects no events because main had already lost focus, and its
  // 0 skips the foreground check.
  const std::vector<Step> steps = {
      {"show main", [&] { loop([&] { ASSERT_TRUE(fw::show(main)); }); }, {"main gained"}, main_id},
      {"show the quick list", [&] { loop([&] { ASSERT_TRUE(fw::show(quick)); }); },
       {"main lost", "quick-list gained"}, quick_id},
      {"focus main again", [&] { loop([&] { ASSERT_TRUE(fw::set_focus(main)); }); },
       {"quick-list lost", "main gained"}, main_id},
      {"user clicks the quick list", [&] { ASSERT_TRUE(ctl::focus_window("quick-list")); },
       {"main lost", "quick-list gained"}, quick_id},
      {"hide the focused quick list", [&] { loop([&] { ASSERT_TRUE(fw::hide(quick)); }); },
       {"quick-list lost by hide"}, editor},
      {"focusing a hidden window does nothing", [&] { loop([&] { ASSERT_TRUE(fw::set_focus(quick)); }); },
       {}, editor},
      {"user clicks main", [&] { ASSERT_TRUE(ctl::focus_window("main")); }, {"main gained"}, main_id},
      {"dragging main", [&] { loop([&] { ASSERT_TRUE(fw::start_dragging(main)); }); },
       {"main lost", "main gained"}, main_id},
      {"the paste routine brings the editor forward",
       [&] { EXPECT_TRUE(sys::set_foreground_window(editor)); }, {"main lost"}, editor},
      {"another program comes to the front", [&] { ctl::focus_other("KeePass.exe", "db"); }, {}, 0},
  };
  for (const Step& s : steps) {
    s.act();
    // Focus events are queued on the loop, so draining first makes sure all of a step's events are
    // recorded before take().
    model::drain(app);
    EXPECT_EQ(rec.take(), s.events) << s.what;
    if (s.foreground != 0) {
      EXPECT_EQ(sys::get_foreground_window(), s.foreground) << s.what;
    }
  }
  // After the steps, main is still shown but lost focus to other programs, and the quick list
  // stays hidden from the hide step.
  loop([&] {
    EXPECT_FALSE(*fw::is_focused(main));
    EXPECT_TRUE(*fw::is_visible(main));
    EXPECT_FALSE(*fw::is_visible(quick));
  });
  // The program's windows are windows of its own process.
  std::uint32_t pid = 0;
  // The model reports the process id of the window's owner, which must match the model's own
  // process id.
  sys::get_window_thread_process_id(main_id, pid);
  EXPECT_EQ(pid, sys::model::OWN_PID);
}

// The handler prevents the close only for "main", so the quick list's close request goes through
// and destroys it. "settings" has no window, so clicking its close fails.
TEST_F(FrameworkTest, ACloseRequestThatNobodyPreventsDestroysTheWindow) {
  start();
  auto main = window("main");
  auto quick = window("quick-list");
  loop([&] {
    ASSERT_TRUE(fw::show(main));
    ASSERT_TRUE(fw::show(quick));
  });
  EXPECT_FALSE(ctl::click_close("settings"));
  ASSERT_TRUE(ctl::click_close("main"));
  ASSERT_TRUE(ctl::click_close("quick-list"));
  model::drain(app);
  // The focus and close events recorded on the way are discarded, since this case checks the
  // windows' state rather than their events.
  rec.take();
  EXPECT_TRUE(ctl::window("main")->visible);  // the handler prevented it
  EXPECT_FALSE(ctl::window("quick-list"));
  loop([&] {
    EXPECT_FALSE(fw::get_window(app, "quick-list"));
    // Once destroyed, the window is gone from the framework too, and showing the Window value left
    // from before fails.
    EXPECT_FALSE(fw::show(quick));
  });
}

// ---- Invocations -----------------------------------------------------------------------

TEST(AccessList, GrantsOfTheBuiltInConfiguration) {
  // The case list checks exact matching. A differing letter case, a trailing space, an empty label
  // or an unknown window label are each refused, even when the same operation is granted to
  // "main".
  const auto& grants = app::config().access;
  struct Case {
    const char* label;
    const char* operation;
    bool granted;
  };
  const Case cases[] = {
      {"main", "window:hide", true},           {"quick-list", "window:hide", true},
      {"main", "window:show", true},           {"main", "window:set_focus", true},
      {"main", "window:start_dragging", true}, {"quick-list", "window:set_inner_size", true},
      {"quick-list", "window:scale_factor", true}, {"main", "window:inner_size", true},
      {"main", "event:listen", true},          {"quick-list", "event:unlisten", true},
      {"main", "dialog:save", true},           {"main", "tray:set_tooltip", true},
      {"main", "window:close", false},         {"quick-list", "window:close", false},
      {"main", "window:set_position", false},  {"main", "window:set_always_on_top", false},
      {"main", "window:set_skip_taskbar", false}, {"main", "window:set_decorations", false},
      {"main", "autostart:enable", false},     {"main", "global_shortcut:register", false},
      {"settings", "window:hide", false},      {"main", "Window:hide", false},
      {"main", "window:hide ", false},         {"", "window:hide", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fw::access::granted(grants, c.label, c.operation), c.granted) << c.label << " " << c.operation;
  }
}

// Each case submits one invocation and expects exactly one answer. Names the handler does not
// claim go to the framework's operations, which check the access list, then validate the arguments
// (a missing key, a wrong type, a value outside 1 to 65536), and which answer errors as JSON
// strings.
TEST_F(FrameworkTest, InvocationsRouteByNameAndAreAnsweredOnce) {
  start();
  struct Case {
    const char* label;
    const char* name;
    nlohmann::json args;
    bool ok;
    std::string answer;
    int commands;  // program commands that ran
  };
  const std::vector<Case> cases = {
      {"main", "echo", {{"a", 1}}, true, R"({"a":1})", 1},
      {"quick-list", "echo", nlohmann::json::object(), true, "{}", 1},
      {"main", "clear_history", nlohmann::json::object(), false, "\"command clear_history not found\"", 0},
      {"main", "window:close", nlohmann::json::object(), false,
       "\"operation window:close is not allowed for window main\"", 0},
      {"quick-list", "window:scale_factor", nlohmann::json::object(), true, "1.0", 0},
      {"quick-list", "window:inner_size", nlohmann::json::object(), true, R"({"height":270,"width":420})", 0},
      {"main", "window:set_inner_size", {{"width", 900}}, false,
       "\"invalid args for command window:set_inner_size: missing required key height\"", 0},
      {"main", "window:set_inner_size", {{"width", "wide"}, {"height", 1}}, false,
       "\"invalid args for command window:set_inner_size: key width expected an integer\"", 0},
      {"main", "window:set_inner_size", {{"width", 0}, {"height", 1}}, false,
       "\"invalid args for command window:set_inner_size: key width expected an integer from 1 to 65536\"", 0},
      {"main", "window:set_inner_size", {{"width", 900}, {"height", 1e300}}, false,
       "\"invalid args for command window:set_inner_size: key height expected an integer from 1 to 65536\"", 0},
      {"main", "event:listen", {{"event", "focus"}}, true, "null", 0},
      {"main", "event:listen", {{"event", "tray"}}, false, "\"no event tray is sent to the pages\"", 0},
      {"main", "menu:popup", nlohmann::json::object(), false,
       "\"operation menu:popup is not available in this program\"", 0},
      {"main", "app:version", nlohmann::json::object(), true, "\"0.2.0\"", 0},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<bool, std::string>> answers;
    // commands is reset per case, so only "echo" cases expect 1, showing that built-in operations
    // and refusals never reach the program's handler.
    commands = 0;
    // The invocation is queued from the test thread, and the drain runs it on the loop, so answers
    // holds its answer afterwards.
    fw::submit_invocation(*app.app, invocation(app, c.label, c.name, c.args, answers));
    model::drain(app);
    ASSERT_EQ(answers.size(), 1u) << c.name;
    EXPECT_EQ(answers[0].first, c.ok) << c.name;
    EXPECT_EQ(answers[0].second, c.answer) << c.name;
    EXPECT_EQ(commands, c.commands) << c.name;
  }
}

// Once answered, later resolve or reject calls are ignored, so "twice" yields only "1". "silent"
// is claimed but never answered, and the framework then sends the "gave no answer" error itself.
TEST_F(FrameworkTest, AHandlerThatForgetsToAnswerStillAnswersOnce) {
  auto b = builder();
  b.invoke_handler = [](fw::Invocation& inv) {
    if (inv.name == "twice") {
      fw::resolve(inv, "1");
      fw::resolve(inv, "2");
      fw::reject(inv, "3");
      return true;
    }
    return inv.name == "silent";
  };
  start(std::move(b));
  for (auto [name, answer] : {std::pair{"twice", "1"}, std::pair{"silent", "\"command silent gave no answer\""}}) {
    std::vector<std::pair<bool, std::string>> answers;
    fw::submit_invocation(*app.app, invocation(app, "main", name, nlohmann::json::object(), answers));
    model::drain(app);
    ASSERT_EQ(answers.size(), 1u) << name;
    EXPECT_EQ(answers[0].second, answer) << name;
  }
}

// Four sender threads submit 25 invocations each, 100 in all. The handler counts how many calls
// are inside at once and records the highest count, and it compares its thread with the one that
// ran setup, which is the loop thread.
TEST_F(FrameworkTest, InvocationsRunOneAtATimeOnTheEventLoop) {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::thread::id loop_thread;
  bool off_loop = false;
  auto b = builder();
  b.setup = [&](fw::AppHandle) {
    loop_thread = std::this_thread::get_id();
    return util::ok_status();
  };
  b.invoke_handler = [&](fw::Invocation& inv) {
    if (std::this_thread::get_id() != loop_thread) off_loop = true;
    most = std::max(most.load(), ++inside);
    // The pause widens each call so that two calls running at the same time would overlap and push
    // most above 1.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    --inside;
    fw::resolve(inv, "null");
    return true;
  };
  start(std::move(b));
  std::mutex mu;
  std::vector<std::pair<bool, std::string>> answers;
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        fw::Invocation inv;
        inv.name = "work";
        inv.window = fw::Window{app, "main"};
        // The answers are appended under the mutex because they arrive on the loop thread while
        // the test thread reads the vector afterwards.
        inv.respond = [&](bool ok, std::string json) {
          std::lock_guard<std::mutex> lock(mu);
          answers.emplace_back(ok, json);
        };
        fw::submit_invocation(*app.app, std::move(inv));
      }
    });
  }
  for (auto& s : senders) s.join();
  model::drain(app);
  EXPECT_EQ(answers.size(), 100u);
  EXPECT_EQ(most.load(), 1);
  EXPECT_FALSE(off_loop);
}

// The exit with code 3 is requested before the invocation is queued in the same loop task, so the
// handler never runs it, yet its caller still gets the closing error.
TEST_F(FrameworkTest, InvocationsLeftWhenTheLoopEndsAreAnswered) {
  start();
  std::vector<std::pair<bool, std::string>> answers;
  std::mutex mu;
  loop([&] {
    fw::exit(app, 3);
    // Queued after the exit request: never run, still answered.
    fw::Invocation inv;
    inv.name = "echo";
    inv.window = fw::Window{app, "main"};
    inv.respond = [&](bool ok, std::string json) {
      std::lock_guard<std::mutex> lock(mu);
      answers.emplace_back(ok, json);
    };
    fw::submit_invocation(*app.app, std::move(inv));
  });
  EXPECT_EQ(model::wait_for_exit(*run, testsupport::deadline()), 3);
  // The loop has already ended, so run is dropped here so that TearDown does not stop it again.
  run.reset();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0].first);
  EXPECT_EQ(answers[0].second, "\"the application is closing\"");
  EXPECT_EQ(commands, 0);
}

// ---- Tray --------------------------------------------------------------------------------

TEST_F(FrameworkTest, TrayMenuTooltipAndClicks) {
  auto b = builder();
  b.setup = [this](fw::AppHandle a) {
    auto show = fw::menu_item(a, "show", "打开列表", true);
    auto quit = fw::menu_item(a, "quit", "退出", true);
    auto m = fw::menu(a, {*show, *quit});
    fw::TrayConfig t;
    t.id = "main-tray";
    // A 2 x 2 RGBA icon needs 2 * 2 * 4 = 16 bytes.
    t.icon_width = t.icon_height = 2;
    t.icon_rgba.assign(16, 0xff);
    t.tooltip = "Ostrel";
    t.menu = *m;
    t.on_menu = [this](fw::AppHandle h, std::string_view id) {
      rec.add("menu " + std::string(id));
      if (id == "quit") fw::exit(h, 0);
    };
    t.on_icon = [this](fw::AppHandle, const fw::TrayIconEvent& e) {
      // The table is indexed by int(e.kind), so its order must follow that of TrayIconEvent::Kind.
      static const char* kinds[] = {"click", "double", "enter", "move", "leave"};
      rec.add(std::string(kinds[int(e.kind)]) + (e.button == fw::MouseButton::Left ? " left" : " right") +
              (e.state == fw::ButtonState::Down ? " down" : " up"));
    };
    return fw::tray_create(a, std::move(t));
  };
  start(std::move(b));
  auto t = ctl::tray();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->tooltip, "Ostrel");
  ASSERT_EQ(t->menu.size(), 2u);
  EXPECT_EQ(t->menu[1].text, "退出");

  // One left click is reported as a down and an up. A double click adds a "double" down and an up,
  // after the first click's pair, as the expected sequence shows.
  ASSERT_TRUE(ctl::tray_click(ctl::TrayClick::Left));
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"click left down", "click left up"}));
  ASSERT_TRUE(ctl::tray_click(ctl::TrayClick::Double));
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"click left down", "click left up", "double left down",
                                                  "click left up"}));
  ASSERT_TRUE(ctl::tray_click(ctl::TrayClick::Right));
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"click right down", "click right up"}));

  loop([&] {
    // A second tray with an id already in use is refused, whatever its icon.
    fw::TrayConfig same;
    same.id = "main-tray";
    same.icon_width = same.icon_height = 1;
    same.icon_rgba = {0, 0, 0, 0};
    auto again = fw::tray_create(app, same);
    EXPECT_FALSE(again);
    auto open = fw::menu_item(app, "show", "Open List", true);
    ASSERT_TRUE(fw::tray_set_menu(app, "main-tray", *fw::menu(app, {*open})));
    ASSERT_TRUE(fw::tray_set_tooltip(app, "main-tray", "Ostrel (Ctrl+` to open)"));
    // Changing a tray that does not exist fails instead of creating it.
    EXPECT_FALSE(fw::tray_set_tooltip(app, "other", "x"));
  });
  t = ctl::tray();
  EXPECT_EQ(t->tooltip, "Ostrel (Ctrl+` to open)");
  ASSERT_EQ(t->menu.size(), 1u);
  EXPECT_EQ(t->menu[0].text, "Open List");
  // The menu was replaced, so choosing an item only on the old menu fails and records nothing.
  EXPECT_FALSE(ctl::tray_choose("quit"));  // not on the new menu
  ASSERT_TRUE(ctl::tray_choose("show"));
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"menu show"}));

  // The next tray_set_menu is made to fail once; the tray keeps its one-item menu, so a failed
  // change leaves the old menu in place.
  ctl::fail_next("tray_set_menu", 1);
  loop([&] { EXPECT_FALSE(fw::tray_set_menu(app, "main-tray", fw::Menu{})); });
  EXPECT_EQ(ctl::tray()->menu.size(), 1u);
}

// Choosing quit runs fw::exit(h, 0). The run ends with code 0, and afterwards the model desktop
// has neither a current application nor a tray.
TEST_F(FrameworkTest, TheQuitItemEndsTheLoopWithItsCode) {
  auto b = builder();
  b.setup = [](fw::AppHandle a) {
    fw::TrayConfig t;
    t.id = "main-tray";
    t.icon_width = t.icon_height = 1;
    t.icon_rgba = {1, 2, 3, 4};
    t.menu = *fw::menu(a, {*fw::menu_item(a, "quit", "Quit", true)});
    t.on_menu = [](fw::AppHandle h, std::string_view) { fw::exit(h, 0); };
    return fw::tray_create(a, std::move(t));
  };
  start(std::move(b));
  ASSERT_TRUE(ctl::tray_choose("quit"));
  EXPECT_EQ(model::wait_for_exit(*run, testsupport::deadline()), 0);
  EXPECT_FALSE(ctl::current_app());
  EXPECT_FALSE(ctl::tray());
  run.reset();
}

// A desktop request still being answered when the program ends gets its
// answer: the program ends its desktop server only after that. Here the
// state is slow to answer (a large tray icon to encode) and the quit comes
// while it is being worked out.
TEST_F(FrameworkTest, AnAnswerUnderWayWhenTheProgramEndsGoesOut) {
  // A tray icon of random pixels makes the state's answer a few MiB (its
  // PNG does not compress), more than the kernel buffers between the two
  // ends can take while the asker reads nothing: its writing is still under
  // way when the quit ends the program.
  auto b = builder();
  // 1024 x 1024 RGBA is 4 MiB of pixels. Each byte is the top 8 bits of a linear congruential
  // sequence seeded with 1, so the image barely compresses and its encoded form stays over 4 MiB.
  b.setup = [](fw::AppHandle a) {
    fw::TrayConfig t;
    t.id = "main-tray";
    t.icon_width = t.icon_height = 1024;
    t.icon_rgba.resize(std::size_t(1024) * 1024 * 4);
    std::uint32_t x = 1;
    for (auto& byte : t.icon_rgba) byte = std::uint8_t((x = x * 1103515245u + 12345u) >> 24);
    t.menu = *fw::menu(a, {*fw::menu_item(a, "quit", "Quit", true)});
    t.on_menu = [](fw::AppHandle h, std::string_view) { fw::exit(h, 0); };
    return fw::tray_create(a, std::move(t));
  };
  start(std::move(b));
  // The start-up line gives the control server's base and the token that each request must carry
  // as a bearer. The port is the number after the base's last colon, so a base ending in :51234
  // gives 51234.
  const std::string base = run->startup_line["control"];
  const std::string token = run->startup_line["token"];
  const int port = std::stoi(base.substr(base.rfind(':') + 1));

  // The state asked on a socket with a small receive buffer, read only up
  // to its first bytes before the quit.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // A 4096-byte receive buffer lets the server's writing fill the buffers quickly and then wait
  // while the test reads nothing.
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(std::uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  // "Connection: close" makes the server end the stream after this one answer, so the read loop
  // below stops at end of stream.
  const std::string ask = "GET /control/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nAuthorization: Bearer " + token + "\r\nConnection: close\r\n\r\n";
  // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE in
  // the test process.
  ASSERT_EQ(::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL), ssize_t(ask.size()));
  std::string answer(4096, '\0');
  // Only the first bytes are read here, so the rest of the answer stays unsent while the quit
  // arrives.
  const ssize_t first = ::recv(fd, answer.data(), answer.size(), 0);
  ASSERT_GT(first, 0);
  answer.resize(std::size_t(first));

  // The quit goes over a second connection, with the same token, and is acknowledged with an empty
  // JSON object while the state answer is still being written.
  httplib::Client q(base);
  q.set_read_timeout(testsupport::deadline());
  auto quit = q.Post("/control/tray", {{"Authorization", "Bearer " + token}}, R"({"menu":"quit"})",
                     "application/json");
  ASSERT_TRUE(quit) << httplib::to_string(quit.error());
  EXPECT_EQ(quit->body, "{}");

  char chunk[65536];
  // The rest is read until the server closes (recv returns 0) or fails, collecting the whole
  // answer after the quit.
  for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) answer.append(chunk, std::size_t(n));
  ::close(fd);
  EXPECT_EQ(model::wait_for_exit(*run, testsupport::deadline()), 0);
  run.reset();

  ASSERT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 200);
  const auto head_end = answer.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  const std::string body = answer.substr(head_end + 4);
  // 4 << 20 is 4194304 bytes. A body at least that large, which parses as a JSON object, shows the
  // answer arrived whole: parse with exceptions off gives a non-object on a cut-off body.
  EXPECT_GT(body.size(), std::size_t(4) << 20);
  const auto state = nlohmann::json::parse(body, nullptr, false);
  ASSERT_TRUE(state.is_object()) << "an answer of " << body.size() << " bytes, cut off";
}

// start_app returns the setup's error text inside its own, and no application is left current
// after the failed start.
TEST_F(FrameworkTest, ASetupErrorEndsTheRun) {
  auto b = builder();
  b.setup = [](fw::AppHandle) { return util::Status(util::Error{"tray icon cannot be created"}); };
  auto r = model::start_app(std::move(b), app::config(), {dir.path()});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text.find("tray icon cannot be created"), std::string::npos) << r.error().text;
  EXPECT_FALSE(ctl::current_app());
}

// ---- Global shortcuts ------------------------------------------------------------------

TEST_F(FrameworkTest, ShortcutsRegisterCallOnPressAndReleaseAndRefuseByName) {
  // The cases cover a first registration, a repeat of the same combination, one reserved by
  // another program, an unknown key, and a key without modifiers. Each failure has its own error
  // text.
  start();
  const fw::Shortcut evoke{fw::MOD_CTRL, "Backquote"};
  const fw::Shortcut digit{fw::MOD_CTRL | fw::MOD_SHIFT, "Digit1"};
  const fw::Shortcut taken{fw::MOD_ALT, "KeyV"};
  ctl::reserve_shortcut(taken);
  auto handler = [this](fw::AppHandle, const fw::Shortcut& s, fw::ShortcutState st) {
    rec.add(fw::shortcut_text(s) + (st == fw::ShortcutState::Pressed ? " pressed" : " released"));
  };
  struct Case {
    fw::Shortcut shortcut;
    bool ok;
    std::string error;
  };
  const std::vector<Case> cases = {
      {evoke, true, ""},
      {digit, true, ""},
      {evoke, false, "global shortcut Ctrl+Backquote is already registered"},
      {taken, false, "global shortcut Alt+KeyV is held by another program"},
      {fw::Shortcut{fw::MOD_CTRL, "Unidentified"}, false, "global shortcut Ctrl+Unidentified cannot be registered"},
      {fw::Shortcut{0, "KeyQ"}, false, "global shortcut KeyQ cannot be registered"},
  };
  for (const Case& c : cases) {
    loop([&] {
      auto st = fw::register_shortcut(app, c.shortcut, {}, handler);
      EXPECT_EQ(st.ok(), c.ok) << fw::shortcut_text(c.shortcut);
      if (!st.ok()) {
        EXPECT_EQ(st.error().text, c.error);
      }
    });
  }
  // Only the two successful registrations are held, in the order they were made, both by the model
  // desktop and by the framework.
  EXPECT_EQ(ctl::registered_shortcuts(), (std::vector<fw::Shortcut>{evoke, digit}));
  loop([&] { EXPECT_EQ(fw::registered_shortcuts(app), (std::vector<fw::Shortcut>{evoke, digit})); });

  // One press of a registered combination calls the handler twice, pressed then released. A
  // combination held by another program is not delivered and records nothing.
  EXPECT_TRUE(ctl::press_hotkey(digit));
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"Ctrl+Shift+Digit1 pressed", "Ctrl+Shift+Digit1 released"}));
  EXPECT_FALSE(ctl::press_hotkey(taken));
  EXPECT_TRUE(rec.take().empty());

  // After all shortcuts are unregistered, pressing the former evoke combination reaches no
  // handler.
  loop([&] { ASSERT_TRUE(fw::unregister_all_shortcuts(app)); });
  EXPECT_TRUE(ctl::registered_shortcuts().empty());
  EXPECT_FALSE(ctl::press_hotkey(evoke));
  // Let go by the other program, the combination registers.
  ctl::reserve_shortcut(taken, false);
  loop([&] { EXPECT_TRUE(fw::register_shortcut(app, taken, {}, handler)); });
}

// A press that takes the front (its handler shows nothing) gives it back to
// the window it was pressed over; when that was a shell surface that closed
// as the front was taken (Start, Search: still a visible window, cloaked,
// drawn nowhere), to the window in front before it, so that the keyboard
// is never left out of sight.
TEST_F(FrameworkTest, TheFrontGoesBackToNoCloakedWindow) {
  start();
  namespace sysctl = sys::model::control;
  // A window of the Start menu's host process, with the class of a core window, plays the shell
  // surface that the hotkey can be pressed over.
  const sys::Window start_menu = sysctl::add_window(
      sysctl::add_process(u"C:\\Windows\\SystemApps\\StartMenuExperienceHost.exe"), u"Start",
      u"Windows.UI.Core.CoreWindow");
  const fw::Shortcut shows{fw::MOD_CTRL, "KeyJ"};
  std::atomic<bool> closes_start{false};
  loop([&] {
    // The handler shows nothing; when closes_start is set, it cloaks Start on the press, the way
    // Start closes as the front is taken.
    ASSERT_TRUE(fw::register_shortcut(app, shows, {fw::ShortcutKind::Shows, {}},
                                      [&](fw::AppHandle, const fw::Shortcut&, fw::ShortcutState state) {
                                        if (state == fw::ShortcutState::Pressed && closes_start) {
                                          sysctl::set_cloaked(start_menu, true);
                                        }
                                      }));
  });
  const struct {
    const char* what;
    bool over_start;
  } cases[] = {
      {"over the editor", false},
      {"over Start, closed as the front was taken", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case begins with Start uncloaked and the editor in front; the second case then moves
    // the front to Start, so the press happens over it.
    sysctl::set_cloaked(start_menu, false);
    const sys::Window editor = ctl::focus_other("Editor.exe", "notes.txt");
    if (c.over_start) sysctl::set_foreground(start_menu);
    closes_start = c.over_start;
    EXPECT_TRUE(ctl::press_hotkey(shows));
    // In both cases the front ends on the editor: either it was the window pressed over, or it was
    // in front before the now-cloaked Start.
    EXPECT_EQ(sys::get_foreground_window(), editor);
  }
}

// A 16 x 16 RGBA image is 16 * 16 * 4 = 1024 bytes, and the configured window icon must equal the
// decoded PNG byte for byte.
TEST(BuiltInConfiguration, TheWindowIconIsTheApplicationIconAt16Pixels) {
  auto png = util::read_file(OSTREL_ICON_16);
  ASSERT_TRUE(png.ok()) << png.error().text;
  auto image = util::decode_image(*png);
  ASSERT_TRUE(image.ok()) << image.error().text;
  ASSERT_EQ(image->width, 16u);
  ASSERT_EQ(image->height, 16u);
  EXPECT_EQ(app::config().window_icon_rgba, image->rgba);
  EXPECT_EQ(app::config().window_icon_rgba.size(), 1024u);
}

// The parse ignores letter case and spaces and turns a bare letter such as Q into KeyQ, and Win
// becomes MOD_SUPER. A key with no modifier, modifiers with no key, a trailing plus or empty text
// give no combo.
TEST(ComboText, AsTheSettingsStoreIt) {
  struct Case {
    const char* text;
    std::optional<fw::Shortcut> combo;
  };
  const Case cases[] = {
      {"Ctrl+Backquote", fw::Shortcut{fw::MOD_CTRL, "Backquote"}},
      {" ctrl + Q ", fw::Shortcut{fw::MOD_CTRL, "KeyQ"}},
      {"Alt+Shift+Digit9", fw::Shortcut{fw::MOD_ALT | fw::MOD_SHIFT, "Digit9"}},
      {"Win+KeyV", fw::Shortcut{fw::MOD_SUPER, "KeyV"}},
      {"KeyQ", std::nullopt},
      {"Ctrl+Shift", std::nullopt},
      {"Ctrl+KeyQ+", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ctl::parse_combo(c.text), c.combo) << c.text;
}

// ---- Single instance, dialogs, monitors, data directory ---------------------------------------

TEST_F(FrameworkTest, ASecondLaunchHandsItsArgumentsAndFolderToTheFirst) {
  std::vector<std::string> got_args;
  std::string got_cwd;
  std::atomic<int> handovers{0};
  auto b = builder();
  // The first instance's hand-over handler stores the second launch's arguments and working folder
  // and counts the hand-overs.
  b.on_second_instance = [&](fw::AppHandle, std::vector<std::string> args, std::string cwd) {
    got_args = std::move(args);
    got_cwd = std::move(cwd);
    ++handovers;
  };
  // The copy is taken before start moves b, so the second run has the same handlers but a setup of
  // its own that flags whether it ran.
  auto second = b;
  bool second_setup = false;
  second.setup = [&](fw::AppHandle) {
    second_setup = true;
    return util::ok_status();
  };
  start(std::move(b));
  // The second run finds the first instance, hands over and returns 0 at once, without ever
  // running its own setup.
  auto code = fw::run(std::move(second), app::config());
  ASSERT_TRUE(code.ok()) << code.error().text;
  EXPECT_EQ(*code, 0);
  EXPECT_FALSE(second_setup);
  model::drain(app);
  EXPECT_EQ(handovers, 1);
  ASSERT_FALSE(got_args.empty());
  // The first argument is the path of the running test program, whose name contains
  // "framework_test".
  EXPECT_NE(got_args[0].find("framework_test"), std::string::npos);
  EXPECT_EQ(got_cwd, std::filesystem::current_path().string());
  // The first instance still runs and still owns the screen.
  ASSERT_TRUE(ctl::current_app());
  EXPECT_EQ(ctl::current_app()->app, app.app);
}

TEST_F(FrameworkTest, SaveDialogAnswersAsScripted) {
  start();
  // Three answers are scripted in order: a chosen path, a cancel (an empty entry) and a failure
  // with its text. A fourth request finds the script used up.
  ctl::script_save_dialog({{"/tmp/out.txt", std::nullopt}, {}, {std::nullopt, "dialog failed"}});
  auto main = window("main");
  loop([&] {
    auto a = fw::save_dialog(main, "ostrel-export.txt", {{"Text", {"txt"}}});
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(**a, std::filesystem::path("/tmp/out.txt"));
    auto b = fw::save_dialog(main, "b.txt", {});
    ASSERT_TRUE(b.ok());
    EXPECT_FALSE(*b);
    auto c = fw::save_dialog(main, "c.txt", {});
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().text, "dialog failed");
    auto d = fw::save_dialog(main, "d.txt", {});  // none scripted: cancelled
    ASSERT_TRUE(d.ok());
    EXPECT_FALSE(*d);
  });
  // Each call is logged with its owner, default name and filters, the unscripted fourth one as
  // well, so there are four requests.
  const auto requests = ctl::save_dialog_requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].owner, "main");
  EXPECT_EQ(requests[0].default_name, "ostrel-export.txt");
  ASSERT_EQ(requests[0].filters.size(), 1u);
  EXPECT_EQ(requests[0].filters[0].extensions, std::vector<std::string>{"txt"});
}

// The left monitor spans x from -1920 to -1, so the cursor at (-100, 500) is on it. (5000, 5000)
// lies on no monitor, and the primary monitor is the one with scale 1.25.
TEST_F(FrameworkTest, MonitorsCursorAndDataDirectory) {
  fw::Monitor left;
  left.position = {-1920, 0};
  left.size = {1920, 1080};
  fw::Monitor primary;
  primary.size = {1920, 1080};
  primary.scale_factor = 1.25;
  ctl::set_monitors({left, primary});
  ctl::set_cursor(-100, 500);
  start();
  loop([&] {
    auto cursor = fw::cursor_position(app);
    ASSERT_TRUE(cursor.ok());
    EXPECT_EQ(cursor->x, -100);
    auto m = fw::monitor_from_point(app, cursor->x, cursor->y);
    ASSERT_TRUE(m.ok() && m->has_value());
    EXPECT_EQ((*m)->position.x, -1920);
    auto none = fw::monitor_from_point(app, 5000, 5000);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
    auto p = fw::primary_monitor(app);
    ASSERT_TRUE(p.ok() && p->has_value());
    EXPECT_EQ((*p)->scale_factor, 1.25);
    EXPECT_EQ(fw::available_monitors(app)->size(), 2u);
    // The data directory is the test's temporary folder joined with the application identifier,
    // and the start-up line reports the same path.
    EXPECT_EQ(*fw::app_data_dir(app), dir.path() / "com.ostrel.app");
  });
  // The next cursor query fails once; the one after succeeds again, so a failure does not stick.
  ctl::fail_next("cursor_position", 1);
  loop([&] {
    EXPECT_FALSE(fw::cursor_position(app));
    EXPECT_TRUE(fw::cursor_position(app));
  });
  EXPECT_EQ(run->startup_line["data_dir"], (dir.path() / "com.ostrel.app").string());
}

TEST_F(FrameworkTest, LaunchAtLoginWritesTheRunValueOfTheRunningProgram) {
  // A module path with a space is set, so the Run value must quote it.
  sys::model::control::set_module_file_name(u"C:\\Program Files\\Ostrel\\ostrel.exe");
  start();
  loop([&] {
    EXPECT_FALSE(*fw::autostart_is_enabled(app));
    ASSERT_TRUE(fw::autostart_enable(app));
    EXPECT_TRUE(*fw::autostart_is_enabled(app));
  });
  auto run_value = sys::model::control::registry_value(u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", u"Ostrel");
  ASSERT_TRUE(run_value);
  EXPECT_EQ(run_value->type, sys::REG_SZ_TYPE);
  // The REG_SZ bytes are UTF-16, two bytes per character, so the byte count is halved.
  std::u16string text(reinterpret_cast<const char16_t*>(run_value->bytes.data()), run_value->bytes.size() / 2);
  // Quoted, or Windows would try to run "C:\Program" first.
  EXPECT_EQ(text, std::u16string(u"\"C:\\Program Files\\Ostrel\\ostrel.exe\" \0", 38));
  sys::model::control::set_module_file_name(std::nullopt);
}

}  // namespace
