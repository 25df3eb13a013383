// The model's processes, windows and message loops. Windows of other
// programs are plain records; message-only windows made by the program have
// a window procedure, which dispatch_message calls on the calling thread.
#include <algorithm>
#include <stdexcept>

#include "sys/model/state.h"

namespace sys {

using model::state;

// Always OWN_PID, the one pid for which process_locked makes a record on first use.
std::uint32_t get_current_process_id() { return model::OWN_PID; }

Module get_module_handle() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  // Returns 0 while the test has set module_handle_fails, otherwise the same fixed handle on every
  // call.
  return s.module_handle_fails ? 0 : Module(0x00400000);
}

Handle open_process_query_limited(std::uint32_t pid) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  // Because process_locked creates this program's own record on demand, only an unknown foreign
  // pid gets ERROR_INVALID_PARAMETER; a known process with can_open false gets
  // ERROR_ACCESS_DENIED.
  const model::ProcessInfo* p = model::process_locked(s, pid);
  if (p == nullptr || !p->can_open) {
    model::set_last_error(p == nullptr ? model::ERROR_INVALID_PARAMETER : model::ERROR_ACCESS_DENIED);
    return 0;
  }
  // Handles step by 4 from next_handle (0x400, 0x404, …), so each open gets a distinct one;
  // process_handles maps it to the pid that query_full_process_image_name and close_handle look
  // up.
  Handle h = s.next_handle;
  s.next_handle += 4;
  s.process_handles[h] = pid;
  return h;
}

bool query_full_process_image_name(Handle process, std::size_t capacity, std::u16string& out) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  // Cleared first so that every failure below leaves out empty.
  out.clear();
  auto h = s.process_handles.find(process);
  if (h == s.process_handles.end()) {
    model::set_last_error(model::ERROR_INVALID_HANDLE);
    return false;
  }
  // A handle can outlive its process record; a missing record fails the same way as a protected
  // process with no image path.
  auto p = s.processes.find(h->second);
  if (p == s.processes.end() || !p->second.image_path) {
    model::set_last_error(model::ERROR_ACCESS_DENIED);
    return false;
  }
  // The buffer must hold the path and its terminating NUL.
  if (p->second.image_path->size() + 1 > capacity) {
    // For example, a 10-character path needs capacity 11; with capacity 10 this fails and out
    // stays empty.
    model::set_last_error(model::ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  out = *p->second.image_path;
  return true;
}

bool close_handle(Handle handle) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  // erase returns the number removed, so closing the same handle a second time fails.
  if (s.process_handles.erase(handle) == 0) {
    model::set_last_error(model::ERROR_INVALID_HANDLE);
    return false;
  }
  return true;
}

Window get_foreground_window() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  // If foreground names a window that no longer exists, the caller sees 0, as if no window were in
  // front.
  return s.windows.count(s.foreground) ? s.foreground : 0;
}

std::uint32_t get_window_thread_process_id(Window window, std::uint32_t& pid) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.windows.find(window);
  if (it == s.windows.end()) {
    pid = 0;
    model::set_last_error(model::ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  pid = it->second.pid;
  // The owning thread's model thread id; on failure 0 is returned and pid is zeroed.
  return it->second.thread_id;
}

namespace {

// A text of the window (its title, its class name) into buf[0..capacity),
// cut to fit, as GetWindowTextW and GetClassNameW copy it.
int copy_window_text(Window window, char16_t* buf, int capacity,
                     std::u16string model::WindowInfo::*field) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.windows.find(window);
  if (it == s.windows.end() || capacity <= 0) {
    model::set_last_error(model::ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  const std::u16string& text = it->second.*field;
  // A title "Notepad" with capacity 4 gives n = 3: "Not" plus a NUL, and 3 is returned. Capacity 0
  // or less is refused above because it leaves no room for the NUL.
  const int n = static_cast<int>(std::min<std::size_t>(text.size(), std::size_t(capacity - 1)));
  for (int i = 0; i < n; ++i) buf[i] = text[std::size_t(i)];
  buf[n] = 0;
  return n;
}

}  // namespace

int get_window_text(Window window, char16_t* buf, int capacity) {
  return copy_window_text(window, buf, capacity, &model::WindowInfo::title);
}

int get_class_name(Window window, char16_t* buf, int capacity) {
  return copy_window_text(window, buf, capacity, &model::WindowInfo::class_name);
}

bool is_window(Window window) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.windows.count(window) != 0;
}

bool register_window_class(const char16_t* class_name, WndProc proc, Module) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (class_name == nullptr || proc == nullptr) {
    model::set_last_error(model::ERROR_INVALID_PARAMETER);
    return false;
  }
  // emplace keeps the first registration, so any second registration of a name fails, even with
  // the same procedure.
  if (!s.classes.emplace(class_name, proc).second) {
    model::set_last_error(model::ERROR_CLASS_ALREADY_EXISTS);
    return false;
  }
  return true;
}

