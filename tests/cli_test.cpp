// The console tool's pure parts: number grammars, the command line, the row
// preview, local time, the JSON form and the file-list reading.
#include <gtest/gtest.h>

#include <limits>

#include "cli.h"

namespace {

// The extremes of the signed 64-bit range, used as the edges of the clip id grammar and of the
// time text.
constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();

// The limit takes an optional single plus sign, leading zeros and anything up to 4294967295. Zero,
// however written, gets its own message. Every other text, including a minus sign, white space,
// separators, hex or a full-width digit, gets the invalid message with the text appended exactly
// as given.
TEST(CliNumbers, LimitGrammar) {
  struct Case {
    std::string text;
    // Zero can stand for "rejected" only because parse_limit never accepts zero in any spelling.
    std::uint32_t value;  // 0: rejected
    std::string error;
  } cases[] = {
      {"5", 5, ""},
      {"+5", 5, ""},
      {"007", 7, ""},
      {"4294967295", 4294967295u, ""},
      {"0", 0, "--limit 必须大于 0"},
      {"+0", 0, "--limit 必须大于 0"},
      {"000", 0, "--limit 必须大于 0"},
      {"4294967296", 0, "--limit 无效: 4294967296"},
      {"99999999999999999999999", 0, "--limit 无效: 99999999999999999999999"},
      {"-5", 0, "--limit 无效: -5"},
      {"-0", 0, "--limit 无效: -0"},
      {"", 0, "--limit 无效: "},
      {"+", 0, "--limit 无效: +"},
      {"-", 0, "--limit 无效: -"},
      {"++5", 0, "--limit 无效: ++5"},
      {" 5", 0, "--limit 无效:  5"},
      {"5 ", 0, "--limit 无效: 5 "},
      {"1,000", 0, "--limit 无效: 1,000"},
      {"0x10", 0, "--limit 无效: 0x10"},
      {"１", 0, "--limit 无效: １"},  // a full-width digit is no ASCII digit
  };
  for (const auto& c : cases) {
    auto got = cli::parse_limit(c.text);
    // Checking ok() with ASSERT first ends the test before error() is read from a success, or a
    // value from a failure.
    if (c.value) {
      ASSERT_TRUE(got.ok()) << c.text;
      EXPECT_EQ(*got, c.value) << c.text;
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.error().text, c.error) << c.text;
    }
  }
}

// A clip id takes one optional sign (plus or minus), leading zeros and the whole int64 range. One
// past either end fails, as does any white space, a trailing newline, a decimal point or an
// exponent.
TEST(CliNumbers, ClipIdGrammar) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> id;
  } cases[] = {
      {"3", 3},
      {"+3", 3},
      {"-3", -3},
      {"-0", 0},
      {"0003", 3},
      {"9223372036854775807", I64_MAX},
      {"-9223372036854775808", I64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-3", std::nullopt},
      {" 3", std::nullopt},
      {"3\n", std::nullopt},
      {"1.0", std::nullopt},
      {"x", std::nullopt},
      {"1e3", std::nullopt},
  };
  // A rejection is a plain nullopt here, with no error text to compare.
  for (const auto& c : cases) EXPECT_EQ(cli::parse_clip_id(c.text), c.id) << c.text;
}

