// The in-process model of the Windows services: one state for the whole
// process, guarded by one mutex. The sys/model/*.cpp files implement sys.h on
// it; control.h is how tests (and the model desktop) act as the rest of the
// machine.
//
// Adding fields: a module that models more of Windows (keyboard input,
// elevation, window placement) adds its fields to State below, in a section
// of its own marked with its module name, gives each a default member
// initialiser, and adds it to control::reset() (control.cpp), which copies
// the defaults over field by field because the mutex and the condition
// variable cannot be reassigned. Touch the fields only while holding
// State::mu; never call a window procedure or block on the clock while
// holding it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sys/sys.h"

namespace sys::model {

// The process id the model gives this program; other programs get their own.
inline constexpr std::uint32_t OWN_PID = 4242;

// Error codes the model reports through get_last_error.
inline constexpr std::uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr std::uint32_t ERROR_INVALID_HANDLE = 6;
inline constexpr std::uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr std::uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr std::uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr std::uint32_t ERROR_CLASS_ALREADY_EXISTS = 1410;
inline constexpr std::uint32_t ERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr std::uint32_t ERROR_CLIPBOARD_NOT_OPEN = 1418;

struct MemoryBlock {
  std::vector<std::uint8_t> bytes;
  int locks = 0;
};

struct ProcessInfo {
  std::uint32_t pid = 0;
  // Full Win32 path; nullopt models a protected process whose image name
  // cannot be queried.
  std::optional<std::u16string> image_path;
  bool can_open = true;  // false: OpenProcess is refused
  bool elevated = false;
  // The token's integrity level; unset: high when elevated, else medium.
  // INTEGRITY_UNREADABLE: the query fails.
  std::optional<std::uint32_t> integrity;
};
inline constexpr std::uint32_t INTEGRITY_UNREADABLE = 0xFFFFFFFFu;

struct WindowInfo {
  Window id = 0;
  std::uint32_t pid = 0;
  std::uint32_t thread_id = 0;  // the model thread id owning the window
  std::u16string title;
  std::u16string class_name;
  bool message_only = false;
  // A window of the program itself, not one standing for a page's browser
  // window (control::add_own_window).
  bool own_top_level = false;
  bool clipboard_listener = false;
  WndProc proc = nullptr;
  // -- paste (window state) fields go here --
  bool iconic = false;
  bool cloaked = false;
};

// ---- paste: keyboard input, elevation, foreground switching ----
// One event that send_input inserted, with the number of the send_input call
// that carried it, the foreground window at that moment and the keys down
// right after it (by side: VK_LSHIFT, not VK_SHIFT), what the window that
// receives it sees of the keyboard.
struct KeyRecord {
  KeyInput input;
  std::uint32_t call = 0;
  Window foreground = 0;
  std::set<std::uint16_t> down;
};

struct PasteModel {
  std::vector<KeyRecord> keys;            // every inserted key event
  std::uint32_t send_input_calls = 0;
  std::deque<std::uint32_t> send_input_limits;  // per next call: most events inserted
  bool refuse_foreground = false;         // SetForegroundWindow fails (foreground lock)
  // The foreground right (control::enforce_foreground_right): the rule is
  // in force; the program received the user's last input.
  bool enforce_right = false;
  bool input_right = false;
  std::map<std::uint32_t, Layout> thread_layouts;  // model thread id -> layout
  std::set<Handle> tokens;                // open token handles (also in process_handles)
  bool record_timeline = false;
  std::vector<std::string> timeline;      // see control::paste_timeline
  int fail_empty = 0;                     // the next N EmptyClipboard calls fail
  std::set<std::uint32_t> refused_formats;  // SetClipboardData refuses these
  // The keyboard: keys down now (by side), whether the user or an injection
  // pressed them, and for the keys the user holds, how many more reads of
  // their state (get_async_key_state) they stay held (-1: until released).
  std::set<std::uint16_t> keys_down;
  std::map<std::uint16_t, int> user_holds;
  // What the user does right before letting go of a key held for a count
  // of reads (control::hold_key).
  std::map<std::uint16_t, std::function<void()>> before_let_go;
};

// ---- registry: the current user's keys ----
struct RegistryValue {
  std::uint32_t type = 0;
  std::string bytes;
};
struct RegistryKey {
  std::map<std::u16string, RegistryValue> values;  // by lower-cased name
};
struct OpenKey {
  std::u16string path;  // lower-cased, below HKCU, "" for HKCU itself
  std::uint32_t access = 0;
};
struct RegistryModel {
  std::map<std::u16string, RegistryKey> keys;  // by lower-cased path below HKCU
  std::map<Key, OpenKey> open;
  Key next_key = 0x7000;
  std::set<std::u16string> write_denied;      // lower-cased paths: no write access
  std::optional<std::u16string> module_file_name;  // nullopt: the real executable
};

// The keys every fresh machine has (lower-cased paths below HKCU).
RegistryModel fresh_registry();

struct State {
  std::mutex mu;
  // Signalled on every clock move, message post and clipboard change.
  std::condition_variable cv;

