// The writer against the bare SQLite floor, and a burst of copies.
//
// BM_WriterThroughput: 10,000 text clips through writer::writer_loop (batches,
// settings, de-duplication, inserts, pruning by the default count) against
// the same 10,000 inserts by one prepared statement, reset and rebound for
// each row, on the same kind of fresh store in the same iteration. "ratio"
// is our time over the floor's (goal: at most 1.5).
//
// BM_Burst: 1,000 distinct clips arrive one per millisecond within a second
// while the writer thread runs; "lost" counts the clips not stored (goal 0)
// and "drain_ms" the time from the last arrival until all were stored.
//
// BM_BurstCopied (model build): the same burst as copies by another program
// on the model desktop, through the capture's listener and reader into the
// writer, as the program runs; "not_captured" counts the copies that never
// reached the writer, "lost" those missing from the store.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "db.h"
#include "writer.h"

#if defined(OSTREL_PLATFORM_MODEL)
#include "sys/model/control.h"
#endif

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path fresh_dir(const std::string& name) {
  fs::path dir = fs::temp_directory_path() / ("ostrel-bench-writer-" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::vector<capture::ClipPayload> text_clips(int n) {
  std::vector<capture::ClipPayload> clips(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto& c = clips[static_cast<std::size_t>(i)];
    c.kind = "text";
    c.content = "clip number " + std::to_string(i) + " with some ordinary words in it";
    c.source_app = "notepad.exe";
    c.source_title = "notes.txt - Notepad";
  }
  return clips;
}

void floor_inserts(const fs::path& dir, const std::vector<capture::ClipPayload>& clips) {
  auto conn = db::open(dir);
  if (!conn) std::abort();
  sqlite3* h = conn->get();
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h,
                         "INSERT INTO clips (type, text, html, image_path, thumb_path, file_paths, "
                         "source_app, source_title, pinned, created_at)\n"
                         "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 0, ?9)",
                         -1, &st, nullptr) != SQLITE_OK)
    std::abort();
  for (const auto& c : clips) {
    sqlite3_bind_text(st, 1, c.kind.data(), static_cast<int>(c.kind.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 2, c.content.data(), static_cast<int>(c.content.size()), SQLITE_STATIC);
    for (int i = 3; i <= 6; ++i) sqlite3_bind_null(st, i);
    sqlite3_bind_text(st, 7, c.source_app.data(), static_cast<int>(c.source_app.size()),
                      SQLITE_STATIC);
    sqlite3_bind_text(st, 8, c.source_title.data(), static_cast<int>(c.source_title.size()),
                      SQLITE_STATIC);
    sqlite3_bind_int64(st, 9, db::now_ms());
    if (sqlite3_step(st) != SQLITE_DONE) std::abort();
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
}

void writer_inserts(const fs::path& dir, std::vector<capture::ClipPayload> clips) {
  auto [tx, rx] = util::make_channel<capture::ClipPayload>();
  for (auto& c : clips) tx.try_send(std::move(c));
  tx.reset();
  writer::writer_loop(std::move(rx), dir);
}

void BM_WriterThroughput(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto clips = text_clips(n);
  double ours_s = 0, floor_s = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::path floor_dir = fresh_dir("floor");
    fs::path ours_dir = fresh_dir("ours");
    auto copy = clips;
    state.ResumeTiming();
    // Alternate which runs first, so that neither profits from the other's
    // warm caches or pays for its pending disk writes.
    double floor_t = 0, ours_t = 0;
    auto timed = [](auto&& run) {
      auto t0 = Clock::now();
      run();
      return std::chrono::duration<double>(Clock::now() - t0).count();
    };
    if (++round % 2) {
      floor_t = timed([&] { floor_inserts(floor_dir, clips); });
      ours_t = timed([&] { writer_inserts(ours_dir, std::move(copy)); });
    } else {
      ours_t = timed([&] { writer_inserts(ours_dir, std::move(copy)); });
      floor_t = timed([&] { floor_inserts(floor_dir, clips); });
    }
    floor_s += floor_t;
    ours_s += ours_t;
    state.SetIterationTime(ours_t);
  }
  state.counters["floor_ms"] = floor_s * 1000 / static_cast<double>(state.iterations());
  state.counters["ratio"] = ours_s / floor_s;
}

void BM_Burst(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  double lost = 0, drain_ms = 0;
  for (auto _ : state) {
    fs::path dir = fresh_dir("burst");
    {
      auto conn = db::open(dir);
      if (!conn || !db::set_setting(*conn, "max_clips", std::to_string(n * 2))) std::abort();
    }
    auto [tx, rx] = util::make_channel<capture::ClipPayload>();
    std::thread writer_thread(writer::writer_loop, std::move(rx), dir);
    auto clips = text_clips(n);
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(1000 * i));
      tx.try_send(std::move(clips[static_cast<std::size_t>(i)]));
    }
    const auto last = Clock::now();
    tx.reset();
    writer_thread.join();
    drain_ms += std::chrono::duration<double, std::milli>(Clock::now() - last).count();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    auto conn = db::open(dir);
    auto count = conn ? db::count_clips(*conn) : util::Result<std::int64_t>(util::Error{"open"});
    lost += static_cast<double>(n - (count ? *count : 0));
  }
  state.counters["lost"] = lost;
  state.counters["drain_ms"] = drain_ms / static_cast<double>(state.iterations());
  if (lost > 0) state.SkipWithError("clips were lost");
}

