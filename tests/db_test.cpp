#include "db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "util/fs.h"

namespace {

using testsupport::TempDir;

// The store's clock held at `ms` for one test.
struct HeldClock {
  explicit HeldClock(std::int64_t ms) { db::set_test_clock(ms); }
  ~HeldClock() { db::set_test_clock(std::nullopt); }
  HeldClock(const HeldClock&) = delete;
  HeldClock& operator=(const HeldClock&) = delete;
};

constexpr std::int64_t DAY_MS = 86'400'000;
constexpr std::int64_t NOW = 1'700'000'000'000;

// A store in a fresh directory, plus raw SQL for fixtures that the store's
// own API cannot make (old rows, odd types).
struct Store {
  TempDir dir;
  db::Connection conn;
  Store() : conn(open_or_die(dir.path())) {}
  static db::Connection open_or_die(const std::filesystem::path& p) {
    auto c = db::open(p);
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().text);
    return c.ok() ? std::move(c).value() : db::Connection{};
  }
  void exec(const std::string& sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(conn.get(), sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << err;
  }
  std::int64_t add(const std::string& text, const std::string& type = "text",
                   const std::string& app = "app.exe") {
    auto id = db::insert_clip(conn, type, text, std::nullopt, std::nullopt, std::nullopt,
                              std::nullopt, app, "title");
    EXPECT_TRUE(id.ok());
    return id.ok() ? *id : -1;
  }
  std::int64_t add_image(const std::optional<std::string>& image, const std::string& thumb) {
    auto id = db::insert_clip(conn, "image", "[图片 1x1]", std::nullopt, image, thumb,
                              std::nullopt, "app.exe", "");
    EXPECT_TRUE(id.ok());
    return *id;
  }
  std::vector<std::int64_t> list_ids(std::uint32_t limit = 1000) {
    auto list = db::fetch_clips(conn, limit);
    EXPECT_TRUE(list.ok());
    std::vector<std::int64_t> ids;
    for (auto& c : *list) ids.push_back(c.id);
    return ids;
  }
};

// ---- Records and JSON ------------------------------------------------------------

TEST(Records, PreviewCountsCodePoints) {
  struct Case {
    std::string text;
    std::string preview;
  } cases[] = {
      {"", ""},
      {std::string(300, 'a'), std::string(300, 'a')},
      {std::string(301, 'a'), std::string(300, 'a')},
      {[] { std::string s; for (int i = 0; i < 400; ++i) s += "😀"; return s; }(),
       [] { std::string s; for (int i = 0; i < 300; ++i) s += "😀"; return s; }()},
      {"line\n  two", "line\n  two"},
  };
  Store s;
  for (const auto& c : cases) {
    s.exec("DELETE FROM clips");
    s.add(c.text);
    auto list = db::fetch_clips(s.conn, 10);
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].preview, c.preview);
  }
}

TEST(Records, UnreadableRowsFailTheQuery) {
  Store s;
  s.add("fine");
  // Another program may write anything: a NULL text, a text in an integer
  // column, invalid UTF-8.
  const char* bad_rows[] = {
      "INSERT INTO clips (type, text, created_at) VALUES ('text', 'x', 'soon')",
      "INSERT INTO clips (type, text, created_at) VALUES ('text', CAST(x'C328' AS TEXT), 1)",
      "INSERT INTO clips (type, text, created_at) VALUES (x'74', 'x', 1)",
  };
  for (const char* sql : bad_rows) {
    s.exec("DELETE FROM clips WHERE id > 1");
    s.exec(sql);
    auto list = db::fetch_clips(s.conn, 10);
    EXPECT_FALSE(list.ok()) << sql;
    auto detail = db::fetch_clip_detail(s.conn, sqlite3_last_insert_rowid(s.conn.get()));
    EXPECT_FALSE(detail.ok()) << sql;
  }
  auto err = db::fetch_clips(s.conn, 10);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().code, SQLITE_MISMATCH);
}

