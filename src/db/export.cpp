/*
 * Exports every clip's text to one file as blocks of a header line, the text and a "---" line, in
 * ascending id order. The whole output is built in memory and handed to util::write_file_replace
 * only after the last row was read, so a failure while stepping leaves the target as it was.
 */
#include "db.h"

#include <sqlite3.h>

#include <string>

#include "db/sql.h"
#include "util/fs.h"

namespace db {

using namespace detail;
namespace fs = std::filesystem;

Result<std::uint64_t> export_all_texts(const Connection& conn, const fs::path& path,
                                       std::optional<std::chrono::milliseconds> device_wait) {
  // The refusal runs before any statement is prepared, so nothing is read when the path names the
  // store's own files.
  if (auto refused = refuse_store_file(conn, path); !refused) return std::move(refused).error();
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
    // A row with any of its five columns unreadable is left out of both the file and the count:
    // four rows, one with a NULL text, give 3 blocks.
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
  if (auto w = util::write_file_replace(path, out, device_wait); !w) return std::move(w).error();
  return count;
}

}  // namespace db
