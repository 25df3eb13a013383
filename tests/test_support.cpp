#include "test_support.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>

#include "db.h"
#include "framework/framework.h"

namespace testsupport {

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) base = ".";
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
  for (std::uint64_t i = 0;; ++i) {
    auto clip = db::fetch_nth(*conn, i, false);
    if (!clip.ok() || !*clip) break;
    out.push_back((*clip)->text);
  }
  return out;
}

}  // namespace testsupport
