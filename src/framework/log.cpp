// The framework's lines in the program's log. They go through spdlog's
// default logger, which the program's logging takes in once it is set up.
#include "framework/app.h"

// After the framework's headers: on Windows spdlog brings <windows.h>,
// whose MOD_ALT and MOD_SHIFT macros would rewrite the modifier names.
#include <spdlog/spdlog.h>

namespace framework {

void log_tray_refused(std::string_view id) {
  spdlog::warn("the notification area refused the tray icon {}; it is added as soon as the area is ready", id);
}

void log_shortcut_lost(std::string_view text) {
  spdlog::warn("a global shortcut is lost in the keyboard layout of the window in front: {}", text);
}

void log_tray_added(std::string_view id, int refusals) {
  spdlog::info("the tray icon {} is in the notification area, after {} refused add{}", id, refusals,
               refusals == 1 ? "" : "s");
}

}  // namespace framework
