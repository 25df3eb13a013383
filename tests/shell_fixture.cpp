/*
 * Builds the shell on the model desktop for each test. plain_config and shell_builder supply the
 * application and its handlers, and ShellFixture starts them through the model harness with
 * appdata as the data root. The database helpers open the database in data_dir directly to seed or
 * read settings and clips. SetUp resets the model's system and desktop state and empties the data
 * folder before a test; TearDown stops the running application and clears the shell's
 * notice-window state after it. LogLines gathers log lines through an observer for as long as it
 * lives.
 */
#include "shell_fixture.h"

#include "commands/dispatch.h"
#include "lib/shell.h"
#include "logging/logging.h"
#include "sys/model/control.h"

namespace shelltest {

framework::Config plain_config() {
  framework::Config config;
  config.product_name = "Ostrel";
  config.version = "0.2.0";
  config.identifier = "com.ostrel.app";
  framework::WindowConfig main;
  main.label = "main";
  main.page = "index.html";
  main.title = "Ostrel";
  main.inner_size = {800, 640};
  main.min_inner_size = framework::LogicalSize{640, 400};
  framework::WindowConfig quick;
  quick.label = "quick-list";
  quick.page = "quick-list.html";
  quick.title = "quick";
  quick.inner_size = {420, 270};
  config.windows = {main, quick};
  config.local_file_scope = "$APPDATA/**";
  return config;
}

// A setup passed in replaces the default one. The default fails the start only when the tray
// cannot be made; the results of rebuild_tray and register_hotkeys are dropped.
framework::Builder shell_builder(std::function<util::Status(framework::AppHandle)> setup) {
  framework::Builder b;
  b.on_second_instance = lib::on_second_instance;
  b.global_shortcuts = true;
  b.invoke_handler = commands::dispatch_invoke;
  b.on_window_event = lib::on_window_event;
  b.on_foreground = lib::on_foreground;
  if (setup) {
    b.setup = std::move(setup);
  } else {
    b.setup = [](framework::AppHandle app) -> util::Status {
      if (auto tray = lib::create_tray(app); !tray) return tray;
      (void)lib::rebuild_tray(app);
      (void)lib::register_hotkeys(app);
      return util::ok_status();
    };
  }
  return b;
}

// Each line is appended under mu, the lock that all() also takes to copy the list. The destructor
// unhooks the observer, because the lambda holds this.
LogLines::LogLines() {
  logging::set_log_observer([this](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
}

LogLines::~LogLines() { logging::set_log_observer({}); }

std::vector<std::string> LogLines::all() {
  std::lock_guard lock(mu);
  return lines;
}

// Keeps the text after the first " ostrel_lib: " of each line and drops one trailing newline, so
// "... ostrel_lib: tray ready\n" gives "tray ready". Lines without the marker are skipped.
std::vector<std::string> LogLines::shell_messages() {
  std::vector<std::string> out;
  const std::string marker = " ostrel_lib: ";
  for (const std::string& line : all()) {
    const auto at = line.find(marker);
    if (at == std::string::npos) continue;
    std::string message = line.substr(at + marker.size());
    if (!message.empty() && message.back() == '\n') message.pop_back();
    out.push_back(std::move(message));
  }
  return out;
}

void ShellFixture::SetUp() {
  sys::model::control::reset();
  desk::reset();
  // Cases that start afresh within one test share the folder: empty it.
  std::filesystem::remove_all(data_dir());
  std::filesystem::create_directories(data_dir());
}

// The application is stopped before its handle is dropped. NOTICE_WINDOWS is a global, so it is
// reset here to keep it from reaching the next test.
void ShellFixture::TearDown() {
  if (running) framework::model::stop_app(*running);
  running.reset();
  lib::NOTICE_WINDOWS = lib::NoticeWindows{};
}

// data_dir joins appdata's path with the same identifier that plain_config sets. A failed start
// fails the test here and leaves running and app unset.
void ShellFixture::start(framework::Builder builder) {
  auto run = framework::model::start_app(std::move(builder), plain_config(),
                                         framework::model::HarnessOptions{appdata.path(), false});
  ASSERT_TRUE(run.ok()) << run.error().text;
  running = std::move(*run);
  app = running->app;
}

void ShellFixture::on_loop(std::function<void()> task) {
  ASSERT_TRUE(framework::model::on_loop(app, std::move(task)));
}

void ShellFixture::drain() { framework::model::drain(app); }

// Each helper opens its own connection to data_dir's database. A failure fails the test, except in
// setting, which returns nullopt; insert_text then returns 0.
void ShellFixture::set_setting(const std::string& key, const std::string& value) {
  auto conn = db::open(data_dir());
  ASSERT_TRUE(conn.ok()) << conn.error().text;
  ASSERT_TRUE(db::set_setting(*conn, key, value).ok());
}

std::optional<std::string> ShellFixture::setting(const std::string& key) {
  auto conn = db::open(data_dir());
  if (!conn) return std::nullopt;
  return db::get_setting_str(*conn, key);
}

std::int64_t ShellFixture::insert_text(const std::string& text, bool pinned) {
  auto conn = db::open(data_dir());
  EXPECT_TRUE(conn.ok());
  if (!conn) return 0;
  auto id = db::insert_clip(*conn, "text", text, std::nullopt, std::nullopt, std::nullopt,
                            std::nullopt, "Editor.exe", "notes");
  EXPECT_TRUE(id.ok());
  if (!id) return 0;
  if (pinned) {
    EXPECT_TRUE(db::set_pinned(*conn, *id, true).ok());
  }
  return *id;
}

desk::WindowView ShellFixture::window(std::string_view label) {
  auto view = desk::window(label);
  EXPECT_TRUE(view.has_value()) << label;
  return view.value_or(desk::WindowView{});
}

framework::Shortcut combo(std::string_view text) {
  auto parsed = lib::parse_hotkey(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(framework::Shortcut{});
}

}  // namespace shelltest
