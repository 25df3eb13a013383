// The page commands through dispatch_invoke on the model desktop: every
// answer's JSON byte for byte on a small fixed store, the rejections, and the
// handlers' effects: which files clear_history removes, what reaches the
// clipboard, the paste's mode and scratch folder, the export path, the
// settings with their immediate effects (capture filters, hotkeys, tray) and
// launch at login in the model registry.
// The case tables leave trailing fields to their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "commands/commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture.h"
#include "commands/command_args.h"
#include "commands_fixture.h"
#include "framework/model/control.h"
#include "lib/shell.h"
#include "paste.h"
#include "sys/model/control.h"
#include "util/base64.h"
#include "util/fs.h"
#include "util/image.h"
#include "util/text.h"
#include "writer.h"

namespace {

namespace ctl = sys::model::control;
namespace desk = framework::model::control;
namespace fs = std::filesystem;
using cmdtest::Desktop;
using cmdtest::json_string;
using commands::ArgKind;

// ---- Through dispatch_invoke, on a small fixed store ----

// Two text clips (one pinned, with every escape), an image clip, a rich
// clip and a file-list clip; two groups with links, one of a deleted clip;
// two settings.
struct FixedStore : Desktop {
  FixedStore() {
    add_text("plain", 1000);                                              // 1
    add_text("q\"b\\t\tu\x01/\x7f é图\r\n\b\f", 2000, "b.exe");  // 2
    exec("UPDATE clips SET pinned = 1 WHERE id = 2");
    add_image("1700000000000", 3000);                                     // 3
    exec("INSERT INTO clips (type, text, html, source_app, source_title, created_at) "
         "VALUES ('rich', 'hi', '<b>hi</b>', 'c.exe', 'Doc', 4000)");     // 4
    exec("INSERT INTO clips (type, text, file_paths, source_app, source_title, created_at) "
         "VALUES ('files', 'C:\\a b.txt', '[\"C:\\\\a b.txt\"]', 'explorer.exe', 'x', 5000)");  // 5
    exec("INSERT INTO groups (name, created_at) VALUES ('Work', 1), ('家', 2)");
    exec("INSERT INTO clip_groups VALUES (1, 1), (1, 2), (3, 2), (99, 1)");
    exec("INSERT INTO settings VALUES ('theme', 'dark'), ('lang', 'en')");
  }
  std::string images(const std::string& name) {
    return util::path_to_utf8(data_dir / "images" / name);
  }
};

TEST(Answers, ReadingCommandsByteForByte) {
  FixedStore s;
  const std::string c1 =
      R"({"id":1,"clip_type":"text","preview":"plain","source_app":"a.exe","created_at":1000,"pinned":false})";
  const std::string c2 =
      "{\"id\":2,\"clip_type\":\"text\",\"preview\":\"q\\\"b\\\\t\\tu\\u0001/\x7f é图\\r\\n\\b\\f\","
      "\"source_app\":\"b.exe\",\"created_at\":2000,\"pinned\":true}";
  const std::string c3 = R"({"id":3,"clip_type":"image","preview":"[图片 2x2]","source_app":"paint.exe","created_at":3000,"pinned":false})";
  const std::string c4 =
      R"({"id":4,"clip_type":"rich","preview":"hi","source_app":"c.exe","created_at":4000,"pinned":false})";
  const std::string c5 = R"({"id":5,"clip_type":"files","preview":"C:\\a b.txt","source_app":"explorer.exe","created_at":5000,"pinned":false})";
  const std::string data_dir = util::path_to_utf8(s.data_dir);

  struct Case {
    std::string name;
    std::string body;
    std::string json;
  } cases[] = {
      {"get_clips", "{}", "[" + c2 + "," + c5 + "," + c4 + "," + c3 + "," + c1 + "]"},
      {"get_clips", R"({"limit":2})", "[" + c2 + "," + c5 + "]"},
      {"get_clips", R"({"limit":0})", "[]"},
      {"get_clip_count", "{}", "5"},
      {"get_clip_detail", R"({"id":1})",
       R"({"id":1,"clip_type":"text","text":"plain","html":null,"image_path":null,"thumb_path":null,"file_paths":null,"source_app":"a.exe","source_title":"title","created_at":1000,"pinned":false})"},
      {"get_clip_detail", R"({"id":3})",
       R"({"id":3,"clip_type":"image","text":"[图片 2x2]","html":null,"image_path":)" +
           json_string(s.images("1700000000000.png")) + R"(,"thumb_path":)" +
           json_string(s.images("1700000000000_thumb.png")) +
           R"(,"file_paths":null,"source_app":"paint.exe","source_title":"untitled","created_at":3000,"pinned":false})"},
      {"get_clip_detail", R"({"id":4})",
       R"({"id":4,"clip_type":"rich","text":"hi","html":"<b>hi</b>","image_path":null,"thumb_path":null,"file_paths":null,"source_app":"c.exe","source_title":"Doc","created_at":4000,"pinned":false})"},
      {"get_clip_detail", R"({"id":5})",
       R"({"id":5,"clip_type":"files","text":"C:\\a b.txt","html":null,"image_path":null,"thumb_path":null,"file_paths":"[\"C:\\\\a b.txt\"]","source_app":"explorer.exe","source_title":"x","created_at":5000,"pinned":false})"},
      {"get_clip_detail", R"({"id":999})", "null"},
      {"list_groups", "{}", R"([{"id":1,"name":"Work"},{"id":2,"name":"家"}])"},
      {"get_group_map", "{}", R"({"1":[1,2],"3":[2],"99":[1]})"},
      {"get_settings", "{}", R"({"lang":"en","theme":"dark"})"},
      {"get_setting", R"({"key":"theme"})", R"("dark")"},
      {"get_setting", R"({"key":"Theme"})", "null"},
      {"get_data_dir", "{}", json_string(data_dir)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.body);
    auto reply = s.invoke(c.name, c.body);
    EXPECT_TRUE(reply.handled);
    EXPECT_TRUE(reply.answered);
    EXPECT_TRUE(reply.ok) << reply.json;
    EXPECT_EQ(reply.json, c.json);
  }
}

// The fixed store holds fewer clips than a page gets without a limit; here
// there are more, and two of the three pinned ones are too old to be among
// the 50 newest.
TEST(Answers, ClipsWithoutALimitAreTheFiftyPinnedFirstThenNewest) {
  Desktop s;
  for (int i = 1; i <= 60; ++i) s.add_text("c" + std::to_string(i), 1000 * i);
  s.exec("UPDATE clips SET pinned = 1 WHERE id IN (2, 7, 55)");
  // (id, pinned) in list order.
  std::vector<std::pair<std::int64_t, bool>> expected{{55, true}, {7, true}, {2, true}};
  for (std::int64_t id = 60; expected.size() < 50; --id) {
    if (id != 55 && id != 7 && id != 2) expected.push_back({id, false});
  }
  ASSERT_EQ(expected.back().first, 13);
  for (const char* body : {"{}", R"({"limit":null})"}) {
    SCOPED_TRACE(body);
    auto reply = s.invoke("get_clips", body);
    ASSERT_TRUE(reply.ok) << reply.json;
    std::vector<std::pair<std::int64_t, bool>> listed;
    for (const auto& clip : nlohmann::json::parse(reply.json)) {
      listed.push_back({clip.at("id").get<std::int64_t>(), clip.at("pinned").get<bool>()});
    }
    ASSERT_EQ(listed.size(), 50u);
    EXPECT_EQ(listed, expected);
  }
}

TEST(Answers, StatsByteForByte) {
  Desktop s;
  for (int i = 0; i < 3; ++i) s.add_text("a", 1000, "a.exe");
  s.add_text("b", db::now_ms() - 2 * 86'400'000, "b.exe");
  s.add_text("b", db::now_ms(), "b.exe");
  s.add_text("c", db::now_ms(), "");
  std::filesystem::create_directories(s.data_dir / "images");
  ASSERT_TRUE(testsupport::write_file(s.data_dir / "images" / "x.png", "12345"));
  auto reply = s.invoke("get_stats");
  ASSERT_TRUE(reply.ok) << reply.json;
  auto db_bytes = std::filesystem::file_size(s.data_dir / "ostrel.db");
  EXPECT_EQ(reply.json, R"({"total":6,"day":2,"week":3,"top_apps":[["a.exe",3],["b.exe",2],["",1]],)"
                        R"("db_bytes":)" + std::to_string(db_bytes) + R"(,"images_bytes":5})");
}

// What the changing commands answer, in the order a page might send them;
// each row sees the store the rows before it left.
TEST(Answers, ChangingCommandsByteForByte) {
  FixedStore s;
  const std::string out = util::path_to_utf8(s.root.path() / "out.txt");
  struct Case {
    std::string name;
    std::string body;
    bool ok;
    std::string json;
  } cases[] = {
      {"toggle_pin", R"({"id":1,"pinned":true})", true, "1"},
      {"toggle_pin", R"({"id":1,"pinned":true})", true, "1"},
      {"toggle_pin", R"({"id":999,"pinned":false})", true, "0"},
      {"delete_clip", R"({"id":4})", true, "1"},
      {"delete_clip", R"({"id":4})", true, "0"},
      {"create_group", R"({"name":" \tWork\u3000"})", true, "null"},
      {"create_group", R"({"name":" work "})", true, "3"},
      {"rename_group", R"({"id":3,"name":"家"})", true, "false"},
      {"rename_group", R"({"id":3,"name":" Job "})", true, "true"},
      {"rename_group", R"({"id":3,"name":"Job"})", true, "true"},
      {"rename_group", R"({"id":77,"name":"Ghost"})", true, "true"},
      {"list_groups", "{}", true, R"([{"id":1,"name":"Work"},{"id":2,"name":"家"},{"id":3,"name":"Job"}])"},
      {"set_clip_groups", R"({"clipId":5,"groupIds":[2,2,42]})", true, "null"},
      {"set_clip_groups", R"({"clipId":1,"groupIds":[]})", true, "null"},
      {"delete_group", R"({"id":1})", true, "1"},
      {"delete_group", R"({"id":1})", true, "0"},
      {"get_group_map", "{}", true, R"({"3":[2],"5":[2,42]})"},
      {"set_setting", R"({"key":"theme","value":"light"})", true, "null"},
      {"set_setting", R"({"key":"Lang","value":""})", true, "null"},
      {"get_settings", "{}", true, R"({"Lang":"","lang":"en","theme":"light"})"},
      {"copy_selected", R"({"ids":[3,999,1,3]})", true, R"("[图片 2x2]\nplain\n[图片 2x2]")"},
      {"copy_selected", R"({"ids":[]})", true, R"("")"},
      {"paste_clip", R"({"id":4,"mode":"original"})", false, json_string(commands::ERR_NO_SUCH_CLIP)},
      {"set_hotkey", R"({"key":"evoke","hotkey":"Ctrl+KeyA"})", false,
       json_string(commands::ERR_UNKNOWN_HOTKEY_KEY)},
      {"set_hotkey", R"({"key":"evoke_hotkey","hotkey":"KeyA"})", false,
       json_string(commands::ERR_BAD_HOTKEY)},
      {"export_texts", R"({"path":"out.txt"})", false, json_string(commands::ERR_BAD_EXPORT_PATH)},
      {"export_texts", R"({"path":)" + json_string(out) + "}", true, "4"},
      {"note_drag_start", "{}", true, "null"},
      {"clear_history", "{}", true, "4"},
      {"get_clips", "{}", true, "[]"},
      {"clear_history", "{}", true, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.body);
    auto reply = s.invoke(c.name, c.body);
    EXPECT_TRUE(reply.handled);
    EXPECT_TRUE(reply.answered);
    EXPECT_EQ(reply.ok, c.ok) << reply.json;
    EXPECT_EQ(reply.json, c.json);
  }
}

TEST(Answers, ArgumentErrorsRejectBeforeTheHandlerRuns) {
  FixedStore s;
  struct Case {
    std::string name;
    std::string body;
    std::string error;
  } cases[] = {
      {"toggle_pin", R"({"pinned":1})", framework::missing_arg_error("toggle_pin", "id")},
      {"toggle_pin", R"({"id":1,"pinned":1})",
       framework::invalid_arg_error("toggle_pin", "pinned",
                                    commands::arg_expectation(ArgKind::Boolean))},
      {"delete_clip", R"({"id":"1"})",
       framework::invalid_arg_error("delete_clip", "id",
                                    commands::arg_expectation(ArgKind::Integer))},
      {"copy_selected", R"({"ids":[1,"2"]})",
       framework::invalid_arg_error("copy_selected", "ids",
                                    commands::arg_expectation(ArgKind::IntegerList))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.body);
    auto reply = s.invoke(c.name, c.body);
    EXPECT_TRUE(reply.handled);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.json, json_string(c.error));
  }
  // Nothing ran: clip 1 is still there, unpinned.
  auto one = db::fetch_clip_detail(s.conn, 1);
  ASSERT_TRUE(one.ok() && one->has_value());
  EXPECT_FALSE((*one)->pinned);
  auto raw = s.invoke_raw("delete_clip", "\x01\x02");
  EXPECT_TRUE(raw.handled);
  EXPECT_EQ(raw.json, json_string(framework::invalid_arg_error("delete_clip", "id",
                                                               commands::NAMED_ARGUMENTS)));
  EXPECT_EQ(s.invoke_raw("get_clip_count", "\x01\x02").json, "5");
}

