// The command line: help and version, option scanning, command rules.
#include <limits>

#include "cli.h"
#include "util/text.h"

namespace cli {

const std::string_view USAGE_TEXT =
    "ostrel-cli — Ostrel 命令行:查询/取回/复制/导出剪贴板历史\n"
    "\n"
    "用法: ostrel-cli <命令> [参数]\n"
    "\n"
    "命令:\n"
    "  list    列出历史条目(默认 20 条,固定条目优先)\n"
    "          [--limit N] [--search 关键词] [--type text|rich|image|files] [--json]\n"
    "  get     输出条目内容          get <id> [--json] [--out FILE]\n"
    "          (图片条目必须 --out 导出 PNG;文件条目逐行输出路径)\n"
    "  copy    把条目按原格式写回系统剪贴板   copy <id>\n"
    "  export  导出全部文本条目为 txt        export [--out FILE]\n"
    "  stats   统计信息              stats [--json]\n"
    "\n"
    "其他:\n"
    "  --help / -h     显示本帮助\n"
    "  --version / -V  显示版本\n"
    "\n"
    "数据目录: %APPDATA%\\com.ostrel.app(可用环境变量 OSTREL_DATA_DIR 覆盖)。\n"
    "与 GUI 共用同一 SQLite(WAL),GUI 运行时可安全并发读取。\n"
    "退出码: 0 成功;1 运行错误(如条目不存在);2 用法错误。";

namespace {

// Every command-line rejection is built here, so all usage errors carry the same second field, 0.
util::Error usage_error(std::string text) { return util::Error{std::move(text), 0}; }

// The only values --type accepts, matched exactly and case-sensitively: "Text" is rejected.
constexpr std::string_view KINDS[] = {"text", "rich", "image", "files"};

// Everything the option scan collects.
struct Scan {
  // Every argument after the command word that is neither a known option nor an option's value,
  // kept in order.
  std::vector<std::string> positionals;
  bool json = false;
  std::uint32_t limit = 20;
  std::optional<std::string> search;
  std::optional<std::string> type;
  std::optional<std::string> out;
};

// Starts at index 1 because args[0] is the command word. A value-taking option consumes the next
// argument whatever it is, so "--search --json" searches for "--json". A repeated option simply
// overwrites, so the last one wins.
util::Result<Scan> scan_options(const std::vector<std::string>& args) {
  Scan scan;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Checked before the value is consumed, so "--out" as the final argument gives a usage error
    // instead of reading past the end.
    bool has_value = i + 1 < args.size();
    if (arg == "--json") {
      scan.json = true;
    } else if (arg == "--limit") {
      if (!has_value) return usage_error("--limit 需要一个数值");
      auto limit = parse_limit(args[++i]);
      // parse_limit already builds a usage error, so its message passes through unchanged.
      if (!limit) return std::move(limit).error();
      scan.limit = *limit;
    } else if (arg == "--search") {
      if (!has_value) return usage_error("--search 需要关键词");
      scan.search = args[++i];
    } else if (arg == "--type") {
      if (!has_value) return usage_error("--type 需要类型");
      const std::string& value = args[++i];
      bool known = false;
      for (auto kind : KINDS) known = known || value == kind;
      if (!known) return usage_error("--type 无效: " + value + "(可选 text|rich|image|files)");
      scan.type = value;
    } else if (arg == "--out") {
      if (!has_value) return usage_error("--out 需要文件路径");
      scan.out = args[++i];
    } else {
      scan.positionals.push_back(arg);
    }
  }
  return scan;
}

util::Result<std::int64_t> one_clip_id(const Scan& scan, std::string_view word) {
  // "get" alone and "get 3 4" are both rejected, before the id is parsed.
  if (scan.positionals.size() != 1)
    return usage_error(std::string(word) + " 需要恰好一个条目 id");
  auto id = parse_clip_id(scan.positionals[0]);
  // The parser's own reason is dropped and the text is reported as given; zero and negative ids
  // pass here.
  if (!id) return usage_error("id 无效: " + scan.positionals[0]);
  return *id;
}

}  // namespace

util::Result<std::uint32_t> parse_limit(std::string_view value) {
  // The shared grammar, without its minus sign: "-0" is no count either.
  auto n = value.starts_with('-') ? std::optional<std::int64_t>() : util::parse_i64(value);
  // Checked before the narrowing cast: "4294967296" is invalid, while "0" parses and then fails
  // the next test.
  if (!n || *n > std::numeric_limits<std::uint32_t>::max())
    return usage_error("--limit 无效: " + std::string(value));
  if (*n == 0) return usage_error("--limit 必须大于 0");
  return static_cast<std::uint32_t>(*n);
}

std::optional<std::int64_t> parse_clip_id(std::string_view text) { return util::parse_i64(text); }

util::Result<CommandLine> parse_command_line(const std::vector<std::string>& args) {
  CommandLine line;
  // No arguments gives NoArguments with the default ListCommand, which callers must not run.
  if (args.empty()) return line;
  const std::string& first = args[0];
  // Help and version count only as the first argument; in "list --help" the flag becomes a
  // positional that list rejects.
  if (first == "-h" || first == "--help") {
    line.request = Request::Help;
    return line;
  }
  if (first == "-V" || first == "--version") {
    line.request = Request::Version;
    return line;
  }

  // The options are scanned before the command word is looked at, so a bad
  // option wins over an unknown command.
  auto scanned = scan_options(args);
  if (!scanned) return std::move(scanned).error();
  Scan& scan = *scanned;

  line.request = Request::Run;
  if (first == "list") {
    if (!scan.positionals.empty()) {
      std::string joined;
      for (std::size_t i = 0; i < scan.positionals.size(); ++i)
        joined += (i ? " " : "") + scan.positionals[i];
      return usage_error("list 不接受位置参数: " + joined);
    }
    // Options a command has no use for are ignored without error: "copy 5 --json" is accepted, and
    // so are export and stats with stray positionals.
    line.command = ListCommand{scan.limit, std::move(scan.search), std::move(scan.type), scan.json};
  } else if (first == "get") {
    auto id = one_clip_id(scan, "get");
    if (!id) return std::move(id).error();
    line.command = GetCommand{*id, scan.json, std::move(scan.out)};
  } else if (first == "copy") {
    auto id = one_clip_id(scan, "copy");
    if (!id) return std::move(id).error();
    line.command = CopyCommand{*id};
  } else if (first == "export") {
    // The fallback when no --out is given repeats ExportCommand's own default.
    line.command = ExportCommand{scan.out ? std::move(*scan.out) : std::string("ostrel_export.txt")};
  } else if (first == "stats") {
    line.command = StatsCommand{scan.json};
  } else {
    // Reached only after every option was valid, so "foo --limit x" reports the limit, not the
    // command.
    return usage_error("未知命令: " + first);
  }
  return line;
}

}  // namespace cli
