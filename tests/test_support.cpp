/*
 * Helpers for the test suites: temporary folders, whole-file reads and writes, URI encoding, a
 * monitor value, looks into the SQLite store, a lock held on that store as another program would
 * hold it, stretched timed polling, and capture of log lines. LockedStore opens two plain
 * connections. The holder takes an exclusive lock at construction, and begin_waiting_write then
 * runs a write on the second connection from a thread that waits in a busy handler. release
 * commits, and the destructor releases before it joins that thread, so the waiting write can end.
 */
#include "test_support.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "db.h"
#include "framework/framework.h"
#include "logging/logging.h"

namespace testsupport {

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) base = ".";
  // Retries with the next counter value until create_directory makes a new folder; a name that
  // already exists returns false and moves on, e.g. stamp-0 taken gives stamp-1.
  for (;;) {
    dir = base / ("ostrel-test-" + std::to_string(stamp) + "-" + std::to_string(counter++));
    if (std::filesystem::create_directory(dir, ec)) break;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return static_cast<bool>(out);
}

std::string encode_uri_component(const std::string& text) {
  std::string out;
  const char* hex = "0123456789ABCDEF";
  for (unsigned char c : text) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    // Unreserved characters pass through; every other byte, UTF-8 bytes included, becomes %XY in
    // uppercase hex, e.g. a space gives %20 and é (C3 A9) gives %C3%A9.
    if (alnum || std::string_view("-_.!~*'()").find(char(c)) != std::string_view::npos) {
      out.push_back(char(c));
    } else {
      out += {'%', hex[c >> 4], hex[c & 15]};
    }
  }
  return out;
}

framework::Monitor monitor(int x, int y, unsigned w, unsigned h, double scale) {
  framework::Monitor m;
  m.name = "monitor";
  m.position = {x, y};
  m.size = {w, h};
  m.work_position = m.position;
  m.work_size = m.size;
  m.scale_factor = scale;
  return m;
}

std::vector<std::string> unpinned_texts(const std::filesystem::path& data_dir) {
  std::vector<std::string> out;
  auto conn = db::open(data_dir);
  if (!conn) return out;
  // Asks for the i-th unpinned clip until the fetch fails or finds none; a failure part way
  // returns the texts read so far.
  for (std::uint64_t i = 0;; ++i) {
    auto clip = db::fetch_nth(*conn, i, false);
    if (!clip.ok() || !*clip) break;
    out.push_back((*clip)->text);
  }
  return out;
}

bool has_list_index(const std::filesystem::path& data_dir) {
  sqlite3* raw = nullptr;
  bool found = false;
  if (sqlite3_open_v2((data_dir / "ostrel.db").string().c_str(), &raw, SQLITE_OPEN_READONLY,
                      nullptr) == SQLITE_OK) {
    sqlite3_exec(
        raw, "SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = 'clips_list'",
        [](void* out, int, char**, char**) {
          *static_cast<bool*>(out) = true;
          return 0;
        },
        &found, nullptr);
  }
  // Runs on every path: a failed open still leaves a handle to free, and closing a null one does
  // nothing.
  sqlite3_close_v2(raw);
  return found;
}

LockedStore::LockedStore(const std::filesystem::path& data_dir) {
  // Plain connections: the store's own open may do more than open.
  const std::string file = (data_dir / "ostrel.db").string();
  // A failed open or a failed BEGIN EXCLUSIVE leaves holder null, so locked() reports false and
  // release does nothing.
  if (sqlite3_open_v2(file.c_str(), &holder, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
      sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(holder);
    holder = nullptr;
  }
  if (sqlite3_open_v2(file.c_str(), &writer, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(writer);
    writer = nullptr;
  }
}

LockedStore::~LockedStore() {
  release();
  // Releasing first lets a write still waiting on the other thread finish before the join; the
  // writer connection is closed only after its thread has ended.
  if (write.joinable()) write.join();
  sqlite3_close_v2(writer);
}

void LockedStore::begin_waiting_write() {
  if (!writer) return;
  // Waits as SQLite's busy timeout does, and says when it has begun to.
  sqlite3_busy_handler(
      writer,
      [](void* self, int count) {
        auto* store = static_cast<LockedStore*>(self);
        const auto now = std::chrono::steady_clock::now();
        // SQLite passes 0 on the first busy call of a statement, so the timer starts there.
        if (count == 0) store->wait_began = now;
        store->waiting = true;
        // Returning 0 makes the statement fail with SQLITE_BUSY, which ends the thread below.
        if (now - store->wait_began >= std::chrono::milliseconds(db::BUSY_TIMEOUT_MS)) return 0;
        sqlite3_sleep(2);
        return 1;
      },
      this);
  write = std::thread([this] {
    sqlite3_exec(writer, "INSERT OR REPLACE INTO settings (key, value) VALUES ('probe', '1')",
                 nullptr, nullptr, nullptr);
    // Set whenever the exec returns, whatever its result; while the lock is still held, that
    // happens only after the timeout.
    gave_up = true;
  });
  while (!waiting && !gave_up) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void LockedStore::release() {
  if (!holder) return;
  sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close_v2(holder);
  holder = nullptr;
}

double slowdown() {
  const char* text = std::getenv("OSTREL_TEST_SLOWDOWN");
  // An unset, unparsable, zero or negative value gives 1.
  const double factor = text ? std::strtod(text, nullptr) : 0.0;
  return factor > 0 ? factor : 1.0;
}

std::chrono::milliseconds deadline(std::chrono::milliseconds at_least) {
  // E.g. 5000 ms at a slowdown of 2 gives max(5000, 30000) × 2 = 60000 ms.
  const double ms = std::max(double(at_least.count()), 30000.0) * slowdown();
  return std::chrono::milliseconds(static_cast<long long>(ms));
}

bool eventually(const std::function<bool()>& done, int ms) {
  const auto until = std::chrono::steady_clock::now() + deadline(std::chrono::milliseconds(ms));
  // done is always called at least once, so a condition that already holds returns true even with
  // a past deadline.
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

LogLines::LogLines() {
  logging::set_log_observer([this](std::string_view line) {
    // The mutex keeps this append and take() from running at once.
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(line);
  });
}

LogLines::~LogLines() { logging::set_log_observer(nullptr); }

std::vector<std::string> LogLines::take() {
  std::lock_guard<std::mutex> lock(mu);
  // Swaps in an empty vector, so each line is returned by one take only.
  return std::exchange(lines, {});
}

}  // namespace testsupport
