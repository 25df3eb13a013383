// Paths at the Windows boundary: the program keeps paths as UTF-8 text, and
// every file call must reach Windows as UTF-16. A narrow call would pass the
// bytes through the ANSI code page (1252 under Wine, as on most Western
// machines) and open a file of another name, or fail, for any user whose
// data directory holds Chinese characters.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "db.h"
#include "test_support.h"
#include "util/fs.h"

namespace {

using testsupport::TempDir;

// Folder names as a user may have them: CJK, a space, accents, a character
// outside the Basic Multilingual Plane (a surrogate pair in UTF-16).
const char* const FOLDER_NAMES[] = {
    "剪贴板历史",
    "数据 目录",
    "Données élève",
    "clip \xF0\x9F\x93\x8B box",  // U+1F4CB
};

// The names of the entries of `dir`, as UTF-8.
std::vector<std::string> entry_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    names.push_back(util::path_to_utf8(e.path().filename()));
  return names;
}

TEST(Win32Paths, Utf8TextBecomesTheWidePath) {
  struct Case {
    const char* utf8;
    std::wstring wide;
  } cases[] = {
      {"剪贴板历史", L"\u526A\u8D34\u677F\u5386\u53F2"},
      {"C:\\数据\\ostrel.db", L"C:\\\u6570\u636E\\ostrel.db"},
      {"\xF0\x9F\x93\x8B", L"\xD83D\xDCCB"},
  };
  for (const auto& c : cases) {
    auto path = util::path_from_utf8(c.utf8);
    EXPECT_EQ(path.native(), c.wide) << c.utf8;
    EXPECT_EQ(util::path_to_utf8(path), c.utf8);
  }
}

// The store opens in such a folder, stores a clip naming files in it and
// reads it back; the database file exists under the folder's true name and
// nothing was created under a mangled one.
TEST(Win32Paths, StoreOpensAndKeepsClipsInNonAsciiFolder) {
  for (const char* name : FOLDER_NAMES) {
    SCOPED_TRACE(name);
    TempDir tmp;
    auto dir = tmp.path() / util::path_from_utf8(name);
    ASSERT_TRUE(std::filesystem::create_directory(dir));
    std::string image = util::path_to_utf8(dir / "images" / "1700000000000.png");
    {
      auto conn = db::open(dir);
      ASSERT_TRUE(conn.ok()) << conn.error().text;
      auto id = db::insert_clip(*conn, "image", "[图片 2x2]", std::nullopt, image,
                                std::nullopt, std::nullopt, "画图.exe", "无标题 - 画图");
      ASSERT_TRUE(id.ok()) << id.error().text;
      auto detail = db::fetch_clip_detail(*conn, *id);
      ASSERT_TRUE(detail.ok()) << detail.error().text;
      ASSERT_TRUE(detail->has_value());
      EXPECT_EQ((*detail)->image_path, image);
      EXPECT_EQ((*detail)->source_title, "无标题 - 画图");
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "ostrel.db"));
    EXPECT_EQ(entry_names(tmp.path()), std::vector<std::string>{name});

    // A second connection finds the clip the first one stored.
    auto again = db::open(dir);
    ASSERT_TRUE(again.ok()) << again.error().text;
    auto count = db::count_clips(*again);
    ASSERT_TRUE(count.ok());
    EXPECT_EQ(*count, 1);
    auto stats = db::get_stats(*again, dir);
    ASSERT_TRUE(stats.ok());
    EXPECT_GT(stats->db_bytes, 0);
  }
}

// The error names the file in readable UTF-8, the way the user typed it.
TEST(Win32Paths, OpenErrorQuotesTheNonAsciiPath) {
  TempDir tmp;
  auto missing = tmp.path() / util::path_from_utf8("不存在的目录");
  auto conn = db::open(missing);
  ASSERT_FALSE(conn.ok());
  std::string expected = ": " + util::path_to_utf8(missing / "ostrel.db");
  const std::string& text = conn.error().text;
  ASSERT_GE(text.size(), expected.size()) << text;
  EXPECT_EQ(text.substr(text.size() - expected.size()), expected);
  EXPECT_FALSE(std::filesystem::exists(missing));
}

// The export and the file helpers write and read under non-ASCII names.
TEST(Win32Paths, ExportAndFileHelpersUseTheWideName) {
  TempDir tmp;
  auto dir = tmp.path() / util::path_from_utf8("剪贴板历史");
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  auto conn = db::open(dir);
  ASSERT_TRUE(conn.ok()) << conn.error().text;
  ASSERT_TRUE(db::insert_clip(*conn, "text", "你好", std::nullopt, std::nullopt, std::nullopt,
                              std::nullopt, "记事本.exe", "")
                  .ok());

  auto out = dir / util::path_from_utf8("导出 文本.txt");
  auto blocks = db::export_all_texts(*conn, out);
  ASSERT_TRUE(blocks.ok()) << blocks.error().text;
  EXPECT_EQ(*blocks, 1u);
  auto read = util::read_file(out);
  ASSERT_TRUE(read.ok()) << read.error().text;
  EXPECT_NE(read->find("\n你好\n---\n"), std::string::npos) << *read;

  auto note = dir / util::path_from_utf8("笔记.txt");
  ASSERT_TRUE(util::write_file_replace(note, "内容").ok());
  auto back = util::read_file(note);
  ASSERT_TRUE(back.ok()) << back.error().text;
  EXPECT_EQ(*back, "内容");
}

}  // namespace
