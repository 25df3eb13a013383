// ostrel-cli from the outside: the built program runs against fixture
// stores, and its standard output, standard error and exit code are compared
// byte for byte. The same suite runs natively and as .exe under Wine.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "cli.h"
#include "cli_process.h"
#include "db.h"
#include "test_support.h"
#include "util/fs.h"
#include "util/text.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <thread>
#endif

namespace {

namespace fs = std::filesystem;
using clitest::EnvChange;

#ifdef _WIN32
// Windows codes for file-not-found and path-not-found. A file used as a folder in the middle of a
// path is expected to give the same text as a missing path.
constexpr int NO_FILE = 2, NO_PATH = 3, NOT_DIR = 3;
constexpr const char* SEP = "\\";
#else
// On POSIX a missing file and a missing folder both give ENOENT, while a regular file used as a
// folder gives ENOTDIR.
constexpr int NO_FILE = ENOENT, NO_PATH = ENOENT, NOT_DIR = ENOTDIR;
constexpr const char* SEP = "/";
#endif

// Base time in milliseconds. Standard rows are created at T0 plus their id in minutes.
constexpr std::int64_t T0 = 1705276800000;  // 2024-01-15 00:00 UTC

// The usage text as the program prints it, with one trailing newline.
std::string usage() { return std::string(cli::USAGE_TEXT) + "\n"; }

// Joins through `filesystem::path`, so the separator is the platform's own, then converts back to
// UTF-8.
std::string join(const std::string& a, const std::string& b) {
  return util::path_to_utf8(util::path_from_utf8(a) / util::path_from_utf8(b));
}

// One stored clip; ids are explicit so that rows can be written down.
struct Row {
  // Explicit id, so that expected rows and list order can be written down. For example, id 9 is
  // created 9 minutes after T0.
  std::int64_t id;
  std::string type;
  std::string text;
  // Absent optionals are stored as NULL. `source_title` is always the literal 'title'.
  std::optional<std::string> html, image, thumb, files;
  std::string app;
  bool pinned = false;
  std::int64_t created_at = 0;
};

// Inserts all rows in one transaction through the program's own `db::open`. An ASSERT failing here
// returns from this helper only, not from the calling test.
void insert_rows(const std::string& data, const std::vector<Row>& rows) {
  auto conn = db::open(util::path_from_utf8(data));
  ASSERT_TRUE(conn.ok()) << conn.error().text;
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(conn->get(),
                               "INSERT INTO clips (id, type, text, html, image_path, thumb_path,"
                               " file_paths, source_app, source_title, pinned, created_at)"
                               " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'title', ?9, ?10)",
                               -1, &st, nullptr),
            SQLITE_OK);
  sqlite3_exec(conn->get(), "BEGIN", nullptr, nullptr, nullptr);
  // Each call builds a temporary optional copy of its string (`r.type`, `r.text`, `r.app`), which
  // dies before the step. SQLITE_TRANSIENT makes SQLite copy the bytes, so the binding outlives
  // it.
  auto text = [&](int i, const std::optional<std::string>& v) {
    if (v) sqlite3_bind_text(st, i, v->data(), static_cast<int>(v->size()), SQLITE_TRANSIENT);
    else sqlite3_bind_null(st, i);
  };
  for (const auto& r : rows) {
    sqlite3_bind_int64(st, 1, r.id);
    text(2, r.type);
    text(3, r.text);
    text(4, r.html);
    text(5, r.image);
    text(6, r.thumb);
    text(7, r.files);
    text(8, r.app);
    sqlite3_bind_int(st, 9, r.pinned ? 1 : 0);
    sqlite3_bind_int64(st, 10, r.created_at);
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE) << r.id;
    // Reset lets the same prepared statement take the next row. The old bindings stay, but all ten
    // are rebound on every row.
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  ASSERT_EQ(sqlite3_exec(conn->get(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
}

// The eight-byte PNG signature followed by 100 filler bytes. An exported image must match these
// bytes exactly.
const std::string IMAGE_BYTES = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, '\x07');
const std::string THUMB_BYTES = std::string("\x89PNG\r\n\x1a\n", 8) + "thumb";

// 100 three-byte characters (300 bytes). The listing shows 80 of them plus an ellipsis, so the
// preview cut counts characters, not bytes.
std::string hundred_han() {
  std::string s;
  for (int i = 0; i < 100; ++i) s += "汉";
  return s;
}

// The store most cases read: every kind, pinned and not, awkward texts.
std::vector<Row> standard_rows(const std::string& data) {
  // Row 3 points at both files that `make_standard` writes; row 12 has only the thumbnail; row 13
  // has no paths; and row 14's image file is never created.
  std::string img = join(data, "images");
  // Created at id minutes after T0, so a higher id is newer. For example, id 22 gives T0 +
  // 1320000.
  auto at = [](int id) { return T0 + id * 60'000; };
  // Among these, row 8 has a kind in capitals and row 10 an unknown kind. Row 11 is one character
  // over the 80-character preview. Rows 15 to 18 hold unusable file lists, row 20 a list with a
  // trailing line break, and row 22 an empty source app.
  std::vector<Row> rows = {
      {1, "text", "hello world", {}, {}, {}, {}, "cmd.exe"},
      {2, "rich", "Rich text 100%", "<b>Rich</b> text 100%", {}, {}, {}, "chrome.exe"},
      {3, "image", "[图片 2x2]", {}, join(img, "3.png"), join(img, "3_thumb.png"), {}, "mspaint.exe"},
      {4, "files", "C:\\a.txt\nC:\\b  c.txt", {}, {}, {}, "[\"C:\\\\a.txt\",\"C:\\\\b  c.txt\"]",
       "explorer.exe"},
      {5, "text", "  a\t\tb\r\n c\u00a0\u3000d  ", {}, {}, {}, {}, "cmd.exe"},
      {6, "text", hundred_han(), {}, {}, {}, {}, "cmd.exe"},
      {7, "text", "under_score and 50% off", {}, {}, {}, {}, "cmd.exe"},
      {8, "IMAGE", "shouted image", {}, {}, {}, {}, "other.exe"},
      {9, "text", "pinned note", {}, {}, {}, {}, "cmd.exe", true},
      {10, "x", "odd kind", {}, {}, {}, {}, "other.exe"},
      {11, "text", std::string(81, 'a'), {}, {}, {}, {}, "cmd.exe"},
      {12, "image", "[图片 1x1]", {}, {}, join(img, "3_thumb.png"), {}, "mspaint.exe"},
      {13, "image", "[图片 0x0]", {}, {}, {}, {}, "mspaint.exe"},
      {14, "image", "[图片 2x2]", {}, join(img, "gone.png"), join(img, "3_thumb.png"), {},
       "mspaint.exe"},
      {15, "files", "null list", {}, {}, {}, {}, "explorer.exe"},
      {16, "files", "empty list", {}, {}, {}, "[]", "explorer.exe"},
      {17, "files", "number list", {}, {}, {}, "[1]", "explorer.exe"},
      {18, "files", "trailing list", {}, {}, {}, "[\"a\"] x", "explorer.exe"},
      {19, "text", "", {}, {}, {}, {}, "cmd.exe"},
      {20, "files", "/tmp/x\n/tmp/y", {}, {}, {}, "[\"/tmp/x\",\"/tmp/y\"]\n", "explorer.exe"},
      {21, "text", "contains --json here", {}, {}, {}, {}, "cmd.exe"},
      {22, "text", "back\\slash", {}, {}, {}, {}, ""},
  };
  // Timestamps are set after construction because the initializers above leave them at 0.
  for (auto& r : rows) r.created_at = at(static_cast<int>(r.id));
  return rows;
}

void make_standard(const std::string& data) {
  fs::create_directories(util::path_from_utf8(join(data, "images")));
  // Only 3.png and 3_thumb.png are written; gone.png never is.
  testsupport::write_file(util::path_from_utf8(join(join(data, "images"), "3.png")), IMAGE_BYTES);
  testsupport::write_file(util::path_from_utf8(join(join(data, "images"), "3_thumb.png")),
                          THUMB_BYTES);
  insert_rows(data, standard_rows(data));
}

// Counts relative to now, top programs without ties, and image files of
// known size (a sub-folder counts nothing).
void make_stats(const std::string& data) {
  // The ages are relative to the time of the test. Within 24 h are rows 5 and 6; within 7 days are
  // rows 3 to 6 (four); and there are six in all. This is the expected "24h: 2,7d: 4".
  std::int64_t now = db::now_ms();
  constexpr std::int64_t H = 3'600'000;
  // App counts of 3, 2 and 1 (cmd.exe, notepad.exe, empty) give a top list with no ties to order.
  insert_rows(data, {
                        {1, "text", "a", {}, {}, {}, {}, "notepad.exe", false, now - 30 * 24 * H},
                        {2, "text", "b", {}, {}, {}, {}, "notepad.exe", false, now - 20 * 24 * H},
                        {3, "text", "c", {}, {}, {}, {}, "cmd.exe", true, now - 3 * 24 * H},
                        {4, "text", "d", {}, {}, {}, {}, "", false, now - 2 * 24 * H},
                        {5, "text", "e", {}, {}, {}, {}, "cmd.exe", false, now - H},
                        {6, "text", "f", {}, {}, {}, {}, "cmd.exe", false, now - 1},
                    });
  // a.png and b.png make 2048 + 1000 = 3048 bytes, shown as 2 KB by integer division. The 5000
  // bytes in `sub` must not count.
  fs::path img = util::path_from_utf8(join(data, "images"));
  fs::create_directories(img / "sub");
  testsupport::write_file(img / "a.png", std::string(2048, 'a'));
  testsupport::write_file(img / "b.png", std::string(1000, 'b'));
  testsupport::write_file(img / "sub" / "c.png", std::string(5000, 'c'));
}

// None leaves the data folder uncreated. Empty makes a store with no rows; Standard and Stats fill
// it.
enum class Store { None, Empty, Standard, Stats };

struct Ctx {
  std::string root, data, work;
};

struct Case {
  std::string name;
  std::vector<std::string> args;
  Store store;
  std::string out;
  std::string err;
  int code;
  // Changes on top of the defaults in `run_cases`, matched by variable name; values may hold
  // placeholders.
  std::vector<EnvChange> env = {};
  // Runs after the store is built and before the program, with the case's folders.
  std::function<void(const Ctx&)> setup = nullptr;
  std::function<void(const Ctx&)> check = nullptr;
};

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  // The search resumes past the inserted text, so a replacement that contains `from` is never
  // matched again. For example, "\" becomes "\\" once, not endlessly.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// Returns -1 for a missing file, so {DB_BYTES} becomes "-1" when there is no store.
std::int64_t file_size(const std::string& path) {
  std::error_code ec;
  auto n = fs::file_size(util::path_from_utf8(path), ec);
  return ec ? -1 : static_cast<std::int64_t>(n);
}

// Placeholders are replaced in order. {JDATA} and {JSEP} are not touched by the {DATA} and {SEP}
// passes, because their brace is followed by J.
std::string fill(std::string s, const Ctx& ctx) {
  s = replace_all(s, "{DATA}", ctx.data);
  s = replace_all(s, "{ROOT}", ctx.root);
  s = replace_all(s, "{WORK}", ctx.work);
  // The data path with each backslash doubled, as it appears inside a JSON string.
  s = replace_all(s, "{JDATA}", replace_all(ctx.data, "\\", "\\\\"));
  s = replace_all(s, "{JSEP}", std::string(SEP) == "/" ? "/" : "\\\\");
  s = replace_all(s, "{SEP}", SEP);
  s = replace_all(s, "{NO_FILE}", util::os_error_text(NO_FILE));
  s = replace_all(s, "{NO_PATH}", util::os_error_text(NO_PATH));
  s = replace_all(s, "{NOT_DIR}", util::os_error_text(NOT_DIR));
  // The store size is read when `fill` is called. Expected output is filled after the program ran,
  // so {DB_BYTES} and {DB_KB} see the store as it left it.
  std::int64_t db_bytes = file_size(join(ctx.data, "ostrel.db"));
  s = replace_all(s, "{DB_BYTES}", std::to_string(db_bytes));
  // Integer division: 20480 bytes would show as 20.
  s = replace_all(s, "{DB_KB}", std::to_string(db_bytes / 1024));
  return s;
}

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(util::path_from_utf8(path), ec);
}

std::string slurp(const std::string& path) {
  return testsupport::read_file(util::path_from_utf8(path));
}

// The folders of one case in `tmp`: "data" (not made yet) and "work", the
// working folder of the run.
Ctx folders_in(const testsupport::TempDir& tmp) {
  // Only `work` is created. `data` is just a path, so cases can check that the program created it
  // or that nothing did.
  Ctx ctx;
  ctx.root = util::path_to_utf8(tmp.path());
  ctx.data = join(ctx.root, "data");
  ctx.work = join(ctx.root, "work");
  fs::create_directories(util::path_from_utf8(ctx.work));
  return ctx;
}

// Each case runs in its own temporary root. An ASSERT inside a case ends the whole loop, not only
// that case.
void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir tmp;
    const Ctx ctx = folders_in(tmp);
    if (c.store != Store::None) fs::create_directories(util::path_from_utf8(ctx.data));
    if (c.store == Store::Standard) make_standard(ctx.data);
    if (c.store == Store::Stats) make_stats(ctx.data);
    // Zero rows still open the store through `db::open`, so the file exists before the run.
    if (c.store == Store::Empty) insert_rows(ctx.data, {});
    if (c.setup) c.setup(ctx);

    // Defaults: this case's own data directory, no APPDATA, UTC; a case's
    // own changes replace them by name.
    std::map<std::string, EnvChange> env = {
        {"OSTREL_DATA_DIR", {"OSTREL_DATA_DIR", ctx.data}},
        {"APPDATA", {"APPDATA", std::nullopt}},
        {"TZ", {"TZ", "UTC"}},
    };
    // A case's own change replaces the default of the same name. For example, NO_VARS unsets both
    // OSTREL_DATA_DIR and APPDATA.
    for (auto change : c.env) {
      if (change.value) change.value = fill(*change.value, ctx);
      env[change.name] = change;
    }
    std::vector<EnvChange> changes;
    // Flattened in name order, which is what the run receives.
    for (auto& [name, change] : env) changes.push_back(change);
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(fill(a, ctx));

    // The working folder is `work`, so relative paths in arguments and relative data directories
    // resolve there.
    auto got = clitest::run_process(clitest::cli_program(), args, changes, ctx.work);
    ASSERT_TRUE(got.started) << clitest::cli_program() << " error " << got.start_error;
    // Filled after the run, for the store-size placeholders described in `fill`.
    EXPECT_EQ(got.out, fill(c.out, ctx));
    EXPECT_EQ(got.err, fill(c.err, ctx));
    EXPECT_EQ(got.code, c.code);
    if (c.check) c.check(ctx);
  }
}

