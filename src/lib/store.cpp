// The shell's own store connections: one per operation.
#include "db.h"
#include "lib/shell.h"

namespace lib {

util::Result<db::Connection> open_store(framework::AppHandle app) {
  auto dir = framework::app_data_dir(app);
  if (!dir) return std::move(dir).error();
  return db::open(*dir);
}

}  // namespace lib