Window create_message_window(const char16_t* class_name, const char16_t* window_name, Module) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  // The injected failure is checked before the class lookup, so it uses up one count even when the
  // class is unknown.
  if (s.fail_create_window > 0) {
    --s.fail_create_window;
    model::set_last_error(model::ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  // A null class name is looked up as the empty string.
  auto cls = s.classes.find(class_name ? class_name : u"");
  if (cls == s.classes.end()) {
    model::set_last_error(1407);  // ERROR_CANNOT_FIND_WND_CLASS
    return 0;
  }
  model::WindowInfo w;
  w.id = s.next_window;
  s.next_window += 0x10;
  w.pid = model::OWN_PID;
  // The window belongs to the calling thread: only this thread may destroy it, and it is erased
  // when this thread ends.
  w.thread_id = model::current_thread_id();
  w.title = window_name ? window_name : u"";
  w.class_name = cls->first;
  w.message_only = true;
  w.proc = cls->second;
  s.windows[w.id] = w;
  return w.id;
}

bool destroy_window(Window window) {
  WndProc proc = nullptr;
  {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.windows.find(window);
    // Another thread's window is refused with ERROR_ACCESS_DENIED, the same as an unknown one.
    if (it == s.windows.end() || it->second.thread_id != model::current_thread_id()) {
      model::set_last_error(model::ERROR_ACCESS_DENIED);
      return false;
    }
    proc = it->second.proc;
  }
  // DestroyWindow sends WM_DESTROY to the window before it goes away.
  if (proc) proc(window, WM_DESTROY, 0, 0);
  // The lock was dropped while the procedure ran, so the procedure can call back into the model;
  // the window is erased only after WM_DESTROY returns.
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.windows.erase(window);
  s.cv.notify_all();
  if (s.foreground == window) s.foreground = 0;
  return true;
}

bool add_clipboard_format_listener(Window window) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.windows.find(window);
  if (it == s.windows.end()) {
    model::set_last_error(model::ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  // The window check comes first, so injected failures are used up only by calls on existing
  // windows.
  if (s.fail_add_listener > 0) {
    --s.fail_add_listener;
    model::set_last_error(model::ERROR_ACCESS_DENIED);
    return false;
  }
  // From now on, notify_clipboard_listeners_locked posts WM_CLIPBOARDUPDATE to this window's
  // owning thread.
  it->second.clipboard_listener = true;
  s.cv.notify_all();
  return true;
}

bool remove_clipboard_format_listener(Window window) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.windows.find(window);
  // A second removal, or a removal from a window that never listened, fails.
  if (it == s.windows.end() || !it->second.clipboard_listener) {
    model::set_last_error(model::ERROR_INVALID_PARAMETER);
    return false;
  }
  it->second.clipboard_listener = false;
  s.cv.notify_all();
  return true;
}

int get_message(Msg& msg) {
  auto& s = state();
  const std::uint32_t me = model::current_thread_id();
  std::unique_lock<std::mutex> lock(s.mu);
  if (s.throw_in_get_message > 0) {
    --s.throw_in_get_message;
    throw std::runtime_error("model: fault inside the message loop");
  }
  // operator[] creates this thread's queue on first use.
  auto& queue = s.queues[me];
  // The wait also ends when a throw is requested while this thread is blocked, so a test can fault
  // a waiting loop.
  s.cv.wait(lock, [&] { return !queue.empty() || s.throw_in_get_message > 0; });
  // If a message and a throw request are both pending, the message is delivered and the throw
  // count is kept for a later call.
  if (queue.empty()) {
    --s.throw_in_get_message;
    throw std::runtime_error("model: fault inside the message loop");
  }
  msg = queue.front();
  queue.pop_front();
  // WM_QUIT is still removed from the queue; returning 0 ends the caller's loop.
  return msg.message == WM_QUIT ? 0 : 1;
}

bool translate_message(const Msg&) { return false; }

std::intptr_t dispatch_message(const Msg& msg) {
  WndProc proc = nullptr;
  {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.windows.find(msg.window);
    // A message whose window has been destroyed is dropped with result 0.
    if (it == s.windows.end()) return 0;
    proc = it->second.proc;
  }
  // The procedure runs without the lock, so it may call other model functions.
  return proc ? proc(msg.window, msg.message, msg.wparam, msg.lparam) : 0;
}

std::intptr_t def_window_proc(Window, std::uint32_t, std::uintptr_t, std::intptr_t) { return 0; }

bool post_thread_message(std::uint32_t thread_id, std::uint32_t msg) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  // Any nonzero id is accepted, even one with no thread yet; its queue is created here and kept
  // until a thread with that id ends.
  if (thread_id == 0) {
    model::set_last_error(model::ERROR_INVALID_PARAMETER);
    return false;
  }
  s.queues[thread_id].push_back(Msg{0, msg, 0, 0});
  s.cv.notify_all();
  return true;
}

}  // namespace sys