#if defined(OSTREL_PLATFORM_MODEL)
// The capture runs once per process, so this burst runs once.
void BM_BurstCopied(benchmark::State& state) {
  namespace ctl = sys::model::control;
  const int n = static_cast<int>(state.range(0));
  double lost = 0, not_captured = 0, drain_ms = 0;
  for (auto _ : state) {
    fs::path dir = fresh_dir("burst-copied");
    {
      auto conn = db::open(dir);
      if (!conn || !db::set_setting(*conn, "max_clips", std::to_string(n * 2))) std::abort();
    }
    ctl::reset();
    ctl::set_foreground(ctl::add_window(ctl::add_process(u"C:\\Apps\\Editor.exe"), u"Editor"));
    // A counting relay between the capture and the writer tells clips that
    // the capture never delivered from clips the writer failed to store.
    auto [relay_tx, relay_rx] = util::make_channel<capture::ClipPayload>();
    // Distinct texts: a copy replaced before the reader got to it arrives as
    // its successor twice, and the writer rightly keeps one.
    // Static: the relay, like the capture, outlives this function.
    static std::mutex seen_mu;
    static std::set<std::string> seen;
    std::thread([from = capture::start(), to = std::move(relay_tx)]() mutable {
      while (auto clip = from.recv()) {
        {
          std::lock_guard<std::mutex> lock(seen_mu);
          seen.insert(clip->content);
        }
        to.try_send(std::move(*clip));
      }
    }).detach();
    writer::start(std::move(relay_rx), dir);
    if (!ctl::wait_for_listeners(1, std::chrono::seconds(10))) std::abort();
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(1000 * i));
      std::string text = "copied clip " + std::to_string(i);
      ctl::copy_text(std::u16string(text.begin(), text.end()));
    }
    const auto last = Clock::now();
    auto conn = db::open(dir);
    if (!conn) std::abort();
    std::int64_t stored = 0;
    while (Clock::now() - last < std::chrono::seconds(10)) {
      auto count = db::count_clips(*conn);
      if (count) stored = *count;
      if (stored >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    drain_ms += std::chrono::duration<double, std::milli>(Clock::now() - last).count();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    lost += static_cast<double>(n - stored);
    {
      std::lock_guard<std::mutex> lock(seen_mu);
      not_captured += static_cast<double>(n - static_cast<int>(seen.size()));
    }
  }
  state.counters["lost"] = lost;
  state.counters["not_captured"] = not_captured;
  state.counters["drain_ms"] = drain_ms / static_cast<double>(state.iterations());
  // Copies the capture did not deliver are the capture's to answer for;
  // every clip that reached the writer must be stored.
  if (lost > not_captured) state.SkipWithError("the writer lost clips");
}
BENCHMARK(BM_BurstCopied)->Arg(1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
#endif

BENCHMARK(BM_WriterThroughput)->Arg(10000)->Iterations(4)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Burst)->Arg(1000)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
