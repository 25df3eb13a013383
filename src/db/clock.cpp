/*
 * Serves the store's notion of now: now_ms reads the system clock in whole milliseconds, clamped
 * to 0 before 1970, unless set_test_clock has stored a fixed value in the shared atomic.
 */
#include "db.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>

namespace db {

namespace {

// The sentinel can never be a stored test time, because set_test_clock clamps negative values to 0
// first.
constexpr std::int64_t NO_TEST_CLOCK = std::numeric_limits<std::int64_t>::min();
std::atomic<std::int64_t> TEST_CLOCK_MS{NO_TEST_CLOCK};

}  // namespace

void set_test_clock(std::optional<std::int64_t> ms) {
  TEST_CLOCK_MS.store(ms ? std::max<std::int64_t>(*ms, 0) : NO_TEST_CLOCK);
}

std::int64_t now_ms() {
  if (std::int64_t set = TEST_CLOCK_MS.load(std::memory_order_relaxed); set != NO_TEST_CLOCK)
    return set;
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

}  // namespace db
