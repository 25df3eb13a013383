// The framework's win32 backend: the tray icons in the notification area,
// their clicks and their popup menus, and icons made of RGBA pixels.
#include "framework/win32/platform.h"

#include <algorithm>
#include <string>
#include <vector>

#include "framework/win32/state.h"
#include "util/fs.h"

namespace framework::backend::detail {

HICON icon_from_rgba(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& rgba) {
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = LONG(width);
  header.bV5Height = -LONG(height);  // rows top to bottom
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC dc = GetDC(nullptr);
  HBITMAP colour = CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, dc);
  if (!colour) return nullptr;
  auto* out = static_cast<std::uint8_t*>(bits);
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    out[i] = rgba[i + 2];
    out[i + 1] = rgba[i + 1];
    out[i + 2] = rgba[i];
    out[i + 3] = rgba[i + 3];
  }
  // With a 32-bit colour bitmap the alpha channel decides; the mask is unused.
  HBITMAP mask = CreateBitmap(int(width), int(height), 1, 1, nullptr);
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = colour;
  info.hbmMask = mask;
  HICON icon = CreateIconIndirect(&info);
  DeleteObject(colour);
  DeleteObject(mask);
  return icon;
}

NOTIFYICONDATAW notify_data(const State& s, const TrayIcon& t) {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = s.hidden;
  nid.uID = t.uid;
  nid.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE | NIF_SHOWTIP;
  nid.uCallbackMessage = WM_TRAY;
  nid.hIcon = t.icon;
  // The tooltip holds at most 127 units.
  const std::size_t n = std::min<std::size_t>(t.tooltip.size(), std::size(nid.szTip) - 1);
  std::copy_n(t.tooltip.data(), n, nid.szTip);
  nid.szTip[n] = L'\0';
  return nid;
}

namespace {

// Puts the icon in the notification area. TaskbarCreated may come while the
// icon is still there (Wine's area keeps its icons; Windows can broadcast it
// again with the icons in place), and an add of an icon that is there
// fails: the icon in place is then brought up to date instead.
bool add_to_shell(const State& s, const TrayIcon& t) {
  NOTIFYICONDATAW nid = notify_data(s, t);
  if (!Shell_NotifyIconW(NIM_ADD, &nid) && !Shell_NotifyIconW(NIM_MODIFY, &nid)) return false;
  nid.uVersion = NOTIFYICON_VERSION_4;
  Shell_NotifyIconW(NIM_SETVERSION, &nid);
  return true;
}

void set_tray_timer(State& s, bool on) {
  if (on == s.tray_timer_on) return;
  if (on) {
    s.tray_timer_on = SetTimer(s.hidden, TIMER_TRAY, TRAY_RETRY_MS, nullptr) != 0;
  } else {
    KillTimer(s.hidden, TIMER_TRAY);
    s.tray_timer_on = false;
  }
}

}  // namespace

// Adds the icons that are not in the notification area. At logon it may not
// be ready for them yet: the timer tries again while any is refused, and
// Explorer's TaskbarCreated says when it is ready.
void add_missing_trays(State& s) {
  bool refused = false;
  for (TrayIcon& t : s.trays) {
    if (t.shown) continue;
    if (add_to_shell(s, t)) {
      t.shown = true;
      if (t.refusals > 0) log_tray_added(t.id, t.refusals);
      t.refusals = 0;
    } else {
      if (t.refusals++ == 0) log_tray_refused(t.id);
      refused = true;
    }
  }
  set_tray_timer(s, refused);
}

namespace {

TrayIcon* tray_by_id(State& s, std::string_view id) {
  for (TrayIcon& t : s.trays) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

void open_menu(State& s, TrayIcon& t, POINT at) {
  HMENU menu = CreatePopupMenu();
  if (!menu) return;
  for (std::size_t i = 0; i < t.menu.items.size(); ++i) {
    const MenuItem& item = t.menu.items[i];
    AppendMenuW(menu, MF_STRING | (item.enabled ? 0 : MF_GRAYED), i + 1, wide_string(item.text).c_str());
  }
  // The menu closes when the user clicks elsewhere only if the owner is
  // the foreground window while it is open.
  SetForegroundWindow(s.hidden);
  const int chosen = int(TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, 0,
                                        s.hidden, nullptr));
  PostMessageW(s.hidden, WM_NULL, 0, 0);
  DestroyMenu(menu);
  if (chosen <= 0 || std::size_t(chosen) > t.menu.items.size()) {
    // Closed with nothing chosen (Escape): the keyboard goes back to the
    // notification area, where the user opened the menu from (with the menu
    // key, Shift+F10). Not when the menu was closed by a click on another
    // window, which has the keyboard now and keeps it.
    if (GetForegroundWindow() == s.hidden) {
      NOTIFYICONDATAW nid = notify_data(s, t);
      Shell_NotifyIconW(NIM_SETFOCUS, &nid);
    }
    return;
  }
  post_tray_menu_event(*s.app, t.id, t.menu.items[std::size_t(chosen) - 1].id);
}

}  // namespace

