// Registering the global hotkeys from the settings.
#include <cstdint>
#include <string>
#include <utility>

#include "db.h"
#include "lib/shell.h"

namespace lib {

namespace {

// Registers one combination. The service's refusal text is passed on; it
// names the combination, and where it would not, the combination is put in
// front so that the user learns which one is taken.
util::Status register_one(framework::AppHandle app, const KeyCombo& combo,
                          framework::ShortcutHandler handler) {
  auto done = framework::register_shortcut(app, combo, std::move(handler));
  if (done) return done;
  util::Error error = std::move(done).error();
  const std::string name = framework::shortcut_text(combo);
  if (error.text.find(name) == std::string::npos) error.text = name + ": " + error.text;
  return error;
}

}  // namespace

HotkeySettings read_hotkey_settings(framework::AppHandle app) {
  HotkeySettings settings;
  auto conn = open_store(app);
  if (!conn) return settings;
  if (auto v = db::get_setting_str(*conn, "evoke_hotkey")) settings.evoke = std::move(*v);
  if (auto v = db::get_setting_str(*conn, "quick_list_hotkey")) settings.quick_list = std::move(*v);
  if (auto v = db::get_setting_str(*conn, "quick_paste")) settings.quick_paste = *v != "false";
  if (auto v = db::get_setting_str(*conn, "quick_mod")) settings.quick_mod = quick_mod_modifier(*v);
  return settings;
}

framework::ShortcutHandler quick_paste_handler(std::uint32_t index, bool pinned) {
  return [index, pinned](framework::AppHandle app, const framework::Shortcut& /*combo*/,
                         framework::ShortcutState state) {
    // The service reports every release as well; only a press pastes.
    if (state == framework::ShortcutState::Pressed) quick_paste(app, index, pinned);
  };
}

util::Status register_hotkeys(framework::AppHandle app) {
  (void)framework::unregister_all_shortcuts(app);
  const HotkeySettings settings = read_hotkey_settings(app);

  auto evoke = parse_hotkey(settings.evoke);
  if (!evoke) return util::Error{std::string(ERR_EVOKE_HOTKEY)};
  if (auto done = register_one(app, *evoke, evoke_handler); !done) return done;

  auto quick_list = parse_hotkey(settings.quick_list);
  if (!quick_list) return util::Error{std::string(ERR_QUICK_LIST_HOTKEY)};
  if (auto done = register_one(app, *quick_list, quick_list_handler); !done) return done;

  if (!settings.quick_paste) return util::ok_status();
  for (std::uint32_t n = 1; n <= 9; ++n) {
    const std::string code = "Digit" + std::to_string(n);
    const KeyCombo unpinned{settings.quick_mod, code};
    if (auto done = register_one(app, unpinned, quick_paste_handler(n - 1, false)); !done) {
      return done;
    }
    const KeyCombo pinned{static_cast<std::uint8_t>(settings.quick_mod | framework::MOD_SHIFT),
                          code};
    if (auto done = register_one(app, pinned, quick_paste_handler(n - 1, true)); !done) {
      return done;
    }
  }
  return util::ok_status();
}

}  // namespace lib
