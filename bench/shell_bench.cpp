// The shell on the model desktop, with the built-in configuration.
//
// BM_EvokeToShown: from the press of the evoke hotkey to the main window
// shown (the press and its release delivered through the event loop, the
// remembered position read from the store, the window placed, the paste
// target noted, shown and focused), against the floor of the bare framework
// show call reached through the same event loop. Counters "median_us",
// "floor_us" and "ratio" (goal: at most 1.5, and under 1000 us), and
// "store_us", the median of the one store open and read of "window_pos"
// that every showing makes, measured in the same iterations, with
// "ratio_to_floor_and_store", our median over floor plus store.
//
// BM_StartupToTrayReady: from lib::run to the "tray ready, hotkey
// registered, monitor started" line on an empty data directory, once (the
// capture's threads stay for the rest of the process), beside the median of
// db::open creating a store in an empty folder ("db_open_us").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include "commands/dispatch.h"
#include "config.h"
#include "db.h"
#include "framework/model/control.h"
#include "framework/model/harness.h"
#include "lib/shell.h"
#include "logging/logging.h"
#include "sys/model/control.h"

namespace {

namespace desk = framework::model::control;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::filesystem::path fresh_dir(const std::string& name) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("ostrel-shell-bench-" + name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

double us_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

void BM_EvokeToShown(benchmark::State& state) {
  sys::model::control::reset();
  desk::reset();
  const auto appdata = fresh_dir("evoke");
  framework::Builder builder;
  builder.global_shortcuts = true;
  builder.invoke_handler = commands::dispatch_invoke;
  builder.on_window_event = lib::on_window_event;
  builder.setup = [](framework::AppHandle app) { return lib::register_hotkeys(app); };
  auto run = framework::model::start_app(std::move(builder), app::config(),
                                         framework::model::HarnessOptions{appdata, false});
  if (!run) {
    state.SkipWithError(run.error().text.c_str());
    return;
  }
  const framework::AppHandle app = (*run)->app;
  std::filesystem::create_directories(appdata / "com.ostrel.app");
  const auto evoke = *lib::parse_hotkey("Ctrl+Backquote");
  const auto main = *framework::get_window(app, "main");
  auto hide_main = [&] {
    framework::model::on_loop(app, [&] { (void)framework::hide(main); });
    framework::model::drain(app);
  };
  desk::focus_other("Editor.exe", "notes.txt");

  std::vector<double> ours, floor, store;
  const auto data_dir = appdata / "com.ostrel.app";
  for (auto _ : state) {
    auto s0 = Clock::now();
    {
      auto conn = db::open(data_dir);
      if (!conn) std::abort();
      benchmark::DoNotOptimize(db::get_setting_str(*conn, "window_pos"));
    }
    store.push_back(us_between(s0, Clock::now()));

    hide_main();
    auto t0 = Clock::now();
    if (!desk::press_hotkey(evoke)) std::abort();
    auto t1 = Clock::now();
    if (!desk::window("main")->visible) std::abort();

    hide_main();
    auto t2 = Clock::now();
    framework::model::on_loop(app, [&] { (void)framework::show(main); });
    auto t3 = Clock::now();

    ours.push_back(us_between(t0, t1));
    floor.push_back(us_between(t2, t3));
    state.SetIterationTime(ours.back() / 1e6);
  }
  framework::model::stop_app(**run);
  std::filesystem::remove_all(appdata);
  const double m = median(ours), f = median(floor), st = median(store);
  state.counters["median_us"] = m;
  state.counters["floor_us"] = f;
  state.counters["ratio"] = f > 0 ? m / f : 0;
  state.counters["store_us"] = st;
  state.counters["ratio_to_floor_and_store"] = f + st > 0 ? m / (f + st) : 0;
}
BENCHMARK(BM_EvokeToShown)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_StartupToTrayReady(benchmark::State& state) {
  std::vector<double> opens;
  for (int i = 0; i < 50; ++i) {
    const auto dir = fresh_dir("open");
    auto t0 = Clock::now();
    auto conn = db::open(dir);
    auto t1 = Clock::now();
    if (!conn) std::abort();
    conn->reset();
    opens.push_back(us_between(t0, t1));
    std::filesystem::remove_all(dir);
  }

  sys::model::control::reset();
  desk::reset();
  const auto appdata = fresh_dir("startup");
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  Clock::time_point ready_at;
  logging::set_log_observer([&](std::string_view line) {
    if (line.find("tray ready, hotkey registered, monitor started") == std::string_view::npos) return;
    std::lock_guard lock(mu);
    ready_at = Clock::now();
    ready = true;
    cv.notify_all();
  });
  double startup_us = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto run = framework::model::start_app(
        [] { return lib::run(app::config(), commands::dispatch_invoke); },
        framework::model::HarnessOptions{appdata, false});
    if (!run) {
      state.SkipWithError(run.error().text.c_str());
      break;
    }
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ready; });
    startup_us = us_between(t0, ready_at);
    state.SetIterationTime(startup_us / 1e6);
    lock.unlock();
    framework::model::stop_app(**run);
  }
  logging::set_log_observer({});
  std::filesystem::remove_all(appdata);
  state.counters["startup_us"] = startup_us;
  state.counters["db_open_us"] = median(opens);
  state.counters["ratio"] = median(opens) > 0 ? startup_us / median(opens) : 0;
}
// Once: the capture's threads run for the rest of the process.
BENCHMARK(BM_StartupToTrayReady)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
