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
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sys/model/state.h"
#include "sys/sys.h"

namespace sys::model::control {

inline constexpr std::uint32_t LONG_SLEEP_MS = 1000;

// Back to a fresh machine: empty clipboard, no other programs or windows,
// no faults, a fresh registry, the virtual clock at its start. Only while no
// thread uses the model (and no application of the framework runs: its
// windows are windows of the model). The foreground observer stays.
void reset();

// ---- Clock ----
// Real-time mode, for the model build of the programs (a person uses them;
// sys::begin_program switches it on): system_time_ms reads the real clock
// and every sleep really sleeps. Off after reset(); tests leave it off or
// switch it on themselves.
void set_real_time(bool on);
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
// A top-level window of process `pid` with that title and window class.
Window add_window(std::uint32_t pid, std::u16string title, std::u16string class_name = u"");
// A hidden top-level window of this program itself, of the calling thread
// (the framework's own window; the pages' windows, OWN_PID windows in the
// model, stand for their browser's). In front, it makes the program the
// foreground process: its switches are neither locked nor short of the
// foreground right, and the user's input goes to it (see
// enforce_foreground_right).
Window add_own_window();
// Brings `window` to the front (0: no foreground window).
void set_foreground(Window window);

// Called after every change of the foreground window made through
// set_foreground or SetForegroundWindow, on the thread that made it, with no
// lock of the model held (it may call back into sys). One observer; an
// empty function removes it. The framework's model desktop uses it to tell
// the program's windows that they lost or gained the focus.
using ForegroundObserver = std::function<void(Window before, Window after)>;
void set_foreground_observer(ForegroundObserver observer);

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
  // The window the copy was made under (GetClipboardOwner), one of
  // add_window's; 0: none.
  Window owner = 0;
};
// (GCC's -Wextra warns on designated initialisers that leave fields out;
// suites that use them silence -Wmissing-field-initializers.)
void copy(const Copy& copy);
// Another program copies just this Unicode text.
void copy_text(std::u16string_view text);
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
// Another program holds the clipboard open for `ms` milliseconds, measured
// by the short sleeps of the threads that wait for it (the virtual clock
// does not move for them): every open fails until those sleeps add up to
// `ms`. 0 releases it at once.
void hold_clipboard_for_ms(std::int64_t ms);
// Runs `action` once, at the start of the `nth` open attempt from now (1:
// the next), on the thread that makes it and with no lock of the model held
// (it may copy, as another program would between two reads). An empty
// function takes it back; reset() does too.
void before_open(int nth, std::function<void()> action);
// Runs `action` once, at the start of the next GetClipboardData of `format`,
// on the thread that makes it and with no lock of the model held: between
// two steps of a read, while the reader holds the clipboard open. An empty
// function takes it back; reset() does too.
void before_get_data(std::uint32_t format, std::function<void()> action);
// Waits (real time, at most `timeout`) until at least `n` copies of other
// programs (copy, copy_text, clear) wait for the clipboard to be closed;
// false on timeout.
bool wait_for_waiting_copies(int n, std::chrono::milliseconds timeout);
// The next `n` open attempts fail as if another program held it for a while.
void fail_next_opens(int n);
// GetClipboardSequenceNumber returns `value` instead of the real number
// (0 models "unavailable"); nullopt lifts the override.
void set_sequence_override(std::optional<std::uint32_t> value);
std::uint32_t sequence();
std::uint64_t open_attempts();
std::uint64_t successful_opens();
// IsClipboardFormatAvailable and GetClipboardData calls so far: how often
// the program looked at what is on the clipboard.
std::uint64_t clipboard_queries();
// The bytes of `format` on the clipboard now, for tests of clipboard writes.
std::optional<std::string> clipboard_bytes(std::uint32_t format);
std::optional<std::string> clipboard_bytes(std::u16string_view registered_name);
// Formats on the clipboard, in the order they were set.
std::vector<std::uint32_t> clipboard_formats();
// GetClipboardOwner: the window the clipboard was last emptied under: the
// `owner` of another program's copy, the window the program opened it with;
// 0 after a copy without one and after an open without a window (when
// Windows refuses the write, too).
Window clipboard_owner();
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
// The next `n` starts of a program thread fail: sys::thread_start_refused
// answers true for each of them.
void fail_next_thread_starts(int n);
// Message-only windows registered as clipboard listeners right now.
int listener_count();
// Posts WM_QUIT to the thread of every clipboard listener; their loops end.
void quit_listeners();
// Whether the calling thread raised its priority (sys::raise_thread_priority).
bool thread_priority_raised();
// Whether there is a clipboard listener and the thread of each raised its
// priority.
bool listeners_priority_raised();
// Waits (real time) until listener_count() == n; false on timeout.
bool wait_for_listeners(int n, std::chrono::milliseconds timeout);

