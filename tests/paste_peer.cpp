// A second program on the same desktop, for the Windows tests of clipboard
// output and paste.
//
//   paste_peer dump OUT FORMAT...
//       Writes one line per FORMAT (a number, or a registered name) to OUT:
//       "FORMAT HEX" with the clipboard block's bytes in hexadecimal, or
//       "FORMAT missing". The FORMAT "owner" gives "owner PID:TID", the
//       process and thread of the clipboard's owner window (0:0 for none).
//   paste_peer edit READY OUT TIMEOUT_MS [minimised] [keys=KEYS] [watch=HWND]
//       Shows a window with a focused edit control and writes its window
//       handle (decimal) to READY. Once the edit control holds text that has
//       not changed for 300 ms, writes it (UTF-8) to OUT and exits 0; exits
//       3 when nothing arrived within TIMEOUT_MS. With KEYS, also writes
//       there one line per V key that went down, "v" followed by the
//       modifiers down with it (" ctrl", " shift", " alt", " win"), "menu"
//       for each time the menu bar was asked for (a bare Alt), and last
//       "after" with the modifiers still down when it ends. With HWND (a
//       window of another program, decimal), each time its window is
//       activated it also writes there "active, watched shown" or "active,
//       watched hidden": whether that window was on the screen then.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(std::size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

