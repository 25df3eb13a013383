// A store of random clips for the benchmarks that read lists.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "db.h"

namespace bench {

// Adds `clips` clips of 5 to 64 words drawn from `words` to an open store in
// one transaction: every tenth is rich text, every 500th is then pinned, as
// a user pins a few. Aborts on a failure: a benchmark without its store
// measures nothing.
inline void fill_store(db::Connection& conn, int clips, std::uint32_t seed,
                       std::initializer_list<const char*> word_list) {
  const std::vector<const char*> words(word_list);
  std::mt19937 rng(seed);
  sqlite3_exec(conn.get(), "BEGIN", nullptr, nullptr, nullptr);
  for (int i = 0; i < clips; ++i) {
    std::string text;
    int n = 5 + static_cast<int>(rng() % 60);
    for (int w = 0; w < n; ++w) text += std::string(words[rng() % words.size()]) + " ";
    if (!db::insert_clip(conn, i % 10 == 0 ? "rich" : "text", text, std::nullopt, std::nullopt,
                         std::nullopt, std::nullopt, "app" + std::to_string(i % 7) + ".exe",
                         "title"))
      std::abort();
  }
  sqlite3_exec(conn.get(), "UPDATE clips SET pinned = 1 WHERE id % 500 = 0", nullptr, nullptr,
               nullptr);
  sqlite3_exec(conn.get(), "COMMIT", nullptr, nullptr, nullptr);
  // As the desktop program's writer builds it.
  if (!db::ensure_list_index(conn)) std::abort();
}

}  // namespace bench
