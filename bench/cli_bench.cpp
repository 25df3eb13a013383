// `ostrel-cli list --limit 10000 --json`, without and with "--search", on a
// 100,000-clip store against the floor of the same query, written as one
// sorted SELECT, printed by the sqlite3 shell's JSON mode from the same file;
// and `ostrel-cli get` of a text of 100 MB against the shell's writefile of
// the same value (goal: at most 2), with the peak resident size of each
// over the text's size (goal: at most 3 for ours).
// Both run as whole processes, side by side in every iteration, with their
// output going to the null device. The "ratio" counter is our time over the
// floor's.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_run.h"
#include "db.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const fs::path& store_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / "ostrel-bench-cli-100000";
    fs::remove_all(d);
    fs::create_directories(d);
    auto conn = db::open(d);
    if (!conn) std::abort();
    std::mt19937 rng(7);
    const char* words[] = {"meeting", "notes", "https://example.com/a?b=c", "合同", "invoice",
                           "TODO", "lorem\tipsum", "dolor", "\"quoted\"", "C:\\Users\\me", "50%",
                           "line\r\nbreak", "a_b"};
    sqlite3* h = conn->get();
    sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(h,
                       "INSERT INTO clips (type, text, source_app, source_title, pinned, created_at)"
                       " VALUES (?1, ?2, ?3, 'title', ?4, ?5)",
                       -1, &st, nullptr);
    for (int i = 0; i < 100000; ++i) {
      std::string text;
      int n = 3 + static_cast<int>(rng() % 80);  // some texts run past the 300-character cut
      for (int w = 0; w < n; ++w) text += std::string(words[rng() % 13]) + " ";
      std::string app = "app" + std::to_string(i % 7) + ".exe";
      sqlite3_bind_text(st, 1, i % 10 == 0 ? "rich" : "text", -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 2, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 3, app.data(), static_cast<int>(app.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int(st, 4, i % 500 == 0 ? 1 : 0);
      sqlite3_bind_int64(st, 5, 1700000000000 + i * 1000LL);
      if (sqlite3_step(st) != SQLITE_DONE) std::abort();
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
    // As the desktop program's writer builds it.
    if (!db::ensure_list_index(*conn)) std::abort();
    return d;
  }();
  return dir;
}

using bench::run_quiet;

// Our run and the shell's, side by side in every iteration; "ratio" is our
// time over the shell's.
void side_by_side(benchmark::State& state, const std::vector<std::string>& ours,
                  const std::string& floor_sql) {
  const fs::path& dir = store_dir();
  std::vector<std::string> floor = {"sqlite3", "-json", (dir / "ostrel.db").string(), floor_sql};
  std::vector<std::string> env = {"OSTREL_DATA_DIR=" + dir.string(), "TZ=UTC"};
  double ours_s = 0, floor_s = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    bool floor_ok = run_quiet(floor, {});
    auto t1 = Clock::now();
    bool ours_ok = run_quiet(ours, env);
    auto t2 = Clock::now();
    if (!floor_ok || !ours_ok) {
      state.SkipWithError(!floor_ok ? "sqlite3 shell failed" : "ostrel-cli failed");
      break;
    }
    floor_s += std::chrono::duration<double>(t1 - t0).count();
    ours_s += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
  }
  if (state.iterations() > 0 && floor_s > 0) {
    state.counters["floor_ms"] = floor_s * 1000 / static_cast<double>(state.iterations());
    state.counters["ratio"] = ours_s / floor_s;
  }
}

// The list as it is kept (goal: at most 0.5).
void BM_ListJson(benchmark::State& state) {
  side_by_side(state, {OSTREL_CLI_PATH, "list", "--limit", "10000", "--json"},
               "SELECT id, type, text, source_app, created_at, pinned FROM clips"
               " ORDER BY pinned DESC, id DESC LIMIT 10000");
}

// A search that about 2% of the texts match, so that both sides read every
// text (goal: at most 1.0); and one that most of them match.
void BM_SearchJson(benchmark::State& state) {
  const std::string term = state.range(0) == 0 ? "invoice TODO dolor" : "meeting";
  state.SetLabel(state.range(0) == 0 ? "rare term" : "common term");
  side_by_side(state, {OSTREL_CLI_PATH, "list", "--limit", "10000", "--search", term, "--json"},
               "SELECT id, type, text, source_app, created_at, pinned FROM clips"
               " WHERE text LIKE '%" + term + "%' ESCAPE '\\' AND (NULL IS NULL OR type = NULL)"
               " ORDER BY pinned DESC, id DESC LIMIT 10000");
}

constexpr std::size_t HUGE_BYTES = 100u << 20;

// A store of one text of 100 MB, of words with escapes and non-ASCII.
const fs::path& huge_store_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / "ostrel-bench-cli-huge";
    fs::remove_all(d);
    fs::create_directories(d);
    auto conn = db::open(d);
    if (!conn) std::abort();
    std::string text;
    text.reserve(HUGE_BYTES + 64);
    const char* words[] = {"meeting", "合同", "\"quoted\"", "tab\there", "line\r\nbreak", "😀"};
    std::mt19937 rng(7);
    while (text.size() < HUGE_BYTES) text += std::string(words[rng() % 6]) + " ";
    if (!db::insert_clip(*conn, "text", text, std::nullopt, std::nullopt, std::nullopt,
                         std::nullopt, "a.exe", "t"))
      std::abort();
    if (!db::ensure_list_index(*conn)) std::abort();
    sqlite3_exec(conn->get(), "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    return d;
  }();
  return dir;
}

void BM_GetHugeText(benchmark::State& state) {
  const fs::path& dir = huge_store_dir();
  std::vector<std::string> floor = {"sqlite3", (dir / "ostrel.db").string(),
                                    "SELECT writefile('/dev/null', text) FROM clips WHERE id = 1"};
  std::vector<std::string> ours = {OSTREL_CLI_PATH, "get", "1"};
  std::vector<std::string> env = {"OSTREL_DATA_DIR=" + dir.string(), "TZ=UTC"};
  double ours_s = 0, floor_s = 0;
  long ours_kib = 0, floor_kib = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    long floor_peak = bench::run_measured(floor);
    auto t1 = Clock::now();
    long ours_peak = bench::run_measured(ours, env);
    auto t2 = Clock::now();
    if (floor_peak < 0 || ours_peak < 0) {
      state.SkipWithError(floor_peak < 0 ? "sqlite3 shell failed" : "ostrel-cli failed");
      return;
    }
    floor_kib = std::max(floor_kib, floor_peak);
    ours_kib = std::max(ours_kib, ours_peak);
    floor_s += std::chrono::duration<double>(t1 - t0).count();
    ours_s += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
  }
  if (!bench::report_ratio(state, ours_s, floor_s)) return;
  state.counters["peak_over_size"] = static_cast<double>(ours_kib) * 1024 / HUGE_BYTES;
  state.counters["floor_peak_over_size"] = static_cast<double>(floor_kib) * 1024 / HUGE_BYTES;
}

BENCHMARK(BM_GetHugeText)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ListJson)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SearchJson)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
