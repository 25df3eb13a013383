// The main page's list load through the dispatcher (name match, argument
// extraction, the handler's own store open and close, the compact JSON
// answer) against its floor: db::fetch_clips on an open connection plus the
// JSON writing of the same records. The "ratio" counter is our time over the
// floor's, measured side by side in every iteration (goal: at most 1.2).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "bench_app.h"
#include "bench_store.h"
#include "commands/dispatch.h"
#include "config.h"
#include "db.h"
#include "framework/framework.h"
#include "framework/model/control.h"
#include "framework/model/harness.h"
#include "sys/model/control.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int CLIPS = 100'000;
constexpr std::uint32_t LIMIT = 10'000;

struct Fixture {
  fs::path root;
  fs::path data_dir;
  db::Connection conn;
  std::unique_ptr<framework::model::RunningApp> running;
};

Fixture& store() {
  static Fixture f = [] {
    Fixture f;
    f.root = fs::temp_directory_path() / "ostrel-bench-commands";
    fs::remove_all(f.root);
    f.data_dir = f.root / "com.ostrel.app";
    fs::create_directories(f.data_dir);
    auto conn = db::open(f.data_dir);
    if (!conn) std::abort();
    bench::fill_store(*conn, CLIPS, 7,
                      {"meeting", "notes", "https://example.com/a?b=c", "合同", "invoice", "TODO",
                       "lorem", "ipsum", "\"quoted\"", "tab\there", "line\nbreak"});
    f.conn = std::move(*conn);
    f.running = bench::start_program(f.root);
    return f;
  }();
  return f;
}

std::size_t through_dispatcher(framework::AppHandle app) {
  framework::Invocation invocation;
  invocation.name = "get_clips";
  invocation.window = framework::Window{app, "main"};
  invocation.args = nlohmann::json::parse(R"({"limit":10000})");
  std::size_t bytes = 0;
  invocation.respond = [&](bool ok, std::string json) {
    if (!ok) std::abort();
    bytes = json.size();
  };
  if (!commands::dispatch_invoke(invocation)) std::abort();
  return bytes;
}

std::size_t fetch_and_write(const db::Connection& conn) {
  auto clips = db::fetch_clips(conn, LIMIT);
  if (!clips) std::abort();
  return db::to_compact_json(*clips).size();
}

// Both sides run on the application's event loop, where the framework hands
// the dispatcher its invocations.
void BM_GetClipsThroughTheDispatcher(benchmark::State& state) {
  auto& f = store();
  double ours_s = 0, floor_s = 0;
  framework::model::on_loop(f.running->app, [&] {
    if (through_dispatcher(f.running->app) != fetch_and_write(f.conn)) std::abort();
    for (auto _ : state) {
      auto t0 = Clock::now();
      benchmark::DoNotOptimize(fetch_and_write(f.conn));
      auto t1 = Clock::now();
      benchmark::DoNotOptimize(through_dispatcher(f.running->app));
      auto t2 = Clock::now();
      floor_s += std::chrono::duration<double>(t1 - t0).count();
      ours_s += std::chrono::duration<double>(t2 - t1).count();
      state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
    }
  });
  state.counters["floor_ms"] = floor_s * 1000 / static_cast<double>(state.iterations());
  state.counters["ratio"] = ours_s / floor_s;
}

BENCHMARK(BM_GetClipsThroughTheDispatcher)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
