// Registering the global hotkeys from the settings.
#include <cstdint>
#include <string>
#include <utility>

#include "db.h"
#include "logging/logging.h"
#include "lib/shell.h"

namespace lib {

namespace {

// Registers one combination. The service's refusal text is passed on; it
// names the combination, and where it would not, the combination is put in
// front so that the user learns which one is taken.
util::Status register_one(framework::AppHandle app, const KeyCombo& combo, framework::ShortcutUse use,
                          framework::ShortcutHandler handler) {
  auto done = framework::register_shortcut(app, combo, std::move(use), std::move(handler));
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
  const HotkeySettings defaults;

  // Each combination goes on its own: one that the system refuses (Windows
  // keeps Win+digits for the taskbar) or one stored text that does not
  // parse leaves every other hotkey working. The callers still learn of the
  // first fault.
  util::Status first = util::ok_status();
  const auto note = [&first](util::Status done) {
    if (first.ok() && !done.ok()) first = std::move(done);
  };
  const auto parsed_or_default = [&](std::string_view key, const std::string& text,
                                     const std::string& fallback, std::string_view error) {
    if (auto combo = parse_hotkey(text)) return *combo;
    logging::log(logging::LogLevel::Warn, logging::LOG_SHELL,
                 std::string(key) + " \"" + text + "\" does not parse, using " + fallback);
    note(util::Error{std::string(error)});
    return *parse_hotkey(fallback);
  };

  const KeyCombo evoke =
      parsed_or_default("evoke_hotkey", settings.evoke, defaults.evoke, ERR_EVOKE_HOTKEY);
  const KeyCombo quick_list = parsed_or_default("quick_list_hotkey", settings.quick_list,
                                                defaults.quick_list, ERR_QUICK_LIST_HOTKEY);
  // The evoke hotkey shows the main window or hides it; the quick-list
  // hotkey shows its window; a digit types into the window in front, which
  // must stay active for it.
  note(register_one(app, evoke, {framework::ShortcutKind::Toggles, std::string(MAIN_LABEL)},
                    evoke_handler));
  note(register_one(app, quick_list, {framework::ShortcutKind::Shows, {}}, quick_list_handler));

  if (!settings.quick_paste) return first;
  const framework::ShortcutUse types{framework::ShortcutKind::Types, {}};
  for (std::uint32_t n = 1; n <= 9; ++n) {
    const std::string code = "Digit" + std::to_string(n);
    note(register_one(app, KeyCombo{settings.quick_mod, code}, types, quick_paste_handler(n - 1, false)));
    const KeyCombo pinned{static_cast<std::uint8_t>(settings.quick_mod | framework::MOD_SHIFT),
                          code};
    note(register_one(app, pinned, types, quick_paste_handler(n - 1, true)));
  }
  return first;
}

}  // namespace lib
