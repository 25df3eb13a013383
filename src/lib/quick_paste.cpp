// Quick paste: a digit hotkey pastes a recent clip without showing a window.
#include <cstdint>
#include <string>

#include "db.h"
#include "lib/logging.h"
#include "lib/shell.h"
#include "paste.h"
#include "sys/sys.h"

namespace lib {

void quick_paste(framework::AppHandle app, std::uint32_t index, bool pinned) {
  auto dir = framework::app_data_dir(app);
  if (!dir) return;
  auto conn = db::open(*dir);
  if (!conn) return;
  auto clip = db::fetch_nth(*conn, index, pinned);
  if (!clip || !*clip) return;

  // While the main window is up the user came from the window noted before
  // it was shown; otherwise the window in front now is the one meant. When
  // that is the program's own (the quick list), Ctrl+V there would paste
  // nothing and still count as done: the noted window is meant then too.
  bool main_visible = false;
  if (auto main = framework::get_window(app, MAIN_LABEL)) {
    auto visible = framework::is_visible(*main);
    main_visible = visible && *visible;
  }
  const sys::Window front = sys::get_foreground_window();
  const sys::Window target =
      main_visible || is_own_window(front) ? paste::PREV_FOREGROUND.load() : front;

  auto pasted = paste::paste_detail(**clip, paste::PasteMode::Original, target, *dir / "temp");
  conn->reset();
  if (!pasted) {
    log(LogLevel::Warn, LOG_SHELL, "quick paste failed: " + pasted.error().text);
    return;
  }
  if (!*pasted) {
    log(LogLevel::Info, LOG_SHELL, "quick paste fallback: content in clipboard, manual paste needed");
    return;
  }
  log(LogLevel::Info, LOG_SHELL,
      "quick paste ok: idx=" + std::to_string(index) + ", pinned=" + (pinned ? "true" : "false"));
  if (main_visible) {
    if (auto main = framework::get_window(app, MAIN_LABEL)) (void)framework::hide(*main);
  }
}

}  // namespace lib
