#include "db.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <limits>
#include <system_error>

#include "util/fs.h"
#include "util/text.h"

namespace db {

using util::Error;
using util::Result;
using util::Status;
namespace fs = std::filesystem;

const char* const SCHEMA_SQL = R"(
CREATE TABLE IF NOT EXISTS clips (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  type TEXT NOT NULL,
  text TEXT NOT NULL DEFAULT '',
  html TEXT,
  image_path TEXT,
  thumb_path TEXT,
  file_paths TEXT,
  source_app TEXT NOT NULL DEFAULT '',
  source_title TEXT NOT NULL DEFAULT '',
  pinned INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS groups (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS clip_groups (
  clip_id INTEGER NOT NULL,
  group_id INTEGER NOT NULL,
  PRIMARY KEY (clip_id, group_id)
);
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)";

// Everything the list, quick paste and the prunes read of a row except the
// text itself, in list order: a column stored after a long text can only be
// reached by walking the text's overflow pages, which for a clip of a
// hundred megabytes is most of the list's cost. The text's type and size
// come from here too, so that a short text is read with its row and only a
// long one through a blob handle.
const char* const LIST_INDEX_SQL =
    "CREATE INDEX IF NOT EXISTS clips_list ON clips (pinned, id, type, source_app, created_at, "
    "typeof(text), length(CAST(text AS BLOB)))";

namespace {

constexpr std::int64_t MS_PER_DAY = 86'400'000;
// Large enough to mean "no limit" to SQLite's LIMIT.
constexpr std::int64_t NO_LIMIT = 4'611'686'018'427'387'903;

Error store_error(sqlite3* handle) {
  return Error{sqlite3_errmsg(handle), sqlite3_extended_errcode(handle)};
}

// A prepared statement, finalized when it goes out of scope.
struct Stmt {
  sqlite3_stmt* s = nullptr;
  Stmt() = default;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() { sqlite3_finalize(s); }
};

Status prepare(sqlite3* h, std::string_view sql, Stmt& out) {
  if (sqlite3_prepare_v2(h, sql.data(), static_cast<int>(sql.size()), &out.s, nullptr) !=
      SQLITE_OK)
    return store_error(h);
  return util::ok_status();
}

Status bind_i64(sqlite3* h, Stmt& st, int index, std::int64_t value) {
  if (sqlite3_bind_int64(st.s, index, value) != SQLITE_OK) return store_error(h);
  return util::ok_status();
}

// Texts may hold NUL characters, so they are bound with their length.
Status bind_text(sqlite3* h, Stmt& st, int index, std::string_view value) {
  if (sqlite3_bind_text64(st.s, index, value.data(), value.size(), SQLITE_TRANSIENT,
                          SQLITE_UTF8) != SQLITE_OK)
    return store_error(h);
  return util::ok_status();
}

Status bind_opt_text(sqlite3* h, Stmt& st, int index, const std::optional<std::string>& value) {
  if (!value) {
    if (sqlite3_bind_null(st.s, index) != SQLITE_OK) return store_error(h);
    return util::ok_status();
  }
  return bind_text(h, st, index, *value);
}

enum class Step { Row, Done, Failed };

Step step(Stmt& st) {
  int rc = sqlite3_step(st.s);
  if (rc == SQLITE_ROW) return Step::Row;
  if (rc == SQLITE_DONE) return Step::Done;
  return Step::Failed;
}

// Runs a statement that returns no rows; the rows changed.
Result<std::uint64_t> exec_changes(sqlite3* h, Stmt& st) {
  if (step(st) == Step::Failed) return store_error(h);
  return static_cast<std::uint64_t>(sqlite3_changes64(h));
}

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

Error column_type_error(sqlite3_stmt* row, int i) {
  const char* name = sqlite3_column_name(row, i);
  return Error{std::string("Invalid column type ") +
                   storage_class_name(sqlite3_column_type(row, i)) + " at index: " +
                   std::to_string(i) + ", name: " + (name ? name : ""),
               SQLITE_MISMATCH};
}

Result<std::int64_t> read_i64(sqlite3_stmt* row, int i) {
  if (sqlite3_column_type(row, i) != SQLITE_INTEGER) return column_type_error(row, i);
  return static_cast<std::int64_t>(sqlite3_column_int64(row, i));
}

// The bytes of a TEXT column, not yet checked to be UTF-8.
Result<std::string_view> read_raw_text(sqlite3_stmt* row, int i) {
  if (sqlite3_column_type(row, i) != SQLITE_TEXT) return column_type_error(row, i);
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(row, i));
  return std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(row, i)));
}

Error invalid_utf8_error(sqlite3_stmt* row, int i) {
  const char* name = sqlite3_column_name(row, i);
  return Error{"Invalid UTF-8 text at index: " + std::to_string(i) + ", name: " + (name ? name : ""),
               SQLITE_MISMATCH};
}

Result<std::string_view> read_text_view(sqlite3_stmt* row, int i) {
  auto text = read_raw_text(row, i);
  if (text && !util::is_valid_utf8(*text)) return invalid_utf8_error(row, i);
  return text;
}

Result<std::string> read_text(sqlite3_stmt* row, int i) {
  auto v = read_text_view(row, i);
  if (!v) return std::move(v).error();
  return std::string(*v);
}

Result<std::optional<std::string>> read_opt_text(sqlite3_stmt* row, int i) {
  if (sqlite3_column_type(row, i) == SQLITE_NULL) return std::optional<std::string>{};
  auto v = read_text(row, i);
  if (!v) return std::move(v).error();
  return std::optional<std::string>(std::move(*v));
}

// Saturating arithmetic: an extreme setting must not wrap around into a
// cutoff or a count that deletes clips it should keep.
std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_sub_overflow(a, b, &r))
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return r;
}
std::int64_t sat_mul(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_mul_overflow(a, b, &r))
    return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min()
                              : std::numeric_limits<std::int64_t>::max();
  return r;
}

// A transaction, rolled back unless committed.
struct Transaction {
  sqlite3* h = nullptr;
  bool open = false;
  Transaction() = default;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() {
    if (open) sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
  }
};

