/*
 * Implements the tests' controls of the model machine, each taking the shared State's mutex `s.mu`
 * and, where a thread may be blocked on the change, waking `s.cv`. Copies by other programs queue
 * until no thread holds the clipboard open, then free every block, allocate fresh ones in a fixed
 * order, move the sequence number and tell the listeners once. The block builders lay out
 * little-endian bytes. The wait helpers block in real time on the condition variable. The
 * foreground observer sits in its own slot under a separate mutex, so it can run with no model
 * lock held.
 */
#include "sys/model/control.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#include "sys/model/state.h"
#include "util/text.h"

namespace sys::model::control {

namespace {

// Caller holds `s.mu`. Handles step by 0x10, so a higher handle always means a later allocation,
// which clipboard_formats relies on. An empty view gives a zero-byte block, which global_lock
// refuses.
Memory new_block_locked(State& s, std::string_view bytes) {
  Memory id = s.next_block;
  s.next_block += 0x10;
  s.blocks[id].bytes.assign(bytes.begin(), bytes.end());
  return id;
}

// Folds only ASCII A–Z to lower case, so u"PNG" and u"png" share one id. Unlike
// register_clipboard_format it never fails on an empty name or an injected fault. A new name takes
// `next_format` and advances it.
std::uint32_t register_locked(State& s, std::u16string_view name) {
  std::u16string key;
  for (char16_t c : name) key.push_back(c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c);
  auto [it, inserted] = s.registered_formats.emplace(key, s.next_format);
  if (inserted) ++s.next_format;
  return it->second;
}

// Frees the block the format had before allocating its replacement, so setting a format twice
// leaves one live block for it. Each call moves the sequence by one.
void set_locked(State& s, std::uint32_t format, std::string_view bytes) {
  auto it = s.data.find(format);
  if (it != s.data.end()) free_block_locked(s, it->second);
  s.data[format] = new_block_locked(s, bytes);
  ++s.sequence;
}

// The predicate is checked under `s.mu` on every wake. After `timeout` of real time, wait_for
// returns the predicate's last value, so false means it never held.
template <typename Pred>
bool wait_real(std::chrono::milliseconds timeout, Pred pred) {
  auto& s = state();
  std::unique_lock<std::mutex> lock(s.mu);
  return s.cv.wait_for(lock, timeout, [&] { return pred(s); });
}

// Low byte then high byte per unit (UTF-16LE). No terminator is added here.
void append_u16(std::string& out, std::u16string_view units) {
  for (char16_t c : units) {
    out.push_back(char(c & 0xFF));
    out.push_back(char(c >> 8));
  }
}

// Little-endian, so 20 becomes the bytes 14 00 00 00.
void append_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
}

}  // namespace

void reset() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  // Reassign field by field through a fresh State (the mutex and condition
  // variable cannot be copied).
  State fresh;
  // Defaults come from a default-constructed State, so each starting value is defined in one place
  // only.
  s.now_ms = fresh.now_ms;
  s.long_sleepers = 0;
  s.sequence = fresh.sequence;
  s.sequence_override.reset();
  s.open_thread = 0;
  s.changed_while_open = false;
  s.held_by_other = false;
  s.held_for_sleep_ms = 0;
  s.before_open_countdown = 0;
  s.before_open = nullptr;
  s.before_get_data_format = 0;
  s.before_get_data = nullptr;
  s.waiting_copies = 0;
  s.fail_open_attempts = 0;
  s.open_attempts = 0;
  s.opens = 0;
  s.queries = 0;
  s.data.clear();
  s.open_owner = 0;
  s.owner = 0;
  s.emptied_without_owner = false;
  s.registered_formats.clear();
  s.next_format = fresh.next_format;
  s.fail_register_format = 0;
  s.blocks.clear();
  s.next_block = fresh.next_block;
  s.alloc_limit = fresh.alloc_limit;
  s.before_next_alloc = nullptr;
  s.processes.clear();
  s.next_pid = fresh.next_pid;
  s.process_handles.clear();
  s.next_handle = fresh.next_handle;
  s.windows.clear();
  s.next_window = fresh.next_window;
  s.foreground = 0;
  s.module_handle_fails = false;
  s.classes.clear();
  s.queues.clear();
  s.fail_create_window = 0;
  s.fail_add_listener = 0;
  s.throw_in_get_message = 0;
  s.fail_thread_start = 0;
  s.raised_threads.clear();
  s.paste = PasteModel{};
  s.registry = fresh_registry();
  s.real_time = false;
  // Waiters re-check their predicates against the fresh state. A copy waiting for `open_thread ==
  // 0`, for example, now proceeds.
  s.cv.notify_all();
}

