// The Windows backend until the real one is written: every platform
// operation reports that it is not available yet, except the ones plain
// Windows calls give at once (the roaming folder, the process's arguments).
#include <cstdlib>
#include <string>

#include "framework/backend.h"
#include "sys/win32/win32.h"
#include "util/text.h"

#include <shellapi.h>

namespace framework::backend {

namespace {

util::Error not_yet(const char* what) {
  return util::Error{std::string(what) + " is not available on this platform yet"};
}

}  // namespace

util::Status start(App&) { return util::ok_status(); }
void stop(App&) {}
// Until the real loop pumps messages and wakes on a posted one, the loop
// looks at its queue every few milliseconds.
void wait(App&) { MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT); }
void wake(App&) {}

util::Result<WindowId> create_window(App&, const WindowConfig&, std::string_view) {
  return not_yet("the window");
}
util::Result<WindowState> window_state(App&, WindowId) { return not_yet("the window"); }
util::Status show_window(App&, WindowId, bool) { return not_yet("the window"); }
util::Status hide_window(App&, WindowId) { return not_yet("the window"); }
util::Status focus_window(App&, WindowId) { return not_yet("the window"); }
util::Status set_outer_position(App&, WindowId, PhysicalPosition) { return not_yet("the window"); }
util::Status set_inner_size(App&, WindowId, PhysicalSize) { return not_yet("the window"); }
util::Status start_dragging(App&, WindowId) { return not_yet("the window"); }
void destroy_window(App&, WindowId) {}

util::Result<CursorPosition> cursor_position(App&) { return not_yet("the cursor position"); }
util::Result<std::vector<Monitor>> monitors(App&) { return not_yet("the monitor list"); }

util::Status tray_add(App&, const TrayConfig&) { return not_yet("the tray icon"); }
util::Status tray_set_menu(App&, std::string_view, const Menu&) { return not_yet("the tray icon"); }
util::Status tray_set_tooltip(App&, std::string_view, std::string_view) { return not_yet("the tray icon"); }

util::Status shortcut_register(App&, const Shortcut&) { return not_yet("the global-shortcut service"); }
void shortcut_unregister(App&, const Shortcut&) {}

util::Result<bool> single_instance_acquire(App&, std::string_view) {
  return not_yet("the single-instance guard");
}
util::Status single_instance_hand_over(App&, std::string_view, const std::vector<std::string>&,
                                       const std::string&) {
  return not_yet("the single-instance guard");
}

std::vector<std::string> process_arguments() {
  std::vector<std::string> out;
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr) return out;
  for (int i = 0; i < argc; ++i) {
    const std::wstring arg(argv[i]);
    out.push_back(util::utf16_to_utf8(std::u16string(arg.begin(), arg.end())));
  }
  LocalFree(argv);
  return out;
}

std::string working_directory() {
  std::wstring buf(32768, L'\0');
  const DWORD n = GetCurrentDirectoryW(DWORD(buf.size()), buf.data());
  if (n == 0 || n >= buf.size()) return "";
  return util::utf16_to_utf8(std::u16string(buf.begin(), buf.begin() + n));
}

util::Result<std::optional<std::filesystem::path>> save_dialog(App&, WindowId, const std::string&,
                                                               const std::vector<FileFilter>&) {
  return not_yet("the save dialog");
}

util::Result<std::filesystem::path> roaming_app_data() {
  const wchar_t* appdata = _wgetenv(L"APPDATA");
  if (appdata == nullptr || *appdata == 0) {
    return util::Error{"the roaming application-data folder cannot be determined"};
  }
  return std::filesystem::path(appdata);
}

void after_setup(App&) {}
std::optional<util::Error> fault(std::string_view) { return std::nullopt; }

}  // namespace framework::backend
