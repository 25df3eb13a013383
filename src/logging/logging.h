// The program's log: daily files "ostrel.log.YYYY-MM-DD" (UTC) in the folder
// "logs" of the data directory, written by one background thread from a
// bounded, lossy queue. Records below INFO are dropped. Until setup_logging
// has installed the pipeline, records are discarded. It sits below every
// module that writes to it; only the shell's start-up installs it, so the
// console tool, which never does, writes no log.
//
// Line layout: "2026-12-14T08:03:11.402517Z  INFO ostrel_lib: message\n"
// (UTC, microseconds truncated, level right-aligned in five characters).
// In the message, U+0007, U+0008, U+000C, U+001B and U+007F are written as
// "\xNN" and U+0080..U+009F as "\u{NN}"; everything else is kept, line feeds
// included.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace logging {

enum class LogLevel { Error, Warn, Info, Debug, Trace };

// Targets: the module path of the code that writes the record.
inline constexpr std::string_view LOG_SHELL = "ostrel_lib";
inline constexpr std::string_view LOG_CAPTURE = "ostrel_lib::capture";
inline constexpr std::string_view LOG_WRITER = "ostrel_lib::writer";
inline constexpr std::string_view LOG_PASTE = "ostrel_lib::paste";

// Lines that may wait for the writer thread; further lines are dropped.
inline constexpr std::size_t LOG_QUEUE_LINES = 128000;

// Writes one record; never blocks and never fails. Any thread.
void log(LogLevel level, std::string_view target, std::string_view message);

// Installs the pipeline once, on the folder "logs" of `data_dir` (created
// when missing). Returns quietly without a pipeline when today's file cannot
// be opened; a second call, once installed, does nothing. Also takes in the
// records other libraries write through spdlog's default logger.
void setup_logging(const std::filesystem::path& data_dir);

// True once setup_logging has installed the pipeline.
bool logging_installed();

// One complete line (with its line feed) for a record at `unix_us`
// microseconds since the Unix epoch.
std::string format_log_line(LogLevel level, std::string_view target, std::string_view message,
                            std::int64_t unix_us);

// "ostrel.log.YYYY-MM-DD" for the UTC day of `unix_us`.
std::string log_file_name(std::int64_t unix_us);

// ---- For tests ----

// Calls `observer` on the emitting thread with every admitted line, whether
// or not a pipeline is installed; an empty function removes it.
void set_log_observer(std::function<void(std::string_view line)> observer);

// Replaces the clock of the timestamps and of the daily file change
// (microseconds since the Unix epoch); nullptr restores the system clock.
void set_log_clock(std::int64_t (*now_us)());

// Waits (at most `timeout_ms`) until every queued line has reached the file;
// false on timeout or without a pipeline.
bool flush_log(int timeout_ms);

}  // namespace logging
