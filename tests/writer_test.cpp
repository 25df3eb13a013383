#include "writer.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <new>
#include <set>
#include <thread>

#include "logging/logging.h"
#include "test_support.h"
#include "util/fs.h"
#include "util/image.h"

#if defined(OSTREL_PLATFORM_MODEL)
#include "sys/model/control.h"
#endif
#if defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using capture::ClipImage;
using capture::ClipPayload;
using testsupport::TempDir;

#if defined(OSTREL_PLATFORM_MODEL)
// Allocations on a thread that set ALLOC_LIMIT fail above that size, so a
// test can run a clip out of memory without needing gigabytes.
namespace {
thread_local std::size_t ALLOC_LIMIT = static_cast<std::size_t>(-1);
}
// The replacements below pair malloc with free by design.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  if (n > ALLOC_LIMIT) throw std::bad_alloc();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace {

// ---- Fixtures ----------------------------------------------------------------

ClipPayload text(std::string s, std::string kind = "text") {
  ClipPayload c;
  c.kind = std::move(kind);
  c.content = std::move(s);
  c.source_app = "notepad.exe";
  c.source_title = "Untitled";
  return c;
}

ClipPayload rich(std::string s, std::string html) {
  ClipPayload c = text(std::move(s), "rich");
  c.html = std::move(html);
  return c;
}

ClipPayload files(std::vector<std::string> paths) {
  std::string joined;
  for (std::size_t i = 0; i < paths.size(); ++i) joined += (i ? "\n" : "") + paths[i];
  ClipPayload c = text(joined, "files");
  c.file_list = std::move(paths);
  return c;
}

ClipImage solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g,
                std::uint8_t b, std::uint8_t a = 255) {
  ClipImage img{w, h, {}};
  img.rgba.reserve(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) img.rgba.insert(img.rgba.end(), {r, g, b, a});
  return img;
}

ClipPayload image(ClipImage img) {
  ClipPayload c = text("[图片 " + std::to_string(img.width) + "x" + std::to_string(img.height) + "]",
                       "image");
  c.image_data = std::move(img);
  return c;
}

struct Row {
  std::int64_t id = 0;
  std::string kind, text;
  std::optional<std::string> image_path, thumb_path, file_paths;
  std::string source_app, source_title;
  bool pinned = false;
  std::int64_t created_at = 0;
};

struct Store {
  TempDir dir;
  db::Connection conn;
  writer::WriterState state;

  Store() {
    auto c = db::open(dir.path());
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().text);
    if (c.ok()) conn = std::move(c).value();
  }
  fs::path images() const { return dir.path() / "images"; }
  void exec(const std::string& sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(conn.get(), sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << err;
  }
  void set(const std::string& key, const std::string& value) {
    ASSERT_TRUE(db::set_setting(conn, key, value).ok());
  }
  void flush(std::vector<ClipPayload> batch) {
    writer::flush(conn, dir.path(), batch, state);
    EXPECT_TRUE(batch.empty());
  }
  std::vector<Row> rows() {
    std::vector<Row> out;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(conn.get(),
                       "SELECT id, type, text, image_path, thumb_path, file_paths, source_app, "
                       "source_title, pinned, created_at FROM clips ORDER BY id",
                       -1, &st, nullptr);
    auto opt = [&](int col) -> std::optional<std::string> {
      if (sqlite3_column_type(st, col) == SQLITE_NULL) return std::nullopt;
      return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, col)));
    };
    while (sqlite3_step(st) == SQLITE_ROW) {
      Row r;
      r.id = sqlite3_column_int64(st, 0);
      r.kind = *opt(1);
      r.text = *opt(2);
      r.image_path = opt(3);
      r.thumb_path = opt(4);
      r.file_paths = opt(5);
      r.source_app = *opt(6);
      r.source_title = *opt(7);
      r.pinned = sqlite3_column_int(st, 8) != 0;
      r.created_at = sqlite3_column_int64(st, 9);
      out.push_back(r);
    }
    sqlite3_finalize(st);
    return out;
  }
  // The rows' creation times, oldest first.
  std::vector<std::int64_t> times() {
    std::vector<std::int64_t> out;
    for (const auto& r : rows()) out.push_back(r.created_at);
    return out;
  }
  // "kind:text" per row, oldest first; a pinned row starts with "*".
  std::vector<std::string> summary() {
    std::vector<std::string> out;
    for (const auto& r : rows()) out.push_back((r.pinned ? "*" : "") + r.kind + ":" + r.text);
    return out;
  }
  std::set<std::string> image_files() const {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(images(), ec))
      out.insert(util::path_to_utf8(e.path().filename()));
    return out;
  }
};

// Bit depth and colour type from a PNG file's IHDR.
std::pair<int, int> png_depth_and_type(const std::string& bytes) {
  if (bytes.size() < 26) return {-1, -1};
  return {static_cast<unsigned char>(bytes[24]), static_cast<unsigned char>(bytes[25])};
}

util::ClipImage decode_file(const std::string& path) {
  auto bytes = util::read_file(util::path_from_utf8(path));
  if (!bytes.ok()) return {};
  auto img = util::decode_image(*bytes);
  return img.ok() ? std::move(img).value() : util::ClipImage{};
}

// ---- Batches to rows -----------------------------------------------------------

struct Step {
  std::vector<std::pair<std::string, std::string>> settings;  // written before the batch
  std::vector<ClipPayload> clips;
  bool pin_newest = false;    // pin the newest row after the batch
  int backdate_days = 0;      // then move every row this many days into the past
};

TEST(Flush, BatchesToRows) {
  const auto red = image(solid(4, 4, 255, 0, 0));
  const auto blue = image(solid(4, 4, 0, 0, 255));
  struct Case {
    const char* name;
    std::vector<std::string> seed;  // rows stored by an earlier run of the program
    std::vector<Step> steps;
    std::vector<std::string> rows;
  } cases[] = {
      {"a repeat is dropped", {}, {{{}, {text("A"), text("A")}}}, {"text:A"}},
      {"dedup false keeps repeats", {}, {{{{"dedup", "false"}}, {text("A"), text("A")}}},
       {"text:A", "text:A"}},
      {"dedup False is still on", {}, {{{{"dedup", "False"}}, {text("A"), text("A")}}},
       {"text:A"}},
      {"only the previous clip counts", {}, {{{}, {text("A"), text("B"), text("A")}}},
       {"text:A", "text:B", "text:A"}},
      {"the kind is part of the key", {}, {{{}, {text("A"), rich("A", "<b>A</b>")}}},
       {"text:A", "rich:A"}},
      {"html is not part of the key", {}, {{{}, {rich("A", "<b>A</b>"), rich("A", "<i>A</i>")}}},
       {"rich:A"}},
      {"equal clips across a batch border", {}, {{{}, {text("A")}}, {{}, {text("A")}}},
       {"text:A"}},
      {"across a border with dedup off", {},
       {{{{"dedup", "false"}}, {text("A")}}, {{}, {text("A")}}}, {"text:A", "text:A"}},
      {"equal file lists", {},
       {{{}, {files({"C:\\a", "C:\\b"}), files({"C:\\a", "C:\\b"}), files({"C:\\a", "C:\\c"})}}},
       {"files:C:\\a\nC:\\b", "files:C:\\a\nC:\\c"}},
      {"different pictures of one size are kept", {}, {{{}, {red, blue, blue}}},
       {"image:[图片 4x4]", "image:[图片 4x4]"}},
      // Both hold the same 64 bytes of pixels: only the shape tells them apart.
      {"one picture's bytes in two shapes are kept", {},
       {{{}, {image(solid(2, 8, 255, 0, 0)), red}}}, {"image:[图片 2x8]", "image:[图片 4x4]"}},
      {"the first clip after a start is never a duplicate", {"A"}, {{{}, {text("A")}}},
       {"text:A", "text:A"}},
      {"settings are read at every flush", {},
       {{{{"dedup", "false"}}, {text("A"), text("A")}},
        {{{"dedup", "true"}}, {text("A"), text("B")}},
        {{{"max_clips", "2"}}, {text("C")}}},
       {"text:B", "text:C"}},
      {"max_clips keeps the newest", {},
       {{{{"max_clips", "3"}}, {text("1"), text("2"), text("3"), text("4"), text("5")}}},
       {"text:3", "text:4", "text:5"}},
      {"unreadable max_clips is 500", {},
       {{{{"max_clips", "lots"}}, {text("1"), text("2"), text("3")}}},
       {"text:1", "text:2", "text:3"}},
      // A count below 1 would empty the history at every copy.
      {"max_clips 0 counts as 500", {},
       {{{}, {text("A")}, true}, {{{"max_clips", "0"}}, {text("B"), text("C")}}},
       {"*text:A", "text:B", "text:C"}},
      {"max_clips -1 counts as 500", {},
       {{{}, {text("A")}}, {{{"max_clips", "-1"}}, {text("B")}}}, {"text:A", "text:B"}},
      {"a huge negative max_clips counts as 500", {},
       {{{}, {text("A")}}, {{{"max_clips", "-9223372036854775808"}}, {text("B")}}},
       {"text:A", "text:B"}},
      {"max_clips 1 keeps one", {},
       {{{}, {text("A")}}, {{{"max_clips", "1"}}, {text("B")}}}, {"text:B"}},
      {"negative expire_days prunes nothing", {},
       {{{}, {text("A")}, false, 10}, {{{"expire_days", "-3"}}, {text("B")}}},
       {"text:A", "text:B"}},
      {"expire_days -1 prunes nothing, also what is newer than a day", {},
       {{{}, {text("A")}}, {{{"expire_days", "-1"}}, {text("B")}}}, {"text:A", "text:B"}},
      {"expire_days removes old unpinned clips only", {},
       {{{}, {text("A")}, true}, {{}, {text("B")}, false, 10}, {{{"expire_days", "3"}}, {text("C")}}},
       {"*text:A", "text:C"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store s;
    for (const auto& t : c.seed) {
      ASSERT_TRUE(db::insert_clip(s.conn, "text", t, std::nullopt, std::nullopt, std::nullopt,
                                  std::nullopt, "x.exe", "")
                      .ok());
    }
    for (const auto& step : c.steps) {
      for (const auto& [k, v] : step.settings) s.set(k, v);
      s.flush(step.clips);
      if (step.pin_newest) s.exec("UPDATE clips SET pinned = 1 WHERE id = (SELECT MAX(id) FROM clips)");
      if (step.backdate_days)
        s.exec("UPDATE clips SET created_at = created_at - " +
               std::to_string(std::int64_t{step.backdate_days} * 86'400'000));
    }
    EXPECT_EQ(s.summary(), c.rows);
  }
}

TEST(Flush, StoresEveryField) {
  Store s;
  ClipPayload r = rich("bold", "<html><b>bold</b></html>");
  r.source_app = "chrome.exe";
  r.source_title = "Page — 标题";
  s.flush({r, files({"C:\\dir\\a \"q\".txt", "D:\\b"})});
  auto rows = s.rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].kind, "rich");
  EXPECT_EQ(rows[0].text, "bold");
  EXPECT_EQ(rows[0].source_app, "chrome.exe");
  EXPECT_EQ(rows[0].source_title, "Page — 标题");
  EXPECT_FALSE(rows[0].file_paths);
  EXPECT_FALSE(rows[0].thumb_path);
  EXPECT_EQ(rows[1].text, "C:\\dir\\a \"q\".txt\nD:\\b");
  EXPECT_EQ(rows[1].file_paths, R"(["C:\\dir\\a \"q\".txt","D:\\b"])");
}

