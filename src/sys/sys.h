// The seam between the program and the Windows services it uses.
//
// Each function is one Windows call, shaped like it one for one: one attempt
// at opening the clipboard, the raw sequence number, raw format ids, raw
// global-memory blocks. Everything built on top (retries, format parsing,
// UTF-16 conversion, image headers) lives above this seam in portable code.
//
// Two implementations are chosen at link time: sys/win32 (the real calls)
// and sys/model (an in-process model of the same services, for Linux builds
// and tests; sys/model/control.h lets tests act as the rest of the machine).
// Handles are plain integers; 0 is the null handle. Unless said otherwise a
// function may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#if defined(_WIN32) && !defined(_WIN64)
#define SYS_CALLBACK __stdcall
#else
#define SYS_CALLBACK
#endif

namespace sys {

using Window = std::uintptr_t;  // HWND
using Memory = std::uintptr_t;  // HGLOBAL
using Handle = std::uintptr_t;  // HANDLE (process, token)
using Module = std::uintptr_t;  // HMODULE / HINSTANCE
using Layout = std::uintptr_t;  // HKL

// These names are macros of <windows.h>; a file that includes it first (the
// win32 backend, console code) still gets these constants declared, though
// there it must use the macros rather than the sys:: names.
#pragma push_macro("CF_UNICODETEXT")
#pragma push_macro("CF_HDROP")
#pragma push_macro("CF_DIBV5")
#pragma push_macro("WM_CLIPBOARDUPDATE")
#pragma push_macro("WM_DESTROY")
#pragma push_macro("WM_QUIT")
#undef CF_UNICODETEXT
#undef CF_HDROP
#undef CF_DIBV5
#undef WM_CLIPBOARDUPDATE
#undef WM_DESTROY
#undef WM_QUIT
inline constexpr std::uint32_t CF_UNICODETEXT = 13;
inline constexpr std::uint32_t CF_HDROP = 15;
inline constexpr std::uint32_t CF_DIBV5 = 17;
inline constexpr std::uint32_t WM_CLIPBOARDUPDATE = 0x031D;
inline constexpr std::uint32_t WM_DESTROY = 0x0002;
inline constexpr std::uint32_t WM_QUIT = 0x0012;
#pragma pop_macro("CF_UNICODETEXT")
#pragma pop_macro("CF_HDROP")
#pragma pop_macro("CF_DIBV5")
#pragma pop_macro("WM_CLIPBOARDUPDATE")
#pragma pop_macro("WM_DESTROY")
#pragma pop_macro("WM_QUIT")

// GetLastError of the calling thread.
std::uint32_t get_last_error();

// ---- Time ------------------------------------------------------------------

// GetSystemTimeAsFileTime as milliseconds since the Unix epoch (may be
// negative when the clock reads before 1970).
std::int64_t system_time_ms();
// Sleep(ms). Sleep(0) yields the rest of the time slice.
void sleep_ms(std::uint32_t ms);

// ---- The program and its threads ---------------------------------------------

// Called first by the entry of each program (ostrel, ostrel-cli), before
// any other call here. The real services need nothing; the model, whose
// clock otherwise moves only when its tests move it, then keeps the real
// time and really sleeps, since a person uses the program.
void begin_program();

// Asked right before the program starts a thread of its own (CreateThread,
// through std::thread): true when that start is to fail, and the caller then
// goes the way of a start the system refused. Windows refuses through
// std::thread itself, so the real services always answer false; the model
// answers true once for each start its tests asked to fail.
bool thread_start_refused();

// SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL): the
// calling thread is scheduled one step above the normal threads of its
// process's priority class. False when refused.
bool raise_thread_priority();

// ---- Clipboard -------------------------------------------------------------

// GetClipboardSequenceNumber; 0 when unavailable.
std::uint32_t get_clipboard_sequence_number();
// OpenClipboard(owner): one attempt; owner 0 opens without a window.
bool open_clipboard(Window owner);
// CloseClipboard.
bool close_clipboard();
// EmptyClipboard (clipboard must be open).
bool empty_clipboard();
// IsClipboardFormatAvailable.
bool is_clipboard_format_available(std::uint32_t format);
// GetClipboardData: the clipboard's own block (clipboard must be open); 0
// when the format is absent. The block stays the clipboard's.
Memory get_clipboard_data(std::uint32_t format);
// SetClipboardData: hands `block` over; returns it on success, 0 when
// refused (the caller then still owns the block).
Memory set_clipboard_data(std::uint32_t format, Memory block);
// RegisterClipboardFormatW; 0 on failure. The same name gives the same id.
std::uint32_t register_clipboard_format(std::u16string_view name);
// GetClipboardOwner: the window the clipboard was last emptied under; 0 when
// it was emptied without one (or the window is gone).
Window get_clipboard_owner();

// ---- Global memory ---------------------------------------------------------

// GlobalAlloc(GMEM_MOVEABLE, bytes); 0 on failure.
Memory global_alloc_moveable(std::size_t bytes);
// GlobalLock; nullptr on failure.
void* global_lock(Memory block);
// GlobalUnlock; false when the block is no longer locked (or on error).
bool global_unlock(Memory block);
// GlobalSize; 0 on failure.
std::size_t global_size(Memory block);
// GlobalFree; returns 0 on success, the block on failure.
Memory global_free(Memory block);

// ---- Processes and tokens ----------------------------------------------------

// GetCurrentProcessId.
std::uint32_t get_current_process_id();
// GetModuleHandleW(NULL); 0 on failure.
Module get_module_handle();
// OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid); 0 on failure.
Handle open_process_query_limited(std::uint32_t pid);
// QueryFullProcessImageNameW(process, 0, buf, &size) with a buffer of
// `capacity` units; fills `out` with the returned units. False on failure.
bool query_full_process_image_name(Handle process, std::size_t capacity, std::u16string& out);
// OpenProcessToken(process, TOKEN_QUERY); 0 on failure.
Handle open_process_token_query(Handle process);
// GetTokenInformation(token, TokenElevation) into a 4-byte value.
bool get_token_elevation(Handle token, std::uint32_t& elevation);
// GetTokenInformation(token, TokenIntegrityLevel): the last sub-authority of
// the mandatory label's SID (one of the INTEGRITY_* levels below, or one
// between them, such as medium plus 0x2100). False on failure.
bool get_token_integrity_level(Handle token, std::uint32_t& level);
inline constexpr std::uint32_t INTEGRITY_UNTRUSTED = 0x0000;
inline constexpr std::uint32_t INTEGRITY_LOW = 0x1000;
inline constexpr std::uint32_t INTEGRITY_MEDIUM = 0x2000;
inline constexpr std::uint32_t INTEGRITY_HIGH = 0x3000;  // elevated
inline constexpr std::uint32_t INTEGRITY_SYSTEM = 0x4000;
// CloseHandle.
bool close_handle(Handle handle);

// ---- Windows -----------------------------------------------------------------

// GetForegroundWindow; 0 when there is none.
Window get_foreground_window();
// GetWindowThreadProcessId: the thread id (0 on failure) and the process id
// through `pid` (0 on failure).
std::uint32_t get_window_thread_process_id(Window window, std::uint32_t& pid);
// GetWindowTextW into buf[0..capacity); returns the units copied (<= 0 none).
int get_window_text(Window window, char16_t* buf, int capacity);
// GetClassNameW into buf[0..capacity); returns the units copied (0 on failure).
int get_class_name(Window window, char16_t* buf, int capacity);
// IsWindow.
bool is_window(Window window);
// IsIconic.
bool is_iconic(Window window);
// DwmGetWindowAttribute(DWMWA_CLOAKED): true when the window is cloaked,
// visible to IsWindowVisible but drawn nowhere (a closed Start or Search,
// a window on another virtual desktop); false when not, or when it cannot
// be asked.
bool is_window_cloaked(Window window);
// ShowWindow(window, SW_RESTORE); returns the previous visibility.
bool show_window_restore(Window window);
// SetForegroundWindow.
bool set_foreground_window(Window window);

// ---- Message-only window and its loop ----------------------------------------

using WndProc = std::intptr_t(SYS_CALLBACK*)(Window window, std::uint32_t msg,
                                             std::uintptr_t wparam, std::intptr_t lparam);

struct Msg {
  Window window = 0;
  std::uint32_t message = 0;
  std::uintptr_t wparam = 0;
  std::intptr_t lparam = 0;
};

// RegisterClassW with style 0, no extra bytes, no icon, cursor, brush or
// menu; false on failure (also when the class exists already).
bool register_window_class(const char16_t* class_name, WndProc proc, Module instance);
// CreateWindowExW(0, class, name, 0, 0, 0, 0, 0, HWND_MESSAGE, 0, instance,
// 0); 0 on failure. The window belongs to the calling thread.
Window create_message_window(const char16_t* class_name, const char16_t* window_name,
                             Module instance);
// DestroyWindow (from the window's own thread).
bool destroy_window(Window window);
// AddClipboardFormatListener / RemoveClipboardFormatListener.
bool add_clipboard_format_listener(Window window);
bool remove_clipboard_format_listener(Window window);
// GetMessageW(&msg, 0, 0, 0) for the calling thread: >0 a message, 0 WM_QUIT,
// -1 error.
int get_message(Msg& msg);
// TranslateMessage / DispatchMessageW.
bool translate_message(const Msg& msg);
std::intptr_t dispatch_message(const Msg& msg);
// DefWindowProcW.
std::intptr_t def_window_proc(Window window, std::uint32_t msg, std::uintptr_t wparam,
                              std::intptr_t lparam);
// PostThreadMessageW(thread_id, msg, 0, 0).
bool post_thread_message(std::uint32_t thread_id, std::uint32_t msg);
// GetCurrentThreadId.
std::uint32_t get_current_thread_id();

// ---- Keyboard input ------------------------------------------------------------

// One KEYBDINPUT of SendInput.
struct KeyInput {
  std::uint16_t vk = 0;      // virtual-key code (0 with unicode)
  std::uint16_t scan = 0;    // scan code, or the UTF-16 unit with unicode
  bool key_up = false;       // KEYEVENTF_KEYUP
  bool scancode = false;     // KEYEVENTF_SCANCODE
  bool unicode = false;      // KEYEVENTF_UNICODE
  bool extended = false;     // KEYEVENTF_EXTENDEDKEY (right Ctrl and Alt, the Windows keys)
};

// SendInput of keyboard events; returns the number of events inserted.
// Keys that are down (held by the user) stay down: the events are merged
// into the keyboard's state, not sent on a fresh one.
std::uint32_t send_input(const KeyInput* inputs, std::uint32_t count);
// GetAsyncKeyState(vk): the high bit (0x8000) is set while the key is down.
// Left and right keys (VK_LSHIFT ...) are told apart; the generic ones
// (VK_SHIFT, VK_CONTROL, VK_MENU) are down while either side is.
std::int16_t get_async_key_state(std::uint16_t vk);
// GetKeyboardLayout(thread_id).
Layout get_keyboard_layout(std::uint32_t thread_id);
// VkKeyScanExW(ch, layout): low byte virtual key, high byte shift state;
// -1 when no key produces the character.
std::int16_t vk_key_scan(char16_t ch, Layout layout);
// MapVirtualKeyExW(code, map_type, layout): with MAPVK_VSC_TO_VK_EX the
// virtual key of the key at scan code `code` in that layout (0: none).
std::uint32_t map_virtual_key(std::uint32_t code, std::uint32_t map_type, Layout layout);

// ---- Registry (the current user's keys) ----------------------------------------

using Key = std::uintptr_t;  // HKEY

// HKEY_CURRENT_USER; sys::reg_* map it to the real predefined key.
inline constexpr Key HKCU = 0x80000001u;
// Access rights (REGSAM) and value types, as Windows numbers them.
inline constexpr std::uint32_t KEY_QUERY_VALUE_ACCESS = 0x0001;
inline constexpr std::uint32_t KEY_SET_VALUE_ACCESS = 0x0002;
inline constexpr std::uint32_t KEY_READ_ACCESS = 0x20019;
inline constexpr std::uint32_t KEY_WRITE_ACCESS = 0x20006;
inline constexpr std::uint32_t REG_SZ_TYPE = 1;
inline constexpr std::uint32_t REG_EXPAND_SZ_TYPE = 2;
inline constexpr std::uint32_t REG_BINARY_TYPE = 3;
// Status codes (LSTATUS) the callers tell apart.
inline constexpr std::int32_t REG_OK = 0;               // ERROR_SUCCESS
inline constexpr std::int32_t REG_NOT_FOUND = 2;        // ERROR_FILE_NOT_FOUND
inline constexpr std::int32_t REG_ACCESS_DENIED = 5;    // ERROR_ACCESS_DENIED
inline constexpr std::int32_t REG_MORE_DATA = 234;      // ERROR_MORE_DATA

// RegOpenKeyExW(parent, subkey, 0, access, &out): an existing key only.
std::int32_t reg_open_key(Key parent, std::u16string_view subkey, std::uint32_t access, Key& out);
// RegCreateKeyExW(parent, subkey, 0, nullptr, 0, access, nullptr, &out,
// nullptr): opens the key, creating it and its missing parents.
std::int32_t reg_create_key(Key parent, std::u16string_view subkey, std::uint32_t access, Key& out);
// RegSetValueExW(key, name, 0, type, data, size): needs KEY_SET_VALUE.
std::int32_t reg_set_value(Key key, std::u16string_view name, std::uint32_t type,
                           const void* data, std::uint32_t size);
// RegQueryValueExW(key, name, nullptr, &type, data, &size): with data null
// only the type and the size; REG_MORE_DATA when `size` is too small (size
// then holds what is needed). Needs KEY_QUERY_VALUE.
std::int32_t reg_query_value(Key key, std::u16string_view name, std::uint32_t* type, void* data,
                             std::uint32_t* size);
// RegDeleteValueW(key, name): REG_NOT_FOUND when there is no such value.
std::int32_t reg_delete_value(Key key, std::u16string_view name);
// RegCloseKey.
std::int32_t reg_close_key(Key key);

// GetModuleFileNameW(nullptr, buf, capacity): the running executable's full
// path into `out`; returns the units copied, 0 on failure, `capacity` when
// the path was cut (as Windows does, with ERROR_INSUFFICIENT_BUFFER).
std::uint32_t get_module_file_name(std::uint32_t capacity, std::u16string& out);

#pragma push_macro("VK_SHIFT")
#pragma push_macro("VK_CONTROL")
#pragma push_macro("VK_MENU")
#pragma push_macro("VK_LWIN")
#pragma push_macro("VK_RWIN")
#pragma push_macro("VK_LSHIFT")
#pragma push_macro("VK_RSHIFT")
#pragma push_macro("VK_LCONTROL")
#pragma push_macro("VK_RCONTROL")
#pragma push_macro("VK_LMENU")
#pragma push_macro("VK_RMENU")
#pragma push_macro("MAPVK_VK_TO_VSC")
#pragma push_macro("MAPVK_VSC_TO_VK_EX")
#undef VK_SHIFT
#undef VK_CONTROL
#undef VK_MENU
#undef VK_LWIN
#undef VK_RWIN
#undef VK_LSHIFT
#undef VK_RSHIFT
#undef VK_LCONTROL
#undef VK_RCONTROL
#undef VK_LMENU
#undef VK_RMENU
#undef MAPVK_VK_TO_VSC
#undef MAPVK_VSC_TO_VK_EX
// Virtual keys of the modifiers, generic and by side.
inline constexpr std::uint16_t VK_SHIFT = 0x10;
inline constexpr std::uint16_t VK_CONTROL = 0x11;
inline constexpr std::uint16_t VK_MENU = 0x12;  // Alt
inline constexpr std::uint16_t VK_LWIN = 0x5B;
inline constexpr std::uint16_t VK_RWIN = 0x5C;
inline constexpr std::uint16_t VK_LSHIFT = 0xA0;
inline constexpr std::uint16_t VK_RSHIFT = 0xA1;
inline constexpr std::uint16_t VK_LCONTROL = 0xA2;
inline constexpr std::uint16_t VK_RCONTROL = 0xA3;
inline constexpr std::uint16_t VK_LMENU = 0xA4;
inline constexpr std::uint16_t VK_RMENU = 0xA5;
// Map types of MapVirtualKeyExW.
inline constexpr std::uint32_t MAPVK_VK_TO_VSC = 0;
inline constexpr std::uint32_t MAPVK_VSC_TO_VK_EX = 3;
#pragma pop_macro("VK_SHIFT")
#pragma pop_macro("VK_CONTROL")
#pragma pop_macro("VK_MENU")
#pragma pop_macro("VK_LWIN")
#pragma pop_macro("VK_RWIN")
#pragma pop_macro("VK_LSHIFT")
#pragma pop_macro("VK_RSHIFT")
#pragma pop_macro("VK_LCONTROL")
#pragma pop_macro("VK_RCONTROL")
#pragma pop_macro("VK_LMENU")
#pragma pop_macro("VK_RMENU")
#pragma pop_macro("MAPVK_VK_TO_VSC")
#pragma pop_macro("MAPVK_VSC_TO_VK_EX")

}  // namespace sys
