#include "db.h"

#include <sqlite3.h>

#include <algorithm>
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

Result<std::string_view> read_text_view(sqlite3_stmt* row, int i) {
  if (sqlite3_column_type(row, i) != SQLITE_TEXT) return column_type_error(row, i);
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(row, i));
  std::string_view text(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(row, i)));
  if (!util::is_valid_utf8(text)) {
    const char* name = sqlite3_column_name(row, i);
    return Error{"Invalid UTF-8 text at index: " + std::to_string(i) + ", name: " +
                     (name ? name : ""),
                 SQLITE_MISMATCH};
  }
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

// A write transaction taken at once (BEGIN IMMEDIATE), rolled back unless
// committed.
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

Status begin(sqlite3* h, Transaction& tx) {
  if (sqlite3_exec(h, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
    return store_error(h);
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

const char* const LIST_SQL =
    "SELECT id, type, text, source_app, created_at, pinned FROM clips\n"
    "         ORDER BY pinned DESC, id DESC LIMIT ?1";
const char* const SEARCH_SQL =
    "SELECT id, type, text, source_app, created_at, pinned FROM clips\n"
    "         WHERE text LIKE ?1 ESCAPE '\\' AND (?2 IS NULL OR type = ?2)\n"
    "         ORDER BY pinned DESC, id DESC LIMIT ?3";
const char* const DETAIL_SQL =
    "SELECT id, type, text, html, image_path, thumb_path, file_paths,\n"
    "                source_app, source_title, created_at, pinned\n"
    "         FROM clips WHERE id = ?1";
const char* const NTH_SQL =
    "SELECT id, type, text, html, image_path, thumb_path, file_paths,\n"
    "                source_app, source_title, created_at, pinned\n"
    "         FROM clips WHERE pinned = ?1 ORDER BY id DESC LIMIT 1 OFFSET ?2";

Status fill_dto(sqlite3_stmt* row, ClipDto& dto);

Result<std::vector<ClipDto>> collect_dtos(sqlite3* h, Stmt& st, std::uint32_t limit) {
  std::vector<ClipDto> out;
  out.reserve(std::min<std::uint32_t>(limit, 65536));
  for (;;) {
    Step s = step(st);
    if (s == Step::Done) return out;
    if (s == Step::Failed) return store_error(h);
    if (auto filled = fill_dto(st.s, out.emplace_back()); !filled) return std::move(filled).error();
  }
}

Result<std::optional<ClipDetail>> first_detail(sqlite3* h, Stmt& st) {
  Step s = step(st);
  if (s == Step::Failed) return store_error(h);
  if (s == Step::Done) return std::optional<ClipDetail>{};
  auto detail = clip_detail_from_row(st.s);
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
  for (const auto& [clip, groups] : map) {
    auto ids = nlohmann::ordered_json::array();
    for (auto g : groups) ids.push_back(g);
    j[std::to_string(clip)] = std::move(ids);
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

// ---- Clock -------------------------------------------------------------------

std::int64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// ---- Opening -----------------------------------------------------------------

void ConnectionCloser::operator()(sqlite3* handle) const { sqlite3_close_v2(handle); }

Result<Connection> open(const fs::path& dir) {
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
  sqlite3_busy_timeout(raw, 5000);
  // The pragma answers with the mode in force, which is ignored: a file
  // system without WAL support keeps its old journal and still works.
  if (sqlite3_exec(raw, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr) != SQLITE_OK)
    return store_error(raw);
  if (sqlite3_exec(raw, "PRAGMA busy_timeout = 5000", nullptr, nullptr, nullptr) != SQLITE_OK)
    return store_error(raw);
  if (sqlite3_exec(raw, SCHEMA_SQL, nullptr, nullptr, nullptr) != SQLITE_OK)
    return store_error(raw);
  return conn;
}

// ---- Row reading -------------------------------------------------------------

namespace {

// Fills `dto` in place: the list queries build thousands of these, and
// moving each record twice showed in the listing's cost.
Status fill_dto(sqlite3_stmt* row, ClipDto& dto) {
  auto text = read_text_view(row, 2);
  if (!text) return std::move(text).error();
  dto.preview.assign(util::utf8_prefix(*text, 300));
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

Result<ClipDetail> clip_detail_from_row(sqlite3_stmt* row) {
  ClipDetail d;
  auto id = read_i64(row, 0);
  if (!id) return std::move(id).error();
  d.id = *id;
  auto type = read_text(row, 1);
  if (!type) return std::move(type).error();
  d.clip_type = std::move(*type);
  auto text = read_text(row, 2);
  if (!text) return std::move(text).error();
  d.text = std::move(*text);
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

// ---- Clip queries ------------------------------------------------------------

Result<std::vector<ClipDto>> fetch_clips(const Connection& conn, std::uint32_t limit) {
  sqlite3* h = conn.get();
  Stmt st;
  if (auto s = prepare(h, LIST_SQL, st); !s) return std::move(s).error();
  if (auto b = bind_i64(h, st, 1, limit); !b) return std::move(b).error();
  return collect_dtos(h, st, limit);
}

Result<std::vector<ClipDto>> search_clips(const Connection& conn, std::string_view query,
                                          const std::optional<std::string>& kind,
                                          std::uint32_t limit) {
  // Escape in this order so the backslashes added for "%" and "_" are not
  // doubled again.
  std::string escaped;
  escaped.reserve(query.size() + 2);
  for (char c : query) {
    if (c == '\\') escaped += "\\\\";
    else if (c == '%') escaped += "\\%";
    else if (c == '_') escaped += "\\_";
    else escaped += c;
  }
  std::string pattern = "%" + escaped + "%";
  sqlite3* h = conn.get();
  Stmt st;
  if (auto s = prepare(h, SEARCH_SQL, st); !s) return std::move(s).error();
  if (auto b = bind_text(h, st, 1, pattern); !b) return std::move(b).error();
  if (auto b = bind_opt_text(h, st, 2, kind); !b) return std::move(b).error();
  if (auto b = bind_i64(h, st, 3, limit); !b) return std::move(b).error();
  return collect_dtos(h, st, limit);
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
  if (auto s = prepare(h, DETAIL_SQL, st); !s) return std::move(s).error();
  if (auto b = bind_i64(h, st, 1, id); !b) return std::move(b).error();
  return first_detail(h, st);
}

Result<std::optional<ClipDetail>> fetch_nth(const Connection& conn, std::uint64_t offset,
                                            bool pinned) {
  sqlite3* h = conn.get();
  Stmt st;
  if (auto s = prepare(h, NTH_SQL, st); !s) return std::move(s).error();
  auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (auto b = bind_i64(h, st, 1, pinned ? 1 : 0); !b) return std::move(b).error();
  if (auto b = bind_i64(h, st, 2, static_cast<std::int64_t>(offset > max ? max : offset)); !b)
    return std::move(b).error();
  return first_detail(h, st);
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
                                 std::string_view source_app, std::string_view source_title) {
  std::int64_t now = now_ms();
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

std::optional<std::int64_t> parse_i64(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  // Accumulate towards the negative side, which holds one more value.
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_sub_overflow(value, c - '0', &value))
      return std::nullopt;
  }
  if (!negative) {
    if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    value = -value;
  }
  return value;
}

std::int64_t get_setting_i64(const Connection& conn, std::string_view key, std::int64_t fallback) {
  auto text = get_setting_str(conn, key);
  if (!text) return fallback;
  return parse_i64(*text).value_or(fallback);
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

Result<std::uint64_t> export_all_texts(const Connection& conn, const fs::path& path) {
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
  if (auto w = util::write_file_replace(path, out); !w) return std::move(w).error();
  return count;
}

}  // namespace db