// The rejections' texts as the page receives them, written out: a page may
// show or match them, so they change only on purpose, not along with the
// helpers that build them. One row per kind of argument missing and per kind
// given a value it refuses, and the bodies that are no JSON object.
TEST(Answers, ArgumentErrorTextsWordForWord) {
  FixedStore s;
  struct Case {
    std::string name;
    std::string body;  // JSON, or the raw bytes when `raw`
    std::string json;
    bool raw = false;
  } cases[] = {
      // Missing, for each kind that must be given.
      {"delete_clip", "{}", R"("invalid args for command delete_clip: missing required key id")"},
      {"set_setting", R"({"key":"theme"})",
       R"("invalid args for command set_setting: missing required key value")"},
      {"toggle_pin", R"({"id":1})", R"("invalid args for command toggle_pin: missing required key pinned")"},
      {"copy_selected", "{}", R"("invalid args for command copy_selected: missing required key ids")"},
      {"set_clip_groups", R"({"clipId":1})",
       R"("invalid args for command set_clip_groups: missing required key groupIds")"},
      // A value of the wrong type, for each kind.
      {"delete_clip", R"({"id":"1"})",
       R"("invalid args for command delete_clip: key id expected a signed 64-bit integer")"},
      {"delete_clip", R"({"id":1.5})",
       R"("invalid args for command delete_clip: key id expected a signed 64-bit integer")"},
      {"set_clip_groups", R"({"clipId":null,"groupIds":[]})",
       R"("invalid args for command set_clip_groups: key clipId expected a signed 64-bit integer")"},
      {"get_setting", R"({"key":7})", R"("invalid args for command get_setting: key key expected a string")"},
      {"export_texts", R"({"path":null})",
       R"("invalid args for command export_texts: key path expected a string")"},
      {"get_clips", R"({"limit":-1})",
       R"("invalid args for command get_clips: key limit expected an unsigned 32-bit integer or null")"},
      {"get_clips", R"({"limit":"5"})",
       R"("invalid args for command get_clips: key limit expected an unsigned 32-bit integer or null")"},
      {"toggle_pin", R"({"id":1,"pinned":1})",
       R"("invalid args for command toggle_pin: key pinned expected a boolean")"},
      {"set_autostart", R"({"enabled":"true"})",
       R"("invalid args for command set_autostart: key enabled expected a boolean")"},
      {"copy_selected", R"({"ids":[1,"2"]})",
       R"("invalid args for command copy_selected: key ids expected an array of signed 64-bit integers")"},
      {"set_clip_groups", R"({"clipId":1,"groupIds":2})",
       R"("invalid args for command set_clip_groups: key groupIds expected an array of signed 64-bit integers")"},
      // The first argument refused is the one named.
      {"toggle_pin", R"({"id":"x","pinned":"y"})",
       R"("invalid args for command toggle_pin: key id expected a signed 64-bit integer")"},
      // A body of raw bytes holds no named argument: its first argument is
      // refused, even an optional one. (The host refuses a JSON body that is
      // no object itself, host_test; handed one, the dispatcher answers as
      // for raw bytes.)
      {"delete_clip", "\x01\x02",
       R"("invalid args for command delete_clip: key id expected named arguments in a JSON object")", true},
      {"get_clips", "{}",
       R"("invalid args for command get_clips: key limit expected named arguments in a JSON object")", true},
      {"toggle_pin", "[1,true]",
       R"("invalid args for command toggle_pin: key id expected named arguments in a JSON object")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.body);
    auto reply = c.raw ? s.invoke_raw(c.name, c.body) : s.invoke(c.name, c.body);
    EXPECT_TRUE(reply.handled);
    EXPECT_TRUE(reply.answered);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.json, c.json);
  }
  EXPECT_EQ(s.invoke("get_clip_count").json, "5");  // no delete ran
}

