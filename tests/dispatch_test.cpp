// The dispatcher's own rules: which names are commands, and how each
// argument kind is taken out of the page's JSON (as a browser's
// JSON.stringify writes it). The answers are commands_test's.
// The case tables leave trailing fields to their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "commands/dispatch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command_args.h"

namespace {

using commands::ArgKind;
using commands::ArgValue;

// The lowest signed 64-bit value; `toggle_pin` must take it exactly, while -9223372036854775809,
// one below it, is refused at "id".
constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();
// The highest signed 64-bit value; one above it, 9223372036854775808, is refused, and so is
// 9223372036854776000, the way a browser writes 2**63.
constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();

// Each helper builds an `ArgValue` holding one exact kind, so that expected values such as 0
// compare as the unsigned optional or as the signed integer the table means. `none()` is an empty
// optional, which is what an absent or null "limit" yields.
ArgValue none() { return std::optional<std::uint32_t>(); }
ArgValue u32(std::uint32_t v) { return std::optional<std::uint32_t>(v); }
ArgValue i64(std::int64_t v) { return v; }
ArgValue list(std::vector<std::int64_t> v) { return v; }
ArgValue str(std::string v) { return v; }

// `command_args` must match only whole, exact names. The NUL case is a 10-character string with a
// trailing '\0', so a lookup that stopped at the NUL would wrongly match "get_clips".
TEST(CommandNames, OnlyTheWholeNamesMatch) {
  struct Case {
    std::string name;
    // Known names must also report this many declared arguments, e.g. 2 for `toggle_pin` ("id",
    // "pinned").
    std::size_t arity;  // of a command; unused otherwise
    bool found;
  } cases[] = {
      {"set_lang", 1, true},         {"get_clips", 1, true},        {"get_stats", 0, true},
      {"toggle_pin", 2, true},       {"paste_clip", 2, true},       {"set_hotkey", 2, true},
      {"delete_clip", 1, true},      {"get_setting", 1, true},      {"set_setting", 2, true},
      {"list_groups", 0, true},      {"get_settings", 0, true},     {"export_texts", 1, true},
      {"get_data_dir", 0, true},     {"create_group", 1, true},     {"rename_group", 2, true},
      {"delete_group", 1, true},     {"clear_history", 0, true},    {"copy_selected", 1, true},
      {"get_autostart", 0, true},    {"set_autostart", 1, true},    {"get_group_map", 0, true},
      {"get_clip_count", 0, true},   {"get_clip_detail", 1, true},  {"set_quick_paste", 1, true},
      {"set_clip_groups", 2, true},  {"note_drag_start", 0, true},
      // Near misses: case, blanks, hyphens, prefixes, extensions, NUL.
      {"Get_clips", 0, false},       {"GET_CLIPS", 0, false},       {"get_clips ", 0, false},
      {" get_clips", 0, false},      {"get-clips", 0, false},       {"get_clip", 0, false},
      {"get_clipss", 0, false},      {"set_lan", 0, false},         {"", 0, false},
      {"note_drag_start_", 0, false}, {"set_clip_groups2", 0, false},
      {std::string("get_clips\0", 10), 0, false},                   {"getClips", 0, false},
      {"window:hide", 0, false},
  };
  // `ASSERT_EQ` ends the test at the first wrong lookup, with the name quoted so that blanks stay
  // visible.
  for (const auto& c : cases) {
    auto decls = commands::command_args(c.name);
    ASSERT_EQ(decls.has_value(), c.found) << "'" << c.name << "'";
    // The arity is checked only for found names, since the near misses carry 0 just as filler.
    if (decls) {
      EXPECT_EQ(decls->size(), c.arity) << c.name;
    }
  }
}

// For an unknown name `dispatch_invoke` must return false and must not call `respond`. The
// framework then answers on its own, so the page never gets two replies.
TEST(CommandNames, AnUnknownNameIsLeftUnansweredToTheFramework) {
  for (const char* name : {"get_clipz", "Get_stats", "window:hide", ""}) {
    framework::Invocation invocation;
    invocation.name = name;
    bool called = false;
    // The callback takes both parameters so that any call, success or error, sets the flag.
    invocation.respond = [&](bool, std::string) { called = true; };
    EXPECT_FALSE(commands::dispatch_invoke(invocation)) << name;
    EXPECT_FALSE(called) << name;
  }
}

// The body as the page's bridge sends it: JSON.stringify of a plain object.
// JSON.stringify writes 1.0 as 1, 1e3 as 1000, -0 as 0 and 2**63 as
// 9223372036854776000; the integers beyond 2**53 that a page cannot hold
// exactly are still refused or taken by their written digits.
TEST(Arguments, EveryKindFromThePagesJson) {
  // A case is accepted exactly when "key" is empty. When it is refused, "key" names the argument
  // the error must cite.
  struct Case {
    std::string command;
    std::string body;
    std::vector<ArgValue> values;  // when accepted
    std::string key;               // when refused: the key named
    // A present but unusable value, e.g. `"pinned":null`, counts as invalid, not missing. An
    // optional unsigned argument is the exception: there null is taken as absent.
    bool missing = false;          // refused as missing (else as invalid)
  } cases[] = {
      // Optional unsigned 32-bit.
      {"get_clips", R"({})", {none()}},
      {"get_clips", R"({"limit":null})", {none()}},
      {"get_clips", R"({"limit":0})", {u32(0)}},
      {"get_clips", R"({"limit":1})", {u32(1)}},        // JS 1.0
      {"get_clips", R"({"limit":1000})", {u32(1000)}},  // JS 1e3
      {"get_clips", R"({"limit":-0})", {u32(0)}},
      {"get_clips", R"({"limit":4294967295})", {u32(4294967295u)}},
      {"get_clips", R"({"Limit":5})", {none()}},  // keys are case-sensitive
      {"get_clips", R"({"limit":4294967296})", {}, "limit"},
      {"get_clips", R"({"limit":-1})", {}, "limit"},
      {"get_clips", R"({"limit":2.5})", {}, "limit"},
      {"get_clips", R"({"limit":1.0})", {}, "limit"},  // not from a browser: floating point
      {"get_clips", R"({"limit":1e3})", {}, "limit"},
      {"get_clips", R"({"limit":"5"})", {}, "limit"},
      {"get_clips", R"({"limit":true})", {}, "limit"},
      {"get_clips", R"({"limit":[5]})", {}, "limit"},
      // Signed 64-bit and boolean, in catalogue order.
      {"toggle_pin", R"({"id":3,"pinned":true})", {i64(3), true}},
      {"toggle_pin", R"({"id":-9223372036854775808,"pinned":false})", {i64(I64_MIN), false}},
      {"toggle_pin", R"({"id":9223372036854775807,"pinned":true})", {i64(I64_MAX), true}},
      {"toggle_pin", R"({"id":9007199254740992,"pinned":true})", {i64(9007199254740992), true}},
      {"toggle_pin", R"({"id":0,"pinned":true})", {i64(0), true}},  // JS -0
      {"toggle_pin", R"({})", {}, "id", true},
      {"toggle_pin", R"({"pinned":"yes"})", {}, "id", true},
      {"toggle_pin", R"({"id":1})", {}, "pinned", true},
      {"toggle_pin", R"({"id":1,"pinned":1})", {}, "pinned"},
      {"toggle_pin", R"({"id":1,"pinned":null})", {}, "pinned"},
      {"toggle_pin", R"({"id":1,"pinned":"true"})", {}, "pinned"},
      {"toggle_pin", R"({"id":9223372036854775808,"pinned":true})", {}, "id"},
      {"toggle_pin", R"({"id":9223372036854776000,"pinned":true})", {}, "id"},  // JS 2**63
      {"toggle_pin", R"({"id":-9223372036854775809,"pinned":true})", {}, "id"},
      {"toggle_pin", R"({"id":2.5,"pinned":true})", {}, "id"},
      {"toggle_pin", R"({"id":"3","pinned":true})", {}, "id"},
      {"toggle_pin", R"({"id":null,"pinned":true})", {}, "id"},
      {"toggle_pin", R"({"id":false,"pinned":true})", {}, "id"},
      // Lists of signed 64-bit integers, and the two two-word keys.
      {"set_clip_groups", R"({"clipId":7,"groupIds":[]})", {i64(7), list({})}},
      {"set_clip_groups", R"({"clipId":7,"groupIds":[3,1,3]})", {i64(7), list({3, 1, 3})}},
      {"set_clip_groups", R"({"clip_id":7,"group_ids":[1]})", {}, "clipId", true},
      {"set_clip_groups", R"({"clipid":7,"groupIds":[1]})", {}, "clipId", true},
      {"set_clip_groups", R"({"clipId":7})", {}, "groupIds", true},
      {"set_clip_groups", R"({"clipId":7,"groupIds":[1,"2"]})", {}, "groupIds"},
      {"set_clip_groups", R"({"clipId":7,"groupIds":[1,2.5]})", {}, "groupIds"},
      {"set_clip_groups", R"({"clipId":7,"groupIds":[null]})", {}, "groupIds"},
      {"set_clip_groups", R"({"clipId":7,"groupIds":null})", {}, "groupIds"},
      {"set_clip_groups", R"({"clipId":7,"groupIds":{"0":1}})", {}, "groupIds"},
      {"set_clip_groups", R"({"clipId":7,"groupIds":3})", {}, "groupIds"},
      {"copy_selected", R"({"ids":[-1,0,9223372036854775807]})", {list({-1, 0, I64_MAX})}},
      {"copy_selected", R"({"ids":["1"]})", {}, "ids"},
      {"copy_selected", R"({"ids":[[1]]})", {}, "ids"},
      // Texts: any content, the empty text included; nothing else.
      {"set_setting", R"({"key":"","value":""})", {str(""), str("")}},
      {"set_setting", R"({"key":"k\"\\\n","value":"é图😀\u0001"})",
       {str("k\"\\\n"), str("é图😀\x01")}},
      {"set_setting", R"({"key":null,"value":"x"})", {}, "key"},
      {"set_setting", R"({"key":"k"})", {}, "value", true},
      {"set_setting", R"({"key":"k","value":5})", {}, "value"},
      {"set_setting", R"({"key":"k","value":["x"]})", {}, "value"},
      {"paste_clip", R"({"id":1,"mode":"Text"})", {i64(1), str("Text")}},
      {"set_autostart", R"({"enabled":false})", {false}},
      {"set_autostart", R"({"enabled":0})", {}, "enabled"},
      // Keys no argument uses are ignored, "app" among them.
      {"get_clip_count", R"({"app":1,"limit":"x","id":[]})", {}},
      {"delete_clip", R"({"app":{"x":1},"id":4})", {i64(4)}},
      {"note_drag_start", R"({"anything":true})", {}},
  };
  // Arguments are checked in catalogue order, and the first failure is reported. That is why
  // `{"pinned":"yes"}` is refused for a missing "id" before "pinned" is looked at.
  for (const auto& c : cases) {
    // Every failing expectation in this iteration is labelled with the command and raw body, since
    // one test runs many cases.
    SCOPED_TRACE(c.command + " " + c.body);
    auto decls = commands::command_args(c.command);
    ASSERT_TRUE(decls.has_value());
    // nlohmann keeps integers and floating-point numbers apart when parsing. So "1.0" and "1e3"
    // arrive as floats and are refused, while "1" and "1000" arrive as integers.
    auto got = commands::extract_args(c.command, *decls, nlohmann::json::parse(c.body));
    if (c.key.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().text;
      // The whole vector is compared, so both the order and the exact kind of each value must
      // match the declarations.
      EXPECT_EQ(*got, c.values);
      continue;
    }
    ASSERT_FALSE(got.ok());
    std::string expected;
    // A missing-argument message names only the command and the key.
    if (c.missing) {
      expected = framework::missing_arg_error(c.command, c.key);
    } else {
      // An invalid-argument message also states what the declared kind expects, looked up through
      // the declaration with that key. If no declaration has the key, "expected" stays empty and
      // the case fails.
      for (const auto& decl : *decls) {
        if (decl.key == c.key) {
          expected =
              framework::invalid_arg_error(c.command, c.key, commands::arg_expectation(decl.kind));
        }
      }
    }
    EXPECT_EQ(got.error().text, expected);
  }
}

