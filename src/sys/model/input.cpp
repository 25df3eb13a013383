// The model's keyboard input, process-token elevation and the restore and
// focus of windows: what the paste routine calls. Key events are recorded,
// not delivered; the paste timeline lets tests check the order of what a
// paste does without waiting in real time.
#include <algorithm>
#include <cstdio>
#include <string_view>

#include "sys/model/control.h"
#include "sys/model/state.h"

namespace sys::model {

namespace {

// Formats a handle or address as lower-case hex with a 0x prefix for timeline lines, e.g. 0x1a2b;
// 32 bytes hold any 64-bit value with prefix and NUL.
std::string hex(std::uintptr_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// The caller must already hold s.mu; with recording off nothing is kept, so the timeline stays as
// it was.
void note_locked(State& s, std::string line) {
  if (s.paste.record_timeline) s.paste.timeline.push_back(std::move(line));
}

// The side a generic modifier event stands for, as Windows records it: the
// right key when the event says so (scan code or extended flag), else the
// left one.
std::uint16_t by_side(const KeyInput& k) {
  // Shift is told apart by scan code alone and Ctrl and Alt by the extended flag, so a Shift event
  // with any other scan code, including 0, counts as the left key.
  if (k.vk == VK_SHIFT) return k.scan == 0x36 ? VK_RSHIFT : VK_LSHIFT;
  if (k.vk == VK_CONTROL) return k.extended ? VK_RCONTROL : VK_LCONTROL;
  if (k.vk == VK_MENU) return k.extended ? VK_RMENU : VK_LMENU;
  return k.vk;
}

// The keys a state query covers: a generic modifier covers both sides.
std::vector<std::uint16_t> sides_of(std::uint16_t vk) {
  // A query for a generic modifier is true when either side is down, since send_input only ever
  // stores side-specific codes for modifiers.
  if (vk == VK_SHIFT) return {VK_LSHIFT, VK_RSHIFT};
  if (vk == VK_CONTROL) return {VK_LCONTROL, VK_RCONTROL};
  if (vk == VK_MENU) return {VK_LMENU, VK_RMENU};
  return {vk};
}

// Threads without an entry read as the US layout; entries are made only by set_window_layout.
Layout layout_of_thread_locked(State& s, std::uint32_t thread_id) {
  auto it = s.paste.thread_layouts.find(thread_id);
  return it == s.paste.thread_layouts.end() ? control::LAYOUT_US : it->second;
}

}  // namespace

// Takes the lock itself, so it must not be called while s.mu is held.
void note_short_sleep(std::uint32_t ms) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  note_locked(s, "sleep " + std::to_string(ms));
}

}  // namespace sys::model

namespace sys {

using model::state;

// The token is stored in process_handles under a fresh number and points at the same process, so
// open_handles counts it and token_process_locked can find its process. A token passed back in as
// the process is refused, because it is in the token set.
Handle open_process_token_query(Handle process) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  auto h = s.process_handles.find(process);
  if (h == s.process_handles.end() || s.paste.tokens.count(process) != 0) {
    model::set_last_error(model::ERROR_INVALID_HANDLE);
    return 0;
  }
  // Handle numbers step by 4, so each new handle differs from the last.
  const Handle token = s.next_handle;
  s.next_handle += 4;
  s.process_handles[token] = h->second;
  s.paste.tokens.insert(token);
  return token;
}

namespace {

// The process an open token handle is of, with the state's lock held: the
// token is valid (`valid`), and its process may be gone (null).
const model::ProcessInfo* token_process_locked(model::State& s, Handle token, bool& valid) {
  // A process handle that is not a token is invalid here, so the elevation and integrity queries
  // fail on it. The returned pointer points into s.processes and is usable only while the lock is
  // held.
  auto h = s.process_handles.find(token);
  valid = h != s.process_handles.end() && s.paste.tokens.count(token) != 0;
  if (!valid) {
    model::set_last_error(model::ERROR_INVALID_HANDLE);
    return nullptr;
  }
  auto p = s.processes.find(h->second);
  return p == s.processes.end() ? nullptr : &p->second;
}

}  // namespace