// Nothing at all was created: neither a data directory nor a file in the
// working directory.
void nothing_created(const Ctx& ctx) {
  EXPECT_FALSE(exists(ctx.data));
  // Used with usage errors and early exits to prove that argument checking comes before any file
  // is made.
  EXPECT_TRUE(fs::is_empty(util::path_from_utf8(ctx.work)));
}

// Clears both variables that locate the data folder.
const std::vector<EnvChange> NO_VARS = {{"OSTREL_DATA_DIR", std::nullopt},
                                        {"APPDATA", std::nullopt}};

TEST(CliEndToEnd, CommandLine) {
  // Exit code 2 marks usage errors. For example, "bogus --limit 0" reports the bad limit rather
  // than the unknown command, so options are checked before the command word.
  run_cases({
      {"no argument", {}, Store::None, "", usage(), 2, NO_VARS, nullptr, nothing_created},
      {"help ignores the rest", {"--help", "extra", "--limit", "0"}, Store::None, usage(), "", 0,
       NO_VARS, nullptr, nothing_created},
      {"short help", {"-h"}, Store::None, usage(), "", 0, NO_VARS},
      {"version", {"-V", "list"}, Store::None, "ostrel-cli 0.2.0\n", "", 0, NO_VARS},
      {"long version", {"--version"}, Store::None, "ostrel-cli 0.2.0\n", "", 0, NO_VARS},
      {"help after the command is a positional", {"list", "--help"}, Store::None, "",
       "错误: list 不接受位置参数: --help\n", 2, NO_VARS, nullptr, nothing_created},
      {"option as command word", {"--json", "list"}, Store::None, "", "错误: 未知命令: --json\n", 2},
      {"command word is case-sensitive", {"LIST"}, Store::None, "", "错误: 未知命令: LIST\n", 2},
      {"-H is no help", {"-H"}, Store::None, "", "错误: 未知命令: -H\n", 2},
      {"empty command word", {""}, Store::None, "", "错误: 未知命令: \n", 2},
      {"bad option before unknown command", {"bogus", "--limit", "0"}, Store::None, "",
       "错误: --limit 必须大于 0\n", 2, NO_VARS, nullptr, nothing_created},
      {"limit without value", {"list", "--limit"}, Store::None, "", "错误: --limit 需要一个数值\n", 2},
      {"negative limit", {"list", "--limit", "-5"}, Store::None, "", "错误: --limit 无效: -5\n", 2},
      {"limit past 32 bits", {"list", "--limit", "4294967296"}, Store::None, "",
       "错误: --limit 无效: 4294967296\n", 2},
      {"limit with a blank", {"list", "--limit", " 5"}, Store::None, "", "错误: --limit 无效:  5\n", 2},
      {"zero limit", {"list", "--limit", "000"}, Store::None, "", "错误: --limit 必须大于 0\n", 2},
      {"type in capitals", {"list", "--type", "TEXT"}, Store::None, "",
       "错误: --type 无效: TEXT(可选 text|rich|image|files)\n", 2},
      {"empty type", {"list", "--type", ""}, Store::None, "",
       "错误: --type 无效: (可选 text|rich|image|files)\n", 2},
      {"type without value", {"list", "--type"}, Store::None, "", "错误: --type 需要类型\n", 2},
      {"search without value", {"list", "--search"}, Store::None, "", "错误: --search 需要关键词\n", 2},
      {"out without value", {"export", "--out"}, Store::None, "", "错误: --out 需要文件路径\n", 2},
      {"list positionals", {"list", "a", "--json", "b"}, Store::None, "",
       "错误: list 不接受位置参数: a b\n", 2},
      {"no joined option values", {"list", "--limit=5"}, Store::None, "",
       "错误: list 不接受位置参数: --limit=5\n", 2},
      {"lone hyphens are positionals", {"list", "-", "--"}, Store::None, "",
       "错误: list 不接受位置参数: - --\n", 2},
      {"get without id", {"get"}, Store::None, "", "错误: get 需要恰好一个条目 id\n", 2},
      {"get with two ids", {"get", "1", "2"}, Store::None, "", "错误: get 需要恰好一个条目 id\n", 2},
      {"out takes the id", {"get", "--out", "5"}, Store::None, "", "错误: get 需要恰好一个条目 id\n", 2},
      {"id not a number", {"get", "x"}, Store::None, "", "错误: id 无效: x\n", 2},
      {"id past 64 bits", {"get", "9223372036854775808"}, Store::None, "",
       "错误: id 无效: 9223372036854775808\n", 2},
      {"ignored option still checked", {"get", "1", "--limit", "x"}, Store::None, "",
       "错误: --limit 无效: x\n", 2},
      {"copy without id", {"copy"}, Store::None, "", "错误: copy 需要恰好一个条目 id\n", 2},
      {"copy id not a number", {"copy", "1.5"}, Store::None, "", "错误: id 无效: 1.5\n", 2},
  });
}

TEST(CliEndToEnd, DataDirectory) {
  // Returns a check that fills `rel` for the case and expects that path to exist.
  auto has_store = [](std::string rel) {
    return [rel](const Ctx& ctx) { EXPECT_TRUE(exists(fill(rel, ctx))) << fill(rel, ctx); };
  };
  std::vector<Case> cases = {
      {"neither variable", {"list"}, Store::None, "", "错误: 未找到 %APPDATA% 环境变量\n", 1, NO_VARS,
       nullptr, nothing_created},
      {"under APPDATA", {"list"}, Store::None, "(无条目)\n", "", 0,
       {{"OSTREL_DATA_DIR", std::nullopt}, {"APPDATA", "{ROOT}{SEP}roam"}}, nullptr,
       has_store("{ROOT}{SEP}roam{SEP}com.ostrel.app{SEP}ostrel.db")},
      {"APPDATA with a trailing separator", {"list"}, Store::None, "(无条目)\n", "", 0,
       {{"OSTREL_DATA_DIR", std::nullopt}, {"APPDATA", "{ROOT}{SEP}"}}, nullptr,
       has_store("{ROOT}{SEP}com.ostrel.app{SEP}ostrel.db")},
      {"empty APPDATA is the working directory", {"list"}, Store::None, "(无条目)\n", "", 0,
       {{"OSTREL_DATA_DIR", std::nullopt}, {"APPDATA", ""}}, nullptr,
       has_store("{WORK}{SEP}com.ostrel.app{SEP}ostrel.db")},
      {"nested levels are created", {"list"}, Store::None, "(无条目)\n", "", 0,
       {{"OSTREL_DATA_DIR", "{ROOT}{SEP}a{SEP}b{SEP}c"}}, nullptr,
       has_store("{ROOT}{SEP}a{SEP}b{SEP}c{SEP}ostrel.db")},
      {"data directory with Chinese characters", {"export", "--out", "导出.txt"}, Store::None,
       "已导出 0 条 -> 导出.txt\n", "", 0, {{"OSTREL_DATA_DIR", "{ROOT}{SEP}数据{SEP}剪贴板"}}, nullptr,
       [](const Ctx& ctx) {
         // Checks that the store lies under the non-ASCII nested folders and that the export file
         // has the non-ASCII name in the working folder.
         EXPECT_TRUE(exists(join(join(join(ctx.root, "数据"), "剪贴板"), "ostrel.db")));
         EXPECT_TRUE(exists(join(ctx.work, "导出.txt")));
       }},
      {"relative data directory", {"list"}, Store::None, "(无条目)\n", "", 0,
       {{"OSTREL_DATA_DIR", "rel{SEP}x"}}, nullptr, has_store("{WORK}{SEP}rel{SEP}x{SEP}ostrel.db")},
      {"empty data directory is the working directory", {"list"}, Store::None, "(无条目)\n", "", 0,
       {{"OSTREL_DATA_DIR", ""}, {"APPDATA", "{ROOT}{SEP}roam"}}, nullptr,
       [](const Ctx& ctx) {
         // An empty OSTREL_DATA_DIR means the working folder even when APPDATA is set, so nothing
         // is made under roam.
         EXPECT_TRUE(exists(join(ctx.work, "ostrel.db")));
         EXPECT_FALSE(exists(join(ctx.root, "roam")));
       }},
      {"data directory is a file", {"list"}, Store::None, "",
       "错误: 打开数据库失败: unable to open database file: {ROOT}{SEP}file{SEP}ostrel.db\n", 1,
       {{"OSTREL_DATA_DIR", "{ROOT}{SEP}file"}},
       [](const Ctx& ctx) { testsupport::write_file(util::path_from_utf8(join(ctx.root, "file")), "x"); }},
      {"data directory below a file", {"stats"}, Store::None, "",
       "错误: 创建数据目录失败: {NOT_DIR}\n", 1, {{"OSTREL_DATA_DIR", "{ROOT}{SEP}file{SEP}sub"}},
       [](const Ctx& ctx) { testsupport::write_file(util::path_from_utf8(join(ctx.root, "file")), "x"); }},
      {"store file is no database", {"get", "1"}, Store::None, "",
       "错误: 打开数据库失败: file is not a database\n", 1, {},
       [](const Ctx& ctx) {
         // Ostrel.db holds 4096 bytes that are not SQLite, so opening it must fail with SQLite's
         // message.
         fs::create_directories(util::path_from_utf8(ctx.data));
         testsupport::write_file(util::path_from_utf8(join(ctx.data, "ostrel.db")),
                                 std::string(4096, 'z'));
       }},
      {"clips table of another shape", {"list"}, Store::None, "",
       "错误: 查询失败: no such column: text\n", 1, {},
       [](const Ctx& ctx) {
         fs::create_directories(util::path_from_utf8(ctx.data));
         sqlite3* h = nullptr;
         // A clips table without a text column: opening succeeds, and the failure comes from the
         // query.
         sqlite3_open(join(ctx.data, "ostrel.db").c_str(), &h);
         sqlite3_exec(h, "CREATE TABLE clips (id INTEGER PRIMARY KEY, type TEXT, created_at INTEGER,"
                         " pinned INTEGER, source_app TEXT)", nullptr, nullptr, nullptr);
         sqlite3_close(h);
       }},
      {"usage error touches nothing", {"get", "x"}, Store::None, "", "错误: id 无效: x\n", 2, {}, nullptr,
       nothing_created},
  };
#ifdef _WIN32
  cases.push_back({"ill-formed data directory falls back to APPDATA", {"list"}, Store::None,
                   "(无条目)\n", "", 0,
                   {{"OSTREL_DATA_DIR", "{ROOT}{SEP}own", true}, {"APPDATA", "{ROOT}{SEP}roam"}},
                   nullptr, has_store("{ROOT}{SEP}roam{SEP}com.ostrel.app{SEP}ostrel.db")});
#else
  // Any bytes but NUL make a POSIX folder name: one that is not UTF-8 is the
  // folder asked for, not a reason to look elsewhere.
  cases.push_back({"data directory that is not UTF-8 is used as it is", {"list"}, Store::None,
                   "(无条目)\n", "", 0,
                   {{"OSTREL_DATA_DIR", "{ROOT}{SEP}own", true}, {"APPDATA", "{ROOT}{SEP}roam"}},
                   nullptr, [](const Ctx& ctx) {
                     EXPECT_TRUE(exists(join(ctx.root, "own\xED\xA0\x80") + "/ostrel.db"));
                     EXPECT_FALSE(exists(join(ctx.root, "roam")));
                   }});
#endif
#ifdef _WIN32
  cases.push_back({"quoted data directory", {"list"}, Store::None, "",
                   "错误: 创建数据目录失败: " + util::os_error_text(123) + "\n", 1,
                   {{"OSTREL_DATA_DIR", "\"{ROOT}{SEP}q\""}}});
#endif
  run_cases(cases);
}