// A write transaction takes its lock at once ("BEGIN IMMEDIATE"); a read
// transaction ("BEGIN") only keeps its statements on one snapshot.
Status begin(sqlite3* h, Transaction& tx, const char* sql = "BEGIN IMMEDIATE") {
  if (sqlite3_exec(h, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return store_error(h);
  tx.h = h;
  tx.open = true;
  return util::ok_status();
}

Status commit(Transaction& tx) {
  if (sqlite3_exec(tx.h, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
    return store_error(tx.h);
  tx.open = false;
  return util::ok_status();
}

// Runs a statement made of one query of one integer (a COUNT).
Result<std::int64_t> query_count(sqlite3* h, Stmt& st) {
  Step s = step(st);
  if (s == Step::Failed) return store_error(h);
  if (s == Step::Done) return Error{"Query returned no rows", SQLITE_ERROR};
  return read_i64(st.s, 0);
}

// A detail's statement in two forms: one that reads the text, and one that
// leaves it in the store to be read through a blob handle (read_whole_text),
// with the row id and whether it is a text last. The bytes of a blob handle
// are the text as stored, UTF-8 only in a store of that encoding, so the
// first form serves a store of UTF-16.
struct DetailSql {
  const char* with_text;
  const char* by_blob;
};
#define DETAIL_COLUMNS                                                                        \
  "html, image_path, thumb_path, file_paths, source_app, source_title, created_at, pinned"
#define DETAIL_SQL_PAIR(where)                                                                \
  DetailSql{"SELECT id, type, text, " DETAIL_COLUMNS " FROM clips " where,                    \
            "SELECT id, type, CASE WHEN typeof(text) = 'text' THEN NULL ELSE text END AS text, " \
            DETAIL_COLUMNS ", rowid, typeof(text) = 'text' FROM clips " where}
const DetailSql DETAIL_SQL = DETAIL_SQL_PAIR("WHERE id = ?1");
const DetailSql NTH_SQL = DETAIL_SQL_PAIR("WHERE pinned = ?1 ORDER BY id DESC LIMIT 1 OFFSET ?2");
#undef DETAIL_SQL_PAIR
#undef DETAIL_COLUMNS

Status fill_dto(sqlite3_stmt* row, ClipDto& dto);
Status fill_fields(sqlite3_stmt* row, ClipDto& dto);

Result<ClipDetail> detail_from_row(sqlite3* h, sqlite3_stmt* row, bool text_by_blob);

bool stores_utf8(sqlite3* h);

// Prepares the form of `sql` that the store's encoding allows; `by_blob`
// tells which.
Status prepare_detail(sqlite3* h, const DetailSql& sql, Stmt& st, bool& by_blob) {
  by_blob = stores_utf8(h);
  return prepare(h, by_blob ? sql.by_blob : sql.with_text, st);
}

Result<std::optional<ClipDetail>> first_detail(sqlite3* h, Stmt& st, bool text_by_blob) {
  Step s = step(st);
  if (s == Step::Failed) return store_error(h);
  if (s == Step::Done) return std::optional<ClipDetail>{};
  auto detail = detail_from_row(h, st.s, text_by_blob);
  if (!detail) return std::move(detail).error();
  return std::optional<ClipDetail>(std::move(*detail));
}

// Gathers the image paths and deletes the rows in one transaction, so the
// paths handed back are exactly those of the deleted rows.
Result<Pruned> prune_in_transaction(sqlite3* h, const Connection& conn, std::int64_t limit,
                                    bool by_age, std::int64_t cutoff) {
  auto paths = collect_image_paths(conn, limit, by_age, cutoff);
  if (!paths) return std::move(paths).error();
  Stmt del;
  Status st = by_age ? prepare(h, "DELETE FROM clips WHERE pinned = 0 AND created_at < ?1", del)
                     : prepare(h,
                               "DELETE FROM clips WHERE pinned = 0 AND id IN\n"
                               "         (SELECT id FROM clips WHERE pinned = 0 ORDER BY id ASC "
                               "LIMIT ?1)",
                               del);
  if (!st) return std::move(st).error();
  if (auto b = bind_i64(h, del, 1, by_age ? cutoff : limit); !b) return std::move(b).error();
  auto deleted = exec_changes(h, del);
  if (!deleted) return std::move(deleted).error();
  return Pruned{*deleted, std::move(*paths)};
}

}  // namespace

// ---- JSON --------------------------------------------------------------------

nlohmann::ordered_json to_json(const ClipDto& c) {
  nlohmann::ordered_json j;
  j["id"] = c.id;
  j["clip_type"] = c.clip_type;
  j["preview"] = c.preview;
  j["source_app"] = c.source_app;
  j["created_at"] = c.created_at;
  j["pinned"] = c.pinned;
  return j;
}

nlohmann::ordered_json to_json(const ClipDetail& c) {
  auto opt = [](const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json j;
  j["id"] = c.id;
  j["clip_type"] = c.clip_type;
  j["text"] = c.text;
  j["html"] = opt(c.html);
  j["image_path"] = opt(c.image_path);
  j["thumb_path"] = opt(c.thumb_path);
  j["file_paths"] = opt(c.file_paths);
  j["source_app"] = c.source_app;
  j["source_title"] = c.source_title;
  j["created_at"] = c.created_at;
  j["pinned"] = c.pinned;
  return j;
}

nlohmann::ordered_json to_json(const Group& g) {
  nlohmann::ordered_json j;
  j["id"] = g.id;
  j["name"] = g.name;
  return j;
}

nlohmann::ordered_json to_json(const GroupMap& map) {
  auto j = nlohmann::ordered_json::object();
  // The keys of a std::map are unique already, so members are appended to
  // the object's own vector: inserting them by key would search every
  // member before each insert, and links outlive their clips, so the map
  // only grows.
  auto& members = static_cast<nlohmann::ordered_json::object_t::Container&>(
      j.get_ref<nlohmann::ordered_json::object_t&>());
  members.reserve(map.size());
  for (const auto& [clip, groups] : map) {
    auto ids = nlohmann::ordered_json::array();
    for (auto g : groups) ids.push_back(g);
    members.emplace_back(std::to_string(clip), std::move(ids));
  }
  return j;
}

nlohmann::ordered_json to_json(const Stats& s) {
  auto apps = nlohmann::ordered_json::array();
  for (const auto& [name, count] : s.top_apps) apps.push_back(nlohmann::ordered_json::array({name, count}));
  nlohmann::ordered_json j;
  j["total"] = s.total;
  j["day"] = s.day;
  j["week"] = s.week;
  j["top_apps"] = std::move(apps);
  j["db_bytes"] = s.db_bytes;
  j["images_bytes"] = s.images_bytes;
  return j;
}

// Texts reach here validated as UTF-8; "replace" only guarantees that
// writing can never throw.
std::string compact_json(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string pretty_json(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

// What the JSON string writer does with each byte: copy it, escape it, or
// check the multi-byte sequence it starts.
enum : unsigned char { COPY = 0, ESCAPE = 1, MULTI = 2 };
constexpr auto BYTE_CLASS = [] {
  std::array<unsigned char, 256> table{};
  for (int b = 0; b < 0x20; ++b) table[b] = ESCAPE;
  table['"'] = ESCAPE;
  table['\\'] = ESCAPE;
  for (int b = 0x80; b < 0x100; ++b) table[b] = MULTI;
  return table;
}();

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  const std::size_t mark = out.size();
  out += '"';
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    unsigned char kind = BYTE_CLASS[c];
    if (kind == COPY) {
      ++i;
      continue;
    }
    if (kind == MULTI) {
      char32_t cp;
      std::size_t len = util::decode_utf8(text, i, cp);
      if (len == 0) {
        // Ill-formed text takes the shared writer's replacement characters.
        out.resize(mark);
        out += compact_json(nlohmann::ordered_json(std::string(text)));
        return;
      }
      i += len;
      continue;
    }
    out.append(text.data() + start, i - start);
    start = ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += HEX[c >> 4];
        out += HEX[c & 0xF];
    }
  }
  out.append(text.data() + start, text.size() - start);
  out += '"';
}

namespace {

// The members of one record object, in the compact form or in the pretty one
// at `depth` (the object's own level of nesting).
struct ObjectWriter {
  std::string& out;
  bool pretty;
  int depth;
  bool first = true;

  void name(const char* member) {
    if (first) out += pretty ? "{\n" : "{";
    else out += pretty ? ",\n" : ",";
    first = false;
    if (pretty) out.append(2 * static_cast<std::size_t>(depth + 1), ' ');
    out += '"';
    out += member;
    out += pretty ? "\": " : "\":";
  }
  void text(const char* member, std::string_view value) {
    name(member);
    append_json_string(out, value);
  }
  void optional(const char* member, const std::optional<std::string>& value) {
    name(member);
    if (value) append_json_string(out, *value);
    else out += "null";
  }
  void integer(const char* member, std::int64_t value) {
    name(member);
    out += std::to_string(value);
  }
  void boolean(const char* member, bool value) {
    name(member);
    out += value ? "true" : "false";
  }
  void close() {
    if (pretty) {
      out += '\n';
      out.append(2 * static_cast<std::size_t>(depth), ' ');
    }
    out += '}';
  }
};

std::string write_detail(const ClipDetail& c, bool pretty) {
  std::string out;
  const std::size_t texts = c.clip_type.size() + c.text.size() + c.source_app.size() +
                            c.source_title.size() + c.html.value_or("").size() +
                            c.image_path.value_or("").size() + c.thumb_path.value_or("").size() +
                            c.file_paths.value_or("").size();
  // Room for the escapes too: growing a buffer of a long text would hold
  // the old one and the new at once, and reserved pages that are never
  // written take no memory.
  out.reserve(256 + texts + texts / 4);
  ObjectWriter w{out, pretty, 0};
  w.integer("id", c.id);
  w.text("clip_type", c.clip_type);
  w.text("text", c.text);
  w.optional("html", c.html);
  w.optional("image_path", c.image_path);
  w.optional("thumb_path", c.thumb_path);
  w.optional("file_paths", c.file_paths);
  w.text("source_app", c.source_app);
  w.text("source_title", c.source_title);
  w.integer("created_at", c.created_at);
  w.boolean("pinned", c.pinned);
  w.close();
  return out;
}

std::string write_list(const std::vector<ClipDto>& clips, bool pretty) {
  if (clips.empty()) return "[]";
  std::string out;
  std::size_t size = 8;
  for (const auto& c : clips)
    size += (pretty ? 128 : 100) + c.clip_type.size() + c.source_app.size() + c.preview.size();
  out.reserve(size + size / 8);
  out += pretty ? "[\n  " : "[";
  for (std::size_t i = 0; i < clips.size(); ++i) {
    const ClipDto& c = clips[i];
    if (i) out += pretty ? ",\n  " : ",";
    ObjectWriter w{out, pretty, 1};
    w.integer("id", c.id);
    w.text("clip_type", c.clip_type);
    w.text("preview", c.preview);
    w.text("source_app", c.source_app);
    w.integer("created_at", c.created_at);
    w.boolean("pinned", c.pinned);
    w.close();
  }
  out += pretty ? "\n]" : "]";
  return out;
}

}  // namespace

std::string to_compact_json(const ClipDetail& clip) { return write_detail(clip, false); }
std::string to_pretty_json(const ClipDetail& clip) { return write_detail(clip, true); }
std::string to_compact_json(const std::vector<ClipDto>& clips) { return write_list(clips, false); }
std::string to_pretty_json(const std::vector<ClipDto>& clips) { return write_list(clips, true); }

// ---- Clock -------------------------------------------------------------------

namespace {

constexpr std::int64_t NO_TEST_CLOCK = std::numeric_limits<std::int64_t>::min();
std::atomic<std::int64_t> TEST_CLOCK_MS{NO_TEST_CLOCK};

}  // namespace

void set_test_clock(std::optional<std::int64_t> ms) {
  TEST_CLOCK_MS.store(ms ? std::max<std::int64_t>(*ms, 0) : NO_TEST_CLOCK);
}

std::int64_t now_ms() {
  if (std::int64_t set = TEST_CLOCK_MS.load(std::memory_order_relaxed); set != NO_TEST_CLOCK)
    return set;
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// ---- Opening -----------------------------------------------------------------

void ConnectionCloser::operator()(sqlite3* handle) const { sqlite3_close_v2(handle); }

Result<Connection> open(const fs::path& dir) {
  auto opened = open_checked(dir);
  if (!opened) return std::move(opened).error();
  return std::move(opened->conn);
}

Result<Opened> open_checked(const fs::path& dir) {
  std::string path = util::path_to_utf8(dir / "ostrel.db");
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
              SQLITE_OPEN_EXRESCODE;
  // URI names are allowed, so a relative directory whose text starts with
  // "file:" (say, from OSTREL_DATA_DIR) would be read as a URI whose query
  // could open a memory database or another VFS; a leading "./" keeps it a
  // plain file name.
  std::string open_name = path.rfind("file:", 0) == 0 ? "./" + path : path;
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(open_name.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error err{raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc),
              raw ? sqlite3_extended_errcode(raw) : rc};
    sqlite3_close_v2(raw);
    err.text += ": " + path;
    return err;
  }
  Connection conn(raw);
  sqlite3_busy_timeout(raw, BUSY_TIMEOUT_MS);
  // The pragma answers with the mode in force, which is ignored: a file
  // system without WAL support keeps its old journal and still works.
  // Switching a new file to WAL needs it alone, and while another connection
  // (the other program, opening the same new store) holds it SQLite answers
  // busy at once, without the busy handler: that is waited out within the
  // same timeout.
  const auto wal_deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(BUSY_TIMEOUT_MS);
  while (sqlite3_exec(raw, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr) != SQLITE_OK) {
    if ((sqlite3_extended_errcode(raw) & 0xff) != SQLITE_BUSY ||
        std::chrono::steady_clock::now() >= wal_deadline)
      return store_error(raw);
    sqlite3_sleep(2);
  }
  const std::string busy = "PRAGMA busy_timeout = " + std::to_string(BUSY_TIMEOUT_MS);
  if (sqlite3_exec(raw, busy.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    return store_error(raw);
  bool clips_existed = false;
  {
    Stmt st;
    if (auto s = prepare(raw, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'clips'",
                         st);
        !s)
      return std::move(s).error();
    Step found = step(st);
    if (found == Step::Failed) return store_error(raw);
    clips_existed = found == Step::Row;
  }
  if (sqlite3_exec(raw, SCHEMA_SQL, nullptr, nullptr, nullptr) != SQLITE_OK)
    return store_error(raw);
  // Only a matter of speed: a clips table of another make (without one of
  // the columns), a store another connection holds for longer than the busy
  // timeout, or a full disk leave the store as usable as before.
  sqlite3_exec(raw, LIST_INDEX_SQL, nullptr, nullptr, nullptr);
  return Opened{std::move(conn), clips_existed};
}

Status refuse_store_file(const Connection& conn, const fs::path& path) {
  const char* name = sqlite3_db_filename(conn.get(), "main");
  if (name == nullptr || *name == '\0') return util::ok_status();  // a memory database
  const std::string db_file = name;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    if (util::same_file_target(path, util::path_from_utf8(db_file + suffix)))
      return Error{"不能覆盖数据库文件: " + util::path_to_utf8(path)};
  }
  return util::ok_status();
}

// ---- Row reading -------------------------------------------------------------

namespace {

// Fills `dto` in place: the list queries build thousands of these, and
// moving each record twice showed in the listing's cost.
Status fill_dto(sqlite3_stmt* row, ClipDto& dto) {
  auto text = read_raw_text(row, 2);
  if (!text) return std::move(text).error();
  // The whole text is checked, and the preview cut, in one pass.
  auto preview = util::valid_utf8_prefix(*text, 300);
  if (!preview) return invalid_utf8_error(row, 2);
  dto.preview.assign(*preview);
  return fill_fields(row, dto);
}

}  // namespace

namespace {

// The columns of a list row but its text.
Status fill_fields(sqlite3_stmt* row, ClipDto& dto) {
  auto id = read_i64(row, 0);
  if (!id) return std::move(id).error();
  dto.id = *id;
  auto type = read_text_view(row, 1);
  if (!type) return std::move(type).error();
  dto.clip_type.assign(*type);
  auto app = read_text_view(row, 3);
  if (!app) return std::move(app).error();
  dto.source_app.assign(*app);
  auto created = read_i64(row, 4);
  if (!created) return std::move(created).error();
  dto.created_at = *created;
  auto pinned = read_i64(row, 5);
  if (!pinned) return std::move(pinned).error();
  dto.pinned = *pinned != 0;
  return util::ok_status();
}

}  // namespace

Result<ClipDto> clip_dto_from_row(sqlite3_stmt* row) {
  ClipDto dto;
  if (auto s = fill_dto(row, dto); !s) return std::move(s).error();
  return dto;
}

namespace {

// The whole text of row `rowid`, read through a blob handle straight into
// `out`, with one byte of room beyond it: read by a statement, a text of a
// hundred megabytes would be held twice, as SQLite's value and as the copy
// made of it. Checked to be UTF-8 as a text read by a statement is.
Status read_whole_text(sqlite3* h, sqlite3_stmt* row, std::int64_t rowid, std::string& out) {
  sqlite3_blob* blob = nullptr;
  if (sqlite3_blob_open(h, "main", "clips", "text", rowid, 0, &blob) != SQLITE_OK) {
    sqlite3_blob_close(blob);
    return store_error(h);
  }
  const auto size = static_cast<std::size_t>(sqlite3_blob_bytes(blob));
  out.reserve(size + 1);
  out.resize(size);
  const int rc = size == 0 ? SQLITE_OK : sqlite3_blob_read(blob, out.data(), static_cast<int>(size), 0);
  sqlite3_blob_close(blob);
  if (rc != SQLITE_OK) return store_error(h);
  if (!util::is_valid_utf8(out)) return invalid_utf8_error(row, 2);
  return util::ok_status();
}

Result<ClipDetail> detail_from_row(sqlite3* h, sqlite3_stmt* row, bool text_by_blob) {
  ClipDetail d;
  auto id = read_i64(row, 0);
  if (!id) return std::move(id).error();
  d.id = *id;
  auto type = read_text(row, 1);
  if (!type) return std::move(type).error();
  d.clip_type = std::move(*type);
  if (text_by_blob && sqlite3_column_int64(row, 12) != 0) {
    if (auto read = read_whole_text(h, row, sqlite3_column_int64(row, 11), d.text); !read)
      return std::move(read).error();
  } else {
    auto text = read_text_view(row, 2);
    if (!text) return std::move(text).error();
    // One byte of room beyond the text: the console tool ends it with a line
    // end in place, which must not copy a text of hundreds of megabytes.
    d.text.reserve(text->size() + 1);
    d.text.assign(*text);
  }
  std::optional<std::string>* optionals[] = {&d.html, &d.image_path, &d.thumb_path, &d.file_paths};
  for (int i = 0; i < 4; ++i) {
    auto v = read_opt_text(row, 3 + i);
    if (!v) return std::move(v).error();
    *optionals[i] = std::move(*v);
  }
  auto app = read_text(row, 7);
  if (!app) return std::move(app).error();
  d.source_app = std::move(*app);
  auto title = read_text(row, 8);
  if (!title) return std::move(title).error();
  d.source_title = std::move(*title);
  auto created = read_i64(row, 9);
  if (!created) return std::move(created).error();
  d.created_at = *created;
  auto pinned = read_i64(row, 10);
  if (!pinned) return std::move(pinned).error();
  d.pinned = *pinned != 0;
  return d;
}

}  // namespace

Result<ClipDetail> clip_detail_from_row(sqlite3_stmt* row) { return detail_from_row(nullptr, row, false); }

// ---- Clip queries ------------------------------------------------------------

namespace {

// Where a stored pinned value sorts against 0 in ORDER BY pinned DESC: 1
// before the zeros, 0 among them, -1 after them. SQLite orders values by
// storage class first (NULL, then numbers, then texts, then blobs) and
// numbers by value, so a text or a blob is above 0 and NULL below it.
int side_of_zero(sqlite3_stmt* row, int i) {
  switch (sqlite3_column_type(row, i)) {
    case SQLITE_INTEGER: {
      const std::int64_t v = sqlite3_column_int64(row, i);
      return v > 0 ? 1 : v < 0 ? -1 : 0;
    }
    case SQLITE_FLOAT: {
      const double v = sqlite3_column_double(row, i);
      return v > 0 ? 1 : v < 0 ? -1 : 0;
    }
    case SQLITE_NULL:
      return -1;
    default:
      return 1;
  }
}

// The LIKE pattern of a search: the query taken literally, anywhere in the
// text. Escaped in this order so the backslashes added for "%" and "_" are
// not doubled again.
std::string like_pattern(std::string_view query) {
  std::string pattern;
  pattern.reserve(query.size() + 2);
  pattern += '%';
  for (char c : query) {
    if (c == '\\') pattern += "\\\\";
    else if (c == '%') pattern += "\\%";
    else if (c == '_') pattern += "\\_";
    else pattern += c;
  }
  pattern += '%';
  return pattern;
}

// With the column's affinity taken away by the unary "+", the stored value
// is compared with 0 the way ORDER BY places it, as side_of_zero does.
#define MATCHES "text LIKE ?1 ESCAPE '\\' AND (?2 IS NULL OR type = ?2)"
#define PINNED_WHERE " WHERE +pinned != 0 OR pinned IS NULL ORDER BY pinned DESC, id DESC"
#define SEARCH_PINNED_WHERE \
  " WHERE (+pinned != 0 OR pinned IS NULL) AND " MATCHES " ORDER BY pinned DESC, id DESC"
// The plain term lets the list index find the unpinned rows; the one without
// affinity keeps exactly those that side_of_zero places at 0.
#define UNPINNED_WHERE " WHERE pinned = 0 AND +pinned = 0 ORDER BY id DESC LIMIT ?1"
#define ROW_WHERE " WHERE rowid = ?1"
#define ROW_COLUMNS "SELECT id, type, text, source_app, created_at, pinned FROM clips"
// Enough bytes for 300 code points of four bytes each, with room to spare:
// a text no longer than this is read and checked whole, as ever. LONG_TEXT
// below spells the same number.
constexpr std::size_t PREVIEW_HEAD_BYTES = 4096;

// The list's own columns: a text longer than PREVIEW_HEAD_BYTES is not read
// by the statement, which would read all of it, but from its first bytes
// (see PreviewReader); its rowid and whether it is such a text come with it.
// A short text, or a value of another storage class, stays in the column,
// read and checked as ever. Type and size come from the list index.
#define LONG_TEXT "typeof(text) = 'text' AND length(CAST(text AS BLOB)) > 4096"
#define PREVIEW_COLUMNS                                                           \
  "SELECT id, type, CASE WHEN " LONG_TEXT " THEN NULL ELSE text END AS text, " \
  "source_app, created_at, pinned, rowid, " LONG_TEXT " FROM clips"

// The statements of one walk, by what each row must carry.
struct ListSql {
  // The pinned rows (any value but 0, NULL too), sorted. They are few, but
  // finding them takes a pass over the table that reads no text.
  const char* pinned;
  const char* search_pinned;
  // The unpinned rows of the list, straight from the table's own id order.
  const char* unpinned;
  // One row by row id.
  const char* row;
  const char* columns;
};
const ListSql FULL_ROWS = {ROW_COLUMNS PINNED_WHERE, ROW_COLUMNS SEARCH_PINNED_WHERE,
                           ROW_COLUMNS UNPINNED_WHERE, ROW_COLUMNS ROW_WHERE, ROW_COLUMNS};
const ListSql PREVIEW_ROWS = {PREVIEW_COLUMNS PINNED_WHERE, PREVIEW_COLUMNS SEARCH_PINNED_WHERE,
                              PREVIEW_COLUMNS UNPINNED_WHERE, PREVIEW_COLUMNS ROW_WHERE,
                              PREVIEW_COLUMNS};
// The search's one pass over the texts, newest first: which rows match, and
// how each is pinned.
const char* const MATCHING_ROWS_SQL =
    "SELECT rowid, pinned FROM clips WHERE " MATCHES " ORDER BY id DESC";
#undef PREVIEW_COLUMNS
#undef LONG_TEXT
#undef ROW_COLUMNS
#undef ROW_WHERE
#undef UNPINNED_WHERE
#undef SEARCH_PINNED_WHERE
#undef PINNED_WHERE
#undef MATCHES

// A text as the list needs it: only as many of its first bytes as can hold
// the preview, read through one blob handle that moves from row to row, so
// that a clip of a hundred megabytes costs the list what a short one does.
struct PreviewReader {
  sqlite3_blob* blob = nullptr;
  std::string head;
  PreviewReader() = default;
  PreviewReader(const PreviewReader&) = delete;
  PreviewReader& operator=(const PreviewReader&) = delete;
  ~PreviewReader() { sqlite3_blob_close(blob); }
};

// The bytes of a blob handle are the text as stored, which is UTF-8 only in
// a database of that encoding (another program may have made one of UTF-16).
bool stores_utf8(sqlite3* h) {
  Stmt st;
  if (!prepare(h, "PRAGMA encoding", st) || step(st) != Step::Row) return false;
  const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(st.s, 0));
  return name != nullptr && std::string_view(name) == "UTF-8";
}

// The first bytes of the text of row `rowid`, all of them when it is short.
Result<std::string_view> read_head(sqlite3* h, PreviewReader& reader, std::int64_t rowid,
                                   bool& whole) {
  int rc = reader.blob ? sqlite3_blob_reopen(reader.blob, rowid)
                       : sqlite3_blob_open(h, "main", "clips", "text", rowid, 0, &reader.blob);
  if (rc != SQLITE_OK) {
    // A handle that failed to move is of no further use.
    sqlite3_blob_close(reader.blob);
    reader.blob = nullptr;
    return store_error(h);
  }
  const auto size = static_cast<std::size_t>(sqlite3_blob_bytes(reader.blob));
  whole = size <= PREVIEW_HEAD_BYTES;
  reader.head.resize(std::min(size, PREVIEW_HEAD_BYTES));
  if (!reader.head.empty() && sqlite3_blob_read(reader.blob, reader.head.data(),
                                                static_cast<int>(reader.head.size()), 0) != SQLITE_OK)
    return store_error(h);
  return std::string_view(reader.head);
}

// The preview of a text of which `head` was read. A whole text is checked
// whole; of a longer one, the bytes read, up to a sequence that the end of
// the read cut short.
std::optional<std::string_view> preview_of_head(std::string_view head, bool whole) {
  if (!whole) {
    std::size_t end = head.size();
    for (std::size_t back = 1; back <= 3 && back <= end; ++back) {
      const auto b = static_cast<unsigned char>(head[end - back]);
      if ((b & 0xC0) == 0x80) continue;
      const std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
      if (need > back) end -= back;
      break;
    }
    head = head.substr(0, end);
  }
  return util::valid_utf8_prefix(head, 300);
}

// fill_dto for a row of PREVIEW_ROWS.
Status fill_preview_dto(sqlite3* h, PreviewReader& reader, sqlite3_stmt* row, ClipDto& dto) {
  if (sqlite3_column_int64(row, 7) == 0) return fill_dto(row, dto);  // short, or not a text
  bool whole = false;
  auto head = read_head(h, reader, sqlite3_column_int64(row, 6), whole);
  if (!head) return std::move(head).error();
  auto preview = preview_of_head(*head, whole);
  if (!preview) return invalid_utf8_error(row, 2);
  dto.preview.assign(*preview);
  return fill_fields(row, dto);
}

// Up to this many pinned matches are named by their row ids; more are found
// by a pass of their own.
constexpr std::size_t MAX_NAMED_ROWS = 512;

// The walk of for_each_list_row, with the row handler inlined: the list
// builds thousands of records, and a call through std::function for each
// showed in its cost.
template <typename OnRow>
Status walk_list_rows(const Connection& conn, const std::optional<ClipSearch>& search,
                      std::uint32_t limit, const ListSql& sql, OnRow&& on_row) {
  sqlite3* h = conn.get();
  const std::string pattern = search ? like_pattern(search->query) : std::string();
  auto bind_search = [&](Stmt& st) -> Status {
    if (auto b = bind_text(h, st, 1, pattern); !b) return b;
    return bind_opt_text(h, st, 2, search->kind);
  };

  // Declared first so that the statements are finalized before it ends.
  Transaction snapshot;
  // Prepared before anything is read, the row first: a store that cannot be
  // read fails even with a limit of 0, and with the error that the one
  // sorted query gives (the first missing column of the same list).
  Stmt row, unpinned, pinned;
  if (auto s = prepare(h, sql.row, row); !s) return s;
  if (auto s = prepare(h, search ? MATCHING_ROWS_SQL : sql.unpinned, unpinned); !s) return s;
  if (limit == 0) return util::ok_status();
  if (sqlite3_get_autocommit(h))
    if (auto s = begin(h, snapshot, "BEGIN"); !s) return s;

  // The search reads every text once: the first `limit` unpinned matches
  // are kept by row id, to be read again in order, and so are all pinned
  // ones, to be sorted.
  std::vector<std::int64_t> unpinned_ids, pinned_ids;
  if (search) {
    if (auto b = bind_search(unpinned); !b) return b;
    unpinned_ids.reserve(std::min<std::uint32_t>(limit, 65536));
    for (;;) {
      Step s = step(unpinned);
      if (s == Step::Done) break;
      if (s == Step::Failed) return store_error(h);
      const std::int64_t rowid = sqlite3_column_int64(unpinned.s, 0);
      if (side_of_zero(unpinned.s, 1) != 0) pinned_ids.push_back(rowid);
      else if (unpinned_ids.size() < limit) unpinned_ids.push_back(rowid);
    }
  }
  if (!search || pinned_ids.size() > MAX_NAMED_ROWS) {
    if (auto s = prepare(h, search ? sql.search_pinned : sql.pinned, pinned); !s) return s;
    if (search)
      if (auto b = bind_search(pinned); !b) return b;
  } else if (!pinned_ids.empty()) {
    std::string named = std::string(sql.columns) + " WHERE rowid IN (";
    for (std::size_t i = 0; i < pinned_ids.size(); ++i)
      named += (i ? "," : "") + std::to_string(pinned_ids[i]);
    named += ") ORDER BY pinned DESC, id DESC";
    if (auto s = prepare(h, named, pinned); !s) return s;
  }

  // The rows in list order: those above 0, the unpinned ones, those below 0.
  std::uint32_t left = limit;
  Step at = pinned.s ? step(pinned) : Step::Done;
  for (; at == Step::Row && left > 0 && side_of_zero(pinned.s, 5) > 0; --left) {
    if (auto st = on_row(pinned.s); !st) return st;
    at = step(pinned);
  }
  if (at == Step::Failed) return store_error(h);
  if (!search) {
    if (left > 0) {
      if (auto b = bind_i64(h, unpinned, 1, left); !b) return b;
      for (;;) {
        Step s = step(unpinned);
        if (s == Step::Done) break;
        if (s == Step::Failed) return store_error(h);
        if (auto st = on_row(unpinned.s); !st) return st;
        --left;
      }
    }
  } else {
    for (std::size_t i = 0; i < unpinned_ids.size() && left > 0; ++i) {
      sqlite3_reset(row.s);
      if (auto b = bind_i64(h, row, 1, unpinned_ids[i]); !b) return b;
      Step s = step(row);
      if (s == Step::Failed) return store_error(h);
      if (s == Step::Done) continue;  // gone only if the caller's own transaction removed it
      if (auto st = on_row(row.s); !st) return st;
      --left;
    }
  }
  for (; at == Step::Row && left > 0; --left) {
    if (auto st = on_row(pinned.s); !st) return st;
    at = step(pinned);
  }
  if (at == Step::Failed) return store_error(h);

  for (Stmt* st : {&row, &unpinned, &pinned})
    if (st->s) sqlite3_reset(st->s);
  if (snapshot.open) return commit(snapshot);
  return util::ok_status();
}

Result<std::vector<ClipDto>> collect_dtos(const Connection& conn,
                                          const std::optional<ClipSearch>& search,
                                          std::uint32_t limit) {
  std::vector<ClipDto> out;
  out.reserve(std::min<std::uint32_t>(limit, 65536));
  PreviewReader reader;
  const bool by_head = stores_utf8(conn.get());
  auto walked = by_head ? walk_list_rows(conn, search, limit, PREVIEW_ROWS,
                                         [&](sqlite3_stmt* row) {
                                           return fill_preview_dto(conn.get(), reader, row,
                                                                   out.emplace_back());
                                         })
                        : walk_list_rows(conn, search, limit, FULL_ROWS, [&](sqlite3_stmt* row) {
                            return fill_dto(row, out.emplace_back());
                          });
  if (!walked) return std::move(walked).error();
  return out;
}

}  // namespace

Status for_each_list_row(const Connection& conn, const std::optional<ClipSearch>& search,
                         std::uint32_t limit, const std::function<Status(sqlite3_stmt*)>& on_row) {
  return walk_list_rows(conn, search, limit, FULL_ROWS, on_row);
}

Result<std::vector<ClipDto>> fetch_clips(const Connection& conn, std::uint32_t limit) {
  return collect_dtos(conn, std::nullopt, limit);
}

Result<std::vector<ClipDto>> search_clips(const Connection& conn, std::string_view query,
                                          const std::optional<std::string>& kind,
                                          std::uint32_t limit) {
  return collect_dtos(conn, ClipSearch{std::string(query), kind}, limit);
}

Result<std::int64_t> count_clips(const Connection& conn) {
  sqlite3* h = conn.get();
  Stmt st;
  if (auto s = prepare(h, "SELECT COUNT(*) FROM clips", st); !s) return std::move(s).error();
  return query_count(h, st);
}

Result<std::optional<ClipDetail>> fetch_clip_detail(const Connection& conn, std::int64_t id) {
  sqlite3* h = conn.get();
  Stmt st;
  bool by_blob = false;
  if (auto s = prepare_detail(h, DETAIL_SQL, st, by_blob); !s) return std::move(s).error();
  if (auto b = bind_i64(h, st, 1, id); !b) return std::move(b).error();
  return first_detail(h, st, by_blob);
}

Result<std::optional<ClipDetail>> fetch_nth(const Connection& conn, std::uint64_t offset,
                                            bool pinned) {
  sqlite3* h = conn.get();
  Stmt st;
  bool by_blob = false;
  if (auto s = prepare_detail(h, NTH_SQL, st, by_blob); !s) return std::move(s).error();
  auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (auto b = bind_i64(h, st, 1, pinned ? 1 : 0); !b) return std::move(b).error();
  if (auto b = bind_i64(h, st, 2, static_cast<std::int64_t>(offset > max ? max : offset)); !b)
    return std::move(b).error();
  return first_detail(h, st, by_blob);
}

Result<std::vector<std::string>> get_texts_for_ids(const Connection& conn,
                                                   const std::vector<std::int64_t>& ids) {
  sqlite3* h = conn.get();
  Stmt st;
  if (auto s = prepare(h, "SELECT text FROM clips WHERE id = ?1", st); !s)
    return std::move(s).error();
  std::vector<std::string> out;
  for (auto id : ids) {
    sqlite3_reset(st.s);
    if (sqlite3_bind_int64(st.s, 1, id) != SQLITE_OK) continue;
    if (step(st) != Step::Row) continue;
    auto text = read_text(st.s, 0);
    if (text) out.push_back(std::move(*text));
  }
  return out;
}

// ---- Clip mutations ----------------------------------------------------------

Result<std::int64_t> insert_clip(const Connection& conn, std::string_view kind,
                                 std::string_view text, const std::optional<std::string>& html,
                                 const std::optional<std::string>& image_path,
                                 const std::optional<std::string>& thumb_path,
                                 const std::optional<std::string>& file_paths,
                                 std::string_view source_app, std::string_view source_title,
                                 std::optional<std::int64_t> created_at) {
  std::int64_t now = created_at ? *created_at : now_ms();
  sqlite3* h = conn.get();
  Stmt st;
  if (auto s = prepare(h,
                       "INSERT INTO clips (type, text, html, image_path, thumb_path, file_paths, "
                       "source_app, source_title, pinned, created_at)\n"
                       "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 0, ?9)",
                       st);
      !s)
    return std::move(s).error();
  Status binds[] = {bind_text(h, st, 1, kind),          bind_text(h, st, 2, text),
                    bind_opt_text(h, st, 3, html),       bind_opt_text(h, st, 4, image_path),
                    bind_opt_text(h, st, 5, thumb_path), bind_opt_text(h, st, 6, file_paths),
                    bind_text(h, st, 7, source_app),     bind_text(h, st, 8, source_title),
                    bind_i64(h, st, 9, now)};
  for (auto& b : binds)
    if (!b) return std::move(b).error();
  if (step(st) == Step::Failed) return store_error(h);
  return static_cast<std::int64_t>(sqlite3_last_insert_rowid(h));
}

Result<std::uint64_t> set_pinned(const Connection& conn, std::int64_t id, bool pinned) {
  sqlite3* h = conn.get();
  Stmt st;
  if (auto s = prepare(h, "UPDATE clips SET pinned = ?1 WHERE id = ?2", st); !s)
    return std::move(s).error();
  if (auto b = bind_i64(h, st, 1, pinned ? 1 : 0); !b) return std::move(b).error();
  if (auto b = bind_i64(h, st, 2, id); !b) return std::move(b).error();
  return exec_changes(h, st);
}

Result<std::uint64_t> delete_clip(const Connection& conn, std::int64_t id) {
  sqlite3* h = conn.get();
  Stmt st;
  if (auto s = prepare(h, "DELETE FROM clips WHERE id = ?1", st); !s) return std::move(s).error();
  if (auto b = bind_i64(h, st, 1, id); !b) return std::move(b).error();
  return exec_changes(h, st);
}

Result<std::uint64_t> clear_clips(const Connection& conn) {
  sqlite3* h = conn.get();
  Stmt st;
  if (auto s = prepare(h, "DELETE FROM clips", st); !s) return std::move(s).error();
  return exec_changes(h, st);
}

// ---- Groups ------------------------------------------------------------------

Result<std::vector<Group>> list_groups(const Connection& conn) {
  sqlite3* h = conn.get();
  Stmt st;
  if (auto s = prepare(h, "SELECT id, name FROM groups ORDER BY id ASC", st); !s)
    return std::move(s).error();
  std::vector<Group> out;
  for (;;) {
    Step s = step(st);
    if (s == Step::Done) return out;
    if (s == Step::Failed) return store_error(h);
    auto id = read_i64(st.s, 0);
    if (!id) return std::move(id).error();
    auto name = read_text(st.s, 1);
    if (!name) return std::move(name).error();
    out.push_back(Group{*id, std::move(*name)});
  }
}

Result<std::optional<std::int64_t>> create_group(const Connection& conn, std::string_view name) {
  sqlite3* h = conn.get();
  {
    Stmt st;
    if (auto s = prepare(h, "SELECT COUNT(*) FROM groups WHERE name = ?1", st); !s)
      return std::move(s).error();
    if (auto b = bind_text(h, st, 1, name); !b) return std::move(b).error();
    auto count = query_count(h, st);
    if (!count) return std::move(count).error();
    if (*count > 0) return std::optional<std::int64_t>{};
  }
  Stmt st;
  if (auto s = prepare(h, "INSERT INTO groups (name, created_at) VALUES (?1, ?2)", st); !s)
    return std::move(s).error();
  if (auto b = bind_text(h, st, 1, name); !b) return std::move(b).error();
  if (auto b = bind_i64(h, st, 2, now_ms()); !b) return std::move(b).error();
  if (step(st) == Step::Failed) return store_error(h);
  return std::optional<std::int64_t>(sqlite3_last_insert_rowid(h));
}

Result<bool> rename_group(const Connection& conn, std::int64_t id, std::string_view name) {
  sqlite3* h = conn.get();
  {
    Stmt st;
    if (auto s = prepare(h, "SELECT COUNT(*) FROM groups WHERE name = ?1 AND id != ?2", st); !s)
      return std::move(s).error();
    if (auto b = bind_text(h, st, 1, name); !b) return std::move(b).error();
    if (auto b = bind_i64(h, st, 2, id); !b) return std::move(b).error();
    auto count = query_count(h, st);
    if (!count) return std::move(count).error();
    if (*count >= 1) return false;
  }
  Stmt st;
  if (auto s = prepare(h, "UPDATE groups SET name = ?1 WHERE id = ?2", st); !s)
    return std::move(s).error();
  if (auto b = bind_text(h, st, 1, name); !b) return std::move(b).error();
  if (auto b = bind_i64(h, st, 2, id); !b) return std::move(b).error();
  if (step(st) == Step::Failed) return store_error(h);
  return true;
}

Result<std::uint64_t> delete_group(const Connection& conn, std::int64_t id) {
  sqlite3* h = conn.get();
  Transaction tx;
  if (auto s = begin(h, tx); !s) return std::move(s).error();
  {
    Stmt st;
    if (auto s = prepare(h, "DELETE FROM clip_groups WHERE group_id = ?1", st); !s)
      return std::move(s).error();
    if (auto b = bind_i64(h, st, 1, id); !b) return std::move(b).error();
    if (step(st) == Step::Failed) return store_error(h);
  }
  Stmt st;
  if (auto s = prepare(h, "DELETE FROM groups WHERE id = ?1", st); !s) return std::move(s).error();
  if (auto b = bind_i64(h, st, 1, id); !b) return std::move(b).error();
  auto deleted = exec_changes(h, st);
  if (!deleted) return deleted;
  if (auto c = commit(tx); !c) return std::move(c).error();
  return deleted;
}

Status set_clip_groups(const Connection& conn, std::int64_t clip_id,
                       const std::vector<std::int64_t>& group_ids) {
  sqlite3* h = conn.get();
  Transaction tx;
  if (auto s = begin(h, tx); !s) return s;
  {
    Stmt st;
    if (auto s = prepare(h, "DELETE FROM clip_groups WHERE clip_id = ?1", st); !s) return s;
    if (auto b = bind_i64(h, st, 1, clip_id); !b) return b;
    if (step(st) == Step::Failed) return store_error(h);
  }
  Stmt st;
  if (auto s = prepare(h, "INSERT OR IGNORE INTO clip_groups (clip_id, group_id) VALUES (?1, ?2)",
                       st);
      !s)
    return s;
  for (auto group_id : group_ids) {
    sqlite3_reset(st.s);
    if (auto b = bind_i64(h, st, 1, clip_id); !b) return b;
    if (auto b = bind_i64(h, st, 2, group_id); !b) return b;
    if (step(st) == Step::Failed) return store_error(h);
  }
  return commit(tx);
}

Result<GroupMap> get_group_map(const Connection& conn) {
  sqlite3* h = conn.get();
  Stmt st;
  if (auto s = prepare(h, "SELECT clip_id, group_id FROM clip_groups", st); !s)
    return std::move(s).error();
  GroupMap map;
  while (step(st) == Step::Row) {
    auto clip = read_i64(st.s, 0);
    auto group = read_i64(st.s, 1);
    if (!clip || !group) continue;
    map[*clip].push_back(*group);
  }
  return map;
}

Result<std::vector<std::int64_t>> get_clip_groups(const Connection& conn, std::int64_t clip_id) {
  sqlite3* h = conn.get();
  Stmt st;
  if (auto s = prepare(h, "SELECT group_id FROM clip_groups WHERE clip_id = ?1 ORDER BY group_id",
                       st);
      !s)
    return std::move(s).error();
  if (auto b = bind_i64(h, st, 1, clip_id); !b) return std::move(b).error();
  std::vector<std::int64_t> out;
  for (;;) {
    Step s = step(st);
    if (s == Step::Done) return out;
    if (s == Step::Failed) return store_error(h);
    auto id = read_i64(st.s, 0);
    if (!id) return std::move(id).error();
    out.push_back(*id);
  }
}

// ---- Settings ----------------------------------------------------------------

std::optional<std::string> get_setting_str(const Connection& conn, std::string_view key) {
  sqlite3* h = conn.get();
  Stmt st;
  if (!prepare(h, "SELECT value FROM settings WHERE key = ?1", st)) return std::nullopt;
  if (!bind_text(h, st, 1, key)) return std::nullopt;
  if (step(st) != Step::Row) return std::nullopt;
  auto value = read_text(st.s, 0);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::int64_t get_setting_i64(const Connection& conn, std::string_view key, std::int64_t fallback) {
  auto text = get_setting_str(conn, key);
  if (!text) return fallback;
  return util::parse_i64(*text).value_or(fallback);
}

Result<std::uint64_t> set_setting(const Connection& conn, std::string_view key,
                                  std::string_view value) {
  sqlite3* h = conn.get();
  Stmt st;
  if (auto s = prepare(h,
                       "INSERT INTO settings (key, value) VALUES (?1, ?2)\n"
                       "         ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                       st);
      !s)
    return std::move(s).error();
  if (auto b = bind_text(h, st, 1, key); !b) return std::move(b).error();
  if (auto b = bind_text(h, st, 2, value); !b) return std::move(b).error();
  return exec_changes(h, st);
}

// ---- Retention ---------------------------------------------------------------

Result<std::map<std::string, std::string>> list_settings(const Connection& conn) {
  sqlite3* h = conn.get();
  Stmt st;
  if (auto s = prepare(h, "SELECT key, value FROM settings", st); !s) return std::move(s).error();
  std::map<std::string, std::string> settings;
  while (step(st) == Step::Row) {
    auto key = read_text(st.s, 0);
    auto value = read_text(st.s, 1);
    if (key && value) settings.insert_or_assign(std::move(*key), std::move(*value));
  }
  return settings;
}

namespace {

// Appends every non-NULL value of the statement's columns, as stored bytes.
Status append_stored_paths(sqlite3* h, Stmt& st, std::vector<std::string>& paths) {
  Step s;
  while ((s = step(st)) == Step::Row) {
    for (int column = 0; column < sqlite3_column_count(st.s); ++column) {
      if (sqlite3_column_type(st.s, column) == SQLITE_NULL) continue;
      const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(st.s, column));
      paths.emplace_back(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(st.s, column)));
    }
  }
  if (s == Step::Failed) return store_error(h);
  return util::ok_status();
}

std::string quoted_name(std::string_view name) {
  std::string out = "\"";
  for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + '"';
}

}  // namespace

Result<std::vector<std::string>> referenced_image_paths(const Connection& conn) {
  sqlite3* h = conn.get();
  std::vector<std::string> paths;
  {
    Stmt st;
    if (auto s = prepare(h, "SELECT image_path, thumb_path FROM clips", st); !s)
      return std::move(s).error();
    if (auto s = append_stored_paths(h, st, paths); !s) return std::move(s).error();
  }
  // The other tables that name image files, with the columns they have.
  std::vector<std::pair<std::string, std::string>> others;
  {
    Stmt st;
    if (auto s = prepare(h,
                         "SELECT m.name, c.name FROM sqlite_master AS m, pragma_table_info(m.name) "
                         "AS c WHERE m.type = 'table' AND m.name != 'clips' AND c.name IN "
                         "('image_path', 'thumb_path')",
                         st);
        !s)
      return std::move(s).error();
    Step s;
    while ((s = step(st)) == Step::Row) {
      auto table = read_raw_text(st.s, 0);
      auto column = read_raw_text(st.s, 1);
      if (!table || !column) return Error{"unreadable table name", SQLITE_MISMATCH};
      others.emplace_back(std::string(*table), std::string(*column));
    }
    if (s == Step::Failed) return store_error(h);
  }
  for (const auto& [table, column] : others) {
    Stmt st;
    if (auto s = prepare(h, "SELECT " + quoted_name(column) + " FROM " + quoted_name(table), st); !s)
      return std::move(s).error();
    if (auto s = append_stored_paths(h, st, paths); !s) return std::move(s).error();
  }
  return paths;
}

Result<std::vector<std::string>> collect_image_paths(const Connection& conn, std::int64_t limit,
                                                     bool by_age, std::int64_t cutoff_ms) {
  sqlite3* h = conn.get();
  Stmt st;
  if (by_age) {
    if (auto s = prepare(h,
                         "SELECT image_path, thumb_path FROM clips WHERE pinned = 0 AND "
                         "created_at < ?1 LIMIT ?2",
                         st);
        !s)
      return std::move(s).error();
    if (auto b = bind_i64(h, st, 1, cutoff_ms); !b) return std::move(b).error();
    if (auto b = bind_i64(h, st, 2, limit); !b) return std::move(b).error();
  } else {
    if (auto s = prepare(h,
                         "SELECT image_path, thumb_path FROM clips WHERE pinned = 0 ORDER BY id "
                         "ASC LIMIT ?1",
                         st);
        !s)
      return std::move(s).error();
    if (auto b = bind_i64(h, st, 1, limit); !b) return std::move(b).error();
  }
  std::vector<std::string> paths;
  while (step(st) == Step::Row) {
    auto image = read_opt_text(st.s, 0);
    auto thumb = read_opt_text(st.s, 1);
    if (!image || !thumb) continue;
    if (*image) paths.push_back(std::move(**image));
    if (*thumb) paths.push_back(std::move(**thumb));
  }
  return paths;
}

Result<Pruned> prune_excess(const Connection& conn, std::int64_t max_unpinned) {
  sqlite3* h = conn.get();
  std::int64_t excess;
  {
    Stmt st;
    if (auto s = prepare(h, "SELECT COUNT(*) FROM clips WHERE pinned = 0", st); !s)
      return std::move(s).error();
    auto count = query_count(h, st);
    if (!count) return std::move(count).error();
    excess = sat_sub(*count, max_unpinned);
  }
  if (excess <= 0) return Pruned{};
  Transaction tx;
  if (auto s = begin(h, tx); !s) return std::move(s).error();
  auto pruned = prune_in_transaction(h, conn, excess, false, 0);
  if (!pruned) return pruned;
  if (auto c = commit(tx); !c) return std::move(c).error();
  return pruned;
}

Result<Pruned> prune_expired(const Connection& conn, std::int64_t days) {
  std::int64_t cutoff = sat_sub(now_ms(), sat_mul(days, MS_PER_DAY));
  sqlite3* h = conn.get();
  Transaction tx;
  if (auto s = begin(h, tx); !s) return std::move(s).error();
  auto pruned = prune_in_transaction(h, conn, NO_LIMIT, true, cutoff);
  if (!pruned) return pruned;
  if (auto c = commit(tx); !c) return std::move(c).error();
  return pruned;
}

// ---- Statistics --------------------------------------------------------------

Result<Stats> get_stats(const Connection& conn, const fs::path& data_dir) {
  sqlite3* h = conn.get();
  Stats stats;
  std::int64_t now = now_ms();
  auto total = count_clips(conn);
  if (!total) return std::move(total).error();
  stats.total = *total;
  for (auto [window, field] : {std::pair{MS_PER_DAY, &stats.day}, std::pair{7 * MS_PER_DAY, &stats.week}}) {
    Stmt st;
    if (auto s = prepare(h, "SELECT COUNT(*) FROM clips WHERE created_at >= ?1", st); !s)
      return std::move(s).error();
    if (auto b = bind_i64(h, st, 1, sat_sub(now, window)); !b) return std::move(b).error();
    auto count = query_count(h, st);
    if (!count) return std::move(count).error();
    *field = *count;
  }
  {
    Stmt st;
    if (auto s = prepare(h,
                         "SELECT source_app, COUNT(*) c FROM clips GROUP BY source_app ORDER BY c "
                         "DESC LIMIT 5",
                         st);
        !s)
      return std::move(s).error();
    while (step(st) == Step::Row) {
      auto app = read_text(st.s, 0);
      auto count = read_i64(st.s, 1);
      if (app && count) stats.top_apps.emplace_back(std::move(*app), *count);
    }
  }
  std::error_code ec;
  auto db_size = fs::file_size(data_dir / "ostrel.db", ec);
  stats.db_bytes = ec ? 0 : static_cast<std::int64_t>(db_size);
  fs::directory_iterator it(data_dir / "images", ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code entry_ec;
      if (it->is_directory(entry_ec)) continue;
      auto size = it->file_size(entry_ec);
      if (!entry_ec) stats.images_bytes += static_cast<std::int64_t>(size);
    }
  }
  return stats;
}

// ---- Export ------------------------------------------------------------------

Result<std::uint64_t> export_all_texts(const Connection& conn, const fs::path& path,
                                       std::optional<std::chrono::milliseconds> device_wait) {
  if (auto refused = refuse_store_file(conn, path); !refused) return std::move(refused).error();
  sqlite3* h = conn.get();
  Stmt st;
  if (auto s = prepare(h, "SELECT id, type, text, source_app, created_at FROM clips ORDER BY id ASC",
                       st);
      !s)
    return std::move(s).error();
  std::string out;
  std::uint64_t count = 0;
  for (;;) {
    Step s = step(st);
    if (s == Step::Done) break;
    // A file missing the rows after a failure must not be reported as a
    // complete export.
    if (s == Step::Failed) return store_error(h);
    auto id = read_i64(st.s, 0);
    auto type = read_text_view(st.s, 1);
    auto text = read_text_view(st.s, 2);
    auto app = read_text_view(st.s, 3);
    auto created = read_i64(st.s, 4);
    if (!id || !type || !text || !app || !created) continue;
    out += '[';
    out += std::to_string(*id);
    out += "] ";
    out += *type;
    out += " | ";
    out += *app;
    out += " | ";
    out += std::to_string(*created);
    out += '\n';
    out += *text;
    out += "\n---\n";
    ++count;
  }
  if (auto w = util::write_file_replace(path, out, device_wait); !w) return std::move(w).error();
  return count;
}

}  // namespace db
