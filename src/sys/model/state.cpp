// The model's one state, its thread ids and last-error slot, and the clock.
#include "sys/model/state.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "sys/model/control.h"

namespace sys::model {

namespace {

std::atomic<std::uint32_t> NEXT_THREAD_ID{100};
thread_local std::uint32_t LAST_ERROR = 0;

// As on Windows, a thread's windows and its message queue go when the thread
// ends, however it ended.
struct ThreadRecord {
  std::uint32_t id = NEXT_THREAD_ID.fetch_add(1);
  ~ThreadRecord() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    for (auto it = s.windows.begin(); it != s.windows.end();) {
      if (it->second.thread_id == id) {
        if (s.foreground == it->first) s.foreground = 0;
        it = s.windows.erase(it);
      } else {
        ++it;
      }
    }
    s.queues.erase(id);
    s.raised_threads.erase(id);
    if (s.open_thread == id) s.open_thread = 0;
    s.cv.notify_all();
  }
};
thread_local ThreadRecord THIS_THREAD;

}  // namespace

State& state() {
  // Never destroyed: detached program threads may still use it at exit.
  static State* s = new State();
  return *s;
}

std::uint32_t current_thread_id() { return THIS_THREAD.id; }

void set_last_error(std::uint32_t code) { LAST_ERROR = code; }

void notify_clipboard_listeners_locked(State& s) {
  for (auto& [id, w] : s.windows) {
    if (!w.clipboard_listener) continue;
    s.queues[w.thread_id].push_back(Msg{id, WM_CLIPBOARDUPDATE, 0, 0});
  }
  s.cv.notify_all();
}

bool own_in_front_locked(const State& s) {
  auto it = s.windows.find(s.foreground);
  return it != s.windows.end() && it->second.own_top_level;
}

bool switch_refused_locked(const State& s, Window window) {
  // The lock holds while another window is in front; with none, any
  // program may choose one, and so may the foreground process.
  const bool in_front = s.foreground != window && s.windows.count(s.foreground) != 0 && !own_in_front_locked(s);
  return in_front && (s.paste.refuse_foreground || (s.paste.enforce_right && !s.paste.input_right));
}

ProcessInfo* process_locked(State& s, std::uint32_t pid) {
  auto it = s.processes.find(pid);
  if (it == s.processes.end()) {
    if (pid != OWN_PID) return nullptr;
    ProcessInfo own;
    own.pid = OWN_PID;
    own.image_path = u"C:\\Program Files\\Ostrel\\ostrel.exe";
    it = s.processes.emplace(OWN_PID, own).first;
  }
  return &it->second;
}

}  // namespace sys::model

namespace sys {

std::uint32_t get_last_error() { return model::LAST_ERROR; }

std::int64_t system_time_ms() {
  auto& s = model::state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.real_time) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  return s.now_ms;
}

void sleep_ms(std::uint32_t ms) {
  bool real = false;
  const bool short_sleep = ms < model::control::LONG_SLEEP_MS;
  {
    auto& s = model::state();
    std::lock_guard<std::mutex> lock(s.mu);
    real = s.real_time;
    // A clipboard held "for a while" is let go once its waiters slept that long.
    if (short_sleep && s.held_for_sleep_ms > 0) s.held_for_sleep_ms -= ms;
  }
  if (short_sleep) model::note_short_sleep(ms);
  if (real) {
    if (ms == 0) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    return;
  }
  if (short_sleep) {
    std::this_thread::yield();
    return;
  }
  auto& s = model::state();
  std::unique_lock<std::mutex> lock(s.mu);
  const std::int64_t until = s.now_ms + ms;
  ++s.long_sleepers;
  s.cv.notify_all();
  s.cv.wait(lock, [&] { return s.now_ms >= until; });
  --s.long_sleepers;
  s.cv.notify_all();
}

std::uint32_t get_current_thread_id() { return model::current_thread_id(); }

void begin_program() { model::control::set_real_time(true); }

bool raise_thread_priority() {
  auto& s = model::state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.raised_threads.insert(model::current_thread_id());
  return true;
}

bool thread_start_refused() {
  auto& s = model::state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.fail_thread_start <= 0) return false;
  --s.fail_thread_start;
  return true;
}

}  // namespace sys
