// "copy" against the model clipboard: what lands on the clipboard for each
// kind, and that a write the clipboard refused is reported as a failure
// rather than with the success line over an emptied clipboard.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>

#include "cli.h"
#include "db.h"
#include "paste.h"
#include "sys/model/control.h"
#include "sys/sys.h"
#include "test_support.h"
#include "util/fs.h"

namespace {

namespace control = sys::model::control;

struct CopyFixture : testing::Test {
  testsupport::TempDir tmp;

  void SetUp() override {
    control::reset();
    auto conn = db::open(tmp.path());
    ASSERT_TRUE(conn.ok());
    const char* sql =
        "INSERT INTO clips (id, type, text, html, file_paths, created_at) VALUES"
        " (1, 'text', 'héllo', NULL, NULL, 0),"
        " (2, 'rich', 'bold', '<b>bold</b>', NULL, 0),"
        " (3, 'files', 'C:\\a.txt', NULL, '[\"C:\\\\a.txt\",\"D:\\\\文件\"]', 0),"
        " (4, 'files', '', NULL, '[]', 0)";
    ASSERT_EQ(sqlite3_exec(conn->get(), sql, nullptr, nullptr, nullptr), SQLITE_OK);
    ::setenv("OSTREL_DATA_DIR", util::path_to_utf8(tmp.path()).c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("OSTREL_DATA_DIR");
    control::reset();
  }
};

TEST_F(CopyFixture, PutsEachKindOnTheClipboard) {
  control::copy_text(u"before");
  auto text = cli::run_copy({1});
  ASSERT_TRUE(text.ok()) << text.error().text;
  EXPECT_EQ(*text, "已复制 #1(text)到剪贴板\n");
  // A block written alone carries the raw writer's one extra zero byte.
  EXPECT_EQ(control::clipboard_bytes(sys::CF_UNICODETEXT),
            control::unicode_text_block(u"héllo") + '\0');

  auto rich = cli::run_copy({2});
  ASSERT_TRUE(rich.ok()) << rich.error().text;
  EXPECT_EQ(*rich, "已复制 #2(rich)到剪贴板\n");
  EXPECT_EQ(control::clipboard_bytes(sys::CF_UNICODETEXT), control::unicode_text_block(u"bold"));
  EXPECT_EQ(control::clipboard_bytes(u"HTML Format"),
            paste::html_format_block("<b>bold</b>"));

  auto files = cli::run_copy({3});
  ASSERT_TRUE(files.ok()) << files.error().text;
  EXPECT_EQ(*files, "已复制 #3(files)到剪贴板\n");
  EXPECT_EQ(control::clipboard_bytes(sys::CF_HDROP),
            control::hdrop_block({u"C:\\a.txt", u"D:\\文件"}) + '\0');
  EXPECT_FALSE(control::clipboard_bytes(sys::CF_UNICODETEXT).has_value());

  // Each write is owned by a window of the program (a clipboard emptied
  // without one takes no data on Windows).
  std::uint32_t pid = 0;
  EXPECT_EQ(sys::get_window_thread_process_id(control::clipboard_owner(), pid), sys::get_current_thread_id());
  EXPECT_EQ(pid, sys::get_current_process_id());
}

TEST_F(CopyFixture, ReportsAWriteTheClipboardRefused) {
  struct Case {
    std::int64_t id;
    std::uint32_t refused;  // 0: the clipboard is held open instead
    std::string error;
  } cases[] = {
      {1, sys::CF_UNICODETEXT, "写入剪贴板失败"},
      {2, sys::CF_UNICODETEXT, "写入剪贴板失败"},
      {3, sys::CF_HDROP, "写入剪贴板失败"},
      {1, 0, "写入剪贴板失败"},
      {4, sys::CF_HDROP, "文件列表为空"},
      {99, sys::CF_UNICODETEXT, "条目不存在: #99"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    control::copy_text(u"before");
    if (c.refused) control::refuse_clipboard_format(c.refused, true);
    else control::hold_clipboard(true);
    cli::Outcome outcome = cli::run_program({"copy", std::to_string(c.id)});
    if (c.refused) control::refuse_clipboard_format(c.refused, false);
    else control::hold_clipboard(false);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "错误: " + c.error + "\n");
    EXPECT_EQ(outcome.code, 1);
  }
}

}  // namespace
