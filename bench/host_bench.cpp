// The loopback host by raw HTTP, in one run: an invocation round trip (the
// checks, the hand-over to the event loop, a trivial handler and the answer)
// against a bare fetch of a static asset (the bridge module, decoded anew)
// from the same server, each on a connection of its own. "ratio"
// is the invocation's time over the asset's (goal: at most 1.5); the
// invocation's own time per iteration is the benchmark's time (goal: under
// 2 ms at the median). bench/host_roundtrip.mjs measures the same from a
// page in Chromium.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <regex>

#include "config.h"
#include "framework/framework.h"
#include "framework/model/control.h"
#include "framework/model/harness.h"
#include "sys/model/control.h"

namespace {

using Clock = std::chrono::steady_clock;

void BM_InvocationAgainstAsset(benchmark::State& state) {
  sys::model::control::reset();
  framework::model::control::reset();
  const auto dir = std::filesystem::temp_directory_path() / ("ostrel-host-bench-" + std::to_string(::getpid()));
  framework::Builder b;
  b.invoke_handler = [](framework::Invocation& inv) {
    if (inv.name != "ping") return false;
    framework::resolve(inv, "null");
    return true;
  };
  auto run = framework::model::start_app(std::move(b), app::config(), {dir});
  if (!run) {
    state.SkipWithError(run.error().text.c_str());
    return;
  }
  const std::string attach = (*run)->startup_line["windows"]["main"];
  std::smatch m;
  std::regex_search(attach, m, std::regex(R"(127\.0\.0\.1:(\d+)(/.*))"));
  const int port = std::stoi(m[1]);
  httplib::Client client("127.0.0.1", port);
  auto attached = client.Get(m[2].str().c_str());
  const std::string cookie = attached->get_header_value("Set-Cookie").substr(0, attached->get_header_value("Set-Cookie").find(';'));
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  auto page = client.Get("/index.html");
  std::smatch bridge;
  std::regex_search(page->body, bridge, std::regex(R"re(href="(/assets/window-[^"]+\.js)")re"));
  const std::string asset = bridge[1];
  const httplib::Headers headers{{"Origin", origin}, {"Sec-Fetch-Site", "same-origin"}, {"Cookie", cookie}};

  Clock::duration invoke_time{}, asset_time{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = client.Post("/ipc/ping", headers, "{}", "application/json");
    auto t1 = Clock::now();
    auto a = client.Get(asset.c_str());
    auto t2 = Clock::now();
    if (!r || r->status != 200 || !a || a->status != 200) {
      state.SkipWithError("a request failed");
      break;
    }
    invoke_time += t1 - t0;
    asset_time += t2 - t1;
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.counters["ratio"] = double(invoke_time.count()) / double(std::max<Clock::rep>(1, asset_time.count()));
  state.counters["asset_us"] =
      std::chrono::duration<double, std::micro>(asset_time).count() / double(std::max<std::int64_t>(1, state.iterations()));
  framework::model::stop_app(**run);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_InvocationAgainstAsset)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(5000)
    ->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