// ---- Clips the store or the disk refuses ------------------------------------------

// The writer's log lines, as they are written.
struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  LogLines() {
    logging::set_log_observer([this](std::string_view line) {
      if (line.find("ostrel_lib::writer") == std::string_view::npos) return;
      std::lock_guard<std::mutex> lock(mu);
      lines.emplace_back(line);
    });
  }
  ~LogLines() { logging::set_log_observer({}); }
  std::vector<std::string> with(std::string_view part) {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }
};

// How many clips wait, as the shell is told.
std::vector<std::size_t> WAITING_SEEN;
void note_waiting(std::size_t n) { WAITING_SEEN.push_back(n); }

ClipPayload at(ClipPayload clip, std::int64_t captured_at) {
  clip.captured_at = captured_at;
  return clip;
}

// A copy as the capture's reader hands it over: timed and numbered as it is
// read.
ClipPayload captured(ClipPayload clip) {
  clip.captured_at = db::now_ms();
  clip.capture_no = capture::next_capture_no();
  return clip;
}

// A refusal of the store that the writer meets, and its mending. Each holds
// for root, whom file modes refuse nothing.
struct Fault {
  const char* name;
  std::function<void(Store&)> make;
  std::function<void(Store&)> mend;
  const char* error;  // part of the WARN line: the store's or the system's own text
};

