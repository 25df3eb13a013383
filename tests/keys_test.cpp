// The hotkeys' keys of the writing system go by their position: the scan
// code each name stands for, and the virtual key it registers under the US
// and the German layout (on the model; under Wine, the real layout's, which
// is US there).
#include "framework/key_codes.h"

#include <gtest/gtest.h>

#include <optional>

#if defined(OSTREL_PLATFORM_MODEL)
#include "sys/model/control.h"
#else
#include "framework/win32/keys.h"
#endif

namespace {

constexpr std::uint32_t OEM_1 = 0xBA, OEM_PLUS = 0xBB, OEM_COMMA = 0xBC, OEM_MINUS = 0xBD,
                        OEM_PERIOD = 0xBE, OEM_2 = 0xBF, OEM_3 = 0xC0, OEM_4 = 0xDB, OEM_5 = 0xDC,
                        OEM_6 = 0xDD, OEM_7 = 0xDE, OEM_102 = 0xE2;

const struct {
  const char* code;
  std::uint16_t scan;
  std::uint32_t us, german;
} POSITIONS[] = {
    // Left of 1: ` on US keyboards, ^ on German ones; either way Ctrl+Backquote.
    {"Backquote", 0x29, OEM_3, OEM_5},
    {"Minus", 0x0C, OEM_MINUS, OEM_4},      {"Equal", 0x0D, OEM_PLUS, OEM_6},
    {"BracketLeft", 0x1A, OEM_4, OEM_1},    {"BracketRight", 0x1B, OEM_6, OEM_PLUS},
    {"Backslash", 0x2B, OEM_5, OEM_2},      {"Semicolon", 0x27, OEM_1, OEM_3},
    {"Quote", 0x28, OEM_7, OEM_7},          {"Comma", 0x33, OEM_COMMA, OEM_COMMA},
    {"Period", 0x34, OEM_PERIOD, OEM_PERIOD}, {"Slash", 0x35, OEM_2, OEM_MINUS},
    {"IntlBackslash", 0x56, OEM_102, OEM_102},
    {"KeyQ", 0x10, 'Q', 'Q'},               {"KeyV", 0x2F, 'V', 'V'},
    {"KeyY", 0x15, 'Y', 'Z'},               {"KeyZ", 0x2C, 'Z', 'Y'},
    {"KeyA", 0x1E, 'A', 'A'},               {"KeyM", 0x32, 'M', 'M'},
    {"Digit1", 0x02, '1', '1'},             {"Digit9", 0x0A, '9', '9'},
    {"Digit0", 0x0B, '0', '0'},
};

TEST(HotkeyKeys, WritingSystemKeysAreNamedByTheirScanCode) {
  for (const auto& p : POSITIONS) EXPECT_EQ(framework::position_scan_code(p.code), p.scan) << p.code;
  EXPECT_EQ(framework::position_scan_code("IntlRo"), 0x73);
  EXPECT_EQ(framework::position_scan_code("IntlYen"), 0x7D);
  // Keys whose virtual key does not depend on the layout, and no keys.
  for (const char* code : {"F5", "Space", "Enter", "Numpad1", "ArrowUp", "Keyq", "KeyAB", "Digit", ""}) {
    EXPECT_EQ(framework::position_scan_code(code), std::nullopt) << code;
  }
}

#if defined(OSTREL_PLATFORM_MODEL)

TEST(HotkeyKeys, PositionsRegisterTheLayoutsVirtualKey) {
  namespace ctl = sys::model::control;
  for (const auto& p : POSITIONS) {
    SCOPED_TRACE(p.code);
    EXPECT_EQ(framework::position_virtual_key(p.code, ctl::LAYOUT_US), p.us);
    EXPECT_EQ(framework::position_virtual_key(p.code, ctl::LAYOUT_GERMAN), p.german);
  }
  EXPECT_EQ(framework::position_virtual_key("F5", ctl::LAYOUT_GERMAN), std::nullopt);
}

#else

TEST(HotkeyKeys, PositionsRegisterTheLayoutsVirtualKey) {
  // Wine's keyboard is the display's, a US one.
  for (const auto& p : POSITIONS) {
    SCOPED_TRACE(p.code);
    EXPECT_EQ(framework::win32::virtual_key(p.code), p.us);
  }
  EXPECT_EQ(framework::win32::virtual_key("F5"), 0x74u);
}

#endif

}  // namespace
