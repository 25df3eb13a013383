// The real Windows services behind sys.h: time, the clipboard, global
// memory, processes and windows, the message-only window and its loop.
// Each function is the one Windows call it is named after.
#include <vector>

#include "sys/win32/win32.h"

namespace sys {

using win32::handle;
using win32::hglobal;
using win32::hwnd;
using win32::wide;

// This must be called before any other call that could overwrite the calling thread's last error.
std::uint32_t get_last_error() { return GetLastError(); }

// ---- Time ----

std::int64_t system_time_ms() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  // The two 32-bit halves join into one tick count. At the Unix epoch it reads 116444736000000000;
  // dividing by 10000 gives 11644473600000 ms, and subtracting the offset gives 0.
  const std::int64_t ticks =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  // 100 ns ticks since 1601-01-01; the Unix epoch is 11644473600 s later.
  return ticks / 10000 - 11644473600000LL;
}

void sleep_ms(std::uint32_t ms) { Sleep(ms); }

// ---- The program and its threads ----

void begin_program() {}

// The real services never refuse here; a refused start shows up through std::thread itself.
bool thread_start_refused() { return false; }

bool raise_thread_priority() {
  // This acts on the calling thread only, since GetCurrentThread names whichever thread calls it.
  return SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL) != 0;
}

// ---- Clipboard ----

std::uint32_t get_clipboard_sequence_number() { return GetClipboardSequenceNumber(); }
// Owner 0 becomes a null HWND, which opens the clipboard without a window.
bool open_clipboard(Window owner) { return OpenClipboard(hwnd(owner)) != 0; }
bool close_clipboard() { return CloseClipboard() != 0; }
bool empty_clipboard() { return EmptyClipboard() != 0; }
bool is_clipboard_format_available(std::uint32_t format) {
  return IsClipboardFormatAvailable(format) != 0;
}
Memory get_clipboard_data(std::uint32_t format) {
  // The handle is returned as is; it is never freed here, because the block stays the clipboard's.
  return reinterpret_cast<Memory>(GetClipboardData(format));
}
Memory set_clipboard_data(std::uint32_t format, Memory block) {
  // On success the same block comes back; after that the caller must not free it.
  return reinterpret_cast<Memory>(SetClipboardData(format, handle(block)));
}
Window get_clipboard_owner() { return reinterpret_cast<Window>(GetClipboardOwner()); }
std::uint32_t register_clipboard_format(std::u16string_view name) {
  // The view may lack a terminator, so a NUL-ended copy is made for the W call.
  std::u16string terminated(name);
  return RegisterClipboardFormatW(wide(terminated.c_str()));
}

// ---- Global memory ----

Memory global_alloc_moveable(std::size_t bytes) {
  return reinterpret_cast<Memory>(GlobalAlloc(GMEM_MOVEABLE, bytes));
}
void* global_lock(Memory block) { return GlobalLock(hglobal(block)); }
bool global_unlock(Memory block) { return GlobalUnlock(hglobal(block)) != 0; }
std::size_t global_size(Memory block) { return GlobalSize(hglobal(block)); }
// GlobalFree returns null on success, so 0 means freed and the block back means it failed.
Memory global_free(Memory block) { return reinterpret_cast<Memory>(GlobalFree(hglobal(block))); }

// ---- Processes ----