// ---- Paste: keyboard input, elevation, window state ----
// Keyboard layouts the model knows: what VkKeyScanExW and MapVirtualKeyExW
// give for the letter "v" and for Control.
inline constexpr Layout LAYOUT_US = 0x04090409;      // "v": VK 0x56, scan 0x2F
inline constexpr Layout LAYOUT_DVORAK = 0xF0020409;  // "v": VK 0x56, scan 0x34
inline constexpr Layout LAYOUT_GREEK = 0x04080408;   // no key types "v"
// German (QWERTZ): Y and Z change places, and the punctuation keys have the
// virtual keys of kbdgr (the key left of 1 is VK_OEM_5, not VK_OEM_3).
// MAPVK_VSC_TO_VK_EX knows the writing-system keys of US, German and French.
inline constexpr Layout LAYOUT_GERMAN = 0x04070407;
// French (AZERTY): A and Q, Z and W change places, M is right of L, and
// the punctuation keys have the virtual keys of kbdfr.
inline constexpr Layout LAYOUT_FRENCH = 0x040C040C;
inline constexpr std::uint16_t SCAN_CONTROL = 0x1D;

// The keyboard layout of a window's thread (every thread starts with
// LAYOUT_US).
void set_window_layout(Window window, Layout layout);
// Minimises (or restores) a window of another program.
void set_iconic(Window window, bool iconic);
bool iconic(Window window);
// Cloaks (or uncloaks) a window of another program: it stays a visible
// window, drawn nowhere, as Start or Search once closed.
void set_cloaked(Window window, bool cloaked);
// Whether a process's token reports elevation; OWN_PID is this program.
void set_elevated(std::uint32_t pid, bool elevated);
// The integrity level a process's token reports (sys::INTEGRITY_*; without
// one set: high when elevated, else medium); INTEGRITY_UNREADABLE makes
// the token's query fail. OWN_PID is this program.
void set_integrity_level(std::uint32_t pid, std::uint32_t level);
// The foreground lock: while set, SetForegroundWindow fails whenever a
// window is in front (as for this program when the window in front is not
// its own process's, say the browser's window of one of its pages, and the
// last input went elsewhere); with no window in front, or the program's own
// (add_own_window), it still succeeds.
void refuse_foreground_switch(bool refuse);
// The foreground right as Windows grants it. While enforced, a foreground
// switch by the program (SetForegroundWindow, and the framework's focus
// requests of its windows) succeeds only with no window in front, with the
// program's own in front (it is the foreground process) or while the
// program holds the right. The user's input to the program (a hotkey's
// press: give_input(true)) gives it; the user's next input to another
// program (give_input(false)) takes it back: a click elsewhere, input to a
// page's window (which belongs to the browser), the hotkey's own key
// release (hotkey_released), which goes to the window in front, so not
// while the program's own window is there, and likewise keys the program
// sends (send_input) into a window that is not its own. Off after reset().
void enforce_foreground_right(bool on);
void give_input(bool to_program);
void hotkey_released();
// Whether a foreground switch by the program succeeds now (always while the
// rule is not enforced).
bool foreground_switch_allowed();
// Whether SetForegroundWindow(window) would succeed now, under the
// foreground lock as well (the framework's own switches, which the paste
// timeline does not record).
bool foreground_window_switch_allowed(Window window);
// The user presses `vk` (by side: VK_LSHIFT, VK_RMENU, VK_LWIN, ...) and
// holds it for the next `reads` reads of its state (get_async_key_state of
// it or of its generic key), then lets go; -1 holds it until release_key.
// `before_let_go`, when given with a count, runs once as the user lets go,
// on the reading thread with no lock of the model held (the user clicks
// into another window, say, and then lets go of the key).
// Injected events change the same state: an injected key-up releases a key
// the user holds (SendInput does not reset the keyboard; it adds to it).
void hold_key(std::uint16_t vk, int reads = -1, std::function<void()> before_let_go = {});
void release_key(std::uint16_t vk);
// The keys down now, by side.
std::set<std::uint16_t> keys_down();
// The next send_input calls insert at most limits[0], limits[1], ... events
// (0: the call fails); later calls insert everything.
void limit_next_send_inputs(std::vector<std::uint32_t> limits);
// GlobalAlloc fails for blocks larger than `bytes` (as when memory runs out).
void limit_global_alloc(std::size_t bytes);
// Runs `action` once, at the start of the next GlobalAlloc, on the thread
// that calls it and with no lock of the model held (it may copy, open the
// clipboard or wait for the capture): a writer that makes its blocks there
// has prepared its data and not yet opened the clipboard. An empty function
// takes it back; reset() does too.
void before_next_global_alloc(std::function<void()> action);
// The next `n` EmptyClipboard calls fail (the clipboard stays as it was).
void fail_next_empties(int n);
// SetClipboardData refuses blocks of `format` while set.
void refuse_clipboard_format(std::uint32_t format, bool refuse);
// Every key event inserted so far, in order.
std::vector<KeyRecord> sent_keys();
// Token and process handles not yet closed (leak checks).
std::size_t open_handles();

