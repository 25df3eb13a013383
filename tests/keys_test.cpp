// The hotkeys' keys of the writing system: a letter is the key that types
// it, in every layout; the digits and the punctuation keys go by their
// position, the scan code each name stands for, and register the virtual
// key there in the US, the German and the French layout (on the model;
// under Wine, the real layout's, which is US there).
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
                        OEM_6 = 0xDD, OEM_7 = 0xDE, OEM_8 = 0xDF, OEM_102 = 0xE2;

const struct {
  const char* code;
  std::uint16_t scan;
  std::uint32_t us, german, french;
} POSITIONS[] = {
    // Left of 1: ` on US keyboards, ^ on German ones, ² on French ones;
    // either way Ctrl+Backquote.
    {"Backquote", 0x29, OEM_3, OEM_5, OEM_7},
    {"Minus", 0x0C, OEM_MINUS, OEM_4, OEM_4},
    {"Equal", 0x0D, OEM_PLUS, OEM_6, OEM_PLUS},
    {"BracketLeft", 0x1A, OEM_4, OEM_1, OEM_6},
    {"BracketRight", 0x1B, OEM_6, OEM_PLUS, OEM_1},
    {"Backslash", 0x2B, OEM_5, OEM_2, OEM_5},
    // A French keyboard types m right of L.
    {"Semicolon", 0x27, OEM_1, OEM_3, 'M'},
    {"Quote", 0x28, OEM_7, OEM_7, OEM_3},
    {"Comma", 0x33, OEM_COMMA, OEM_COMMA, OEM_PERIOD},
    {"Period", 0x34, OEM_PERIOD, OEM_PERIOD, OEM_2},
    {"Slash", 0x35, OEM_2, OEM_MINUS, OEM_8},
    {"IntlBackslash", 0x56, OEM_102, OEM_102, OEM_102},
    {"Digit1", 0x02, '1', '1', '1'},
    {"Digit9", 0x0A, '9', '9', '9'},
    {"Digit0", 0x0B, '0', '0', '0'},
};

// Letters by the letter: on a French keyboard the key that types q is where
// US keyboards have A, and Ctrl+KeyQ must not take Ctrl+A (Select All);
// German keyboards swap Y and Z.
constexpr const char* LETTERS[] = {"KeyQ", "KeyA", "KeyZ", "KeyW", "KeyY", "KeyM", "KeyV"};

TEST(HotkeyKeys, WritingSystemKeysAreNamedByTheirScanCode) {
  for (const auto& p : POSITIONS) EXPECT_EQ(framework::position_scan_code(p.code), p.scan) << p.code;
  EXPECT_EQ(framework::position_scan_code("IntlRo"), 0x73);
  EXPECT_EQ(framework::position_scan_code("IntlYen"), 0x7D);
  // Letters, keys whose virtual key does not depend on the layout, and no keys.
  for (const char* code : {"KeyQ", "KeyA", "F5", "Space", "Enter", "Numpad1", "ArrowUp", "Keyq",
                           "KeyAB", "Digit", ""}) {
    EXPECT_EQ(framework::position_scan_code(code), std::nullopt) << code;
  }
}

#if defined(OSTREL_PLATFORM_MODEL)

TEST(HotkeyKeys, PositionsRegisterTheLayoutsVirtualKey) {
  namespace ctl = sys::model::control;
  for (const auto& p : POSITIONS) {
    SCOPED_TRACE(p.code);
    EXPECT_EQ(framework::layout_virtual_key(p.code, ctl::LAYOUT_US), p.us);
    EXPECT_EQ(framework::layout_virtual_key(p.code, ctl::LAYOUT_GERMAN), p.german);
    EXPECT_EQ(framework::layout_virtual_key(p.code, ctl::LAYOUT_FRENCH), p.french);
  }
  EXPECT_EQ(framework::layout_virtual_key("F5", ctl::LAYOUT_GERMAN), std::nullopt);
}

TEST(HotkeyKeys, LettersRegisterTheirLetterInEveryLayout) {
  namespace ctl = sys::model::control;
  for (const char* code : LETTERS) {
    for (sys::Layout layout : {ctl::LAYOUT_US, ctl::LAYOUT_GERMAN, ctl::LAYOUT_FRENCH}) {
      EXPECT_EQ(framework::layout_virtual_key(code, layout), std::uint32_t(code[3]))
          << code << " in " << std::hex << layout;
    }
  }
}

#else

TEST(HotkeyKeys, PositionsRegisterTheLayoutsVirtualKey) {
  // Wine's keyboard is the display's, a US one.
  for (const auto& p : POSITIONS) {
    SCOPED_TRACE(p.code);
    EXPECT_EQ(framework::win32::virtual_key(p.code), p.us);
  }
  for (const char* code : LETTERS) {
    EXPECT_EQ(framework::win32::virtual_key(code), std::uint32_t(code[3])) << code;
  }
  EXPECT_EQ(framework::win32::virtual_key("F5"), 0x74u);
}

#endif

}  // namespace
