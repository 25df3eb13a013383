#include "db.h"

#include <sqlite3.h>

#include <map>
#include <string>

#include "db/sql.h"

namespace db {

using namespace detail;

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

}  // namespace db
