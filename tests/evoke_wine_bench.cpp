// How fast the evoke hotkey brings the main window up under Wine, against
// the floor of a bare ShowWindow of that same window in the same run.
//
//   scripts/wine-run build/windows/tests/evoke_wine_bench.exe
//
// It starts ostrel.exe (with the stand-in browser registered as Edge, on
// the fresh data directory of the session), then for each round: presses
// Ctrl+Backquote with SendInput and times until the adopted window is
// visible, presses it again and waits for it to be hidden; then times
// ShowWindow/ShowWindow(SW_HIDE) of the same window from here. Prints the
// medians and their ratio. A measurement, not a test: it asserts nothing.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <shlobj.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "wine_desktop.h"

namespace {

using winedesktop::press_evoke_hotkey;
using winedesktop::windows_path;

using Clock = std::chrono::steady_clock;




// Microseconds until IsWindowVisible(window) == visible; -1 after 5 s.
double until_visible(HWND window, bool visible, Clock::time_point from) {
  while (bool(IsWindowVisible(window)) != visible) {
    if (Clock::now() - from > std::chrono::seconds(5)) return -1;
    SwitchToThread();
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - from).count();
}

HWND main_window() {
  HWND found = nullptr;
  EnumWindows(
      [](HWND hwnd, LPARAM param) -> BOOL {
        wchar_t cls[64] = {}, title[128] = {};
        GetClassNameW(hwnd, cls, 64);
        GetWindowTextW(hwnd, title, 128);
        // The stand-in's window of the main page, once taken over.
        if (wcscmp(cls, L"Chrome_WidgetWin_1") == 0 && wcscmp(title, L"Ostrel") == 0 &&
            (GetWindowLongPtrW(hwnd, GWL_EXSTYLE) & WS_EX_TOOLWINDOW)) {
          *reinterpret_cast<HWND*>(param) = hwnd;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main() {
  const std::wstring app = windows_path(OSTREL_APP_PATH);
  const std::wstring standin = windows_path(STANDIN_BROWSER_PATH);
  RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe", nullptr,
                  REG_SZ, standin.c_str(), DWORD((standin.size() + 1) * sizeof(wchar_t)));
  std::wstring line = L"\"" + app + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    std::printf("cannot start ostrel.exe\n");
    return 1;
  }
  HWND window = nullptr;
  for (int i = 0; i < 400 && !(window = main_window()); ++i) Sleep(25);
  if (!window) {
    std::printf("the main window was not adopted\n");
    TerminateProcess(pi.hProcess, 1);
    return 1;
  }
  Sleep(500);  // the pages' start-up work

  const int rounds = 30;
  std::vector<double> evoke, bare;
  for (int i = 0; i < rounds; ++i) {
    SetCursorPos(200 + i, 200);
    const auto t = Clock::now();
    press_evoke_hotkey();
    const double us = until_visible(window, true, t);
    if (us < 0) break;
    evoke.push_back(us);
    press_evoke_hotkey();
    if (until_visible(window, false, Clock::now()) < 0) break;
    Sleep(30);
  }
  for (int i = 0; i < rounds; ++i) {
    const auto t = Clock::now();
    ShowWindow(window, SW_SHOWNA);
    bare.push_back(until_visible(window, true, t));
    ShowWindow(window, SW_HIDE);
    Sleep(30);
  }
  const double e = median(evoke), b = median(bare);
  std::printf("evoke hotkey to visible: median %.0f us over %zu rounds\n", e, evoke.size());
  std::printf("bare ShowWindow to visible: median %.0f us over %zu rounds\n", b, bare.size());
  std::printf("ratio: %.1f\n", b > 0 ? e / b : 0.0);

  // The quit item, as the desktop suite chooses it.
  HWND hidden = FindWindowW(L"OstrelFrameworkWindow", L"com.ostrel.app");
  PostMessageW(hidden, WM_APP + 1, MAKEWPARAM(300, 300), MAKELPARAM(WM_CONTEXTMENU, 1));
  for (int i = 0; i < 200; ++i) {
    HWND menu = FindWindowW(L"#32768", nullptr);
    if (menu && IsWindowVisible(menu)) {
      for (WPARAM vk : {VK_UP, VK_RETURN}) {
        PostMessageW(menu, WM_KEYDOWN, vk, 1);
        PostMessageW(menu, WM_KEYUP, vk, 1 | (1u << 30) | (1u << 31));
      }
      break;
    }
    Sleep(25);
  }
  if (WaitForSingleObject(pi.hProcess, 10000) != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 1);
  RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe");
  return 0;
}
