// The tray's texts by language, apart from the framework calls.
#include <optional>
#include <string>
#include <string_view>

#include "lib/shell.h"

namespace lib {

namespace {

// Both language forms name Ctrl with the Backquote key whatever evoke
// hotkey is stored.
constexpr TrayTexts CHINESE = {"打开列表", "复位窗口位置", "退出", "Ostrel (Ctrl+` 唤起列表)",
                               " 条剪贴尚未保存，稍后重试"};
constexpr TrayTexts ENGLISH = {"Open List", "Reset Position", "Quit", "Ostrel (Ctrl+` to open)",
                               " clip(s) not saved yet, retrying"};

}  // namespace

TrayTexts tray_texts(const std::optional<std::string>& lang) {
  return lang && *lang == "en" ? ENGLISH : CHINESE;
}

std::string tray_tooltip(const TrayTexts& texts, std::size_t waiting) {
  std::string out(texts.tooltip);
  if (waiting > 0) out += "\n" + std::to_string(waiting) + std::string(texts.waiting);
  return out;
}

}  // namespace lib
