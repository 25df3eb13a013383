// The shell's rules that need no desktop: hotkey text, the cursor rule, the
// remembered position's text, the tray's texts by language, the quick-paste
// modifier and the excluded-programs list (with its hand-over to the
// capture).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "capture.h"
#include "db.h"
#include "lib/shell.h"
#include "test_support.h"
#include "util/image.h"

namespace {

using framework::MOD_ALT;
using framework::MOD_CTRL;
using framework::MOD_SHIFT;
using framework::MOD_SUPER;
using testsupport::monitor;

// One text and the combination it must give, or nullopt where the text must be refused.
struct HotkeyCase {
  std::string text;
  std::optional<lib::KeyCombo> combo;
};

TEST(ParseHotkey, EveryRule) {
  const HotkeyCase cases[] = {
      // The built-in texts; a single capital letter is its key.
      {"Ctrl+Backquote", lib::KeyCombo{MOD_CTRL, "Backquote"}},
      {"Ctrl+KeyQ", lib::KeyCombo{MOD_CTRL, "KeyQ"}},
      {"Ctrl+Q", lib::KeyCombo{MOD_CTRL, "KeyQ"}},
      {"  Ctrl  +  Q  ", lib::KeyCombo{MOD_CTRL, "KeyQ"}},
      {"\tCtrl\u3000+\nKeyQ ", lib::KeyCombo{MOD_CTRL, "KeyQ"}},  // Unicode white space
      // Modifier words in any case, with their synonyms.
      {"CONTROL+KeyQ", lib::KeyCombo{MOD_CTRL, "KeyQ"}},
      {"cTrL+KeyQ", lib::KeyCombo{MOD_CTRL, "KeyQ"}},
      {"Win+KeyV", lib::KeyCombo{MOD_SUPER, "KeyV"}},
      {"meta+KeyV", lib::KeyCombo{MOD_SUPER, "KeyV"}},
      {"Super+KeyV", lib::KeyCombo{MOD_SUPER, "KeyV"}},
      {"SUPER+Super", std::nullopt},  // "Super" is always the modifier, never the key
      {"Alt+Shift+F35", lib::KeyCombo{MOD_ALT | MOD_SHIFT, "F35"}},
      {"Ctrl+Ctrl+Alt+KeyQ", lib::KeyCombo{MOD_CTRL | MOD_ALT, "KeyQ"}},
      {"KeyQ+Alt+Ctrl", lib::KeyCombo{MOD_CTRL | MOD_ALT, "KeyQ"}},
      {"Ctrl+Alt+Shift+Meta+Space", lib::KeyCombo{MOD_CTRL | MOD_ALT | MOD_SHIFT | MOD_SUPER, "Space"}},
      // Key names keep their case; lower-case letters and bare digits are none.
      {"Ctrl+q", std::nullopt},
      {"Ctrl+keyq", std::nullopt},
      {"Ctrl+1", std::nullopt},
      {"Ctrl+Digit1", lib::KeyCombo{MOD_CTRL, "Digit1"}},
      {"Ctrl+backquote", std::nullopt},
      {"Ctrl+F36", std::nullopt},
      {"Ctrl+Unidentified", lib::KeyCombo{MOD_CTRL, "Unidentified"}},
      {"Ctrl+NumpadMemorySubtract", lib::KeyCombo{MOD_CTRL, "NumpadMemorySubtract"}},
      // The six other names give the key they stand for.
      {"Win+OSLeft", lib::KeyCombo{MOD_SUPER, "MetaLeft"}},
      {"Win+OSRight", lib::KeyCombo{MOD_SUPER, "MetaRight"}},
      {"Ctrl+VolumeDown", lib::KeyCombo{MOD_CTRL, "AudioVolumeDown"}},
      {"Ctrl+VolumeMute", lib::KeyCombo{MOD_CTRL, "AudioVolumeMute"}},
      {"Ctrl+VolumeUp", lib::KeyCombo{MOD_CTRL, "AudioVolumeUp"}},
      {"Ctrl+LaunchMediaPlayer", lib::KeyCombo{MOD_CTRL, "MediaSelect"}},
      // A modifier and a key are both needed.
      {"KeyQ", std::nullopt},
      {"Q", std::nullopt},
      {"Ctrl+Shift", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"Ctrl+", std::nullopt},
      // The last piece that is not a modifier decides the key.
      {"Ctrl+KeyA+KeyB", lib::KeyCombo{MOD_CTRL, "KeyB"}},
      {"Ctrl+Foo+KeyA", lib::KeyCombo{MOD_CTRL, "KeyA"}},
      {"Ctrl+KeyA+Foo", std::nullopt},
      {"Ctrl+KeyQ+", std::nullopt},     // the empty last piece cancels the key
      {"+Ctrl+KeyQ", lib::KeyCombo{MOD_CTRL, "KeyQ"}},
      {"Ctrl++KeyQ", lib::KeyCombo{MOD_CTRL, "KeyQ"}},
      {"Ctrl+KeyQ+Shift", lib::KeyCombo{MOD_CTRL | MOD_SHIFT, "KeyQ"}},  // a modifier cancels nothing
  };
  // Presence is compared first, and modifiers and code only when both sides hold a combination.
  // The text is printed in quotes so that white space shows.
  for (const auto& c : cases) {
    auto got = lib::parse_hotkey(c.text);
    EXPECT_EQ(got.has_value(), c.combo.has_value()) << '"' << c.text << '"';
    if (got && c.combo) {
      EXPECT_EQ(got->modifiers, c.combo->modifiers) << '"' << c.text << '"';
      EXPECT_EQ(got->code, c.combo->code) << '"' << c.text << '"';
    }
  }
}

// Parsed combinations compare equal across spellings and across the order of the modifiers.
TEST(ParseHotkey, TwoTextsOfOneCombinationAreEqual) {
  EXPECT_EQ(lib::parse_hotkey("Ctrl+Q"), lib::parse_hotkey("control + KeyQ"));
  EXPECT_EQ(lib::parse_hotkey("Alt+Ctrl+Digit2"), lib::parse_hotkey("Ctrl+Alt+Digit2"));
  EXPECT_NE(lib::parse_hotkey("Ctrl+KeyQ"), lib::parse_hotkey("Ctrl+Shift+KeyQ"));
}

// The first list holds names at both ends of each accepted range, returned unchanged. The second
// holds names one past an end and near misses, such as "OSleft" against the synonym "OSLeft"; each
// gives nullopt.
TEST(ParseHotkey, KeyNames) {
  // Every range of the list at both ends, and near misses.
  for (std::string name : {"Digit0", "Digit9", "KeyA", "KeyZ", "Lang1", "Lang5", "Numpad0",
                           "Numpad9", "F1", "F35", "IntlYen", "ZoomToggle", "Abort", "Hyper"}) {
    EXPECT_EQ(lib::hotkey_key_name(name), name);
  }
  for (std::string name : {"Digit10", "Lang6", "Numpad10", "F0", "F36", "Key", "KeyAA", "Ctrl",
                           "OSleft", "A", ""}) {
    EXPECT_EQ(lib::hotkey_key_name(name), std::nullopt) << name;
  }
}

// By the expected numbers, the window goes 16 pixels times the scale right of and below the
// cursor. Where it would not fit, it is pulled back to 8 pixels times the scale inside the
// monitor's far edge. At scale 1, 1800 + 16 + 800 passes 1920, so x = 1920 - 800 - 8 = 1112. At
// scale 1.25, the right-edge case gives 2560 - 1000 - 10 = 1550.
TEST(CursorRule, Placement) {
  struct Case {
    const char* what;
    framework::CursorPosition cursor;
    framework::Monitor monitor;
    framework::PhysicalSize window;
    framework::PhysicalPosition expected;
  } cases[] = {
      {"scale 1, pushed back from the corner", {1800, 900}, monitor(0, 0, 1920, 1080, 1.0),
       {800, 640}, {1112, 432}},
      {"scale 1, room to the right and below", {100, 100}, monitor(0, 0, 1920, 1080, 1.0),
       {800, 640}, {116, 116}},
      {"scale 1.5, configured size in physical pixels", {1000, 100},
       monitor(0, 0, 1920, 1080, 1.5), {1200, 960}, {708, 108}},
      {"scale 1.25", {100, 100}, monitor(0, 0, 2560, 1440, 1.25), {1000, 800}, {120, 120}},
      {"scale 1.25 at the right edge", {2559, 1439}, monitor(0, 0, 2560, 1440, 1.25),
       {1000, 800}, {1550, 630}},
      {"second monitor on the right", {2000, 500}, monitor(1920, 0, 1920, 1080, 1.0), {800, 640},
       {2016, 432}},
      {"monitor at negative coordinates", {-100, 500}, monitor(-1920, 0, 1920, 1080, 1.0),
       {800, 640}, {-808, 432}},
      {"second monitor at scale 1.5 above", {500, -700}, monitor(0, -1080, 1920, 1080, 1.5),
       {600, 480}, {524, -676}},
      {"cursor at the top-left corner", {0, 0}, monitor(0, 0, 1920, 1080, 1.0), {800, 640},
       {16, 16}},
      {"window larger than the monitor sits at its corner", {500, 500},
       monitor(1920, 0, 1280, 720, 1.0), {2000, 1000}, {1920, 0}},
      {"fractional cursor truncates toward zero", {100.9, 100.9},
       monitor(0, 0, 1920, 1080, 1.0), {800, 640}, {116, 116}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lib::cursor_rule(c.cursor, c.monitor, c.window), c.expected) << c.what;
  }
}

TEST(CursorRule, NumbersOutOfRange) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A cursor that is not a number leaves the other bound; a scale of 0
  // gives no number at all, which lands on 0.
  EXPECT_EQ(lib::cursor_rule({nan, nan}, monitor(0, 0, 1920, 1080, 1.0), {800, 640}),
            (framework::PhysicalPosition{1112, 432}));
  EXPECT_EQ(lib::cursor_rule({100, 100}, monitor(0, 0, 1920, 1080, 0.0), {800, 640}),
            (framework::PhysicalPosition{0, 0}));
  // Far out of range, x saturates at the largest int32. y stays at the monitor's top edge, the
  // bound nearer the cursor's -1e12.
  EXPECT_EQ(lib::cursor_rule({1e12, -1e12}, monitor(2'147'000'000, -2'147'000'000, 4'000'000,
                                                     4'000'000, 1.0),
                             {0, 0}),
            (framework::PhysicalPosition{std::numeric_limits<std::int32_t>::max(),
                                         -2'147'000'000}));
}

// Two decimal int32 parts, split at the first comma, each with optional blanks around it and an
// optional sign; leading zeros are allowed. Values outside int32, a third part, an inner blank, a
// decimal point or a hex prefix are refused.
TEST(WindowPos, Parsing) {
  struct Case {
    std::string text;
    std::optional<framework::PhysicalPosition> pos;
  } cases[] = {
      {"100,200", framework::PhysicalPosition{100, 200}},
      {"100, 200", framework::PhysicalPosition{100, 200}},
      {" -1200 ,\t340 ", framework::PhysicalPosition{-1200, 340}},
      {"+5,-0", framework::PhysicalPosition{5, 0}},
      {"007,0008", framework::PhysicalPosition{7, 8}},
      {"-2147483648,2147483647", framework::PhysicalPosition{INT32_MIN, INT32_MAX}},
      {"2147483648,0", std::nullopt},
      {"0,-2147483649", std::nullopt},
      {"100;200", std::nullopt},
      {"100", std::nullopt},
      {"x,y", std::nullopt},
      {"", std::nullopt},
      {",", std::nullopt},
      {"1,2,3", std::nullopt},  // the second part is "2,3"
      {"1 0,2", std::nullopt},
      {"1.5,2", std::nullopt},
      {"+,2", std::nullopt},
      {"0x10,2", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lib::parse_window_pos(c.text), c.pos) << '"' << c.text << '"';
  }
  // The comma is written without a blank, and the text parses back to the same position even at
  // INT32_MIN.
  EXPECT_EQ(lib::format_window_pos({-1200, 340}), "-1200,340");
  EXPECT_EQ(lib::parse_window_pos(lib::format_window_pos({INT32_MIN, 0})),
            (framework::PhysicalPosition{INT32_MIN, 0}));
}

// Only the exact code "en" gives the English texts. No language, another case, a region, a blank,
// an empty string or any other code gives the Chinese ones.
TEST(TrayTexts, ByLanguage) {
  struct Case {
    std::optional<std::string> lang;
    bool english;
  } cases[] = {{"en", true},   {std::nullopt, false}, {"zh", false}, {"EN", false},
               {"en-US", false}, {" en", false},       {"", false},   {"fr", false}};
  for (const auto& c : cases) {
    const lib::TrayTexts t = lib::tray_texts(c.lang);
    if (c.english) {
      EXPECT_EQ(t.show, "Open List");
      EXPECT_EQ(t.reset_pos, "Reset Position");
      EXPECT_EQ(t.quit, "Quit");
      EXPECT_EQ(t.tooltip, "Ostrel (Ctrl+` to open)");
    } else {
      EXPECT_EQ(t.show, "打开列表") << c.lang.value_or("(none)");
      EXPECT_EQ(t.reset_pos, "复位窗口位置");
      EXPECT_EQ(t.quit, "退出");
      EXPECT_EQ(t.tooltip, "Ostrel (Ctrl+` 唤起列表)");
    }
  }
}

TEST(TrayTexts, IconIsA64PixelImageWithTransparency) {
  auto icon = util::decode_image(lib::tray_icon_png());
  ASSERT_TRUE(icon.ok()) << icon.error().text;
  EXPECT_EQ(icon->width, 64u);
  EXPECT_EQ(icon->height, 64u);
  EXPECT_EQ(icon->rgba[3], 0) << "corner transparent";
  // Byte offset of the pixel at row 32, column 4, with four RGBA bytes per pixel: (32 * 64 + 4) *
  // 4 = 8208.
  const std::size_t centre_left = (32 * 64 + 4) * 4;
  EXPECT_EQ(icon->rgba[centre_left], 79);
  EXPECT_EQ(icon->rgba[centre_left + 1], 140);
  EXPECT_EQ(icon->rgba[centre_left + 2], 255);
  EXPECT_EQ(icon->rgba[centre_left + 3], 255);
}

// Only the exact words Alt, Win and Meta choose a modifier. Every other stored text falls back to
// Ctrl, whether in another case, with a blank, or empty.
TEST(QuickMod, Modifier) {
  struct Case {
    std::string stored;
    std::uint8_t mod;
  } cases[] = {{"Alt", MOD_ALT},   {"Win", MOD_SUPER}, {"Meta", MOD_SUPER}, {"Ctrl", MOD_CTRL},
               {"alt", MOD_CTRL},  {"win", MOD_CTRL},  {"Super", MOD_CTRL}, {"Shift", MOD_CTRL},
               {"", MOD_CTRL},     {" Alt", MOD_CTRL}};
  for (const auto& c : cases) EXPECT_EQ(lib::quick_mod_modifier(c.stored), c.mod) << c.stored;
}

// The list that excluded_apps_from gives whenever no valid list is stored.
const std::vector<std::string> BUILTIN = {"KeePass.exe", "KeePassXC.exe", "1Password.exe",
                                          "Bitwarden.exe"};

// A stored JSON array of strings is taken as it stands, empty included. Anything else gives
// BUILTIN: an absent value, a non-array, a non-string element, text after the array, a trailing
// comma or a lone surrogate.
TEST(ExcludedApps, ListRule) {
  struct Case {
    std::optional<std::string> stored;
    std::vector<std::string> list;
  } cases[] = {
      {std::nullopt, BUILTIN},
      {"[]", {}},
      {" \n[ ]\t", {}},
      {R"(["Code.exe"])", {"Code.exe"}},
      // Stored order, unchanged: no trimming, duplicates and empty names kept.
      {R"([" a.exe ", "b.exe", "b.exe", ""])", {" a.exe ", "b.exe", "b.exe", ""}},
      {R"(["\u8bb0\u4e8b\u672c.exe"])", {"记事本.exe"}},
      {R"(["a.exe", 1])", BUILTIN},
      {R"(["a.exe", null])", BUILTIN},
      {R"([["a.exe"]])", BUILTIN},
      {R"("a.exe")", BUILTIN},
      {R"({"a":"b"})", BUILTIN},
      {R"(["a.exe"] x)", BUILTIN},
      {R"(["a.exe"][])", BUILTIN},
      {R"(["a.exe",])", BUILTIN},
      {"KeePass.exe", BUILTIN},
      {"", BUILTIN},
      {R"(["\ud800"])", BUILTIN},  // a lone surrogate is no string
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lib::excluded_apps_from(c.stored), c.list) << c.stored.value_or("(absent)");
  }
}

// Copies the capture's list under the list's own mutex.
std::vector<std::string> capture_excluded() {
  std::lock_guard lock(capture::EXCLUDED_APPS.mu);
  return capture::EXCLUDED_APPS.names;
}

// Each case gets a fresh database. Only the exact text "true" turns a skip flag on. A missing or
// invalid excluded_apps falls back to BUILTIN, as in excluded_apps_from.
TEST(ReloadFilters, HandsTheStoredSettingsToTheCapture) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> settings;
    std::vector<std::string> excluded;
    bool skip_images, skip_files;
  } cases[] = {
      {{}, BUILTIN, false, false},
      {{{"excluded_apps", "[]"}, {"skip_images", "true"}, {"skip_files", "true"}}, {}, true, true},
      {{{"excluded_apps", R"(["x.exe"])"}, {"skip_images", "True"}, {"skip_files", "1"}},
       {"x.exe"},
       false,
       false},
      {{{"excluded_apps", "not json"}, {"skip_images", "yes"}, {"skip_files", "true "}},
       BUILTIN,
       false,
       false},
      {{{"skip_files", "true"}}, BUILTIN, false, true},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    auto conn = db::open(dir.path());
    ASSERT_TRUE(conn.ok());
    for (const auto& [k, v] : c.settings) ASSERT_TRUE(db::set_setting(*conn, k, v).ok());
    // Start from the opposite state so that every field must be written.
    capture::apply_filters({"stale.exe"}, !c.skip_images, !c.skip_files);
    // reload_filters reads the three settings through conn into the capture's globals, which the
    // checks below read back.
    lib::reload_filters(*conn);
    EXPECT_EQ(capture_excluded(), c.excluded);
    EXPECT_EQ(capture::SKIP_IMAGES.load(), c.skip_images);
    EXPECT_EQ(capture::SKIP_FILES.load(), c.skip_files);
  }
}

}  // namespace
