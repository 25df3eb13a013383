// The asset table built from ui/: every route decodes, the documents and
// scripts refer only to routes that exist, and a stream that is damaged,
// cut short or longer than its stored length is a missing asset.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "config.h"
#include "framework/assets.h"

namespace fw = framework;

namespace {

// Collects every route in the table into a sorted set, so the checks below are set lookups; only
// the first `count` rows are read.
std::set<std::string> routes(const fw::AssetTable& t) {
  std::set<std::string> out;
  for (std::size_t i = 0; i < t.count; ++i) out.insert(std::string(t.rows[i].route));
  return out;
}

// The size check comes first, so `compare` never starts before the beginning of `s`; an empty tail
// always matches.
bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// "/assets/x.js" importing "./y.js" means "/assets/y.js".
std::string resolve(const std::string& from, const std::string& ref) {
  if (ref.rfind("/", 0) == 0) return ref;
  // A reference starting with "/" was already returned as it is; otherwise the base keeps
  // everything up to and including the route's last slash, and a leading "./" is stripped.
  // Example: from "/assets/x.js" and "./y.js", the base is "/assets/", the rest is "y.js", giving
  // "/assets/y.js".
  std::string base = from.substr(0, from.rfind('/') + 1);
  std::string rest = ref.rfind("./", 0) == 0 ? ref.substr(2) : ref;
  return base + rest;
}

TEST(Assets, EveryRouteDecodesAndRefersOnlyToRoutesThatExist) {
  const fw::AssetTable table = app::asset_table();
  const auto all = routes(table);
  ASSERT_TRUE(all.count("/index.html"));
  ASSERT_TRUE(all.count("/quick-list.html"));
  std::string bridge;
  for (const auto& r : all) {
    // The set is sorted, so if several routes match, `bridge` ends up as the last of them in that
    // order.
    if (r.rfind("/assets/window-", 0) == 0 && ends_with(r, ".js")) bridge = r;
  }
  ASSERT_FALSE(bridge.empty()) << "no bridge chunk";

  // `attr` captures the value of each src or href attribute. `import` captures a quoted ".js" path
  // that starts with "/", "./" or "../" after from or import, with an optional "(" for a dynamic
  // import.
  const std::regex attr(R"re((?:src|href)="([^"]+)")re");
  const std::regex import(R"re((?:from|import)\s*\(?\s*"(\.{0,2}/[^"]+\.js)")re");
  for (const auto& route : all) {
    auto body = fw::assets::load(table, route);
    ASSERT_TRUE(body) << route;
    ASSERT_FALSE(body->empty()) << route;
    // HTML pages are checked through their attributes and every other route through its imports.
    const std::regex& refs = ends_with(route, ".html") ? attr : import;
    for (std::sregex_iterator it(body->begin(), body->end(), refs), end; it != end; ++it) {
      const std::string target = resolve(route, (*it)[1]);
      EXPECT_TRUE(all.count(target)) << route << " refers to " << target;
    }
  }
  // Both documents announce the shared bridge module, beside them: the host
  // serves a window's pages below a path of its own.
  for (const char* doc : {"/index.html", "/quick-list.html"}) {
    auto body = fw::assets::load(table, doc);
    // The expected href is "." plus the bridge route, e.g. "./assets/window-…js", which is
    // relative to the page.
    EXPECT_NE(body->find("rel=\"modulepreload\" crossorigin href=\"." + bridge + "\""), std::string::npos) << doc;
  }
}

TEST(Assets, LookupIsByExactRoute) {
  const fw::AssetTable table = app::asset_table();
  // Each near miss of an existing route must not load: the root, a missing slash, other case, a
  // trailing or doubled slash, a shorter extension, and the empty route.
  for (const char* route : {"/", "index.html", "/INDEX.HTML", "/index.html/", "//index.html", "/index.htm", ""}) {
    EXPECT_FALSE(fw::assets::load(table, route)) << route;
  }
}

TEST(Assets, ADamagedOrMisSizedStreamIsMissing) {
  const fw::AssetTable table = app::asset_table();
  // The largest row: its stream spans several 4096-byte pieces.
  const fw::Asset* big = &table.rows[0];
  for (std::size_t i = 0; i < table.count; ++i) {
    if (table.rows[i].size > big->size) big = &table.rows[i];
  }
  // More than 4096 bytes is required so that "cut at 4096" cuts inside the stream rather than at
  // its end.
  ASSERT_GT(big->size, 4096u);
  const std::string stream(reinterpret_cast<const char*>(big->data), big->size);
  auto decode = [](const std::string& bytes) {
    // Each byte string is wrapped in an Asset under a made-up route, so every changed copy goes
    // through the same decode.
    return fw::assets::decode(fw::Asset{"/x.js", reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  };
  // The intact stream must decode first, so each failure below comes from its change alone.
  ASSERT_TRUE(decode(stream));
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"empty", ""},
      {"one byte", stream.substr(0, 1)},
      {"cut at 4096", stream.substr(0, 4096)},
      {"cut in half", stream.substr(0, stream.size() / 2)},
      {"last byte missing", stream.substr(0, stream.size() - 1)},
      {"a byte past its end", stream + '\0'},
      {"a piece past its end", stream + std::string(5000, 'x')},
      {"no Brotli stream at all", std::string(stream.size(), '\xff')},
  };
  for (const Case& c : cases) EXPECT_FALSE(decode(c.bytes)) << c.what;
}

TEST(Assets, ContentTypeFollowsTheExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/main-a.js", "text/javascript; charset=utf-8"},
      {"/assets/main-a.css", "text/css; charset=utf-8"},
      {"/icon.svg", "image/svg+xml"},
      {"/favicon.png", "image/png"},
      {"/data.bin", "application/octet-stream"},
      {"/noext", "application/octet-stream"},
  };
  // A route with an unknown extension or none at all gets "application/octet-stream".
  for (auto [route, type] : cases) EXPECT_EQ(fw::assets::content_type(route), type) << route;
}

}  // namespace