// The zone the rows are shown in. Natively every case runs with TZ=UTC;
// under Wine the zone is the session's, which a child's TZ does not change,
// so the rows follow what the platform reports (the conversion itself is
// covered in-process).
std::int64_t row_bias() {
#ifdef _WIN32
  // Under Wine the rows follow the bias the program itself reports for the session zone.
  return cli::current_total_bias();
#else
  return 0;
#endif
}

// Builds one expected list line, with the kind padded to five characters. For example, `row(9,
// "text", "pinned note", true)` gives "[9] *text  <time>  pinned note\n".
std::string row(int id, const std::string& kind, const std::string& preview, bool pinned = false) {
  std::string padded = kind;
  while (padded.size() < 5) padded += ' ';
  return "[" + std::to_string(id) + "] " + (pinned ? "*" : " ") + padded + " " +
         cli::local_time_text(T0 + id * 60'000, row_bias()) + "  " + preview + "\n";
}

std::string eighty_han() {
  std::string s;
  for (int i = 0; i < 80; ++i) s += "汉";
  return s;
}

#ifndef _WIN32
// CST-8 in POSIX notation is eight hours ahead, so row 9 (9 minutes past T0) shows as 08:09. EST5
// is five hours behind, so the same row moves to 19:09 of the day before.
TEST(CliEndToEnd, ListingFollowsTheZone) {
  run_cases({
      {"offset of the zone in effect", {"list", "--limit", "1"}, Store::Standard,
       "[9] *text  2024-01-15 08:09  pinned note\n", "", 0, {{"TZ", "CST-8"}}},
      {"negative offset crosses the date", {"list", "--limit", "1"}, Store::Standard,
       "[9] *text  2024-01-14 19:09  pinned note\n", "", 0, {{"TZ", "EST5"}}},
  });
}
#endif

// A row the store cannot read fails the whole list: nothing of it is printed.
TEST(CliEndToEnd, UnreadableRow) {
  testsupport::TempDir tmp;
  std::string root = util::path_to_utf8(tmp.path());
  std::string data = join(root, "data");
  fs::create_directories(util::path_from_utf8(data));
  // Ids 1 and 3 are stored normally; id 2 is added next with a blob instead of text.
  insert_rows(data, {{1, "text", "one", {}, {}, {}, {}, "a", false, T0},
                     {3, "text", "three", {}, {}, {}, {}, "a", false, T0}});
  {
    // The scope closes this connection before the program runs.
    auto conn = db::open(util::path_from_utf8(data));
    ASSERT_TRUE(conn.ok());
    ASSERT_EQ(sqlite3_exec(conn->get(),
                           "INSERT INTO clips (id, type, text, created_at) VALUES (2, 'text', x'00ff', 0)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err_prefix;
    int code;
  } cases[] = {
      {{"list"}, "", "错误: 查询失败: ", 1},
      {{"list", "--json"}, "", "错误: 查询失败: ", 1},
      {{"get", "2"}, "", "错误: 查询失败: ", 1},
      {{"get", "3"}, "three\n", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    auto got = clitest::run_process(clitest::cli_program(), c.args,
                                    {{"OSTREL_DATA_DIR", data}, {"TZ", "UTC"}}, root);
    ASSERT_TRUE(got.started) << "error " << got.start_error;
    EXPECT_EQ(got.out, c.out);
    // Only the prefix is compared, since the rest is SQLite's own message. The next check pins
    // stderr to be empty exactly when no error is expected.
    EXPECT_EQ(got.err.substr(0, c.err_prefix.size()), c.err_prefix);
    EXPECT_EQ(got.err.empty(), c.err_prefix.empty()) << got.err;
    EXPECT_EQ(got.code, c.code);
  }
}

TEST(CliEndToEnd, Listing) {
  // The default limit of 20: pinned row 9 first, then ids 22 down to 3 without 9, so rows 2 and 1
  // fall outside. Previews fold whitespace runs and line breaks into single spaces and trim them;
  // row 5 becomes "a b c d".
  std::string first20 = row(9, "text", "pinned note", true) + row(22, "text", "back\\slash") +
                        row(21, "text", "contains --json here") +
                        row(20, "files", "/tmp/x /tmp/y") + row(19, "text", "") +
                        row(18, "files", "trailing list") + row(17, "files", "number list") +
                        row(16, "files", "empty list") + row(15, "files", "null list") +
                        row(14, "image", "[图片 2x2]") + row(13, "image", "[图片 0x0]") +
                        row(12, "image", "[图片 1x1]") + row(11, "text", std::string(80, 'a') + "…") +
                        row(10, "x", "odd kind") + row(8, "IMAGE", "shouted image") +
                        row(7, "text", "under_score and 50% off") + row(6, "text", eighty_han() + "…") +
                        row(5, "text", "a b c d") + row(4, "files", "C:\\a.txt C:\\b c.txt") +
                        row(3, "image", "[图片 2x2]");
  // With --search, even an empty one, --type filters before --limit. Without it, --type filters
  // the first N rows. So images 14, 13, 12 and 3 all lie within the first 20, while the first 5
  // (9, 22, 21, 20, 19) hold none.
  run_cases({
      {"default limit, pinned first", {"list"}, Store::Standard, first20, "", 0},
      {"limit", {"list", "--limit", "+2"}, Store::Standard,
       row(9, "text", "pinned note", true) + row(22, "text", "back\\slash"), "", 0},
      {"last limit counts", {"list", "--limit", "5", "--limit", "1"}, Store::Standard,
       row(9, "text", "pinned note", true), "", 0},
      {"empty store", {"list"}, Store::Empty, "(无条目)\n", "", 0},
      {"search ignores ASCII case", {"list", "--search", "HELLO"}, Store::Standard,
       row(1, "text", "hello world"), "", 0},
      {"percent is literal", {"list", "--search", "%"}, Store::Standard,
       row(7, "text", "under_score and 50% off") + row(2, "rich", "Rich text 100%"), "", 0},
      {"underscore is literal", {"list", "--search", "_"}, Store::Standard,
       row(7, "text", "under_score and 50% off"), "", 0},
      {"backslash is literal", {"list", "--search", "\\"}, Store::Standard,
       row(22, "text", "back\\slash") + row(4, "files", "C:\\a.txt C:\\b c.txt"), "", 0},
      {"search beyond the preview cut", {"list", "--search", "汉汉", "--limit", "1"}, Store::Standard,
       row(6, "text", eighty_han() + "…"), "", 0},
      {"search for an option name", {"list", "--search", "--json"}, Store::Standard,
       row(21, "text", "contains --json here"), "", 0},
      {"no match", {"list", "--search", "nowhere"}, Store::Standard, "(无条目)\n", "", 0},
      {"empty search filters kind before the limit", {"list", "--search", "", "--type", "files", "--limit", "3"},
       Store::Standard,
       row(20, "files", "/tmp/x /tmp/y") + row(18, "files", "trailing list") +
           row(17, "files", "number list"),
       "", 0},
      {"kind filter after the limit", {"list", "--type", "image"}, Store::Standard,
       row(14, "image", "[图片 2x2]") + row(13, "image", "[图片 0x0]") + row(12, "image", "[图片 1x1]") +
           row(3, "image", "[图片 2x2]"),
       "", 0},
      {"kind filter can empty the list", {"list", "--type", "image", "--limit", "5"}, Store::Standard,
       "(无条目)\n", "", 0},
      {"rich beyond the default limit", {"list", "--type", "rich"}, Store::Standard, "(无条目)\n", "", 0},
      {"largest limit", {"list", "--type", "rich", "--limit", "4294967295"}, Store::Standard,
       row(2, "rich", "Rich text 100%"), "", 0},
      {"out is ignored", {"list", "--type", "rich", "--limit", "21", "--out", "x"}, Store::Standard,
       row(2, "rich", "Rich text 100%"), "", 0,
       {}, nullptr, [](const Ctx& ctx) { EXPECT_FALSE(exists(join(ctx.work, "x"))); }},
      {"json list", {"list", "--limit", "2", "--json"}, Store::Standard,
       "[\n"
       "  {\n    \"id\": 9,\n    \"clip_type\": \"text\",\n    \"preview\": \"pinned note\",\n"
       "    \"source_app\": \"cmd.exe\",\n    \"created_at\": 1705277340000,\n    \"pinned\": true\n  },\n"
       "  {\n    \"id\": 22,\n    \"clip_type\": \"text\",\n    \"preview\": \"back\\\\slash\",\n"
       "    \"source_app\": \"\",\n    \"created_at\": 1705278120000,\n    \"pinned\": false\n  }\n"
       "]\n",
       "", 0},
      {"json preview is the stored one", {"list", "--search", "a\t", "--json"}, Store::Standard,
       "[\n  {\n    \"id\": 5,\n    \"clip_type\": \"text\",\n"
       "    \"preview\": \"  a\\t\\tb\\r\\n c\u00a0\u3000d  \",\n    \"source_app\": \"cmd.exe\",\n"
       "    \"created_at\": 1705277100000,\n    \"pinned\": false\n  }\n]\n",
       "", 0},
      {"empty json list", {"list", "--json", "--type", "image", "--limit", "5"}, Store::Standard, "[]\n", "", 0},
  });
}

// Row 1 as `get --json` prints it. created_at is T0 + 60000, and source_title is the 'title' that
// `insert_rows` stores.
const std::string JSON_TEXT_1 =
    "{\n"
    "  \"id\": 1,\n"
    "  \"clip_type\": \"text\",\n"
    "  \"text\": \"hello world\",\n"
    "  \"html\": null,\n"
    "  \"image_path\": null,\n"
    "  \"thumb_path\": null,\n"
    "  \"file_paths\": null,\n"
    "  \"source_app\": \"cmd.exe\",\n"
    "  \"source_title\": \"title\",\n"
    "  \"created_at\": 1705276860000,\n"
    "  \"pinned\": false\n"
    "}\n";

// Which file on disk `path` names (its volume and its number there), the
// same however the path is spelled; nullopt when there is none.
std::optional<std::pair<std::uint64_t, std::uint64_t>> file_identity(const std::string& path) {
#ifdef _WIN32
  // Access 0 with FILE_FLAG_BACKUP_SEMANTICS also opens folders, and full sharing avoids
  // conflicting with the program's own handles.
  HANDLE h = CreateFileW(util::path_from_utf8(path).c_str(), 0,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const BOOL got = GetFileInformationByHandle(h, &info);
  CloseHandle(h);
  if (!got) return std::nullopt;
  // The volume serial plus the 64-bit file index identify the file however the path is spelled.
  return std::pair{std::uint64_t(info.dwVolumeSerialNumber),
                   (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
#else
  struct stat st;
  // `stat` follows links, so a link reports its target's device and inode.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::pair{std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)};
#endif
}

// The names directly in a folder, sorted.
std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // Errors end the listing quietly, so an unreadable folder gives a short or empty list.
  for (fs::directory_iterator it(util::path_from_utf8(folder), ec), end; !ec && it != end;
       it.increment(ec))
    names.push_back(util::path_to_utf8(it->path().filename()));
  std::sort(names.begin(), names.end());
  return names;
}

// A case's setup and check around the clip's own image file {DATA}/images/3.png
// when it is also the output: the setup dates the file an hour back, so that
// any rewrite shows in its time, notes which file it is, and makes the
// folder read-only; the check finds that same file there, with that time and
// its bytes, and nothing new beside it. A copy renamed over the file gives
// another file, a rewrite in place a new time. The read-only folder refuses
// the temporary file of such a copy outright, but only to a user other than
// root, which ignores the mode (and on Windows the mode of a folder means
// nothing); the file's identity catches it there.
struct AroundCase {
  std::function<void(const Ctx&)> setup, check;
};
AroundCase image_left_alone(std::function<void(const Ctx&)> before = nullptr) {
  struct Seen {
    std::optional<std::pair<std::uint64_t, std::uint64_t>> identity;
    fs::file_time_type written;
  };
  // `setup` and `check` are copied into a Case, so they share what they saw through this pointer.
  // Each call makes its own `Seen`, which is why every case that uses it needs a separate call.
  auto seen = std::make_shared<Seen>();
  auto image = [](const Ctx& ctx) { return join(join(ctx.data, "images"), "3.png"); };
  // Mode 0555: everyone may read and enter the folder, but no one may add a file to it.
  constexpr fs::perms READ_ONLY = fs::perms::owner_read | fs::perms::owner_exec |
                                  fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec;
  AroundCase around;
  around.setup = [=](const Ctx& ctx) {
    if (before) before(ctx);
    const fs::path p = util::path_from_utf8(image(ctx));
    std::error_code ec;
    // Dating the file an hour back means any rewrite during the run leaves a clearly later time,
    // even on coarse timestamps.
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1), ec);
    ASSERT_FALSE(ec) << ec.message();
    seen->written = fs::last_write_time(p);
    seen->identity = file_identity(image(ctx));
    ASSERT_TRUE(seen->identity);
    fs::permissions(util::path_from_utf8(join(ctx.data, "images")), READ_ONLY, ec);
  };
  around.check = [=](const Ctx& ctx) {
    std::error_code ec;
    // The owner's write bit is given back first, so the temporary root can be removed afterwards.
    fs::permissions(util::path_from_utf8(join(ctx.data, "images")), fs::perms::owner_all,
                    fs::perm_options::add, ec);
    EXPECT_EQ(file_identity(image(ctx)), seen->identity);
    EXPECT_EQ(fs::last_write_time(util::path_from_utf8(image(ctx)), ec), seen->written);
    EXPECT_EQ(slurp(image(ctx)), IMAGE_BYTES);
    // Exactly the two files: a temporary file left behind, or a renamed one, would show up here.
    EXPECT_EQ(names_in(join(ctx.data, "images")), (std::vector<std::string>{"3.png", "3_thumb.png"}));
  };
  return around;
}

TEST(CliEndToEnd, GetOneClip) {
  // Expects `name` not to exist in the working folder, for cases that must not write there.
  auto no_file = [](std::string name) {
    return [name](const Ctx& ctx) { EXPECT_FALSE(exists(join(ctx.work, name))) << name; };
  };
  auto holds = [](std::string path, std::string bytes) {
    return [path, bytes](const Ctx& ctx) { EXPECT_EQ(slurp(fill(path, ctx)), bytes); };
  };
  std::string img3 = "{DATA}{SEP}images{SEP}3.png";
  std::string thumb3 = "{DATA}{SEP}images{SEP}3_thumb.png";
  std::string out_msg = "错误: 图片条目必须用 --out FILE 导出 PNG(或加 --json 查看元数据)\n";
  // `work` and `data` are siblings under root, so this relative spelling, with its "." step, names
  // the same image.
  std::string img3_from_work = "..{SEP}data{SEP}.{SEP}images{SEP}3.png";
  // Two separate objects, because each keeps the identity and time of its own case.
  const AroundCase itself = image_left_alone();
  const AroundCase itself_from_work = image_left_alone();
  std::vector<Case> cases = {
      {"text", {"get", "1"}, Store::Standard, "hello world\n", "", 0},
      {"rich prints its text only", {"get", "2"}, Store::Standard, "Rich text 100%\n", "", 0},
      {"kind in capitals is text", {"get", "8"}, Store::Standard, "shouted image\n", "", 0},
      {"text unchanged", {"get", "5"}, Store::Standard, "  a\t\tb\r\n c\u00a0\u3000d  \n", "", 0},
      {"empty text", {"get", "19"}, Store::Standard, "\n", "", 0},
      {"out ignored for text", {"get", "1", "--out", "f.txt"}, Store::Standard, "hello world\n", "", 0,
       {}, nullptr, no_file("f.txt")},
      {"file list decoded", {"get", "4"}, Store::Standard, "C:\\a.txt\nC:\\b  c.txt\n", "", 0},
      {"file list with trailing line break", {"get", "20"}, Store::Standard, "/tmp/x\n/tmp/y\n", "", 0},
      {"null file list", {"get", "15"}, Store::Standard, "", "错误: 文件列表为空\n", 1},
      {"empty file list", {"get", "16"}, Store::Standard, "", "错误: 文件列表为空\n", 1},
      {"file list of numbers", {"get", "17"}, Store::Standard, "", "错误: 文件列表为空\n", 1},
      {"file list with trailing text", {"get", "18"}, Store::Standard, "", "错误: 文件列表为空\n", 1},
      {"image needs out", {"get", "3"}, Store::Standard, "", out_msg, 1},
      {"image needs out even without paths", {"get", "13"}, Store::Standard, "", out_msg, 1},
      {"image without paths", {"get", "13", "--out", "x.png"}, Store::Standard, "",
       "错误: 图片文件不存在\n", 1, {}, nullptr, no_file("x.png")},
      {"image copied", {"get", "3", "--out", "out.png"}, Store::Standard,
       "已导出 " + img3 + " -> out.png\n", "", 0, {}, nullptr, holds("{WORK}{SEP}out.png", IMAGE_BYTES)},
      {"image replaces a file", {"get", "3", "--out", "out.png"}, Store::Standard,
       "已导出 " + img3 + " -> out.png\n", "", 0, {},
       [](const Ctx& ctx) {
         testsupport::write_file(util::path_from_utf8(join(ctx.work, "out.png")), std::string(5000, 'o'));
       },
       holds("{WORK}{SEP}out.png", IMAGE_BYTES)},
      {"image onto itself keeps the only copy", {"get", "3", "--out", img3}, Store::Standard,
       "已导出 " + img3 + " -> " + img3 + "\n", "", 0, {}, itself.setup, itself.check},
      {"image onto itself spelled from the working folder", {"get", "3", "--out", img3_from_work},
       Store::Standard, "已导出 " + img3 + " -> " + img3_from_work + "\n", "", 0, {},
       itself_from_work.setup, itself_from_work.check},
      {"thumbnail only", {"get", "12", "--out", "t.png"}, Store::Standard,
       "已导出 " + thumb3 + " -> t.png\n", "", 0, {}, nullptr, holds("{WORK}{SEP}t.png", THUMB_BYTES)},
      {"full image gone, no thumbnail fallback", {"get", "14", "--out", "t.png"}, Store::Standard, "",
       "错误: 导出失败: {NO_FILE}\n", 1, {}, nullptr, no_file("t.png")},
      {"out in a missing folder", {"get", "3", "--out", "missing{SEP}x.png"}, Store::Standard, "",
       "错误: 导出失败: {NO_PATH}\n", 1, {}, nullptr, no_file("missing")},
      {"json ignores out", {"get", "3", "--json", "--out", "x.png"}, Store::Standard,
       "{\n  \"id\": 3,\n  \"clip_type\": \"image\",\n  \"text\": \"[图片 2x2]\",\n  \"html\": null,\n"
       "  \"image_path\": \"{JDATA}{JSEP}images{JSEP}3.png\",\n"
       "  \"thumb_path\": \"{JDATA}{JSEP}images{JSEP}3_thumb.png"
           "\",\n  \"file_paths\": null,\n  \"source_app\": \"mspaint.exe\",\n"
           "  \"source_title\": \"title\",\n  \"created_at\": 1705276980000,\n  \"pinned\": false\n}\n",
       "", 0, {}, nullptr, no_file("x.png")},
      {"json text detail", {"get", "1", "--json"}, Store::Standard, JSON_TEXT_1, "", 0},
      {"json file list stays one string", {"get", "4", "--json"}, Store::Standard,
       "{\n  \"id\": 4,\n  \"clip_type\": \"files\",\n  \"text\": \"C:\\\\a.txt\\nC:\\\\b  c.txt\",\n"
       "  \"html\": null,\n  \"image_path\": null,\n  \"thumb_path\": null,\n"
       "  \"file_paths\": \"[\\\"C:\\\\\\\\a.txt\\\",\\\"C:\\\\\\\\b  c.txt\\\"]\",\n"
       "  \"source_app\": \"explorer.exe\",\n  \"source_title\": \"title\",\n"
       "  \"created_at\": 1705277040000,\n  \"pinned\": false\n}\n",
       "", 0},
      {"json rich detail", {"get", "2", "--json"}, Store::Standard,
       "{\n  \"id\": 2,\n  \"clip_type\": \"rich\",\n  \"text\": \"Rich text 100%\",\n"
       "  \"html\": \"<b>Rich</b> text 100%\",\n  \"image_path\": null,\n  \"thumb_path\": null,\n"
       "  \"file_paths\": null,\n  \"source_app\": \"chrome.exe\",\n  \"source_title\": \"title\",\n"
       "  \"created_at\": 1705276920000,\n  \"pinned\": false\n}\n",
       "", 0},
      {"missing clip", {"get", "999"}, Store::Standard, "", "错误: 条目不存在: #999\n", 1},
      {"missing clip under json", {"get", "999", "--json"}, Store::Standard, "", "错误: 条目不存在: #999\n", 1},
      {"id shown in plain decimal", {"get", "+000999"}, Store::Standard, "", "错误: 条目不存在: #999\n", 1},
      {"negative id looked up", {"get", "-5"}, Store::Standard, "", "错误: 条目不存在: #-5\n", 1},
      {"minus zero", {"get", "-0"}, Store::Standard, "", "错误: 条目不存在: #0\n", 1},
      {"plus sign id", {"get", "+1"}, Store::Standard, "hello world\n", "", 0},
      {"fresh store has no clip", {"get", "1"}, Store::None, "", "错误: 条目不存在: #1\n", 1},
  };
#ifndef _WIN32
  // A link in the working folder to the image. It is made before the back-dating, so the check
  // compares against the target itself.
  const AroundCase through_link = image_left_alone([](const Ctx& ctx) {
    fs::create_symlink(util::path_from_utf8(join(join(ctx.data, "images"), "3.png")),
                       util::path_from_utf8(join(ctx.work, "link.png")));
  });
  cases.push_back({"image onto a link to itself", {"get", "3", "--out", "link.png"}, Store::Standard,
                   "已导出 " + img3 + " -> link.png\n", "", 0, {}, through_link.setup,
                   through_link.check});
#endif
  run_cases(cases);
}

TEST(CliEndToEnd, Copy) {
  run_cases({
      {"missing clip", {"copy", "999"}, Store::Standard, "", "错误: 条目不存在: #999\n", 1},
      {"empty file list", {"copy", "16"}, Store::Standard, "", "错误: 文件列表为空\n", 1},
      {"image without paths", {"copy", "13"}, Store::Standard, "", "错误: 图片不存在\n", 1},
  });
}

#ifdef _WIN32
// What another process finds on the clipboard after ostrel-cli has ended.
std::optional<std::string> clipboard_block(UINT format) {
  std::optional<std::string> bytes;
  // Tries to open the clipboard up to 20 times, 10 ms apart, since another process may still hold
  // it open.
  for (int attempt = 0; attempt < 20 && !OpenClipboard(nullptr); ++attempt) Sleep(10);
  if (HANDLE h = GetClipboardData(format)) {
    if (void* p = GlobalLock(h)) {
      // `GlobalSize` is the whole allocated block, so any padding after the data is part of the
      // comparison.
      bytes = std::string(static_cast<const char*>(p), GlobalSize(h));
      GlobalUnlock(h);
    }
  }
  CloseClipboard();
  return bytes;
}

// Little-endian UTF-16 with a two-byte terminator. For example, u"A" becomes 'A', 0, 0, 0.
std::string utf16_block(std::u16string_view text) {
  std::string out;
  for (char16_t c : text) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out + std::string(2, '\0');
}

// The copy read back from a second process: the formats the clip was
// captured in, byte for byte, still there after the copying process ended.
TEST(CliEndToEnd, CopyReachesOtherProcesses) {
  std::string html = "<b>Rich</b> text 100%";
  // The header is exactly 105 characters. Each field is 10 digits wide, so its length does not
  // depend on the numbers; 106 leaves room for the NUL.
  char header[106];
  // Both starts lie at 105, where the HTML follows the header. Both ends lie at 105 plus the 21
  // bytes of `html`, which is 126.
  std::snprintf(header, sizeof header,
                "Version:0.9\r\nStartHTML:%010d\r\nEndHTML:%010d\r\nStartFragment:%010d\r\n"
                "EndFragment:%010d\r\n",
                105, 105 + static_cast<int>(html.size()), 105, 105 + static_cast<int>(html.size()));
  // A 20-byte header whose first field gives the offset of the paths (20), two zero fields, and a
  // wide-character flag of 1. Then come the two paths, each NUL-terminated, and a final empty
  // string.
  std::string hdrop = std::string("\x14\0\0\0", 4) + std::string(12, '\0') + std::string("\x01\0\0\0", 4) +
                      utf16_block(u"C:\\a.txt") + utf16_block(u"C:\\b  c.txt") + std::string(2, '\0');
  UINT html_format = RegisterClipboardFormatW(L"HTML Format");
  struct Check {
    UINT format;
    std::optional<std::string> bytes;
  };
  struct CopyCase {
    std::string id, line;
    std::vector<Check> checks;
  } cases[] = {
      {"1", "已复制 #1(text)到剪贴板\n", {{CF_UNICODETEXT, utf16_block(u"hello world") + '\0'}}},
      {"+02", "已复制 #2(rich)到剪贴板\n",
       {{CF_UNICODETEXT, utf16_block(u"Rich text 100%")},
        {html_format, std::string(header) + html + '\0'}}},
      {"4", "已复制 #4(files)到剪贴板\n",
       {{CF_HDROP, hdrop + '\0'}, {CF_UNICODETEXT, std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    testsupport::TempDir tmp;
    std::string data = join(util::path_to_utf8(tmp.path()), "data");
    fs::create_directories(util::path_from_utf8(data));
    make_standard(data);
    // --json and --out are given to `copy` as well, and ignored: the output is the plain line, and
    // file "f" is never created.
    auto got = clitest::run_process(clitest::cli_program(), {"copy", c.id, "--json", "--out", "f"},
                                    {{"OSTREL_DATA_DIR", data}}, util::path_to_utf8(tmp.path()));
    ASSERT_TRUE(got.started) << "error " << got.start_error;
    EXPECT_EQ(got.out, c.line);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.code, 0);
    // A nullopt expectation means the format must be absent; the file list is put on the clipboard
    // without text.
    for (const auto& check : c.checks) EXPECT_EQ(clipboard_block(check.format), check.bytes) << check.format;
    EXPECT_FALSE(exists(join(util::path_to_utf8(tmp.path()), "f")));
  }
}
#endif

#ifdef _WIN32
// The first `rows` lines that ostrel-cli leaves on a fresh console it writes
// to directly, trailing blanks dropped, as UTF-8.
std::vector<std::string> console_rows(const std::vector<std::string>& args, short rows) {
  std::vector<std::string> lines;
  // Leaves any inherited console and makes a fresh one, so only this run's output is on the
  // screen.
  FreeConsole();
  if (!AllocConsole()) return lines;
  // Inheritable, because the console handle must reach the child through STARTF_USESTDHANDLES with
  // `bInheritHandles` TRUE.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE con = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
  // Only the command line starts with the bare name; the program path is passed separately to
  // `CreateProcessW`.
  std::wstring line = L"ostrel-cli";
  for (const auto& a : args) {
    std::u16string u = util::utf8_to_utf16(a);
    line += L" " + std::wstring(u.begin(), u.end());
  }
  std::u16string program = util::utf8_to_utf16(clitest::cli_program());
  std::wstring wprogram(program.begin(), program.end());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = con;
  si.hStdError = con;
  PROCESS_INFORMATION pi{};
  if (CreateProcessW(wprogram.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                     &si, &pi)) {
    WaitForSingleObject(pi.hProcess, 30000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    GetConsoleScreenBufferInfo(con, &info);
    // Each row is read at the full buffer width, and trailing blanks are removed. A row the
    // program never wrote comes back as "".
    for (short y = 0; y < rows; ++y) {
      std::wstring cells(static_cast<std::size_t>(info.dwSize.X), L' ');
      DWORD got = 0;
      ReadConsoleOutputCharacterW(con, cells.data(), static_cast<DWORD>(cells.size()), COORD{0, y}, &got);
      cells.resize(got);
      while (!cells.empty() && cells.back() == L' ') cells.pop_back();
      lines.push_back(util::utf16_to_utf8(std::u16string(cells.begin(), cells.end())));
    }
  }
  CloseHandle(con);
  FreeConsole();
  return lines;
}

// A console shows the program's Unicode text, whatever its code page, and
// each line feed starts a new line.
TEST(CliEndToEnd, ConsoleShowsUnicode) {
  using L = std::vector<std::string>;
  EXPECT_EQ(console_rows({"get", "x"}, 2), (L{"错误: id 无效: x", ""}));
  EXPECT_EQ(console_rows({"-V"}, 2), (L{"ostrel-cli 0.2.0", ""}));
  EXPECT_EQ(console_rows({"--help"}, 3), (L{"ostrel-cli — Ostrel 命令行:查询/取回/复制/导出剪贴板历史", "",
                                            "用法: ostrel-cli <命令> [参数]"}));
}
#endif

// The export format: a header line with id, type, app and timestamp, then the text and a "---"
// line.
std::string export_of(const std::vector<Row>& rows) {
  std::string out;
  for (const auto& r : rows)
    out += "[" + std::to_string(r.id) + "] " + r.type + " | " + r.app + " | " +
           std::to_string(r.created_at) + "\n" + r.text + "\n---\n";
  return out;
}

TEST(CliEndToEnd, ExportAndStats) {
  auto exported = [](std::string path) {
    return [path](const Ctx& ctx) {
      // The whole standard store in id order; its 22 rows match "已导出 22 条".
      EXPECT_EQ(slurp(fill(path, ctx)), export_of(standard_rows(ctx.data)));
    };
  };
  run_cases({
      {"default file", {"export"}, Store::Standard, "已导出 22 条 -> ostrel_export.txt\n", "", 0, {},
       nullptr, exported("{WORK}{SEP}ostrel_export.txt")},
      {"file name without out is ignored", {"export", "notes.txt", "--json"}, Store::Standard,
       "已导出 22 条 -> ostrel_export.txt\n", "", 0, {}, nullptr,
       [](const Ctx& ctx) {
         EXPECT_FALSE(exists(join(ctx.work, "notes.txt")));
         EXPECT_TRUE(exists(join(ctx.work, "ostrel_export.txt")));
       }},
      {"relative out stays relative", {"export", "--out", "sub{SEP}notes.txt"}, Store::Standard,
       "已导出 22 条 -> sub{SEP}notes.txt\n", "", 0, {},
       [](const Ctx& ctx) { fs::create_directories(util::path_from_utf8(join(ctx.work, "sub"))); },
       exported("{WORK}{SEP}sub{SEP}notes.txt")},
      {"out replaces a file", {"export", "--out", "{ROOT}{SEP}e.txt"}, Store::Standard,
       "已导出 22 条 -> {ROOT}{SEP}e.txt\n", "", 0, {},
       [](const Ctx& ctx) {
         testsupport::write_file(util::path_from_utf8(join(ctx.root, "e.txt")), std::string(99999, 'x'));
       },
       exported("{ROOT}{SEP}e.txt")},
      {"out in a missing folder", {"export", "--out", "missing{SEP}e.txt"}, Store::Standard, "",
       "错误: {NO_PATH}\n", 1, {}, nullptr,
       [](const Ctx& ctx) { EXPECT_FALSE(exists(join(ctx.work, "missing"))); }},
      {"new data directory exports nothing", {"export"}, Store::None,
       "已导出 0 条 -> ostrel_export.txt\n", "", 0, {}, nullptr,
       [](const Ctx& ctx) {
         EXPECT_TRUE(exists(join(ctx.data, "ostrel.db")));
         EXPECT_EQ(slurp(join(ctx.work, "ostrel_export.txt")), "");
       }},
      {"stats", {"stats", "--help", "--out", "s.txt"}, Store::Stats,
       "总数: 6(24h: 2,7d: 4)\n来源 Top5: cmd.exe(3), notepad.exe(2), (1)\n数据库: {DB_KB} KB,图片: 2 KB\n",
       "", 0, {}, nullptr, [](const Ctx& ctx) { EXPECT_FALSE(exists(join(ctx.work, "s.txt"))); }},
      {"stats json", {"stats", "--json"}, Store::Stats,
       "{\n  \"total\": 6,\n  \"day\": 2,\n  \"week\": 4,\n  \"top_apps\": [\n"
       "    [\n      \"cmd.exe\",\n      3\n    ],\n    [\n      \"notepad.exe\",\n      2\n    ],\n"
       "    [\n      \"\",\n      1\n    ]\n  ],\n  \"db_bytes\": {DB_BYTES},\n  \"images_bytes\": 3048\n}\n",
       "", 0},
      {"stats of an empty store", {"stats"}, Store::Empty,
       "总数: 0(24h: 0,7d: 0)\n来源 Top5: \n数据库: {DB_KB} KB,图片: 0 KB\n", "", 0},
      {"stats json of an empty store", {"stats", "--json"}, Store::Empty,
       "{\n  \"total\": 0,\n  \"day\": 0,\n  \"week\": 0,\n  \"top_apps\": [],\n"
       "  \"db_bytes\": {DB_BYTES},\n  \"images_bytes\": 0\n}\n",
       "", 0},
  });
}

// ---- Stores without the list's index, and stores that cannot be written ----

std::vector<EnvChange> env_for(const Ctx& ctx) {
  // Same defaults as `run_cases`, for tests that call `run_process` themselves.
  return {{"OSTREL_DATA_DIR", ctx.data}, {"APPDATA", std::nullopt}, {"TZ", "UTC"}};
}

void exec_in(const std::string& data, const char* sql) {
  auto conn = db::open(util::path_from_utf8(data));
  ASSERT_TRUE(conn.ok()) << conn.error().text;
  ASSERT_EQ(sqlite3_exec(conn->get(), sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
}

// The store's schema objects by name, read without writing anything.
std::vector<std::string> schema_names(const std::string& data) {
  std::vector<std::string> names;
  sqlite3* raw = nullptr;
  // Opened read-only, so the inspection itself writes nothing to the store.
  if (sqlite3_open_v2(join(data, "ostrel.db").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) ==
      SQLITE_OK) {
    sqlite3_exec(
        raw, "SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name",
        [](void* out, int, char** values, char**) {
          static_cast<std::vector<std::string>*>(out)->push_back(values[0]);
          return 0;
        },
        &names, nullptr);
  }
  // Also reached after a failed open. Closing a null handle does nothing.
  sqlite3_close_v2(raw);
  return names;
}

// A store of a version before the list's index, while another program holds
// its write lock: each read answers while a write begun before it still
// waits out the busy timeout, and adds nothing to the store.
TEST(CliEndToEnd, ReadsNeitherWaitForNorBuildTheListIndex) {
  const std::vector<std::vector<std::string>> reads = {{"list"}, {"get", "1"}};
  for (const auto& args : reads) {
    SCOPED_TRACE(args[0]);
    testsupport::TempDir tmp;
    const Ctx ctx = folders_in(tmp);
    make_standard(ctx.data);
    // Removes the list's index, as in a store written before it existed.
    exec_in(ctx.data, "DROP INDEX IF EXISTS clips_list");
    const auto before = schema_names(ctx.data);
    {
      testsupport::LockedStore lock(util::path_from_utf8(ctx.data));
      ASSERT_TRUE(lock.locked());
      // A write is started against the held lock. If the program's run outlasted that write's busy
      // timeout, `write_gave_up` reports it.
      lock.begin_waiting_write();
      auto got = clitest::run_process(clitest::cli_program(), args, env_for(ctx), ctx.work);
      EXPECT_FALSE(lock.write_gave_up()) << "the read waited for the lock";
      EXPECT_EQ(got.code, 0) << got.err;
      EXPECT_EQ(got.err, "");
    }
    // A second run without the lock must also leave the schema as it was, so no index was built
    // behind the lock either.
    auto again = clitest::run_process(clitest::cli_program(), args, env_for(ctx), ctx.work);
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(schema_names(ctx.data), before);
  }
}

#ifndef _WIN32
// Runs ostrel-cli with `args` while the data directory is mounted read-only
// over itself, in a mount namespace of the run's own: the mount goes with
// it however the run ends. nullopt where mounts are not allowed.
std::optional<clitest::ProcessResult> run_read_only(const Ctx& ctx,
                                                    const std::vector<std::string>& args) {
  // Without unshare, or where the bind mount is refused, nullopt lets callers skip the test.
  if (!exists("/usr/bin/unshare")) return std::nullopt;
  // The probe tries the mount alone, in a namespace that ends with it, to learn whether mounts are
  // permitted here.
  auto probe = clitest::run_process(
      "/usr/bin/unshare", {"-m", "sh", "-c", "mount --bind -o ro \"$0\" \"$0\"", ctx.data}, {},
      ctx.work);
  if (!probe.started || probe.code != 0) return std::nullopt;
  // `"$0"` is the data folder, mounted read-only over itself. `exec` puts the program in place of
  // sh, with `"$@"` as the program and its arguments.
  std::vector<std::string> full = {"-m", "sh", "-c",
                                   "mount --bind -o ro \"$0\" \"$0\" && exec \"$@\"",
                                   ctx.data, clitest::cli_program()};
  full.insert(full.end(), args.begin(), args.end());
  return clitest::run_process("/usr/bin/unshare", full, env_for(ctx), ctx.work);
}

// On a store that cannot be written (here a read-only mount of its folder),
// in WAL and rollback mode alike, every read command answers as it does on
// a writable one; a missing or corrupt store fails as it always has.
TEST(CliEndToEnd, AStoreThatCannotBeWrittenCanStillBeRead) {
  const std::vector<std::vector<std::string>> reads = {
      {"list"}, {"list", "--json"}, {"get", "1"}, {"copy", "1"}, {"stats", "--json"},
      {"export", "--out", "{WORK}{SEP}e.txt"}};
  struct Mode {
    const char* name;
    const char* sql;
  } modes[] = {{"WAL", nullptr}, {"rollback", "PRAGMA journal_mode = DELETE"}};
  for (const auto& mode : modes) {
    for (const auto& read : reads) {
      SCOPED_TRACE(std::string(mode.name) + " " + read[0]);
      testsupport::TempDir tmp;
      const Ctx ctx = folders_in(tmp);
      make_standard(ctx.data);
      if (mode.sql) exec_in(ctx.data, mode.sql);
      std::vector<std::string> args;
      for (const auto& a : read) args.push_back(fill(a, ctx));
      auto got = run_read_only(ctx, args);
      // The first refusal skips the rest of the test, since every later case would need the same
      // mount.
      if (!got) GTEST_SKIP() << "no read-only bind mount here (needs CAP_SYS_ADMIN)";
      // Read before the writable run, which writes e.txt again.
      const std::string exported = slurp(join(ctx.work, "e.txt"));
      auto writable = clitest::run_process(clitest::cli_program(), args, env_for(ctx), ctx.work);
      EXPECT_EQ(got->err, "");
      EXPECT_EQ(got->code, 0);
      EXPECT_EQ(got->out, writable.out);
      if (read[0] == "export") {
        EXPECT_EQ(exported, export_of(standard_rows(ctx.data)));
      }
    }
  }
  struct Broken {
    const char* name;
    std::function<void(const Ctx&)> make;
    const char* err;
  } broken[] = {
      {"missing store",
       [](const Ctx& ctx) { fs::create_directories(util::path_from_utf8(ctx.data)); },
       "错误: 打开数据库失败: unable to open database file: {DATA}{SEP}ostrel.db\n"},
      {"corrupt store",
       [](const Ctx& ctx) {
         fs::create_directories(util::path_from_utf8(ctx.data));
         testsupport::write_file(util::path_from_utf8(join(ctx.data, "ostrel.db")),
                                 std::string(4096, 'x'));
       },
       "错误: 打开数据库失败: file is not a database\n"},
      // Every user could write it, and it cannot be made the user's alone.
      {"a folder every user can write",
       [](const Ctx& ctx) {
         make_standard(ctx.data);
         // Mode 0777 is set before the mount. On the read-only mount the program cannot change it,
         // and it must refuse with the reason.
         fs::permissions(util::path_from_utf8(ctx.data), fs::perms::all);
       },
       "错误: 数据目录不安全: {DATA} (the data folder) is open to other users (mode 0777) and cannot be made "
       "private: Read-only file system (os error 30)\n"},
  };
  for (const auto& b : broken) {
    SCOPED_TRACE(b.name);
    testsupport::TempDir tmp;
    const Ctx ctx = folders_in(tmp);
    b.make(ctx);
    auto got = run_read_only(ctx, {"list"});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->out, "");
    EXPECT_EQ(got->err, fill(b.err, ctx));
    EXPECT_EQ(got->code, 1);
  }
}

std::string store_file(const Ctx& ctx, const char* suffix = "") {
  return join(ctx.data, std::string("ostrel.db") + suffix);
}

void exec_raw(sqlite3* raw, const char* sql) {
  char* err = nullptr;
  ASSERT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, &err), SQLITE_OK) << sql << ": " << err;
}

// Id 23, one minute past the standard store's newest row.
const Row AFTER_THE_CLEAR = {23, "text", "after the clear", {}, {}, {}, {}, "cmd.exe", false,
                             T0 + 23 * 60'000};

// The standard store, then a clear and one clip, committed to the log only:
// the log and the store lie side by side without the shared index, as when
// the folder is copied while no program has it open after a crash.
void commits_in_the_log_alone(const Ctx& ctx) {
  make_standard(ctx.data);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(store_file(ctx).c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr),
            SQLITE_OK);
  // Together with autocheckpoint off, this keeps every commit in the -wal file. Deleting -shm
  // afterwards leaves the log without its shared index.
  sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  exec_raw(raw, "PRAGMA wal_autocheckpoint = 0");
  exec_raw(raw, "DELETE FROM clips");
  exec_raw(raw,
           ("INSERT INTO clips (id, type, text, source_app, source_title, created_at) VALUES "
            "(23, 'text', 'after the clear', 'cmd.exe', 'title', " +
            std::to_string(AFTER_THE_CLEAR.created_at) + ")")
               .c_str());
  sqlite3_close_v2(raw);
  fs::remove(util::path_from_utf8(store_file(ctx, "-shm")));
  // The log must hold the commits; an empty log would make the case no different from a clean
  // store.
  ASSERT_GT(file_size(store_file(ctx, "-wal")), 0);
}

// The standard store in rollback mode, then a transaction that wrote its
// change of every text into the file and never committed: its journal lies
// beside the store, as a crash leaves them.
void a_transaction_that_never_committed(const Ctx& ctx) {
  make_standard(ctx.data);
  exec_in(ctx.data, "PRAGMA journal_mode = DELETE");
  const std::string crash = join(ctx.root, "crash");
  fs::create_directories(util::path_from_utf8(crash));
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(store_file(ctx).c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr),
            SQLITE_OK);
  exec_raw(raw, "BEGIN");
  exec_raw(raw, "UPDATE clips SET text = 'never committed'");
  // Writes the uncommitted pages into the store file itself while the hot journal holds the
  // originals.
  ASSERT_EQ(sqlite3_db_cacheflush(raw), SQLITE_OK);
  // Snapshot of both files taken mid-transaction, which is what a crash at this point would leave.
  for (const char* suffix : {"", "-journal"})
    fs::copy_file(util::path_from_utf8(store_file(ctx, suffix)),
                  util::path_from_utf8(join(crash, std::string("ostrel.db") + suffix)));
  // Rolls back the live store; the snapshot is copied back over it at the end.
  exec_raw(raw, "ROLLBACK");
  sqlite3_close_v2(raw);
  // The file holds the transaction's rows: read as it lies, the store would
  // show them.
  sqlite3* as_it_lies = nullptr;
  // immutable=1 makes SQLite ignore the journal beside the snapshot, so the query sees the file as
  // it lies.
  ASSERT_EQ(sqlite3_open_v2(("file:" + join(crash, "ostrel.db") + "?immutable=1").c_str(),
                            &as_it_lies, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr),
            SQLITE_OK);
  std::int64_t never = 0;
  EXPECT_EQ(sqlite3_exec(
                as_it_lies, "SELECT COUNT(*) FROM clips WHERE text = 'never committed'",
                [](void* out, int, char** values, char**) {
                  *static_cast<std::int64_t*>(out) = std::atoll(values[0]);
                  return 0;
                },
                &never, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(as_it_lies);
  sqlite3_close_v2(as_it_lies);
  // All 22 standard rows carry the uncommitted text, so reading the file without the journal would
  // show them.
  ASSERT_EQ(never, 22);
  for (const char* suffix : {"", "-journal"})
    fs::copy_file(util::path_from_utf8(join(crash, std::string("ostrel.db") + suffix)),
                  util::path_from_utf8(store_file(ctx, suffix)),
                  fs::copy_options::overwrite_existing);
}

// Every file of the data folder with its bytes.
std::map<std::string, std::string> folder_bytes(const Ctx& ctx) {
  // Only regular files are compared, and byte for byte, so any change the read-only runs made,
  // including to -wal or -shm, shows up.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(util::path_from_utf8(ctx.data))) {
    if (entry.is_regular_file())
      files[util::path_to_utf8(entry.path().filename())] = slurp(util::path_to_utf8(entry.path()));
  }
  return files;
}

// A store that cannot be written is read as it was committed, or refused
// with a reason: never as the file lies while a log or a journal beside it
// says otherwise. Also in a folder whose name holds characters that mean
// something in a URI.
TEST(CliEndToEnd, AStoreThatCannotBeWrittenIsReadAsCommittedOrRefused) {
  const std::string odd_folder = "da #1?x=% 2 ta";
  auto standard = [](const Ctx& ctx) { make_standard(ctx.data); };
  auto rollback = [](const Ctx& ctx) {
    make_standard(ctx.data);
    exec_in(ctx.data, "PRAGMA journal_mode = DELETE");
  };
  auto all_of_them = [](const Ctx& ctx) { return standard_rows(ctx.data); };
  auto after_the_clear = [](const Ctx&) { return std::vector<Row>{AFTER_THE_CLEAR}; };
  // The desktop program at work on the store (seen through another view of
  // the folder, which it can write): its connection stays open with the
  // shared index beside the store, and its last copies in the log.
  sqlite3* at_work = nullptr;
  // The connection stays open through the runs and is closed at the end of the loop body. Its -shm
  // must exist with content, unlike `commits_in_the_log_alone`.
  auto written_meanwhile = [&at_work](const Ctx& ctx) {
    make_standard(ctx.data);
    ASSERT_EQ(sqlite3_open_v2(store_file(ctx).c_str(), &at_work, SQLITE_OPEN_READWRITE, nullptr),
              SQLITE_OK);
    exec_raw(at_work, "PRAGMA wal_autocheckpoint = 0");
    exec_raw(at_work, "DELETE FROM clips");
    exec_raw(at_work,
             ("INSERT INTO clips (id, type, text, source_app, source_title, created_at) VALUES "
              "(23, 'text', 'after the clear', 'cmd.exe', 'title', " +
              std::to_string(AFTER_THE_CLEAR.created_at) + ")")
                 .c_str());
    ASSERT_GT(file_size(store_file(ctx, "-shm")), 0);
  };
  struct StoreCase {
    std::string name;
    std::string folder;
    std::function<void(const Ctx&)> make;
    // What was committed; none: the read is refused with `err`.
    std::function<std::vector<Row>(const Ctx&)> committed;
    std::string err = "";
  };
  const std::vector<StoreCase> cases = {
      {"a clean WAL store", "data", standard, all_of_them},
      {"a clean rollback store", "data", rollback, all_of_them},
      {"commits in a log without its shared index", "data", commits_in_the_log_alone,
       after_the_clear},
      {"a journal of a transaction that never committed", "data",
       a_transaction_that_never_committed, nullptr,
       "错误: 打开数据库失败: 数据库有未提交的事务,只读时无法回滚: {DATA}{SEP}ostrel.db-journal\n"},
      {"a clean WAL store in an odd folder", odd_folder, standard, all_of_them},
      {"a clean rollback store in an odd folder", odd_folder, rollback, all_of_them},
      {"commits in a log in an odd folder", odd_folder, commits_in_the_log_alone,
       after_the_clear},
      {"a store the desktop program writes meanwhile", "data", written_meanwhile,
       after_the_clear},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir tmp;
    Ctx ctx = folders_in(tmp);
    // The data folder is renamed per case, so the odd-folder cases have their store under a name
    // with URI characters.
    ctx.data = join(ctx.root, c.folder);
    c.make(ctx);
    const auto before = folder_bytes(ctx);
    auto listed = run_read_only(ctx, {"list", "--limit", "100"});
    if (!listed) GTEST_SKIP() << "no read-only bind mount here (needs CAP_SYS_ADMIN)";
    auto exported = run_read_only(ctx, {"export", "--out", join(ctx.work, "e.txt")});
    ASSERT_TRUE(exported);
    // The newest committed id: 22 for the full store, 23 after the clear, and 1 for refused cases,
    // which fail before any lookup.
    const std::vector<std::string> get_newest = {
        "get", std::to_string(c.committed ? c.committed(ctx).back().id : 1)};
    auto got = run_read_only(ctx, get_newest);
    ASSERT_TRUE(got);
    EXPECT_EQ(folder_bytes(ctx), before);
    if (!c.committed) {
      for (const auto* run : {&*listed, &*exported, &*got}) {
        EXPECT_EQ(run->out, "");
        EXPECT_EQ(run->err, fill(c.err, ctx));
        EXPECT_EQ(run->code, 1);
      }
      // A refused export leaves no file at all.
      EXPECT_FALSE(exists(join(ctx.work, "e.txt")));
      continue;
    }
    EXPECT_EQ(exported->err, "");
    EXPECT_EQ(exported->code, 0);
    // Committed rows only: after the clear the export holds row 23 alone.
    EXPECT_EQ(slurp(join(ctx.work, "e.txt")), export_of(c.committed(ctx)));
    // The same list and clip as once the store can be written.
    auto writable = clitest::run_process(clitest::cli_program(), {"list", "--limit", "100"},
                                         env_for(ctx), ctx.work);
    auto writable_got = clitest::run_process(clitest::cli_program(), get_newest, env_for(ctx),
                                             ctx.work);
    for (const auto* run : {&*listed, &*got}) {
      EXPECT_EQ(run->err, "");
      EXPECT_EQ(run->code, 0);
    }
    EXPECT_EQ(listed->out, writable.out);
    EXPECT_EQ(got->out, writable_got.out);
    // Closing a null handle does nothing, so this is harmless for every case except
    // `written_meanwhile`.
    sqlite3_close_v2(at_work);
    at_work = nullptr;
  }
}
#endif

// Where "export --out" and "get --out" may write, and what holds afterwards:
// the store's own files are refused however they are spelled, a link still
// names its file, a FIFO gets the bytes and stays a FIFO, a file keeps its
// permissions, and the store still opens and lists all of its clips.
TEST(CliEndToEnd, OutputDestinations) {
  // Planted: another user's link or file in a sticky folder every user can
  // write, refused with a text that names it.
  enum Kind { Refused, Written, Failed, Planted };
  struct Destination {
    std::string name;
    std::string out;  // as given on the command line, run in {WORK}
    Kind kind;
    std::function<void(const Ctx&)> setup = nullptr;
    std::function<void(const Ctx&, const std::string& bytes)> check = nullptr;
  };
  // Where the written bytes must be found.
  auto lands_in = [](std::string path) {
    return [path](const Ctx& ctx, const std::string& bytes) { EXPECT_EQ(slurp(fill(path, ctx)), bytes); };
  };
  // The store's files spelled in several ways; each must be refused and the store left byte for
  // byte as before.
  std::vector<Destination> destinations = {
      {"the database file", "{DATA}{SEP}ostrel.db", Refused},
      {"its write-ahead log", "{DATA}{SEP}ostrel.db-wal", Refused},
      {"its shared memory", "{DATA}{SEP}ostrel.db-shm", Refused},
      {"the database through \".\"", "{DATA}{SEP}.{SEP}ostrel.db", Refused},
      {"the database through \"..\"", "{DATA}{SEP}..{SEP}data{SEP}ostrel.db", Refused},
      {"the database relative to the working folder", "..{SEP}data{SEP}ostrel.db", Refused},
      {"the log relative to the working folder", "..{SEP}data{SEP}ostrel.db-wal", Refused},
      {"a plain new file", "plain.txt", Written, nullptr, lands_in("{WORK}{SEP}plain.txt")},
      {"a missing folder", "missing{SEP}x.txt", Failed, nullptr,
       [](const Ctx& ctx, const std::string&) { EXPECT_FALSE(exists(join(ctx.work, "missing"))); }},
  };
#ifdef _WIN32
  // Windows file names ignore case, so these spellings name the store's own files.
  destinations.push_back({"the database in capitals", "{DATA}{SEP}OSTREL.DB", Refused});
  destinations.push_back({"the log in another case", "{DATA}{SEP}Ostrel.Db-Wal", Refused});
  destinations.push_back({"the database with forward slashes", "{ROOT}/data/ostrel.db", Refused});
  destinations.push_back(
      {"a hidden file stays hidden", "hidden.txt", Written,
       [](const Ctx& ctx) {
         const fs::path p = util::path_from_utf8(join(ctx.work, "hidden.txt"));
         testsupport::write_file(p, "old");
         // The file keeps the hidden attribute only if the program writes into the existing file
         // rather than replacing it.
         SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_HIDDEN);
       },
       [](const Ctx& ctx, const std::string& bytes) {
         const fs::path p = util::path_from_utf8(join(ctx.work, "hidden.txt"));
         EXPECT_EQ(slurp(join(ctx.work, "hidden.txt")), bytes);
         DWORD attrs = GetFileAttributesW(p.c_str());
         EXPECT_NE(attrs, INVALID_FILE_ATTRIBUTES);
         EXPECT_TRUE(attrs & FILE_ATTRIBUTE_HIDDEN) << attrs;
       }});
#else
  auto link_to = [](std::string target) {
    return [target](const Ctx& ctx) {
      fs::create_symlink(util::path_from_utf8(fill(target, ctx)),
                         util::path_from_utf8(join(ctx.work, "link")));
    };
  };
  auto still_links_to = [](std::string target, std::string holder) {
    return [target, holder](const Ctx& ctx, const std::string& bytes) {
      const fs::path link = util::path_from_utf8(join(ctx.work, "link"));
      std::error_code ec;
      EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link, ec)));
      EXPECT_EQ(fs::read_symlink(link, ec), util::path_from_utf8(fill(target, ctx)));
      EXPECT_EQ(slurp(fill(holder, ctx)), bytes);
    };
  };
  // Only the permission bits, for comparison with the expected modes.
  auto mode_of = [](const std::string& path) {
    std::error_code ec;
    return fs::status(util::path_from_utf8(path), ec).permissions() & fs::perms::mask;
  };
  destinations.push_back({"a link to the database", "link", Refused, link_to("{DATA}{SEP}ostrel.db")});
  destinations.push_back({"a link to the log", "link", Refused, link_to("{DATA}{SEP}ostrel.db-wal")});
  // A hard link is a second name of the store file, not a link that can be seen, so only the
  // file's identity reveals it.
  destinations.push_back({"a hard link to the database", "hard", Refused, [](const Ctx& ctx) {
                            fs::create_hard_link(util::path_from_utf8(join(ctx.data, "ostrel.db")),
                                                 util::path_from_utf8(join(ctx.work, "hard")));
                          }});
  destinations.push_back({"a link to a file", "link", Written,
                          [=](const Ctx& ctx) {
                            testsupport::write_file(util::path_from_utf8(join(ctx.root, "t.txt")), "old");
                            link_to("{ROOT}{SEP}t.txt")(ctx);
                          },
                          still_links_to("{ROOT}{SEP}t.txt", "{ROOT}{SEP}t.txt")});
  destinations.push_back({"a link to a missing file", "link", Written, link_to("{ROOT}{SEP}new.txt"),
                          still_links_to("{ROOT}{SEP}new.txt", "{ROOT}{SEP}new.txt")});
  destinations.push_back({"a relative link", "link", Written,
                          [](const Ctx& ctx) {
                            fs::create_directories(util::path_from_utf8(join(ctx.work, "sub")));
                            fs::create_symlink("sub/r.txt", util::path_from_utf8(join(ctx.work, "link")));
                          },
                          still_links_to("sub/r.txt", "{WORK}{SEP}sub{SEP}r.txt")});
  destinations.push_back({"a private file stays private", "private.txt", Written,
                          [](const Ctx& ctx) {
                            const std::string p = join(ctx.work, "private.txt");
                            // The old content is longer than the new, so a file not cut to the new
                            // length would fail the byte comparison.
                            testsupport::write_file(util::path_from_utf8(p), "old, and longer than the new");
                            fs::permissions(util::path_from_utf8(p), fs::perms::owner_read | fs::perms::owner_write);
                          },
                          [=](const Ctx& ctx, const std::string& bytes) {
                            const std::string p = join(ctx.work, "private.txt");
                            EXPECT_EQ(slurp(p), bytes);
                            EXPECT_EQ(mode_of(p), fs::perms::owner_read | fs::perms::owner_write);
                          }});
  // As /tmp is: a sticky folder of root's that every user can write, where
  // another user (the test makes them as root) planted a link to a file of
  // the user's, or a file of their own they can read.
  auto planted = [](bool link) {
    return [link](const Ctx& ctx) {
      const fs::path tmp = util::path_from_utf8(join(ctx.root, "tmp"));
      fs::create_directories(tmp);
      // Mode 01777: writable by everyone, with the sticky bit.
      ASSERT_EQ(::chmod(tmp.c_str(), 01777), 0);
      const fs::path out = tmp / "export.txt";
      testsupport::write_file(util::path_from_utf8(join(ctx.root, "t.txt")), "old");
      if (link) {
        fs::create_symlink(util::path_from_utf8(join(ctx.root, "t.txt")), out);
      } else {
        testsupport::write_file(out, "theirs");
        ASSERT_EQ(::chmod(out.c_str(), 0666), 0);
      }
      // uid and gid 4242 play the other user, and the refusal must name that uid. Changing the
      // owner needs root, hence the `geteuid` check.
      ASSERT_EQ(::lchown(out.c_str(), 4242, 4242), 0);
    };
  };
  auto untouched = [](const Ctx& ctx, const std::string&) {
    EXPECT_EQ(slurp(join(ctx.root, "t.txt")), "old");
    const std::string out = join(join(ctx.root, "tmp"), "export.txt");
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(util::path_from_utf8(out), ec))) {
      EXPECT_EQ(slurp(out), "theirs");
    }
    // Nothing else may be left in the folder, such as a temporary file.
    EXPECT_EQ(names_in(join(ctx.root, "tmp")), std::vector<std::string>{"export.txt"});
  };
  if (::geteuid() == 0) {
    destinations.push_back({"another user's link in /tmp", "{ROOT}{SEP}tmp{SEP}export.txt", Planted, planted(true), untouched});
    destinations.push_back({"another user's file in /tmp", "{ROOT}{SEP}tmp{SEP}export.txt", Planted, planted(false), untouched});
  }
  destinations.push_back({"a new file is its user's alone", "fresh.txt", Written, nullptr,
                          [=](const Ctx& ctx, const std::string&) {
                            // The umask can only be read by setting it, so it is set to 0 and
                            // restored at once. Under 022 the expected mode is 0600.
                            const mode_t mask = ::umask(0);
                            ::umask(mask);
                            EXPECT_EQ(mode_of(join(ctx.work, "fresh.txt")),
                                      static_cast<fs::perms>(0600 & ~mask));
                          }});
#endif

  // One destination; an assertion ends only its own case.
  auto run = [&](bool get, const Destination& d) {
    // Runs one destination as a lambda, so an ASSERT ends only this destination while the loops go
    // on.
    SCOPED_TRACE(std::string(get ? "get: " : "export: ") + d.name);
    testsupport::TempDir tmp;
    const Ctx ctx = folders_in(tmp);
    make_standard(ctx.data);
    if (d.setup) d.setup(ctx);
    // Taken after setup, so refusing a destination must leave the store byte for byte as it was.
    const std::string store_bytes = slurp(join(ctx.data, "ostrel.db"));
    const std::string out = fill(d.out, ctx);
    std::vector<std::string> args = get ? std::vector<std::string>{"get", "3", "--out", out}
                                        : std::vector<std::string>{"export", "--out", out};

    auto got = clitest::run_process(clitest::cli_program(), args, {{"OSTREL_DATA_DIR", ctx.data}},
                                    ctx.work);
    ASSERT_TRUE(got.started) << "error " << got.start_error;
    // `get 3` writes the image bytes, and `export` writes the standard store's export text.
    const std::string bytes = get ? IMAGE_BYTES : export_of(standard_rows(ctx.data));
    if (d.kind == Refused) {
      EXPECT_EQ(got.err, std::string("错误: ") + (get ? "导出失败: " : "") + "不能覆盖数据库文件: " + out + "\n");
      EXPECT_EQ(got.code, 1);
    } else if (d.kind == Planted) {
      // `rfind` at position 0 tests whether the error starts with the destination followed by ": a
      // ".
      EXPECT_EQ(got.err.rfind(std::string("错误: ") + (get ? "导出失败: " : "") + out + ": a ", 0), 0u) << got.err;
      EXPECT_NE(got.err.find("of another user (uid 4242)"), std::string::npos) << got.err;
      EXPECT_EQ(got.code, 1);
    } else if (d.kind == Failed) {
      EXPECT_EQ(got.err, std::string("错误: ") + (get ? "导出失败: " : "") + fill("{NO_PATH}", ctx) + "\n");
      EXPECT_EQ(got.code, 1);
    } else {
      EXPECT_EQ(got.err, "");
      EXPECT_EQ(got.code, 0);
    }
    if (d.check) d.check(ctx, bytes);
    EXPECT_EQ(slurp(join(ctx.data, "ostrel.db")), store_bytes);
    // Whatever happened to the output, the store must still open and list all 22 rows.
    auto conn = db::open(util::path_from_utf8(ctx.data));
    ASSERT_TRUE(conn.ok()) << conn.error().text;
    auto listed = db::fetch_clips(*conn, 100);
    ASSERT_TRUE(listed.ok()) << listed.error().text;
    EXPECT_EQ(listed->size(), standard_rows(ctx.data).size());
  };
  for (const bool get : {false, true})
    for (const auto& d : destinations) run(get, d);
}

