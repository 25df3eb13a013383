// Small helpers shared by the test suites.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// Declared only: framework.h must not meet a suite that includes <windows.h>
// first (its modifier names are macros there).
namespace framework {
struct Monitor;
}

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

// Polls `done` every 20 ms until it holds (true) or `ms` have passed (false).
bool eventually(const std::function<bool()>& done, int ms = 10000);

// A monitor at (x, y), w x h physical pixels, whose work area is all of it.
framework::Monitor monitor(int x, int y, unsigned w, unsigned h, double scale);

// The texts of the unpinned clips in the store of `data_dir`, newest first;
// empty when the store cannot be opened.
std::vector<std::string> unpinned_texts(const std::filesystem::path& data_dir);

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
