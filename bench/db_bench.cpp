// Listing and searching against the bare SQLite floor: the same statements
// stepped, reading each column through the C API without building records.
// The "ratio" counter is our time over the floor's, measured side by side
// in every iteration (goal: at most 1.2). Every 500th clip of the store is
// pinned, as a user pins a few.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "bench_run.h"
#include "bench_store.h"
#include "db.h"

namespace {

namespace fs = std::filesystem;

struct Fixture {
  fs::path dir;
  db::Connection conn;
};

// One store per size, built once per process.
Fixture& store(int clips) {
  static std::map<int, Fixture> stores;
  auto it = stores.find(clips);
  if (it != stores.end()) return it->second;
  fs::path dir = fs::temp_directory_path() / ("ostrel-bench-db-" + std::to_string(clips));
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto conn = db::open(dir);
  if (!conn) std::abort();
  bench::fill_store(*conn, clips, 42,
                     {"meeting", "notes", "https://example.com/a?b=c", "合同", "invoice", "TODO",
                      "lorem", "ipsum", "dolor", "sit", "amet", "50%", "a_b"});
  return stores.emplace(clips, Fixture{dir, std::move(*conn)}).first->second;
}

// The floor: the statements of the list read, stepped by the store's own
// walk, each column read through the C API without building a record.
std::size_t floor_query(const db::Connection& conn, const std::optional<db::ClipSearch>& search,
                        std::uint32_t limit) {
  std::size_t touched = 0;
  auto walked = db::for_each_list_row(conn, search, limit, [&](sqlite3_stmt* st) {
    touched += static_cast<std::size_t>(sqlite3_column_int64(st, 0));
    for (int c : {1, 2, 3}) {
      benchmark::DoNotOptimize(sqlite3_column_text(st, c));
      touched += static_cast<std::size_t>(sqlite3_column_bytes(st, c));
    }
    touched += static_cast<std::size_t>(sqlite3_column_int64(st, 4) + sqlite3_column_int64(st, 5));
    return util::ok_status();
  });
  if (!walked) std::abort();
  return touched;
}

using bench::side_by_side;

void BM_FetchClips(benchmark::State& state) {
  auto& f = store(static_cast<int>(state.range(0)));
  side_by_side(
      state, [&] { return db::fetch_clips(f.conn, 10000)->size(); },
      [&] { return floor_query(f.conn, std::nullopt, 10000); });
}

void BM_SearchClips(benchmark::State& state) {
  auto& f = store(static_cast<int>(state.range(0)));
  side_by_side(
      state, [&] { return db::search_clips(f.conn, "meeting notes", std::nullopt, 10000)->size(); },
      [&] { return floor_query(f.conn, db::ClipSearch{"meeting notes", std::nullopt}, 10000); });
}

// A command's read of a store of a version before the list's index, while
// another program holds the store's write lock: its own open, the count and
// the close, against the same open, count and close through the bare C API
// (goal: at most 1.5; an open that tries to build the index waits out the
// busy timeout instead).
void BM_OpenAndCountWithoutTheIndexWhileLocked(benchmark::State& state) {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / "ostrel-bench-db-no-index";
    fs::remove_all(d);
    fs::create_directories(d);
    auto conn = db::open(d);
    if (!conn) std::abort();
    bench::fill_store(*conn, 10000, 42, {"meeting", "notes", "合同", "lorem", "ipsum"});
    sqlite3_exec(conn->get(), "DROP INDEX clips_list", nullptr, nullptr, nullptr);
    return d;
  }();
  auto holder = db::open(dir);
  if (!holder ||
      sqlite3_exec(holder->get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK)
    std::abort();
  const std::string file = (dir / "ostrel.db").string();
  side_by_side(
      state,
      [&] {
        auto conn = db::open(dir);
        if (!conn) std::abort();
        return *db::count_clips(*conn);
      },
      [&] {
        sqlite3* raw = nullptr;
        sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
        std::int64_t n = 0;
        sqlite3_exec(
            raw, "SELECT COUNT(*) FROM clips",
            [](void* out, int, char** values, char**) {
              *static_cast<std::int64_t*>(out) = std::atoll(values[0]);
              return 0;
            },
            &n, nullptr);
        sqlite3_close_v2(raw);
        return n;
      });
  sqlite3_exec(holder->get(), "COMMIT", nullptr, nullptr, nullptr);
}

BENCHMARK(BM_OpenAndCountWithoutTheIndexWhileLocked)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FetchClips)->Arg(10000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchClips)->Arg(10000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