// Options that take a value keep the last one given, so "--limit 5 --limit 7" gives 7. Repeated
// flags such as "--json" simply stay set.
TEST(CliCommandLine, OptionValuesAndRepeats) {
  using V = std::vector<std::string>;
  {
    // The first block also shows that "--type" keeps only its last value.
    auto line = cli::parse_command_line(V{"list", "--limit", "5", "--limit", "7", "--json",
                                          "--json", "--type", "rich", "--type", "files"});
    ASSERT_TRUE(line.ok());
    const auto& list = std::get<cli::ListCommand>(line->command);
    EXPECT_EQ(list.limit, 7u);
    EXPECT_TRUE(list.json);
    EXPECT_EQ(list.type, "files");
    EXPECT_FALSE(list.search.has_value());
  }
  {
    // A value is taken whatever it looks like.
    auto line = cli::parse_command_line(V{"list", "--search", "--json", "--out", "--limit"});
    ASSERT_TRUE(line.ok());
    const auto& list = std::get<cli::ListCommand>(line->command);
    EXPECT_EQ(list.search, "--json");
    EXPECT_FALSE(list.json);
    // The default limit of 20, untouched because "--limit" was consumed as the value of "--out".
    EXPECT_EQ(list.limit, 20u);
  }
  {
    auto line = cli::parse_command_line(V{"list", "--search", ""});
    ASSERT_TRUE(line.ok());
    EXPECT_EQ(std::get<cli::ListCommand>(line->command).search, "");
  }
  {
    // "-0" stands after the option's value, so it is read as the positional id 0, not as an
    // option.
    auto line = cli::parse_command_line(V{"get", "--out", "a.png", "-0", "--json"});
    ASSERT_TRUE(line.ok());
    const auto& get = std::get<cli::GetCommand>(line->command);
    EXPECT_EQ(get.id, 0);
    EXPECT_TRUE(get.json);
    EXPECT_EQ(get.out, "a.png");
  }
  {
    // A positional argument to export does not set the output path; the default file name stays.
    auto line = cli::parse_command_line(V{"export", "notes.txt"});
    ASSERT_TRUE(line.ok());
    EXPECT_EQ(std::get<cli::ExportCommand>(line->command).out, "ostrel_export.txt");
  }
  {
    // An explicitly empty "--out" is kept as empty rather than replaced by the default.
    auto line = cli::parse_command_line(V{"export", "--out", "", "x"});
    ASSERT_TRUE(line.ok());
    EXPECT_EQ(std::get<cli::ExportCommand>(line->command).out, "");
  }
  {
    // The first bad option ends the scan; a later one is never looked at.
    auto line = cli::parse_command_line(V{"stats", "--limit", "x", "--type", "y"});
    ASSERT_FALSE(line.ok());
    EXPECT_EQ(line.error().text, "--limit 无效: x");
  }
  {
    // The positional arguments are joined with spaces in the message, so an empty one followed by
    // "b" leaves two spaces after the colon.
    auto line = cli::parse_command_line(V{"list", "", "b"});
    ASSERT_FALSE(line.ok());
    EXPECT_EQ(line.error().text, "list 不接受位置参数:  b");
  }
}

// Every run of white space, including no-break, ideographic, line and paragraph separators,
// becomes one space, and the ends are trimmed. The result is then cut to 80 characters (code
// points, not bytes), and an ellipsis replaces whatever was cut.
TEST(CliOutput, RowPreview) {
  // Exactly 80 characters, so it fits without an ellipsis.
  std::string eighty(80, 'a');
  std::string chinese;
  // 100 three-byte characters: the cut counts characters, leaving 80 of them plus the ellipsis.
  for (int i = 0; i < 100; ++i) chinese += "汉";
  std::string chinese80;
  for (int i = 0; i < 80; ++i) chinese80 += "汉";
  struct Case {
    std::string preview;
    std::string column;
  } cases[] = {
      {"hello", "hello"},
      {"", ""},
      {" \t\r\n\u00a0\u3000 ", ""},
      {"  a\t\tb\r\nc\u00a0\u3000d  ", "a b c d"},
      {"a\u0085b\u000bc\u000cd\u2028e\u202ff", "a b c d e f"},
      {"a\u200bb\ufeffc", "a\u200bb\ufeffc"},  // zero-width space and BOM are no white space
      {eighty, eighty},
      {eighty + "b", eighty + "…"},
      {"  " + eighty + "  ", eighty},
      {std::string(79, 'a') + " b", std::string(79, 'a') + " …"},
      {std::string(79, 'a') + "\n\n\nbc", std::string(79, 'a') + " …"},
      {std::string(80, 'a') + " b", eighty + "…"},
      {chinese, chinese80 + "…"},
      {"C:\\a  b.txt\nC:\\c.txt", "C:\\a b.txt C:\\c.txt"},
  };
  // The preview goes in as stored text, and the column comes out ready to print.
  for (const auto& c : cases) EXPECT_EQ(cli::row_preview(c.preview), c.column) << c.preview;
}

