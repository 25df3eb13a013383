// A second Windows process for the capture's Wine tests: it shows a window,
// brings it to the front and copies, as another program would.
//
//   capture_helper MODE[+MARK] TITLE READY_EVENT DONE_EVENT
// MODE: text | rich | files | htmlonly | image | delayed (text rendered
// only when asked for, WM_RENDERFORMAT) | htmlnul (HTML only, a NUL
// after EndHTML, as Chromium and Wine write it) | richtail (text, and HTML
// with bytes after EndHTML) | front (no copy: its window in front) |
// hold[:MS] (no copy: holds the clipboard open under its window, which stays
// in the back, for MS milliseconds or until DONE_EVENT). MARK marks the copy
// as a password manager does: "exclude" (ExcludeClipboardContentFromMonitor-
// Processing, empty), "viewerignore" (Clipboard Viewer Ignore, empty),
// "nohistory" or "history" (CanIncludeInClipboardHistory with the DWORD 0 or
// 1), "cloud" (CanUploadToCloudClipboard, the DWORD 0); or "background":
// the copy is made under a window that stays in the back, as from a tray
// icon. After copying (or once holding) it sets the named event READY_EVENT,
// then keeps its window up until DONE_EVENT is set (at most 30 s).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool put(UINT format, const void* data, size_t size) {
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size);
  if (!block) return false;
  void* p = GlobalLock(block);
  std::memcpy(p, data, size);
  GlobalUnlock(block);
  if (!SetClipboardData(format, block)) {
    GlobalFree(block);
    return false;
  }
  return true;
}

