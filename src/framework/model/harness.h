// Running an application of the framework inside a test, in the model
// build: it runs on a thread of its own (its event-loop thread) with its
// data directory in a folder the test chooses, and the test acts on its
// event loop, drains what is queued there, and plays the user through
// control.h.
//
//   testsupport::TempDir dir;
//   auto run = framework::model::start_app(builder, app::config(), {dir.path()});
//   ASSERT_TRUE(run.ok()) << run.error().text;
//   framework::AppHandle app = (*run)->app;
//   framework::model::on_loop(app, [&] { lib::show_window_at_cursor(app); });
//   framework::model::control::focus_other("notepad.exe", "Untitled");
//   framework::model::drain(app);   // the focus-lost handler has run
//   EXPECT_EQ(framework::model::stop_app(**run), 0);
//
// Or the whole program:
//   start_app([] { return lib::run(app::config(), commands::dispatch_invoke); }, {dir.path()}).
// One application at a time per process; reset sys/model and the model
// desktop (control::reset) before starting one, never while one runs.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "framework/framework.h"
#include "util/result.h"

namespace framework::model {

struct HarnessOptions {
  // The model's roaming application-data folder: the data directory is
  // appdata/<identifier>. Empty: the environment decides (see control.h).
  std::filesystem::path appdata;
  // The model clock in real time (as the programs run it), else virtual.
  bool real_time = false;
};

struct RunOutcome;

struct RunningApp {
  AppHandle app;
  nlohmann::json startup_line;  // the start-up line's object
  std::thread thread;
  std::shared_ptr<RunOutcome> outcome;
  ~RunningApp();  // stops the application if it still runs
};

// Runs `program` (which builds and runs an application, like lib::run, and
// returns the exit code) on a thread of its own and returns once the
// application's setup has run. An error when the program ends first (with
// its error or exit code) or is not ready within 20 s.
util::Result<std::unique_ptr<RunningApp>> start_app(std::function<int()> program,
                                                    HarnessOptions options);
// The same for framework::run(builder, config); a run error ends it with
// code 101 and the error's text.
util::Result<std::unique_ptr<RunningApp>> start_app(Builder builder, Config config,
                                                    HarnessOptions options);

// Runs `task` on the application's event-loop thread and waits for it.
// False when the loop has ended, or when it has not begun the task within
// 30 s (a stuck loop; the task then never runs). Not from the loop thread.
bool on_loop(AppHandle app, std::function<void()> task);

// Waits until every task queued on the event loop (the user's actions, the
// window events, the invocations) has run, and those they queued in turn.
void drain(AppHandle app);

// Asks the application to exit with code 0 (unless it has ended already)
// and returns its exit code once its thread has ended.
int stop_app(RunningApp& running);

// Waits for the application to end by itself (the tray's quit); its exit
// code, or nullopt on timeout.
std::optional<int> wait_for_exit(RunningApp& running, std::chrono::milliseconds timeout);

}  // namespace framework::model
