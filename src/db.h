// The clip store: one SQLite file "ostrel.db" in the data directory, with the
// tables clips, groups, clip_groups and settings.
//
// The store keeps no state between calls: every operation takes the
// connection returned by db::open, prepares its statements afresh and
// finalizes them before it returns. A connection is used by one thread at a
// time; parallel work uses separate connections, which SQLite coordinates
// (write-ahead log, BUSY_TIMEOUT_MS).
//
// Fallible operations return the store error: util::Error whose text is
// SQLite's message and whose code is SQLite's extended result code.
//
// Each section below is kept in a file of its own in db/: json, clock, open,
// rows, queries, mutations, groups, settings, retention, stats and export;
// db/sql.h holds what they share.
//
// The pinned column. The store itself writes only 0 and 1, but the file is
// an ordinary SQLite database that other programs can change, so a clip may
// hold any value there (2, -1, 0.5, a text, or NULL in a table made by
// someone else). Each reader keeps the rule its own use needs:
// - the records (ClipDto, ClipDetail): pinned when the INTEGER is not 0; a
//   value of another storage class makes the row unreadable, like any
//   ill-typed column;
// - the list order of fetch_clips and search_clips: the place the value takes
//   in SQLite's ORDER BY pinned DESC (texts above all numbers, NULL last), so
//   the list is exactly that of the plain sorted query;
// - fetch_nth: exactly 1 or exactly 0, the two lists of quick paste; any
//   other value is in neither;
// - retention: only exactly 0 is unpinned, so any other value keeps its clip
//   and its image files: an odd value never costs the user a clip.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"
#include "util/text.h"

struct sqlite3;
struct sqlite3_stmt;

