// The tests' handle on the rest of the machine in the model build: other
// programs and their windows, what they copy, a clipboard held open, the
// clock, and faults of the services the listener thread uses. Only in the
// model build (OSTREL_PLATFORM_MODEL).
//
// The clock. sys::system_time_ms reads a virtual clock that only these
// functions move. sys::sleep_ms below LONG_SLEEP_MS (Sleep(0), the clipboard
// open retries, the paste routine's short pause) only yields the time slice
// and leaves the clock alone, so no test that never touches the clock can
// deadlock on a short sleep. Sleeps of LONG_SLEEP_MS or more (the listener
// supervisor's 5 s, the writer's 3 s retry) block until the clock has moved
// past their end; wait_for_long_sleepers lets a test wait until a thread is
// parked there before it moves the clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sys/sys.h"

namespace sys::model::control {

inline constexpr std::uint32_t LONG_SLEEP_MS = 1000;

// Back to a fresh machine: empty clipboard, no other programs or windows,
// no faults, the clock at its start. Only while no thread uses the model.
void reset();

// ---- Clock ----
std::int64_t now_ms();
void set_clock_ms(std::int64_t ms);
void advance_clock_ms(std::int64_t ms);
// Threads now blocked in a long sleep.
int long_sleepers();
// Waits (in real time, at most `timeout`) until at least `n` threads are
// blocked in a long sleep; false on timeout.
bool wait_for_long_sleepers(int n, std::chrono::milliseconds timeout);

// ---- Other programs and their windows ----
// A running program with that full image path, e.g. u"C:\\Tools\\KeePass.exe";
// returns its process id.
std::uint32_t add_process(std::u16string image_path);
// A program whose image name cannot be queried (a protected process); with
// can_open false even OpenProcess is refused.
std::uint32_t add_protected_process(bool can_open);
// A top-level window of process `pid` with that title.
Window add_window(std::uint32_t pid, std::u16string title);
// Brings `window` to the front (0: no foreground window).
void set_foreground(Window window);

// ---- What other programs put on the clipboard ----
// One copy by another program: open, empty, one SetClipboardData per present
// field in the order text, file list, "HTML Format", CF_DIBV5, "PNG", then
// `formats` and `registered`, close; the listeners are told once.
struct Copy {
  std::optional<std::u16string> text;               // CF_UNICODETEXT (NUL added)
  std::optional<std::vector<std::u16string>> files;  // CF_HDROP, wide
  std::optional<std::string> html;                  // "HTML Format" raw bytes
  std::optional<std::string> dib;                   // CF_DIBV5 raw bytes
  std::optional<std::string> png;                   // "PNG" raw bytes
  std::vector<std::pair<std::uint32_t, std::string>> formats;         // raw ids
  std::vector<std::pair<std::u16string, std::string>> registered;     // by name
};
void copy(const Copy& copy);
// Another program empties the clipboard.
void clear();

// Block builders for tests that set formats themselves.
std::string unicode_text_block(std::u16string_view text);  // adds one NUL unit
std::string hdrop_block(const std::vector<std::u16string>& paths, bool wide = true);
// "HTML Format" data with its Version/StartHTML/... header in front of `html`.
std::string html_format_block(std::string_view html);

// Another program holds the clipboard open until released: every open fails
// with ERROR_ACCESS_DENIED.
void hold_clipboard(bool held);
// The next `n` open attempts fail as if another program held it for a while.
void fail_next_opens(int n);
// GetClipboardSequenceNumber returns `value` instead of the real number
// (0 models "unavailable"); nullopt lifts the override.
void set_sequence_override(std::optional<std::uint32_t> value);
std::uint32_t sequence();
std::uint64_t open_attempts();
std::uint64_t successful_opens();
// The bytes of `format` on the clipboard now, for tests of clipboard writes.
std::optional<std::string> clipboard_bytes(std::uint32_t format);
std::optional<std::string> clipboard_bytes(std::u16string_view registered_name);
// Formats on the clipboard, in the order they were set.
std::vector<std::uint32_t> clipboard_formats();
// The next `n` RegisterClipboardFormatW calls fail.
void fail_next_format_registrations(int n);
// Live global-memory blocks (leak checks).
std::size_t live_blocks();

// ---- Faults of the listener's services ----
void fail_next_window_creations(int n);
void fail_next_add_listener(int n);
// The next `n` GetMessageW calls throw std::runtime_error, as a fault inside
// the listener thread would.
void throw_in_next_get_message(int n);
// The next `n` starts of a program thread fail (see take_thread_start_failure).
void fail_next_thread_starts(int n);
// Called by the program right before it starts a thread: true (and one
// failure consumed) when the start is to fail.
bool take_thread_start_failure();
// Message-only windows registered as clipboard listeners right now.
int listener_count();
// Posts WM_QUIT to the thread of every clipboard listener; their loops end.
void quit_listeners();
// Waits (real time) until listener_count() == n; false on timeout.
bool wait_for_listeners(int n, std::chrono::milliseconds timeout);

}  // namespace sys::model::control
