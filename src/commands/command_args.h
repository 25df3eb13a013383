// The commands' arguments as the dispatcher takes them out of an
// invocation: the catalogue of each command's named arguments (key and
// kind, in the order the handler takes them) and their extraction from the
// page's JSON object.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace commands {

// The kinds of argument the commands take, and the JSON each accepts:
//   Text         a string (any content); null and every other type refused
//   Integer      a JSON integer within the signed 64-bit range; a number with
//                a fraction or an exponent is refused (the reader takes it
//                as floating point), so are strings, booleans and null
//   OptionalU32  absent or null: no value; an integer from 0 to 4294967295
//   Boolean      true or false
//   IntegerList  an array whose every element is an Integer (empty allowed)
enum class ArgKind { Text, Integer, OptionalU32, Boolean, IntegerList };

// One extracted argument; the alternative follows the kind, in the order
// of ArgKind.
using ArgValue = std::variant<std::string, std::int64_t, std::optional<std::uint32_t>, bool,
                              std::vector<std::int64_t>>;

struct ArgDecl {
  std::string_view key;  // matched exactly, case-sensitively
  ArgKind kind;
};

// What the argument error says a body of raw bytes, or a JSON body that is
// not an object, lacks.
inline constexpr std::string_view NAMED_ARGUMENTS = "named arguments in a JSON object";

// What the argument error says a value of `kind` must be ("a string", ...).
std::string_view arg_expectation(ArgKind kind);

// The named arguments of the command `name`, in the order its handler takes
// them (empty for a command without any); nullopt when `name` is not one of
// the 26 commands. Exact, case-sensitive match of the whole name.
std::optional<std::span<const ArgDecl>> command_args(std::string_view name);

// The arguments of `command` out of `args`, in the order of `decls`. `args`
// is the page's object of named arguments; anything else (null for a raw
// bytes body, an array) holds no named argument, so the first argument is
// refused even when optional. Keys that no declared argument names are
// ignored. The first absent or refused argument ends the extraction with the
// framework's argument error, which names the command and the key.
util::Result<std::vector<ArgValue>> extract_args(std::string_view command,
                                                 std::span<const ArgDecl> decls,
                                                 const nlohmann::json& args);

}  // namespace commands
