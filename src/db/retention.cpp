#include "db.h"

#include <sqlite3.h>

#include <string>
#include <utility>
#include <vector>

#include "db/sql.h"

namespace db {

using namespace detail;

namespace {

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

}  // namespace db