// A valid token whose process is gone still succeeds and reports 0, not elevated.
bool get_token_elevation(Handle token, std::uint32_t& elevation) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  bool valid = false;
  const model::ProcessInfo* p = token_process_locked(s, token, valid);
  if (!valid) return false;
  elevation = (p != nullptr && p->elevated) ? 1 : 0;
  return true;
}

bool get_token_integrity_level(Handle token, std::uint32_t& level) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  bool valid = false;
  const model::ProcessInfo* p = token_process_locked(s, token, valid);
  if (!valid) return false;
  const bool elevated = p != nullptr && p->elevated;
  // An explicit level set by set_integrity_level wins; otherwise the level is high when elevated
  // and medium when not or when the process is gone.
  const std::uint32_t value =
      p != nullptr && p->integrity ? *p->integrity : (elevated ? INTEGRITY_HIGH : INTEGRITY_MEDIUM);
  // A process given INTEGRITY_UNREADABLE makes this query fail with access denied and leaves level
  // untouched.
  if (value == model::INTEGRITY_UNREADABLE) {
    model::set_last_error(model::ERROR_ACCESS_DENIED);
    return false;
  }
  level = value;
  return true;
}

// An unknown window counts as not minimised.
bool is_iconic(Window window) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.windows.find(window);
  return it != s.windows.end() && it->second.iconic;
}

bool is_window_cloaked(Window window) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.windows.find(window);
  return it != s.windows.end() && it->second.cloaked;
}

bool show_window_restore(Window window) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  // Logged before the lookup, so a restore of an unknown window still shows in the timeline.
  model::note_locked(s, "restore " + model::hex(window));
  auto it = s.windows.find(window);
  if (it == s.windows.end()) {
    model::set_last_error(model::ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  // Windows of other programs are visible; a minimised one is still visible.
  it->second.iconic = false;
  // The result is true for every known window except message-only ones, whatever iconic was
  // before; iconic is cleared either way.
  return !it->second.message_only;
}

bool set_foreground_window(Window window) {
  Window before = 0;
  {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    // Logged before any check, so refused attempts appear in the timeline too. Unknown and
    // message-only windows fail without setting a last error.
    model::note_locked(s, "foreground " + model::hex(window));
    auto it = s.windows.find(window);
    if (it == s.windows.end() || it->second.message_only) return false;
    if (model::switch_refused_locked(s, window)) {
      model::set_last_error(model::ERROR_ACCESS_DENIED);
      return false;
    }
    // A stale foreground that names no known window is reported as 0.
    before = s.windows.count(s.foreground) ? s.foreground : 0;
    s.foreground = window;
  }
  // Runs after the lock is released, with the previous and the new foreground.
  model::notify_foreground_change(before, window);
  return true;
}

std::uint32_t send_input(const KeyInput* inputs, std::uint32_t count) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  // The whole batch is logged, including events beyond the limit that are then neither merged nor
  // recorded.
  std::string line = "input ";
  for (std::uint32_t i = 0; i < count; ++i) {
    if (i > 0) line += "; ";
    line += model::control::describe_key(inputs[i]);
  }
  model::note_locked(s, std::move(line));
  std::uint32_t limit = count;
  // Each call consumes one queued limit. E.g. limits {1} and 3 inputs: only the first event takes
  // effect, 1 is returned with access denied, and the next call is unlimited.
  if (!s.paste.send_input_limits.empty()) {
    limit = std::min(limit, s.paste.send_input_limits.front());
    s.paste.send_input_limits.pop_front();
  }
  // Call numbers start at 1 and tie each KeyRecord to its batch.
  const std::uint32_t call = ++s.paste.send_input_calls;
  const Window fg = s.windows.count(s.foreground) ? s.foreground : 0;
  // The keys go to the window in front: unless that is the program's own,
  // another program (a page's browser, too) took the last input.
  if (fg != 0 && !model::own_in_front_locked(s)) s.paste.input_right = false;
  for (std::uint32_t i = 0; i < limit; ++i) {
    // Merged into the keyboard's state: a key the user holds stays down
    // unless an event releases it.
    if (!inputs[i].unicode) {
      const std::uint16_t key = model::by_side(inputs[i]);
      if (inputs[i].key_up) {
        s.paste.keys_down.erase(key);
        s.paste.user_holds.erase(key);
      } else {
        s.paste.keys_down.insert(key);
      }
    }
    // Each record keeps a copy of the keys down after that event, so tests can check the state at
    // every step.
    s.paste.keys.push_back({inputs[i], call, fg, s.paste.keys_down});
  }
  // A partial batch returns the count that took effect and sets access denied.
  if (limit < count) model::set_last_error(model::ERROR_ACCESS_DENIED);
  return limit;
}

