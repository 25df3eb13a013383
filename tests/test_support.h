// Small helpers shared by the test suites.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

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

}  // namespace testsupport