TEST(Answers, HandlerErrorTextsReachThePageUnchanged) {
  // A data directory whose path holds a quotation mark, a backslash and a
  // line break, never created: every store command fails with SQLite's text,
  // which ends with the file's path.
  Desktop s({"odd \"q\" \\ x\ny", false});
  auto reply = s.invoke("get_clip_count");
  ASSERT_TRUE(reply.handled);
  ASSERT_FALSE(reply.ok);
  const std::string text =
      "unable to open database file: " + util::path_to_utf8(s.data_dir / "ostrel.db");
  EXPECT_EQ(reply.json, json_string(text));
  EXPECT_NE(reply.json.find("odd \\\"q\\\" \\\\ x\\ny"), std::string::npos) << reply.json;
  EXPECT_EQ(nlohmann::json::parse(reply.json).get<std::string>(), text);
  // get_setting never fails; get_data_dir does not open the store, nor does
  // set_hotkey before its key and its text pass, the key first.
  EXPECT_EQ(s.invoke("get_setting", R"({"key":"theme"})").json, "null");
  EXPECT_EQ(s.invoke("set_hotkey", R"({"key":"evoke","hotkey":"KeyA"})").json,
            json_string(commands::ERR_UNKNOWN_HOTKEY_KEY));
  EXPECT_EQ(s.invoke("set_hotkey", R"({"key":"quick_list_hotkey","hotkey":"Ctrl+"})").json,
            json_string(commands::ERR_BAD_HOTKEY));
  EXPECT_EQ(s.invoke("get_data_dir").json, json_string(util::path_to_utf8(s.data_dir)));
}

TEST(Answers, NoteDragStartSuppressesFocusLossForOneAndAHalfSeconds) {
  Desktop s;
  sys::model::control::set_clock_ms(1'700'000'000'000);
  auto reply = s.invoke("note_drag_start", R"({"x":1})", "quick-list");
  EXPECT_EQ(reply.json, "null");
  std::int64_t until = 0;
  s.loop([&] { until = lib::DRAG_SUPPRESS_UNTIL; });
  EXPECT_EQ(until, 1'700'000'000'000 + 1500);
}

