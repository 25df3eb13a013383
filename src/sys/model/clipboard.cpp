// The model's clipboard and global memory. Like the real clipboard: one
// thread holds it open at a time, data blocks are handed over on set and
// freed on empty, and the sequence number moves on every change.
#include <cstring>

#include "sys/model/state.h"

namespace sys {

using model::state;

std::uint32_t get_clipboard_sequence_number() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.sequence_override ? *s.sequence_override : s.sequence;
}

bool open_clipboard(Window owner) {
  auto& s = state();
  const std::uint32_t me = model::current_thread_id();
  std::function<void()> before;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.before_open_countdown > 0 && --s.before_open_countdown == 0) before.swap(s.before_open);
  }
  // Outside the lock: the test acting there may copy as another program.
  if (before) before();
  std::lock_guard<std::mutex> lock(s.mu);
  ++s.open_attempts;
  if (owner != 0 && s.windows.count(owner) == 0) {
    model::set_last_error(model::ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  if (s.fail_open_attempts > 0) {
    --s.fail_open_attempts;
    model::set_last_error(model::ERROR_ACCESS_DENIED);
    return false;
  }
  if (s.held_by_other || s.held_for_sleep_ms > 0 || (s.open_thread != 0 && s.open_thread != me)) {
    model::set_last_error(model::ERROR_ACCESS_DENIED);
    return false;
  }
  s.open_thread = me;
  s.open_owner = owner;
  s.emptied_without_owner = false;
  ++s.opens;
  return true;
}

bool close_clipboard() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.open_thread != model::current_thread_id()) {
    model::set_last_error(model::ERROR_CLIPBOARD_NOT_OPEN);
    return false;
  }
  s.open_thread = 0;
  s.open_owner = 0;
  s.emptied_without_owner = false;
  s.cv.notify_all();
  if (s.changed_while_open) {
    s.changed_while_open = false;
    model::notify_clipboard_listeners_locked(s);
  }
  return true;
}

bool empty_clipboard() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.open_thread != model::current_thread_id()) {
    model::set_last_error(model::ERROR_CLIPBOARD_NOT_OPEN);
    return false;
  }
  if (s.paste.fail_empty > 0) {  // paste: a fault tests inject
    --s.paste.fail_empty;
    model::set_last_error(model::ERROR_ACCESS_DENIED);
    return false;
  }
  for (auto& [format, block] : s.data) model::free_block_locked(s, block);
  s.data.clear();
  ++s.sequence;
  s.changed_while_open = true;
  // EmptyClipboard makes the window of the open the owner, or none.
  s.owner = s.open_owner;
  s.emptied_without_owner = s.open_owner == 0;
  return true;
}

bool is_clipboard_format_available(std::uint32_t format) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  ++s.queries;
  return s.data.count(format) != 0;
}

Memory get_clipboard_data(std::uint32_t format) {
  auto& s = state();
  std::function<void()> before;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.before_get_data && s.before_get_data_format == format) before.swap(s.before_get_data);
  }
  // Outside the lock: the test acting there may start another program's copy.
  if (before) before();
  std::lock_guard<std::mutex> lock(s.mu);
  ++s.queries;
  if (s.open_thread != model::current_thread_id()) {
    model::set_last_error(model::ERROR_CLIPBOARD_NOT_OPEN);
    return 0;
  }
  auto it = s.data.find(format);
  if (it == s.data.end()) {
    model::set_last_error(0);
    return 0;
  }
  return it->second;
}

Memory set_clipboard_data(std::uint32_t format, Memory block) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.open_thread != model::current_thread_id()) {
    model::set_last_error(model::ERROR_CLIPBOARD_NOT_OPEN);
    return 0;
  }
  if (s.blocks.count(block) == 0) {
    model::set_last_error(model::ERROR_INVALID_HANDLE);
    return 0;
  }
  // OpenClipboard's documentation: opened without a window, EmptyClipboard
  // leaves the clipboard without an owner, and SetClipboardData then fails.
  if (s.emptied_without_owner) {
    model::set_last_error(model::ERROR_CLIPBOARD_NOT_OPEN);
    return 0;
  }
  if (s.paste.refused_formats.count(format) != 0) {  // paste: a fault tests inject
    model::set_last_error(model::ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  auto it = s.data.find(format);
  if (it != s.data.end() && it->second != block) model::free_block_locked(s, it->second);
  s.data[format] = block;
  ++s.sequence;
  s.changed_while_open = true;
  return block;
}

std::uint32_t register_clipboard_format(std::u16string_view name) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (name.empty()) {
    model::set_last_error(model::ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (s.fail_register_format > 0) {
    --s.fail_register_format;
    model::set_last_error(model::ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  // Registered names compare without regard to case, as on Windows.
  std::u16string key;
  for (char16_t c : name) key.push_back(c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c);
  auto [it, inserted] = s.registered_formats.emplace(key, s.next_format);
  if (inserted) ++s.next_format;
  return it->second;
}

Window get_clipboard_owner() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.windows.count(s.owner) ? s.owner : 0;
}

Memory global_alloc_moveable(std::size_t bytes) {
  auto& s = state();
  std::function<void()> before;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    before.swap(s.before_next_alloc);
  }
  // Outside the lock: the test acting there may use the clipboard itself.
  if (before) before();
  std::lock_guard<std::mutex> lock(s.mu);
  if (bytes > s.alloc_limit) {
    model::set_last_error(model::ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  Memory id = s.next_block;
  s.next_block += 0x10;
  s.blocks[id].bytes.assign(bytes, 0);
  return id;
}

void* global_lock(Memory block) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.blocks.find(block);
  if (it == s.blocks.end()) {
    model::set_last_error(model::ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // A zero-byte moveable block is a discarded one: it cannot be locked.
  if (it->second.bytes.empty()) {
    model::set_last_error(model::ERROR_INVALID_HANDLE);
    return nullptr;
  }
  ++it->second.locks;
  return it->second.bytes.data();
}

bool global_unlock(Memory block) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.blocks.find(block);
  if (it == s.blocks.end()) {
    model::set_last_error(model::ERROR_INVALID_HANDLE);
    return false;
  }
  if (it->second.locks > 0) --it->second.locks;
  model::set_last_error(0);
  return it->second.locks > 0;
}

std::size_t global_size(Memory block) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.blocks.find(block);
  if (it == s.blocks.end()) {
    model::set_last_error(model::ERROR_INVALID_HANDLE);
    return 0;
  }
  return it->second.bytes.size();
}

Memory global_free(Memory block) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  // A block the clipboard owns must not be freed by a program.
  for (auto& [format, owned] : s.data) {
    if (owned == block) {
      model::set_last_error(model::ERROR_INVALID_HANDLE);
      return block;
    }
  }
  if (!model::free_block_locked(s, block)) {
    model::set_last_error(model::ERROR_INVALID_HANDLE);
    return block;
  }
  return 0;
}

}  // namespace sys

namespace sys::model {

bool free_block_locked(State& s, Memory block) { return s.blocks.erase(block) != 0; }

}  // namespace sys::model
