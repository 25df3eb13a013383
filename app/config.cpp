#include "config.h"

#include <cmath>

namespace app {

namespace {

// What the pages may ask of the framework itself, identically for both
// windows. The program's own commands are not listed: they are open to
// both pages. Everything not listed is refused (closing, moving or
// restyling a window, launch at login, global shortcuts among it).
const std::vector<std::string>& granted_operations() {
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

framework::WindowConfig window(std::string label, std::string page, std::string title, double width,
                               double height) {
  framework::WindowConfig w;
  w.label = std::move(label);
  w.page = std::move(page);
  w.title = std::move(title);
  w.inner_size = framework::LogicalSize{width, height};
  w.visible = false;
  w.decorations = false;
  w.always_on_top = true;
  w.skip_taskbar = true;
  w.resizable = true;
  w.maximizable = true;
  w.minimizable = true;
  w.closable = true;
  w.shadow = true;
  w.focus = true;
  w.transparent = false;
  w.center = false;
  w.fullscreen = false;
  w.maximized = false;
  return w;
}

}  // namespace

std::vector<std::uint8_t> window_icon_rgba() {
  // A white clipboard on a blue square with rounded corners (R 79, G 140,
  // B 255), the application icon at 16 pixels.
  constexpr int N = 16;
  std::vector<std::uint8_t> px(N * N * 4, 0);
  auto put = [&](int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    std::uint8_t* p = &px[std::size_t((y * N + x) * 4)];
    p[0] = r;
    p[1] = g;
    p[2] = b;
    p[3] = a;
  };
  for (int y = 0; y < N; ++y) {
    for (int x = 0; x < N; ++x) {
      // Rounded corners: radius 3.
      const double cx = x < 3 ? 3 - 0.5 - x : x > N - 4 ? x - (N - 4) + 0.5 : 0;
      const double cy = y < 3 ? 3 - 0.5 - y : y > N - 4 ? y - (N - 4) + 0.5 : 0;
      if (std::hypot(cx, cy) > 3.0) continue;
      put(x, y, 79, 140, 255, 255);
      const bool board = x >= 4 && x <= 11 && y >= 3 && y <= 13;
      const bool clip = x >= 6 && x <= 9 && y >= 2 && y <= 4;
      const bool line = board && x >= 6 && x <= 9 && (y == 7 || y == 9 || y == 11);
      if ((board || clip) && !line) put(x, y, 255, 255, 255, 255);
    }
  }
  return px;
}

const framework::Config& config() {
  static const framework::Config c = [] {
    framework::Config cfg;
    cfg.product_name = "Ostrel";
    cfg.version = "0.2.0";
    cfg.identifier = "com.ostrel.app";
    framework::WindowConfig main = window("main", "index.html", "Ostrel", 800, 640);
    main.min_inner_size = framework::LogicalSize{640, 400};
    cfg.windows.push_back(std::move(main));
    cfg.windows.push_back(window("quick-list", "quick-list.html", "quick", 420, 270));
    cfg.access.push_back(framework::AccessGrant{{"main", "quick-list"}, granted_operations()});
    cfg.local_file_scope = "$APPDATA/**";
    cfg.assets = asset_table();
    cfg.window_icon_rgba = window_icon_rgba();
    return cfg;
  }();
  return c;
}

}  // namespace app