// ---- The handlers' effects ----

struct Commands : ::testing::Test {
  Desktop d;
  // A handler's result, run on the event loop as the dispatcher runs it.
  template <typename F>
  auto run(F f) {
    std::optional<decltype(f())> out;
    d.loop([&] { out.emplace(f()); });
    return std::move(out).value();
  }
};

// What the program's own text write leaves on the clipboard: the Unicode
// text block and the one zero byte every raw block gets.
std::string written_text(std::string_view text) {
  return paste::unicode_text_block(text) + std::string(1, '\0');
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// ---- Reads of a store without the list's index ----

// A store of a version before the list's index, while another program holds
// its write lock: the page's reads answer while a write begun before them
// still waits out the busy timeout, and the index is not built in their way.
TEST_F(Commands, ReadsNeitherWaitForNorBuildTheListIndex) {
  d.add_text("a", 1000);
  d.exec("DROP INDEX IF EXISTS clips_list");
  {
    testsupport::LockedStore lock(d.data_dir);
    ASSERT_TRUE(lock.locked());
    lock.begin_waiting_write();
    auto count = run([&] { return commands::get_clip_count(d.app()); });
    auto clips = run([&] { return commands::get_clips(d.app(), std::nullopt); });
    EXPECT_FALSE(lock.write_gave_up()) << "a read waited for the lock";
    ASSERT_TRUE(count.ok()) << count.error().text;
    EXPECT_EQ(*count, 1);
    ASSERT_TRUE(clips.ok()) << clips.error().text;
    EXPECT_EQ(clips->size(), 1u);
  }
  ASSERT_TRUE(run([&] { return commands::get_clip_count(d.app()); }).ok());
  EXPECT_FALSE(testsupport::has_list_index(d.data_dir));
}

// ---- clear_history ----

TEST_F(Commands, ClearHistoryRemovesOnlyFilesThatNoClipNamesAfterTheClear) {
  auto images = d.data_dir / "images";
  fs::create_directories(images / "sub");
  for (const char* name : {"old.png", "old_thumb.png", "stray.txt", "sub/inner.png", "late.png",
                           "late_thumb.png", "new.png", "recent.png"}) {
    ASSERT_TRUE(testsupport::write_file(images / name, "x")) << name;
  }
  const auto now = fs::file_time_type::clock::now();
  for (const char* name : {"old.png", "old_thumb.png", "stray.txt"}) {
    fs::last_write_time(images / name, now - std::chrono::hours(1));
  }
  // Files that no row names go however new they are: the writer's own are
  // held until their row is in (writer_test), so no time is guessed.
  fs::last_write_time(images / "new.png", now + std::chrono::hours(1));
  fs::last_write_time(images / "recent.png", now - std::chrono::seconds(1));
  d.add_image("old", 1000);
  d.add_text("pinned", 2000);
  d.exec("UPDATE clips SET pinned = 1 WHERE text = 'pinned'");
  d.exec("INSERT INTO groups (name, created_at) VALUES ('g', 1)");
  d.exec("INSERT INTO clip_groups VALUES (1, 1)");
  // A clip the writer stored while the clear ran, with files written before
  // it: the row stands once the clear has committed.
  d.exec("CREATE TRIGGER late AFTER DELETE ON clips WHEN OLD.id = 1 BEGIN "
         "INSERT INTO clips (type, text, image_path, thumb_path, created_at) VALUES ('image', "
         "'[图片 2x2]', '" + util::path_to_utf8(images / "late.png") + "', '" +
         util::path_to_utf8(images / "late_thumb.png") + "', 5); END");

  auto deleted = run([&] { return commands::clear_history(d.app()); });
  ASSERT_TRUE(deleted.ok()) << deleted.error().text;
  EXPECT_EQ(*deleted, 2u);  // pinned ones too; the late clip is not counted

  struct Expect {
    const char* name;
    bool stays;
  } files[] = {
      {"old.png", false}, {"old_thumb.png", false}, {"stray.txt", false}, {"sub", true},
      {"sub/inner.png", true}, {"late.png", true}, {"late_thumb.png", true}, {"new.png", false},
      {"recent.png", false},
  };
  for (const auto& f : files) EXPECT_EQ(present(images / f.name), f.stays) << f.name;
  auto count = run([&] { return commands::get_clip_count(d.app()); });
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 1);  // the late clip
  auto groups = run([&] { return commands::get_group_map(d.app()); });
  ASSERT_TRUE(groups.ok());
  EXPECT_EQ(*groups, (db::GroupMap{{1, {1}}}));
}

// A row that outlives the clear keeps its files however long ago they were
// written: what goes is decided by the names in the rows, not by age.
TEST_F(Commands, ClearHistoryKeepsTheOldFilesOfARowThatOutlivesIt) {
  auto images = d.data_dir / "images";
  fs::create_directories(images);
  const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const char* name : {"kept.png", "kept_thumb.png", "gone.png", "gone_thumb.png"}) {
    ASSERT_TRUE(testsupport::write_file(images / name, "x")) << name;
    fs::last_write_time(images / name, hour_ago);
  }
  d.add_image("kept", 1000);
  d.add_image("gone", 2000);
  d.exec("UPDATE clips SET pinned = 1 WHERE id = 1");
  // The clear takes pinned rows too; this store keeps them back, so that a
  // row that names old files is still there when the folder is swept.
  d.exec("CREATE TRIGGER keep_pinned BEFORE DELETE ON clips WHEN OLD.pinned = 1 BEGIN "
         "SELECT RAISE(IGNORE); END");

  auto deleted = run([&] { return commands::clear_history(d.app()); });
  ASSERT_TRUE(deleted.ok()) << deleted.error().text;
  EXPECT_EQ(*deleted, 1u);
  ASSERT_EQ(*db::count_clips(d.conn), 1);
  struct Expect {
    const char* name;
    bool stays;
  } files[] = {
      {"kept.png", true}, {"kept_thumb.png", true}, {"gone.png", false}, {"gone_thumb.png", false},
  };
  for (const auto& f : files) EXPECT_EQ(present(images / f.name), f.stays) << f.name;
  EXPECT_EQ(testsupport::read_file(images / "kept.png"), "x");
}