#ifndef _WIN32
// A FIFO made in the test's own folder: the bytes go through it as they are,
// and it is still a FIFO afterwards (a temporary file renamed over it would
// leave a plain file in its place).
// Makes a FIFO at `path` and reads it while `write` runs (a program that
// writes into it); `on_first` runs once the first bytes are in. Both ends
// are held open from the start, so that the reader is never left waiting
// for a writer: when the program has written and gone, closing our own
// writing end lets the reader see the end. What was read; nullopt when the
// FIFO could not be made.
std::optional<std::string> read_fifo_while(const std::string& path, const std::function<void()>& write,
                                           const std::function<void()>& on_first = {}) {
  // Mode 0600, and only this process's own folder; failure returns nullopt before anything is
  // opened.
  if (::mkfifo(path.c_str(), 0600) != 0) return std::nullopt;
  // Opening the read end non-blocking returns at once without a writer. The write end can then
  // open without blocking because a reader exists.
  const int read_end = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  const int write_end = ::open(path.c_str(), O_WRONLY);
  if (read_end < 0 || write_end < 0) return std::nullopt;
  ::fcntl(read_end, F_SETFL, 0);
  std::string received;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(read_end, buf, sizeof buf)) > 0;) {
      // Called once, before the first chunk is added, while the writer is still running.
      if (received.empty() && on_first) on_first();
      received.append(buf, std::size_t(n));
    }
  });
  write();
  ::close(write_end);
  reader.join();
  ::close(read_end);
  return received;
}

