/*
 * Builds, once per process, the framework configuration the program runs with: its identity, two
 * windows, one access grant shared by both window labels, the local-file scope, the page assets
 * and the window icon. config() fills a function-local static through an immediately invoked
 * lambda, so the first call does all the work and every later call returns the same object. On
 * that first call it draws on window(), granted_operations(), asset_table() and
 * window_icon_rgba(). Nothing is changed after that.
 */
#include "config.h"

#include <iterator>

namespace app {

namespace {

// What the pages may ask of the framework itself, identically for both
// windows. The program's own commands are not listed: they are open to
// both pages. Everything not listed is refused (closing, moving or
// restyling a window, launch at login, global shortcuts among it).
const std::vector<std::string>& granted_operations() {
  // Filled on the first call only; every later call returns the same vector by reference.
  static const std::vector<std::string> ops = {
      // own window control
      "window:hide", "window:show", "window:set_focus", "window:start_dragging",
      "window:set_inner_size",
      // window queries
      "window:scale_factor", "window:inner_position", "window:outer_position", "window:inner_size",
      "window:outer_size", "window:is_fullscreen", "window:is_minimized", "window:is_maximized",
      "window:is_focused", "window:is_decorated", "window:is_resizable", "window:is_maximizable",
      "window:is_minimizable", "window:is_closable", "window:is_visible", "window:is_enabled",
      "window:is_always_on_top", "window:title", "window:theme", "window:get_all_windows",
      "window:current_monitor", "window:primary_monitor", "window:available_monitors",
      "window:monitor_from_point", "window:cursor_position", "window:activity_name",
      "window:scene_identifier", "window:internal_toggle_maximize",
      // events
      "event:listen", "event:unlisten", "event:emit", "event:emit_to",
      // dialogs
      "dialog:message", "dialog:open", "dialog:save",
      // application
      "app:name", "app:version", "app:identifier", "app:framework_version", "app:bundle_type",
      "app:register_listener", "app:remove_listener", "app:supports_multiple_windows",
      // paths
      "path:resolve_directory", "path:resolve", "path:normalize", "path:join", "path:dirname",
      "path:extname", "path:basename", "path:is_absolute",
      // images
      "image:new", "image:from_bytes", "image:from_path", "image:rgba", "image:size",
      // resources
      "resources:close",
      // menus
      "menu:new", "menu:create_default", "menu:append", "menu:prepend", "menu:insert",
      "menu:remove", "menu:remove_at", "menu:items", "menu:get", "menu:popup",
      "menu:set_as_app_menu", "menu:set_as_window_menu", "menu:set_as_help_menu",
      "menu:set_as_windows_menu", "menu:is_checked", "menu:set_checked", "menu:is_enabled",
      "menu:set_enabled", "menu:set_accelerator", "menu:set_icon", "menu:set_text", "menu:text",
      // tray
      "tray:new", "tray:get_by_id", "tray:remove_by_id", "tray:set_icon",
      "tray:set_icon_as_template", "tray:set_menu", "tray:set_tooltip", "tray:set_title",
      "tray:set_visible", "tray:set_temp_dir_path", "tray:set_show_menu_on_left_click",
      // web views
      "webview:get_all_webviews", "webview:position", "webview:size",
      "webview:toggle_devtools",
  };
  return ops;
}

// Sets only the label, page, title and inner size; every other field keeps its WindowConfig
// default, which is why config() sets the main window's minimum size itself. The strings are taken
// by value and moved in.
framework::WindowConfig window(std::string label, std::string page, std::string title, double width,
                               double height) {
  framework::WindowConfig w;
  w.label = std::move(label);
  w.page = std::move(page);
  w.title = std::move(title);
  w.inner_size = framework::LogicalSize{width, height};
  return w;
}

}  // namespace

// Each call returns a new vector copied from the compiled-in bytes; the array itself is
// initialised once.
std::vector<std::uint8_t> window_icon_rgba() {
  static const std::uint8_t PIXELS[] = {
#include "window_icon.inc"
  };
  return std::vector<std::uint8_t>(std::begin(PIXELS), std::end(PIXELS));
}

const framework::Config& config() {
  // The lambda runs once, on the first call, and C++ makes that static initialisation thread-safe,
  // so concurrent first callers all get the one finished object.
  static const framework::Config c = [] {
    framework::Config cfg;
    cfg.product_name = "Ostrel";
    cfg.version = "0.2.0";
    cfg.identifier = "com.ostrel.app";
    framework::WindowConfig main = window("main", "index.html", "Ostrel", 800, 640);
    // Only the main window gets a minimum size: 640 x 400, under its starting 800 x 640. The
    // quick-list window is given none.
    main.min_inner_size = framework::LogicalSize{640, 400};
    cfg.windows.push_back(std::move(main));
    cfg.windows.push_back(window("quick-list", "quick-list.html", "quick", 420, 270));
    // One grant names both labels, so the two pages get exactly the same operation list.
    cfg.access.push_back(framework::AccessGrant{{"main", "quick-list"}, granted_operations()});
    cfg.local_file_scope = "$APPDATA/**";
    cfg.assets = asset_table();
    cfg.window_icon_rgba = window_icon_rgba();
    return cfg;
  }();
  return c;
}

}  // namespace app
