// A small program on the framework, for the browser tests of the host and
// the model desktop: the built-in configuration and pages, a tray icon
// whose "show" and "quit" items work, two hotkeys that show the windows,
// windows that hide on a close request or a loss of focus, and two
// commands of its own: "ping" answers its arguments, "ping_count" how many
// pings ran. It writes the start-up line like the real program.
#include <atomic>
#include <cstdio>

#include "config.h"
#include "framework/framework.h"
#include "sys/model/control.h"

namespace fw = framework;

namespace {

std::atomic<int> PINGS{0};

void show(fw::AppHandle app, const char* label) {
  if (auto w = fw::get_window(app, label)) {
    (void)fw::show(*w);
    (void)fw::set_focus(*w);
  }
}

util::Status setup(fw::AppHandle app) {
  auto open = fw::menu_item(app, "show", "Open List", true);
  auto quit = fw::menu_item(app, "quit", "Quit", true);
  if (!open || !quit) return util::Error{"menu"};
  fw::TrayConfig tray;
  tray.id = "main-tray";
  tray.icon_width = tray.icon_height = 16;
  tray.icon_rgba = app::window_icon_rgba();
  tray.tooltip = "Ostrel";
  tray.menu = fw::Menu{{*open, *quit}};
  tray.on_menu = [](fw::AppHandle a, std::string_view id) {
    if (id == "show") show(a, "main");
    if (id == "quit") fw::exit(a, 0);
  };
  tray.on_icon = [](fw::AppHandle a, const fw::TrayIconEvent& e) {
    if (e.kind == fw::TrayIconEvent::Kind::Click && e.button == fw::MouseButton::Left &&
        e.state == fw::ButtonState::Up) {
      show(a, "main");
    }
  };
  if (auto st = fw::tray_create(app, std::move(tray)); !st) return st;
  auto on_press = [](const char* label) {
    return [label](fw::AppHandle a, const fw::Shortcut&, fw::ShortcutState s) {
      if (s == fw::ShortcutState::Pressed) show(a, label);
    };
  };
  (void)fw::register_shortcut(app, fw::Shortcut{fw::MOD_CTRL, "Backquote"}, {fw::ShortcutKind::Shows, {}},
                              on_press("main"));
  (void)fw::register_shortcut(app, fw::Shortcut{fw::MOD_CTRL, "KeyQ"}, {fw::ShortcutKind::Shows, {}},
                              on_press("quick-list"));
  return util::ok_status();
}

}  // namespace

int main() {
  sys::model::control::set_real_time(true);
  fw::Builder b;
  b.global_shortcuts = true;
  b.autostart = true;
  b.dialogs = true;
  b.setup = setup;
  b.on_second_instance = [](fw::AppHandle app, std::vector<std::string>, std::string) { show(app, "main"); };
  b.on_window_event = [](const fw::Window& w, fw::WindowEvent& e) {
    if (e.kind == fw::WindowEventKind::CloseRequested) {
      e.prevent_close = true;
      (void)fw::hide(w);
    } else if (e.kind == fw::WindowEventKind::Focused && !e.focused) {
      (void)fw::hide(w);
    }
  };
  b.invoke_handler = [](fw::Invocation& inv) {
    if (inv.name == "ping") {
      ++PINGS;
      fw::resolve(inv, inv.raw ? nlohmann::json(*inv.raw).dump() : inv.args.dump());
      return true;
    }
    if (inv.name == "ping_count") {
      fw::resolve(inv, std::to_string(PINGS.load()));
      return true;
    }
    return false;
  };
  auto code = fw::run(std::move(b), app::config());
  if (!code) {
    std::fprintf(stderr, "error while running the probe: %s\n", code.error().text.c_str());
    return 101;
  }
  return *code;
}
