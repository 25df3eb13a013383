// Quick paste: a digit hotkey pastes a recent clip without showing a window;
// and the paste routine as the shell runs it, for the pages and the hotkeys.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db.h"
#include "lib/shell.h"
#include "logging/logging.h"
#include "paste.h"
#include "sys/sys.h"

namespace lib {

namespace {

// How long the paste waits for its own windows to be gone (paste::KEY_POLL_MS
// apart: 200 ms).
constexpr int HIDE_WAIT_POLLS = 20;

}  // namespace

util::Result<bool> paste_into(framework::AppHandle app, const db::ClipDetail& detail,
                              paste::PasteMode mode, sys::Window target,
                              const std::filesystem::path& temp_dir) {
  // While one of them is in front (a page's window belongs to the browser,
  // another process), Windows refuses this program the switch; hidden, the
  // foreground goes back to the window the user came from. They hide on a
  // successful paste anyway.
  std::vector<framework::Window> hidden;
  // A page's browser carries out a hide when its own thread gets to it,
  // after framework::hide has returned. Until then the page's window,
  // another process's, is in front, and Windows refuses this program the
  // switch. Once it is gone, the system has activated the window behind it
  // (most often the target) or none, which permits the switch.
  auto really_hidden = [&] {
    for (const framework::Window& window : hidden) {
      auto visible = framework::is_visible(window);
      if (visible && *visible) return false;
    }
    std::uint32_t pid = 0;
    sys::get_window_thread_process_id(sys::get_foreground_window(), pid);
    return pid == 0 || !framework::shows_own_pages(pid);
  };
  auto hide_own = [&] {
    for (std::string_view label : {MAIN_LABEL, QUICK_LIST_LABEL}) {
      auto window = framework::get_window(app, label);
      if (!window) continue;
      auto visible = framework::is_visible(*window);
      if (visible && *visible && framework::hide(*window)) hidden.push_back(std::move(*window));
    }
    // Bounded: a browser that does not answer delays the paste by this
    // much at most, and the switch is asked for all the same.
    for (int poll = 0; !hidden.empty() && poll < HIDE_WAIT_POLLS && !really_hidden(); ++poll) {
      sys::sleep_ms(paste::KEY_POLL_MS);
    }
  };
  auto pasted = paste::paste_detail(detail, mode, target, temp_dir, hide_own);
  if (pasted && !*pasted && !hidden.empty()) {
    // Queued behind the focus losses of the hiding, which would hide them
    // again.
    framework::post(app, [hidden = std::move(hidden)] {
      NOTICE_WINDOWS = NoticeWindows{{}, sys::get_foreground_window()};
      for (const framework::Window& window : hidden) {
        (void)framework::show(window);
        (void)framework::set_focus(window);
        auto focused = framework::is_focused(window);
        if (!focused || !*focused) NOTICE_WINDOWS.windows.push_back(window);
      }
    });
  }
  return pasted;
}

void quick_paste(framework::AppHandle app, std::uint32_t index, bool pinned) {
  auto dir = framework::app_data_dir(app);
  if (!dir) return;
  auto conn = db::open(*dir);
  if (!conn) return;
  auto clip = db::fetch_nth(*conn, index, pinned);
  if (!clip || !*clip) return;

  // While the main window is up the user came from the window noted before
  // it was shown; otherwise the window in front now is the one meant. When
  // that is the program's own (the quick list) or the shell's (the taskbar),
  // Ctrl+V there would paste nothing and still count as done: the noted
  // window is meant then too.
  bool main_visible = false;
  if (auto main = framework::get_window(app, MAIN_LABEL)) {
    auto visible = framework::is_visible(*main);
    main_visible = visible && *visible;
  }
  const sys::Window front = sys::get_foreground_window();
  const sys::Window target =
      main_visible || !is_paste_target(front) ? paste::PREV_FOREGROUND.load() : front;

  auto pasted = paste_into(app, **clip, paste::PasteMode::Original, target, *dir / "temp");
  conn->reset();
  if (!pasted) {
    logging::log(logging::LogLevel::Warn, logging::LOG_SHELL,
                 "quick paste failed: " + pasted.error().text);
    return;
  }
  if (!*pasted) {
    logging::log(logging::LogLevel::Info, logging::LOG_SHELL,
                 "quick paste fallback: content in clipboard, manual paste needed");
    return;
  }
  // The main window was hidden before the switch and stays so.
  logging::log(
      logging::LogLevel::Info, logging::LOG_SHELL,
      "quick paste ok: idx=" + std::to_string(index) + ", pinned=" + (pinned ? "true" : "false"));
}

}  // namespace lib