std::int16_t get_async_key_state(std::uint16_t vk) {
  auto& s = state();
  std::vector<std::function<void()>> actions;
  bool down = false;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    // Each look at a held key counts down its reads; at zero the key is released and its action
    // queued. E.g. after hold_key(VK_LSHIFT, 2), a VK_SHIFT query leaves 1 read; the second still
    // returns down, because down is set before the release; the third returns 0. A hold with 0 or
    // fewer reads never counts down.
    for (std::uint16_t key : model::sides_of(vk)) {
      if (s.paste.keys_down.count(key) == 0) continue;
      down = true;
      // The user lets go after so many looks.
      auto hold = s.paste.user_holds.find(key);
      if (hold != s.paste.user_holds.end() && hold->second > 0 && --hold->second == 0) {
        s.paste.user_holds.erase(hold);
        s.paste.keys_down.erase(key);
        auto action = s.paste.before_let_go.find(key);
        if (action != s.paste.before_let_go.end()) {
          actions.push_back(std::move(action->second));
          s.paste.before_let_go.erase(action);
        }
      }
    }
  }
  // Without the lock: the action acts on the model as the user.
  for (auto& action : actions) {
    // Run after the lock is released so an action can call functions that take s.mu.
    if (action) action();
  }
  // Only the high "is down" bit is ever set; the low bit is always 0.
  return down ? std::int16_t(0x8000) : std::int16_t(0);
}

// A layout is stored per thread, so every window of that thread shares it.
Layout get_keyboard_layout(std::uint32_t thread_id) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  // Thread 0 is the calling thread.
  return model::layout_of_thread_locked(s, thread_id == 0 ? model::current_thread_id() : thread_id);
}

std::int16_t vk_key_scan(char16_t ch, Layout layout) {
  using namespace model::control;
  // The Greek layout has no lower-case Latin letters; upper-case letters and digits still map.
  if (layout == LAYOUT_GREEK) {
    if (ch >= u'a' && ch <= u'z') return -1;
  }
  // The low byte is the virtual key and bit 0x100 is Shift: 'b' gives 0x42, 'B' gives 0x142, '5'
  // gives 0x35; every other character gives -1.
  if (ch >= u'a' && ch <= u'z') return std::int16_t(ch - u'a' + 'A');
  if (ch >= u'A' && ch <= u'Z') return std::int16_t(0x100 | ch);  // with Shift
  if (ch >= u'0' && ch <= u'9') return std::int16_t(ch);
  return -1;
}

