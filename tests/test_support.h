// Small helpers shared by the test suites.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Declared only: framework.h must not meet a suite that includes <windows.h>
// first (its modifier names are macros there).
namespace framework {
struct Monitor;
}
struct sqlite3;

namespace testsupport {

// A fresh, empty directory under the system's temporary folder, removed
// (with everything in it) when the object goes out of scope.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return dir; }
  std::filesystem::path dir;
};

// Whole file as bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Writes bytes to a file, replacing it; returns false on failure.
bool write_file(const std::filesystem::path& path, const std::string& bytes);

// `text` percent-encoded as a page's encodeURIComponent does it.
std::string encode_uri_component(const std::string& text);

// How long a wait for a condition may take before the test fails: long, for
// a loaded or a two-core machine is slower by far than the one a test was
// written on, and a wait ends as soon as its condition holds. The factor
// OSTREL_TEST_SLOWDOWN (1 when unset) stretches it for a machine slower
// still. How fast something must be is a benchmark's business.
double slowdown();
// `at_least` stretched by the slowdown, and never shorter than 30 s times it.
std::chrono::milliseconds deadline(std::chrono::milliseconds at_least = {});

// Polls `done` every 20 ms until it holds (true) or deadline(`ms`) has
// passed (false).
bool eventually(const std::function<bool()>& done, int ms = 0);

// A monitor at (x, y), w x h physical pixels, whose work area is all of it.
framework::Monitor monitor(int x, int y, unsigned w, unsigned h, double scale);

// The texts of the unpinned clips in the store of `data_dir`, newest first;
// empty when the store cannot be opened.
std::vector<std::string> unpinned_texts(const std::filesystem::path& data_dir);

// Whether the store in `data_dir` holds the list's index, read through a
// plain read-only connection that changes nothing.
bool has_list_index(const std::filesystem::path& data_dir);

// Another program's hold on the store in `data_dir`: its write lock (BEGIN
// EXCLUSIVE on a connection of its own), and on a second connection a write
// begun while the lock is held, which waits out the store's busy timeout
// and then gives up. A read that is done while that write has not given up
// did not wait for the lock. The lock is released when this goes.
struct LockedStore {
  explicit LockedStore(const std::filesystem::path& data_dir);
  ~LockedStore();
  LockedStore(const LockedStore&) = delete;
  LockedStore& operator=(const LockedStore&) = delete;
  bool locked() const { return holder != nullptr; }
  // Starts the write; returns once it waits for the lock.
  void begin_waiting_write();
  bool write_gave_up() const { return gave_up.load(); }
  void release();

  sqlite3* holder = nullptr;
  sqlite3* writer = nullptr;
  std::atomic<bool> waiting{false};
  std::atomic<bool> gave_up{false};
  std::chrono::steady_clock::time_point wait_began;
  std::thread write;
};

// The log lines admitted while it lives (the log's observer, which it
// holds for that time).
struct LogLines {
  LogLines();
  ~LogLines();
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;
  // The lines so far, which it then forgets.
  std::vector<std::string> take();
  std::mutex mu;
  std::vector<std::string> lines;
};

}  // namespace testsupport