// A body that is not a JSON object is refused at the first declared argument, even an optional one
// like "limit", with `NAMED_ARGUMENTS` as the expectation. Commands that declare no arguments,
// such as `get_stats`, run whatever the body is.
TEST(Arguments, ABodyThatIsNoObjectHoldsNoNamedArgument) {
  struct Case {
    std::string command;
    nlohmann::json args;  // null: raw bytes
    std::string key;      // refused at; empty when the command runs
  } cases[] = {
      {"get_clips", nullptr, "limit"},  // optional, but there is no object to look in
      {"toggle_pin", nullptr, "id"},
      {"set_clip_groups", nullptr, "clipId"},
      {"get_clips", nlohmann::json::array({5}), "limit"},
      {"toggle_pin", "id", "id"},
      {"get_stats", nullptr, ""},
      {"note_drag_start", nullptr, ""},
      {"get_clip_count", nlohmann::json::array(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    // Every command here is known, so the lookup result is dereferenced without a check.
    auto got = commands::extract_args(c.command, *commands::command_args(c.command), c.args);
    if (c.key.empty()) {
      EXPECT_TRUE(got.ok());
      continue;
    }
    ASSERT_FALSE(got.ok());
    // The stated expectation is `NAMED_ARGUMENTS`, not the argument's own kind, because the
    // failure lies in the body's shape and not in any one value.
    EXPECT_EQ(got.error().text,
              framework::invalid_arg_error(c.command, c.key, commands::NAMED_ARGUMENTS));
  }
}

}  // namespace
