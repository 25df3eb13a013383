/*
 * Answers the pages' named invocations from a fixed table of 26 commands, each pairing up to two
 * argument declarations with a function that calls the matching handler of commands.h and writes
 * its value as compact JSON. dispatch_invoke looks the name up in the table, has extract_args turn
 * the invocation's JSON object into ArgValues in declaration order (convert and as_i64 decide what
 * each kind accepts), then runs the entry and resolves the invocation with the JSON text or
 * rejects it with the error text. command_args and extract_args expose the same table and
 * extraction to callers outside the dispatch.
 */
#include "commands/dispatch.h"

#include <array>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command_args.h"
#include "commands/commands.h"
#include "db.h"
#include "lib/shell.h"

namespace commands {
namespace {

using framework::AppHandle;
using Args = std::vector<ArgValue>;
// The compact JSON of a handler's value, or its error.
using Answer = util::Result<std::string>;

// ---- Argument extraction ----

// The JSON reader keeps non-negative integers as unsigned and negative ones
// as signed; a number with a fraction or an exponent, or one beyond 64 bits,
// is floating point. Values built in code may hold either integer type.
std::optional<std::int64_t> as_i64(const nlohmann::json& v) {
  // Non-negative integers arrive unsigned, so they are checked against the signed maximum:
  // 9223372036854775807 passes, 9223372036854775808 is refused instead of wrapping to a negative
  // id.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    constexpr auto MAX = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (u > MAX) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  // Reached by negative integers only, since unsigned ones returned above; floating-point numbers,
  // strings, booleans, null and containers all fall to nullopt.
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

// A nullopt here is a refused value; extract_args turns it into the invalid-argument error naming
// the key and arg_expectation's text.
std::optional<ArgValue> convert(const nlohmann::json& v, ArgKind kind) {
  switch (kind) {
    case ArgKind::Text:
      if (v.is_string()) return ArgValue(v.get_ref<const std::string&>());
      return std::nullopt;
    case ArgKind::Integer:
      if (auto i = as_i64(v)) return ArgValue(*i);
      return std::nullopt;
    case ArgKind::OptionalU32: {
      // A present null means no limit; an absent key never reaches convert, extract_args fills it
      // in.
      if (v.is_null()) return ArgValue(std::optional<std::uint32_t>());
      auto i = as_i64(v);
      // The range is checked on the signed value before narrowing, so -1 and 4294967296 are
      // refused rather than cast to 4294967295 or 0.
      if (!i || *i < 0 || *i > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
      return ArgValue(std::optional<std::uint32_t>(static_cast<std::uint32_t>(*i)));
    }
    case ArgKind::Boolean:
      if (v.is_boolean()) return ArgValue(v.get<bool>());
      return std::nullopt;
    case ArgKind::IntegerList: {
      if (!v.is_array()) return std::nullopt;
      std::vector<std::int64_t> list;
      // One element that is not an integer refuses the whole list, e.g. [1, "2"] or [1, 2.5]; an
      // empty array gives an empty list.
      list.reserve(v.size());
      for (const auto& element : v) {
        auto i = as_i64(element);
        if (!i) return std::nullopt;
        list.push_back(*i);
      }
      return ArgValue(std::move(list));
    }
  }
  // Only an ArgKind value outside the enumerators gets here; it is refused like a bad value.
  return std::nullopt;
}

// ---- Answers ----
// Every value is written once as compact JSON with the store's escapes.

std::string write(const nlohmann::ordered_json& value) { return db::compact_json(value); }
// Handlers with no value answer JSON null.
std::string write(util::Unit) { return "null"; }
std::string write(bool value) { return value ? "true" : "false"; }
std::string write(std::int64_t value) { return std::to_string(value); }
std::string write(std::uint64_t value) { return std::to_string(value); }
// Strings go through ordered_json so their escapes are the store's, as for every other answer.
std::string write(const std::string& value) { return write(nlohmann::ordered_json(value)); }
// An absent value is written as null.
std::string write(const std::optional<std::int64_t>& value) {
  return value ? write(*value) : "null";
}
std::string write(const std::optional<std::string>& value) {
  return value ? write(*value) : "null";
}
std::string write(const std::optional<db::ClipDetail>& value) {
  return value ? db::to_compact_json(*value) : "null";
}
std::string write(const std::vector<db::ClipDto>& value) { return db::to_compact_json(value); }
std::string write(const std::vector<db::Group>& value) { return db::to_compact_json(value); }
std::string write(const db::GroupMap& value) { return db::to_compact_json(value); }
std::string write(const db::Stats& value) { return db::to_compact_json(value); }
// std::map iterates keys in sorted order and ordered_json keeps insertion order, so the object's
// keys come out sorted.
std::string write(const commands::SettingsMap& value) {
  auto object = nlohmann::ordered_json::object();
  for (const auto& [key, text] : value) object.emplace(key, text);
  return write(object);
}

// A handler's error passes through with its text unchanged; only a value is written.
template <typename T>
Answer answer(util::Result<T> result) {
  if (!result) return std::move(result).error();
  return write(result.value());
}

// ---- The catalogue ----

const std::string& text(const ArgValue& v) { return std::get<std::string>(v); }
std::int64_t integer(const ArgValue& v) { return std::get<std::int64_t>(v); }
std::optional<std::uint32_t> optional_u32(const ArgValue& v) {
  return std::get<std::optional<std::uint32_t>>(v);
}
bool boolean(const ArgValue& v) { return std::get<bool>(v); }
const std::vector<std::int64_t>& integers(const ArgValue& v) {
  return std::get<std::vector<std::int64_t>>(v);
}

// Declarations shared by several commands, so the same key is spelled once.
constexpr ArgDecl ID{"id", ArgKind::Integer};
constexpr ArgDecl NAME{"name", ArgKind::Text};
constexpr ArgDecl KEY{"key", ArgKind::Text};
constexpr ArgDecl ENABLED{"enabled", ArgKind::Boolean};

// decls has room for two arguments; arity says how many of them are live, and the unused slots are
// never read. A command with three arguments needs a larger array.
struct Command {
  std::string_view name;
  std::array<ArgDecl, 2> decls;
  std::size_t arity;
  Answer (*run)(AppHandle app, const Args& a);
};

// The keys here are the JSON names the pages send, in the order each run function reads them from
// Args.
const Command COMMANDS[] = {
    {"set_lang", {ArgDecl{"lang", ArgKind::Text}}, 1,
     [](AppHandle app, const Args& a) { return answer(commands::set_lang(app, text(a[0]))); }},

    {"get_clips", {ArgDecl{"limit", ArgKind::OptionalU32}}, 1,
     [](AppHandle app, const Args& a) {
       // An absent or null limit stays nullopt here; get_clips then uses DEFAULT_CLIP_LIMIT (50).
       return answer(commands::get_clips(app, optional_u32(a[0])));
     }},
    {"get_stats", {}, 0,
     [](AppHandle app, const Args&) { return answer(commands::get_stats(app)); }},

    {"toggle_pin", {ID, ArgDecl{"pinned", ArgKind::Boolean}}, 2,
     [](AppHandle app, const Args& a) {
       return answer(commands::toggle_pin(app, integer(a[0]), boolean(a[1])));
     }},
    {"paste_clip", {ID, ArgDecl{"mode", ArgKind::Text}}, 2,
     [](AppHandle app, const Args& a) {
       return answer(commands::paste_clip(app, integer(a[0]), text(a[1])));
     }},
    {"set_hotkey", {KEY, ArgDecl{"hotkey", ArgKind::Text}}, 2,
     [](AppHandle app, const Args& a) {
       return answer(commands::set_hotkey(app, text(a[0]), text(a[1])));
     }},

    {"delete_clip", {ID}, 1,
     [](AppHandle app, const Args& a) {
       return answer(commands::delete_clip(app, integer(a[0])));
     }},
    {"get_setting", {KEY}, 1,
     [](AppHandle app, const Args& a) -> Answer {
       // get_setting gives no error, only nullopt, so it is written directly: any failure answers
       // null.
       return write(commands::get_setting(app, text(a[0])));
     }},
    {"set_setting", {KEY, ArgDecl{"value", ArgKind::Text}}, 2,
     [](AppHandle app, const Args& a) {
       return answer(commands::set_setting(app, text(a[0]), text(a[1])));
     }},
    {"list_groups", {}, 0,
     [](AppHandle app, const Args&) { return answer(commands::list_groups(app)); }},

    {"get_settings", {}, 0,
     [](AppHandle app, const Args&) { return answer(commands::get_settings(app)); }},
    {"export_texts", {ArgDecl{"path", ArgKind::Text}}, 1,
     [](AppHandle app, const Args& a) { return answer(commands::export_texts(app, text(a[0]))); }},
    {"get_data_dir", {}, 0,
     [](AppHandle app, const Args&) { return answer(commands::get_data_dir(app)); }},
    {"create_group", {NAME}, 1,
     [](AppHandle app, const Args& a) { return answer(commands::create_group(app, text(a[0]))); }},
    {"rename_group", {ID, NAME}, 2,
     [](AppHandle app, const Args& a) {
       return answer(commands::rename_group(app, integer(a[0]), text(a[1])));
     }},
    {"delete_group", {ID}, 1,
     [](AppHandle app, const Args& a) {
       return answer(commands::delete_group(app, integer(a[0])));
     }},

    {"clear_history", {}, 0,
     [](AppHandle app, const Args&) { return answer(commands::clear_history(app)); }},
    {"copy_selected", {ArgDecl{"ids", ArgKind::IntegerList}}, 1,
     [](AppHandle app, const Args& a) {
       return answer(commands::copy_selected(app, integers(a[0])));
     }},
    {"get_autostart", {}, 0,
     [](AppHandle app, const Args&) { return answer(commands::get_autostart(app)); }},
    {"set_autostart", {ENABLED}, 1,
     [](AppHandle app, const Args& a) {
       return answer(commands::set_autostart(app, boolean(a[0])));
     }},
    {"get_group_map", {}, 0,
     [](AppHandle app, const Args&) { return answer(commands::get_group_map(app)); }},

    {"get_clip_count", {}, 0,
     [](AppHandle app, const Args&) { return answer(commands::get_clip_count(app)); }},

    {"get_clip_detail", {ID}, 1,
     [](AppHandle app, const Args& a) {
       return answer(commands::get_clip_detail(app, integer(a[0])));
     }},
    {"set_quick_paste", {ENABLED}, 1,
     [](AppHandle app, const Args& a) {
       return answer(commands::set_quick_paste(app, boolean(a[0])));
     }},
    {"set_clip_groups",
     {ArgDecl{"clipId", ArgKind::Integer}, ArgDecl{"groupIds", ArgKind::IntegerList}}, 2,
     [](AppHandle app, const Args& a) {
       return answer(commands::set_clip_groups(app, integer(a[0]), integers(a[1])));
     }},
    // The dispatcher's own: no argument, not even the application handle.
    {"note_drag_start", {}, 0,
     [](AppHandle, const Args&) -> Answer {
       // Works with no store or handle; the answer is always null.
       lib::note_drag_start();
       return std::string("null");
     }},
};

// Linear search with exact, case-sensitive comparison; the first entry with the name wins.
const Command* find_command(std::string_view name) {
  for (const Command& c : COMMANDS) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Only the first arity declarations: a command with arity 0 yields an empty span, so extraction
// reads nothing from the body.
std::span<const ArgDecl> decls_of(const Command& c) { return {c.decls.data(), c.arity}; }

}  // namespace

// The wording that follows the key in the invalid-argument error.
std::string_view arg_expectation(ArgKind kind) {
  switch (kind) {
    case ArgKind::Text: return "a string";
    case ArgKind::Integer: return "a signed 64-bit integer";
    case ArgKind::OptionalU32: return "an unsigned 32-bit integer or null";
    case ArgKind::Boolean: return "a boolean";
    case ArgKind::IntegerList: return "an array of signed 64-bit integers";
  }
  // Reached only by an ArgKind outside the enumerators.
  return "";
}

std::optional<std::span<const ArgDecl>> command_args(std::string_view name) {
  const Command* c = find_command(name);
  if (c == nullptr) return std::nullopt;
  return decls_of(*c);
}

util::Result<std::vector<ArgValue>> extract_args(std::string_view command,
                                                 std::span<const ArgDecl> decls,
                                                 const nlohmann::json& args) {
  std::vector<ArgValue> values;
  values.reserve(decls.size());
  for (const ArgDecl& decl : decls) {
    // Checked per declaration, not up front: a command without arguments accepts any body, while
    // one with arguments names its first key in the error.
    if (!args.is_object()) {
      return util::Error{framework::invalid_arg_error(command, decl.key, NAMED_ARGUMENTS)};
    }
    auto found = args.find(decl.key);
    if (found == args.end()) {
      // Only OptionalU32 may be left out; every other kind is required even though OptionalU32's
      // null counts as a value.
      if (decl.kind == ArgKind::OptionalU32) {
        values.emplace_back(std::optional<std::uint32_t>());
        continue;
      }
      return util::Error{framework::missing_arg_error(command, decl.key)};
    }
    // Only declared keys are looked up, so extra keys in the object are never read.
    auto value = convert(*found, decl.kind);
    if (!value) {
      return util::Error{
          framework::invalid_arg_error(command, decl.key, arg_expectation(decl.kind))};
    }
    values.push_back(std::move(*value));
  }
  return values;
}

// False only for a name not in the table, leaving the invocation unanswered here; true means it
// was resolved or rejected.
bool dispatch_invoke(framework::Invocation& invocation) {
  const Command* command = find_command(invocation.name);
  if (command == nullptr) return false;
  // Only a failed allocation can throw below; it must not reach the
  // framework's event loop.
  try {
    // Arguments are extracted before any handler runs, so a refused argument leaves the store and
    // settings untouched.
    auto args = extract_args(command->name, decls_of(*command), invocation.args);
    if (!args) {
      framework::reject(invocation, args.error().text);
      return true;
    }
    // The handler gets the application handle of the window that invoked it.
    Answer result = command->run(invocation.window.app, *args);
    if (result) {
      framework::resolve(invocation, std::move(result).value());
    } else {
      framework::reject(invocation, result.error().text);
    }
  } catch (const std::exception& e) {
    // The exception may come after resolve or reject already answered, so the invocation is
    // rejected only if still unanswered.
    if (!framework::answered(invocation)) framework::reject(invocation, e.what());
  }
  return true;
}

}  // namespace commands