// The clips kept under another name (as another version of the program
// might keep them): the clear finds a clips table that this open made, or
// one made since (by the program's start), and neither names the user's
// files; the files that the renamed table names stay, old as they are.
TEST_F(Commands, ClearHistoryBesideARenamedClipsTableKeepsItsFiles) {
  struct Case {
    const char* name;
    bool clips_made_before;  // a new clips table was there before the clear's open
    bool stray_stays;        // a file that no table names
  } cases[] = {
      {"clips table made by the clear's own open", false, true},
      {"clips table made before it", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    d.exec("DROP TABLE IF EXISTS clips_v2");
    ASSERT_TRUE(db::open(d.data_dir).ok());  // a clips table again
    auto images = d.data_dir / "images";
    fs::remove_all(images);
    fs::create_directories(images);
    const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const char* name : {"kept.png", "kept_thumb.png", "stray.png"}) {
      ASSERT_TRUE(testsupport::write_file(images / name, "x")) << name;
      fs::last_write_time(images / name, hour_ago);
    }
    d.add_image("kept", 1000);
    d.exec("ALTER TABLE clips RENAME TO clips_v2");
    if (c.clips_made_before) {
      ASSERT_TRUE(db::open(d.data_dir).ok());
    }

    auto deleted = run([&] { return commands::clear_history(d.app()); });
    ASSERT_TRUE(deleted.ok()) << deleted.error().text;
    EXPECT_EQ(*deleted, 0u);
    EXPECT_TRUE(present(images / "kept.png"));
    EXPECT_TRUE(present(images / "kept_thumb.png"));
    EXPECT_EQ(present(images / "stray.png"), c.stray_stays);
  }
}

// An image copied and cleared at once: the folder ends empty and the
// statistics count no bytes for it.
TEST_F(Commands, ClearHistoryRightAfterAnImageClipLeavesNoFiles) {
  capture::ClipPayload clip;
  clip.kind = "image";
  clip.content = "[图片 2x2]";
  clip.image_data = capture::ClipImage{2, 2, std::vector<std::uint8_t>(16, 200)};
  std::vector<capture::ClipPayload> batch{clip};
  writer::WriterState state;
  writer::flush(d.conn, d.data_dir, batch, state);
  ASSERT_EQ(*db::count_clips(d.conn), 1);
  ASSERT_FALSE(fs::is_empty(d.data_dir / "images"));

  auto deleted = run([&] { return commands::clear_history(d.app()); });
  ASSERT_TRUE(deleted.ok()) << deleted.error().text;
  EXPECT_EQ(*deleted, 1u);
  EXPECT_TRUE(fs::is_empty(d.data_dir / "images"));
  auto stats = db::get_stats(d.conn, d.data_dir);
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->images_bytes, 0);
}