TEST(CliEndToEnd, OutputIntoAFifo) {
  for (const bool get : {false, true}) {
    SCOPED_TRACE(get ? "get" : "export");
    testsupport::TempDir tmp;
    const std::string data = join(util::path_to_utf8(tmp.path()), "data");
    make_standard(data);
    const std::string fifo = join(util::path_to_utf8(tmp.path()), "fifo");
    std::vector<std::string> args = get ? std::vector<std::string>{"get", "3", "--out", fifo}
                                        : std::vector<std::string>{"export", "--out", fifo};
    clitest::ProcessResult got;
    auto received = read_fifo_while(fifo, [&] {
      got = clitest::run_process(clitest::cli_program(), args, {{"OSTREL_DATA_DIR", data}},
                                 util::path_to_utf8(tmp.path()));
    });
    ASSERT_TRUE(received);
    ASSERT_TRUE(got.started) << "error " << got.start_error;
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.code, 0);
    EXPECT_EQ(*received, get ? IMAGE_BYTES : export_of(standard_rows(data)));
    // Still a FIFO, so the output went through it and did not replace it.
    EXPECT_TRUE(fs::is_fifo(util::path_from_utf8(fifo)));
  }
}

// The kind and permission bits of `top` (".") and of everything below it,
// by path below it: "dir 700", "file 600".
std::map<std::string, std::string> modes_below(const fs::path& top) {
  std::map<std::string, std::string> out;
  auto add = [&](const fs::path& p, const std::string& name) {
    struct stat st;
    // `lstat` reports a link itself and not its target.
    if (::lstat(p.c_str(), &st) != 0) return;  // gone meanwhile
    char text[32];
    // Octal bits including set-id and sticky bits, for example "file 600" or "dir 700".
    std::snprintf(text, sizeof text, "%s %o", S_ISDIR(st.st_mode) ? "dir" : S_ISREG(st.st_mode) ? "file" : "other",
                  unsigned(st.st_mode & 07777));
    out[name] = text;
  };
  add(top, ".");
  std::error_code ec;
  for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) {
    add(it->path(), it->path().lexically_relative(top).string());
  }
  return out;
}