std::uint32_t get_current_process_id() { return GetCurrentProcessId(); }
Module get_module_handle() { return reinterpret_cast<Module>(GetModuleHandleW(nullptr)); }
Handle open_process_query_limited(std::uint32_t pid) {
  return reinterpret_cast<Handle>(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
}
bool query_full_process_image_name(Handle process, std::size_t capacity, std::u16string& out) {
  out.clear();
  // Zero is rejected, and anything above the DWORD range would not fit the in/out size the call
  // takes.
  if (capacity == 0 || capacity > 0xFFFFFFFFu) return false;
  std::vector<wchar_t> buf(capacity, L'\0');
  // The size goes in as the buffer's capacity and comes back as the units written, without the
  // terminator.
  DWORD size = static_cast<DWORD>(capacity);
  if (!QueryFullProcessImageNameW(handle(process), 0, buf.data(), &size)) return false;
  // The returned size is clamped to the buffer, so assign never reads past it.
  if (size > capacity) size = static_cast<DWORD>(capacity);
  out.assign(reinterpret_cast<const char16_t*>(buf.data()), size);
  return true;
}
bool close_handle(Handle h) { return CloseHandle(handle(h)) != 0; }

// ---- Windows ----

Window get_foreground_window() { return reinterpret_cast<Window>(GetForegroundWindow()); }
std::uint32_t get_window_thread_process_id(Window window, std::uint32_t& pid) {
  DWORD p = 0;
  // `pid` is always written, so it is 0 when the call fails.
  const DWORD tid = GetWindowThreadProcessId(hwnd(window), &p);
  pid = p;
  return tid;
}
int get_window_text(Window window, char16_t* buf, int capacity) {
  return GetWindowTextW(hwnd(window), reinterpret_cast<wchar_t*>(buf), capacity);
}
int get_class_name(Window window, char16_t* buf, int capacity) {
  return GetClassNameW(hwnd(window), reinterpret_cast<wchar_t*>(buf), capacity);
}
bool is_window(Window window) { return IsWindow(hwnd(window)) != 0; }

// ---- Message-only window and its loop ----

bool register_window_class(const char16_t* class_name, WndProc proc, Module instance) {
  WNDCLASSW wc = {};
  wc.style = 0;
  // On x64 there is one calling convention, and the parameter types have the
  // sizes of HWND, UINT, WPARAM and LPARAM (checked above).
  wc.lpfnWndProc = reinterpret_cast<WNDPROC>(reinterpret_cast<void*>(proc));
  // The instance must match the one later passed to create_message_window for the class to be
  // found.
  wc.hInstance = reinterpret_cast<HINSTANCE>(instance);
  wc.lpszClassName = wide(class_name);
  return RegisterClassW(&wc) != 0;
}

Window create_message_window(const char16_t* class_name, const char16_t* window_name,
                             Module instance) {
  // HWND_MESSAGE as the parent makes a window that is never shown and only receives messages; it
  // belongs to the calling thread.
  return reinterpret_cast<Window>(CreateWindowExW(0, wide(class_name), wide(window_name), 0, 0, 0, 0,
                                                  0, HWND_MESSAGE, nullptr,
                                                  reinterpret_cast<HINSTANCE>(instance), nullptr));
}

bool destroy_window(Window window) { return DestroyWindow(hwnd(window)) != 0; }
bool add_clipboard_format_listener(Window window) {
  return AddClipboardFormatListener(hwnd(window)) != 0;
}
bool remove_clipboard_format_listener(Window window) {
  return RemoveClipboardFormatListener(hwnd(window)) != 0;
}

int get_message(Msg& msg) {
  MSG m = {};
  const BOOL r = GetMessageW(&m, nullptr, 0, 0);
  msg.window = reinterpret_cast<Window>(m.hwnd);
  msg.message = m.message;
  msg.wparam = m.wParam;
  msg.lparam = m.lParam;
  // GetMessageW's BOOL can be -1, so it is normalized to exactly 1, 0 or -1 for callers that
  // compare.
  return r > 0 ? 1 : r == 0 ? 0 : -1;
}

namespace {
// Only the four fields Msg carries are copied; time and cursor point stay zero.
MSG to_msg(const Msg& msg) {
  MSG m = {};
  m.hwnd = hwnd(msg.window);
  m.message = msg.message;
  m.wParam = msg.wparam;
  m.lParam = msg.lparam;
  return m;
}
}  // namespace

bool translate_message(const Msg& msg) {
  const MSG m = to_msg(msg);
  return TranslateMessage(&m) != 0;
}
std::intptr_t dispatch_message(const Msg& msg) {
  const MSG m = to_msg(msg);
  // The result is the window procedure's own return value.
  return DispatchMessageW(&m);
}
std::intptr_t def_window_proc(Window window, std::uint32_t msg, std::uintptr_t wparam,
                              std::intptr_t lparam) {
  return DefWindowProcW(hwnd(window), msg, wparam, lparam);
}
bool post_thread_message(std::uint32_t thread_id, std::uint32_t msg) {
  // wParam and lParam are always 0, so only the message id reaches the thread.
  return PostThreadMessageW(thread_id, msg, 0, 0) != 0;
}
std::uint32_t get_current_thread_id() { return GetCurrentThreadId(); }

}  // namespace sys