// Wakes sleepers so they re-evaluate under the new mode.
void set_real_time(bool on) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.real_time = on;
  s.cv.notify_all();
}

// Reads through sys::system_time_ms, not `s.now_ms`, so it follows whichever clock that function
// uses.
std::int64_t now_ms() { return sys::system_time_ms(); }

void set_clock_ms(std::int64_t ms) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.now_ms = ms;
  s.cv.notify_all();
}

// Long sleepers wake and compare the moved clock with the end of their sleep.
void advance_clock_ms(std::int64_t ms) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.now_ms += ms;
  s.cv.notify_all();
}

int long_sleepers() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.long_sleepers;
}

bool wait_for_long_sleepers(int n, std::chrono::milliseconds timeout) {
  return wait_real(timeout, [n](State& s) { return s.long_sleepers >= n; });
}

// Process ids step by 4 from `next_pid`. The id is returned for add_window.
std::uint32_t add_process(std::u16string image_path) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  ProcessInfo p;
  p.pid = s.next_pid;
  s.next_pid += 4;
  p.image_path = std::move(image_path);
  s.processes[p.pid] = p;
  return p.pid;
}

// No image path is stored, so it keeps its default. Only `can_open` is set.
std::uint32_t add_protected_process(bool can_open) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  ProcessInfo p;
  p.pid = s.next_pid;
  s.next_pid += 4;
  p.can_open = can_open;
  s.processes[p.pid] = p;
  return p.pid;
}

// Ids step by 0x10. `pid` is not checked against the known processes.
Window add_window(std::uint32_t pid, std::u16string title, std::u16string class_name) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  WindowInfo w;
  w.id = s.next_window;
  s.next_window += 0x10;
  w.pid = pid;
  // The one thread of that other program that has windows (far from the
  // ids the model gives the program's own threads).
  w.thread_id = 0x40000000u + pid;
  w.title = std::move(title);
  w.class_name = std::move(class_name);
  s.windows[w.id] = w;
  return w.id;
}

// Marked `own_top_level` and bound to the calling thread, so messages posted to that thread's
// queue reach the caller.
Window add_own_window() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  WindowInfo w;
  w.id = s.next_window;
  s.next_window += 0x10;
  w.pid = OWN_PID;
  w.thread_id = current_thread_id();
  w.own_top_level = true;
  s.windows[w.id] = w;
  return w.id;
}

// The previous foreground counts only if that window still exists, else it is reported as 0. The
// new window is stored unchecked. The observer runs after the lock is released.
void set_foreground(Window window) {
  Window before = 0;
  {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    before = s.windows.count(s.foreground) ? s.foreground : 0;
    s.foreground = window;
  }
  notify_foreground_change(before, window);
}

namespace {
std::mutex OBSERVER_MU;
// Heap-allocated and never deleted, so the slot stays usable during static destruction. Access it
// only under OBSERVER_MU.
ForegroundObserver& observer_slot() {
  static ForegroundObserver* o = new ForegroundObserver();
  return *o;
}
}  // namespace

void set_foreground_observer(ForegroundObserver observer) {
  std::lock_guard<std::mutex> lock(OBSERVER_MU);
  observer_slot() = std::move(observer);
}

}  // namespace sys::model::control

namespace sys::model {

// No change, no call. The observer is copied under OBSERVER_MU and called unlocked, so it may call
// set_foreground_observer or set_foreground itself without deadlock.
void notify_foreground_change(Window before, Window after) {
  if (before == after) return;
  control::ForegroundObserver observer;
  {
    std::lock_guard<std::mutex> lock(control::OBSERVER_MU);
    observer = control::observer_slot();
  }
  if (observer) observer(before, after);
}

}  // namespace sys::model

