// The shell on the model desktop: an application of the framework with the
// shell's handlers, a plain configuration of the two windows, and a data
// directory of its own; the test plays the user and the other programs.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db.h"
#include "framework/framework.h"
#include "framework/model/control.h"
#include "framework/model/harness.h"
#include "test_support.h"

namespace shelltest {

namespace desk = framework::model::control;

// The two windows as the built-in configuration has them, without pages.
framework::Config plain_config();

// The shell's handlers; `setup` is the test's own (by default the tray,
// rebuild_tray and the hotkeys, without the capture threads, which run for
// the rest of a process once started).
framework::Builder shell_builder(std::function<util::Status(framework::AppHandle)> setup = {});

// Every line the log admits while it lives (the pipeline need not be
// installed).
struct LogLines {
  LogLines();
  ~LogLines();
  std::vector<std::string> all();
  // The messages of the lines with target "ostrel_lib" (text after ": ").
  std::vector<std::string> shell_messages();
  std::mutex mu;
  std::vector<std::string> lines;
};

struct ShellFixture : testing::Test {
  testsupport::TempDir appdata;
  std::unique_ptr<framework::model::RunningApp> running;
  framework::AppHandle app;

  void SetUp() override;
  void TearDown() override;

  std::filesystem::path data_dir() const { return appdata.path() / "com.ostrel.app"; }
  // Starts the application; fails the test when it does not start.
  void start(framework::Builder builder = shell_builder());
  // Runs `task` on the event loop and waits for it.
  void on_loop(std::function<void()> task);
  void drain();

  void set_setting(const std::string& key, const std::string& value);
  std::optional<std::string> setting(const std::string& key);
  std::int64_t insert_text(const std::string& text, bool pinned = false);

  desk::WindowView window(std::string_view label);
};

framework::Shortcut combo(std::string_view text);

}  // namespace shelltest
