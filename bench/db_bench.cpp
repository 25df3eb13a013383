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
#include <utility>

#include "bench_run.h"
#include "bench_store.h"
#include "db.h"

namespace {

namespace fs = std::filesystem;

struct Fixture {
  fs::path dir;
  db::Connection conn;
};

// How a store of the benchmarks is made beyond its clips.
enum class Shape {
  Indexed,     // every 500th clip pinned, the list index built, as the writer builds it
  FewPinned,   // the same with three clips pinned, spread over the history
  NoIndex,     // as a store of a version before the list index while the writer builds it
               // (the pinned rows' small index, built first, is there), or after a failed build
};

// One store per size and shape, built once per process.
Fixture& store(int clips, Shape shape = Shape::Indexed) {
  static std::map<std::pair<int, Shape>, Fixture> stores;
  auto it = stores.find({clips, shape});
  if (it != stores.end()) return it->second;
  fs::path dir = fs::temp_directory_path() /
                 ("ostrel-bench-db-" + std::to_string(clips) + "-" +
                  std::to_string(static_cast<int>(shape)));
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto conn = db::open(dir);
  if (!conn) std::abort();
  bench::fill_store(*conn, clips, 42,
                     {"meeting", "notes", "https://example.com/a?b=c", "合同", "invoice", "TODO",
                      "lorem", "ipsum", "dolor", "sit", "amet", "50%", "a_b"});
  std::string sql;
  if (shape == Shape::NoIndex) sql = "DROP INDEX clips_list";
  if (shape == Shape::FewPinned) {
    sql = "UPDATE clips SET pinned = id IN (" + std::to_string(clips / 4) + ", " +
          std::to_string(clips / 2) + ", " + std::to_string(clips * 3 / 4) + ")";
  }
  if (!sql.empty() && sqlite3_exec(conn->get(), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    std::abort();
  return stores.emplace(std::make_pair(clips, shape), Fixture{dir, std::move(*conn)})
      .first->second;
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

// The first rows of the list (first argument: the first one, or the
// fourteen the page shows first) in a history of 10,000 and of 100,000
// clips (second), three of them pinned, against the same read of a history
// of 20 clips with three pinned in the same run (goal: 1.0 at any size; the
// pinned clips are found in the list index without a pass over it).
void BM_FirstRowsAgainstAShortHistory(benchmark::State& state) {
  const auto limit = static_cast<std::uint32_t>(state.range(0));
  auto& ours = store(static_cast<int>(state.range(1)), Shape::FewPinned);
  auto& floor = store(20, Shape::FewPinned);
  side_by_side(
      state, [&] { return db::fetch_clips(ours.conn, limit)->size(); },
      [&] { return db::fetch_clips(floor.conn, limit)->size(); });
}

// The same first rows of a store without the list index (a store of a
// version before it, while the writer builds it, or after a failed build),
// against the bare read of as many newest rows by their ids in the same
// run. The pinned rows' small index, which the writer builds first, finds
// them without reading every row, so the ratio stays flat as the store
// grows.
void BM_FirstRowsWithoutTheIndex(benchmark::State& state) {
  const auto limit = static_cast<std::uint32_t>(state.range(0));
  auto& f = store(static_cast<int>(state.range(1)), Shape::NoIndex);
  sqlite3* h = f.conn.get();
  sqlite3_stmt* newest = nullptr;
  if (sqlite3_prepare_v2(h,
                         "SELECT id, type, text, source_app, created_at, pinned FROM clips "
                         "ORDER BY id DESC LIMIT ?1",
                         -1, &newest, nullptr) != SQLITE_OK)
    std::abort();
  side_by_side(
      state, [&] { return db::fetch_clips(f.conn, limit)->size(); },
      [&] {
        std::size_t touched = 0;
        sqlite3_reset(newest);
        sqlite3_bind_int64(newest, 1, limit);
        while (sqlite3_step(newest) == SQLITE_ROW) {
          for (int c : {1, 2, 3}) {
            benchmark::DoNotOptimize(sqlite3_column_text(newest, c));
            touched += static_cast<std::size_t>(sqlite3_column_bytes(newest, c));
          }
          touched += static_cast<std::size_t>(sqlite3_column_int64(newest, 0));
        }
        return touched;
      });
  sqlite3_finalize(newest);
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
BENCHMARK(BM_FirstRowsAgainstAShortHistory)
    ->ArgsProduct({{1, 14}, {10000, 100000}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FirstRowsWithoutTheIndex)
    ->ArgsProduct({{1, 14}, {1000, 10000, 100000}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FetchClips)->Arg(10000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchClips)->Arg(10000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