// Sets the umask for the object's lifetime and restores the previous one when it goes.
struct UmaskFor {
  mode_t old;
  explicit UmaskFor(mode_t mask) : old(::umask(mask)) {}
  ~UmaskFor() { ::umask(old); }
};

// Under the usual umask, what ostrel-cli creates is its user's alone: the
// data folder and the folders it makes above it 0700; the store, and its WAL
// and SHM while the program has it open, 0600; so are the files export and
// get --out write anew (a file written over keeps its own bits: above).
TEST(CliEndToEnd, WhatItCreatesIsPrivate) {
  // A mask of 022 alone would give 0755 and 0644, so 0700 and 0600 must come from the program.
  const UmaskFor usual(022);
  testsupport::TempDir tmp;
  const std::string root = util::path_to_utf8(tmp.path());
  const std::string appdata = join(join(root, "home"), "roaming");
  const std::string data = join(appdata, "com.ostrel.app");
  const std::vector<EnvChange> env = {{"OSTREL_DATA_DIR", std::nullopt}, {"APPDATA", appdata}};
  auto run = [&](const std::vector<std::string>& args) {
    auto got = clitest::run_process(clitest::cli_program(), args, env, root);
    EXPECT_EQ(got.code, 0) << got.err;
  };
  // The first run creates home, roaming and the data folder, none of which exist before.
  run({"list"});
  const std::string picture = join(root, "picture.png");
  ASSERT_TRUE(testsupport::write_file(util::path_from_utf8(picture), IMAGE_BYTES));
  // More text than a pipe holds: the export into the FIFO waits for its
  // reader with the store open.
  insert_rows(data, {{1, "text", std::string(4u << 20, 's'), {}, {}, {}, {}, "cmd.exe"},
                     {2, "image", "[图片 2x2]", {}, picture, {}, {}, "mspaint.exe"}});

  const std::string fifo = join(root, "fifo");
  std::map<std::string, std::string> while_open;
  ASSERT_TRUE(read_fifo_while(fifo, [&] { run({"export", "--out", fifo}); },
                              [&] { while_open = modes_below(util::path_from_utf8(join(root, "home"))); }));
  const std::string store = "roaming/com.ostrel.app/ostrel.db";
  EXPECT_EQ(while_open, (std::map<std::string, std::string>{{".", "dir 700"},
                                                            {"roaming", "dir 700"},
                                                            {"roaming/com.ostrel.app", "dir 700"},
                                                            {store, "file 600"},
                                                            {store + "-shm", "file 600"},
                                                            {store + "-wal", "file 600"}}));

  run({"export", "--out", join(root, "exported.txt")});
  run({"get", "2", "--out", join(root, "got.png")});
  // Also covers the two output files at the top of the temporary root.
  const auto written = modes_below(tmp.path());
  EXPECT_EQ(written.at("exported.txt"), "file 600");
  EXPECT_EQ(written.at("got.png"), "file 600");
}
#endif

