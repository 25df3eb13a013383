// The main page's reads of the history through the dispatcher, on stores
// shaped as users' stores are, against floors measured in the same run:
// - get_clips of 10,000 rows of a store whose texts run to 100 KB, against
//   the same list printed by the sqlite3 shell's JSON mode, its preview cut
//   by SQLite (goal: ratio at most 1.5);
// - get_clips of a small store with one text of 100 MB in it, against the
//   same store without it (goal: at most 1.5);
// - get_clip_detail of that text, against reading it from SQLite and
//   writing it as a JSON string (goal: at most 3), and its peak memory over
//   the text's size, measured in a child process (goal: at most 3).
// The handlers run on the event loop one at a time, so the detail's time is
// also how long a command sent meanwhile (get_clip_count) waits.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "bench_app.h"
#include "bench_run.h"
#include "commands/dispatch.h"
#include "config.h"
#include "db.h"
#include "framework/framework.h"
#include "framework/model/control.h"
#include "framework/model/harness.h"
#include "sys/model/control.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t HUGE_BYTES = 100u << 20;

const char* const WORDS[] = {"meeting", "notes", "https://example.com/a?b=c", "合同", "invoice",
                             "TODO", "lorem\tipsum", "dolor", "\"quoted\"", "C:\\Users\\me",
                             "50%", "line\r\nbreak", "a_b", "😀"};

std::string words(std::mt19937& rng, std::size_t bytes) {
  std::string text;
  text.reserve(bytes + 64);
  while (text.size() < bytes) text += std::string(WORDS[rng() % std::size(WORDS)]) + " ";
  return text;
}