bool write_whole(const std::wstring& path, const std::string& bytes) {
  FILE* f = _wfopen(path.c_str(), L"wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

int dump(const std::wstring& out, const std::vector<std::wstring>& formats) {
  bool open = false;
  for (int i = 0; i < 200 && !open; ++i) {
    open = OpenClipboard(nullptr) != 0;
    if (!open) Sleep(10);
  }
  if (!open) return 2;
  std::string text;
  for (const auto& name : formats) {
    if (name == L"owner") {
      DWORD pid = 0;
      const DWORD tid = GetWindowThreadProcessId(GetClipboardOwner(), &pid);
      text += "owner " + std::to_string(pid) + ":" + std::to_string(tid) + "\n";
      continue;
    }
    wchar_t* end = nullptr;
    UINT format = UINT(std::wcstoul(name.c_str(), &end, 10));
    if (end == name.c_str() || *end != L'\0') format = RegisterClipboardFormatW(name.c_str());
    text += utf8(name) + " ";
    HANDLE h = format != 0 ? GetClipboardData(format) : nullptr;
    const void* p = h != nullptr ? GlobalLock(h) : nullptr;
    if (p == nullptr) {
      text += "missing\n";
      continue;
    }
    const SIZE_T size = GlobalSize(h);
    static const char digits[] = "0123456789abcdef";
    for (SIZE_T i = 0; i < size; ++i) {
      const unsigned char b = static_cast<const unsigned char*>(p)[i];
      text.push_back(digits[b >> 4]);
      text.push_back(digits[b & 15]);
    }
    text += "\n";
    GlobalUnlock(h);
  }
  CloseClipboard();
  return write_whole(out, text) ? 0 : 2;
}

HWND EDIT = nullptr;
std::string KEYS;  // what the keys option records
HWND WATCHED = nullptr;

LRESULT CALLBACK frame_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_ACTIVATE && LOWORD(wp) != WA_INACTIVE && WATCHED != nullptr) {
    KEYS += IsWindowVisible(WATCHED) ? "active, watched shown\n" : "active, watched hidden\n";
  }
  if (msg == WM_SETFOCUS && EDIT != nullptr) {
    SetFocus(EDIT);
    return 0;
  }
  if (msg == WM_SYSCOMMAND && (wp & 0xFFF0) == SC_KEYMENU) {
    KEYS += "menu\n";
    return 0;
  }
  if (msg == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(w, msg, wp, lp);
}

std::wstring edit_text() {
  const int n = GetWindowTextLengthW(EDIT);
  std::wstring text(std::size_t(n) + 1, L'\0');
  const int got = GetWindowTextW(EDIT, text.data(), n + 1);
  text.resize(std::size_t(got > 0 ? got : 0));
  return text;
}

std::string modifiers(SHORT (*state)(int)) {
  std::string out;
  if (state(VK_CONTROL) < 0) out += " ctrl";
  if (state(VK_SHIFT) < 0) out += " shift";
  if (state(VK_MENU) < 0) out += " alt";
  if (state(VK_LWIN) < 0 || state(VK_RWIN) < 0) out += " win";
  return out;
}

SHORT WINAPI key_state(int vk) { return GetKeyState(vk); }
SHORT WINAPI async_key_state(int vk) { return GetAsyncKeyState(vk); }

// The modifiers down with the key event being handled, as the target of a
// paste sees them.
void note_key(const MSG& msg) {
  if ((msg.message != WM_KEYDOWN && msg.message != WM_SYSKEYDOWN) || msg.wParam != 'V') return;
  KEYS += "v" + modifiers(key_state) + "\n";
}

int edit(const std::wstring& ready, const std::wstring& out, DWORD timeout_ms, bool minimised,
         const std::wstring& keys) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSW wc{};
  wc.lpfnWndProc = frame_proc;
  wc.hInstance = instance;
  wc.lpszClassName = L"PastePeerFrame";
  if (!RegisterClassW(&wc)) return 4;
  HWND frame = CreateWindowExW(0, wc.lpszClassName, L"paste target", WS_OVERLAPPEDWINDOW, 50, 50,
                               400, 200, nullptr, nullptr, instance, nullptr);
  if (frame == nullptr) return 4;
  EDIT = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | WS_BORDER | ES_AUTOHSCROLL, 10,
                         10, 360, 30, frame, nullptr, instance, nullptr);
  if (EDIT == nullptr) return 4;
  ShowWindow(frame, SW_SHOWNORMAL);
  SetForegroundWindow(frame);
  SetFocus(EDIT);
  if (minimised) ShowWindow(frame, SW_MINIMIZE);
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  char handle[32];
  std::snprintf(handle, sizeof handle, "%llu", static_cast<unsigned long long>(
                                                   reinterpret_cast<std::uintptr_t>(frame)));
  if (!write_whole(ready, handle)) return 4;

  const DWORD start = GetTickCount();
  std::wstring last;
  DWORD last_change = start;
  SetTimer(frame, 1, 50, nullptr);
  // With the modifiers still down once the text is in (read while this
  // window is in front: Wine forgets injected keys when the focus moves).
  const auto finish = [&](int code) {
    KEYS += "after" + modifiers(async_key_state) + "\n";
    if (!keys.empty() && !write_whole(keys, KEYS)) return 4;
    return code;
  };
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    note_key(msg);
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
    const DWORD now = GetTickCount();
    const std::wstring text = edit_text();
    if (text != last) {
      last = text;
      last_change = now;
    }
    if (!last.empty() && now - last_change >= 300) {
      return finish(write_whole(out, utf8(last)) ? 0 : 4);
    }
    if (now - start >= timeout_ms) return finish(3);
  }
  return finish(3);
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 3) return 2;
  const std::wstring mode = argv[1];
  if (mode == L"dump") {
    std::vector<std::wstring> formats(argv + 3, argv + argc);
    return dump(argv[2], formats);
  }
  if (mode == L"edit" && argc >= 5) {
    bool minimised = false;
    std::wstring keys;
    for (int i = 5; i < argc; ++i) {
      const std::wstring option = argv[i];
      if (option == L"minimised") minimised = true;
      if (option.rfind(L"keys=", 0) == 0) keys = option.substr(5);
      if (option.rfind(L"watch=", 0) == 0) {
        WATCHED = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(std::wcstoull(option.c_str() + 6, nullptr, 10)));
      }
    }
    return edit(argv[2], argv[3], DWORD(std::wcstoul(argv[4], nullptr, 10)), minimised, keys);
  }
  return 2;
}