namespace {

// The virtual keys of the writing-system keys by scan code in the US layout,
// and where the German and the French ones differ (kbdus, kbdgr, kbdfr).
std::uint32_t key_at_scan_code(std::uint32_t scan, Layout layout) {
  using namespace model::control;
  constexpr std::uint32_t OEM_1 = 0xBA, OEM_PLUS = 0xBB, OEM_COMMA = 0xBC, OEM_MINUS = 0xBD,
                          OEM_PERIOD = 0xBE, OEM_2 = 0xBF, OEM_3 = 0xC0, OEM_4 = 0xDB,
                          OEM_5 = 0xDC, OEM_6 = 0xDD, OEM_7 = 0xDE, OEM_8 = 0xDF,
                          OEM_102 = 0xE2;
  // Layout overrides are checked before the shared rows, so in French scan 0x10 gives 'A', not the
  // row's 'Q'.
  if (layout == LAYOUT_FRENCH) {
    switch (scan) {
      case 0x29: return OEM_7;       // ²
      case 0x0C: return OEM_4;       // )
      case 0x10: return 'A';
      case 0x11: return 'Z';
      case 0x1A: return OEM_6;       // ^
      case 0x1B: return OEM_1;       // $
      case 0x1E: return 'Q';
      case 0x27: return 'M';
      case 0x28: return OEM_3;       // ù
      case 0x2B: return OEM_5;       // *
      case 0x2C: return 'W';
      case 0x32: return OEM_COMMA;   // ,
      case 0x33: return OEM_PERIOD;  // ;
      case 0x34: return OEM_2;       // :
      case 0x35: return OEM_8;       // !
      default: break;
    }
  }
  if (layout == LAYOUT_GERMAN) {
    switch (scan) {
      case 0x29: return OEM_5;      // ^
      case 0x0C: return OEM_4;      // ß
      case 0x0D: return OEM_6;      // ´
      case 0x15: return 'Z';
      case 0x1A: return OEM_1;      // Ü
      case 0x1B: return OEM_PLUS;   // +
      case 0x27: return OEM_3;      // Ö
      case 0x2B: return OEM_2;      // #
      case 0x2C: return 'Y';
      case 0x35: return OEM_MINUS;  // -
      default: break;
    }
  }
  struct Row {
    std::uint32_t first;  // scan code of the row's first key
    std::string_view keys;
  };
  static constexpr Row ROWS[] = {
      {0x02, "1234567890"}, {0x10, "QWERTYUIOP"}, {0x1E, "ASDFGHJKL"}, {0x2C, "ZXCVBNM"}};
  // A scan code inside a row maps by offset: 0x12 is index 2 of the row starting at 0x10, giving
  // 'E'.
  for (const Row& row : ROWS) {
    if (scan >= row.first && scan < row.first + row.keys.size()) {
      // Row letters and digits are their own virtual-key codes.
      return std::uint8_t(row.keys[scan - row.first]);
    }
  }
  switch (scan) {
    case 0x29: return OEM_3;
    case 0x0C: return OEM_MINUS;
    case 0x0D: return OEM_PLUS;
    case 0x1A: return OEM_4;
    case 0x1B: return OEM_6;
    case 0x2B: return OEM_5;
    case 0x27: return OEM_1;
    case 0x28: return OEM_7;
    case 0x33: return OEM_COMMA;
    case 0x34: return OEM_PERIOD;
    case 0x35: return OEM_2;
    case 0x56: return OEM_102;
    // Any scan code in no row and no case maps to 0.
    default: return 0;  // no key there
  }
}

}  // namespace

std::uint32_t map_virtual_key(std::uint32_t code, std::uint32_t map_type, Layout layout) {
  using namespace model::control;
  // Only the scan-to-key direction looks at the layout's full table; every map type other than
  // these two gives 0.
  if (map_type == MAPVK_VSC_TO_VK_EX) return key_at_scan_code(code, layout);
  if (map_type != MAPVK_VK_TO_VSC) return 0;
  if (code == VK_CONTROL) return SCAN_CONTROL;
  // 'V' is checked before the letter range so it gets its layout-dependent scan code rather than
  // 0x10 plus its offset.
  if (code == 'V') return layout == LAYOUT_DVORAK ? 0x34 : 0x2F;
  // E.g. 'A' gives 0x10 and 'C' gives 0x12.
  if (code >= 'A' && code <= 'Z') return 0x10 + (code - 'A');  // not a real map; stable
  return 0;
}

}  // namespace sys

namespace sys::model::control {

// Keyed by the window's thread, not the window; an unknown window changes nothing.
void set_window_layout(Window window, Layout layout) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.windows.find(window);
  if (it != s.windows.end()) s.paste.thread_layouts[it->second.thread_id] = layout;
}

// An unknown window is ignored here and in set_cloaked.
void set_iconic(Window window, bool value) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.windows.find(window);
  if (it != s.windows.end()) it->second.iconic = value;
}

