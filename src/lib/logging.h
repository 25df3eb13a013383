// The program's log: daily files "ostrel.log.YYYY-MM-DD" (UTC) in the folder
// "logs" of the data directory, written by one background thread from a
// bounded, lossy queue. Records below INFO are dropped. Until setup_logging
// has installed the pipeline, records are discarded.
#pragma once

#include <filesystem>
#include <string_view>

namespace lib {

enum class LogLevel { Error, Warn, Info, Debug, Trace };

// Targets: the module path of the code that writes the record.
inline constexpr std::string_view LOG_SHELL = "ostrel_lib";
inline constexpr std::string_view LOG_CAPTURE = "ostrel_lib::capture";
inline constexpr std::string_view LOG_WRITER = "ostrel_lib::writer";
inline constexpr std::string_view LOG_PASTE = "ostrel_lib::paste";

// Writes one record; never blocks and never fails. Any thread.
void log(LogLevel level, std::string_view target, std::string_view message);

}  // namespace lib
