// What the suites that drive the desktop under Wine share: the keyboard as
// a user presses it, the Windows form of the paths CMake hands over, and the
// rest of the machine as the browser windows and the tray meet it.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace winedesktop {

// One key pressed or released, through SendInput.
inline void key(WORD vk, bool up) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
  SendInput(1, &in, sizeof in);
}

// Ctrl+Backquote, the evoke hotkey's default, pressed and released.
inline void press_evoke_hotkey() {
  key(VK_CONTROL, false);
  key(VK_OEM_3, false);
  key(VK_OEM_3, true);
  key(VK_CONTROL, true);
}

// A Unix path as Wine sees it: drive Z: is the Unix root. ASCII paths only.
inline std::wstring windows_path(std::string path) {
  if (!path.empty() && path[0] == '/') path = "Z:" + path;
  std::wstring out;
  for (char c : path) out.push_back(c == '/' ? L'\\' : wchar_t(static_cast<unsigned char>(c)));
  return out;
}

// The browser of a process that is ended: it holds a profile folder, with
// nobody watching it.
struct LeftoverBrowser {
  PROCESS_INFORMATION pi{};
  bool start(const std::wstring& standin, const std::wstring& profile) {
    std::wstring line = L"\"" + standin + L"\" --app=http://127.0.0.1:9/ \"--user-data-dir=" + profile + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    return CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi) != 0;
  }
  ~LeftoverBrowser() {
    if (!pi.hProcess) return;
    TerminateProcess(pi.hProcess, 9);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
  }
};

// A notification area that refuses every icon, as one that is not ready:
// Shell_NotifyIcon hands its requests to the first window of the class
// Shell_TrayWnd, which this one is while it lives. Its thread answers them.
struct RefusingNotificationArea {
  std::thread thread;
  HWND window = nullptr;
  // What reached it (icons added, modified or deleted) since it was made.
  static inline std::atomic<int> REQUESTS{0};

  RefusingNotificationArea() {
    REQUESTS = 0;
    std::promise<HWND> made;
    auto made_future = made.get_future();
    thread = std::thread([&made] {
      WNDCLASSW wc{};
      wc.lpfnWndProc = [](HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) -> LRESULT {
        if (msg == WM_COPYDATA) {
          ++REQUESTS;
          return FALSE;
        }
        if (msg == WM_DESTROY) PostQuitMessage(0);
        return DefWindowProcW(hwnd, msg, wparam, lparam);
      };
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = L"Shell_TrayWnd";
      RegisterClassW(&wc);
      made.set_value(CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, L"Shell_TrayWnd", L"", WS_POPUP, 0, 0, 0, 0,
                                     nullptr, nullptr, wc.hInstance, nullptr));
      MSG m;
      while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
      UnregisterClassW(L"Shell_TrayWnd", GetModuleHandleW(nullptr));
    });
    window = made_future.get();
  }
  // Gone: the real notification area takes the icons again.
  void remove() {
    if (!thread.joinable()) return;
    PostMessageW(window, WM_CLOSE, 0, 0);
    thread.join();
  }
  ~RefusingNotificationArea() { remove(); }
};

// The notification area as it is, with every request that reaches it
// counted: Shell_NotifyIcon hands its requests to the first window of the
// class Shell_TrayWnd, which this one is while it lives, and it hands each
// on to the real one (Wine's) and answers with its answer.
struct CountingNotificationArea {
  std::thread thread;
  HWND window = nullptr;
  static inline HWND REAL = nullptr;
  static inline std::atomic<int> REQUESTS{0};
  // The requests' Shell_NotifyIcon messages (NIM_ADD, NIM_SETFOCUS, ...), in order.
  static inline std::mutex MU;
  static inline std::vector<ULONG_PTR> MESSAGES;
  static std::vector<ULONG_PTR> messages() {
    std::lock_guard<std::mutex> lock(MU);
    return MESSAGES;
  }

  CountingNotificationArea() {
    REQUESTS = 0;
    {
      std::lock_guard<std::mutex> lock(MU);
      MESSAGES.clear();
    }
    REAL = FindWindowExW(nullptr, nullptr, L"Shell_TrayWnd", nullptr);
    std::promise<HWND> made;
    auto made_future = made.get_future();
    thread = std::thread([&made] {
      WNDCLASSW wc{};
      wc.lpfnWndProc = [](HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) -> LRESULT {
        if (msg == WM_COPYDATA) {
          ++REQUESTS;
          {
            std::lock_guard<std::mutex> lock(MU);
            MESSAGES.push_back(reinterpret_cast<const COPYDATASTRUCT*>(lparam)->dwData);
          }
          return REAL ? SendMessageW(REAL, WM_COPYDATA, wparam, lparam) : FALSE;
        }
        if (msg == WM_DESTROY) PostQuitMessage(0);
        return DefWindowProcW(hwnd, msg, wparam, lparam);
      };
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = L"Shell_TrayWnd";
      RegisterClassW(&wc);
      made.set_value(CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, L"Shell_TrayWnd", L"", WS_POPUP, 0, 0, 0, 0,
                                     nullptr, nullptr, wc.hInstance, nullptr));
      MSG m;
      while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
      UnregisterClassW(L"Shell_TrayWnd", GetModuleHandleW(nullptr));
    });
    window = made_future.get();
  }
  ~CountingNotificationArea() {
    PostMessageW(window, WM_CLOSE, 0, 0);
    thread.join();
  }
};

}  // namespace winedesktop