// A row is the id in brackets, then a star or a space for pinned, then the kind padded to 5
// characters plus one separator space, then the time text, two spaces, the preview and a newline.
// "text" gives "text  T", while "longkind" is longer than 5 and gets no padding.
TEST(CliOutput, RowLayout) {
  struct Case {
    db::ClipDto clip;
    std::string row;
  } cases[] = {
      {{9, "text", "hi", "", 0, false}, "[9]  text  T  hi\n"},
      {{10, "rich", "hi", "", 0, true}, "[10] *rich  T  hi\n"},
      {{-3, "image", "[图片 2x2]", "", 0, false}, "[-3]  image T  [图片 2x2]\n"},
      {{4, "files", "", "", 0, true}, "[4] *files T  \n"},
      {{5, "x", "a", "", 0, false}, "[5]  x     T  a\n"},
      {{6, "图片", "a", "", 0, false}, "[6]  图片    T  a\n"},  // padded by characters
      {{7, "longkind", "a", "", 0, false}, "[7]  longkind T  a\n"},
  };
  // The second argument is the already formatted time column.
  for (const auto& c : cases) EXPECT_EQ(cli::format_row(c.clip, "T"), c.row);
}

// What a terminal would act on shows as inert, visible text; everything
// else, tab among it, stays as it is.
TEST(CliOutput, InertControlsForATerminal) {
  // C0 controls except tab, and DEL, become their visible control pictures. C1 controls and the
  // bidirectional embedding, override and isolate marks become <U+XXXX>. Neighbouring format
  // characters and ill-formed bytes pass through unchanged.
  struct Case {
    std::string text;
    std::string shown;
  } cases[] = {
      {"plain é图 😀", "plain é图 😀"},
      {"\x1b]0;owned\x07\x1b[31mred", "␛]0;owned␇␛[31mred"},
      {std::string("a\0b\x01\x1f\x7f", 6), "a␀b␁␟␡"},
      {"tab\there", "tab\there"},
      {"\u0080\u009b2J\u009f", "<U+0080><U+009B>2J<U+009F>"},
      {"invoice_\u202Egpj.exe", "invoice_<U+202E>gpj.exe"},
      {"\u202A\u202B\u202C\u202D\u2066\u2067\u2068\u2069",
       "<U+202A><U+202B><U+202C><U+202D><U+2066><U+2067><U+2068><U+2069>"},
      {"\u200E\u2029\u2065\u206A", "\u200E\u2029\u2065\u206A"},  // neighbours stay
      {"bad\xff\xc3", "bad\xff\xc3"},
  };
  for (const auto& c : cases) EXPECT_EQ(cli::inert_controls(c.text), c.shown) << c.text;

  // The row cuts first, then makes the column inert; off a terminal the
  // column keeps its characters.
  db::ClipDto clip{1, "text", "\x1b[2J" + std::string(80, 'a'), "", 0, false};
  // The true argument marks terminal output. The escape sequence counts as 4 of the 80 characters
  // before the cut, which leaves 76 'a's. It is made inert only afterwards, so the printed column
  // holds more than 80 characters.
  EXPECT_EQ(cli::format_row(clip, "T", true),
            "[1]  text  T  ␛[2J" + std::string(76, 'a') + "…\n");
  EXPECT_EQ(cli::format_row(clip, "T"), "[1]  text  T  \x1b[2J" + std::string(76, 'a') + "…\n");
}

// A query result of 1 adds the standard bias to the base bias, and 2 adds the daylight bias. Any
// other value, such as 0 or 4294967295, uses the base bias alone.
TEST(CliTime, TotalBiasFollowsTheQueryResultOnly) {
  struct Case {
    std::uint32_t result;
    std::int32_t bias, standard, daylight;
    std::int64_t total;
  } cases[] = {
      {1, -60, 0, -60, -60},
      {2, -60, 0, -60, -120},
      {0, 300, 10, -60, 300},
      {4294967295u, -60, 10, -60, -60},
      {2, std::numeric_limits<std::int32_t>::min(), 0, std::numeric_limits<std::int32_t>::min(),
       2 * static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::min())},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cli::total_bias(c.result, c.bias, c.standard, c.daylight), c.total);
}

