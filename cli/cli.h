// ostrel-cli: the console tool over the clip store.
//
// A run reads its arguments into one CliCommand (or a usage error, exit code
// 2), runs that one command against the store of the data directory, and
// ends with exit code 0, or 1 with "错误: {}" on standard error. Each command
// builds its whole standard output in memory and hands it back only once
// every step has succeeded, so a failed run never leaves partial output.
//
// Everything here but the console and process functions at the end is
// portable and free of I/O to the streams, so tests call it directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db.h"
#include "util/result.h"

namespace cli {

// ---- Command line ------------------------------------------------------------

inline constexpr std::string_view VERSION = "0.2.0";

// The usage text, its lines joined by LF, without a final LF.
extern const std::string_view USAGE_TEXT;

// "list": at most `limit` clips, optionally searched and of one kind.
struct ListCommand {
  std::uint32_t limit = 20;
  std::optional<std::string> search;
  std::optional<std::string> type;
  bool json = false;
};

// "get": one clip's text, file paths, image file copy or JSON detail.
struct GetCommand {
  std::int64_t id = 0;
  bool json = false;
  std::optional<std::string> out;
};

// "copy": one clip back on the system clipboard.
struct CopyCommand {
  std::int64_t id = 0;
};

// "export": the text of every clip into the file at `out`.
struct ExportCommand {
  std::string out = "ostrel_export.txt";
};

// "stats": counts, top source programs and disk use.
struct StatsCommand {
  bool json = false;
};

using CliCommand = std::variant<ListCommand, GetCommand, CopyCommand, ExportCommand, StatsCommand>;

// What a command line asks for. `command` is meaningful for Run only.
enum class Request { NoArguments, Help, Version, Run };
struct CommandLine {
  Request request = Request::NoArguments;
  CliCommand command;
};

// Reads the arguments after the program name. A rejected command line gives
// its usage-error message (without the "错误: " prefix); only the first
// error is reported. Touches nothing outside its arguments.
util::Result<CommandLine> parse_command_line(const std::vector<std::string>& args);

// "--limit" grammar: util::parse_i64 without the minus sign, 1 to 4294967295.
// Errors: "--limit 无效: {value}" or "--limit 必须大于 0".
util::Result<std::uint32_t> parse_limit(std::string_view value);

// Clip id grammar: util::parse_i64's; nullopt otherwise.
std::optional<std::int64_t> parse_clip_id(std::string_view text);

// ---- Output forms ------------------------------------------------------------

// The preview column of a list row: white-space runs (Unicode White_Space)
// collapsed to one blank, ends trimmed, cut to 80 code points plus "…".
std::string row_preview(std::string_view preview);

// `text` with every character that a terminal would act on instead of
// showing made inert and visible: the C0 controls and DEL as their Control
// Pictures (U+001B as "␛", U+007F as "␡"), the C1 controls and the bidi
// embeddings, overrides and isolates (U+202A-U+202E, U+2066-U+2069) as
// "<U+XXXX>". Tab is kept. Ill-formed UTF-8 bytes are copied unchanged.
std::string inert_controls(std::string_view text);

// One list row "[id] {*| }{kind:<5} {time}  {preview}\n". For a terminal,
// the preview column passes through inert_controls after its cut, so that a
// copied escape sequence can neither restyle the terminal nor reorder the
// row.
std::string format_row(const db::ClipDto& clip, std::string_view time, bool terminal = false);

// Total bias in minutes (UTC = local + bias) from a time-zone query's result
// code (1 standard, 2 daylight, anything else neither) and its three members.
std::int64_t total_bias(std::uint32_t query_result, std::int32_t bias, std::int32_t standard_bias,
                        std::int32_t daylight_bias);

// "YYYY-MM-DD hh:mm" of `created_at` (ms since the epoch) shifted by
// `total_bias_minutes`, proleptic Gregorian; never fails or overflows.
std::string local_time_text(std::int64_t created_at, std::int64_t total_bias_minutes);

// The platform's offset from UTC in effect now, as a total bias in minutes:
// GetTimeZoneInformation on Windows, the C library's zone (TZ) elsewhere.
// Queried afresh on every call.
std::int64_t current_total_bias();

// local_time_text with the offset in effect now.
std::string format_local_time(std::int64_t created_at);

// The pretty JSON form of a record or list followed by one LF, or the JSON
// writer's own description of its failure.
util::Result<std::string> print_json(const nlohmann::ordered_json& value);

// The pretty JSON form of a clip list followed by one LF, byte for byte what
// print_json gives for db::to_json(clips), written straight from the records:
// a long listing spends most of its time here.
std::string list_json(const std::vector<db::ClipDto>& clips);

// The pretty JSON form of one clip followed by one LF, byte for byte what
// print_json gives for db::to_json(clip), written straight from the record:
// its text may run to hundreds of megabytes.
std::string detail_json(const db::ClipDetail& clip);

// Appends `text` as a JSON string: quotation mark, backslash and control
// bytes escaped, everything else (solidus, 0x7F, UTF-8) copied.
void append_json_string(std::string& out, std::string_view text);

// The paths of a stored file list: one JSON array of strings, white space
// allowed only around it. Anything else, and an empty array, gives none.
std::vector<std::string> parse_file_list(const std::optional<std::string>& file_paths);

// ---- Data directory and store -----------------------------------------------

// The data directory from the two environment values, each nullopt when unset
// or not well-formed text: OSTREL_DATA_DIR unchanged, else APPDATA joined with
// "com.ostrel.app", else "未找到 %APPDATA% 环境变量".
util::Result<std::string> data_dir_from(const std::optional<std::string>& ostrel_data_dir,
                                        const std::optional<std::string>& appdata);

// `base` joined with "com.ostrel.app" by the platform's rule: no separator
// after an empty base or one ending in a separator (or, on Windows, after a
// bare drive "X:").
std::string join_app_folder(std::string_view base);

// An environment variable as text: on Windows as UTF-8, nullopt when unset
// or holding an unpaired surrogate; elsewhere its bytes as they are (a path
// need not be UTF-8), nullopt when unset.
std::optional<std::string> env_text(const char* name);

// data_dir_from over the process environment. Touches nothing on disk.
util::Result<std::string> data_dir();

// Creates `dir` with every missing parent. A folder that exists (or appears
// meanwhile) counts as created; the empty path needs nothing. Error: the
// system's "{} (os error {})".
util::Status create_dir_all(const std::string& dir);

// Resolves the data directory, refuses one that another user made, planted
// something in or can swap (util::check_data_folder, before anything is
// made), creates it when missing, makes it its user's alone and opens the
// store for reading (db::open_for_reading: read-only when the store or its
// folder cannot be written). Errors: data_dir's text, "数据目录不安全: {}",
// "创建数据目录失败: {}", "打开数据库失败: {}".
util::Result<db::Connection> open_db();

// ---- Commands ----------------------------------------------------------------
// Each opens the store with open_db first, closes it before returning, and
// returns its whole standard output or one error text.

util::Result<std::string> run_list(const ListCommand& cmd);
util::Result<std::string> run_get(const GetCommand& cmd);
util::Result<std::string> run_copy(const CopyCommand& cmd);
util::Result<std::string> run_export(const ExportCommand& cmd);
util::Result<std::string> run_stats(const StatsCommand& cmd);

// The clip with `id`, or "查询失败: {}" / "条目不存在: #{id}".
util::Result<db::ClipDetail> fetch_detail(const db::Connection& conn, std::int64_t id);

// Runs whichever command `cmd` holds.
util::Result<std::string> run_command(const CliCommand& cmd);

// ---- The program -------------------------------------------------------------

// Everything a run writes, and its exit code.
struct Outcome {
  std::string out;
  std::string err;
  int code = 0;
};

// The whole program on the arguments after the program name, without the
// streams: usage, version, usage errors (2), the command (0) or its error (1).
Outcome run_program(const std::vector<std::string>& args);

// The process arguments after the program name, as UTF-8 (on Windows from
// the UTF-16 command line; an unpaired surrogate becomes U+FFFD).
std::vector<std::string> process_arguments(int argc, char** argv);

// Makes the process fit for console output: on POSIX a closed pipe ends the
// writes quietly instead of killing the process.
void prepare_streams();

// Whether standard output (fd 1) or standard error (fd 2) is a terminal:
// a console on Windows, a tty elsewhere.
bool is_terminal(int fd);

// Writes UTF-8 text to standard output (fd 1) or standard error (fd 2): as
// Unicode text to a console, as the bytes unchanged when redirected. A failed
// write is dropped; nothing is retried or reported.
void write_stream(int fd, std::string_view text);

}  // namespace cli