std::vector<Fault> faults() {
  auto other = std::make_shared<db::Connection>();
  return {
      {"the store locked beyond the busy timeout",
       [other](Store& s) {
         auto c = db::open(s.dir.path());
         ASSERT_TRUE(c.ok());
         *other = std::move(*c);
         ASSERT_EQ(sqlite3_exec(other->get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr),
                   SQLITE_OK);
         sqlite3_busy_timeout(s.conn.get(), 20);  // the writer's own 5 s, shortened
       },
       [other](Store&) {
         ASSERT_EQ(sqlite3_exec(other->get(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
         other->reset();
       },
       "database is locked"},
      // As a full disk, or a column this version does not fill, would.
      {"the insert refused",
       [](Store& s) {
         s.exec("CREATE TRIGGER refuse BEFORE INSERT ON clips BEGIN "
                "SELECT RAISE(ABORT, 'database or disk is full'); END");
       },
       [](Store& s) { s.exec("DROP TRIGGER refuse"); }, "database or disk is full"},
  };
}

// A regular file where the images folder belongs: only image clips are
// refused, and only for their own files.
void refuse_images(Store& s) { ASSERT_TRUE(testsupport::write_file(s.images(), "not a folder")); }

// A refused clip waits and is written once the fault is mended, in capture
// order and with its capture time; a copy made again meanwhile is not a
// second row, and a refused clip is never the clip a repeat is dropped for.
TEST(Refused, ClipsWaitAndAreWrittenLaterInOrder) {
  for (const Fault& f : faults()) {
    SCOPED_TRACE(f.name);
    Store s;
    LogLines log;
    WAITING_SEEN.clear();
    writer::WAITING_CHANGED.store(&note_waiting);
    f.make(s);
    s.flush({at(image(solid(3, 3, 9, 9, 9)), 1'000), at(text("secret A"), 2'000)});
    s.flush({at(text("B"), 3'000)});
    EXPECT_TRUE(s.summary().empty());
    EXPECT_EQ(s.state.waiting.size(), 3u);
    auto warn = log.with("WARN");
    ASSERT_EQ(warn.size(), 1u);  // the first failure of the run only
    EXPECT_NE(warn[0].find(f.error), std::string::npos) << warn[0];
    EXPECT_EQ(warn[0].find("secret"), std::string::npos) << warn[0];
    EXPECT_TRUE(log.with("INFO").empty());

    f.mend(s);
    s.flush({at(text("B"), 4'000), at(text("secret A"), 5'000)});
    writer::WAITING_CHANGED.store(nullptr);

    EXPECT_EQ(s.summary(), (std::vector<std::string>{"image:[图片 3x3]", "text:secret A", "text:B",
                                                     "text:secret A"}));
    EXPECT_EQ(s.times(), (std::vector<std::int64_t>{1'000, 2'000, 3'000, 5'000}));
    auto img = s.rows()[0];
    ASSERT_TRUE(img.image_path && img.thumb_path);
    EXPECT_TRUE(fs::exists(util::path_from_utf8(*img.image_path)));
    EXPECT_TRUE(fs::exists(util::path_from_utf8(*img.thumb_path)));
    EXPECT_EQ(s.image_files().size(), 2u);  // no file of a failed attempt is left over
    auto info = log.with("INFO");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_NE(info[0].find("3 clip(s) written late"), std::string::npos) << info[0];
    EXPECT_EQ(WAITING_SEEN, (std::vector<std::size_t>{2, 3, 0}));
    EXPECT_EQ(writer::WAITING_NOW.load(), 0u);
  }
}

// Past the bound the largest waiting clips go, images counted by their pixel
// bytes: short texts are kept while pictures overflow it, and the log says
// how many went.
TEST(Refused, WhatWaitsIsBoundedAndTheLargestGoFirst) {
  Store s;
  LogLines log;
  const ClipPayload big = image(solid(64, 64, 1, 1, 1));
  ASSERT_GE(writer::clip_bytes(big), 64u * 64 * 4);
  s.state.max_waiting_bytes = 2 * writer::clip_bytes(big) + 3 * writer::clip_bytes(text("1"));
  s.exec("CREATE TRIGGER refuse BEFORE INSERT ON clips BEGIN SELECT RAISE(ABORT, 'full'); END");
  s.flush({text("1"), text("2"), text("3")});
  s.flush({big, image(solid(64, 64, 2, 2, 2)), image(solid(64, 64, 3, 3, 3))});
  EXPECT_EQ(s.state.waiting.size(), 5u);
  EXPECT_LE(s.state.waiting_bytes, s.state.max_waiting_bytes);
  auto dropped = log.with("dropped");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_NE(dropped[0].find("WARN"), std::string::npos);
  EXPECT_NE(dropped[0].find("1 waiting clip(s) dropped"), std::string::npos) << dropped[0];
  s.exec("DROP TRIGGER refuse");
  s.flush({});
  EXPECT_EQ(s.summary(), (std::vector<std::string>{"text:1", "text:2", "text:3",
                                                   "image:[图片 64x64]", "image:[图片 64x64]"}));
  EXPECT_EQ(s.image_files().size(), 4u);  // no file of the dropped picture
}

// A clip refused for its own sake (its image files; a value too big for the
// store) waits or is dropped on its own, with its own WARN, and the later
// clips are stored at once; the picture comes once its folder can be made,
// in its place among them (where it was copied, not on top). The store
// itself refused nothing, so no store failure is logged and the prunes ran.
TEST(Refused, OneClipsOwnFaultHoldsNoOtherBack) {
  Store s;
  LogLines log;
  s.set("max_clips", "4");
  s.flush({text("old")});
  refuse_images(s);
  sqlite3_limit(s.conn.get(), SQLITE_LIMIT_LENGTH, 1000);
  s.flush({at(image(solid(3, 3, 9, 9, 9)), 1'000), at(text(std::string(2000, 'x')), 2'000),
           at(text("B"), 3'000)});
  s.flush({at(text("C"), 4'000)});
  EXPECT_EQ(s.summary(), (std::vector<std::string>{"text:old", "text:B", "text:C"}));
  auto waits = log.with("clip waits to be written");
  ASSERT_EQ(waits.size(), 1u);  // once for the clip, not at every attempt
  EXPECT_NE(waits[0].find("WARN"), std::string::npos);
  EXPECT_NE(waits[0].find("images"), std::string::npos) << waits[0];
  auto dropped = log.with("clip dropped");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_NE(dropped[0].find("too big"), std::string::npos) << dropped[0];
  EXPECT_TRUE(log.with("clip store failed").empty());
  EXPECT_EQ(s.state.waiting.size(), 1u);

  fs::remove(s.images());
  s.flush({at(text("D"), 5'000)});
  // Written late, the picture's row stands where it was copied, below the
  // clips that went first, with its capture time. max_clips 4 pruned the
  // oldest.
  EXPECT_EQ(s.summary(),
            (std::vector<std::string>{"image:[图片 3x3]", "text:B", "text:C", "text:D"}));
  auto img = s.rows()[0];
  auto detail = db::fetch_clip_detail(s.conn, img.id);
  ASSERT_TRUE(detail.ok() && *detail);
  EXPECT_EQ((*detail)->created_at, 1'000);
  EXPECT_TRUE(s.state.waiting.empty());
}

// A round the store refused does not go on to the prunes: they would wait
// out the busy timeout once more before the next clip gets its turn.
TEST(Refused, ARefusedRoundWaitsForTheStoreOnce) {
  Store s;
  s.set("expire_days", "3");
  auto other = db::open(s.dir.path());
  ASSERT_TRUE(other.ok());
  ASSERT_EQ(sqlite3_exec(other->get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  // Each wait for the lock, given up at once.
  static int waits = 0;
  waits = 0;
  sqlite3_busy_handler(
      s.conn.get(),
      [](void*, int count) {
        if (count == 0) ++waits;
        return 0;
      },
      nullptr);
  s.flush({text("A"), text("B")});
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(s.state.waiting.size(), 2u);
  ASSERT_EQ(sqlite3_exec(other->get(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
}

// Three clips of 90 MiB waiting for a locked store are more than the 256 MiB
// the writer keeps: one goes, with its WARN, and the two others are what
// quit finds unstored.
TEST(Refused, MoreThan256MiBWaitingDropsTheLargest) {
  Store s;
  LogLines log;
  ASSERT_TRUE(db::ensure_list_index(s.conn).ok());
  auto other = db::open(s.dir.path());
  ASSERT_TRUE(other.ok());
  ASSERT_EQ(sqlite3_exec(other->get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  writer::BUSY_WAIT_MS.store(50);
  auto [tx, rx] = util::make_channel<ClipPayload>();
  writer::start(std::move(rx), s.dir.path());
  for (char c : {'a', 'b', 'c'}) tx.try_send(text(std::string(std::size_t{90} << 20, c)));
  ASSERT_TRUE(
      testsupport::eventually([&] { return !log.with("waiting clip(s) dropped").empty(); }));
  EXPECT_TRUE(testsupport::eventually([&] { return writer::unstored() == 2; }));
  writer::stop(writer::QUIT_WAIT);
  writer::BUSY_WAIT_MS.store(db::BUSY_TIMEOUT_MS);
  ASSERT_EQ(sqlite3_exec(other->get(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  auto dropped = log.with("waiting clip(s) dropped");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_NE(dropped[0].find("WARN ostrel_lib::writer: 1 waiting clip(s) dropped: more than 256 MiB "
                            "wait for the store"),
            std::string::npos)
      << dropped[0];
  auto exit_lines = log.with("at exit");
  ASSERT_EQ(exit_lines.size(), 1u);
  EXPECT_NE(exit_lines[0].find("2 clip(s) not stored at exit, dropped"), std::string::npos)
      << exit_lines[0];
  EXPECT_TRUE(s.summary().empty());
}

// A copy is dropped as a repeat only of the clip that stands newest in the
// history as the user sees it, the waiting clips in their capture order: not
// of a clip that a waiting one came after, nor of one the user deleted.
TEST(Dedup, OnlyTheNewestClipOfTheHistoryIsRepeated) {
  enum class Do {
    Copy, RefuseImages, MendImages, LockStore, UnlockStore, DeleteNewest, DeleteOldest
  };
  struct Act {
    Do what;
    ClipPayload clip = {};
  };
  const ClipPayload picture = image(solid(3, 3, 9, 9, 9));
  const Act P2{Do::Copy, image(solid(4, 4, 9, 9, 9))};
  const Act X{Do::Copy, text("X")};
  const Act Y{Do::Copy, text("Y")};
  const Act P{Do::Copy, picture};
  const Act refuse{Do::RefuseImages};
  const Act mend{Do::MendImages};
  struct Case {
    const char* name;
    std::vector<Act> acts;
    std::vector<std::string> rows;  // oldest first
    std::size_t waiting;
  } cases[] = {
      {"X, X", {X, X}, {"text:X"}, 0},
      {"X, a picture that waits, X: the second X is the newest row",
       {refuse, X, P, X}, {"text:X", "text:X"}, 1},
      {"the same, then the picture's folder mended: nothing lost",
       {refuse, X, P, X, mend, Y}, {"text:X", "image:[图片 3x3]", "text:X", "text:Y"}, 0},
      {"X, a picture that waits, the picture again, X",
       {refuse, X, P, P, X}, {"text:X", "text:X"}, 1},
      {"two pictures wait, X, Y stored, then the pictures: in the order copied",
       {refuse, P, P2, X, Y, mend, Y}, {"image:[图片 3x3]", "image:[图片 4x4]", "text:X", "text:Y"},
       0},
      {"X, a picture that waits, Y, the picture mended, Y again: a repeat of the newest",
       {refuse, X, P, Y, mend, Y}, {"text:X", "image:[图片 3x3]", "text:Y"}, 0},
      {"X, the user deletes X, X", {X, {Do::DeleteNewest}, X}, {"text:X"}, 0},
      {"Y, X, the user deletes Y, X", {Y, X, {Do::DeleteOldest}, X}, {"text:X"}, 0},
      {"X, X while the store is locked, then it takes them",
       {{Do::LockStore}, X, X, {Do::UnlockStore}}, {"text:X"}, 0},
      {"X stored, X while the store is locked", {X, {Do::LockStore}, X, {Do::UnlockStore}},
       {"text:X"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store s;
    sqlite3_busy_timeout(s.conn.get(), 20);
    db::Connection other;
    for (const auto& act : c.acts) {
      switch (act.what) {
        case Do::Copy: s.flush({act.clip}); break;
        case Do::RefuseImages: refuse_images(s); break;
        case Do::MendImages: fs::remove(s.images()); break;
        case Do::LockStore: {
          auto o = db::open(s.dir.path());
          ASSERT_TRUE(o.ok());
          other = std::move(*o);
          ASSERT_EQ(sqlite3_exec(other.get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr),
                    SQLITE_OK);
          break;
        }
        case Do::UnlockStore:
          ASSERT_EQ(sqlite3_exec(other.get(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
          other.reset();
          s.flush({});
          break;
        case Do::DeleteNewest:
          s.exec("DELETE FROM clips WHERE id = (SELECT MAX(id) FROM clips)");
          break;
        case Do::DeleteOldest:
          s.exec("DELETE FROM clips WHERE id = (SELECT MIN(id) FROM clips)");
          break;
      }
    }
    EXPECT_EQ(s.summary(), c.rows);
    EXPECT_EQ(s.state.waiting.size(), c.waiting);
  }
}

// ---- What the user says reaches the waiting clips ---------------------------------

ClipPayload from(ClipPayload clip, std::string app) {
  clip.source_app = std::move(app);
  return clip;
}

// The writer as setup starts it, on a channel of the test's own, while the
// store's lock is held by another connection or the images folder is a file
// (or nothing is wrong); a clear, an exclusion, a quit or a copy again after
// a clear. Afterwards: what is stored, the lines logged and the count the
// tooltip shows.
TEST(UserSays, AClearAnExclusionAndAQuitReachTheWaitingClips) {
  enum class Fault { None, Lock, Images };
  enum class Act { Clear, Exclude, Quit, CopyAgain };
  struct Case {
    const char* name;
    Fault fault;
    Act act;
    std::vector<std::string> rows;
    const char* exit_line;  // logged at quit, or "" for none
  } cases[] = {
      {"lock held, clear", Fault::Lock, Act::Clear, {}, ""},
      {"images refused, clear", Fault::Images, Act::Clear, {}, ""},
      {"lock held, exclusion", Fault::Lock, Act::Exclude, {"text:A", "text:C"}, ""},
      {"images refused, exclusion", Fault::Images, Act::Exclude,
       {"image:[图片 3x3]", "text:A"}, ""},
      {"lock held, quit", Fault::Lock, Act::Quit, {}, "3 clip(s) not stored at exit, dropped"},
      {"images refused, quit", Fault::Images, Act::Quit, {"text:A"},
       "2 clip(s) not stored at exit, dropped"},
      {"healthy store, quit", Fault::None, Act::Quit, {"text:A", "text:secret", "text:C"}, ""},
      {"lock held, copy again after a clear", Fault::Lock, Act::CopyAgain, {"text:A"}, ""},
      {"images refused, copy again after a clear", Fault::Images, Act::CopyAgain, {"text:A"}, ""},
  };
  writer::BUSY_WAIT_MS.store(200);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture::apply_filters({}, false, false);
    Store s;
    LogLines log;
    db::Connection other;
    if (c.fault == Fault::Lock) {
      auto o = db::open(s.dir.path());
      ASSERT_TRUE(o.ok());
      other = std::move(*o);
      ASSERT_EQ(sqlite3_exec(other.get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    if (c.fault == Fault::Images) refuse_images(s);
    auto mend = [&] {
      if (other) {
        ASSERT_EQ(sqlite3_exec(other.get(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
      }
      other.reset();
      if (fs::is_regular_file(s.images())) fs::remove(s.images());
    };
    auto clear = [&](int busy_ms) {
      auto conn = db::open(s.dir.path());
      EXPECT_TRUE(conn.ok());
      sqlite3_busy_timeout(conn->get(), busy_ms);
      return writer::clear_with([&] { return db::clear_clips(*conn); });
    };

    auto [tx, rx] = util::make_channel<ClipPayload>();
    writer::start(std::move(rx), s.dir.path());
    std::size_t waiting = 0;
    if (c.fault == Fault::Images) {
      tx.try_send(from(image(solid(3, 3, 1, 2, 3)), "Editor.exe"));
      tx.try_send(from(image(solid(4, 4, 1, 2, 3)), "Vault.exe"));
      tx.try_send(from(text("A"), "Editor.exe"));
      waiting = 2;
      ASSERT_TRUE(testsupport::eventually([&] { return log.with("clip waits").size() == 2; }));
    } else {
      tx.try_send(from(text("A"), "Editor.exe"));
      tx.try_send(from(text("secret"), "Vault.exe"));
      tx.try_send(from(text("C"), "Editor.exe"));
      if (c.fault == Fault::Lock) {
        waiting = 3;
        ASSERT_TRUE(
            testsupport::eventually([&] { return !log.with("clip store failed").empty(); }));
      }
    }
    ASSERT_TRUE(testsupport::eventually([&] { return writer::WAITING_NOW.load() == waiting; }));

    switch (c.act) {
      case Act::Clear:
      case Act::CopyAgain:
        if (c.fault == Fault::Lock) {
          // A clear the lock refuses leaves the waiting clips as they were.
          EXPECT_FALSE(clear(50).ok());
          EXPECT_EQ(writer::unstored(), waiting);
          mend();
        }
        ASSERT_TRUE(clear(5000).ok());
        EXPECT_TRUE(testsupport::eventually([&] { return writer::WAITING_NOW.load() == 0; }));
        mend();
        if (c.act == Act::CopyAgain) tx.try_send(from(text("A"), "Editor.exe"));
        break;
      case Act::Exclude:
        capture::apply_filters({"vault.EXE"}, false, false);
        mend();
        break;
      case Act::Quit:
        break;
    }
    writer::stop(writer::QUIT_WAIT);
    EXPECT_EQ(tx.try_send(text("after the quit")), util::SendResult::Disconnected);
    mend();
    EXPECT_EQ(s.summary(), c.rows);
    auto exit_lines = log.with("at exit");
    if (*c.exit_line) {
      ASSERT_EQ(exit_lines.size(), 1u);
      EXPECT_NE(exit_lines[0].find(std::string("WARN ostrel_lib::writer: ") + c.exit_line),
                std::string::npos)
          << exit_lines[0];
    } else {
      EXPECT_TRUE(exit_lines.empty()) << exit_lines[0];
    }
  }
  capture::apply_filters({}, false, false);
  writer::BUSY_WAIT_MS.store(db::BUSY_TIMEOUT_MS);
}

// A clear and an exclusion, each made from inside the writer's next insert
// (as a clear that commits while the insert waits for the lock would).
struct DuringInsert {
  const char* name;
  std::function<void()> act;
};

std::vector<DuringInsert> clear_and_exclusion() {
  return {
      {"clear",
       [] { ASSERT_TRUE(writer::clear_with([] { return util::Result<std::uint64_t>(0); }).ok()); }},
      {"exclusion", [] { capture::apply_filters({"Notepad.exe"}, false, false); }},
  };
}

void act_during_next_insert(Store& s, std::function<void()> act) {
  static std::function<void()> during_insert;
  during_insert = std::move(act);
  sqlite3_update_hook(
      s.conn.get(),
      [](void*, int op, const char*, const char*, sqlite3_int64) {
        if (op != SQLITE_INSERT || !during_insert) return;
        auto now = std::move(during_insert);
        during_insert = nullptr;
        now();
      },
      nullptr);
}

// A clear or an exclusion made while the writer's insert runs (a clear that
// commits while the insert waits for the lock, say) takes the row back
// once the insert is in; a clip after them is stored as usual.
TEST(UserSays, ClearOrExclusionDuringTheInsertTakesTheRowBack) {
  for (const auto& c : clear_and_exclusion()) {
    SCOPED_TRACE(c.name);
    capture::apply_filters({}, false, false);
    Store s;
    act_during_next_insert(s, c.act);
    s.flush({text("secret")});
    EXPECT_TRUE(s.summary().empty());
    capture::apply_filters({}, false, false);
    s.flush({text("secret")});  // no repeat of a clip that was taken back
    EXPECT_EQ(s.summary(), (std::vector<std::string>{"text:secret"}));
  }
}

// A row that a clear or an exclusion raced never commits: with the delete
// that once took it back refused (as another program's lock or the quit's
// deadline would), the store opened again after a restart holds no such row.
TEST(UserSays, ARowAClearOrAnExclusionRacedIsNotThereAfterARestart) {
  for (const auto& c : clear_and_exclusion()) {
    SCOPED_TRACE(c.name);
    capture::apply_filters({}, false, false);
    Store s;
    s.exec("CREATE TRIGGER no_delete BEFORE DELETE ON clips BEGIN "
           "SELECT RAISE(ABORT, 'database is locked'); END");
    act_during_next_insert(s, c.act);
    s.flush({captured(text("secret"))});
    capture::apply_filters({}, false, false);
    s.conn.reset();
    auto reopened = db::open(s.dir.path());
    ASSERT_TRUE(reopened.ok());
    s.conn = std::move(*reopened);
    EXPECT_TRUE(s.summary().empty());
  }
}

// Copies made while a clear waits for another program's lock are stored once
// the lock goes, and the clips captured before the clear began are gone; the
// tooltip counts the copies meanwhile. A quit right after the clear stores
// them too, and a clear that gives up changes nothing.
TEST(UserSays, CopiesMadeWhileAClearWaitsAreKept) {
  enum class Then { LockGoes, LockGoesThenQuit, ClearGivesUp };
  struct Case {
    const char* name;
    Then then;
    bool cleared;
    std::vector<std::string> rows;
  } cases[] = {
      {"the lock goes", Then::LockGoes, true, {"text:C1", "text:C2"}},
      {"the lock goes, and quit right after the clear", Then::LockGoesThenQuit, true,
       {"text:C1", "text:C2"}},
      {"the clear gives up on the lock", Then::ClearGivesUp, false,
       {"text:A", "text:B", "text:C1", "text:C2"}},
  };
  // The writer outwaits the lock in every case.
  writer::BUSY_WAIT_MS.store(600'000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store s;
    LogLines log;
    ASSERT_TRUE(db::ensure_list_index(s.conn).ok());
    auto [tx, rx] = util::make_channel<ClipPayload>();
    writer::start(std::move(rx), s.dir.path());
    tx.try_send(captured(text("A")));
    tx.try_send(captured(text("B")));
    ASSERT_TRUE(testsupport::eventually([&] { return s.summary().size() == 2; }));

    auto other = db::open(s.dir.path());
    ASSERT_TRUE(other.ok());
    ASSERT_EQ(sqlite3_exec(other->get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    // The clear's connection waits for the lock until the case lets it go.
    struct Hold {
      std::atomic<bool> waiting{false};
      std::atomic<bool> give_up{false};
    } hold;
    util::Result<std::uint64_t> cleared = util::Error{"not run"};
    std::thread clearing([&] {
      auto conn = db::open(s.dir.path());
      if (!conn) return;
      sqlite3_busy_handler(
          conn->get(),
          [](void* arg, int) {
            auto* h = static_cast<Hold*>(arg);
            h->waiting.store(true);
            if (h->give_up.load()) return 0;
            sqlite3_sleep(1);
            return 1;
          },
          &hold);
      cleared = writer::clear_with([&] { return db::clear_clips(*conn); });
    });
    ASSERT_TRUE(testsupport::eventually([&] { return hold.waiting.load(); }));
    std::vector<ClipPayload> copies = {captured(text("C1")), captured(text("C2"))};
    const std::vector<std::int64_t> copied_at = {*copies[0].captured_at, *copies[1].captured_at};
    for (auto& copy : copies) tx.try_send(std::move(copy));
    EXPECT_TRUE(testsupport::eventually([&] { return writer::WAITING_NOW.load() == 2; }));
    if (c.then == Then::ClearGivesUp) {
      hold.give_up.store(true);
    } else {
      ASSERT_EQ(sqlite3_exec(other->get(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    clearing.join();
    EXPECT_EQ(cleared.ok(), c.cleared);
    if (cleared.ok()) {
      EXPECT_EQ(*cleared, 2u);
    }
    if (c.then == Then::ClearGivesUp) {
      ASSERT_EQ(sqlite3_exec(other->get(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    if (c.then != Then::LockGoesThenQuit) {
      EXPECT_TRUE(testsupport::eventually([&] { return s.summary() == c.rows; }));
    }
    writer::stop(writer::QUIT_WAIT);
    EXPECT_EQ(s.summary(), c.rows);
    EXPECT_TRUE(log.with("at exit").empty());
    EXPECT_EQ(writer::unstored(), 0u);
    std::vector<std::int64_t> times;
    for (const auto& r : s.rows())
      if (r.text == "C1" || r.text == "C2") times.push_back(r.created_at);
    EXPECT_EQ(times, copied_at);
  }
  writer::BUSY_WAIT_MS.store(db::BUSY_TIMEOUT_MS);
}

// No step of the wall clock, back or forward, changes what a clear or an
// exclusion takes: it takes what was copied before it and nothing copied
// after, and every clip keeps its copy time.
TEST(UserSays, NoStepOfTheClockChangesWhatAClearOrAnExclusionTakes) {
  enum class Do { ClockAt, Copy, CopyFromVault, CopyPicture, Clear, ExcludeVault };
  struct Act {
    Do what;
    std::int64_t ms = 0;  // ClockAt
    std::string text = {};
  };
  struct Case {
    const char* name;
    std::vector<Act> acts;
    std::vector<std::string> rows;
    std::vector<std::int64_t> times;
  } cases[] = {
      {"back after a clear",
       {{Do::ClockAt, 100'000}, {Do::Copy, 0, "A"}, {Do::Clear}, {Do::ClockAt, 40'000},
        {Do::Copy, 0, "B"}},
       {"text:B"}, {40'000}},
      {"back between a picture that waits and the clear",
       {{Do::ClockAt, 100'000}, {Do::CopyPicture}, {Do::ClockAt, 40'000}, {Do::Clear},
        {Do::Copy, 0, "B"}},
       {"text:B"}, {40'000}},
      {"forward before the clear and back after it",
       {{Do::ClockAt, 100'000}, {Do::CopyPicture}, {Do::ClockAt, 160'000}, {Do::Clear},
        {Do::ClockAt, 100'000}, {Do::Copy, 0, "B"}},
       {"text:B"}, {100'000}},
      {"forward after a clear",
       {{Do::ClockAt, 100'000}, {Do::Copy, 0, "A"}, {Do::Clear}, {Do::ClockAt, 160'000},
        {Do::Copy, 0, "B"}},
       {"text:B"}, {160'000}},
      {"back between a copy that waits and an exclusion",
       {{Do::ClockAt, 100'000}, {Do::CopyFromVault}, {Do::ClockAt, 40'000}, {Do::ExcludeVault},
        {Do::Copy, 0, "B"}},
       {"text:B"}, {40'000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture::apply_filters({}, false, false);
    Store s;
    // The picture and the vault's copy wait: the images folder is refused.
    refuse_images(s);
    for (const auto& act : c.acts) {
      switch (act.what) {
        case Do::ClockAt: db::set_test_clock(act.ms); break;
        case Do::Copy: s.flush({captured(text(act.text))}); break;
        case Do::CopyFromVault:
          s.flush({captured(from(image(solid(2, 2, 1, 1, 1)), "Vault.exe"))});
          break;
        case Do::CopyPicture: s.flush({captured(image(solid(3, 3, 9, 9, 9)))}); break;
        case Do::Clear:
          ASSERT_TRUE(writer::clear_with([&] { return db::clear_clips(s.conn); }).ok());
          break;
        case Do::ExcludeVault: capture::apply_filters({"Vault.exe"}, false, false); break;
      }
    }
    fs::remove(s.images());
    s.flush({});
    db::set_test_clock(std::nullopt);
    capture::apply_filters({}, false, false);
    EXPECT_EQ(s.summary(), c.rows);
    EXPECT_EQ(s.times(), c.times);
    EXPECT_TRUE(s.state.waiting.empty());
    EXPECT_TRUE(s.image_files().empty());
  }
}

// The tooltip's count takes in every clip not yet stored, also those still in
// the clip channel while the writer waits out the busy timeout; a clear then
// takes them all.
TEST(UserSays, TheCountTakesInTheChannelWhileTheWriterWaits) {
  for (bool clear : {false, true}) {
    SCOPED_TRACE(clear ? "then a clear" : "then the lock goes");
    Store s;
    LogLines log;
    ASSERT_TRUE(db::ensure_list_index(s.conn).ok());  // the writer's first wait is a clip's
    auto other = db::open(s.dir.path());
    ASSERT_TRUE(other.ok());
    ASSERT_EQ(sqlite3_exec(other->get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    // Long enough that the first attempt is surely still waiting below.
    writer::BUSY_WAIT_MS.store(600'000);
    auto [tx, rx] = util::make_channel<ClipPayload>();
    writer::start(std::move(rx), s.dir.path());
    tx.try_send(text("1"));
    ASSERT_TRUE(testsupport::eventually([&] { return writer::WAITING_NOW.load() == 1; }));
    tx.try_send(text("2"));
    tx.try_send(text("3"));
    ASSERT_TRUE(testsupport::eventually([&] { return writer::WAITING_NOW.load() == 3; }));
    // Told while the first attempt still waited for the lock.
    EXPECT_TRUE(log.with("clip store failed").empty());
    if (clear) {
      // A clear that went through (the store's part stands in here) takes the
      // clips in the channel at once and the one the writer is busy with.
      ASSERT_TRUE(writer::clear_with([] { return util::Result<std::uint64_t>(0); }).ok());
      EXPECT_TRUE(testsupport::eventually([&] { return writer::WAITING_NOW.load() == 0; }));
      EXPECT_TRUE(log.with("clip store failed").empty());
    }
    ASSERT_EQ(sqlite3_exec(other->get(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    writer::stop(writer::QUIT_WAIT);
    writer::BUSY_WAIT_MS.store(db::BUSY_TIMEOUT_MS);
    const std::vector<std::string> all = {"text:1", "text:2", "text:3"};
    EXPECT_EQ(s.summary(), clear ? std::vector<std::string>() : all);
  }
}

// ---- Image files -----------------------------------------------------------------

TEST(ImageFiles, WhichFilesAreWritten) {
  struct Case {
    const char* name;
    std::uint32_t w, h;
    long extra_bytes;  // added to (or taken from) the exact RGBA length
    bool full, thumb;
  } cases[] = {
      {"1280 x 1024 is exactly the limit", 1280, 1024, 0, true, true},
      {"1281 x 1024 is over it", 1281, 1024, 0, false, true},
      {"1 x 1", 1, 1, 0, true, true},
      {"longer data is cut to the image", 5, 3, 100, true, true},
      {"short data writes nothing", 5, 3, -1, false, false},
      {"an empty image writes nothing", 0, 0, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store s;
    ClipImage img = solid(c.w, c.h, 10, 200, 30, 128);
    img.rgba.resize(static_cast<std::size_t>(static_cast<long>(img.rgba.size()) + c.extra_bytes), 7);
    s.flush({image(img)});
    auto rows = s.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].image_path.has_value(), c.full);
    EXPECT_EQ(rows[0].thumb_path.has_value(), c.thumb);
    EXPECT_EQ(s.image_files().size(), std::size_t{c.full} + std::size_t{c.thumb});
    if (rows[0].thumb_path) {
      EXPECT_TRUE(util::path_from_utf8(*rows[0].thumb_path).is_absolute());
      auto bytes = util::read_file(util::path_from_utf8(*rows[0].thumb_path));
      ASSERT_TRUE(bytes.ok());
      EXPECT_EQ(png_depth_and_type(*bytes), std::make_pair(8, 6));
      auto thumb = decode_file(*rows[0].thumb_path);
      EXPECT_EQ(thumb.width, 160u);
      EXPECT_EQ(thumb.height, 160u);
    }
    if (rows[0].image_path) {
      auto bytes = util::read_file(util::path_from_utf8(*rows[0].image_path));
      ASSERT_TRUE(bytes.ok());
      EXPECT_EQ(png_depth_and_type(*bytes), std::make_pair(8, 6));
      auto full = decode_file(*rows[0].image_path);
      EXPECT_EQ(full.width, c.w);
      EXPECT_EQ(full.height, c.h);
      EXPECT_EQ(full.rgba, std::vector<std::uint8_t>(img.rgba.begin(),
                                                     img.rgba.begin() + std::size_t{c.w} * c.h * 4));
      // Both files of a clip share one stamp.
      auto stem = util::path_from_utf8(*rows[0].image_path).stem();
      EXPECT_EQ(util::path_from_utf8(*rows[0].thumb_path).filename(),
                fs::path(stem.string() + "_thumb.png"));
    }
  }
}

// The full image is kept up to MAX_FULL_IMAGE_BYTES of RGBA whatever its
// shape: the largest image kept and the smallest one not kept, each in
// several shapes.
TEST(ImageFiles, FullImageLimitIsInBytesNotShape) {
  struct Case {
    std::uint32_t w, h;
    bool full;
  } cases[] = {
      {1280, 1024, true}, {1024, 1280, true}, {2048, 640, true}, {640, 2048, true},
      {4096, 320, true},  {201, 6521, false}, {6521, 201, false}, {67, 19563, false},
      {1281, 1024, false}, {1024, 1281, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
    TempDir dir;
    ClipImage img{c.w, c.h, std::vector<std::uint8_t>(std::size_t{c.w} * c.h * 4, 0)};
    writer::ImageFiles files = writer::write_image_files(dir.path(), img);
    EXPECT_FALSE(files.failed);
    EXPECT_TRUE(files.thumb_path.has_value());
    EXPECT_EQ(files.image_path.has_value(), c.full);
  }
}

// The thumbnail is exactly 160 x 160, and each source pixel counts for one
// target pixel only: a filter that spreads pixels would turn the stripes
// grey and lose the colour of transparent pixels.
TEST(ImageFiles, ThumbnailPixels) {
  using Px = std::array<std::uint8_t, 4>;
  struct Case {
    const char* name;
    ClipImage source;
    std::function<Px(std::uint32_t x, std::uint32_t y)> expect;
  } cases[] = {
      {"1 x 1 fills the thumbnail", solid(1, 1, 10, 20, 30, 40),
       [](std::uint32_t, std::uint32_t) { return Px{10, 20, 30, 40}; }},
      {"2 x 2 becomes four 80 x 80 blocks, transparent colour kept",
       ClipImage{2, 2, {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 200, 100, 50, 0}},
       [](std::uint32_t x, std::uint32_t y) {
         const Px q[4] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {200, 100, 50, 0}};
         return q[(y >= 80) * 2 + (x >= 80)];
       }},
      {"transparent pixels keep their colour when reduced", solid(480, 320, 0, 0, 255, 0),
       [](std::uint32_t, std::uint32_t) { return Px{0, 0, 255, 0}; }},
      {"240 wide: runs of 1 and 2 pixels keep the stripes sharp",
       [] {
         ClipImage img{240, 240, {}};
         for (std::uint32_t y = 0; y < 240; ++y)
           for (std::uint32_t x = 0; x < 240; ++x) {
             std::uint8_t v = x % 3 == 0 ? 255 : 0;
             img.rgba.insert(img.rgba.end(), {v, v, v, 255});
           }
         return img;
       }(),
       [](std::uint32_t x, std::uint32_t) {
         std::uint8_t v = x % 2 == 0 ? 255 : 0;
         return Px{v, v, v, 255};
       }},
      {"320 x 160: pairs averaged with rounding, rows kept",
       [] {
         ClipImage img{320, 160, {}};
         for (std::uint32_t y = 0; y < 160; ++y)
           for (std::uint32_t x = 0; x < 320; ++x) {
             std::uint8_t v = x % 2 ? 255 : 0;
             std::uint8_t row = static_cast<std::uint8_t>(y);
             img.rgba.insert(img.rgba.end(), {v, row, 0, 255});
           }
         return img;
       }(),
       [](std::uint32_t, std::uint32_t y) { return Px{128, static_cast<std::uint8_t>(y), 0, 255}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto files = writer::write_image_files(dir.path(), c.source);
    ASSERT_TRUE(files.thumb_path);
    auto thumb = decode_file(*files.thumb_path);
    ASSERT_EQ(thumb.width, 160u);
    ASSERT_EQ(thumb.height, 160u);
    int wrong = 0;
    for (std::uint32_t y = 0; y < 160; ++y)
      for (std::uint32_t x = 0; x < 160; ++x) {
        const std::uint8_t* p = &thumb.rgba[(std::size_t{y} * 160 + x) * 4];
        Px want = c.expect(x, y);
        if (Px{p[0], p[1], p[2], p[3]} != want && wrong++ < 3)
          ADD_FAILURE() << "pixel " << x << "," << y << " is " << int(p[0]) << "," << int(p[1])
                        << "," << int(p[2]) << "," << int(p[3]);
      }
    EXPECT_EQ(wrong, 0);
  }
}

#if defined(OSTREL_PLATFORM_MODEL)
// Names come from the writer's clock; a name already on disk is never reused.
TEST(ImageFiles, NamesNeverOverwriteEarlierFiles) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> clock;  // clock reading for each image
    std::vector<std::string> stems;
  } cases[] = {
      {"one millisecond, three images", {5000, 5000, 5000}, {"5000", "5001", "5002"}},
      {"a clock that steps back", {5000, 5001, 4999, 4999, 5000}, {"5000", "5001", "4999", "5002", "5003"}},
      {"a clock before 1970 reads 0", {-25, -3}, {"0", "1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sys::model::control::reset();
    TempDir dir;
    for (std::size_t i = 0; i < c.clock.size(); ++i) {
      sys::model::control::set_clock_ms(c.clock[i]);
      auto files = writer::write_image_files(
          dir.path(), solid(2, 2, static_cast<std::uint8_t>(i * 40), 0, 0));
      ASSERT_TRUE(files.image_path && files.thumb_path);
      EXPECT_EQ(util::path_from_utf8(*files.image_path).filename(), fs::path(c.stems[i] + ".png"));
      EXPECT_EQ(util::path_from_utf8(*files.thumb_path).filename(),
                fs::path(c.stems[i] + "_thumb.png"));
    }
    // The first image is still the first image.
    auto first = decode_file(util::path_to_utf8(dir.path() / "images" / (c.stems[0] + ".png")));
    EXPECT_EQ(first.rgba, solid(2, 2, 0, 0, 0).rgba);
  }
  sys::model::control::reset();
}

// Running out of memory on one clip skips it; the next one is stored.
TEST(Flush, OutOfMemorySkipsOnlyThatClip) {
  Store s;
  std::vector<ClipPayload> batch{image(solid(100, 100, 1, 2, 3)), text("after")};
  ALLOC_LIMIT = 64 * 1024;  // the 160 x 160 thumbnail needs 100 KiB
  writer::flush(s.conn, s.dir.path(), batch, s.state);
  ALLOC_LIMIT = static_cast<std::size_t>(-1);
  EXPECT_EQ(s.summary(), std::vector<std::string>{"text:after"});
  EXPECT_TRUE(s.image_files().empty());
}
#endif

// ---- Pruning and files -------------------------------------------------------------

TEST(Prune, FilesOfPrunedClipsAreRemoved) {
  Store s;
  s.flush({image(solid(3, 3, 255, 0, 0)), text("between")});
  auto first = s.rows()[0];
  ASSERT_TRUE(first.image_path && first.thumb_path);
  s.set("max_clips", "1");
  s.flush({image(solid(3, 3, 0, 255, 0))});
  auto rows = s.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(fs::exists(util::path_from_utf8(*first.image_path)));
  EXPECT_FALSE(fs::exists(util::path_from_utf8(*first.thumb_path)));
  EXPECT_TRUE(fs::exists(util::path_from_utf8(*rows[0].image_path)));
  EXPECT_TRUE(fs::exists(util::path_from_utf8(*rows[0].thumb_path)));
  EXPECT_EQ(s.image_files().size(), 2u);
}

// A pinned image clip outlives every prune with its files, by count and by
// age, whatever its age or place in the order.
TEST(Prune, PinnedClipsKeepTheirFiles) {
  Store s;
  s.flush({image(solid(3, 3, 255, 0, 0)), image(solid(3, 3, 0, 0, 255))});
  s.exec("UPDATE clips SET pinned = 1 WHERE id = (SELECT MIN(id) FROM clips)");
  s.exec("UPDATE clips SET created_at = created_at - " + std::to_string(30 * 86'400'000LL));
  auto kept = s.rows()[0];
  ASSERT_TRUE(kept.image_path && kept.thumb_path);
  const struct {
    const char* name;
    const char* max_clips;
    const char* expire_days;
  } prunes[] = {{"by age", "500", "1"}, {"by count", "1", "0"}};
  for (const auto& p : prunes) {
    SCOPED_TRACE(p.name);
    s.set("max_clips", p.max_clips);
    s.set("expire_days", p.expire_days);
    s.flush({text(p.name)});
    EXPECT_EQ(s.rows().front().id, kept.id);
    EXPECT_TRUE(fs::exists(util::path_from_utf8(*kept.image_path)));
    EXPECT_TRUE(fs::exists(util::path_from_utf8(*kept.thumb_path)));
  }
  EXPECT_EQ(s.summary(), (std::vector<std::string>{"*image:[图片 3x3]", "text:by count"}));
  EXPECT_EQ(s.image_files().size(), 2u);
}

// Whatever paths the database holds, only files directly in the images
// folder are removed.
TEST(Prune, RemovesOnlyFilesInTheImagesFolder) {
  TempDir dir;
  const fs::path images = fs::absolute(dir.path() / "images");
  fs::create_directories(images / "sub");
  fs::create_directories(dir.path() / "other");
  struct Case {
    const char* name;
    fs::path file;  // created before the prune
    std::string stored;
    bool removed;
  } cases[] = {
      {"a picture of the writer", images / "1.png", util::path_to_utf8(images / "1.png"), true},
      {"a dotted path into the folder", images / "2.png",
       util::path_to_utf8(images / "." / "2.png"), true},
      {"the database beside the folder", dir.path() / "ostrel.db",
       util::path_to_utf8(images / ".." / "ostrel.db"), false},
      {"a file of another folder", dir.path() / "other" / "3.png",
       util::path_to_utf8(fs::absolute(dir.path() / "other" / "3.png")), false},
      {"a file in a sub-folder", images / "sub" / "4.png", util::path_to_utf8(images / "sub" / "4.png"),
       false},
      {"a relative path", images / "5.png", "images/5.png", false},
  };
  std::vector<std::string> stored{"", util::path_to_utf8(images / "sub")};
  for (const auto& c : cases) {
    ASSERT_TRUE(testsupport::write_file(c.file, "x"));
    stored.push_back(c.stored);
  }
  EXPECT_EQ(writer::remove_pruned_files(dir.path(), stored), 2u);
  for (const auto& c : cases) EXPECT_EQ(!fs::exists(c.file), c.removed) << c.name;
  EXPECT_TRUE(fs::is_directory(images / "sub"));
}

TEST(Prune, StoredPathOutsideTheFolderSurvivesTheFlush) {
  Store s;
  const fs::path victim = fs::absolute(s.dir.path() / "keep.txt");
  ASSERT_TRUE(testsupport::write_file(victim, "mine"));
  ASSERT_TRUE(db::insert_clip(s.conn, "image", "[图片 1x1]", std::nullopt,
                              util::path_to_utf8(victim), std::nullopt, std::nullopt, "x.exe", "")
                  .ok());
  s.set("max_clips", "1");
  s.flush({text("A")});
  EXPECT_EQ(s.summary(), std::vector<std::string>{"text:A"});
  EXPECT_TRUE(fs::exists(victim));
}

// ---- Orphaned image files ------------------------------------------------------------

// Files of the folder that no row names go, whatever their age unless a
// cut-off is given; named ones, sub-folders and younger ones stay.
TEST(Orphans, FilesThatNoRowNamesAreRemoved) {
  const auto now = fs::file_time_type::clock::now();
  struct Case {
    const char* name;
    std::optional<fs::file_time_type> written_before;
    std::set<std::string> left;
  } cases[] = {
      {"whatever their age", std::nullopt, {"named.png", "named_thumb.png", "sub"}},
      {"older than a cut-off", now - std::chrono::minutes(1),
       {"named.png", "named_thumb.png", "sub", "young.png"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store s;
    fs::create_directories(s.images() / "sub");
    for (const char* f : {"named.png", "named_thumb.png", "old_thumb.png", "young.png", "x.txt",
                          "sub/inner.png"}) {
      ASSERT_TRUE(testsupport::write_file(s.images() / f, "x")) << f;
    }
    for (const char* f : {"named.png", "named_thumb.png", "old_thumb.png", "x.txt"}) {
      fs::last_write_time(s.images() / f, now - std::chrono::hours(1));
    }
    ASSERT_TRUE(db::insert_clip(s.conn, "image", "[图片 1x1]", std::nullopt,
                                util::path_to_utf8(fs::absolute(s.images() / "named.png")),
                                util::path_to_utf8(fs::absolute(s.images() / "named_thumb.png")),
                                std::nullopt, "x.exe", "")
                    .ok());
    writer::remove_orphan_images(s.conn, s.dir.path(), c.written_before);
    EXPECT_EQ(s.image_files(), c.left);
    EXPECT_TRUE(fs::exists(s.images() / "sub" / "inner.png"));
  }
}

// A sweep that runs while the writer has written a clip's files and not yet
// inserted its row (here: from inside that insert) leaves those files, so
// the row never names files that are gone.
TEST(Orphans, TheWritersFilesAreSafeUntilTheirRowIsIn) {
  Store s;
  struct Sweep {
    db::Connection conn;
    fs::path data_dir;
    std::size_t removed = 0;
  } sweep{nullptr, s.dir.path()};
  auto other = db::open(s.dir.path());
  ASSERT_TRUE(other.ok());
  sweep.conn = std::move(*other);
  ASSERT_EQ(sqlite3_create_function(
                s.conn.get(), "sweep", 0, SQLITE_UTF8, &sweep,
                [](sqlite3_context* ctx, int, sqlite3_value**) {
                  auto* w = static_cast<Sweep*>(sqlite3_user_data(ctx));
                  w->removed += writer::remove_orphan_images(w->conn, w->data_dir, std::nullopt);
                  sqlite3_result_null(ctx);
                },
                nullptr, nullptr),
            SQLITE_OK);
  s.exec("CREATE TEMP TRIGGER sweep_first BEFORE INSERT ON main.clips BEGIN SELECT sweep(); END");
  fs::create_directories(s.images());
  ASSERT_TRUE(testsupport::write_file(s.images() / "left_by_a_kill_thumb.png", "x"));
  s.flush({image(solid(3, 3, 255, 0, 0))});
  auto rows = s.rows();
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_TRUE(rows[0].image_path && rows[0].thumb_path);
  EXPECT_TRUE(fs::exists(util::path_from_utf8(*rows[0].image_path)));
  EXPECT_TRUE(fs::exists(util::path_from_utf8(*rows[0].thumb_path)));
  EXPECT_EQ(sweep.removed, 1u);  // the orphan only

  // A clip whose insert is refused waits with its files, and they stay in
  // hand until its row is in; once the clip is gone without a row, nothing
  // holds them.
  s.exec("DROP TRIGGER temp.sweep_first");
  s.exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON main.clips BEGIN SELECT RAISE(ABORT, 'no'); END");
  s.flush({image(solid(4, 4, 0, 255, 0))});
  EXPECT_EQ(s.image_files().size(), 4u);
  EXPECT_EQ(writer::remove_orphan_images(s.conn, s.dir.path(), std::nullopt), 0u);
  s.exec("DROP TRIGGER temp.refuse");
  s.flush({});
  rows = s.rows();
  ASSERT_EQ(rows.size(), 2u);
  ASSERT_TRUE(rows[1].image_path && rows[1].thumb_path);
  EXPECT_TRUE(fs::exists(util::path_from_utf8(*rows[1].image_path)));
  EXPECT_EQ(writer::remove_orphan_images(s.conn, s.dir.path(), std::nullopt), 0u);
  EXPECT_EQ(s.image_files().size(), 4u);

  writer::StampHold stray;
  stray.hold("42");
  ASSERT_TRUE(testsupport::write_file(s.images() / "42_thumb.png", "x"));
  EXPECT_EQ(writer::remove_orphan_images(s.conn, s.dir.path(), std::nullopt), 0u);
  stray.release();
  EXPECT_EQ(writer::remove_orphan_images(s.conn, s.dir.path(), std::nullopt), 1u);
}

// ---- Batching and the thread ----------------------------------------------------------

TEST(Batching, GathersUpToThirtyTwo) {
  struct Case {
    const char* name;
    int queued;
    bool close;
    std::vector<std::pair<std::size_t, bool>> gathers;  // batch size, channel still open
  } cases[] = {
      {"40 waiting", 40, false, {{32, true}, {8, true}, {0, true}}},
      {"40 waiting, then closed", 40, true, {{32, true}, {8, false}}},
      {"exactly 32, then closed", 32, true, {{32, true}, {0, false}}},
      {"nothing, closed", 0, true, {{0, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = util::make_channel<ClipPayload>();
    for (int i = 0; i < c.queued; ++i) ASSERT_EQ(tx.try_send(text(std::to_string(i))), util::SendResult::Sent);
    if (c.close) tx.reset();
    int next = 0;
    for (const auto& [size, open] : c.gathers) {
      std::vector<ClipPayload> batch;
      EXPECT_EQ(writer::gather_batch(rx, batch), open);
      ASSERT_EQ(batch.size(), size);
      for (const auto& clip : batch) EXPECT_EQ(clip.content, std::to_string(next++));
    }
  }
}

TEST(Batching, AGapClosesTheBatch) {
  auto [tx, rx] = util::make_channel<ClipPayload>();
  std::thread producer([&tx] {
    tx.try_send(text("first"));
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    tx.try_send(text("second"));
  });
  std::vector<ClipPayload> batch;
  while (batch.empty()) ASSERT_TRUE(writer::gather_batch(rx, batch));
  producer.join();
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].content, "first");
}

// The clip channel on a timeline of its own: clips arrive at set times,
// and each wait moves the timeline on to the clip it brings or to its end.
// The gather's waits are then seen exactly, whatever the load on the machine.
struct TimedReceiver {
  using Duration = std::chrono::steady_clock::duration;
  std::deque<std::pair<Duration, ClipPayload>> arrivals;  // in order of time
  Duration now{};
  util::RecvStatus recv_for(Duration timeout, std::optional<ClipPayload>& out) {
    out.reset();
    const Duration end = now + timeout;
    if (arrivals.empty() || arrivals.front().first > end) {
      now = end;
      return util::RecvStatus::Timeout;
    }
    now = std::max(now, arrivals.front().first);
    out.emplace(std::move(arrivals.front().second));
    arrivals.pop_front();
    return util::RecvStatus::Received;
  }
};

// A clip belongs to the batch that is filling only when it arrives within
// 10 ms of the start of the wait for it, and an idle gather waits 10 ms in
// full before it gives up.
TEST(Batching, TheWaitsAreTenMilliseconds) {
  using std::chrono::milliseconds;
  struct Gather {
    std::size_t size;
    int ends_at_ms;
  };
  auto every_5_ms = [](int n) {
    std::vector<int> at;
    for (int i = 0; i < n; ++i) at.push_back(5 * i);
    return at;
  };
  struct Case {
    const char* name;
    std::vector<int> arrivals_ms;
    std::vector<Gather> gathers;
  } cases[] = {
      {"a clip 15 ms after the previous one starts a new batch", {0, 15}, {{1, 10}, {1, 25}}},
      {"clips 9 ms apart make one batch", {0, 9, 18, 27}, {{4, 37}}},
      {"an idle gather waits the full 10 ms", {}, {{0, 10}, {0, 20}}},
      {"a clip 12 ms into an idle writer", {12}, {{0, 10}, {1, 22}}},
      {"a stream 5 ms apart goes in batches of 32", every_5_ms(40), {{32, 155}, {8, 205}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TimedReceiver rx;
    for (int at : c.arrivals_ms)
      rx.arrivals.emplace_back(milliseconds(at), text(std::to_string(at)));
    std::size_t next = 0;
    for (const auto& g : c.gathers) {
      std::vector<ClipPayload> batch;
      EXPECT_TRUE(writer::gather_batch(rx, batch));
      EXPECT_EQ(batch.size(), g.size);
      EXPECT_EQ(rx.now, milliseconds(g.ends_at_ms));
      for (const auto& clip : batch) EXPECT_EQ(clip.content, std::to_string(c.arrivals_ms[next++]));
    }
  }
}

TEST(WriterLoop, StoresEverythingInOrderUntilTheChannelCloses) {
  TempDir dir;
  auto [tx, rx] = util::make_channel<ClipPayload>();
  for (int i = 0; i < 32; ++i) tx.try_send(text("clip " + std::to_string(i)));
  tx.try_send(text("clip 31"));  // a repeat of the previous clip, in the next batch
  tx.try_send(image(solid(2, 2, 9, 9, 9)));
  tx.reset();
  std::thread t(writer::writer_loop, std::move(rx), dir.path());
  t.join();
  auto conn = db::open(dir.path());
  ASSERT_TRUE(conn.ok());
  auto list = db::fetch_clips(*conn, 100);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 33u);
  EXPECT_EQ((*list)[0].clip_type, "image");
  EXPECT_EQ((*list)[1].preview, "clip 31");
  EXPECT_EQ((*list)[32].preview, "clip 0");
  EXPECT_EQ((*list)[0].source_app, "notepad.exe");
}

// With nothing new copied, a refused clip is tried again within the retry
// interval of the real clock.
TEST(WriterLoop, WhatWaitsIsTriedAgainWithoutANewClip) {
  TempDir dir;
  LogLines log;
  auto conn = db::open(dir.path());
  ASSERT_TRUE(conn.ok());
  auto exec = [&](const char* sql) {
    ASSERT_EQ(sqlite3_exec(conn->get(), sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  };
  exec("CREATE TRIGGER refuse BEFORE INSERT ON clips BEGIN SELECT RAISE(ABORT, 'full'); END");
  auto [tx, rx] = util::make_channel<ClipPayload>();
  std::thread t(writer::writer_loop, std::move(rx), dir.path());
  tx.try_send(at(text("first"), 1000));
  ASSERT_TRUE(testsupport::eventually([&] { return !log.with("WARN").empty(); }, 60000));
  exec("DROP TRIGGER refuse");
  ASSERT_TRUE(testsupport::eventually([&] { return !log.with("INFO").empty(); }, 60000));
  tx.reset();
  t.join();
  auto list = db::fetch_clips(*conn, 10);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].created_at, 1000);
}

#if defined(__linux__)
// The thread's voluntary context switches: how often it went to sleep.
long voluntary_switches(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  return -1;
}

// An idle writer sleeps until a clip comes: it does not wake on a timer.
TEST(WriterLoop, AnIdleWriterDoesNotWake) {
  TempDir dir;
  auto [tx, rx] = util::make_channel<ClipPayload>();
  std::atomic<pid_t> tid{0};
  std::thread t([&tid, rx = std::move(rx), d = dir.path()]() mutable {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    writer::writer_loop(std::move(rx), d);
  });
  tx.try_send(text("one"));
  auto conn = db::open(dir.path());
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(testsupport::eventually([&] {
    auto n = db::count_clips(*conn);
    return n.ok() && *n == 1;
  }));
  // A window of a second: a writer that waited in 10 ms steps would have
  // gone to sleep a hundred times in it.
  const long before = voluntary_switches(tid);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long after = voluntary_switches(tid);
  ASSERT_GE(before, 0);
  EXPECT_LE(after - before, 3);
  tx.reset();
  t.join();
}

// The voluntary switches, added up, of this process's threads whose names
// begin with `prefix`.
long switches_of_threads_named(const std::string& prefix) {
  long total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind(prefix, 0) != 0) continue;
    const long n = voluntary_switches(static_cast<pid_t>(std::stol(task.path().filename())));
    if (n > 0) total += n;
  }
  return total;
}

// Started as the program starts it, the writer and what counts its clips
// for the tooltip sleep while nothing is copied.
TEST(WriterLoop, AnIdleStartedWriterAndItsCountDoNotWake) {
  TempDir dir;
  auto [tx, rx] = util::make_channel<ClipPayload>();
  writer::start(std::move(rx), dir.path());
  tx.try_send(text("one"));
  auto conn = db::open(dir.path());
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(testsupport::eventually([&] {
    auto n = db::count_clips(*conn);
    return n.ok() && *n == 1 && writer::WAITING_NOW.load() == 0;
  }));
  // The list index is built right after the first clip; let that be done.
  ASSERT_TRUE(testsupport::eventually([&] { return testsupport::has_list_index(dir.path()); }));
  // Two seconds: a count that looked every 250 ms would sleep eight times.
  const long before = switches_of_threads_named("clip-writer");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long after = switches_of_threads_named("clip-writer");
  EXPECT_LE(after - before, 3);
  writer::stop(writer::QUIT_WAIT);
}
#endif

#if defined(OSTREL_PLATFORM_MODEL)
// While the store cannot be opened the writer retries every 3 s of the
// writer's clock, and the clips wait in the channel.
TEST(WriterLoop, RetriesOpeningEveryThreeSeconds) {
  namespace control = sys::model::control;
  control::reset();
  std::mutex mu;
  std::vector<std::string> lines;
  logging::set_log_observer([&](std::string_view line) {
    if (line.find("ostrel_lib::writer") == std::string_view::npos) return;
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(line);
  });
  auto line_count = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return lines.size();
  };
  TempDir base;
  const fs::path dir = base.path() / "not yet";
  auto [tx, rx] = util::make_channel<ClipPayload>();
  tx.try_send(text("waited"));
  std::thread t(writer::writer_loop, std::move(rx), dir);

  ASSERT_TRUE(control::wait_for_long_sleepers(1, testsupport::deadline()));
  EXPECT_EQ(line_count(), 1u);
  control::advance_clock_ms(2999);  // not yet
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(line_count(), 1u);
  control::advance_clock_ms(1);  // the second attempt fails too
  for (int i = 0; i < 1000 && line_count() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(line_count(), 2u);
  ASSERT_TRUE(control::wait_for_long_sleepers(1, testsupport::deadline()));
  fs::create_directories(dir);
  control::advance_clock_ms(3000);
  tx.reset();
  t.join();
  logging::set_log_observer({});

  const std::string want = "ERROR ostrel_lib::writer: writer db open failed: unable to open "
                           "database file: " +
                           util::path_to_utf8(dir / "ostrel.db") + ", retrying in 3s\n";
  // The last line tells of the clip written late.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines.back().find("INFO ostrel_lib::writer: clip store recovered: 1 clip(s) written late"),
            std::string::npos);
  lines.pop_back();
  for (const auto& line : lines) {
    ASSERT_GE(line.size(), want.size());
    EXPECT_EQ(line.substr(line.size() - want.size()), want);
  }
  auto conn = db::open(dir);
  ASSERT_TRUE(conn.ok());
  auto list = db::fetch_clips(*conn, 10);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].preview, "waited");
  control::reset();
}

// While the store cannot be opened the clips that arrive wait within the
// bound, and once it opens they are written with their capture times.
TEST(WriterLoop, ClipsWaitWithinTheBoundWhileTheStoreCannotBeOpened) {
  namespace control = sys::model::control;
  control::reset();
  LogLines log;
  TempDir base;
  const fs::path dir = base.path() / "not yet";
  auto [tx, rx] = util::make_channel<ClipPayload>();
  for (int i = 1; i <= 3; ++i) tx.try_send(at(text(std::to_string(i)), i * 1000));
  std::thread t(writer::run_writer, std::move(rx), dir, 2 * writer::clip_bytes(text("1")));
  ASSERT_TRUE(control::wait_for_long_sleepers(1, testsupport::deadline()));
  EXPECT_EQ(log.with("1 waiting clip(s) dropped").size(), 1u);
  fs::create_directories(dir);
  control::advance_clock_ms(3000);
  ASSERT_TRUE(testsupport::eventually([&] { return !log.with("INFO").empty(); }));
  tx.reset();
  t.join();
  EXPECT_NE(log.with("INFO")[0].find("2 clip(s) written late"), std::string::npos);
  auto conn = db::open(dir);
  ASSERT_TRUE(conn.ok());
  auto list = db::fetch_clips(*conn, 10);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].preview, "3");
  EXPECT_EQ((*list)[0].created_at, 3000);
  EXPECT_EQ((*list)[1].preview, "2");
  EXPECT_EQ((*list)[1].created_at, 2000);
  control::reset();
}

// The writer builds the list's index of a store that lacks it, once; while
// another connection holds the lock the attempt fails with a WARN and is not
// made again at the next batches, which are stored all the same.
TEST(WriterLoop, BuildsTheListIndexOnceAndBacksOffAfterAFailure) {
  for (bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "locked at start" : "free");
    TempDir dir;
    LogLines log;
    writer::BUSY_WAIT_MS.store(100);
    auto other = db::open(dir.path());
    ASSERT_TRUE(other.ok());
    if (locked) {
      ASSERT_EQ(sqlite3_exec(other->get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr),
                SQLITE_OK);
    }
    auto [tx, rx] = util::make_channel<ClipPayload>();
    std::thread t(writer::writer_loop, std::move(rx), dir.path());
    if (locked) {
      ASSERT_TRUE(
          testsupport::eventually([&] { return !log.with("list index not built").empty(); }));
      ASSERT_EQ(sqlite3_exec(other->get(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    for (const char* clip : {"A", "B"}) {
      tx.try_send(text(clip));
      ASSERT_TRUE(testsupport::eventually([&] {
        auto n = db::count_clips(*other);
        return n.ok() && *n == (clip[0] == 'A' ? 1 : 2);
      }));
    }
    tx.reset();
    t.join();
    EXPECT_EQ(testsupport::has_list_index(dir.path()), !locked);
    auto warned = log.with("list index not built");
    ASSERT_EQ(warned.size(), locked ? 1u : 0u);
    if (locked) {
      EXPECT_NE(warned[0].find("WARN ostrel_lib::writer: list index not built: database is locked, "
                               "trying again in 1 min"),
                std::string::npos)
          << warned[0];
    }
  }
  writer::BUSY_WAIT_MS.store(db::BUSY_TIMEOUT_MS);
}

// The writer's commits leave the write-ahead log no larger than SQLite's
// own checkpoints would, while the program runs and nothing else writes.
TEST(WriterLoop, TheLogIsCheckpointedAsTheClipsGoIn) {
  TempDir dir;
  auto conn = db::open(dir.path());
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(db::set_setting(*conn, "max_clips", "10000").ok());
  ASSERT_TRUE(db::ensure_list_index(*conn).ok());
  auto [tx, rx] = util::make_channel<ClipPayload>();
  writer::start(std::move(rx), dir.path());
  // Each clip fills a page or more: 3,000 pages of log without a checkpoint.
  constexpr int N = 3000;
  for (int i = 0; i < N; ++i) tx.try_send(text(std::to_string(i) + std::string(4000, 'x')));
  ASSERT_TRUE(testsupport::eventually([&] {
    auto n = db::count_clips(*conn);
    return n.ok() && *n == N;
  }));
  std::error_code ec;
  const auto log_bytes = fs::file_size(dir.path() / "ostrel.db-wal", ec);
  writer::stop(writer::QUIT_WAIT);
  ASSERT_FALSE(ec) << ec.message();
  // About 1,000 pages of 4 KiB with the checkpoints; a reader that holds a
  // checkpoint up now and then adds some. Without them: 60 MiB or more.
  EXPECT_LT(log_bytes, std::uintmax_t{16} << 20);
}

TEST(Start, AThreadThatCannotStartDropsTheReceiver) {
  sys::model::control::reset();
  TempDir dir;
  auto [tx, rx] = util::make_channel<ClipPayload>();
  sys::model::control::fail_next_thread_starts(1);
  writer::start(std::move(rx), dir.path());
  EXPECT_EQ(tx.try_send(text("lost")), util::SendResult::Disconnected);
  sys::model::control::reset();
}
#endif

TEST(Start, TheThreadStoresClips) {
  TempDir dir;
  auto [tx, rx] = util::make_channel<ClipPayload>();
  writer::start(std::move(rx), dir.path());
  ASSERT_EQ(tx.try_send(text("hello")), util::SendResult::Sent);
  std::int64_t count = 0;
  for (int i = 0; i < 500 && count == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (auto conn = db::open(dir.path()); conn.ok()) {
      auto n = db::count_clips(*conn);
      if (n.ok()) count = *n;
    }
  }
  EXPECT_EQ(count, 1);
  tx.reset();
  // The detached thread ends once it sees the channel closed.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace
