#include "db.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "db/sql.h"

namespace db {

using namespace detail;

namespace {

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
// The same rows from the list index, without a pass over all of it. The
// rows above 0 are the top of the index, read down to the first one that is
// not. Those below 0 are two ranges of it: the numbers below 0 (the plain
// term finds the range, the term without affinity keeps exactly what
// side_of_zero places below 0, also in a column of texts, where the plain
// term compares with the text '0'), then NULL. Naming the index makes a
// store without it fail to prepare these, and the one pass serves instead.
#define BY_LIST_INDEX " INDEXED BY clips_list"
#define ABOVE_ORDER BY_LIST_INDEX " ORDER BY pinned DESC, id DESC"
#define BELOW_WHERE BY_LIST_INDEX " WHERE pinned < 0 AND +pinned < 0 ORDER BY pinned DESC, id DESC"
#define NULL_WHERE BY_LIST_INDEX " WHERE pinned IS NULL ORDER BY id DESC"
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
  // without the list index finding them takes a pass over the table (one
  // that reads no text).
  const char* pinned;
  // The same rows found through the list index in three parts, so that a
  // read costs what its rows do and not what the history holds: those above
  // 0 (the index read from its top, to be stopped at the first row that is
  // not), those below 0 that are numbers, and NULL.
  const char* above;
  const char* below;
  const char* null_rows;
  const char* search_pinned;
  // The unpinned rows of the list, straight from the table's own id order.
  const char* unpinned;
  // One row by row id.
  const char* row;
  const char* columns;
};
#define LIST_SQL(COLUMNS)                                                                   \
  ListSql {                                                                                 \
    COLUMNS PINNED_WHERE, COLUMNS ABOVE_ORDER, COLUMNS BELOW_WHERE, COLUMNS NULL_WHERE,     \
        COLUMNS SEARCH_PINNED_WHERE, COLUMNS UNPINNED_WHERE, COLUMNS ROW_WHERE, COLUMNS     \
  }
const ListSql FULL_ROWS = LIST_SQL(ROW_COLUMNS);
const ListSql PREVIEW_ROWS = LIST_SQL(PREVIEW_COLUMNS);
#undef LIST_SQL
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
#undef NULL_WHERE
#undef BELOW_WHERE
#undef ABOVE_ORDER
#undef BY_LIST_INDEX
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
  // Without a search the list index finds the pinned rows, where the store
  // has it; else the one pass over the table does.
  const bool indexed = !search && prepare(h, sql.above, pinned);
  if (!indexed && (!search || pinned_ids.size() > MAX_NAMED_ROWS)) {
    if (auto s = prepare(h, search ? sql.search_pinned : sql.pinned, pinned); !s) return s;
    if (search)
      if (auto b = bind_search(pinned); !b) return b;
  } else if (search && !pinned_ids.empty()) {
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
  // The rows below 0: the rest of the one pass, or the index's two ranges.
  Stmt below[2];
  if (indexed) {
    at = Step::Done;
    for (int part = 0; part < 2 && left > 0; ++part) {
      if (auto s = prepare(h, part == 0 ? sql.below : sql.null_rows, below[part]); !s) return s;
      at = step(below[part]);
      for (; at == Step::Row && left > 0; --left) {
        if (auto st = on_row(below[part].s); !st) return st;
        at = step(below[part]);
      }
      if (at == Step::Failed) return store_error(h);
    }
  } else {
    for (; at == Step::Row && left > 0; --left) {
      if (auto st = on_row(pinned.s); !st) return st;
      at = step(pinned);
    }
  }
  if (at == Step::Failed) return store_error(h);

  for (Stmt* st : {&row, &unpinned, &pinned, &below[0], &below[1]})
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

Result<bool> clip_exists(const Connection& conn, std::int64_t id) {
  sqlite3* h = conn.get();
  Stmt st;
  if (auto s = prepare(h, "SELECT 1 FROM clips WHERE id = ?1", st); !s) return std::move(s).error();
  if (auto b = bind_i64(h, st, 1, id); !b) return std::move(b).error();
  Step s = step(st);
  if (s == Step::Failed) return store_error(h);
  return s == Step::Row;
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

}  // namespace db