// The bias is in minutes and is subtracted from UTC, so -480 moves the clock 8 hours ahead. Times
// round down toward earlier minutes, so -1 ms is still 23:59 of the day before. The calendar is
// the proleptic Gregorian one with a year 0.
TEST(CliTime, LocalTimeText) {
  // Milliseconds in one day, used to step across leap-day boundaries.
  constexpr std::int64_t DAY = 86'400'000;
  constexpr std::int64_t JAN_15_2024 = 1705276800000;  // 2024-01-15 00:00 UTC
  constexpr std::int64_t JUL_15_2024 = 1721001600000;  // 2024-07-15 00:00 UTC
  struct Case {
    std::int64_t ms;
    std::int64_t bias;
    std::string text;
  } cases[] = {
      {0, 0, "1970-01-01 00:00"},
      {0, -480, "1970-01-01 08:00"},
      {0, 300, "1969-12-31 19:00"},
      {0, -330, "1970-01-01 05:30"},
      {0, 240, "1969-12-31 20:00"},
      {-1, 0, "1969-12-31 23:59"},
      {-60'000, 0, "1969-12-31 23:59"},
      {-60'001, 0, "1969-12-31 23:58"},
      {59'999, 0, "1970-01-01 00:00"},
      {DAY - 1, 0, "1970-01-01 23:59"},
      {DAY, 0, "1970-01-02 00:00"},
      {16 * 3'600'000, -480, "1970-01-02 00:00"},
      {JAN_15_2024, -120, "2024-01-15 02:00"},
      {JAN_15_2024, -60, "2024-01-15 01:00"},
      {JUL_15_2024, -60, "2024-07-15 01:00"},
      {JUL_15_2024, 0, "2024-07-15 00:00"},
      {951782400000, 0, "2000-02-29 00:00"},          // 2000 is a leap year
      {-2203977600000, 0, "1900-02-28 00:00"},  // 1900 is not
      {-2203977600000 + DAY, 0, "1900-03-01 00:00"},
      {4107456000000, 0, "2100-02-28 00:00"},
      {4107456000000 + DAY, 0, "2100-03-01 00:00"},
      {253402300740000, 0, "9999-12-31 23:59"},
      {253402300800000, 0, "10000-01-01 00:00"},
      {-62167219200000, 0, "0000-01-01 00:00"},
      {-62167219200001, 0, "-001-12-31 23:59"},
      {I64_MAX, 0, "292278994-08-17 07:12"},
      {I64_MAX, -480, "292278994-08-17 15:12"},
      {I64_MIN, 0, "-292275055-05-16 16:47"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cli::local_time_text(c.ms, c.bias), c.text) << c.ms << " bias " << c.bias;

  // No overflow with the widest bias a zone query can give.
  std::int64_t wide_bias = 2 * static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max());
  EXPECT_FALSE(cli::local_time_text(I64_MIN, wide_bias).empty());
  EXPECT_FALSE(cli::local_time_text(I64_MAX, -wide_bias).empty());
}

TEST(CliOutput, FileList) {
  using L = std::vector<std::string>;
  struct Case {
    std::optional<std::string> stored;
    L paths;
  } cases[] = {
      {std::nullopt, {}},
      {"[]", {}},
      {"not json", {}},
      {"[1]", {}},
      {"[\"a\", 1]", {}},
      {"{\"a\": \"b\"}", {}},
      {"\"C:\\\\a\"", {}},
      {"[\"a\"] x", {}},
      {"[\"a\"][\"b\"]", {}},
      {"[\"C:\\\\a.txt\",\"C:\\\\b c.txt\"]\n", {"C:\\a.txt", "C:\\b c.txt"}},
      {" \t\r\n[\"\\u6587\\u4ef6\"] ", {"文件"}},
  };
  // value_or only labels the stored null in a failure message.
  for (const auto& c : cases) EXPECT_EQ(cli::parse_file_list(c.stored), c.paths) << c.stored.value_or("(null)");
}

// A set own variable wins verbatim, even when empty, quoted or holding an unexpanded %TEMP%.
// Otherwise the fixed folder name is joined onto the application-data value: an empty one gives
// the bare relative name, and both being unset is the error.
TEST(CliDataDir, Resolution) {
  using O = std::optional<std::string>;
  struct Case {
    O own, appdata;
    O dir;  // nullopt: the error
  } cases[] = {
      {"D:\\data", "C:\\Users\\u\\AppData\\Roaming", "D:\\data"},
      {"", "C:\\x", ""},
      {"\"q\"", std::nullopt, "\"q\""},
      {"%TEMP%", std::nullopt, "%TEMP%"},
      {std::nullopt, "", "com.ostrel.app"},
      {std::nullopt, std::nullopt, std::nullopt},
#ifdef _WIN32
      {std::nullopt, "C:\\Users\\u\\AppData\\Roaming", "C:\\Users\\u\\AppData\\Roaming\\com.ostrel.app"},
      {std::nullopt, "C:\\x\\", "C:\\x\\com.ostrel.app"},
      {std::nullopt, "C:\\x/", "C:\\x/com.ostrel.app"},
      {std::nullopt, "C:", "C:com.ostrel.app"},
      {std::nullopt, "CD:", "CD:\\com.ostrel.app"},
#else
      {std::nullopt, "/home/u/.config", "/home/u/.config/com.ostrel.app"},
      {std::nullopt, "/home/u/", "/home/u/com.ostrel.app"},
      {std::nullopt, "/", "/com.ostrel.app"},
#endif
  };
  for (const auto& c : cases) {
    auto got = cli::data_dir_from(c.own, c.appdata);
    if (c.dir) {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, *c.dir);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text, "未找到 %APPDATA% 环境变量");
    }
  }
}

// The pretty form, byte for byte, for each record and the escapes.
TEST(CliJson, PrettyForm) {
  // The pretty form indents by two spaces, keeps the fields in declaration order, writes empty
  // arrays as "[]" and ends with a newline.
  std::vector<db::ClipDto> one{{12, "text", "hello", "cmd.exe", 86400000, true}};
  EXPECT_EQ(*cli::print_json(db::to_json(one)),
            "[\n"
            "  {\n"
            "    \"id\": 12,\n"
            "    \"clip_type\": \"text\",\n"
            "    \"preview\": \"hello\",\n"
            "    \"source_app\": \"cmd.exe\",\n"
            "    \"created_at\": 86400000,\n"
            "    \"pinned\": true\n"
            "  }\n"
            "]\n");
  std::vector<db::ClipDto> two{{2, "rich", "a", "", I64_MIN, false}, {1, "text", "b", "", 0, false}};
  EXPECT_EQ(*cli::print_json(db::to_json(two)),
            "[\n  {\n    \"id\": 2,\n    \"clip_type\": \"rich\",\n    \"preview\": \"a\",\n"
            "    \"source_app\": \"\",\n    \"created_at\": -9223372036854775808,\n"
            "    \"pinned\": false\n  },\n  {\n    \"id\": 1,\n    \"clip_type\": \"text\",\n"
            "    \"preview\": \"b\",\n    \"source_app\": \"\",\n    \"created_at\": 0,\n"
            "    \"pinned\": false\n  }\n]\n");
  EXPECT_EQ(*cli::print_json(db::to_json(std::vector<db::ClipDto>{})), "[]\n");

  // top_apps pairs print as nested two-element arrays.
  db::Stats stats{3, 1, 2, {{"cmd.exe", 2}, {"unknown", 1}}, 4096, 0};
  EXPECT_EQ(*cli::print_json(db::to_json(stats)),
            "{\n"
            "  \"total\": 3,\n"
            "  \"day\": 1,\n"
            "  \"week\": 2,\n"
            "  \"top_apps\": [\n"
            "    [\n"
            "      \"cmd.exe\",\n"
            "      2\n"
            "    ],\n"
            "    [\n"
            "      \"unknown\",\n"
            "      1\n"
            "    ]\n"
            "  ],\n"
            "  \"db_bytes\": 4096,\n"
            "  \"images_bytes\": 0\n"
            "}\n");
  EXPECT_EQ(*cli::print_json(db::to_json(db::Stats{})),
            "{\n  \"total\": 0,\n  \"day\": 0,\n  \"week\": 0,\n  \"top_apps\": [],\n"
            "  \"db_bytes\": 0,\n  \"images_bytes\": 0\n}\n");

  db::ClipDetail detail;
  detail.id = 7;
  detail.clip_type = "files";
  detail.text = "tab\there\r\nesc\x1b nul" + std::string(1, '\0') + " \x7f / 汉字 \"q\" \\ \b\f\x01\x1f";
  // file_paths holds JSON text, and it is written as an escaped string, not embedded as an array.
  detail.file_paths = "[\"C:\\\\a.txt\"]";
  detail.image_path = "C:\\img\\1.png";
  detail.source_app = "explorer.exe";
  detail.source_title = "标题";
  detail.created_at = 5;
  EXPECT_EQ(*cli::print_json(db::to_json(detail)),
            "{\n"
            "  \"id\": 7,\n"
            "  \"clip_type\": \"files\",\n"
            "  \"text\": \"tab\\there\\r\\nesc\\u001b nul\\u0000 \x7f / 汉字 \\\"q\\\" \\\\ \\b\\f\\u0001\\u001f\",\n"
            "  \"html\": null,\n"
            "  \"image_path\": \"C:\\\\img\\\\1.png\",\n"
            "  \"thumb_path\": null,\n"
            "  \"file_paths\": \"[\\\"C:\\\\\\\\a.txt\\\"]\",\n"
            "  \"source_app\": \"explorer.exe\",\n"
            "  \"source_title\": \"标题\",\n"
            "  \"created_at\": 5,\n"
            "  \"pinned\": false\n"
            "}\n");
}

// The list writer is the shared pretty writer's twin; any byte of
// difference, for any text, would show here.
TEST(CliJson, ListWriterMatchesTheSharedWriter) {
  // Every ASCII byte except NUL, so each escape rule is exercised at least once.
  std::string all_bytes;
  for (int b = 1; b < 0x80; ++b) all_bytes += static_cast<char>(b);
  // The lists include ill-formed and edge-of-range UTF-8 byte sequences. Whatever the shared
  // writer does with them, list_json must match it byte for byte.
  std::vector<std::vector<db::ClipDto>> lists = {
      {},
      {{1, "text", "", "", 0, false}},
      {{I64_MIN, "te\"xt", all_bytes, "C:\\a\\b.exe", I64_MAX, true},
       {-1, "图片", std::string("nul\0in", 6) + " 汉字 \u2028 \U0001F600", "\x1b", -5, false},
       {3, "files", "bad \xff\xfe utf-8 \xe6\xb1", "\xc0\x80", 7, true},
       {4, "\xe0\x80\x80", "\xed\xa0\x80 surrogate", "\xf4\x90\x80\x80", 8, false},
       {5, "\x80", "ok \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf \xed\x9f\xbf", "\xf0\x80\x80\x80", 9, false}},
  };
  for (const auto& list : lists) EXPECT_EQ(cli::list_json(list), *cli::print_json(db::to_json(list)));
  // One detail with every optional empty and one with all of them set, so that both the null and
  // the string branches are compared.
  std::vector<db::ClipDetail> details(2);
  details[0] = {-5, "text", std::string("q\"b\\\t\x01/\x7f é图") + std::string(1, '\0'), std::nullopt, std::nullopt,
                std::nullopt, std::nullopt, "a.exe", "t", 1700000000000, false};
  details[1] = {7, "image", "[图片 1x1]", "<b>x</b>", "C:\\i.png", "C:\\i_thumb.png", "[\"a\"]",
                "", "bad \xff", -1, true};
  for (const auto& d : details) EXPECT_EQ(cli::detail_json(d), *cli::print_json(db::to_json(d)));
}

}  // namespace
