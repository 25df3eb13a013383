/*
 * Inserts, pins, deletes and clears clip rows through prepared SQLite statements, and opens and
 * ends write transactions. Each statement function prepares, binds, then steps, and returns the
 * first error it meets as its result; counts of changed rows come from exec_changes. A
 * WriteTransaction holds the connection's handle only while a transaction it began is open:
 * begin_write sets it, and commit and rollback clear it, so a caller begins before its changes and
 * commits after them.
 */
#include "db.h"

#include <sqlite3.h>

#include "db/sql.h"

namespace db {

using namespace detail;

// A new row is always unpinned. Without `id`, parameter 10 stays unbound and so is NULL, which
// lets SQLite choose the id; the result is the rowid of the row inserted.
Result<std::int64_t> insert_clip(const Connection& conn, std::string_view kind,
                                 std::string_view text, const std::optional<std::string>& html,
                                 const std::optional<std::string>& image_path,
                                 const std::optional<std::string>& thumb_path,
                                 const std::optional<std::string>& file_paths,
                                 std::string_view source_app, std::string_view source_title,
                                 std::optional<std::int64_t> created_at,
                                 std::optional<std::int64_t> id) {
  std::int64_t now = created_at ? *created_at : now_ms();
  sqlite3* h = conn.get();
  Stmt st;
  if (auto s = prepare(h,
                       "INSERT INTO clips (type, text, html, image_path, thumb_path, file_paths, "
                       "source_app, source_title, pinned, created_at, id)\n"
                       "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 0, ?9, ?10)",
                       st);
      !s)
    return std::move(s).error();
  // Every bind runs before any is checked, and the first failure in parameter order is the one
  // returned.
  Status binds[] = {bind_text(h, st, 1, kind),          bind_text(h, st, 2, text),
                    bind_opt_text(h, st, 3, html),       bind_opt_text(h, st, 4, image_path),
                    bind_opt_text(h, st, 5, thumb_path), bind_opt_text(h, st, 6, file_paths),
                    bind_text(h, st, 7, source_app),     bind_text(h, st, 8, source_title),
                    bind_i64(h, st, 9, now),
                    id ? bind_i64(h, st, 10, *id) : util::ok_status()};
  for (auto& b : binds)
    if (!b) return std::move(b).error();
  if (step(st) == Step::Failed) return store_error(h);
  return static_cast<std::int64_t>(sqlite3_last_insert_rowid(h));
}

// Gives one more than the larger of the AUTOINCREMENT sequence and the table's largest id. For
// example, a sequence of 40 and a largest id of 35 (rows deleted) give 41.
Result<std::int64_t> next_clip_id(const Connection& conn) {
  sqlite3* h = conn.get();
  Stmt st;
  // AUTOINCREMENT keeps the largest id ever given in sqlite_sequence; the
  // table's own largest covers a store whose sequence row went missing, and
  // one whose table was made without AUTOINCREMENT.
  if (auto s = prepare(h,
                       "SELECT max(coalesce((SELECT seq FROM sqlite_sequence WHERE name = 'clips'), 0),"
                       " coalesce((SELECT max(id) FROM clips), 0)) + 1",
                       st);
      !s) {
    // A store with no sqlite_sequence table fails to prepare the first form, and then the table's
    // own largest id decides alone.
    if (auto plain = prepare(h, "SELECT coalesce(max(id), 0) + 1 FROM clips", st); !plain)
      return std::move(plain).error();
  }
  if (step(st) != Step::Row) return store_error(h);
  return static_cast<std::int64_t>(sqlite3_column_int64(st.s, 0));
}

// The result is the number of rows changed, so 0 means that no clip has this id.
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

// Does nothing when no transaction is held, and always leaves the handle cleared.
void WriteTransaction::rollback() {
  if (!handle) return;
  // Also where SQLite rolled back on its own (a full disk, say): then
  // there is nothing left to roll back.
  if (!sqlite3_get_autocommit(handle)) sqlite3_exec(handle, "ROLLBACK", nullptr, nullptr, nullptr);
  handle = nullptr;
}

// Ends any transaction `tx` still holds first. IMMEDIATE takes the write lock at once, so a busy
// store fails here rather than at the first write.
Status begin_write(const Connection& conn, WriteTransaction& tx) {
  tx.rollback();
  sqlite3* h = conn.get();
  if (sqlite3_exec(h, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
    return store_error(h);
  tx.handle = h;
  return util::ok_status();
}

Status commit(WriteTransaction& tx) {
  if (!tx.handle) return Error{"no transaction is open", SQLITE_MISUSE};
  if (sqlite3_exec(tx.handle, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    Error error = store_error(tx.handle);
    // The handle is kept only while the transaction is still open (a busy COMMIT), so the caller
    // can still retry or roll back.
    if (sqlite3_get_autocommit(tx.handle)) tx.handle = nullptr;
    return error;
  }
  tx.handle = nullptr;
  return util::ok_status();
}

}  // namespace db