namespace sys::model::control {

// `waiting_copies` rises and waiters are woken before blocking, so wait_for_waiting_copies can see
// this copy queued. The wait ends only when no thread holds the clipboard open.
void copy(const Copy& c) {
  auto& s = state();
  std::unique_lock<std::mutex> lock(s.mu);
  // Another program can only write once nobody holds the clipboard open.
  ++s.waiting_copies;
  s.cv.notify_all();
  s.cv.wait(lock, [&] { return s.open_thread == 0; });
  --s.waiting_copies;
  for (auto& [format, block] : s.data) free_block_locked(s, block);
  s.data.clear();
  // An owner not among the known windows becomes 0.
  s.owner = s.windows.count(c.owner) ? c.owner : 0;
  // One step for the implicit empty, then one per format set. A copy with text and PNG moves the
  // sequence by 3.
  ++s.sequence;
  if (c.text) set_locked(s, CF_UNICODETEXT, unicode_text_block(*c.text));
  if (c.files) set_locked(s, CF_HDROP, hdrop_block(*c.files));
  // Registers the name on every copy. After the first time this returns the same id and consumes
  // no new one.
  if (c.html) set_locked(s, register_locked(s, u"HTML Format"), *c.html);
  if (c.dib) set_locked(s, CF_DIBV5, *c.dib);
  if (c.png) set_locked(s, register_locked(s, u"PNG"), *c.png);
  for (auto& [format, bytes] : c.formats) set_locked(s, format, bytes);
  for (auto& [name, bytes] : c.registered) set_locked(s, register_locked(s, name), bytes);
  notify_clipboard_listeners_locked(s);
}

void copy_text(std::u16string_view text) {
  Copy c;
  c.text = std::u16string(text);
  copy(c);
}

// Same queueing as copy. It leaves no data and no owner, and moves the sequence once.
void clear() {
  auto& s = state();
  std::unique_lock<std::mutex> lock(s.mu);
  ++s.waiting_copies;
  s.cv.notify_all();
  s.cv.wait(lock, [&] { return s.open_thread == 0; });
  --s.waiting_copies;
  for (auto& [format, block] : s.data) free_block_locked(s, block);
  s.data.clear();
  s.owner = 0;
  ++s.sequence;
  notify_clipboard_listeners_locked(s);
}

// Example: u"hi" gives 68 00 69 00 00 00, six bytes.
std::string unicode_text_block(std::u16string_view text) {
  std::string out;
  append_u16(out, text);
  append_u16(out, std::u16string_view(u"\0", 1));
  return out;
}

// pFiles is 20, the size of the five 32-bit header fields, so the list follows directly. Example:
// wide, one path u"a", gives 20 + 4 + 2 = 26 bytes. Narrow output keeps only each unit's low byte.
std::string hdrop_block(const std::vector<std::u16string>& paths, bool wide) {
  // DROPFILES: pFiles, pt.x, pt.y, fNC, fWide; then the NUL-separated list
  // closed by one more NUL.
  std::string out;
  append_u32(out, 20);
  append_u32(out, 0);
  append_u32(out, 0);
  append_u32(out, 0);
  append_u32(out, wide ? 1 : 0);
  for (const auto& p : paths) {
    if (wide) {
      append_u16(out, p);
      append_u16(out, std::u16string_view(u"\0", 1));
    } else {
      for (char16_t c : p) out.push_back(char(c & 0xFF));
      out.push_back('\0');
    }
  }
  if (wide) {
    append_u16(out, std::u16string_view(u"\0", 1));
  } else {
    out.push_back('\0');
  }
  return out;
}

std::string html_format_block(std::string_view html) {
  // Offsets are written with a fixed width so the header length is known
  // before they are filled in.
  const char* header_fmt =
      "Version:0.9\r\nStartHTML:%010zu\r\nEndHTML:%010zu\r\n"
      "StartFragment:%010zu\r\nEndFragment:%010zu\r\n";
  char probe[256];
  const std::size_t header_len =
      static_cast<std::size_t>(std::snprintf(probe, sizeof probe, header_fmt, 0, 0, 0, 0));
  const std::size_t start = header_len;
  // Example: an 8-byte `html` without markers gives StartHTML 105, EndHTML 113 and the same
  // fragment range.
  const std::size_t end = header_len + html.size();
  std::size_t frag_start = start, frag_end = end;
  const auto open = html.find("<!--StartFragment-->");
  const auto close = html.find("<!--EndFragment-->");
  // Uses the first occurrence of each marker. The fragment starts after the start marker and ends
  // where the end marker begins. With either marker missing, the whole html is the fragment.
  if (open != std::string_view::npos && close != std::string_view::npos) {
    frag_start = start + open + std::strlen("<!--StartFragment-->");
    frag_end = start + close;
  }
  char header[256];
  std::snprintf(header, sizeof header, header_fmt, start, end, frag_start, frag_end);
  return std::string(header) + std::string(html);
}

// Only sets the flag that open_clipboard checks. Copies by other programs do not consult it.
void hold_clipboard(bool held) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.held_by_other = held;
}

