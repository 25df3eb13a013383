// The store, inside: the helpers through which its files (db/*.cpp) prepare,
// bind and step statements, read columns, hold transactions and compute the
// cutoffs of the clock, and the row readers that the clip queries share with
// the row reading. Errors are the store error of db.h.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "db.h"
#include "util/result.h"
#include "util/text.h"

namespace db::detail {

using util::Error;
using util::Result;
using util::Status;

inline constexpr std::int64_t MS_PER_DAY = 86'400'000;
// Large enough to mean "no limit" to SQLite's LIMIT.
inline constexpr std::int64_t NO_LIMIT = 4'611'686'018'427'387'903;

inline Error store_error(sqlite3* handle) {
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

inline Status prepare(sqlite3* h, std::string_view sql, Stmt& out) {
  if (sqlite3_prepare_v2(h, sql.data(), static_cast<int>(sql.size()), &out.s, nullptr) !=
      SQLITE_OK)
    return store_error(h);
  return util::ok_status();
}

inline Status bind_i64(sqlite3* h, Stmt& st, int index, std::int64_t value) {
  if (sqlite3_bind_int64(st.s, index, value) != SQLITE_OK) return store_error(h);
  return util::ok_status();
}

// Texts may hold NUL characters, so they are bound with their length.
inline Status bind_text(sqlite3* h, Stmt& st, int index, std::string_view value) {
  if (sqlite3_bind_text64(st.s, index, value.data(), value.size(), SQLITE_TRANSIENT,
                          SQLITE_UTF8) != SQLITE_OK)
    return store_error(h);
  return util::ok_status();
}

inline Status bind_opt_text(sqlite3* h, Stmt& st, int index, const std::optional<std::string>& value) {
  if (!value) {
    if (sqlite3_bind_null(st.s, index) != SQLITE_OK) return store_error(h);
    return util::ok_status();
  }
  return bind_text(h, st, index, *value);
}

enum class Step { Row, Done, Failed };

inline Step step(Stmt& st) {
  int rc = sqlite3_step(st.s);
  if (rc == SQLITE_ROW) return Step::Row;
  if (rc == SQLITE_DONE) return Step::Done;
  return Step::Failed;
}

// Runs a statement that returns no rows; the rows changed.
inline Result<std::uint64_t> exec_changes(sqlite3* h, Stmt& st) {
  if (step(st) == Step::Failed) return store_error(h);
  return static_cast<std::uint64_t>(sqlite3_changes64(h));
}

inline const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

inline Error column_type_error(sqlite3_stmt* row, int i) {
  const char* name = sqlite3_column_name(row, i);
  return Error{std::string("Invalid column type ") +
                   storage_class_name(sqlite3_column_type(row, i)) + " at index: " +
                   std::to_string(i) + ", name: " + (name ? name : ""),
               SQLITE_MISMATCH};
}

inline Result<std::int64_t> read_i64(sqlite3_stmt* row, int i) {
  if (sqlite3_column_type(row, i) != SQLITE_INTEGER) return column_type_error(row, i);
  return static_cast<std::int64_t>(sqlite3_column_int64(row, i));
}

// The bytes of a TEXT column, not yet checked to be UTF-8.
inline Result<std::string_view> read_raw_text(sqlite3_stmt* row, int i) {
  if (sqlite3_column_type(row, i) != SQLITE_TEXT) return column_type_error(row, i);
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(row, i));
  return std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(row, i)));
}

inline Error invalid_utf8_error(sqlite3_stmt* row, int i) {
  const char* name = sqlite3_column_name(row, i);
  return Error{"Invalid UTF-8 text at index: " + std::to_string(i) + ", name: " + (name ? name : ""),
               SQLITE_MISMATCH};
}

inline Result<std::string_view> read_text_view(sqlite3_stmt* row, int i) {
  auto text = read_raw_text(row, i);
  if (text && !util::is_valid_utf8(*text)) return invalid_utf8_error(row, i);
  return text;
}

inline Result<std::string> read_text(sqlite3_stmt* row, int i) {
  auto v = read_text_view(row, i);
  if (!v) return std::move(v).error();
  return std::string(*v);
}

inline Result<std::optional<std::string>> read_opt_text(sqlite3_stmt* row, int i) {
  if (sqlite3_column_type(row, i) == SQLITE_NULL) return std::optional<std::string>{};
  auto v = read_text(row, i);
  if (!v) return std::move(v).error();
  return std::optional<std::string>(std::move(*v));
}

// Saturating arithmetic: an extreme setting must not wrap around into a
// cutoff or a count that deletes clips it should keep.
inline std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_sub_overflow(a, b, &r))
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return r;
}
inline std::int64_t sat_mul(std::int64_t a, std::int64_t b) {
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
inline Status begin(sqlite3* h, Transaction& tx, const char* sql = "BEGIN IMMEDIATE") {
  if (sqlite3_exec(h, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return store_error(h);
  tx.h = h;
  tx.open = true;
  return util::ok_status();
}

inline Status commit(Transaction& tx) {
  if (sqlite3_exec(tx.h, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
    return store_error(tx.h);
  tx.open = false;
  return util::ok_status();
}

// Runs a statement made of one query of one integer (a COUNT).
inline Result<std::int64_t> query_count(sqlite3* h, Stmt& st) {
  Step s = step(st);
  if (s == Step::Failed) return store_error(h);
  if (s == Step::Done) return Error{"Query returned no rows", SQLITE_ERROR};
  return read_i64(st.s, 0);
}

// Fills `dto` from a list row (columns id, type, text, source_app,
// created_at, pinned), as clip_dto_from_row; fill_fields fills all but the
// preview.
Status fill_dto(sqlite3_stmt* row, ClipDto& dto);
Status fill_fields(sqlite3_stmt* row, ClipDto& dto);

// A detail row as clip_detail_from_row reads it. With `text_by_blob`, the
// row is one of a statement that left a text in the store (its row id in
// column 11, whether it is a text in column 12), read through a blob handle
// of `h` instead.
Result<ClipDetail> detail_from_row(sqlite3* h, sqlite3_stmt* row, bool text_by_blob);

}  // namespace db::detail