void set_cloaked(Window window, bool value) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.windows.find(window);
  if (it != s.windows.end()) it->second.cloaked = value;
}

bool iconic(Window window) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.windows.find(window);
  return it != s.windows.end() && it->second.iconic;
}

// A pid that process_locked does not find changes nothing, here and in set_integrity_level.
void set_elevated(std::uint32_t pid, bool elevated) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (ProcessInfo* p = process_locked(s, pid)) p->elevated = elevated;
}

void set_integrity_level(std::uint32_t pid, std::uint32_t level) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (ProcessInfo* p = process_locked(s, pid)) p->integrity = level;
}

// The key is stored as given and found only under that code; a generic modifier query looks only
// at the two side codes. The action is kept only when it is non-empty and reads is positive;
// otherwise any earlier action for the key is dropped.
void hold_key(std::uint16_t vk, int reads, std::function<void()> before_let_go) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.paste.keys_down.insert(vk);
  s.paste.user_holds[vk] = reads;
  if (before_let_go && reads > 0) {
    s.paste.before_let_go[vk] = std::move(before_let_go);
  } else {
    s.paste.before_let_go.erase(vk);
  }
}

// Clears the key, its hold count and its pending action together, so a later look cannot run a
// stale action.
void release_key(std::uint16_t vk) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.paste.keys_down.erase(vk);
  s.paste.user_holds.erase(vk);
  s.paste.before_let_go.erase(vk);
}

std::set<std::uint16_t> keys_down() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.paste.keys_down;
}

// Turning enforcement on or off also takes the input right away, so a test must give it again with
// give_input.
void enforce_foreground_right(bool on) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.paste.enforce_right = on;
  s.paste.input_right = false;
}

void give_input(bool to_program) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.paste.input_right = to_program;
}

void hotkey_released() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  // The key release goes to the window in front.
  if (!model::own_in_front_locked(s)) s.paste.input_right = false;
}

bool foreground_window_switch_allowed(Window window) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.windows.find(window);
  return it != s.windows.end() && !it->second.message_only && !model::switch_refused_locked(s, window);
}

// Allowed when enforcement is off, no known window is in front, the program holds the input right,
// or its own window is in front.
bool foreground_switch_allowed() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return !s.paste.enforce_right || s.windows.count(s.foreground) == 0 || s.paste.input_right ||
         model::own_in_front_locked(s);
}

void refuse_foreground_switch(bool refuse) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.paste.refuse_foreground = refuse;
}

// Replaces any limits still queued; send_input consumes them front first.
void limit_next_send_inputs(std::vector<std::uint32_t> limits) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.paste.send_input_limits.assign(limits.begin(), limits.end());
}

void limit_global_alloc(std::size_t bytes) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.alloc_limit = bytes;
}

void before_next_global_alloc(std::function<void()> action) {
  // The old action is moved into a local declared before the lock, so it is destroyed after the
  // lock is released.
  std::function<void()> dropped;
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  dropped.swap(s.before_next_alloc);
  s.before_next_alloc = std::move(action);
}

void fail_next_empties(int n) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.paste.fail_empty = n;
}

void refuse_clipboard_format(std::uint32_t format, bool refuse) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (refuse) {
    s.paste.refused_formats.insert(format);
  } else {
    s.paste.refused_formats.erase(format);
  }
}

std::vector<KeyRecord> sent_keys() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.paste.keys;
}

// Counts process handles and token handles alike.
std::size_t open_handles() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.process_handles.size();
}

void record_paste_timeline(bool on) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.paste.record_timeline = on;
}

std::vector<std::string> paste_timeline() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.paste.timeline;
}

// Codes print in hex without a prefix: vk 0x41, scan 0x1e, pressed and extended gives "vk 41 scan
// 1e down extended".
std::string describe_key(const KeyInput& k) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "vk %x scan %x %s", unsigned(k.vk), unsigned(k.scan),
                k.key_up ? "up" : "down");
  std::string out = buf;
  if (k.extended) out += " extended";
  if (k.scancode) out += " scancode";
  if (k.unicode) out += " unicode";
  return out;
}

}  // namespace sys::model::control