  // ---- clock ----
  std::int64_t now_ms = 1'765'000'000'000;  // 2025-12-06, an arbitrary fixed start
  int long_sleepers = 0;                    // threads waiting on the virtual clock

  // ---- clipboard ----
  std::uint32_t sequence = 1;
  std::optional<std::uint32_t> sequence_override;  // e.g. 0: "unavailable"
  std::uint32_t open_thread = 0;                   // model thread id holding it, 0 none
  bool changed_while_open = false;
  bool held_by_other = false;         // another program holds it open
  std::int64_t held_for_sleep_ms = 0;  // held until short sleeps add up to this
  int before_open_countdown = 0;      // open attempts until before_open runs
  std::function<void()> before_open;  // see control::before_open
  std::uint32_t before_get_data_format = 0;  // see control::before_get_data
  std::function<void()> before_get_data;
  int waiting_copies = 0;             // other programs' copies waiting for the clipboard
  int fail_open_attempts = 0;         // the next N open attempts fail
  std::uint64_t open_attempts = 0;    // every open_clipboard call
  std::uint64_t opens = 0;            // successful opens
  std::uint64_t queries = 0;          // IsClipboardFormatAvailable and GetClipboardData calls
  std::map<std::uint32_t, Memory> data;  // format -> block owned by the clipboard
  // OpenClipboard's window of the open now, and the clipboard's owner: the
  // window the last EmptyClipboard was called under (0: none). Windows
  // refuses SetClipboardData once the clipboard was emptied without one.
  Window open_owner = 0;
  Window owner = 0;
  bool emptied_without_owner = false;
  std::map<std::u16string, std::uint32_t> registered_formats;
  std::uint32_t next_format = 0xC000;
  int fail_register_format = 0;       // the next N registrations fail

  // ---- global memory ----
  std::map<Memory, MemoryBlock> blocks;
  Memory next_block = 0x1000;
  std::size_t alloc_limit = std::size_t(1) << 31;  // larger allocations fail
  std::function<void()> before_next_alloc;        // see control::before_next_global_alloc

  // ---- processes and windows ----
  std::map<std::uint32_t, ProcessInfo> processes;
  std::uint32_t next_pid = 5000;
  std::map<Handle, std::uint32_t> process_handles;  // open handle -> pid
  Handle next_handle = 0x400;
  std::map<Window, WindowInfo> windows;
  Window next_window = 0x10000;
  Window foreground = 0;
  bool module_handle_fails = false;

  // ---- message-only windows and loops ----
  std::map<std::u16string, WndProc> classes;
  std::map<std::uint32_t, std::deque<Msg>> queues;  // model thread id -> queue
  int fail_create_window = 0;         // the next N window creations fail
  int fail_add_listener = 0;          // the next N AddClipboardFormatListener calls fail
  int throw_in_get_message = 0;       // the next N get_message calls throw
  int fail_thread_start = 0;          // the next N thread starts (control.h) fail
  std::set<std::uint32_t> raised_threads;  // model thread ids that raised their priority

  // -- paste (keyboard, elevation) fields go here --
  PasteModel paste;

  // ---- registry and module file name ----
  RegistryModel registry = fresh_registry();

  // ---- clock mode ----
  bool real_time = false;  // system_time_ms reads the real clock, sleeps sleep
};


// The one state of the process.
State& state();
// The process `pid`, this program's own made on first use (Windows can
// always open its caller); null for another pid that does not exist. With
// the state's lock held.
ProcessInfo* process_locked(State& s, std::uint32_t pid);

// The calling thread's model thread id (stable for the thread's life, never 0).
std::uint32_t current_thread_id();

// Whether the window in front is the program's own (control::add_own_window):
// the program is then the foreground process. With the state's lock held.
bool own_in_front_locked(const State& s);
// Whether SetForegroundWindow(window) by the program is refused now: the
// foreground lock or a missing foreground right, while another window than
// it or the program's own is in front. With the state's lock held.
bool switch_refused_locked(const State& s, Window window);

// SetLastError for the calling thread.
void set_last_error(std::uint32_t code);

// Called with State::mu held after the clipboard content changed and was
// closed: moves nothing itself, posts WM_CLIPBOARDUPDATE to every listener.
void notify_clipboard_listeners_locked(State& s);

// Frees a block (with State::mu held); false when it is not a live block.
bool free_block_locked(State& s, Memory block);

// Calls the foreground observer (control.h) when `before` != `after`. Takes
// no lock; call it after releasing State::mu.
void notify_foreground_change(Window before, Window after);

// paste: called by sleep_ms for every short sleep; adds "sleep N" to the
// paste timeline while it is being recorded. Takes State::mu itself.
void note_short_sleep(std::uint32_t ms);

}  // namespace sys::model
