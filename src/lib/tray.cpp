// The tray icon "main-tray", its menu and tooltip, and its two handlers.
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db.h"
#include "lib/shell.h"
#include "util/image.h"
#include "writer.h"

namespace lib {

namespace {

// The stored "lang"; none when it, the store or the data directory cannot
// be read.
std::optional<std::string> stored_lang(framework::AppHandle app) {
  auto conn = open_store(app);
  if (!conn) return std::nullopt;
  return db::get_setting_str(*conn, "lang");
}

util::Result<framework::Menu> build_menu(framework::AppHandle app, const TrayTexts& texts) {
  std::vector<framework::MenuItem> items;
  for (auto [id, text] : {std::pair{"show", texts.show}, std::pair{"reset_pos", texts.reset_pos},
                          std::pair{"quit", texts.quit}}) {
    auto item = framework::menu_item(app, id, std::string(text), true);
    if (!item) return std::move(item).error();
    items.push_back(std::move(*item));
  }
  return framework::menu(app, std::move(items));
}

}  // namespace

util::Status create_tray(framework::AppHandle app) {
  auto icon = util::decode_image(tray_icon_png());
  if (!icon) return std::move(icon).error();
  // Built with tray_texts(std::nullopt), so the icon starts with the Chinese texts; setup_app
  // calls rebuild_tray right after this, which applies the stored language.
  auto menu = build_menu(app, tray_texts(std::nullopt));
  if (!menu) return std::move(menu).error();
  framework::TrayConfig config;
  config.id = std::string(TRAY_ID);
  config.icon_width = icon->width;
  config.icon_height = icon->height;
  config.icon_rgba = std::move(icon->rgba);
  config.tooltip = std::string(TRAY_TOOLTIP_CREATED);
  config.menu = std::move(*menu);
  // The left button is handled by on_tray_icon_event, which shows the window rather than the menu.
  config.menu_on_left_click = false;
  config.on_menu = on_tray_menu_event;
  config.on_icon = on_tray_icon_event;
  return framework::tray_create(app, std::move(config));
}

util::Status rebuild_tray(framework::AppHandle app) {
  const TrayTexts texts = tray_texts(stored_lang(app));
  auto menu = build_menu(app, texts);
  if (!menu) return std::move(menu).error();
  // The menu is built before the tray's existence is checked; with no tray, nothing changes and
  // the call still reports success.
  if (!framework::tray_exists(app, TRAY_ID)) return util::ok_status();
  // A failed menu change returns before the tooltip is touched, while a failed tooltip change is
  // ignored.
  if (auto set = framework::tray_set_menu(app, TRAY_ID, std::move(*menu)); !set) return set;
  (void)framework::tray_set_tooltip(app, TRAY_ID,
                                    tray_tooltip(texts, writer::WAITING_NOW.load()));
  return util::ok_status();
}

void refresh_tray_tooltip(framework::AppHandle app) {
  if (!framework::tray_exists(app, TRAY_ID)) return;
  (void)framework::tray_set_tooltip(
      app, TRAY_ID, tray_tooltip(tray_texts(stored_lang(app)), writer::WAITING_NOW.load()));
}

namespace {

// The application the writer's changes go to; only while run is on.
std::mutex FOLLOWED_MU;
// Guarded by FOLLOWED_MU; set by follow_waiting_clips and cleared by stop_following_waiting_clips
// when run ends.
std::optional<framework::AppHandle> FOLLOWED_APP;

// The count is unused: the posted refresh reads WAITING_NOW again when it runs, so it shows the
// latest value. Posting under the lock means no new post follows stop_following_waiting_clips.
void on_waiting_changed(std::size_t) {
  std::lock_guard<std::mutex> lock(FOLLOWED_MU);
  if (!FOLLOWED_APP) return;
  const framework::AppHandle app = *FOLLOWED_APP;
  (void)framework::post(app, [app] { refresh_tray_tooltip(app); });
}

}  // namespace

void follow_waiting_clips(framework::AppHandle app) {
  {
    std::lock_guard<std::mutex> lock(FOLLOWED_MU);
    // The app is set before the callback is installed, so the first call already finds it.
    FOLLOWED_APP = app;
  }
  writer::WAITING_CHANGED.store(&on_waiting_changed);
}

void stop_following_waiting_clips() {
  std::lock_guard<std::mutex> lock(FOLLOWED_MU);
  // The callback stays installed; later calls find no app and post nothing.
  FOLLOWED_APP.reset();
}

void on_tray_menu_event(framework::AppHandle app, std::string_view item_id) {
  if (item_id == "show") {
    show_window_at_cursor(app);
  } else if (item_id == "reset_pos") {
    // If the store cannot be opened, the old position stays and the window still shows.
    if (auto conn = open_store(app)) (void)db::set_setting(*conn, "window_pos", "");
    show_window_at_cursor(app);
  } else if (item_id == "quit") {
    framework::exit(app, 0);
  }
}

void on_tray_icon_event(framework::AppHandle app, const framework::TrayIconEvent& event) {
  using Kind = framework::TrayIconEvent::Kind;
  // Only the left button counts; a single click shows the window on release, not on press.
  if (event.button != framework::MouseButton::Left) return;
  const bool click_released =
      event.kind == Kind::Click && event.state == framework::ButtonState::Up;
  if (click_released || event.kind == Kind::DoubleClick) show_window_at_cursor(app);
}

}  // namespace lib