#ifndef _WIN32
// `ostrel-cli list | head -1`: the reader leaves long before the listing is
// written, and the program still ends with its own exit code, not by signal.
// ostrel-cli with its standard output on a pseudo-terminal (raw, so that
// the bytes arrive as written) and standard error on /dev/null: what the
// terminal received.
std::string on_terminal(const std::vector<std::string>& args, const std::string& data) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  // Any failure to get a pseudo-terminal returns a text that cannot match the expected output.
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return "no pty";
  int slave = ::open(ptsname(master), O_RDWR | O_NOCTTY);
  termios raw{};
  if (slave < 0 || tcgetattr(slave, &raw) != 0) return "no pty";
  // Raw mode turns off output processing, so "\n" is not turned into "\r\n" and the bytes read
  // back are exactly those written.
  cfmakeraw(&raw);
  tcsetattr(slave, TCSANOW, &raw);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout is the terminal, its stderr goes to /dev/null, and the master is closed in
  // the child.
  posix_spawn_file_actions_adddup2(&actions, slave, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, master);
  std::string program = clitest::cli_program();
  std::vector<std::string> env_text = {"OSTREL_DATA_DIR=" + data, "TZ=UTC"};
  std::vector<char*> argv{program.data()}, envp;
  std::vector<std::string> owned = args;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  // Only these two variables are passed, so nothing else from the test's environment reaches the
  // program.
  int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(slave);
  std::string out;
  if (spawned == 0) {
    // Read until the child's end closes the terminal (EIO on Linux).
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    int status = 0;
    waitpid(pid, &status, 0);
  }
  ::close(master);
  return spawned == 0 ? out : "not started";
}