TEST_F(Commands, ClearHistoryWithoutAnImageFolderOrWithAFailedClear) {
  d.add_text("a", 1);
  auto deleted = run([&] { return commands::clear_history(d.app()); });
  ASSERT_TRUE(deleted.ok()) << deleted.error().text;
  EXPECT_EQ(*deleted, 1u);
  EXPECT_FALSE(present(d.data_dir / "images"));

  // The clear fails: its error text, and no file is touched.
  fs::create_directories(d.data_dir / "images");
  ASSERT_TRUE(testsupport::write_file(d.data_dir / "images" / "a.png", "x"));
  fs::last_write_time(d.data_dir / "images" / "a.png",
                      fs::file_time_type::clock::now() - std::chrono::hours(1));
  d.add_text("b", 2);
  d.exec("CREATE TRIGGER keep BEFORE DELETE ON clips BEGIN SELECT RAISE(ABORT, 'kept \"b\"'); END");
  auto failed = run([&] { return commands::clear_history(d.app()); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text, "kept \"b\"");
  EXPECT_TRUE(present(d.data_dir / "images" / "a.png"));
}

// ---- copy_selected ----

TEST_F(Commands, CopySelectedPutsTheJoinedTextAloneOnTheClipboard) {
  auto a = d.add_text("first\nline", 1);
  auto b = d.add_text("二", 2);
  struct Case {
    std::vector<std::int64_t> ids;
    std::string text;
  } cases[] = {
      {{b, a, b}, "二\nfirst\nline\n二"},
      {{a, 999}, "first\nline"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    ctl::copy_text(u"before");
    auto joined = run([&] { return commands::copy_selected(d.app(), c.ids); });
    ASSERT_TRUE(joined.ok()) << joined.error().text;
    EXPECT_EQ(*joined, c.text);
    EXPECT_EQ(ctl::clipboard_formats(), std::vector<std::uint32_t>{13});
    EXPECT_EQ(ctl::clipboard_bytes(13), written_text(c.text));
    // The change is the capture's to judge like any other.
    EXPECT_FALSE(capture::IGNORE_NEXT.load());
  }

}

// Each failure of the clipboard write answers with the facility's own text,
// and leaves the clipboard as the failing step left it.
TEST_F(Commands, CopySelectedFailuresAnswerWithTheFacilitysText) {
  auto a = d.add_text("mine", 1);
  const std::string unknown(paste::ERR_CLIPBOARD_UNKNOWN_PREFIX);
  struct Case {
    const char* name;
    std::function<void(bool)> fault;  // on, then off
    std::string error;
    bool emptied;
  } cases[] = {
      {"held by another program", [](bool on) { ctl::hold_clipboard(on); },
       std::string(paste::ERR_CLIPBOARD_HELD), false},
      {"no memory for the block", [](bool on) { ctl::limit_global_alloc(on ? 4 : SIZE_MAX); },
       unknown + "Failed to allocate global memory for the text. Got error code: 8", false},
      {"cannot be emptied", [](bool on) { ctl::fail_next_empties(on ? 1 : 0); },
       unknown + "Failed to empty the clipboard. Got error code: 5", false},
      {"the text refused", [](bool on) { ctl::refuse_clipboard_format(13, on); },
       unknown + "Failed to set the text on the clipboard. Got error code: 8", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ctl::copy_text(u"before");
    c.fault(true);
    auto refused = run([&] { return commands::copy_selected(d.app(), {a}); });
    c.fault(false);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text, c.error);
    EXPECT_EQ(ctl::clipboard_bytes(13),
              c.emptied ? std::nullopt : std::optional(ctl::unicode_text_block(u"before")));
  }
}

// ---- paste_clip ----

TEST_F(Commands, PasteClipModesByExactText) {
  auto text = d.add_text("hello", 1);
  d.add_image("missing", 2);
  auto image = text + 1;
  struct Case {
    std::int64_t id;
    std::string mode;
    std::string error;  // empty: placed on the clipboard, no target: false
  } cases[] = {
      {text, "original", ""},
      {text, "text", ""},
      {text, "", ""},
      {text, "image", std::string(paste::ERR_NOT_AN_IMAGE)},
      {text, "IMAGE", ""},     // not "image": the captured formats
      {text, "Image ", ""},
      {image, "text", std::string(paste::ERR_IMAGE_AS_TEXT)},
      {image, "Text", util::os_error_text(ENOENT)},  // original: reads the missing file
      {999, "original", std::string(commands::ERR_NO_SUCH_CLIP)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + " '" + c.mode + "'");
    ctl::clear();
    auto pasted = run([&] { return commands::paste_clip(d.app(), c.id, c.mode); });
    if (c.error.empty()) {
      ASSERT_TRUE(pasted.ok()) << pasted.error().text;
      EXPECT_FALSE(*pasted);
      EXPECT_EQ(ctl::clipboard_bytes(13), written_text("hello"));
    } else {
      ASSERT_FALSE(pasted.ok());
      EXPECT_EQ(pasted.error().text, c.error);
    }
  }
  EXPECT_TRUE(ctl::sent_keys().empty());
}

TEST_F(Commands, PasteClipTypesIntoThePreviousForegroundWithTheTempFolder) {
  const std::uint8_t px[4] = {1, 2, 3, 255};
  auto png = util::encode_png(px, 1, 1);
  ASSERT_TRUE(png.ok());
  d.exec("INSERT INTO clips (type, text, html, created_at) VALUES ('rich', 'pic', "
         "'<img src=\"data:image/png;base64," + util::base64_encode(*png) + "\">', 1)");
  auto pid = ctl::add_process(u"C:\\Apps\\notepad.exe");
  const auto target = ctl::add_window(pid, u"Untitled");
  paste::PREV_FOREGROUND = target;

  auto pasted = run([&] { return commands::paste_clip(d.app(), 1, "image"); });
  ASSERT_TRUE(pasted.ok()) << pasted.error().text;
  EXPECT_TRUE(*pasted);
  EXPECT_EQ(testsupport::read_file(d.data_dir / "temp" / "paste_image.png"), *png);
  ASSERT_FALSE(ctl::sent_keys().empty());
  for (const auto& key : ctl::sent_keys()) EXPECT_EQ(key.foreground, target);
}

// ---- export_texts ----

TEST_F(Commands, ExportTextsTakesOnlyAnAbsoluteFilePath) {
  d.add_text("one", 7);
  auto good = d.root.path() / "导出 out.txt";
  struct Case {
    std::string path;
    std::string error;  // empty: written
  } cases[] = {
      {util::path_to_utf8(good), ""},
      {"", std::string(commands::ERR_BAD_EXPORT_PATH)},
      {"relative.txt", std::string(commands::ERR_BAD_EXPORT_PATH)},
      {std::string("/tmp/a\0b.txt", 12), std::string(commands::ERR_BAD_EXPORT_PATH)},
      {util::path_to_utf8(d.root.path() / "no such folder" / "out.txt"), util::os_error_text(ENOENT)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto written = run([&] { return commands::export_texts(d.app(), c.path); });
    if (c.error.empty()) {
      ASSERT_TRUE(written.ok()) << written.error().text;
      EXPECT_EQ(*written, 1u);
      EXPECT_EQ(testsupport::read_file(good), "[1] text | a.exe | 7\none\n---\n");
    } else {
      ASSERT_FALSE(written.ok());
      EXPECT_EQ(written.error().text, c.error);
    }
  }
  EXPECT_FALSE(present("/tmp/a"));
  EXPECT_FALSE(present("relative.txt"));
}

// ---- Settings ----

TEST_F(Commands, SettingsListingSkipsRowsThatAreNotText) {
  d.exec("INSERT INTO settings VALUES ('theme', 'dark'), ('blob', x'41'), (7, 'seven'), "
         "('bad', CAST(x'C328' AS TEXT)), ('empty', '')");
  auto all = run([&] { return commands::get_settings(d.app()); });
  ASSERT_TRUE(all.ok()) << all.error().text;
  EXPECT_EQ(*all, (commands::SettingsMap{{"7", "seven"}, {"empty", ""}, {"theme", "dark"}}));
  EXPECT_EQ(run([&] { return commands::get_setting(d.app(), "empty"); }), std::optional<std::string>(""));
  EXPECT_EQ(run([&] { return commands::get_setting(d.app(), "blob"); }), std::nullopt);
}

TEST_F(Commands, SetSettingReloadsTheCaptureFiltersForTheirThreeKeysOnly) {
  capture::apply_filters({"Start.exe"}, false, false);
  auto filters = [] {
    std::lock_guard lock(capture::EXCLUDED_APPS.mu);
    return std::make_tuple(capture::EXCLUDED_APPS.names, capture::SKIP_IMAGES.load(),
                           capture::SKIP_FILES.load());
  };
  using Names = std::vector<std::string>;
  struct Case {
    std::string key;
    std::string value;
    Names excluded;
    bool skip_images;
    bool skip_files;
  } cases[] = {
      // Stored but not applied: the key is compared exactly.
      {"Excluded_apps", R"(["Other.exe"])", {"Start.exe"}, false, false},
      {"skip_images ", "true", {"Start.exe"}, false, false},
      // Each of the three reloads all three from the store.
      {"excluded_apps", R"(["Foo.exe",""])", {"Foo.exe", ""}, false, false},
      {"skip_images", "true", {"Foo.exe", ""}, true, false},
      {"skip_files", "true", {"Foo.exe", ""}, true, true},
      {"skip_images", "TRUE", {"Foo.exe", ""}, false, true},
      {"excluded_apps", "not json", {"KeePass.exe", "KeePassXC.exe", "1Password.exe", "Bitwarden.exe"},
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value);
    auto stored = run([&] { return commands::set_setting(d.app(), c.key, c.value); });
    ASSERT_TRUE(stored.ok()) << stored.error().text;
    EXPECT_EQ(run([&] { return commands::get_setting(d.app(), c.key); }), std::optional<std::string>(c.value));
    EXPECT_EQ(filters(), std::make_tuple(c.excluded, c.skip_images, c.skip_files));
  }
}

// ---- Hotkeys ----

using framework::MOD_ALT;
using framework::MOD_CTRL;
using framework::MOD_SHIFT;
using framework::MOD_SUPER;
using framework::Shortcut;
using Shortcuts = std::vector<Shortcut>;

// What register_hotkeys registers: the two window hotkeys, then mod+Digit n
// and mod+Shift+Digit n for n = 1..9 (the first `digits` of those).
Shortcuts hotkeys(Shortcut evoke, Shortcut quick_list, std::uint8_t mod, std::size_t digits = 18) {
  Shortcuts all{evoke, quick_list};
  for (int n = 1; n <= 9; ++n) {
    std::string code = "Digit" + std::to_string(n);
    all.push_back({mod, code});
    all.push_back({static_cast<std::uint8_t>(mod | MOD_SHIFT), code});
  }
  all.resize(2 + digits);
  return all;
}
// `all` without `taken`: what stays registered when the system refuses it.
Shortcuts all_but(Shortcuts all, const Shortcut& taken) {
  std::erase(all, taken);
  return all;
}
const Shortcut EVOKE{MOD_CTRL, "Backquote"};
const Shortcut QUICK_LIST{MOD_CTRL, "KeyQ"};

// Checks a rejection that carries a registration's refusal of `combo`.
void expect_refusal(const cmdtest::Reply& reply, std::string_view prefix, const Shortcut& combo) {
  ASSERT_FALSE(reply.ok) << reply.json;
  auto text = nlohmann::json::parse(reply.json).get<std::string>();
  EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
  EXPECT_NE(text.find(framework::shortcut_text(combo)), std::string::npos) << text;
}

TEST_F(Commands, SetHotkeyStoresRegistersOrRollsBack) {
  const Shortcut taken{MOD_CTRL | MOD_ALT, "KeyZ"};
  desk::reserve_shortcut(taken);

  // A key that was never stored falls back to "Ctrl+Q" (the same combination
  // as the registration's default "Ctrl+KeyQ").
  auto reply = d.invoke("set_hotkey", R"({"key":"quick_list_hotkey","hotkey":"Ctrl+Alt+Z"})");
  expect_refusal(reply, commands::ERR_HOTKEY_TAKEN_PREFIX, taken);
  EXPECT_EQ(d.invoke("get_setting", R"({"key":"quick_list_hotkey"})").json, R"("Ctrl+Q")");
  EXPECT_EQ(desk::registered_shortcuts(), hotkeys(EVOKE, QUICK_LIST, MOD_CTRL));

  // A stored text comes back as it was.
  EXPECT_EQ(d.invoke("set_hotkey", R"({"key":"evoke_hotkey","hotkey":"ctrl + shift + KeyV"})").json,
            "null");
  EXPECT_EQ(desk::registered_shortcuts(),
            hotkeys({MOD_CTRL | MOD_SHIFT, "KeyV"}, QUICK_LIST, MOD_CTRL));
  reply = d.invoke("set_hotkey", R"({"key":"evoke_hotkey","hotkey":"Alt+Ctrl+KeyZ"})");
  expect_refusal(reply, commands::ERR_HOTKEY_TAKEN_PREFIX, taken);
  EXPECT_EQ(d.invoke("get_setting", R"({"key":"evoke_hotkey"})").json, R"("ctrl + shift + KeyV")");
  EXPECT_EQ(desk::registered_shortcuts(),
            hotkeys({MOD_CTRL | MOD_SHIFT, "KeyV"}, QUICK_LIST, MOD_CTRL));

  // Refused before anything is stored or registered again.
  for (const char* body : {R"({"key":"evoke_hotkey","hotkey":"KeyQ"})",
                           R"({"key":"evoke_hotkey","hotkey":"Ctrl+"})",
                           R"({"key":"evoke","hotkey":"Ctrl+KeyE"})"}) {
    EXPECT_FALSE(d.invoke("set_hotkey", body).ok) << body;
  }
  EXPECT_EQ(d.invoke("get_setting", R"({"key":"evoke_hotkey"})").json, R"("ctrl + shift + KeyV")");
  EXPECT_EQ(d.invoke("get_setting", R"({"key":"evoke"})").json, "null");
}

TEST_F(Commands, QuickPasteAndItsModifierRegisterTheDigitHotkeys) {
  struct Case {
    std::string command;
    std::string body;
    std::optional<Shortcut> reserved;  // held by another program first
    Shortcuts registered;
    std::optional<Shortcut> refused;  // answered with the registration's text
    std::string key;
    std::string stored;
  } cases[] = {
      {"set_quick_paste", R"({"enabled":false})", {}, hotkeys(EVOKE, QUICK_LIST, MOD_CTRL, 0), {},
       "quick_paste", "false"},
      {"set_quick_paste", R"({"enabled":true})", {}, hotkeys(EVOKE, QUICK_LIST, MOD_CTRL), {},
       "quick_paste", "true"},
      {"set_setting", R"({"key":"quick_mod","value":"Alt"})", {}, hotkeys(EVOKE, QUICK_LIST, MOD_ALT),
       {}, "quick_mod", "Alt"},
      {"set_setting", R"({"key":"quick_mod","value":"Win"})", {}, hotkeys(EVOKE, QUICK_LIST, MOD_SUPER),
       {}, "quick_mod", "Win"},
      {"set_setting", R"({"key":"quick_mod","value":"alt"})", {}, hotkeys(EVOKE, QUICK_LIST, MOD_CTRL),
       {}, "quick_mod", "alt"},
      // A digit hotkey taken by another program: the user hears of it, the
      // others are registered, and the value stays stored.
      {"set_quick_paste", R"({"enabled":true})", Shortcut{MOD_CTRL, "Digit3"},
       all_but(hotkeys(EVOKE, QUICK_LIST, MOD_CTRL), Shortcut{MOD_CTRL, "Digit3"}),
       Shortcut{MOD_CTRL, "Digit3"}, "quick_paste", "true"},
      {"set_setting", R"({"key":"quick_mod","value":"Ctrl"})", {},
       all_but(hotkeys(EVOKE, QUICK_LIST, MOD_CTRL), Shortcut{MOD_CTRL, "Digit3"}),
       Shortcut{MOD_CTRL, "Digit3"}, "quick_mod", "Ctrl"},
      {"set_quick_paste", R"({"enabled":false})", {}, hotkeys(EVOKE, QUICK_LIST, MOD_CTRL, 0), {},
       "quick_paste", "false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.body);
    if (c.reserved) desk::reserve_shortcut(*c.reserved);
    auto reply = d.invoke(c.command, c.body);
    if (c.refused) {
      expect_refusal(reply, "", *c.refused);
    } else {
      EXPECT_EQ(reply.json, "null");
    }
    EXPECT_EQ(desk::registered_shortcuts(), c.registered);
    EXPECT_EQ(d.invoke("get_setting", R"({"key":")" + c.key + R"("})").json, json_string(c.stored));
  }
  // Only the hotkeys' own keys register: a hotkey text written as a plain
  // setting waits for the next registration.
  EXPECT_EQ(d.invoke("set_setting", R"({"key":"evoke_hotkey","value":"Alt+KeyE"})").json, "null");
  EXPECT_EQ(desk::registered_shortcuts(), hotkeys(EVOKE, QUICK_LIST, MOD_CTRL, 0));
}

// ---- Tray ----

TEST_F(Commands, TheTrayFollowsTheStoredLanguageAtOnce) {
  const std::vector<std::string> chinese{"打开列表", "复位窗口位置", "退出", "Ostrel (Ctrl+` 唤起列表)"};
  const std::vector<std::string> english{"Open List", "Reset Position", "Quit",
                                         "Ostrel (Ctrl+` to open)"};
  auto shown = [] {
    auto tray = desk::tray();
    std::vector<std::string> texts;
    if (!tray) return texts;
    for (const auto& item : tray->menu) texts.push_back(item.text);
    texts.push_back(tray->tooltip);
    return texts;
  };
  EXPECT_EQ(shown(), chinese);
  struct Case {
    std::string command;
    std::string body;
    bool english;
  } cases[] = {
      {"set_setting", R"({"key":"lang","value":"en"})", true},
      {"set_setting", R"({"key":"lang","value":"EN"})", false},
      {"set_lang", R"({"lang":"en"})", true},
      {"set_setting", R"({"key":"Lang","value":"zh"})", true},  // another key: no rebuild
      {"set_lang", R"({"lang":"en-US"})", false},
      {"set_setting", R"({"key":"lang","value":"en"})", true},
      {"set_setting", R"({"key":"lang","value":"fr"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.body);
    EXPECT_EQ(d.invoke(c.command, c.body).json, "null");
    EXPECT_EQ(shown(), c.english ? english : chinese);
  }
}

// ---- Launch at login ----

TEST_F(Commands, LaunchAtLoginOnOnAgainOffOffAgainAndTheApprovalValue) {
  const std::u16string run_key = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
  const std::u16string approved_key =
      u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
  const std::u16string exe = u"C:\\Program Files\\Ostrel\\ostrel.exe";
  ctl::set_module_file_name(exe);
  auto run_value = [&]() -> std::optional<std::string> {
    auto v = ctl::registry_value(run_key, u"Ostrel");
    if (!v) return std::nullopt;
    EXPECT_EQ(v->type, 1u);  // REG_SZ
    std::u16string text(v->bytes.size() / 2, u'\0');
    std::memcpy(text.data(), v->bytes.data(), text.size() * 2);
    while (!text.empty() && text.back() == u'\0') text.pop_back();
    return util::utf16_to_utf8(text);
  };
  auto approval = [&]() -> std::optional<std::string> {
    auto v = ctl::registry_value(approved_key, u"Ostrel");
    if (!v) return std::nullopt;
    EXPECT_EQ(v->type, 3u);  // REG_BINARY
    return v->bytes;
  };
  const std::string on = std::string(1, '\x02') + std::string(11, '\0');
  // What the system writes when the user switches the entry off in its list
  // of start-up programs: 03 and the moment in the last 8 bytes.
  const std::string off_by_user = std::string("\x03\0\0\0\x10\x20\x30\x40\0\0\0\x01", 12);

  EXPECT_EQ(d.invoke("get_autostart").json, "false");
  EXPECT_EQ(d.invoke("set_autostart", R"({"enabled":true})").json, "null");
  EXPECT_EQ(run_value(), "\"C:\\Program Files\\Ostrel\\ostrel.exe\" ");
  EXPECT_EQ(approval(), on);
  EXPECT_EQ(d.invoke("get_autostart").json, "true");
  EXPECT_EQ(d.invoke("set_autostart", R"({"enabled":true})").json, "null");
  EXPECT_EQ(run_value(), "\"C:\\Program Files\\Ostrel\\ostrel.exe\" ");
  EXPECT_EQ(d.invoke("get_autostart").json, "true");

  // The approval value's rule: a non-zero byte among its last 8 switches it
  // off; shorter than 8 bytes, or all zero there, does not.
  struct Approval {
    std::string bytes;
    bool enabled;
  } approvals[] = {
      {off_by_user, false},
      {std::string("\x03\0\0\0\0\0\0\0\0\0\0\0", 12), true},
      {std::string("\x03\x01\x01", 3), true},
      {std::string("\0\0\0\0\0\0\0\x01", 8), false},
  };
  for (const auto& a : approvals) {
    ctl::set_registry_value(approved_key, u"Ostrel", 3, a.bytes);
    EXPECT_EQ(d.invoke("get_autostart").json, a.enabled ? "true" : "false");
  }
  ctl::set_registry_value(approved_key, u"Ostrel", 3, off_by_user);
  EXPECT_EQ(d.invoke("set_autostart", R"({"enabled":true})").json, "null");
  EXPECT_EQ(approval(), on);
  EXPECT_EQ(d.invoke("get_autostart").json, "true");

  // Off deletes the Run value only; off again is the service's error.
  EXPECT_EQ(d.invoke("set_autostart", R"({"enabled":false})").json, "null");
  EXPECT_EQ(run_value(), std::nullopt);
  EXPECT_EQ(approval(), on);
  EXPECT_EQ(d.invoke("get_autostart").json, "false");
  auto again = d.invoke("set_autostart", R"({"enabled":false})");
  EXPECT_TRUE(again.handled);
  EXPECT_EQ(again.json, json_string(util::os_error_text(2)));
  EXPECT_EQ(ctl::open_registry_keys(), 0u);
}

TEST_F(Commands, TheDataDirectoryIsAnsweredEvenWhenItIsGone) {
  d.conn.reset();
  fs::remove_all(d.data_dir);
  auto dir = run([&] { return commands::get_data_dir(d.app()); });
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(*dir, util::path_to_utf8(d.data_dir));
  EXPECT_FALSE(present(d.data_dir));
  auto count = run([&] { return commands::get_clip_count(d.app()); });
  ASSERT_FALSE(count.ok());
  EXPECT_EQ(count.error().text,
            "unable to open database file: " + util::path_to_utf8(d.data_dir / "ostrel.db"));
  EXPECT_FALSE(present(d.data_dir));  // never created by a command
}

}  // namespace
