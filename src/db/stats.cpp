/*
 * Gathers clipboard-history statistics: the total number of clips, the clips created within the
 * last day and the last week, the five source apps with the most clips, and the disk space used by
 * the database file and the images folder. The counts come from prepared statements on the
 * connection, and any failing prepare, bind or count ends the call with that error. The file sizes
 * come from the filesystem, where a failure only leaves a size out and never fails the call.
 */
#include "db.h"

#include <sqlite3.h>

#include <system_error>
#include <utility>

#include "db/sql.h"

namespace db {

using namespace detail;
namespace fs = std::filesystem;

Result<Stats> get_stats(const Connection& conn, const fs::path& data_dir) {
  sqlite3* h = conn.get();
  Stats stats;
  std::int64_t now = now_ms();
  auto total = count_clips(conn);
  if (!total) return std::move(total).error();
  stats.total = *total;
  // Both windows share one query and differ only in the cutoff, now minus the window through
  // sat_sub. For example, with now = 1,000,000,000 and a window of 86,400,000, the cutoff is
  // 913,600,000, and rows created at or after it are counted.
  for (auto [window, field] : {std::pair{MS_PER_DAY, &stats.day}, std::pair{7 * MS_PER_DAY, &stats.week}}) {
    Stmt st;
    if (auto s = prepare(h, "SELECT COUNT(*) FROM clips WHERE created_at >= ?1", st); !s)
      return std::move(s).error();
    if (auto b = bind_i64(h, st, 1, sat_sub(now, window)); !b) return std::move(b).error();
    auto count = query_count(h, st);
    if (!count) return std::move(count).error();
    *field = *count;
  }
  {
    Stmt st;
    if (auto s = prepare(h,
                         "SELECT source_app, COUNT(*) c FROM clips GROUP BY source_app ORDER BY c "
                         "DESC LIMIT 5",
                         st);
        !s)
      return std::move(s).error();
    // Any step result other than a row ends the loop. A row whose app text or count cannot be read
    // is skipped, so top_apps can hold fewer than five entries.
    while (step(st) == Step::Row) {
      auto app = read_text(st.s, 0);
      auto count = read_i64(st.s, 1);
      if (app && count) stats.top_apps.emplace_back(std::move(*app), *count);
    }
  }
  std::error_code ec;
  // A missing or unreadable database file counts as 0 bytes instead of failing the statistics.
  auto db_size = fs::file_size(data_dir / "ostrel.db", ec);
  stats.db_bytes = ec ? 0 : static_cast<std::int64_t>(db_size);
  // The walk is flat: subdirectories are skipped, not descended. An entry whose size cannot be
  // read adds nothing, and an error while advancing stops the walk and keeps what was summed so
  // far.
  fs::directory_iterator it(data_dir / "images", ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code entry_ec;
      if (it->is_directory(entry_ec)) continue;
      auto size = it->file_size(entry_ec);
      if (!entry_ec) stats.images_bytes += static_cast<std::int64_t>(size);
    }
  }
  return stats;
}

}  // namespace db