// The paste timeline: while recording, each of these calls appends one line,
// in the order they happen:
//   "restore 0x{window}"       ShowWindow(SW_RESTORE)
//   "foreground 0x{window}"    SetForegroundWindow (also when refused)
//   "sleep {ms}"               a short sleep_ms
//   "input {event}; {event}"   one send_input call, every event it was given,
//                              each "vk {hex} scan {hex} down|up" plus
//                              " scancode" / " unicode" for those flags
// Recording starts off; reset() clears it and stops it.
void record_paste_timeline(bool on);
std::vector<std::string> paste_timeline();
// One timeline event line of `input`, as paste_timeline writes it.
std::string describe_key(const KeyInput& input);

// ---- Registry of the current user, and the module file name ----
// Key paths are below HKEY_CURRENT_USER ("SOFTWARE\\Microsoft\\..."), any case.
// A fresh machine has the keys "...\\CurrentVersion\\Run" and
// "...\\CurrentVersion\\Explorer\\StartupApproved\\Run", both empty.
struct RegistryEntry {
  std::uint32_t type = 0;
  std::string bytes;
};
std::optional<RegistryEntry> registry_value(std::u16string_view key_path, std::u16string_view name);
// Writes a value as another program (or the system) would, creating the key.
void set_registry_value(std::u16string_view key_path, std::u16string_view name, std::uint32_t type,
                        std::string bytes);
// Removes a key with everything below it.
void delete_registry_key(std::u16string_view key_path);
// While denied, the key cannot be opened or created for writing
// (ERROR_ACCESS_DENIED); reading still works.
void deny_registry_write(std::u16string_view key_path, bool denied);
// Registry handles not yet closed (leak checks).
std::size_t open_registry_keys();
// What GetModuleFileNameW reports; nullopt: the real executable's path.
void set_module_file_name(std::optional<std::u16string> path);

}  // namespace sys::model::control
