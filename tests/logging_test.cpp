// The log: line layout and escapes, file names by UTC day, and the installed
// pipeline (filter, daily change at UTC midnight, appending, no folder).
#include "logging/logging.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <spdlog/spdlog.h>

#include "test_support.h"

namespace {

// 2026-12-14T08:03:11.402517Z in microseconds.
constexpr std::int64_t T0 = 1'797'235'391'402'517;

TEST(Logging, LineLayout) {
  struct Case {
    logging::LogLevel level;
    std::string target, message;
    std::int64_t at;
    std::string line;
  } cases[] = {
      {logging::LogLevel::Info, "ostrel_lib", "database ready at C:\\Users\\a", T0,
       "2026-12-14T08:03:11.402517Z  INFO ostrel_lib: database ready at C:\\Users\\a\n"},
      {logging::LogLevel::Warn, "ostrel_lib::capture", "w", T0,
       "2026-12-14T08:03:11.402517Z  WARN ostrel_lib::capture: w\n"},
      {logging::LogLevel::Error, "ostrel_lib::writer", "e", T0,
       "2026-12-14T08:03:11.402517Z ERROR ostrel_lib::writer: e\n"},
      {logging::LogLevel::Debug, "t", "d", T0, "2026-12-14T08:03:11.402517Z DEBUG t: d\n"},
      {logging::LogLevel::Trace, "t", "r", T0, "2026-12-14T08:03:11.402517Z TRACE t: r\n"},
      {logging::LogLevel::Info, "t", "epoch", 0, "1970-01-01T00:00:00.000000Z  INFO t: epoch\n"},
      {logging::LogLevel::Info, "t", "leap", 1'709'164'799'999'999,
       "2024-02-28T23:59:59.999999Z  INFO t: leap\n"},
      {logging::LogLevel::Info, "t", "leap day", 1'709'164'800'000'000,
       "2024-02-29T00:00:00.000000Z  INFO t: leap day\n"},
      {logging::LogLevel::Info, "t", "before 1970", -1,
       "1969-12-31T23:59:59.999999Z  INFO t: before 1970\n"},
      // Escapes: BEL, BS, FF, ESC, DEL as \xNN; C1 controls as \u{NN};
      // tab, CR, LF and everything else unchanged.
      {logging::LogLevel::Info, "t", "a\x07" "b\x08" "c\x0c" "d\x1b[31me\x7f", 0,
       "1970-01-01T00:00:00.000000Z  INFO t: a\\x07b\\x08c\\x0cd\\x1b[31me\\x7f\n"},
      {logging::LogLevel::Info, "t", "\xC2\x80|\xC2\x85|\xC2\x9F|\xC2\xA0|\xE5\x89\xAA", 0,
       "1970-01-01T00:00:00.000000Z  INFO t: \\u{80}|\\u{85}|\\u{9f}|\xC2\xA0|\xE5\x89\xAA\n"},
      {logging::LogLevel::Info, "t", "tab\tcr\rlf\nnext", 0,
       "1970-01-01T00:00:00.000000Z  INFO t: tab\tcr\rlf\nnext\n"},
      {logging::LogLevel::Info, "t", std::string("nul\0x", 5), 0,
       std::string("1970-01-01T00:00:00.000000Z  INFO t: nul\0x\n", 43)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logging::format_log_line(c.level, c.target, c.message, c.at), c.line);
  }
}

TEST(Logging, FileNames) {
  struct Case {
    std::int64_t at;
    const char* name;
  } cases[] = {
      {T0, "ostrel.log.2026-12-14"},
      {0, "ostrel.log.1970-01-01"},
      {1'709'164'800'000'000, "ostrel.log.2024-02-29"},
      {1'767'225'599'999'999, "ostrel.log.2025-12-31"},
      {1'767'225'600'000'000, "ostrel.log.2026-01-01"},
  };
  for (const auto& c : cases) EXPECT_EQ(logging::log_file_name(c.at), c.name);
}

std::atomic<std::int64_t> FAKE_NOW{T0};
std::int64_t fake_now() { return FAKE_NOW.load(); }

// The pipeline installs once per process, so its behaviours are one story.
TEST(Logging, Pipeline) {
  logging::set_log_clock(fake_now);
  // Before setup, records are discarded (and nothing fails).
  logging::log(logging::LogLevel::Error, logging::LOG_SHELL, "nobody hears this");
  EXPECT_FALSE(logging::logging_installed());

  // A file named "logs" where the folder should be: no pipeline.
  testsupport::TempDir blocked;
  ASSERT_TRUE(testsupport::write_file(blocked.path() / "logs", "not a folder"));
  logging::setup_logging(blocked.path());
  EXPECT_FALSE(logging::logging_installed());

  // A second start on one day appends to the file of the first.
  testsupport::TempDir data;
  std::filesystem::create_directories(data.path() / "logs");
  const auto today = data.path() / "logs" / "ostrel.log.2026-12-14";
  ASSERT_TRUE(testsupport::write_file(today, "earlier run\n"));

  logging::setup_logging(data.path());
  ASSERT_TRUE(logging::logging_installed());
  logging::setup_logging(blocked.path());  // a second call changes nothing

  logging::log(logging::LogLevel::Info, logging::LOG_SHELL, "database ready at X");
  logging::log(logging::LogLevel::Debug, logging::LOG_CAPTURE, "debug is filtered");
  logging::log(logging::LogLevel::Trace, logging::LOG_CAPTURE, "trace is filtered");
  logging::log(logging::LogLevel::Warn, logging::LOG_CAPTURE, "two\nlines");
  // Just before and just after midnight UTC.
  FAKE_NOW = 1'797'292'799'999'999;  // 2026-12-14T23:59:59.999999Z
  logging::log(logging::LogLevel::Error, logging::LOG_WRITER, "last of the day");
  FAKE_NOW = 1'797'292'800'000'000;
  logging::log(logging::LogLevel::Info, logging::LOG_PASTE, "first of the next day");
  ASSERT_TRUE(logging::flush_log(10000));

  EXPECT_EQ(testsupport::read_file(today),
            "earlier run\n"
            "2026-12-14T08:03:11.402517Z  INFO ostrel_lib: database ready at X\n"
            "2026-12-14T08:03:11.402517Z  WARN ostrel_lib::capture: two\nlines\n"
            "2026-12-14T23:59:59.999999Z ERROR ostrel_lib::writer: last of the day\n");
  EXPECT_EQ(testsupport::read_file(data.path() / "logs" / "ostrel.log.2026-12-15"),
            "2026-12-15T00:00:00.000000Z  INFO ostrel_lib::paste: first of the next day\n");

  // The queue is bounded and lossy: a flood never blocks the caller, and
  // every line that got in is whole.
  for (int i = 0; i < 300000; ++i)
    logging::log(logging::LogLevel::Info, logging::LOG_SHELL, "flood");
  ASSERT_TRUE(logging::flush_log(60000));
  const std::string next_day = testsupport::read_file(data.path() / "logs" / "ostrel.log.2026-12-15");
  std::size_t lines = 0;
  for (char c : next_day) lines += c == '\n';
  EXPECT_GT(lines, 1u);
  EXPECT_LE(lines, 300001u);
  EXPECT_EQ(next_day.back(), '\n');

  // Records other libraries write through spdlog's default logger pass the
  // same filter and take the same layout under their own target. They carry
  // the system clock's time, so they land in the file of the real day (or
  // stay in the open one when that day lies before it).
  spdlog::info("from a library {}", 42);
  spdlog::debug("library debug is filtered");
  ASSERT_TRUE(logging::flush_log(10000));
  spdlog::default_logger()->flush();
  std::string all;
  for (const auto& entry : std::filesystem::directory_iterator(data.path() / "logs")) {
    all += testsupport::read_file(entry.path());
  }
  for (int i = 0; i < 1000 && all.find("from a library") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    all.clear();
    for (const auto& entry : std::filesystem::directory_iterator(data.path() / "logs")) {
      all += testsupport::read_file(entry.path());
    }
  }
  EXPECT_NE(all.find("Z  INFO ostrel: from a library 42\n"), std::string::npos);
  EXPECT_EQ(all.find("library debug"), std::string::npos);
  logging::set_log_clock(nullptr);
}

}  // namespace
