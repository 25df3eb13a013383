// The command suites' desktop: an application of the framework on the model
// desktop (built-in configuration, dispatch_invoke as its invocation
// handler, the tray of the shell, no capture) whose data directory is a
// fresh folder, a store connection of the test's own beside it, and
// invocations handed to dispatch_invoke on the event loop as the host hands
// them over. Model build only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "db.h"
#include "framework/framework.h"
#include "framework/model/harness.h"
#include "test_support.h"

namespace cmdtest {

// What the page's call received.
struct Reply {
  bool handled = false;   // dispatch_invoke's answer
  bool answered = false;  // the responder ran (exactly once)
  bool ok = false;        // fulfilled (true) or rejected
  std::string json;       // the answer's JSON text as the page receives it
};

// A JSON string literal of `text`, as a rejection carries it.
std::string json_string(std::string_view text);

struct DesktopOptions {
  // The roaming application-data folder below the temporary root ("": the
  // root itself), and whether the data directory in it is created.
  std::string appdata_name;
  bool create_data_dir = true;
};

struct Desktop {
  // Resets the model machine and desktop, then starts the application.
  explicit Desktop(DesktopOptions options = {});
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  framework::AppHandle app() const { return handle; }

  // Runs `task` on the event loop and waits for it.
  void loop(const std::function<void()>& task);

  // One invocation from the window `label` with `args_json` as the body of
  // named arguments (parsed as the host parses it), or raw bytes.
  Reply invoke(std::string_view name, std::string_view args_json = "{}",
               std::string_view label = "main");
  Reply invoke_raw(std::string_view name, std::string bytes);

  // Fixtures through the test's own connection (created_at set as given).
  void exec(const std::string& sql);
  std::int64_t add_text(const std::string& text, std::int64_t created_at,
                        const std::string& app = "a.exe");
  // An image clip naming "<name>.png" and "<name>_thumb.png" in "images".
  std::int64_t add_image(const std::string& name, std::int64_t created_at);

  testsupport::TempDir root;
  std::filesystem::path appdata;   // the roaming application-data folder
  std::filesystem::path data_dir;  // appdata/com.ostrel.app
  db::Connection conn;             // open when the data directory exists
  std::unique_ptr<framework::model::RunningApp> running;
  framework::AppHandle handle;
};

}  // namespace cmdtest
