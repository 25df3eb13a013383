/*
 * Stores named groups and the links between clips and groups. Unique names are enforced by a count
 * query run before each insert or rename. Deleting a group and replacing a clip's groups each run
 * inside one transaction, so a failure leaves the earlier links. The list readers fail on the
 * first unreadable row, while get_group_map skips such rows instead.
 */
#include "db.h"

#include <sqlite3.h>

#include "db/sql.h"

namespace db {

using namespace detail;

Result<std::vector<Group>> list_groups(const Connection& conn) {
  sqlite3* h = conn.get();
  Stmt st;
  if (auto s = prepare(h, "SELECT id, name FROM groups ORDER BY id ASC", st); !s)
    return std::move(s).error();
  std::vector<Group> out;
  for (;;) {
    Step s = step(st);
    // One unreadable id or name fails the whole list rather than dropping that group.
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
    // An existing group with exactly this name gives nullopt and nothing is inserted.
    if (*count > 0) return std::optional<std::int64_t>{};
  }
  Stmt st;
  if (auto s = prepare(h, "INSERT INTO groups (name, created_at) VALUES (?1, ?2)", st); !s)
    return std::move(s).error();
  if (auto b = bind_text(h, st, 1, name); !b) return std::move(b).error();
  if (auto b = bind_i64(h, st, 2, now_ms()); !b) return std::move(b).error();
  if (step(st) == Step::Failed) return store_error(h);
  // The id is the connection's last inserted row id, which belongs to this insert because the same
  // connection just ran it.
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
    // The id != ?2 condition lets a group keep its own name: renaming group 4 to its current name
    // counts 0 rows and goes on to update.
    if (*count >= 1) return false;
  }
  Stmt st;
  if (auto s = prepare(h, "UPDATE groups SET name = ?1 WHERE id = ?2", st); !s)
    return std::move(s).error();
  if (auto b = bind_text(h, st, 1, name); !b) return std::move(b).error();
  if (auto b = bind_i64(h, st, 2, id); !b) return std::move(b).error();
  if (step(st) == Step::Failed) return store_error(h);
  // An unknown id updates no row and still returns true.
  return true;
}

Result<std::uint64_t> delete_group(const Connection& conn, std::int64_t id) {
  sqlite3* h = conn.get();
  // Links are deleted before the group, both inside this transaction, so after commit no link
  // points at the deleted group.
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
  // Returning before commit means the link deletion above does not persist either.
  if (!deleted) return deleted;
  if (auto c = commit(tx); !c) return std::move(c).error();
  // For an unknown id this is 0; the commit still runs and ends the transaction.
  return deleted;
}

Status set_clip_groups(const Connection& conn, std::int64_t clip_id,
                       const std::vector<std::int64_t>& group_ids) {
  sqlite3* h = conn.get();
  Transaction tx;
  if (auto s = begin(h, tx); !s) return s;
  {
    Stmt st;
    // All old links of the clip go first, so the new list replaces the groups rather than adding
    // to them.
    if (auto s = prepare(h, "DELETE FROM clip_groups WHERE clip_id = ?1", st); !s) return s;
    if (auto b = bind_i64(h, st, 1, clip_id); !b) return b;
    if (step(st) == Step::Failed) return store_error(h);
  }
  Stmt st;
  if (auto s = prepare(h, "INSERT OR IGNORE INTO clip_groups (clip_id, group_id) VALUES (?1, ?2)",
                       st);
      !s)
    return s;
  // One prepared insert is reused for every id, and OR IGNORE drops a repeated pair: {3, 3, 5}
  // stores links to 3 and 5. An empty list just clears the clip's groups.
  for (auto group_id : group_ids) {
    // Rewinds the statement after the previous step so it can run again with the new bindings.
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
  // The loop ends on a stepping failure just as on Done, so such a failure returns the links read
  // so far as a success.
  while (step(st) == Step::Row) {
    auto clip = read_i64(st.s, 0);
    auto group = read_i64(st.s, 1);
    if (!clip || !group) continue;
    // The entry is created on a clip's first link; with no ORDER BY, the group order is the order
    // SQLite returns the rows.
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
    // Unlike get_group_map, one unreadable group id fails the whole call.
    if (!id) return std::move(id).error();
    out.push_back(*id);
  }
}

}  // namespace db
