// The data directory, the store opening and the five commands.
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include "cli.h"
#include "paste.h"
#include "util/fs.h"
#include "util/text.h"

namespace cli {

namespace {

util::Error error_text(std::string text) { return util::Error{std::move(text), 0}; }

#ifdef _WIN32

std::wstring wide(const std::string& utf8) {
  std::u16string u = util::utf8_to_utf16(utf8);
  return std::wstring(u.begin(), u.end());
}

bool path_exists(const std::string& path) {
  return GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool is_directory(const std::string& path) {
  DWORD attrs = GetFileAttributesW(wide(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// 0 on success, else the system error code.
int make_directory(const std::string& path) {
  if (CreateDirectoryW(wide(path).c_str(), nullptr)) return 0;
  return static_cast<int>(GetLastError());
}

#else

bool path_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int make_directory(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  return errno;
}

#endif

// The file system's copy of an image file: the bytes unchanged, an existing
// target replaced as util::write_file_replace does.
util::Status copy_file_bytes(const std::string& from, const std::string& to) {
  const std::filesystem::path source = util::path_from_utf8(from);
  const std::filesystem::path target = util::path_from_utf8(to);
  // The target is the source itself: it holds exactly the bytes asked for
  // already, and is left as it is rather than rewritten.
  if (util::same_file_target(source, target)) return util::ok_status();
  auto bytes = util::read_file(source);
  if (!bytes) return std::move(bytes).error();
  return util::write_file_replace(target, *bytes);
}

}  // namespace

// ---- Data directory and store -----------------------------------------------

std::string join_app_folder(std::string_view base) {
  constexpr std::string_view FOLDER = "com.ostrel.app";
  std::string out(base);
  bool separator_needed = !base.empty();
#ifdef _WIN32
  if (!base.empty() && (base.back() == '\\' || base.back() == '/')) separator_needed = false;
  if (base.size() == 2 && base[1] == ':' && util::ascii_lower(base[0]) >= 'a' &&
      util::ascii_lower(base[0]) <= 'z')
    separator_needed = false;
  if (separator_needed) out += '\\';
#else
  if (!base.empty() && base.back() == '/') separator_needed = false;
  if (separator_needed) out += '/';
#endif
  out += FOLDER;
  return out;
}

util::Result<std::string> data_dir_from(const std::optional<std::string>& ostrel_data_dir,
                                        const std::optional<std::string>& appdata) {
  if (ostrel_data_dir) return *ostrel_data_dir;
  if (appdata) return join_app_folder(*appdata);
  return error_text("未找到 %APPDATA% 环境变量");
}

std::optional<std::string> env_text(const char* name) {
#ifdef _WIN32
  // Read from the block itself: GetEnvironmentVariableW cannot tell an empty
  // value from a missing one everywhere (Wine reports both as not found).
  std::u16string wanted = util::utf8_to_utf16(name);
  std::optional<std::u16string> found;
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* p = block; p && *p; p += wcslen(p) + 1) {
    std::u16string_view entry(reinterpret_cast<const char16_t*>(p), wcslen(p));
    // Names are compared without regard to case; "=C:=C:\\" entries have
    // an empty name and match nothing.
    std::size_t eq = entry.find(u'=', 1);
    if (eq == std::u16string_view::npos) continue;
    if (util::ascii_iequal(entry.substr(0, eq), wanted)) {
      found = std::u16string(entry.substr(eq + 1));
      break;
    }
  }
  if (block) FreeEnvironmentStringsW(block);
  if (!found) return std::nullopt;
  const std::u16string& u = *found;
  for (std::size_t i = 0; i < u.size(); ++i) {
    char16_t c = u[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      return std::nullopt;  // an unpaired surrogate counts as unset
    }
  }
  return util::utf16_to_utf8(u);
#else
  // A POSIX path is any bytes but NUL: a value that is not UTF-8 is a legal
  // folder name and is used as it is.
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
#endif
}

util::Result<std::string> data_dir() {
  // APPDATA is read only when OSTREL_DATA_DIR is not usable.
  auto own = env_text("OSTREL_DATA_DIR");
  if (own) return *own;
  return data_dir_from(std::nullopt, env_text("APPDATA"));
}

util::Status create_dir_all(const std::string& dir) {
  if (dir.empty() || path_exists(dir)) return util::ok_status();
  std::filesystem::path full = util::path_from_utf8(dir);
  std::filesystem::path prefix;
  for (const auto& part : full) {
    prefix /= part;
    if (part.empty() || !prefix.has_relative_path()) continue;  // roots need nothing
    std::string current = util::path_to_utf8(prefix);
    if (path_exists(current)) continue;
    int code = make_directory(current);
    // Another process may have made it meanwhile; that counts as made.
    if (code != 0 && !is_directory(current)) return util::os_error(code);
  }
  return util::ok_status();
}

util::Result<db::Connection> open_db() {
  auto dir = data_dir();
  if (!dir) return std::move(dir).error();
  // Before anything is made, read or written there: a folder that another
  // user made or can swap hands them the history.
  const std::filesystem::path folder = util::path_from_utf8(*dir);
  if (auto unsafe = util::check_data_folder(folder); !unsafe) return error_text("数据目录不安全: " + unsafe.error().text);
  if (!path_exists(*dir)) {
    auto made = create_dir_all(*dir);
    if (!made) return error_text("创建数据目录失败: " + made.error().text);
  }
  if (auto open = util::make_folder_private(folder); !open) return error_text("数据目录不安全: " + open.error().text);
  // Every command only reads: a store on read-only media, or in a folder
  // that cannot be written, is read as it is.
  auto conn = db::open_for_reading(util::path_from_utf8(*dir));
  if (!conn) return error_text("打开数据库失败: " + conn.error().text);
  return std::move(conn).value();
}

// ---- Commands ----------------------------------------------------------------

util::Result<std::string> run_list(const ListCommand& cmd) {
  auto conn = open_db();
  if (!conn) return std::move(conn).error();
  auto clips = cmd.search ? db::search_clips(*conn, *cmd.search, cmd.type, cmd.limit)
                          : db::fetch_clips(*conn, cmd.limit);
  if (!clips) return error_text("查询失败: " + clips.error().text);
  std::vector<db::ClipDto> list = std::move(clips).value();
  if (cmd.type && !cmd.search) {
    std::erase_if(list, [&](const db::ClipDto& c) { return c.clip_type != *cmd.type; });
  }
  if (cmd.json) return list_json(list);
  if (list.empty()) return std::string("(无条目)\n");
  std::string out;
  const bool terminal = is_terminal(1);
  for (const auto& clip : list) out += format_row(clip, format_local_time(clip.created_at), terminal);
  return out;
}

util::Result<db::ClipDetail> fetch_detail(const db::Connection& conn, std::int64_t id) {
  auto found = db::fetch_clip_detail(conn, id);
  if (!found) return error_text("查询失败: " + found.error().text);
  if (!found->has_value()) return error_text("条目不存在: #" + std::to_string(id));
  return std::move(**found);
}

util::Result<std::string> run_get(const GetCommand& cmd) {
  auto conn = open_db();
  if (!conn) return std::move(conn).error();
  auto detail = fetch_detail(*conn, cmd.id);
  if (!detail) return std::move(detail).error();
  db::ClipDetail& clip = *detail;
  if (cmd.json) return detail_json(clip);

  if (clip.clip_type == "image") {
    if (!cmd.out) return error_text("图片条目必须用 --out FILE 导出 PNG(或加 --json 查看元数据)");
    const std::optional<std::string>& source = clip.image_path ? clip.image_path : clip.thumb_path;
    if (!source) return error_text("图片文件不存在");
    if (auto refused = db::refuse_store_file(*conn, util::path_from_utf8(*cmd.out)); !refused)
      return error_text("导出失败: " + refused.error().text);
    auto copied = copy_file_bytes(*source, *cmd.out);
    if (!copied) return error_text("导出失败: " + copied.error().text);
    return "已导出 " + *source + " -> " + *cmd.out + "\n";
  }
  if (clip.clip_type == "files") {
    std::vector<std::string> paths = parse_file_list(clip.file_paths);
    if (paths.empty()) return error_text("文件列表为空");
    std::string out;
    for (const auto& path : paths) out += path + "\n";
    return out;
  }
  // In place: a text of hundreds of megabytes is not copied for its line end.
  std::string out = std::move(clip.text);
  out += '\n';
  return out;
}

util::Result<std::string> run_copy(const CopyCommand& cmd) {
  auto conn = open_db();
  if (!conn) return std::move(conn).error();
  auto detail = fetch_detail(*conn, cmd.id);
  if (!detail) return std::move(detail).error();
  auto copied = paste::copy_detail_to_clipboard(*detail);
  if (!copied) return std::move(copied).error();
  return "已复制 #" + std::to_string(cmd.id) + "(" + detail->clip_type + ")到剪贴板\n";
}

util::Result<std::string> run_export(const ExportCommand& cmd) {
  auto conn = open_db();
  if (!conn) return std::move(conn).error();
  auto count = db::export_all_texts(*conn, util::path_from_utf8(cmd.out));
  if (!count) return std::move(count).error();
  return "已导出 " + std::to_string(*count) + " 条 -> " + cmd.out + "\n";
}

util::Result<std::string> run_stats(const StatsCommand& cmd) {
  auto conn = open_db();
  if (!conn) return std::move(conn).error();
  // The measured folder is resolved again, exactly as open_db resolved it.
  auto dir = data_dir();
  if (!dir) return std::move(dir).error();
  auto stats = db::get_stats(*conn, util::path_from_utf8(*dir));
  if (!stats) return error_text("统计失败: " + stats.error().text);
  if (cmd.json) return print_json(db::to_json(*stats));
  std::string top;
  for (const auto& [app, count] : stats->top_apps) {
    if (!top.empty()) top += ", ";
    top += app + "(" + std::to_string(count) + ")";
  }
  return "总数: " + std::to_string(stats->total) + "(24h: " + std::to_string(stats->day) +
         ",7d: " + std::to_string(stats->week) + ")\n" + "来源 Top5: " + top + "\n" +
         "数据库: " + std::to_string(stats->db_bytes / 1024) + " KB,图片: " +
         std::to_string(stats->images_bytes / 1024) + " KB\n";
}

util::Result<std::string> run_command(const CliCommand& cmd) {
  return std::visit(
      [](const auto& c) -> util::Result<std::string> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, ListCommand>) return run_list(c);
        if constexpr (std::is_same_v<T, GetCommand>) return run_get(c);
        if constexpr (std::is_same_v<T, CopyCommand>) return run_copy(c);
        if constexpr (std::is_same_v<T, ExportCommand>) return run_export(c);
        if constexpr (std::is_same_v<T, StatsCommand>) return run_stats(c);
      },
      cmd);
}

// ---- The program -------------------------------------------------------------

Outcome run_program(const std::vector<std::string>& args) {
  auto line = parse_command_line(args);
  if (!line) return Outcome{"", "错误: " + line.error().text + "\n", 2};
  switch (line->request) {
    case Request::NoArguments:
      return Outcome{"", std::string(USAGE_TEXT) + "\n", 2};
    case Request::Help:
      return Outcome{std::string(USAGE_TEXT) + "\n", "", 0};
    case Request::Version:
      return Outcome{"ostrel-cli " + std::string(VERSION) + "\n", "", 0};
    case Request::Run:
      break;
  }
  auto result = run_command(line->command);
  if (!result) return Outcome{"", "错误: " + result.error().text + "\n", 1};
  return Outcome{std::move(result).value(), "", 0};
}

}  // namespace cli