void on_tray(State& s, WPARAM wparam, LPARAM lparam) {
  const UINT event = LOWORD(lparam);
  const UINT uid = HIWORD(lparam);
  TrayIcon* t = nullptr;
  for (TrayIcon& each : s.trays) {
    if (each.uid == uid) t = &each;
  }
  if (!t) return;
  // NOTIFYICON_VERSION_4: the anchor point in wparam.
  const POINT at{short(LOWORD(wparam)), short(HIWORD(wparam))};
  TrayIconEvent e;
  e.position = CursorPosition{double(at.x), double(at.y)};
  switch (event) {
    case WM_LBUTTONDOWN: case WM_LBUTTONUP: case WM_RBUTTONDOWN: case WM_RBUTTONUP:
    case WM_MBUTTONDOWN: case WM_MBUTTONUP:
      e.kind = TrayIconEvent::Kind::Click;
      e.button = event == WM_LBUTTONDOWN || event == WM_LBUTTONUP   ? MouseButton::Left
                 : event == WM_RBUTTONDOWN || event == WM_RBUTTONUP ? MouseButton::Right
                                                                    : MouseButton::Middle;
      e.state = event == WM_LBUTTONDOWN || event == WM_RBUTTONDOWN || event == WM_MBUTTONDOWN
                    ? ButtonState::Down
                    : ButtonState::Up;
      break;
    case WM_LBUTTONDBLCLK: case WM_RBUTTONDBLCLK: case WM_MBUTTONDBLCLK:
      e.kind = TrayIconEvent::Kind::DoubleClick;
      e.button = event == WM_LBUTTONDBLCLK ? MouseButton::Left
                 : event == WM_RBUTTONDBLCLK ? MouseButton::Right
                                             : MouseButton::Middle;
      break;
    case WM_MOUSEMOVE:
      e.kind = TrayIconEvent::Kind::Move;
      break;
    case WM_CONTEXTMENU:
      // A right click, and the menu key or Shift+F10 on the icon.
      open_menu(s, *t, at);
      return;
    case NIN_SELECT:
    case NIN_KEYSELECT: {
      // Enter or Space on the icon the keyboard has reached: a left click.
      // The notification area also selects after a left click's buttons,
      // and Enter sends two: within a double click's time of the last
      // click or selection, it is that one again.
      const DWORD now = GetTickCount();
      const bool again = t->clicked && now - t->clicked_at < GetDoubleClickTime();
      t->clicked = true;
      t->clicked_at = now;
      if (again) return;
      e.kind = TrayIconEvent::Kind::Click;
      e.button = MouseButton::Left;
      e.state = ButtonState::Up;
      break;
    }
    default:
      return;
  }
  if (event == WM_LBUTTONUP || event == WM_LBUTTONDBLCLK) {
    t->clicked = true;
    t->clicked_at = GetTickCount();
  }
  post_tray_icon_event(*s.app, t->id, e);
  if (event == WM_LBUTTONUP && t->menu_on_left_click) open_menu(s, *t, at);
}

}  // namespace framework::backend::detail

namespace framework::backend {

using namespace detail;

util::Status tray_add(App& app, const TrayConfig& config) {
  State& s = state(app);
  TrayIcon t;
  t.id = config.id;
  t.uid = UINT(s.trays.size() + 1);
  t.icon = icon_from_rgba(config.icon_width, config.icon_height, config.icon_rgba);
  if (!t.icon) return last_error("cannot create the tray icon's image");
  t.tooltip = wide_string(config.tooltip);
  t.menu = config.menu;
  t.menu_on_left_click = config.menu_on_left_click;
  // A refusal is no failure: at logon the notification area may not be
  // ready yet, and the icon is added as soon as it is.
  s.trays.push_back(std::move(t));
  add_missing_trays(s);
  return util::ok_status();
}

util::Status tray_set_menu(App& app, std::string_view id, const Menu& menu) {
  TrayIcon* t = tray_by_id(state(app), id);
  if (!t) return util::Error{"no tray icon with the id " + std::string(id)};
  // The popup menu is built from this each time it opens.
  t->menu = menu;
  return util::ok_status();
}

util::Status tray_set_tooltip(App& app, std::string_view id, std::string_view tooltip) {
  State& s = state(app);
  TrayIcon* t = tray_by_id(s, id);
  if (!t) return util::Error{"no tray icon with the id " + std::string(id)};
  t->tooltip = wide_string(tooltip);
  if (!t->shown) return util::ok_status();  // it comes with the icon
  NOTIFYICONDATAW nid = notify_data(s, *t);
  nid.uFlags = NIF_TIP | NIF_SHOWTIP;
  if (!Shell_NotifyIconW(NIM_MODIFY, &nid)) return util::Error{"the notification area refused the tooltip"};
  return util::ok_status();
}

}  // namespace framework::backend