namespace db {

// ---- Records ---------------------------------------------------------------

// One row of a clip list.
struct ClipDto {
  std::int64_t id = 0;
  std::string clip_type;   // "text", "rich", "image" or "files", as stored
  std::string preview;     // first 300 code points of the clip text
  std::string source_app;
  std::int64_t created_at = 0;  // ms since the Unix epoch
  bool pinned = false;
};

// One whole clip.
struct ClipDetail {
  std::int64_t id = 0;
  std::string clip_type;
  std::string text;
  std::optional<std::string> html;
  std::optional<std::string> image_path;
  std::optional<std::string> thumb_path;
  std::optional<std::string> file_paths;  // compact JSON array text, unparsed
  std::string source_app;
  std::string source_title;
  std::int64_t created_at = 0;
  bool pinned = false;
};

struct Group {
  std::int64_t id = 0;
  std::string name;
};

// Clip id -> ids of its groups, in the order the links were read. Clips
// without links have no entry; ids of deleted clips may appear.
using GroupMap = std::map<std::int64_t, std::vector<std::int64_t>>;

struct Stats {
  std::int64_t total = 0;
  std::int64_t day = 0;
  std::int64_t week = 0;
  std::vector<std::pair<std::string, std::int64_t>> top_apps;  // at most 5
  std::int64_t db_bytes = 0;
  std::int64_t images_bytes = 0;
};

// Rows deleted by a prune, and the image files those rows named.
struct Pruned {
  std::uint64_t deleted = 0;
  std::vector<std::string> paths;
};

// ---- JSON forms ------------------------------------------------------------
// Member names and order as the record fields; absent optionals are null.
// Writing cannot fail.

nlohmann::ordered_json to_json(const ClipDto& clip);
nlohmann::ordered_json to_json(const ClipDetail& clip);
nlohmann::ordered_json to_json(const Group& group);
nlohmann::ordered_json to_json(const GroupMap& map);
nlohmann::ordered_json to_json(const Stats& stats);
template <typename T>
nlohmann::ordered_json to_json(const std::vector<T>& items) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

// No white space at all (what the pages receive).
std::string compact_json(const nlohmann::ordered_json& value);

// Appends `text` as a JSON string with the escapes of the JSON forms:
// quotation mark, backslash and control bytes escaped, everything else
// (solidus, 0x7F, UTF-8) copied. Ill-formed UTF-8 is written as the shared
// writer writes it (U+FFFD in its place).
void append_json_string(std::string& out, std::string_view text);
// Two blanks per level, one element or member per line, "[]" and "{}" for
// empty containers; no line end after the closing bracket.
std::string pretty_json(const nlohmann::ordered_json& value);

template <typename T>
std::string to_compact_json(const T& record) { return compact_json(to_json(record)); }
// The same bytes as compact_json(to_json(...)) and pretty_json(to_json(...)),
// written straight from the
// records: a whole text of many megabytes, or ten thousand list rows, would
// otherwise be copied into a JSON value first and escaped slowly.
std::string to_compact_json(const ClipDetail& clip);
std::string to_compact_json(const std::vector<ClipDto>& clips);
std::string to_pretty_json(const ClipDetail& clip);
std::string to_pretty_json(const std::vector<ClipDto>& clips);
template <typename T>
std::string to_pretty_json(const T& record) { return pretty_json(to_json(record)); }

// ---- Clock -----------------------------------------------------------------

// Wall-clock milliseconds since the Unix epoch (UTC); 0 before 1970. Read
// afresh on every call: it stamps new clips and groups and is the "now" of
// the age cutoffs.
std::int64_t now_ms();

// For tests of what the clock decides (the age cutoff of retention, the
// windows of the statistics): while set, now_ms returns `ms` (0 when
// negative) instead of reading the system clock; nullopt reads it again.
// The store's one piece of process-wide state; any thread.
void set_test_clock(std::optional<std::int64_t> ms);

// ---- Opening ---------------------------------------------------------------

struct ConnectionCloser {
  void operator()(sqlite3* handle) const;
};
// An open store connection; dropping it closes the database.
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

// How long a connection waits for another one's lock before an operation
// fails with "database is locked".
inline constexpr int BUSY_TIMEOUT_MS = 5000;

// Opens (creating when missing) "ostrel.db" in `dir`, which must exist:
// read-write, URI names, no per-connection mutex, extended result codes;
// BUSY_TIMEOUT_MS, journal mode WAL (a new file that another connection is
// opening at the same moment is waited for within that timeout) and the four
// tables created when missing; never the list's index (ensure_list_index),
// so that no open waits for another connection's write lock once the store
// exists. When the file itself cannot be opened the error text is SQLite's
// message, ": " and the file's path. A failure after opening closes the
// connection.
util::Result<Connection> open(const std::filesystem::path& dir);

// For a caller that only reads: open, and where that fails because the
// store or its folder cannot be written (read-only media or mount, an
// immutable folder) while "ostrel.db" is there, a read-only connection that
// sees exactly what was committed: first with SQLite's locking; for a WAL
// store whose folder takes no lock files, its log read by this connection
// alone (only while no other program has the store open, i.e. no "-shm"
// lies beside it), or the file as it lies when there is no log and no
// journal. A journal of a transaction that never committed cannot be
// rolled back: "数据库有未提交的事务,只读时无法回滚: {journal path}". Other
// failures, and a read-only open that fails too, give open's own error.
util::Result<Connection> open_for_reading(const std::filesystem::path& dir);

// Builds the list's indexes unless the store has them: first the pinned
// rows' own (clips_pinned, a pass that reads no text), then the list's
// (clips_list, which the list, quick paste and the prunes read instead of
// the rows), each committed on its own; a store that has them is only read.
// Building reads every row and holds the write lock meanwhile: the writer
// thread alone calls it. A store without them answers every query the
// same, only slower. Errors: the store's.
util::Status ensure_list_index(const Connection& conn);

// A connection, and whether the clips table was in the file before this
// open created the missing tables.
struct Opened {
  Connection conn;
  bool clips_existed = false;
};

// Like open, and tells whether the clips table was there before: a sweep of
// files that no row names must not run against a table this open has just
// made empty (the file may hold the clips under another name, or none that
// this program can read).
util::Result<Opened> open_checked(const std::filesystem::path& dir);

// The schema batch run by open.
extern const char* const SCHEMA_SQL;

// Fails with "不能覆盖数据库文件: {path}" when writing to `path` would write
// over the store's own files: the database file of `conn` or its "-wal" or
// "-shm" companion, however the path is spelled (links, "." and "..", the
// same file under another name, another case on Windows). Touches nothing.
util::Status refuse_store_file(const Connection& conn, const std::filesystem::path& path);

// ---- Row reading -----------------------------------------------------------

// A list row (columns id, type, text, source_app, created_at, pinned) as a
// ClipDto. Integers must be INTEGER, texts valid UTF-8 TEXT; else a store
// error.
util::Result<ClipDto> clip_dto_from_row(sqlite3_stmt* row);

// A detail row (id, type, text, html, image_path, thumb_path, file_paths,
// source_app, source_title, created_at, pinned) as a ClipDetail; optional
// texts take NULL as absent.
util::Result<ClipDetail> clip_detail_from_row(sqlite3_stmt* row);

// ---- Clip queries ----------------------------------------------------------

// Up to `limit` clips in list order: exactly the rows, in exactly the order,
// of "ORDER BY pinned DESC, id DESC LIMIT limit" over the whole table, but
// read without sorting the whole table (see for_each_list_row). The first
// unreadable row in that order fails the whole list.
util::Result<std::vector<ClipDto>> fetch_clips(const Connection& conn, std::uint32_t limit);

// Clips whose text contains `query` literally ("%", "_" and "\" match
// themselves; ASCII letters ignore case), of `kind` exactly when given,
// in list order, up to `limit`; read like fetch_clips.
util::Result<std::vector<ClipDto>> search_clips(const Connection& conn, std::string_view query,
                                                const std::optional<std::string>& kind,
                                                std::uint32_t limit);

// What search_clips selects.
struct ClipSearch {
  std::string query;
  std::optional<std::string> kind;
};

// The rows behind fetch_clips (no search) and search_clips, in list order, at
// most `limit`, each handed to `on_row` with the statement positioned on it
// (columns id, type, text, source_app, created_at, pinned). The order is
// that of the sorted query, found without sorting the whole table: the rows
// whose pinned value is not 0 (few) are sorted by SQLite, those above 0 come
// first, then the unpinned rows newest first in the table's own id order,
// then those below 0 and NULL. The list reads its unpinned rows straight
// from that order, stopping at the limit; the search first reads every text
// once in that order, keeping the row ids of the matches, and then reads
// the matching rows by row id (many pinned matches are sorted by a pass of
// their own that reads no unpinned text). Everything is read in one transaction unless
// the caller has one open, so a clip pinned meanwhile comes neither twice
// nor not at all. An error of `on_row` or of SQLite ends the walk with that
// error.
util::Status for_each_list_row(const Connection& conn, const std::optional<ClipSearch>& search,
                               std::uint32_t limit,
                               const std::function<util::Status(sqlite3_stmt*)>& on_row);

// Number of clips, pinned ones included.
util::Result<std::int64_t> count_clips(const Connection& conn);

// Whether a clip with `id` is in the store; reads nothing of its texts.
util::Result<bool> clip_exists(const Connection& conn, std::int64_t id);

// The clip with `id`; nullopt when there is none. Its text is read from the
// store straight into the detail, so that SQLite holds no second copy of a
// long one (in a store of UTF-8; one of UTF-16 is read by the statement).
util::Result<std::optional<ClipDetail>> fetch_clip_detail(const Connection& conn,
                                                          std::int64_t id);

// The offset-th newest clip (0 = newest) among the pinned clips, or among the
// unpinned ones; nullopt when there is none. Pinned values other than 0 and 1
// match neither. Its text is read as fetch_clip_detail reads it.
util::Result<std::optional<ClipDetail>> fetch_nth(const Connection& conn, std::uint64_t offset,
                                                  bool pinned);

// The texts of `ids` in their order; an id without a readable row is
// dropped. Fails only when the statement cannot be prepared.
util::Result<std::vector<std::string>> get_texts_for_ids(const Connection& conn,
                                                         const std::vector<std::int64_t>& ids);

// ---- Clip mutations --------------------------------------------------------

// Stores a new, unpinned clip stamped with `created_at`, else now_ms;
// returns its id. Values are stored unchecked.
util::Result<std::int64_t> insert_clip(const Connection& conn, std::string_view kind,
                                       std::string_view text,
                                       const std::optional<std::string>& html,
                                       const std::optional<std::string>& image_path,
                                       const std::optional<std::string>& thumb_path,
                                       const std::optional<std::string>& file_paths,
                                       std::string_view source_app,
                                       std::string_view source_title,
                                       std::optional<std::int64_t> created_at = std::nullopt,
                                       std::optional<std::int64_t> id = std::nullopt);

// The id the next clip would get: one past every id the store has given,
// those of deleted clips too. Read inside a write transaction, it stays so
// until it commits.
util::Result<std::int64_t> next_clip_id(const Connection& conn);

// Sets the pinned flag; returns the rows changed (1 when the clip exists).
util::Result<std::uint64_t> set_pinned(const Connection& conn, std::int64_t id, bool pinned);

// Deletes one clip row (its group links and image files stay); returns 0 or 1.
util::Result<std::uint64_t> delete_clip(const Connection& conn, std::int64_t id);

// Deletes every clip, pinned ones too; groups, links and settings stay.
util::Result<std::uint64_t> clear_clips(const Connection& conn);

// A write transaction of one connection: from begin_write on it holds the
// store's write lock, no other connection sees what it writes, and all of
// it is gone unless commit succeeds. Dropped while open, it rolls back.
struct WriteTransaction {
  sqlite3* handle = nullptr;
  WriteTransaction() = default;
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  ~WriteTransaction() { rollback(); }
  void rollback();
};

// Begins `tx` on `conn` ("BEGIN IMMEDIATE": the lock is waited for as by
// any write). Errors: the store's, and then no transaction is open.
util::Status begin_write(const Connection& conn, WriteTransaction& tx);

// Commits `tx`. Errors: the store's; where SQLite leaves the transaction
// open (a lock still held by a reader, say) it stays open, so the commit can
// be tried again or dropped.
util::Status commit(WriteTransaction& tx);

// ---- Groups ----------------------------------------------------------------

// All groups in creation order.
util::Result<std::vector<Group>> list_groups(const Connection& conn);

// Creates a group; nullopt when a group of exactly that name exists. Names
// are used as given (no trimming).
util::Result<std::optional<std::int64_t>> create_group(const Connection& conn,
                                                       std::string_view name);

// Renames a group; false when another group has the name. True also when the
// id does not exist or the name is unchanged.
util::Result<bool> rename_group(const Connection& conn, std::int64_t id, std::string_view name);

// Deletes a group and its links in one transaction; returns groups deleted.
util::Result<std::uint64_t> delete_group(const Connection& conn, std::int64_t id);

// Replaces the groups of a clip (duplicates stored once) in one transaction:
// on failure the clip keeps the groups it had.
util::Status set_clip_groups(const Connection& conn, std::int64_t clip_id,
                             const std::vector<std::int64_t>& group_ids);

// Every link. Unreadable rows are skipped and a failure while stepping ends
// the scan; only a failure to prepare fails the call.
util::Result<GroupMap> get_group_map(const Connection& conn);

// The group ids of one clip, ascending.
util::Result<std::vector<std::int64_t>> get_clip_groups(const Connection& conn,
                                                        std::int64_t clip_id);

// ---- Settings --------------------------------------------------------------

// The stored text of `key`; nullopt when missing or on any failure.
std::optional<std::string> get_setting_str(const Connection& conn, std::string_view key);

// The stored value of `key` read by util::parse_i64; `fallback` when
// missing, unreadable or malformed.
std::int64_t get_setting_i64(const Connection& conn, std::string_view key,
                             std::int64_t fallback);

// Creates or replaces the pair; returns the rows changed (1).
util::Result<std::uint64_t> set_setting(const Connection& conn, std::string_view key,
                                        std::string_view value);

// Every pair whose key and value are both UTF-8 texts, by key; other rows
// are skipped and a failure while stepping ends the listing. Only a failure
// to prepare fails the call.
util::Result<std::map<std::string, std::string>> list_settings(const Connection& conn);

// ---- Retention -------------------------------------------------------------

// The image and thumbnail paths (non-NULL, image first) of the clips a prune
// would delete: by count, the `limit` oldest unpinned clips; by age, up to
// `limit` unpinned clips created before `cutoff_ms`. Unreadable rows add
// nothing; a failure while stepping ends the scan.
util::Result<std::vector<std::string>> collect_image_paths(const Connection& conn,
                                                           std::int64_t limit, bool by_age,
                                                           std::int64_t cutoff_ms);

// The stored bytes of every non-NULL image and thumbnail path of every clip,
// whatever their storage class or encoding, so that a caller that removes
// files no row names keeps every file a row might name. Every other table
// of the file with an image_path or thumb_path column is read the same way:
// clips kept under another name (by another version of the program) keep
// their files too. A failure while reading any of them fails the call.
util::Result<std::vector<std::string>> referenced_image_paths(const Connection& conn);

// Deletes the oldest unpinned clips beyond `max_unpinned`. The paths are
// gathered and the rows deleted in one transaction, and are returned only
// once it committed, so no file of a surviving clip is handed back.
util::Result<Pruned> prune_excess(const Connection& conn, std::int64_t max_unpinned);

// Deletes unpinned clips created more than `days` days ago (strictly before
// now - days x 86,400,000 ms, saturating), like prune_excess.
util::Result<Pruned> prune_expired(const Connection& conn, std::int64_t days);

// ---- Statistics ------------------------------------------------------------

// Counts (total, last 24 h, last 7 x 24 h), the five most frequent source
// programs, the size of "ostrel.db" in `data_dir` and of the entries of its
// "images" folder. File-system failures count as 0.
util::Result<Stats> get_stats(const Connection& conn, const std::filesystem::path& data_dir);

// ---- Export ----------------------------------------------------------------

// Writes every clip as "[id] type | source_app | created_at\ntext\n---\n",
// oldest first, to `path` (by util::write_file_replace, which is given
// `device_wait` for a target that is no regular file), writing only once
// all rows were read; returns the number of blocks. Refuses the store's own
// files (refuse_store_file) before reading anything. Error text: that
// refusal, the store error's text, or the operating system's message and
// " (os error N)".
util::Result<std::uint64_t> export_all_texts(
    const Connection& conn, const std::filesystem::path& path,
    std::optional<std::chrono::milliseconds> device_wait = std::nullopt);

}  // namespace db
