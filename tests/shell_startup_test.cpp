// The whole program on the model desktop, from lib::run: start-up on an
// empty data directory and its four lines, the failure table (a store file
// that is not SQLite, a reserved evoke hotkey, no data directory, no tray, a
// notification area not ready yet), image files that no row names removed,
// a second launch that hands over, and the main road (another program
// copies, the clip is stored; the evoke hotkey shows the main window; a
// focus change hides it and remembers where it was).
//
// The capture's threads run for the rest of a process once started, so CTest
// runs every case of this suite in a process of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include <sqlite3.h>

#include "capture.h"
#include "cli_process.h"
#include "commands/dispatch.h"
#include "lib/shell.h"
#include "logging/logging.h"
#include "shell_fixture.h"
#include "sys/model/control.h"
#include "test_support.h"

namespace {

namespace desk = framework::model::control;
namespace ctl = sys::model::control;
using namespace std::chrono_literals;
using shelltest::combo;
using shelltest::LogLines;
using testing::ElementsAre;
using testing::HasSubstr;

struct Startup : testing::Test {
  testsupport::TempDir appdata;
  LogLines log;
  std::unique_ptr<framework::model::RunningApp> running;

  std::filesystem::path data_dir() const { return appdata.path() / "com.ostrel.app"; }

  void SetUp() override {
    static bool started_once = false;
    if (started_once) GTEST_SKIP() << "one case per process: the capture's threads stay (ctest runs them apart)";
    started_once = true;
    ctl::reset();
    desk::reset();
  }
  void TearDown() override {
    if (running) framework::model::stop_app(*running);
  }

  util::Status start() {
    auto run = framework::model::start_app(
        [] { return lib::run(shelltest::plain_config(), commands::dispatch_invoke); },
        framework::model::HarnessOptions{appdata.path(), false});
    if (!run) return std::move(run).error();
    running = std::move(*run);
    return util::ok_status();
  }

  // Waits (real time) until the store holds `n` clips.
  std::vector<std::string> wait_for_clips(std::size_t n) {
    std::vector<std::string> texts;
    testsupport::eventually([&] {
      texts = testsupport::unpinned_texts(data_dir());
      return texts.size() >= n;
    });
    return texts;
  }

  static std::vector<std::string> excluded_apps() {
    std::lock_guard lock(capture::EXCLUDED_APPS.mu);
    return capture::EXCLUDED_APPS.names;
  }

  // Another program copies, once the capture's listener window is up (its
  // thread starts on its own after setup).
  void copy_from(const std::string& exe, const std::u16string& text) {
    ASSERT_TRUE(ctl::wait_for_listeners(1, testsupport::deadline()));
    desk::focus_other(exe, "window of " + exe);
    ctl::copy_text(text);
  }