// Escape sequences and bidi controls in a clip reach a terminal inert and
// visible in the list's rows; the JSON list and get keep every byte.
TEST(CliEndToEnd, TerminalListingShowsControlsInert) {
  testsupport::TempDir tmp;
  std::string data = join(util::path_to_utf8(tmp.path()), "data");
  fs::create_directories(data);
  const std::string title = "\x1b]0;owned\x07\x1b[31mred";
  const std::string csi = "\u009b2J\x7f";
  const std::string bidi = "invoice_\u202Egpj.exe";
  insert_rows(data, {{1, "text", title, {}, {}, {}, {}, "a.exe", false, T0 + 60'000},
                     {2, "text", csi, {}, {}, {}, {}, "a.exe", false, T0 + 120'000},
                     {3, "text", bidi, {}, {}, {}, {}, "a.exe", false, T0 + 180'000}});
  // On a terminal, C0 controls show as their Unicode control pictures, and C1 and bidi characters
  // as <U+XXXX>. A row can then neither set the title nor change colours or the reading direction.
  EXPECT_EQ(on_terminal({"list"}, data),
            row(3, "text", "invoice_<U+202E>gpj.exe") + row(2, "text", "<U+009B>2J␡") +
                row(1, "text", "␛]0;owned␇␛[31mred"));
  // The JSON preview keeps the bidi character as raw UTF-8, even on a terminal.
  EXPECT_EQ(on_terminal({"list", "--limit", "1", "--json"}, data),
            "[\n  {\n    \"id\": 3,\n    \"clip_type\": \"text\",\n    \"preview\": \"" + bidi +
                "\",\n    \"source_app\": \"a.exe\",\n    \"created_at\": 1705276980000,\n"
                "    \"pinned\": false\n  }\n]\n");
  EXPECT_EQ(on_terminal({"get", "2"}, data), csi + "\n");
  EXPECT_EQ(on_terminal({"get", "3"}, data), bidi + "\n");
  // Off a terminal the rows keep the characters.
  auto piped = clitest::run_process(clitest::cli_program(), {"list", "--limit", "1"},
                                    {{"OSTREL_DATA_DIR", data}, {"TZ", "UTC"}}, data);
  EXPECT_EQ(piped.out, row(3, "text", bidi));
}

TEST(CliEndToEnd, ClosedPipeEndsCleanly) {
  testsupport::TempDir tmp;
  std::string data = join(util::path_to_utf8(tmp.path()), "data");
  fs::create_directories(data);
  std::vector<Row> rows;
  // 3000 rows of 200 bytes, about 600 KB, much more than a pipe holds. The program is still
  // writing when head leaves after one byte.
  for (int i = 1; i <= 3000; ++i)
    rows.push_back({i, "text", std::string(200, 'x'), {}, {}, {}, {}, "cmd.exe", false, T0});
  insert_rows(data, rows);
  // `PIPESTATUS[0]` is the program's exit status. bash shows death by SIGPIPE as 141, so "0" means
  // it ended on its own.
  std::string script = "'" + clitest::cli_program() +
                       "' list --limit 3000 | head -c 1 >/dev/null; echo \"${PIPESTATUS[0]}\"";
  auto got = clitest::run_process("/bin/bash", {"-c", script},
                                  {{"OSTREL_DATA_DIR", data}, {"TZ", "UTC"}}, data);
  ASSERT_TRUE(got.started) << "error " << got.start_error;
  EXPECT_EQ(got.out, "0\n");
  EXPECT_EQ(got.err, "");
}
#endif

}  // namespace