bool put_text(const std::wstring& text) {
  return put(CF_UNICODETEXT, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
}

bool put_html(const std::string& html, const std::string& tail = "") {
  // Header offsets in fixed-width digits, as browsers write them.
  char header[160];
  const char* fmt = "Version:0.9\r\nStartHTML:%08u\r\nEndHTML:%08u\r\nStartFragment:%08u\r\nEndFragment:%08u\r\n";
  const unsigned header_len = unsigned(std::snprintf(header, sizeof header, fmt, 0u, 0u, 0u, 0u));
  std::snprintf(header, sizeof header, fmt, header_len, unsigned(header_len + html.size()), header_len,
                unsigned(header_len + html.size()));
  const std::string data = std::string(header) + html + tail;
  return put(RegisterClipboardFormatW(L"HTML Format"), data.data(), data.size());
}

bool put_files(const std::vector<std::wstring>& paths) {
  // DROPFILES: pFiles = 20, pt = (0, 0), fNC = FALSE, fWide = TRUE.
  std::vector<char> block(20, '\0');
  block[0] = 20;
  block[16] = 1;
  for (const auto& p : paths) {
    const char* bytes = reinterpret_cast<const char*>(p.c_str());
    block.insert(block.end(), bytes, bytes + (p.size() + 1) * sizeof(wchar_t));
  }
  block.insert(block.end(), sizeof(wchar_t), '\0');
  return put(CF_HDROP, block.data(), block.size());
}

bool put_image() {
  // 2 x 2, top row red and green, bottom row blue and white, stored
  // bottom-up after a BITMAPV5HEADER with an alpha mask.
  BITMAPV5HEADER h = {};
  h.bV5Size = sizeof h;
  h.bV5Width = 2;
  h.bV5Height = 2;
  h.bV5Planes = 1;
  h.bV5BitCount = 32;
  h.bV5Compression = BI_BITFIELDS;
  h.bV5SizeImage = 16;
  h.bV5RedMask = 0x00FF0000;
  h.bV5GreenMask = 0x0000FF00;
  h.bV5BlueMask = 0x000000FF;
  h.bV5AlphaMask = 0xFF000000;
  h.bV5CSType = 0x73524742;  // LCS_sRGB
  h.bV5Intent = 4;           // LCS_GM_IMAGES
  const unsigned char pixels[16] = {255, 0, 0, 255, 255, 255, 255, 255,   // bottom: blue, white
                                    0, 0, 255, 255, 0, 255, 0, 255};      // top: red, green
  std::vector<char> block(sizeof h + sizeof pixels);
  std::memcpy(block.data(), &h, sizeof h);
  std::memcpy(block.data() + sizeof h, pixels, sizeof pixels);
  return put(CF_DIBV5, block.data(), block.size());
}

// Delayed rendering: the text is made only when a reader asks for it.
LRESULT CALLBACK helper_proc(HWND window, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == WM_RENDERFORMAT && wparam == CF_UNICODETEXT) {
    put_text(L"rendered on demand");
    return 0;
  }
  return DefWindowProcW(window, msg, wparam, lparam);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 5) return 2;
  std::wstring mode = argv[1];
  std::wstring mark;
  if (const auto plus = mode.find(L'+'); plus != std::wstring::npos) {
    mark = mode.substr(plus + 1);
    mode.resize(plus);
  }
  HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[3]);
  HANDLE done = OpenEventW(SYNCHRONIZE, FALSE, argv[4]);
  if (!ready || !done) return 3;

  WNDCLASSW wc = {};
  wc.lpfnWndProc = helper_proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"OstrelCaptureHelper";
  RegisterClassW(&wc);
  const bool hold = mode.rfind(L"hold", 0) == 0;
  const bool in_front = !hold && mark != L"background";
  HWND window = CreateWindowExW(0, wc.lpszClassName, argv[2],
                                WS_OVERLAPPEDWINDOW | (in_front ? WS_VISIBLE : 0), 10, 10, 300, 200,
                                nullptr, nullptr, wc.hInstance, nullptr);
  if (!window) return 4;
  if (in_front) {
    ShowWindow(window, SW_SHOW);
    SetForegroundWindow(window);
  }
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);

  bool ok = mode == L"front";
  for (int attempt = 0; attempt < 50 && !ok; ++attempt) {
    if (OpenClipboard(window)) {
      ok = true;
      break;
    }
    Sleep(10);
  }
  if (!ok) return 5;
  if (mode == L"front") {
    ok = true;
  } else if (hold) {
    // Opened under a window: Wine refuses other opens only then.
    SetEvent(ready);
    if (mode.size() > 5) {
      Sleep(DWORD(std::wcstoul(mode.c_str() + 5, nullptr, 10)));
    } else {
      WaitForSingleObject(done, 30000);
    }
    CloseClipboard();
    ok = true;
  }
  if (mode != L"front" && !hold) EmptyClipboard();
  if (mode == L"text") {
    ok = put_text(L"copied by the helper \u2713");
  } else if (mode == L"rich") {
    ok = put_text(L"Bold move") && put_html("<html><body><b>Bold</b> move</body></html>");
  } else if (mode == L"files") {
    ok = put_text(L"ignored") && put_files({L"C:\\helper\\a.txt", L"C:\\helper\\\u6587\u4ef6.png"});
  } else if (mode == L"htmlonly") {
    ok = put_html("<HTML><P>only &amp; html</P></HTML>");
  } else if (mode == L"image") {
    ok = put_image();
  } else if (mode == L"delayed") {
    // A NULL block is also what success returns here: the last error tells.
    SetLastError(0);
    SetClipboardData(CF_UNICODETEXT, nullptr);
    ok = GetLastError() == 0;
  } else if (mode == L"htmlnul") {
    ok = put_html("<HTML><P>only &amp; html</P></HTML>", std::string(1, '\0'));
  } else if (mode == L"richtail") {
    ok = put_text(L"Bold move") &&
         put_html("<html><body><b>Bold</b> move</body></html>", std::string("\r\n<p>after the end</p>") + '\0');
  }
  if (mark == L"exclude" || mark == L"viewerignore") {
    // Present is enough; the data is not looked at.
    const wchar_t* name =
        mark == L"exclude" ? L"ExcludeClipboardContentFromMonitorProcessing" : L"Clipboard Viewer Ignore";
    ok = ok && put(RegisterClipboardFormatW(name), "", 1);
  } else if (mark == L"nohistory" || mark == L"history") {
    const DWORD value = mark == L"history" ? 1 : 0;
    ok = ok && put(RegisterClipboardFormatW(L"CanIncludeInClipboardHistory"), &value, sizeof value);
  } else if (mark == L"cloud") {
    const DWORD value = 0;
    ok = ok && put(RegisterClipboardFormatW(L"CanUploadToCloudClipboard"), &value, sizeof value);
  }
  if (mode != L"front" && !hold) CloseClipboard();
  if (!ok) return 6;

  if (!hold) SetEvent(ready);
  // Keep the window (and so the foreground) until the test has read.
  const DWORD until = GetTickCount() + 30000;
  while (GetTickCount() < until) {
    if (MsgWaitForMultipleObjects(1, &done, FALSE, 100, QS_ALLINPUT) == WAIT_OBJECT_0) break;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
  DestroyWindow(window);
  return 0;
}