  // Another program takes the store's write lock into `other` (a backup, a
  // sync client); then the editor copies each of `texts`, and the tray's
  // tooltip counts each as not stored yet.
  void lock_store_then_copy(std::optional<db::Connection>& other, std::initializer_list<const char16_t*> texts) {
    auto conn = db::open(data_dir());
    ASSERT_TRUE(conn.ok());
    other = std::move(*conn);
    ASSERT_EQ(sqlite3_exec(other->get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    int n = 0;
    for (const char16_t* text : texts) {
      copy_from("Editor.exe", text);
      const std::string tooltip =
          "Ostrel (Ctrl+` 唤起列表)\n" + std::to_string(++n) + " 条剪贴尚未保存，稍后重试";
      ASSERT_TRUE(testsupport::eventually([&] { return desk::tray()->tooltip == tooltip; }))
          << desk::tray()->tooltip;
    }
  }
  static void release_store(std::optional<db::Connection>& other) {
    ASSERT_EQ(sqlite3_exec(other->get(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  }
};

TEST_F(Startup, EmptyDataDirectoryThenTheMainRoad) {
  ASSERT_TRUE(start().ok());
  EXPECT_TRUE(std::filesystem::is_directory(data_dir()));
  EXPECT_THAT(log.shell_messages(),
              ElementsAre("database ready at " + data_dir().string(),
                          "tray ready, hotkey registered, monitor started"));
  // The lines reached the day's file in the log folder.
  ASSERT_TRUE(logging::flush_log(5000));
  const std::string file = testsupport::read_file(
      data_dir() / "logs" /
      logging::log_file_name(std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count()));
  EXPECT_THAT(file, HasSubstr("  INFO ostrel_lib: tray ready, hotkey registered, monitor started\n"));

  // Nothing shown; the tray in the stored language; all twenty hotkeys.
  EXPECT_FALSE(desk::window("main")->visible);
  EXPECT_FALSE(desk::window("quick-list")->visible);
  ASSERT_TRUE(desk::tray());
  EXPECT_EQ(desk::tray()->tooltip, "Ostrel (Ctrl+` 唤起列表)");
  EXPECT_EQ(desk::registered_shortcuts().size(), 20u);

  // Another program copies: the clip is stored. The built-in exclusions
  // were loaded before the capture started.
  EXPECT_EQ(excluded_apps(),
            (std::vector<std::string>{"KeePass.exe", "KeePassXC.exe", "1Password.exe", "Bitwarden.exe"}));
  copy_from("Editor.exe", u"hello from the editor");
  EXPECT_THAT(wait_for_clips(1), ElementsAre("hello from the editor"));

  // The evoke hotkey shows the main window by the cursor; a focus change to
  // another program hides it and remembers its position.
  desk::set_cursor(300, 200);
  EXPECT_TRUE(desk::press_hotkey(combo("Ctrl+Backquote")));
  EXPECT_TRUE(desk::window("main")->visible);
  EXPECT_EQ(desk::window("main")->position, (framework::PhysicalPosition{316, 216}));
  desk::focus_other("Browser.exe", "page");
  framework::model::drain(running->app);
  EXPECT_FALSE(desk::window("main")->visible);
  auto conn = db::open(data_dir());
  ASSERT_TRUE(conn.ok());
  EXPECT_EQ(db::get_setting_str(*conn, "window_pos"), "316,216");

  // The program ends only through the tray's quit, with code 0.
  ASSERT_TRUE(desk::tray_choose("quit").ok());
  EXPECT_EQ(framework::model::wait_for_exit(*running, testsupport::deadline()), 0);
}

// A clip killed between its files and its row left a file that no row
// names: the next start removes it before the capture starts; the files of
// live rows stay, and so does a file too young to be sure of.
TEST_F(Startup, ImageFilesThatNoRowNamesAreGoneAfterARestart) {
  const auto images = data_dir() / "images";
  std::filesystem::create_directories(images);
  {
    auto conn = db::open(data_dir());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(db::insert_clip(*conn, "image", "[图片 1x1]", std::nullopt, (images / "1.png").string(),
                                (images / "1_thumb.png").string(), std::nullopt, "x.exe", "")
                    .ok());
  }
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  for (const char* name : {"1.png", "1_thumb.png", "2_thumb.png", "3_thumb.png"}) {
    ASSERT_TRUE(testsupport::write_file(images / name, "x"));
    if (std::string_view(name) != "3_thumb.png") std::filesystem::last_write_time(images / name, old);
  }
  ASSERT_TRUE(start().ok());
  for (const auto& [name, stays] : {std::pair{"1.png", true}, {"1_thumb.png", true},
                                    {"2_thumb.png", false}, {"3_thumb.png", true}}) {
    EXPECT_EQ(std::filesystem::exists(images / name), stays) << name;
  }
}

// The clips kept under another name (as another version of the program
// might keep them): the start finds no clips table, makes an empty one, and
// takes none of the old files for unnamed ones.
TEST_F(Startup, ImageFilesStayBesideARenamedClipsTable) {
  const auto images = data_dir() / "images";
  std::filesystem::create_directories(images);
  {
    auto conn = db::open(data_dir());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(db::insert_clip(*conn, "image", "[图片 1x1]", std::nullopt, (images / "1.png").string(),
                                (images / "1_thumb.png").string(), std::nullopt, "x.exe", "")
                    .ok());
    ASSERT_EQ(sqlite3_exec(conn->get(), "ALTER TABLE clips RENAME TO clips_v2", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
  }
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  for (const char* name : {"1.png", "1_thumb.png", "2.png"}) {
    ASSERT_TRUE(testsupport::write_file(images / name, "x"));
    std::filesystem::last_write_time(images / name, old);
  }
  ASSERT_TRUE(start().ok());
  for (const char* name : {"1.png", "1_thumb.png", "2.png"}) {
    EXPECT_TRUE(std::filesystem::exists(images / name)) << name;
  }
}

TEST_F(Startup, StoreFileThatIsNotSqlite) {
  std::filesystem::create_directories(data_dir());
  ASSERT_TRUE(testsupport::write_file(data_dir() / "ostrel.db", std::string(4096, 'x')));
  ASSERT_TRUE(start().ok());
  EXPECT_THAT(log.shell_messages(),
              ElementsAre("database init failed", "tray ready, hotkey registered, monitor started"));
  EXPECT_EQ(desk::registered_shortcuts().size(), 20u);
  ASSERT_TRUE(desk::tray());

  // The capture runs without exclusions: once the writer gets a store (it
  // retries every 3 s), a password manager's copy is stored too.
  EXPECT_TRUE(excluded_apps().empty());
  ASSERT_TRUE(ctl::wait_for_long_sleepers(1, testsupport::deadline()));
  std::filesystem::remove(data_dir() / "ostrel.db");
  ctl::advance_clock_ms(3000);
  copy_from("KeePass.exe", u"not excluded");
  EXPECT_THAT(wait_for_clips(1), ElementsAre("not excluded"));
}

TEST_F(Startup, EvokeHotkeyTakenByAnotherProgram) {
  desk::reserve_shortcut(combo("Ctrl+Backquote"));
  ASSERT_TRUE(start().ok());
  const auto lines = log.shell_messages();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "register hotkeys failed: global shortcut Ctrl+Backquote is held by another program");
  EXPECT_EQ(lines[2], "tray ready, hotkey registered, monitor started");
  // Every other hotkey is registered all the same.
  EXPECT_EQ(desk::registered_shortcuts().size(), 19u);
  EXPECT_EQ(desk::registered_shortcuts()[0], combo("Ctrl+KeyQ"));
  // The tray works.
  ASSERT_TRUE(desk::tray_click(desk::TrayClick::Left).ok());
  framework::model::drain(running->app);
  EXPECT_TRUE(desk::window("main")->visible);
}

TEST_F(Startup, TrayRebuildThatFailsIsIgnored) {
  std::filesystem::create_directories(data_dir());
  {
    auto conn = db::open(data_dir());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(db::set_setting(*conn, "lang", "en").ok());
  }
  desk::fail_next("tray_set_menu", 1);
  ASSERT_TRUE(start().ok());
  // The tray keeps the Chinese menu and the plain tooltip of its creation.
  ASSERT_TRUE(desk::tray());
  EXPECT_EQ(desk::tray()->tooltip, "Ostrel");
  EXPECT_EQ(desk::tray()->menu.at(0).text, "打开列表");
  EXPECT_EQ(log.shell_messages().back(), "tray ready, hotkey registered, monitor started");
}

TEST_F(Startup, WithoutALogFolderTheProgramRunsWithoutALog) {
  std::filesystem::create_directories(data_dir());
  ASSERT_TRUE(testsupport::write_file(data_dir() / "logs", "a file, not a folder"));
  ASSERT_TRUE(start().ok());
  EXPECT_FALSE(logging::logging_installed());
  EXPECT_EQ(log.shell_messages().back(), "tray ready, hotkey registered, monitor started");
  EXPECT_EQ(desk::registered_shortcuts().size(), 20u);
}

TEST_F(Startup, DataDirectoryThatCannotBeCreated) {
  // A file stands where the data directory would be.
  ASSERT_TRUE(testsupport::write_file(data_dir(), "a file"));
  ASSERT_TRUE(start().ok());
  EXPECT_THAT(log.shell_messages(),
              ElementsAre("database init failed", "tray ready, hotkey registered, monitor started"));
  ASSERT_TRUE(desk::tray());
  EXPECT_TRUE(desk::press_hotkey(combo("Ctrl+Backquote")));
  EXPECT_TRUE(desk::window("main")->visible);
}

TEST_F(Startup, TrayThatCannotBeCreatedEndsTheProgram) {
  desk::fail_next("tray_create", 1);
  auto started = start();
  ASSERT_FALSE(started.ok());
  EXPECT_THAT(started.error().text, HasSubstr("101"));
  EXPECT_THAT(log.shell_messages(), ElementsAre("database ready at " + data_dir().string()));
}

TEST_F(Startup, TrayRefusedAtLogonComesOnceTheAreaIsReadyAndTheCaptureRunsMeanwhile) {
  // Started at logon, before the notification area takes icons.
  desk::set_notification_area_ready(false);
  ASSERT_TRUE(start().ok());
  EXPECT_THAT(log.shell_messages(),
              ElementsAre("database ready at " + data_dir().string(),
                          "tray ready, hotkey registered, monitor started"));
  EXPECT_FALSE(desk::tray());
  copy_from("Editor.exe", u"copied before the tray came");
  EXPECT_THAT(wait_for_clips(1), ElementsAre("copied before the tray came"));
  EXPECT_TRUE(desk::press_hotkey(combo("Ctrl+Backquote")));
  EXPECT_TRUE(desk::window("main")->visible);

  desk::set_notification_area_ready(true);
  ASSERT_TRUE(desk::tray());
  EXPECT_EQ(desk::tray()->tooltip, "Ostrel (Ctrl+` 唤起列表)") << "the language rebuild while it waited";
  // The framework's lines come through spdlog's default logger, which
  // flush_log does not count: wait for the last of them.
  const std::string added = "  INFO ostrel: the tray icon main-tray is in the notification area, after 1 refused add\n";
  std::string file;
  EXPECT_TRUE(testsupport::eventually([&] {
    file = testsupport::read_file(data_dir() / "logs" / logging::log_file_name(
                                                            std::chrono::duration_cast<std::chrono::microseconds>(
                                                                std::chrono::system_clock::now().time_since_epoch())
                                                                .count()));
    return file.find(added) != std::string::npos;
  })) << file;
  EXPECT_THAT(file, HasSubstr("  WARN ostrel: the notification area refused the tray icon main-tray; "));
  ASSERT_TRUE(desk::tray_choose("quit").ok());
  EXPECT_EQ(framework::model::wait_for_exit(*running, testsupport::deadline()), 0);
}

// While another program holds the store's lock, the tooltip counts every
// copy not yet stored; a quit still ends the program, once the writer has
// made its last attempt, and the log says how many copies were dropped.
TEST_F(Startup, QuitWhileTheStoreIsLockedEndsAndSaysWhatWasDropped) {
  ASSERT_TRUE(start().ok());
  std::optional<db::Connection> other;
  ASSERT_NO_FATAL_FAILURE(lock_store_then_copy(other, {u"one", u"two", u"three"}));
  ASSERT_TRUE(desk::tray_choose("quit").ok());
  EXPECT_EQ(framework::model::wait_for_exit(*running, testsupport::deadline()), 0);
  bool dropped = false;
  for (const auto& line : log.all())
    dropped =
        dropped || line.find("WARN ostrel_lib::writer: 3 clip(s) not stored at exit, dropped") !=
                       std::string::npos;
  EXPECT_TRUE(dropped);
  ASSERT_NO_FATAL_FAILURE(release_store(other));
  EXPECT_TRUE(testsupport::unpinned_texts(data_dir()).empty());
}

// The quit waits for the writer's last attempt, up to its bound: copies
// made while another program held the store are all stored once it lets go
// within the bound, and none is said to be dropped.
TEST_F(Startup, QuitWaitsForTheWritersLastAttemptWithinItsBound) {
  ASSERT_TRUE(start().ok());
  std::optional<db::Connection> other;
  ASSERT_NO_FATAL_FAILURE(lock_store_then_copy(other, {u"one", u"two"}));
  ASSERT_TRUE(desk::tray_choose("quit").ok());
  // The tray goes as the event loop's end is done; the writer's wait comes
  // right after it.
  ASSERT_TRUE(testsupport::eventually([] { return !desk::tray(); }));
  ASSERT_NO_FATAL_FAILURE(release_store(other));
  EXPECT_EQ(framework::model::wait_for_exit(*running, testsupport::deadline()), 0);
  EXPECT_THAT(testsupport::unpinned_texts(data_dir()), ElementsAre("two", "one"));
  EXPECT_THAT(log.all(), testing::Each(testing::Not(HasSubstr("not stored at exit"))));
}

// When the session ends (a sign-out, a restart, a shut-down) the system may
// end the process as soon as the program has handled it: the writer's last
// attempt, and the line that says what it could not store, come before the
// program lets go of the session's end, while its tray is still there.
TEST_F(Startup, TheSessionsEndMakesTheLastAttemptBeforeItIsDone) {
  ASSERT_TRUE(start().ok());
  std::optional<db::Connection> other;
  ASSERT_NO_FATAL_FAILURE(lock_store_then_copy(other, {u"one"}));
  std::mutex mu;
  std::vector<std::pair<std::string, bool>> seen;  // a line, and whether the tray was there
  logging::set_log_observer([&](std::string_view line) {
    const bool tray = desk::tray().has_value();
    std::lock_guard<std::mutex> lock(mu);
    seen.emplace_back(std::string(line), tray);
  });
  ASSERT_TRUE(desk::end_session().ok());
  EXPECT_EQ(framework::model::wait_for_exit(*running, testsupport::deadline()), 0);
  logging::set_log_observer({});
  std::optional<bool> tray_at_the_line;
  for (const auto& [line, tray] : seen) {
    if (line.find("WARN ostrel_lib::writer: 1 clip(s) not stored at exit, dropped") != std::string::npos) {
      tray_at_the_line = tray;
    }
  }
  ASSERT_TRUE(tray_at_the_line.has_value()) << "no line says what was dropped";
  EXPECT_TRUE(*tray_at_the_line) << "said only after the session's end was done";
}

TEST_F(Startup, NoDataDirectoryEndsTheProgram) {
  unsetenv("APPDATA");
  unsetenv("XDG_DATA_HOME");
  unsetenv("HOME");
  auto run = framework::model::start_app(
      [] { return lib::run(shelltest::plain_config(), commands::dispatch_invoke); },
      framework::model::HarnessOptions{});
  ASSERT_FALSE(run.ok());
  EXPECT_THAT(run.error().text, HasSubstr("101"));
  EXPECT_TRUE(log.shell_messages().empty());
}

TEST_F(Startup, SecondLaunchHandsOverAndEnds) {
  ASSERT_TRUE(start().ok());
  desk::set_cursor(300, 200);
  const auto second = clitest::run_process(SHELL_SECOND_LAUNCH_PATH, {appdata.path().string()}, {},
                                           appdata.path().string());
  ASSERT_TRUE(second.started);
  EXPECT_EQ(second.code, 0) << second.err;
  // The first instance shows its main window; the second set up nothing.
  EXPECT_TRUE(testsupport::eventually([] { return desk::window("main")->visible; }));
  EXPECT_EQ(desk::window("main")->position, (framework::PhysicalPosition{316, 216}));
  EXPECT_EQ(second.out, "");
  EXPECT_THAT(log.shell_messages(), testing::SizeIs(2));
}

}  // namespace