void hold_clipboard_for_ms(std::int64_t ms) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.held_for_sleep_ms = ms;
}

// An empty action zeroes the countdown. open_clipboard decrements it per attempt and fires at
// zero, so an `nth` of 0 or less never fires.
void before_open(int nth, std::function<void()> action) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.before_open_countdown = action ? nth : 0;
  s.before_open = std::move(action);
}

// Format 0 is stored when the action is empty.
void before_get_data(std::uint32_t format, std::function<void()> action) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.before_get_data_format = action ? format : 0;
  s.before_get_data = std::move(action);
}

bool wait_for_waiting_copies(int n, std::chrono::milliseconds timeout) {
  return wait_real(timeout, [n](State& s) { return s.waiting_copies >= n; });
}

// Overwrites any count left from earlier, rather than adding to it.
void fail_next_opens(int n) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.fail_open_attempts = n;
}

// A value of 0 is returned as given, not treated as absent.
void set_sequence_override(std::optional<std::uint32_t> value) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.sequence_override = value;
}

std::uint32_t sequence() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.sequence;
}

std::uint64_t open_attempts() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.open_attempts;
}

std::uint64_t successful_opens() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.opens;
}

std::uint64_t clipboard_queries() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.queries;
}

// nullopt when the format is absent or its block no longer exists.
std::optional<std::string> clipboard_bytes(std::uint32_t format) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.data.find(format);
  if (it == s.data.end()) return std::nullopt;
  auto b = s.blocks.find(it->second);
  if (b == s.blocks.end()) return std::nullopt;
  return std::string(b->second.bytes.begin(), b->second.bytes.end());
}

// Registering is a side effect: an unknown name takes a new id, consuming `next_format`, and then
// yields nullopt.
std::optional<std::string> clipboard_bytes(std::u16string_view registered_name) {
  std::uint32_t format = 0;
  {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    format = register_locked(s, registered_name);
  }
  return clipboard_bytes(format);
}

std::vector<std::uint32_t> clipboard_formats() {
  // The map orders by id; blocks are allocated in increasing order, so the
  // block handle tells the order in which the formats were set.
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  std::vector<std::pair<Memory, std::uint32_t>> order;
  for (auto& [format, block] : s.data) order.emplace_back(block, format);
  std::sort(order.begin(), order.end());
  std::vector<std::uint32_t> out;
  for (auto& [block, format] : order) out.push_back(format);
  return out;
}

// A stored owner whose window is gone reads as 0.
Window clipboard_owner() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.windows.count(s.owner) ? s.owner : 0;
}

void fail_next_format_registrations(int n) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.fail_register_format = n;
}

std::size_t live_blocks() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.blocks.size();
}

void fail_next_window_creations(int n) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.fail_create_window = n;
}

void fail_next_add_listener(int n) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.fail_add_listener = n;
}

void throw_in_next_get_message(int n) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.throw_in_get_message = n;
  s.cv.notify_all();
}

void fail_next_thread_starts(int n) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.fail_thread_start = n;
}

int listener_count() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  int n = 0;
  for (auto& [id, w] : s.windows) n += w.clipboard_listener ? 1 : 0;
  return n;
}

// Posts one WM_QUIT per listener window, so a thread with two listeners gets two. The notify wakes
// threads waiting for messages.
void quit_listeners() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  for (auto& [id, w] : s.windows) {
    if (w.clipboard_listener) s.queues[w.thread_id].push_back(Msg{0, WM_QUIT, 0, 0});
  }
  s.cv.notify_all();
}

bool thread_priority_raised() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.raised_threads.count(current_thread_id()) != 0;
}

// False when there is no listener at all, and false at the first listener whose thread did not
// raise its priority.
bool listeners_priority_raised() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  bool any = false;
  for (auto& [id, w] : s.windows) {
    if (!w.clipboard_listener) continue;
    if (s.raised_threads.count(w.thread_id) == 0) return false;
    any = true;
  }
  return any;
}

// Requires an exact count, not "at least" as the other waits do, so it also serves to wait for
// listeners to go away.
bool wait_for_listeners(int n, std::chrono::milliseconds timeout) {
  return wait_real(timeout, [n](State& s) {
    int count = 0;
    for (auto& [id, w] : s.windows) count += w.clipboard_listener ? 1 : 0;
    return count == n;
  });
}

}  // namespace sys::model::control