void insert(sqlite3* h, const std::string& text, int i) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(h,
                     "INSERT INTO clips (type, text, source_app, source_title, pinned, created_at)"
                     " VALUES (?1, ?2, ?3, 'title', ?4, ?5)",
                     -1, &st, nullptr);
  std::string app = "app" + std::to_string(i % 7) + ".exe";
  sqlite3_bind_text(st, 1, i % 10 == 0 ? "rich" : "text", -1, SQLITE_STATIC);
  sqlite3_bind_text64(st, 2, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
  sqlite3_bind_text(st, 3, app.data(), static_cast<int>(app.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int(st, 4, i % 500 == 0 ? 1 : 0);
  sqlite3_bind_int64(st, 5, 1700000000000 + i * 1000LL);
  if (sqlite3_step(st) != SQLITE_DONE) std::abort();
  sqlite3_finalize(st);
}

// A store of `clips` clips of 3 to 80 words, every `long_every`-th of them
// (0: none) a text of 10 to 100 KB, and, when `huge`, one text of 100 MB
// among the oldest.
fs::path make_store(const fs::path& dir, int clips, int long_every, bool huge) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto conn = db::open(dir);
  if (!conn) std::abort();
  sqlite3* h = conn->get();
  std::mt19937 rng(7);
  sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
  for (int i = 0; i < clips; ++i) {
    if (huge && i == 3) insert(h, words(rng, HUGE_BYTES), i);
    const bool is_long = long_every > 0 && i % long_every == 1;
    insert(h, words(rng, is_long ? 10'000 + rng() % 90'000 : 10 + rng() % 500), i);
  }
  sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
  // As the desktop program's writer builds it.
  if (!db::ensure_list_index(*conn)) std::abort();
  sqlite3_exec(h, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  return dir;
}

struct Fixture {
  fs::path root;
  fs::path realistic, small, with_huge;
  std::int64_t huge_id = 0;
  std::unique_ptr<framework::model::RunningApp> running;
};

Fixture& fixture() {
  static Fixture f = [] {
    Fixture f;
    f.root = fs::temp_directory_path() / "ostrel-bench-store";
    fs::remove_all(f.root);
    fs::create_directories(f.root);
    f.realistic = make_store(f.root / "realistic", 10'000, 20, false);
    f.small = make_store(f.root / "small", 30, 0, false);
    f.with_huge = make_store(f.root / "huge", 30, 0, true);
    {
      auto conn = db::open(f.with_huge);
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(conn->get(), "SELECT id FROM clips WHERE length(CAST(text AS BLOB)) > 1e6",
                         -1, &st, nullptr);
      if (sqlite3_step(st) != SQLITE_ROW) std::abort();
      f.huge_id = sqlite3_column_int64(st, 0);
      sqlite3_finalize(st);
    }
    f.running = bench::start_program(f.root);
    return f;
  }();
  return f;
}

// The application's data directory is a link, turned to the store at hand:
// every command opens the store afresh.
void use_store(const Fixture& f, const fs::path& store) {
  const fs::path link = f.root / "com.ostrel.app";
  const fs::path next = f.root / "com.ostrel.app.next";
  std::error_code ec;
  fs::remove(next, ec);
  fs::create_directory_symlink(store, next);
  fs::rename(next, link);
}

std::size_t invoke(framework::AppHandle app, const char* name, nlohmann::json args) {
  framework::Invocation invocation;
  invocation.name = name;
  invocation.window = framework::Window{app, "main"};
  invocation.args = std::move(args);
  std::size_t bytes = 0;
  invocation.respond = [&](bool ok, std::string json) {
    if (!ok) std::abort();
    bytes = json.size();
  };
  if (!commands::dispatch_invoke(invocation)) std::abort();
  return bytes;
}

std::size_t get_clips(const Fixture& f) {
  return invoke(f.running->app, "get_clips", {{"limit", 10000}});
}

void BM_GetClipsOfARealisticStore(benchmark::State& state) {
  auto& f = fixture();
  use_store(f, f.realistic);
  const std::vector<std::string> shell = {
      "sqlite3", "-json", (f.realistic / "ostrel.db").string(),
      "SELECT id, type AS clip_type, substr(text, 1, 300) AS preview, source_app, created_at, "
      "pinned FROM clips ORDER BY pinned DESC, id DESC LIMIT 10000"};
  framework::model::on_loop(f.running->app, [&] {
    bench::side_by_side(state, [&] { return get_clips(f); }, [&] {
      if (!bench::run_quiet(shell)) std::abort();
      return 0;
    });
  });
  // For comparison, not a floor: the same rows read with their whole texts,
  // each checked and cut as a list row, as the list used to read them.
  auto conn = db::open(f.realistic);
  if (!conn) std::abort();
  auto t0 = std::chrono::steady_clock::now();
  constexpr int ROUNDS = 5;
  for (int i = 0; i < ROUNDS; ++i) {
    std::vector<db::ClipDto> rows;
    auto walked = db::for_each_list_row(*conn, std::nullopt, 10000, [&](sqlite3_stmt* row) {
      auto dto = db::clip_dto_from_row(row);
      if (!dto) return util::Status(std::move(dto).error());
      rows.push_back(std::move(*dto));
      return util::ok_status();
    });
    if (!walked) std::abort();
    benchmark::DoNotOptimize(db::to_compact_json(rows).size());
  }
  state.counters["whole_texts_ms"] =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() /
      ROUNDS;
}

void BM_GetClipsWithAHugeClip(benchmark::State& state) {
  auto& f = fixture();
  framework::model::on_loop(f.running->app, [&] {
    bench::side_by_side(
        state,
        [&] {
          use_store(f, f.with_huge);
          return get_clips(f);
        },
        [&] {
          use_store(f, f.small);
          return get_clips(f);
        });
  });
}

// The floor of the detail: the text read from SQLite and written as a JSON
// string, with nothing else.
std::size_t read_and_write_json(const fs::path& dir, std::int64_t id) {
  sqlite3* h = nullptr;
  if (sqlite3_open_v2((dir / "ostrel.db").c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    std::abort();
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(h, "SELECT text FROM clips WHERE id = ?1", -1, &st, nullptr);
  sqlite3_bind_int64(st, 1, id);
  if (sqlite3_step(st) != SQLITE_ROW) std::abort();
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  const auto n = static_cast<std::size_t>(sqlite3_column_bytes(st, 0));
  std::string out;
  out.reserve(n + n / 8 + 2);
  out += '"';
  std::size_t start = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(p + start, i - start);
    start = i + 1;
    char esc[8];
    std::snprintf(esc, sizeof esc, c == '"' || c == '\\' ? "\\%c" : "\\u%04x", c);
    out += esc;
  }
  out.append(p + start, n - start);
  out += '"';
  benchmark::DoNotOptimize(out.data());
  sqlite3_finalize(st);
  sqlite3_close(h);
  return out.size();
}

// What the handler of get_clip_detail does, in a process of its own so that
// its peak resident size is its own: the run with an id of no clip gives the
// base to subtract.
int peak_detail(const char* dir, std::int64_t id) {
  auto conn = db::open(dir);
  if (!conn) return 1;
  auto detail = db::fetch_clip_detail(*conn, id);
  if (!detail) return 1;
  std::string json = *detail ? db::to_compact_json(**detail) : "null";
  benchmark::DoNotOptimize(json.data());
  return 0;
}

void BM_ClipDetailOfAHugeText(benchmark::State& state) {
  auto& f = fixture();
  use_store(f, f.with_huge);
  framework::model::on_loop(f.running->app, [&] {
    bench::side_by_side(
        state, [&] { return invoke(f.running->app, "get_clip_detail", {{"id", f.huge_id}}); },
        [&] { return read_and_write_json(f.with_huge, f.huge_id); });
  });
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  long base = bench::run_measured({self, "--peak-detail", f.with_huge.string(), "-1"});
  long peak = bench::run_measured({self, "--peak-detail", f.with_huge.string(), std::to_string(f.huge_id)});
  if (base < 0 || peak < 0) {
    state.SkipWithError("peak run failed");
    return;
  }
  state.counters["peak_kib"] = static_cast<double>(peak);
  state.counters["base_kib"] = static_cast<double>(base);
  state.counters["peak_over_size"] =
      static_cast<double>(peak - base) * 1024 / static_cast<double>(HUGE_BYTES);
}

BENCHMARK(BM_GetClipsOfARealisticStore)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_GetClipsWithAHugeClip)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ClipDetailOfAHugeText)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--peak-detail")
    return peak_detail(argv[2], std::atoll(argv[3]));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
