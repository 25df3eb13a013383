// Listing and searching against the bare SQLite floor: the same statements
// stepped, reading each column through the C API without building records.
// The "ratio" counter is our time over the floor's, measured side by side
// in every iteration (goal: at most 1.2). Every 500th clip of the store is
// pinned, as a user pins a few.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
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

BENCHMARK(BM_FetchClips)->Arg(10000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchClips)->Arg(10000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
