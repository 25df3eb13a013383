// The application shell of the desktop program `ostrel`: start-up, the tray
// icon and its menu, placement and hiding of the two windows, the capture
// filters, the global hotkeys and quick paste.
//
// Everything here runs on the event-loop thread (framework.h) unless said
// otherwise; the process-wide statics below are read and written only there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db.h"
#include "framework/framework.h"
#include "util/result.h"

namespace lib {

// ---- Start-up ----

// Builds the application from the built-in configuration and runs its event
// loop; returns the process's exit code (0 after the tray's quit, 101 when
// building or running failed, 0 for a second instance after its hand-over).
int run();

// The setup routine: logging, data directory, first store open and filters,
// capture, writer, hotkeys, tray. An error ends the program.
util::Status setup_app(framework::AppHandle app);

// ---- Tray ----

inline constexpr std::string_view TRAY_ID = "main-tray";

// Redoes the tray's menu and tooltip in the stored language ("en" exactly:
// English; anything else: Chinese). Success when there is no tray.
util::Status rebuild_tray(framework::AppHandle app);

void on_tray_menu_event(framework::AppHandle app, std::string_view item_id);
void on_tray_icon_event(framework::AppHandle app, const framework::TrayIconEvent& event);

// ---- Windows ----

// Until this moment (ms since the Unix epoch) a loss of focus of the main
// window is ignored.
extern std::int64_t DRAG_SUPPRESS_UNTIL;

// Sets DRAG_SUPPRESS_UNTIL to now + 1500 ms.
void note_drag_start();

// Shows the main window at its remembered position, else by the cursor,
// after noting the foreground window as the paste target. Never fails.
void show_window_at_cursor(framework::AppHandle app);

// Stores the main window's outer position as "window_pos". Never fails.
void save_window_pos(framework::AppHandle app);

void on_window_event(const framework::Window& window, framework::WindowEvent& event);
void on_second_instance(framework::AppHandle app, std::vector<std::string> args, std::string cwd);

// ---- Capture filters ----

// Reads "excluded_apps", "skip_images" and "skip_files" on `conn` and hands
// them to the capture. Never fails.
void reload_filters(const db::Connection& conn);

// ---- Hotkeys ----

// A parsed hotkey: a non-empty set of modifiers and one key by its W3C code.
using KeyCombo = framework::Shortcut;

// The combination a hotkey text names; nullopt without at least one
// modifier and one key. Pure.
std::optional<KeyCombo> parse_hotkey(std::string_view text);

// Drops every global hotkey and registers the evoke, the quick-list and
// (unless quick paste is off) the eighteen digit hotkeys from the settings.
// The first refusal ends it with the service's error text, which names the
// combination; what was registered before it stays registered.
util::Status register_hotkeys(framework::AppHandle app);

void evoke_handler(framework::AppHandle app, const KeyCombo& combo, framework::ShortcutState state);
void quick_list_handler(framework::AppHandle app, const KeyCombo& combo,
                        framework::ShortcutState state);

// Pastes the index-th newest clip (0-based) among the pinned or the unpinned
// clips into the window the user works in; the outcome is only logged.
void quick_paste(framework::AppHandle app, std::uint32_t index, bool pinned);

}  // namespace lib
