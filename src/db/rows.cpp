#include "db.h"

#include <sqlite3.h>

#include <cstddef>
#include <string>

#include "db/sql.h"

namespace db {

using namespace detail;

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

}  // namespace

namespace detail {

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

}  // namespace detail

Result<ClipDto> clip_dto_from_row(sqlite3_stmt* row) {
  ClipDto dto;
  if (auto s = fill_dto(row, dto); !s) return std::move(s).error();
  return dto;
}

Result<ClipDetail> clip_detail_from_row(sqlite3_stmt* row) { return detail_from_row(nullptr, row, false); }

}  // namespace db