// The list reads only the first bytes of a long text: its preview is the
// one the whole text gives, and bad bytes within what is read fail the list
// as they always did; bad bytes past it no longer hide the whole history.
TEST(Records, PreviewOfALongTextFromItsFirstBytes) {
  auto repeat = [](const std::string& unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
  };
  const std::string emoji = repeat("😀", 2000);  // 8000 bytes
  struct Case {
    const char* name;
    std::string text;
    bool listed;
  } cases[] = {
      {"ASCII of 100 KB", std::string(100'000, 'a'), true},
      {"emoji past the bytes read", emoji, true},
      {"a character cut by the read", std::string(4094, 'a') + "图" + std::string(5000, 'b'), true},
      {"exactly the bytes read", std::string(4096, 'x'), true},
      {"one byte more", std::string(4097, 'x'), true},
      {"NUL bytes", std::string("a\0b", 3) + std::string(10'000, '\0'), true},
      {"bad byte early in a long text", "ab\xff" + std::string(10'000, 'a'), false},
      {"bad byte near the end of what is read", std::string(4000, 'a') + "\xc3(" + std::string(9000, 'a'), false},
      {"bad byte in a short text past the preview", std::string(2000, 'a') + "\xc3(", false},
  };
  Store s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.exec("DELETE FROM clips");
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(s.conn.get(),
                                 "INSERT INTO clips (type, text, created_at) VALUES ('text', ?1, 1)",
                                 -1, &st, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(st, 1, c.text.data(), static_cast<int>(c.text.size()), SQLITE_STATIC);
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
    auto list = db::fetch_clips(s.conn, 10);
    ASSERT_EQ(list.ok(), c.listed) << (list.ok() ? "" : list.error().text);
    if (!c.listed) {
      EXPECT_EQ(list.error().text, "Invalid UTF-8 text at index: 2, name: text");
      continue;
    }
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].preview, util::utf8_prefix(c.text, 300));
  }
  // Past the bytes read, a bad byte is left to the reading of the whole clip.
  s.exec("DELETE FROM clips");
  s.exec("INSERT INTO clips (type, text, created_at) VALUES ('text', CAST(zeroblob(9000) || x'ff' AS TEXT), 1)");
  auto list = db::fetch_clips(s.conn, 10);
  ASSERT_TRUE(list.ok()) << list.error().text;
  EXPECT_EQ((*list)[0].preview, std::string(300, '\0'));
  EXPECT_FALSE(db::fetch_clip_detail(s.conn, (*list)[0].id).ok());
}

// A clip of many megabytes is not read whole for the list: SQLite's own
// memory (its page cache of some 2 MB among it) stays well below its size.
TEST(Records, ListDoesNotReadALongTextWhole) {
  Store s;
  ASSERT_TRUE(db::ensure_list_index(s.conn).ok());  // as the writer builds it
  const std::string text(16u << 20, 'a');
  s.add(text);
  s.add("short");
  sqlite3_memory_highwater(1);
  auto list = db::fetch_clips(s.conn, 10);
  ASSERT_TRUE(list.ok()) << list.error().text;
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].preview, std::string(300, 'a'));
  EXPECT_LT(sqlite3_memory_highwater(0), text.size() / 2);
}

// The list, quick paste's lists, the prunes and the count reach every column
// they need without walking a long text's overflow pages: each would read
// all 4,000 of them. Counted as the pages a fresh connection reads from the
// file, the clip newest, pinned and oldest in turn.
TEST(Records, ReadsPastALongTextTouchNoneOfItsPages) {
  const std::string big(16u << 20, 'a');
  for (const char* where : {"newest", "pinned", "oldest"}) {
    SCOPED_TRACE(where);
    Store s;
    ASSERT_TRUE(db::ensure_list_index(s.conn).ok());  // as the writer builds it
    const bool oldest = std::string(where) == "oldest";
    if (oldest) s.add(big);
    for (int i = 0; i < 5; ++i) s.add("short " + std::to_string(i));
    if (!oldest) s.add(big);
    if (std::string(where) == "pinned") {
      s.exec("UPDATE clips SET pinned = 1 WHERE length(text) > 99");
    }
    auto fresh = Store::open_or_die(s.dir.path());
    auto pages_read = [&](const char* what, auto&& run) {
      int current = 0, high = 0;
      sqlite3_db_status(fresh.get(), SQLITE_DBSTATUS_CACHE_MISS, &current, &high, 1);
      run();
      sqlite3_db_status(fresh.get(), SQLITE_DBSTATUS_CACHE_MISS, &current, &high, 1);
      EXPECT_LT(current, 50) << what;
    };
    pages_read("list", [&] {
      auto list = db::fetch_clips(fresh, 100);
      ASSERT_TRUE(list.ok()) << list.error().text;
      ASSERT_EQ(list->size(), 6u);
      for (const auto& c : *list) {
        if (c.preview.size() == 300) {
          EXPECT_EQ(c.preview, big.substr(0, 300));
        }
      }
    });
    pages_read("quick list", [&] {
      auto nth = db::fetch_nth(fresh, oldest ? 0 : 1, false);
      ASSERT_TRUE(nth.ok() && nth->has_value());
      EXPECT_EQ((*nth)->text.rfind("short ", 0), 0u);
    });
    pages_read("count", [&] { EXPECT_EQ(*db::count_clips(fresh), 6); });
    pages_read("prune by count", [&] { ASSERT_TRUE(db::prune_excess(fresh, 100).ok()); });
    pages_read("prune by age", [&] { ASSERT_TRUE(db::prune_expired(fresh, 30).ok()); });
  }
}

// A clip's detail reads its text whole, as it is stored, without SQLite
// holding a copy of a long one; what cannot be read fails as it always did.
TEST(Records, DetailReadsTheStoredTextWhole) {
  Store s;
  const std::string long_text = "图😀 " + std::string(16u << 20, 'a') + std::string("\0end", 4);
  struct Case {
    const char* name;
    std::string value_sql;  // the text column's value, as SQL
    std::optional<std::string> text;
    std::string error;
  } cases[] = {
      {"empty", "''", "", ""},
      {"with a NUL", "CAST(x'6100627A' AS TEXT)", std::string("a\0bz", 4), ""},
      {"invalid UTF-8", "CAST(x'C328' AS TEXT)", std::nullopt, "Invalid UTF-8 text at index: 2, name: text"},
      {"a blob", "x'61'", std::nullopt, "Invalid column type Blob at index: 2, name: text"},
  };
  for (const auto& c : cases) {
    s.exec("INSERT INTO clips (type, text, source_title, created_at) VALUES ('text', " + c.value_sql +
           ", 'after', 1)");
    auto d = db::fetch_clip_detail(s.conn, sqlite3_last_insert_rowid(s.conn.get()));
    if (c.text) {
      ASSERT_TRUE(d.ok() && d->has_value()) << c.name << ": " << (d.ok() ? "none" : d.error().text);
      EXPECT_EQ((*d)->text, *c.text) << c.name;
      EXPECT_EQ((*d)->source_title, "after") << c.name;
    } else {
      ASSERT_FALSE(d.ok()) << c.name;
      EXPECT_EQ(d.error().text, c.error) << c.name;
    }
  }
  const auto id = s.add(long_text);
  sqlite3_memory_highwater(1);
  auto d = db::fetch_clip_detail(s.conn, id);
  ASSERT_TRUE(d.ok() && d->has_value());
  EXPECT_LT(sqlite3_memory_highwater(0), long_text.size() / 2);
  EXPECT_TRUE((*d)->text == long_text);
  EXPECT_EQ((*d)->source_title, "title");
}

// A database made by another program in UTF-16 stores its texts so; the
// list and the detail read them as SQLite gives them, in UTF-8.
TEST(Records, PreviewInAStoreOfUtf16) {
  TempDir dir;
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(util::path_to_utf8(dir.path() / "ostrel.db").c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "PRAGMA encoding = 'UTF-16le'; CREATE TABLE t (x)", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  auto conn = db::open(dir.path());
  ASSERT_TRUE(conn.ok()) << conn.error().text;
  const std::string text = "汉字 " + std::string(6000, 'a');
  ASSERT_TRUE(db::insert_clip(*conn, "text", text, std::nullopt, std::nullopt, std::nullopt,
                              std::nullopt, "a.exe", "")
                  .ok());
  auto list = db::fetch_clips(*conn, 10);
  ASSERT_TRUE(list.ok()) << list.error().text;
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].preview, util::utf8_prefix(text, 300));
  auto detail = db::fetch_clip_detail(*conn, (*list)[0].id);
  ASSERT_TRUE(detail.ok() && detail->has_value());
  EXPECT_TRUE((*detail)->text == text);
}

TEST(Records, PinnedIsAnyNonZero) {
  Store s;
  s.add("a");
  s.exec("UPDATE clips SET pinned = 2");
  auto list = db::fetch_clips(s.conn, 10);
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE((*list)[0].pinned);
}

TEST(Json, CompactAndPrettyForms) {
  db::ClipDetail d;
  d.id = -5;
  d.clip_type = "text";
  d.text = std::string("q\"b\\t\tu\x01/\x7f é图", 17);
  d.source_app = "a.exe";
  d.created_at = 1700000000000;
  EXPECT_EQ(db::to_compact_json(d),
            "{\"id\":-5,\"clip_type\":\"text\",\"text\":\"q\\\"b\\\\t\\tu\\u0001/\x7f é图\\u0000\","
            "\"html\":null,\"image_path\":null,\"thumb_path\":null,\"file_paths\":null,"
            "\"source_app\":\"a.exe\",\"source_title\":\"\",\"created_at\":1700000000000,"
            "\"pinned\":false}");

  db::Stats st;
  EXPECT_EQ(db::to_compact_json(st),
            "{\"total\":0,\"day\":0,\"week\":0,\"top_apps\":[],\"db_bytes\":0,\"images_bytes\":0}");
  st.total = 3;
  st.top_apps = {{"a.exe", 2}};
  EXPECT_EQ(db::to_pretty_json(st),
            "{\n  \"total\": 3,\n  \"day\": 0,\n  \"week\": 0,\n  \"top_apps\": [\n    [\n"
            "      \"a.exe\",\n      2\n    ]\n  ],\n  \"db_bytes\": 0,\n  \"images_bytes\": 0\n}");

  std::vector<db::ClipDto> list = {{7, "rich", "p", "s", 1, true}};
  EXPECT_EQ(db::to_pretty_json(list),
            "[\n  {\n    \"id\": 7,\n    \"clip_type\": \"rich\",\n    \"preview\": \"p\",\n"
            "    \"source_app\": \"s\",\n    \"created_at\": 1,\n    \"pinned\": true\n  }\n]");
  EXPECT_EQ(db::to_pretty_json(std::vector<db::ClipDto>{}), "[]");
  EXPECT_EQ(db::to_compact_json(db::GroupMap{}), "{}");
  EXPECT_EQ(db::to_compact_json(db::GroupMap{{3, {1, 2}}}), "{\"3\":[1,2]}");
  EXPECT_EQ(db::to_compact_json(db::GroupMap{{-2, {}}, {3, {1, 2}}, {10, {4}}}),
            "{\"-2\":[],\"3\":[1,2],\"10\":[4]}");
  EXPECT_EQ(db::to_compact_json(std::vector<db::Group>{{1, "Work"}}), "[{\"id\":1,\"name\":\"Work\"}]");
}

TEST(Clock, NowIsCurrentMilliseconds) {
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  auto now = db::now_ms();
  EXPECT_GE(now, before);
  EXPECT_LT(now - before, 5000);
  {
    HeldClock held(NOW);
    EXPECT_EQ(db::now_ms(), NOW);
    db::set_test_clock(-5);
    EXPECT_EQ(db::now_ms(), 0);  // before the epoch
  }
  EXPECT_GE(db::now_ms(), before);
}

// ---- Opening -------------------------------------------------------------------------

TEST(Open, CreatesSchemaInWalMode) {
  Store s;
  EXPECT_EQ(std::string(db::SCHEMA_SQL).size(), 704u);
  EXPECT_TRUE(std::filesystem::exists(s.dir.path() / "ostrel.db"));
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(s.conn.get(), "PRAGMA journal_mode", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal");
  sqlite3_finalize(st);
  ASSERT_EQ(sqlite3_prepare_v2(s.conn.get(),
                               "SELECT group_concat(name, ',') FROM "
                               "(SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
                               "ORDER BY name)",
                               -1, &st, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
               "clip_groups,clips,groups,settings");
  sqlite3_finalize(st);
}

// The list's index is made on request only, once: a store that has it is
// only read, also while another connection holds the write lock; one that
// lacks it while the lock is held gives the store's error.
TEST(Open, TheListIndexIsBuiltOnRequestOnly) {
  Store s;
  auto has_index = [&] { return testsupport::has_list_index(s.dir.path()); };
  auto other = db::open(s.dir.path());
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(has_index());
  sqlite3_busy_timeout(s.conn.get(), 0);
  ASSERT_EQ(sqlite3_exec(other->get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto refused = db::ensure_list_index(s.conn);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, "database is locked");
  ASSERT_EQ(sqlite3_exec(other->get(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_TRUE(db::ensure_list_index(s.conn).ok());
  EXPECT_TRUE(has_index());
  ASSERT_EQ(sqlite3_exec(other->get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_TRUE(db::ensure_list_index(s.conn).ok());
  ASSERT_EQ(sqlite3_exec(other->get(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  // Another open leaves it as it is.
  ASSERT_TRUE(db::open(s.dir.path()).ok());
  EXPECT_TRUE(has_index());
}

TEST(Open, Failures) {
  TempDir dir;
  // A missing folder: nothing is created, the text names the file.
  auto missing = dir.path() / "nope";
  auto r = db::open(missing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text,
            "unable to open database file: " + util::path_to_utf8(missing / "ostrel.db"));
  EXPECT_EQ(r.error().code & 0xff, SQLITE_CANTOPEN);
  EXPECT_FALSE(std::filesystem::exists(missing));

  // A file that is not a database.
  auto junk = dir.path() / "junk";
  std::filesystem::create_directory(junk);
  ASSERT_TRUE(testsupport::write_file(junk / "ostrel.db", std::string(4096, 'x')));
  r = db::open(junk);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "file is not a database");
  EXPECT_EQ(r.error().code, SQLITE_NOTADB);

  // A clips table missing a column opens; queries naming it fail.
  auto old = dir.path() / "old";
  std::filesystem::create_directory(old);
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(util::path_to_utf8(old / "ostrel.db").c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw,
                           "CREATE TABLE clips (id INTEGER PRIMARY KEY AUTOINCREMENT, type TEXT "
                           "NOT NULL, text TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  auto c = db::open(old);
  ASSERT_TRUE(c.ok());
  auto list = db::fetch_clips(*c, 10);
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().text, "no such column: source_app");
}

#ifndef _WIN32  // ":" and "?" cannot be part of a Windows folder name
TEST(Open, DirectoryNamedLikeAUriIsAPlainFolder) {
  TempDir dir;
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  std::filesystem::create_directory("file:x?mode=memory&a=");
  {
    auto c = db::open("file:x?mode=memory&a=");
    ASSERT_TRUE(c.ok()) << c.error().text;
    ASSERT_TRUE(db::insert_clip(*c, "text", "kept", {}, {}, {}, {}, "", "").ok());
  }
  auto again = db::open("file:x?mode=memory&a=");
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*db::count_clips(*again), 1);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "file:x?mode=memory&a=" / "ostrel.db"));
}
#endif

TEST(Open, TwoConnectionsSeeEachOther) {
  TempDir dir;
  auto a = db::open(dir.path());
  auto b = db::open(dir.path());
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(db::insert_clip(*a, "text", "from a", {}, {}, {}, {}, "", "").ok());
  ASSERT_TRUE(db::insert_clip(*b, "text", "from b", {}, {}, {}, {}, "", "").ok());
  EXPECT_EQ(*db::count_clips(*a), 2);
  EXPECT_EQ(*db::count_clips(*b), 2);
}

// The program and ostrel-cli may both be the first to open a new store:
// each open must succeed, whichever makes the file, the journal and the
// schema.
TEST(Open, ConnectionsOpeningANewStoreAtOnceAllSucceed) {
  for (int round = 0; round < 40; ++round) {
    TempDir dir;
    std::vector<std::string> errors(4);
    std::vector<std::thread> openers;
    for (std::size_t i = 0; i < errors.size(); ++i)
      openers.emplace_back([&, i] {
        auto conn = db::open(dir.path());
        if (!conn.ok()) errors[i] = conn.error().text;
      });
    for (auto& t : openers) t.join();
    for (const auto& e : errors) ASSERT_EQ(e, "") << "round " << round;
  }
}

TEST(Open, ReaderDoesNotBlockWriter) {
  TempDir dir;
  auto reader = db::open(dir.path());
  auto writer = db::open(dir.path());
  ASSERT_TRUE(reader.ok() && writer.ok());
  ASSERT_TRUE(db::insert_clip(*writer, "text", "one", {}, {}, {}, {}, "", "").ok());
  // Hold a read transaction open on the reader.
  ASSERT_EQ(sqlite3_exec(reader->get(), "BEGIN; SELECT COUNT(*) FROM clips;", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  // The writer commits meanwhile: had it to wait for the reader, which never
  // lets go, it would give up busy.
  ASSERT_TRUE(db::insert_clip(*writer, "text", "two", {}, {}, {}, {}, "", "").ok());
  // The reader still reads what it began with, and the new row once it ends.
  EXPECT_EQ(*db::count_clips(*reader), 1);
  ASSERT_EQ(sqlite3_exec(reader->get(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(*db::count_clips(*reader), 2);
}

TEST(Open, WriterWaitsForLockThenSucceeds) {
  TempDir dir;
  auto holder = db::open(dir.path());
  auto waiter = db::open(dir.path());
  ASSERT_TRUE(holder.ok() && waiter.ok());
  ASSERT_EQ(sqlite3_exec(holder->get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sqlite3_exec(holder->get(), "COMMIT", nullptr, nullptr, nullptr);
  });
  auto start = std::chrono::steady_clock::now();
  auto id = db::insert_clip(*waiter, "text", "late", {}, {}, {}, {}, "", "");
  auto waited = std::chrono::steady_clock::now() - start;
  release.join();
  EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error().text);
  EXPECT_GE(waited, std::chrono::milliseconds(250));
}

TEST(Open, BusyTimeoutInForceIsFiveSeconds) {
  Store s;
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(s.conn.get(), "PRAGMA busy_timeout", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 5000);
  sqlite3_finalize(st);
}

TEST(Open, LockHeldPastTimeoutIsDatabaseLocked) {
  TempDir dir;
  auto holder = db::open(dir.path());
  auto waiter = db::open(dir.path());
  ASSERT_TRUE(holder.ok() && waiter.ok());
  // Shorten the wait for this test only; the open sets 5000 ms.
  sqlite3_busy_timeout(waiter->get(), 200);
  ASSERT_EQ(sqlite3_exec(holder->get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto r = db::set_setting(*waiter, "k", "v");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "database is locked");
  EXPECT_EQ(r.error().code & 0xff, SQLITE_BUSY);
  sqlite3_exec(holder->get(), "COMMIT", nullptr, nullptr, nullptr);
}

// ---- Queries -------------------------------------------------------------------------

TEST(Queries, OrderAndLimit) {
  Store s;
  auto a = s.add("a"), b = s.add("b"), c = s.add("c");
  ASSERT_TRUE(db::set_pinned(s.conn, a, true).ok());
  EXPECT_EQ(s.list_ids(), (std::vector<std::int64_t>{a, c, b}));
  EXPECT_EQ(s.list_ids(2), (std::vector<std::int64_t>{a, c}));
  EXPECT_TRUE(s.list_ids(0).empty());
  EXPECT_EQ(*db::count_clips(s.conn), 3);
}

TEST(Queries, SearchIsLiteralSubstring) {
  Store s;
  std::map<std::string, std::int64_t> id;
  for (const char* t : {"50% off", "500", "axb", "a_b", "back\\slash", "ABC", "É", "img"})
    id[t] = s.add(t, std::string(t) == "img" ? "image" : "text");
  struct Case {
    std::string query;
    std::optional<std::string> kind;
    std::vector<std::string> hits;  // newest first
  } cases[] = {
      {"50%", {}, {"50% off"}},
      {"a_b", {}, {"a_b"}},
      {"\\", {}, {"back\\slash"}},
      {"abc", {}, {"ABC"}},
      {"é", {}, {}},
      {"", std::string("image"), {"img"}},
      {"x", std::string("text"), {"axb"}},
      {"zzz", {}, {}},
  };
  for (const auto& c : cases) {
    auto r = db::search_clips(s.conn, c.query, c.kind, 100);
    ASSERT_TRUE(r.ok());
    std::vector<std::int64_t> got, want;
    for (auto& d : *r) got.push_back(d.id);
    for (auto& h : c.hits) want.push_back(id[h]);
    EXPECT_EQ(got, want) << "query " << c.query;
  }
  auto all = db::search_clips(s.conn, "", std::nullopt, 3);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 3u);
}

TEST(Queries, SearchListsPinnedMatchesFirst) {
  Store s;
  auto old_note = s.add("note one");
  auto note = s.add("note two");
  s.add("other");
  auto new_note = s.add("note three");
  ASSERT_TRUE(db::set_pinned(s.conn, old_note, true).ok());
  auto ids = [&](std::optional<std::string> kind, std::uint32_t limit) {
    auto r = db::search_clips(s.conn, "NOTE", kind, limit);
    EXPECT_TRUE(r.ok());
    std::vector<std::int64_t> out;
    for (auto& c : *r) out.push_back(c.id);
    return out;
  };
  EXPECT_EQ(ids(std::nullopt, 10), (std::vector<std::int64_t>{old_note, new_note, note}));
  EXPECT_EQ(ids(std::string("text"), 10), (std::vector<std::int64_t>{old_note, new_note, note}));
  EXPECT_EQ(ids(std::nullopt, 1), (std::vector<std::int64_t>{old_note}));
  EXPECT_TRUE(ids(std::string("image"), 10).empty());
}

TEST(Queries, DetailNthAndTexts) {
  Store s;
  auto p1 = s.add("pinned old");
  auto u1 = s.add("u1");
  auto u2 = s.add(std::string("nul\0inside", 10));
  auto p2 = s.add("pinned new");
  db::set_pinned(s.conn, p1, true).ok();
  db::set_pinned(s.conn, p2, true).ok();

  auto d = db::fetch_clip_detail(s.conn, u2);
  ASSERT_TRUE(d.ok() && d->has_value());
  EXPECT_EQ((*d)->text, std::string("nul\0inside", 10));
  EXPECT_FALSE((*d)->html.has_value());
  EXPECT_EQ((*d)->source_title, "title");
  auto none = db::fetch_clip_detail(s.conn, 999);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  struct Case {
    std::uint64_t offset;
    bool pinned;
    std::optional<std::int64_t> id;
  } cases[] = {{0, false, u2}, {1, false, u1}, {2, false, {}}, {0, true, p2}, {1, true, p1},
               {~0ull, false, {}}};
  for (const auto& c : cases) {
    auto r = db::fetch_nth(s.conn, c.offset, c.pinned);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->has_value() ? std::optional<std::int64_t>((*r)->id) : std::nullopt, c.id);
  }
  s.exec("UPDATE clips SET pinned = 2 WHERE id = " + std::to_string(p2));
  EXPECT_EQ((*db::fetch_nth(s.conn, 0, true))->id, p1);

  auto texts = db::get_texts_for_ids(s.conn, {u1, 999, p1, u1});
  ASSERT_TRUE(texts.ok());
  EXPECT_EQ(*texts, (std::vector<std::string>{"u1", "pinned old", "u1"}));
  EXPECT_TRUE(db::get_texts_for_ids(s.conn, {})->empty());
}

// ---- The list read in parts against the sorted query ----------------------------------

// The list and the search as one sorted query each: the reference that the
// reads in parts must match row for row, whatever the pinned column holds.
const char* const SORTED_LIST =
    "SELECT id, type, text, source_app, created_at, pinned FROM clips\n"
    "         ORDER BY pinned DESC, id DESC LIMIT ?1";
const char* const SORTED_SEARCH =
    "SELECT id, type, text, source_app, created_at, pinned FROM clips\n"
    "         WHERE text LIKE ?1 ESCAPE '\\' AND (?2 IS NULL OR type = ?2)\n"
    "         ORDER BY pinned DESC, id DESC LIMIT ?3";

// What a list read gives: the ids in order, and the records or the error of
// the first unreadable row.
// The records' own JSON writers give the bytes of the shared one.
TEST(Json, RecordWritersMatchTheSharedWriter) {
  const std::string awkward = std::string("q\"b\\t\tu\x01\x1f/\x7f é图😀\r\n\b\f") + std::string(1, '\0');
  std::vector<db::ClipDetail> details(3);
  details[0] = {-5, "text", awkward, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                "a.exe", "t", 1700000000000, false};
  details[1] = {7, "image", "[图片 1x1]", "<b>\"x\"</b>", "C:\\i.png", "C:\\i_thumb.png",
                "[\"C:\\\\a\"]", "", awkward, -1, true};
  details[2] = {8, "text", "bad \xff\xc3 bytes", std::nullopt, std::nullopt, std::nullopt,
                std::nullopt, "x\xe2\x82", "", 0, false};
  for (const auto& d : details)
    EXPECT_EQ(db::to_compact_json(d), db::compact_json(db::to_json(d))) << d.id;
  std::vector<db::ClipDto> list = {{1, "text", awkward, "a.exe", 5, false},
                                   {-2, "x", "", "", -9, true},
                                   {3, "rich", "bad \xff", "\xc3", 0, false}};
  EXPECT_EQ(db::to_compact_json(list), db::compact_json(db::to_json(list)));
  EXPECT_EQ(db::to_compact_json(std::vector<db::ClipDto>{}), "[]");
}

struct ListOutcome {
  std::vector<std::int64_t> ids;
  std::string records;  // compact JSON of the list, or "error: " and its text
};

ListOutcome sorted_reference(sqlite3* h, const std::optional<db::ClipSearch>& search,
                             std::uint32_t limit) {
  ListOutcome out;
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(h, search ? SORTED_SEARCH : SORTED_LIST, -1, &st, nullptr), SQLITE_OK);
  // The searched words hold none of LIKE's special characters.
  const std::string pattern = search ? "%" + search->query + "%" : "";
  if (search) {
    sqlite3_bind_text(st, 1, pattern.c_str(), -1, SQLITE_TRANSIENT);
    if (search->kind) sqlite3_bind_text(st, 2, search->kind->c_str(), -1, SQLITE_TRANSIENT);
  }
  sqlite3_bind_int64(st, search ? 3 : 1, limit);
  std::vector<db::ClipDto> records;
  std::optional<std::string> failed;
  while (sqlite3_step(st) == SQLITE_ROW) {
    out.ids.push_back(sqlite3_column_int64(st, 0));
    if (failed) continue;
    auto dto = db::clip_dto_from_row(st);
    if (dto) records.push_back(*dto);
    else failed = dto.error().text;
  }
  sqlite3_finalize(st);
  out.records = failed ? "error: " + *failed : db::to_compact_json(records);
  return out;
}

ListOutcome read_in_parts(const db::Connection& conn, const std::optional<db::ClipSearch>& search,
                          std::uint32_t limit) {
  ListOutcome out;
  auto walked = db::for_each_list_row(conn, search, limit, [&](sqlite3_stmt* row) {
    out.ids.push_back(sqlite3_column_int64(row, 0));
    return util::ok_status();
  });
  EXPECT_TRUE(walked.ok()) << walked.error().text;
  auto records = search ? db::search_clips(conn, search->query, search->kind, limit)
                        : db::fetch_clips(conn, limit);
  out.records = records ? db::to_compact_json(*records) : "error: " + records.error().text;
  return out;
}

TEST(ListReads, SameRowsInTheSameOrderAsTheSortedQuery) {
  // Each pinned value as an SQL literal, and where it sorts against 0.
  struct Value {
    const char* sql;
    int side;  // 1 above 0, 0 equal, -1 below
  };
  const std::vector<Value> ordinary = {{"1", 1}, {"2", 1}, {"-1", -1}};
  const std::vector<Value> awkward = {{"1", 1},      {"2", 1},       {"-1", -1},    {"0.5", 1},
                                      {"-0.5", -1},  {"0.0", 0},     {"'text'", 1}, {"'0'", 1},
                                      {"x'00'", 1},  {"'-1'", 1}};
  std::vector<Value> with_null = awkward;
  with_null.push_back({"NULL", -1});
  struct StoreCase {
    const char* name;
    const char* pinned_column;  // declaration in a clips table made beforehand; "" for ours
    std::vector<Value> values;
    std::uint32_t rows = 60;
    std::uint32_t every = 3;  // every so many rows takes the next odd value
    bool without_index = false;  // as in a store whose list index could not be made
    bool pinned_index_only = false;  // as while the writer still builds the list index
  } stores[] = {
      {"integers only", "", ordinary},
      {"every value the column takes", "", awkward},
      {"a column that allows NULL", "pinned INTEGER DEFAULT 0", with_null},
      {"a column without a type", "pinned DEFAULT 0", with_null},
      {"a column of texts", "pinned TEXT DEFAULT '0'", with_null},
      {"nothing pinned", "", {}},
      {"NULL the only value below 0", "pinned INTEGER DEFAULT 0", {{"1", 1}, {"NULL", -1}}},
      {"more pinned clips than a search names one by one", "", ordinary, 2400, 2},
      {"a store without the list index", "pinned DEFAULT 0", with_null, 60, 3, true},
      {"a store with the pinned rows' index alone", "pinned DEFAULT 0", with_null, 60, 3, false,
       true},
      {"a column of texts with the pinned rows' index alone", "pinned TEXT DEFAULT '0'", with_null,
       60, 3, false, true},
  };
  const std::optional<db::ClipSearch> searches[] = {
      std::nullopt,
      db::ClipSearch{"", std::nullopt},
      db::ClipSearch{"apple", std::nullopt},
      db::ClipSearch{"apple", std::string("image")},
      db::ClipSearch{"Clip 1", std::string("text")},
      db::ClipSearch{"pear", std::nullopt},
  };
  for (const auto& store : stores) {
    SCOPED_TRACE(store.name);
    TempDir dir;
    if (*store.pinned_column) {
      sqlite3* raw = nullptr;
      ASSERT_EQ(sqlite3_open(util::path_to_utf8(dir.path() / "ostrel.db").c_str(), &raw), SQLITE_OK);
      const std::string create =
          std::string("CREATE TABLE clips (id INTEGER PRIMARY KEY AUTOINCREMENT, type TEXT NOT NULL,"
                      " text TEXT NOT NULL DEFAULT '', html TEXT, image_path TEXT, thumb_path TEXT,"
                      " file_paths TEXT, source_app TEXT NOT NULL DEFAULT '',"
                      " source_title TEXT NOT NULL DEFAULT '', ") +
          store.pinned_column + ", created_at INTEGER NOT NULL)";
      ASSERT_EQ(sqlite3_exec(raw, create.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(raw);
    }
    auto conn = db::open(dir.path());
    ASSERT_TRUE(conn.ok()) << conn.error().text;
    // As the writer makes it, where it can be made.
    if (!store.without_index) (void)db::ensure_list_index(*conn);
    if (store.pinned_index_only) {
      ASSERT_EQ(sqlite3_exec(conn->get(), "DROP INDEX clips_list", nullptr, nullptr, nullptr),
                SQLITE_OK);
    }
    // Mostly unpinned clips, with the odd values spread among them; every
    // seventh text too long to be read whole by the list.
    std::uint32_t above = 0, equal = 0;
    const std::uint32_t total = store.rows;
    ASSERT_EQ(sqlite3_exec(conn->get(), "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
    for (std::uint32_t i = 1; i <= total; ++i) {
      const bool odd = !store.values.empty() && i % store.every == 0;
      const Value v = odd ? store.values[(i / store.every) % store.values.size()] : Value{"0", 0};
      above += v.side > 0;
      equal += v.side == 0;
      const std::string sql =
          "INSERT INTO clips (type, text, source_app, created_at, pinned) VALUES ('" +
          std::string(i % 4 == 0 ? "image" : "text") + "', 'clip " + std::to_string(i) +
          (i % 5 < 2 ? " Apple" : "") + "'" + (i % 7 == 0 ? " || printf('%.*c', 5000, 'x')" : "") +
          ", 'app.exe', " + std::to_string(i) + ", " + v.sql + ")";
      ASSERT_EQ(sqlite3_exec(conn->get(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    }
    ASSERT_EQ(sqlite3_exec(conn->get(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    const std::uint32_t limits[] = {0,         1,         above == 0 ? 1 : above - 1, above,
                                    above + 1, above + equal, total - 1, total, total + 7,
                                    std::numeric_limits<std::uint32_t>::max()};
    for (const auto& search : searches) {
      for (std::uint32_t limit : limits) {
        SCOPED_TRACE((search ? "search \"" + search->query + "\"" + (search->kind ? " " + *search->kind : "")
                             : std::string("list")) +
                     ", limit " + std::to_string(limit));
        const ListOutcome want = sorted_reference(conn->get(), search, limit);
        const ListOutcome got = read_in_parts(*conn, search, limit);
        EXPECT_EQ(got.ids, want.ids);
        EXPECT_EQ(got.records, want.records);
      }
    }
  }
}

TEST(ListReads, OneSnapshotWhileOthersPinAndUnpin) {
  Store s;
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(s.add("clip " + std::to_string(i)));
  ASSERT_TRUE(db::set_pinned(s.conn, ids[2], true).ok());
  ASSERT_TRUE(db::set_pinned(s.conn, ids[6], true).ok());
  auto other = db::open(s.dir.path());
  ASSERT_TRUE(other.ok());
  // Right after the first row, another connection unpins one clip and pins
  // another: the list read is still the one of the moment it began.
  std::vector<std::int64_t> read;
  auto walked = db::for_each_list_row(s.conn, std::nullopt, 100, [&](sqlite3_stmt* row) {
    if (read.empty()) {
      EXPECT_TRUE(db::set_pinned(*other, ids[2], false).ok());
      EXPECT_TRUE(db::set_pinned(*other, ids[4], true).ok());
    }
    read.push_back(sqlite3_column_int64(row, 0));
    return util::ok_status();
  });
  ASSERT_TRUE(walked.ok()) << walked.error().text;
  EXPECT_EQ(read, (std::vector<std::int64_t>{ids[6], ids[2], ids[9], ids[8], ids[7], ids[5], ids[4],
                                             ids[3], ids[1], ids[0]}));
  // The next read sees the change.
  EXPECT_EQ(s.list_ids(3), (std::vector<std::int64_t>{ids[6], ids[4], ids[9]}));
}

// The work a list read does, counted in SQLite's virtual-machine steps (a
// measure that does not depend on the machine's speed).
std::uint64_t steps_of_list(const db::Connection& conn, std::uint32_t limit) {
  std::uint64_t steps = 0;
  sqlite3_progress_handler(
      conn.get(), 1,
      [](void* n) {
        ++*static_cast<std::uint64_t*>(n);
        return 0;
      },
      &steps);
  auto list = db::fetch_clips(conn, limit);
  sqlite3_progress_handler(conn.get(), 0, nullptr, nullptr);
  EXPECT_TRUE(list.ok());
  return steps;
}

// With the list index, the first rows of the list cost what they hold, not
// what the history holds: the pinned clips are found without a pass over
// the whole index, also the odd values above and below 0.
TEST(ListReads, TheFirstRowsCostTheSameInAShortAndALongHistory) {
  // With the list index, and with the pinned rows' own alone, as a store
  // has it while the writer still builds the list index, or after that
  // build failed.
  for (const bool list_index : {true, false}) {
  SCOPED_TRACE(list_index ? "both indexes" : "the pinned rows' index alone");
  struct Sized {
    int clips;
    std::uint64_t steps[2] = {};
  } sizes[] = {{20}, {5000}};
  // The first row, and the rows the page shows first.
  const std::uint32_t limits[] = {1, 14};
  for (auto& sized : sizes) {
    Store s;
    ASSERT_TRUE(db::ensure_list_index(s.conn).ok());
    if (!list_index) s.exec("DROP INDEX clips_list");
    s.exec("BEGIN");
    for (int i = 1; i <= sized.clips; ++i) s.add("clip " + std::to_string(i));
    s.exec("COMMIT");
    // Three pinned, one above 1 and one below 0, spread over the history.
    for (int id : {1, sized.clips / 2, sized.clips - 1})
      s.exec("UPDATE clips SET pinned = 1 WHERE id = " + std::to_string(id));
    s.exec("UPDATE clips SET pinned = 7 WHERE id = 2");
    s.exec("UPDATE clips SET pinned = -1 WHERE id = 3");
    for (std::size_t i = 0; i < std::size(limits); ++i)
      sized.steps[i] = steps_of_list(s.conn, limits[i]);
  }
  for (std::size_t i = 0; i < std::size(limits); ++i) {
    SCOPED_TRACE("limit " + std::to_string(limits[i]));
    EXPECT_LE(sizes[1].steps[i], sizes[0].steps[i] + sizes[0].steps[i] / 4 + 50)
        << sizes[0].steps[i] << " steps at 20 clips";
  }
  }
}

TEST(ListReads, AnErrorOfOneRowEndsTheWalk) {
  Store s;
  s.add("a");
  s.add("b");
  int rows = 0;
  auto walked = db::for_each_list_row(s.conn, std::nullopt, 10, [&](sqlite3_stmt*) {
    return ++rows == 1 ? util::Status(util::Error{"refused", 7}) : util::ok_status();
  });
  ASSERT_FALSE(walked.ok());
  EXPECT_EQ(walked.error().text, "refused");
  EXPECT_EQ(rows, 1);
  // The connection is left without a transaction of the walk's.
  EXPECT_TRUE(sqlite3_get_autocommit(s.conn.get()));
}

// ---- Mutations -----------------------------------------------------------------------

TEST(Mutations, InsertPinDeleteClear) {
  Store s;
  auto before = db::now_ms();
  auto a = s.add("a");
  auto b = s.add("b");
  EXPECT_GT(b, a);
  auto d = *db::fetch_clip_detail(s.conn, a);
  EXPECT_FALSE(d->pinned);
  EXPECT_GE(d->created_at, before);
  EXPECT_LE(d->created_at, db::now_ms());

  EXPECT_EQ(*db::set_pinned(s.conn, a, true), 1u);
  EXPECT_EQ(*db::set_pinned(s.conn, a, true), 1u);
  EXPECT_EQ(*db::set_pinned(s.conn, 999, true), 0u);

  ASSERT_TRUE(db::set_clip_groups(s.conn, b, {1}).ok());
  EXPECT_EQ(*db::delete_clip(s.conn, b), 1u);
  EXPECT_EQ(*db::delete_clip(s.conn, b), 0u);
  EXPECT_EQ(db::get_group_map(s.conn)->count(b), 1u);  // links outlive their clip

  s.add("c");
  EXPECT_EQ(*db::clear_clips(s.conn), 2u);
  EXPECT_GT(s.add("after"), b + 1);  // ids are never reused
}

// ---- Groups --------------------------------------------------------------------------

TEST(Groups, NamesAreDistinctExactly) {
  Store s;
  auto work = db::create_group(s.conn, "Work");
  ASSERT_TRUE(work.ok() && work->has_value());
  EXPECT_FALSE(db::create_group(s.conn, "Work")->has_value());
  auto lower = db::create_group(s.conn, "work");
  ASSERT_TRUE(lower->has_value());
  EXPECT_TRUE(db::create_group(s.conn, " Work ")->has_value());  // the store does not trim

  EXPECT_FALSE(*db::rename_group(s.conn, **work, "work"));
  EXPECT_TRUE(*db::rename_group(s.conn, **work, "Work"));
  EXPECT_TRUE(*db::rename_group(s.conn, 999, "Other"));
  auto groups = db::list_groups(s.conn);
  ASSERT_TRUE(groups.ok());
  ASSERT_EQ(groups->size(), 3u);
  EXPECT_EQ((*groups)[0].name, "Work");
  EXPECT_EQ((*groups)[1].name, "work");
}

TEST(Groups, LinksReplaceAndDelete) {
  Store s;
  ASSERT_TRUE(db::set_clip_groups(s.conn, 7, {3, 1, 3}).ok());
  EXPECT_EQ(*db::get_clip_groups(s.conn, 7), (std::vector<std::int64_t>{1, 3}));
  ASSERT_TRUE(db::set_clip_groups(s.conn, 8, {3}).ok());
  auto map = db::get_group_map(s.conn);
  ASSERT_TRUE(map.ok());
  EXPECT_EQ(map->size(), 2u);
  EXPECT_EQ((*map)[7].size(), 2u);

  auto g = *db::create_group(s.conn, "G");
  ASSERT_TRUE(db::set_clip_groups(s.conn, 9, {*g}).ok());
  EXPECT_EQ(*db::delete_group(s.conn, *g), 1u);
  EXPECT_EQ(db::get_group_map(s.conn)->count(9), 0u);
  EXPECT_EQ(*db::delete_group(s.conn, *g), 0u);

  ASSERT_TRUE(db::set_clip_groups(s.conn, 7, {}).ok());
  EXPECT_TRUE(db::get_clip_groups(s.conn, 7)->empty());
}

TEST(Groups, FailedReplaceKeepsOldGroups) {
  TempDir dir;
  auto a = db::open(dir.path());
  auto b = db::open(dir.path());
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(db::set_clip_groups(*a, 7, {1, 2}).ok());
  sqlite3_busy_timeout(b->get(), 100);
  ASSERT_EQ(sqlite3_exec(a->get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_FALSE(db::set_clip_groups(*b, 7, {3}).ok());
  EXPECT_FALSE(db::delete_group(*b, 1).ok());
  sqlite3_exec(a->get(), "COMMIT", nullptr, nullptr, nullptr);
  EXPECT_EQ(*db::get_clip_groups(*b, 7), (std::vector<std::int64_t>{1, 2}));
}

TEST(Groups, MapSkipsUnreadableRows) {
  Store s;
  ASSERT_TRUE(db::set_clip_groups(s.conn, 1, {2}).ok());
  s.exec("INSERT INTO clip_groups VALUES ('x', 5)");
  auto map = db::get_group_map(s.conn);
  ASSERT_TRUE(map.ok());
  EXPECT_EQ(*map, (db::GroupMap{{1, {2}}}));
}

// ---- Settings ------------------------------------------------------------------------

TEST(Settings, ReadWriteAndDefaults) {
  Store s;
  EXPECT_FALSE(db::get_setting_str(s.conn, "max_clips").has_value());
  EXPECT_EQ(db::get_setting_i64(s.conn, "max_clips", 7), 7);
  struct Case {
    std::string stored;
    std::int64_t read;  // with default 500
  } cases[] = {
      {"500", 500}, {"+42", 42}, {"-0012", -12}, {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN}, {"9223372036854775808", 500}, {"abc", 500},
      {"", 500}, {"1.5", 500}, {"1e3", 500}, {" 5", 500}, {"5 ", 500}, {"-", 500},
      {"0x10", 500}, {"12345678901234567890", 500},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(*db::set_setting(s.conn, "max_clips", c.stored), 1u);
    EXPECT_EQ(db::get_setting_i64(s.conn, "max_clips", 500), c.read) << "'" << c.stored << "'";
  }
  ASSERT_TRUE(db::set_setting(s.conn, "lang", "").ok());
  EXPECT_EQ(db::get_setting_str(s.conn, "lang"), std::optional<std::string>(""));
  ASSERT_TRUE(db::set_setting(s.conn, "lang", "en").ok());
  EXPECT_EQ(db::get_setting_str(s.conn, "lang"), std::optional<std::string>("en"));
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(s.conn.get(), "SELECT COUNT(*) FROM settings WHERE key='lang'", -1, &st, nullptr);
  sqlite3_step(st);
  EXPECT_EQ(sqlite3_column_int(st, 0), 1);
  sqlite3_finalize(st);
  // A value that is not text reads as missing.
  s.exec("INSERT INTO settings VALUES ('blob', x'00ff')");
  EXPECT_FALSE(db::get_setting_str(s.conn, "blob").has_value());
  // A broken table never reaches the caller.
  s.exec("DROP TABLE settings");
  EXPECT_FALSE(db::get_setting_str(s.conn, "lang").has_value());
  EXPECT_EQ(db::get_setting_i64(s.conn, "max_clips", 9), 9);
  EXPECT_FALSE(db::set_setting(s.conn, "lang", "zh").ok());
}

// ---- Retention -----------------------------------------------------------------------

TEST(Retention, ByCountKeepsPinnedAndReturnsPaths) {
  Store s;
  auto c1 = s.add_image("/d/images/1.png", "/d/images/1_thumb.png");
  s.add_image(std::nullopt, "/d/images/2_thumb.png");
  auto c3 = s.add("three");
  s.add("four");
  s.add("five");
  auto c6 = s.add("six pinned");
  db::set_pinned(s.conn, c6, true).ok();
  ASSERT_TRUE(db::set_clip_groups(s.conn, c1, {4}).ok());

  auto none = db::prune_excess(s.conn, 5);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->deleted, 0u);
  EXPECT_TRUE(none->paths.empty());

  auto r = db::prune_excess(s.conn, 3);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->deleted, 2u);
  EXPECT_EQ(r->paths, (std::vector<std::string>{"/d/images/1.png", "/d/images/1_thumb.png",
                                                "/d/images/2_thumb.png"}));
  auto ids = s.list_ids();
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_EQ(ids.front(), c6);
  EXPECT_EQ(ids.back(), c3);
  EXPECT_EQ(db::get_group_map(s.conn)->count(c1), 1u);

  auto all = db::prune_excess(s.conn, 0);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->deleted, 3u);
  EXPECT_EQ(s.list_ids(), (std::vector<std::int64_t>{c6}));
}

TEST(Retention, ByAgeUsesStrictCutoff) {
  Store s;
  auto now = db::now_ms();
  auto old = s.add_image("/i/old.png", "/i/old_thumb.png");
  auto edge = s.add("edge");
  auto fresh = s.add("fresh");
  auto pinned = s.add("pinned ancient");
  // Keep a margin for the clock moving between here and the prune.
  s.exec("UPDATE clips SET created_at = " + std::to_string(now - 86'400'000 - 60'000) +
         " WHERE id = " + std::to_string(old));
  s.exec("UPDATE clips SET created_at = " + std::to_string(now - 86'400'000 + 60'000) +
         " WHERE id = " + std::to_string(edge));
  s.exec("UPDATE clips SET created_at = 0, pinned = 1 WHERE id = " + std::to_string(pinned));
  auto r = db::prune_expired(s.conn, 1);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->deleted, 1u);
  EXPECT_EQ(r->paths, (std::vector<std::string>{"/i/old.png", "/i/old_thumb.png"}));
  EXPECT_EQ(s.list_ids(), (std::vector<std::int64_t>{pinned, fresh, edge}));
}

// Pinned clips keep their files: neither prune hands back a path of a clip
// it keeps, however old the clip or early in the order, whatever non-zero
// value marks it.
TEST(Retention, NeverHandsBackThePathsOfAPinnedClip) {
  for (const bool by_age : {false, true}) {
    SCOPED_TRACE(by_age ? "by age" : "by count");
    HeldClock clock(NOW);
    Store s;
    auto pinned = s.add_image("/i/p.png", "/i/p_thumb.png");
    auto odd = s.add_image(std::nullopt, "/i/odd_thumb.png");
    s.add_image("/i/g.png", "/i/g_thumb.png");
    auto fresh = s.add("fresh");
    s.exec("UPDATE clips SET created_at = " + std::to_string(NOW - 30 * DAY_MS) + " WHERE id != " +
           std::to_string(fresh));
    s.exec("UPDATE clips SET pinned = 1 WHERE id = " + std::to_string(pinned));
    s.exec("UPDATE clips SET pinned = 2 WHERE id = " + std::to_string(odd));
    auto r = by_age ? db::prune_expired(s.conn, 1) : db::prune_excess(s.conn, 1);
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->deleted, 1u);
    EXPECT_EQ(r->paths, (std::vector<std::string>{"/i/g.png", "/i/g_thumb.png"}));
    EXPECT_EQ(s.list_ids(), (std::vector<std::int64_t>{odd, pinned, fresh}));
  }
}

// The age cutoff is the store clock's now less whole days: a clip exactly
// that old stays, one a millisecond older goes.
TEST(Retention, AgeCutoffOnTheBoundary) {
  struct Case {
    std::int64_t days;
    std::int64_t age_ms;
    bool stays;
  } cases[] = {
      {1, DAY_MS, true},          {1, DAY_MS + 1, false}, {1, DAY_MS - 1, true},
      {7, 7 * DAY_MS, true},      {7, 7 * DAY_MS + 1, false},
      {0, 0, true},               {0, 1, false},  // 0 days: everything before this millisecond
      {-1, -DAY_MS, true},        {-1, -DAY_MS + 1, false},  // a cutoff in the future
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.days) + " days, " + std::to_string(c.age_ms) + " ms old");
    HeldClock clock(NOW);
    Store s;
    s.add("x");
    s.exec("UPDATE clips SET created_at = " + std::to_string(NOW - c.age_ms));
    auto r = db::prune_expired(s.conn, c.days);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->deleted, c.stays ? 0u : 1u);
    EXPECT_EQ(s.list_ids().size(), c.stays ? 1u : 0u);
  }
}

TEST(Retention, ExtremeSettingsDoNotWrapAround) {
  Store s;
  s.add("a");
  s.add("b");
  // days * 86,400,000 overflows: a wrapped cutoff would land in the future.
  for (std::int64_t days : {INT64_MAX, INT64_MAX / 86'400'000 + 1, std::int64_t{1} << 62}) {
    auto r = db::prune_expired(s.conn, days);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->deleted, 0u) << days;
  }
  auto r = db::prune_excess(s.conn, INT64_MAX);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->deleted, 0u);
  EXPECT_EQ(s.list_ids().size(), 2u);
  // A negative maximum keeps nothing, as a maximum below zero says.
  auto neg = db::prune_excess(s.conn, INT64_MIN);
  ASSERT_TRUE(neg.ok());
  EXPECT_EQ(neg->deleted, 2u);
}

TEST(Retention, FailedDeleteReturnsNoPaths) {
  TempDir dir;
  auto a = db::open(dir.path());
  auto b = db::open(dir.path());
  ASSERT_TRUE(a.ok() && b.ok());
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(db::insert_clip(*a, "image", "x", {}, std::string("/p") + char('0' + i), {}, {}, "", "").ok());
  sqlite3_busy_timeout(b->get(), 100);
  ASSERT_EQ(sqlite3_exec(a->get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto r = db::prune_excess(*b, 1);
  EXPECT_FALSE(r.ok());
  sqlite3_exec(a->get(), "COMMIT", nullptr, nullptr, nullptr);
  EXPECT_EQ(*db::count_clips(*b), 3);
}

// ---- Statistics ----------------------------------------------------------------------

TEST(Stats, CountsWindowsAndSources) {
  Store s;
  auto empty = db::get_stats(s.conn, s.dir.path());
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->total, 0);
  EXPECT_TRUE(empty->top_apps.empty());
  EXPECT_EQ(empty->images_bytes, 0);
  EXPECT_GT(empty->db_bytes, 0);

  const char* apps[] = {"a", "a", "a", "a", "b", "b", "c", "d", "e", "f", "g", "g", "g"};
  for (const char* app : apps) s.add("x", "text", app);
  auto now = db::now_ms();
  // One clip just inside the day, one just outside, one a year old and pinned.
  s.exec("UPDATE clips SET created_at = " + std::to_string(now - 86'400'000 + 60'000) + " WHERE id = 1");
  s.exec("UPDATE clips SET created_at = " + std::to_string(now - 86'400'000 - 60'000) + " WHERE id = 2");
  s.exec("UPDATE clips SET created_at = " + std::to_string(now - 365 * 86'400'000LL) +
         ", pinned = 1 WHERE id = 3");
  auto st = db::get_stats(s.conn, s.dir.path());
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->total, 13);
  EXPECT_EQ(st->day, 11);
  EXPECT_EQ(st->week, 12);
  ASSERT_EQ(st->top_apps.size(), 5u);
  EXPECT_EQ(st->top_apps[0], (std::pair<std::string, std::int64_t>{"a", 4}));
  EXPECT_EQ(st->top_apps[1].second, 3);
  EXPECT_EQ(st->top_apps[2], (std::pair<std::string, std::int64_t>{"b", 2}));
  EXPECT_EQ(st->top_apps[3].second, 1);
}

// The two windows end at the store clock's now; a clip stamped exactly at a
// window's start counts, one a millisecond earlier does not.
TEST(Stats, WindowsOnTheBoundary) {
  HeldClock clock(NOW);
  Store s;
  const std::int64_t ages[] = {-5, 0, DAY_MS, DAY_MS + 1, 7 * DAY_MS, 7 * DAY_MS + 1};
  for (auto age : ages) {
    auto id = s.add("x");
    s.exec("UPDATE clips SET created_at = " + std::to_string(NOW - age) + " WHERE id = " +
           std::to_string(id));
  }
  s.exec("UPDATE clips SET pinned = 1 WHERE id = 1");
  auto st = db::get_stats(s.conn, s.dir.path());
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->total, 6);
  EXPECT_EQ(st->day, 3);   // in the future, now, exactly a day ago
  EXPECT_EQ(st->week, 5);  // and a millisecond past a day, exactly a week ago
}

TEST(Stats, ImageFolderSizes) {
  Store s;
  auto images = s.dir.path() / "images";
  std::filesystem::create_directories(images / "sub");
  ASSERT_TRUE(testsupport::write_file(images / "1.png", std::string(100, 'p')));
  ASSERT_TRUE(testsupport::write_file(images / "notes.txt", std::string(23, 't')));
  ASSERT_TRUE(testsupport::write_file(images / "sub" / "deep.png", std::string(1000, 'd')));
  auto st = db::get_stats(s.conn, s.dir.path());
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->images_bytes, 123);
  auto elsewhere = db::get_stats(s.conn, s.dir.path() / "missing");
  ASSERT_TRUE(elsewhere.ok());
  EXPECT_EQ(elsewhere->db_bytes, 0);
  EXPECT_EQ(elsewhere->images_bytes, 0);
}

// ---- Export --------------------------------------------------------------------------

TEST(Export, BlocksOldestFirst) {
  Store s;
  s.exec("INSERT INTO clips (id, type, text, source_app, created_at) VALUES "
         "(8, 'files', 'C:\\a.txt\nC:\\b.txt', 'explorer.exe', 1700000000001),"
         "(3, 'text', 'ends with newline\n', '', 1700000000000)");
  s.exec("INSERT INTO clips (type, text, created_at) VALUES ('text', CAST(x'FF' AS TEXT), 5)");
  auto out = s.dir.path() / "export.txt";
  ASSERT_TRUE(testsupport::write_file(out, "an older, longer export that must vanish entirely"));
  auto n = db::export_all_texts(s.conn, out);
  ASSERT_TRUE(n.ok()) << n.error().text;
  EXPECT_EQ(*n, 2u);  // the unreadable row is left out
  EXPECT_EQ(testsupport::read_file(out),
            "[3] text |  | 1700000000000\nends with newline\n\n---\n"
            "[8] files | explorer.exe | 1700000000001\nC:\\a.txt\nC:\\b.txt\n---\n");

  s.exec("DELETE FROM clips");
  ASSERT_EQ(*db::export_all_texts(s.conn, out), 0u);
  EXPECT_EQ(testsupport::read_file(out), "");
  // No temporary file is left beside it.
  std::size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(s.dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 4u);  // ostrel.db, -wal, -shm, export.txt
}

// The store's own files are never an export's destination, however the
// path is spelled; the store is left as it was.
TEST(Export, RefusesTheStoresOwnFiles) {
  Store s;
  s.add("keep");
  const auto dir = s.dir.path();
  std::vector<std::filesystem::path> targets = {
      dir / "ostrel.db",           dir / "ostrel.db-wal",  dir / "ostrel.db-shm",
      dir / "." / "ostrel.db",     dir / "images" / ".." / "ostrel.db",
  };
#ifdef _WIN32
  targets.push_back(dir / "OSTREL.DB");
  targets.push_back(dir / "Ostrel.db-SHM");
#else
  std::filesystem::create_symlink(dir / "ostrel.db", dir / "link");
  targets.push_back(dir / "link");
#endif
  std::filesystem::create_directory(dir / "images");
  const std::string before = testsupport::read_file(dir / "ostrel.db");
  for (const auto& target : targets) {
    SCOPED_TRACE(util::path_to_utf8(target));
    auto r = db::export_all_texts(s.conn, target);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "不能覆盖数据库文件: " + util::path_to_utf8(target));
    EXPECT_EQ(testsupport::read_file(dir / "ostrel.db"), before);
    EXPECT_EQ(*db::count_clips(s.conn), 1);
  }
  // A file beside the store with a name like its own is no store file.
  auto beside = db::export_all_texts(s.conn, dir / "ostrel.db.txt");
  ASSERT_TRUE(beside.ok()) << beside.error().text;
  EXPECT_EQ(*beside, 1u);
}

TEST(Export, Failures) {
  Store s;
  s.add("keep");
  auto missing = s.dir.path() / "no" / "such" / "x.txt";
  auto r = db::export_all_texts(s.conn, missing);
  ASSERT_FALSE(r.ok());
#ifdef _WIN32
  EXPECT_EQ(r.error().code, 3);
#else
  EXPECT_EQ(r.error().text, "No such file or directory (os error 2)");
#endif
  EXPECT_FALSE(std::filesystem::exists(missing.parent_path()));

  // A read that fails part way leaves the destination as it was.
  auto out = s.dir.path() / "kept.txt";
  ASSERT_TRUE(testsupport::write_file(out, "previous"));
  s.exec("DROP TABLE clips");
  r = db::export_all_texts(s.conn, out);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "no such table: clips");
  EXPECT_EQ(testsupport::read_file(out), "previous");
}

}  // namespace
