#include "db.h"

#include <sqlite3.h>

#include <chrono>
#include <string>
#include <string_view>
#include <system_error>

#include "db/sql.h"
#include "util/fs.h"

namespace db {

using namespace detail;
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

// The pinned rows alone, in the order the list shows them. Built before the
// list index, and quickly (it reads no text), so that the list finds its
// pinned rows without a pass over the whole store also while that index is
// still missing. It holds only the few pinned rows, so a copy costs it
// nothing. Its condition is spelled as the list's statement spells it.
const char* const PINNED_INDEX_SQL =
    "CREATE INDEX IF NOT EXISTS clips_pinned ON clips (pinned) WHERE +pinned != 0 OR pinned IS NULL";

void ConnectionCloser::operator()(sqlite3* handle) const { sqlite3_close_v2(handle); }

namespace {

// Whether `query` on the schema finds a row.
Result<bool> in_schema(sqlite3* raw, const char* query) {
  Stmt st;
  if (auto s = prepare(raw, query, st); !s) return std::move(s).error();
  const Step found = step(st);
  if (found == Step::Failed) return store_error(raw);
  return found == Step::Row;
}

}  // namespace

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
  auto clips_existed =
      in_schema(raw, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'clips'");
  if (!clips_existed) return std::move(clips_existed).error();
  if (sqlite3_exec(raw, SCHEMA_SQL, nullptr, nullptr, nullptr) != SQLITE_OK)
    return store_error(raw);
  return Opened{std::move(conn), *clips_existed};
}

namespace {

// "file:" URI of `file` for SQLite, with `query`: every byte that a URI
// path would read otherwise is percent-encoded.
std::string file_uri(const fs::path& file, std::string_view query) {
  std::error_code ec;
  fs::path full = fs::absolute(file, ec);
  if (ec) full = file;
  std::string path = util::path_to_utf8(full);
#ifdef _WIN32
  for (char& c : path)
    if (c == '\\') c = '/';
  if (path.size() >= 2 && path[1] == ':') path.insert(0, "/");
#endif
  static constexpr char HEX[] = "0123456789ABCDEF";
  // An empty authority, then the absolute path: "file:///home/..." and
  // "file:///C:/...".
  std::string uri = path.starts_with('/') ? "file://" : "file:";
  for (unsigned char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || c == ':';
    if (plain) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += HEX[c >> 4];
      uri += HEX[c & 0xf];
    }
  }
  uri += '?';
  uri += query;
  return uri;
}

// A read-only connection that has read the schema, or the error on the way;
// `pragma`, when given, runs before that first read.
Result<Connection> open_read_only(const fs::path& file, std::string_view query,
                                  const char* pragma = nullptr) {
  const std::string uri = file_uri(file, query);
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(
      uri.c_str(), &raw,
      SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
      nullptr);
  if (rc != SQLITE_OK) {
    Error err{raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc),
              raw ? sqlite3_extended_errcode(raw) : rc};
    sqlite3_close_v2(raw);
    return err;
  }
  Connection conn(raw);
  sqlite3_busy_timeout(raw, BUSY_TIMEOUT_MS);
  if (pragma && sqlite3_exec(raw, pragma, nullptr, nullptr, nullptr) != SQLITE_OK)
    return store_error(raw);
  if (sqlite3_exec(raw, "SELECT COUNT(*) FROM sqlite_master", nullptr, nullptr, nullptr) !=
      SQLITE_OK)
    return store_error(raw);
  return conn;
}

// Failures of the read-write open that come from a store or a folder that
// cannot be written.
bool cannot_write(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_CANTOPEN || primary == SQLITE_READONLY || primary == SQLITE_PERM ||
         primary == SQLITE_IOERR;
}

// What lies beside the store under `suffix`: nothing, an empty file, or one
// with content. A file the file system cannot tell about counts as one with
// content, so that the store is never taken for complete on a guess.
enum class Beside { Nothing, Empty, Content };
Beside beside(const fs::path& file, const char* suffix) {
  fs::path companion = file;
  companion += suffix;
  std::error_code ec;
  const auto size = fs::file_size(companion, ec);
  if (ec) return ec == std::errc::no_such_file_or_directory ? Beside::Nothing : Beside::Content;
  return size == 0 ? Beside::Empty : Beside::Content;
}

#ifdef _WIN32
constexpr const char* NO_LOCKS_VFS = "win32-none";
#else
constexpr const char* NO_LOCKS_VFS = "unix-none";
#endif

}  // namespace

Result<Connection> open_for_reading(const fs::path& dir) {
  auto opened = open(dir);
  if (opened || !cannot_write(opened.error().code)) return opened;
  const fs::path file = dir / "ostrel.db";
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return opened;
  // With its usual locking first, which sees what another program has
  // written to the log and rolls nothing back.
  auto shared = open_read_only(file, "mode=ro");
  if (shared) return shared;
  // A transaction that never committed left its journal: what the file
  // holds now is partly that transaction, and only a write can undo it.
  if (shared.error().code == SQLITE_READONLY_ROLLBACK) {
    fs::path journal = file;
    journal += "-journal";
    return Error{"数据库有未提交的事务,只读时无法回滚: " + util::path_to_utf8(journal),
                 SQLITE_READONLY_ROLLBACK};
  }
  if (beside(file, "-wal") == Beside::Content) {
    // The log holds commits that the file does not. Without the shared
    // index beside it no other program has the store open, so SQLite may
    // read the log into an index of this connection's own, which takes
    // locks that a folder which cannot be written refuses: without locks.
    // Where the shared index lies, another program may be writing, and only
    // the usual locking can tell what it committed.
    if (beside(file, "-shm") != Beside::Nothing) return opened;
    auto own = open_read_only(file, std::string("mode=ro&vfs=") + NO_LOCKS_VFS,
                              "PRAGMA locking_mode = EXCLUSIVE");
    if (own) return own;
    return opened;
  }
  // Neither log nor journal: the file alone is the store, read as it lies
  // (a WAL store whose folder takes no lock files, a backup on read-only
  // media). Not with a journal beside it, whatever it holds: immutable
  // would not look at it.
  if (beside(file, "-journal") != Beside::Nothing) return opened;
  if (auto as_it_lies = open_read_only(file, "mode=ro&immutable=1")) return as_it_lies;
  return opened;
}

Status ensure_list_index(const Connection& conn) {
  sqlite3* raw = conn.get();
  // Each in a transaction of its own: the small one stays when the large
  // one fails or is ended.
  for (const auto& [name, sql] : {std::pair{"clips_pinned", PINNED_INDEX_SQL},
                                  std::pair{"clips_list", LIST_INDEX_SQL}}) {
    auto present = in_schema(
        raw, (std::string("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = '") + name +
              "'")
                 .c_str());
    if (!present) return std::move(present).error();
    if (*present) continue;
    if (sqlite3_exec(raw, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return store_error(raw);
  }
  return util::ok_status();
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

}  // namespace db
