// Multi-producer, single-consumer channels between threads.
//
// A channel is closed for its receiver once every sender is gone, and closed
// for its senders once the receiver is gone; close_channel closes it for
// both sides at once, leaving what is queued for the receiver. Capacity 0
// means unbounded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace util {

template <typename T>
struct ChannelState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> items;
  std::size_t capacity = 0;
  std::size_t senders = 0;
  bool receiver_alive = true;
  bool closed = false;  // by close_channel
};

enum class SendResult { Sent, Full, Disconnected };
enum class RecvStatus { Received, Timeout, Closed };

template <typename T>
struct Sender {
  std::shared_ptr<ChannelState<T>> state;

  Sender() = default;
  explicit Sender(std::shared_ptr<ChannelState<T>> s) : state(std::move(s)) { attach(); }
  Sender(const Sender& other) : state(other.state) { attach(); }
  Sender(Sender&& other) noexcept : state(std::move(other.state)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state, other.state);
    return *this;
  }
  ~Sender() { reset(); }

  // Drops this sender; the last one gone closes the channel for the receiver.
  void reset() {
    if (!state) return;
    {
      std::lock_guard<std::mutex> lock(state->mu);
      --state->senders;
    }
    state->cv.notify_all();
    state.reset();
  }

  explicit operator bool() const { return static_cast<bool>(state); }

  // Never blocks: Full when a bounded channel has no room, Disconnected when
  // the receiver is gone (or this sender is empty).
  SendResult try_send(T value) const {
    if (!state) return SendResult::Disconnected;
    {
      std::lock_guard<std::mutex> lock(state->mu);
      if (!state->receiver_alive || state->closed) return SendResult::Disconnected;
      if (state->capacity != 0 && state->items.size() >= state->capacity) return SendResult::Full;
      state->items.push_back(std::move(value));
    }
    state->cv.notify_one();
    return SendResult::Sent;
  }

 private:
  void attach() {
    if (!state) return;
    std::lock_guard<std::mutex> lock(state->mu);
    ++state->senders;
  }
};

template <typename T>
struct Receiver {
  std::shared_ptr<ChannelState<T>> state;

  Receiver() = default;
  explicit Receiver(std::shared_ptr<ChannelState<T>> s) : state(std::move(s)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept : state(std::move(other.state)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      reset();
      state = std::move(other.state);
    }
    return *this;
  }
  ~Receiver() { reset(); }

  void reset() {
    if (!state) return;
    std::deque<T> dropped;
    {
      std::lock_guard<std::mutex> lock(state->mu);
      state->receiver_alive = false;
      dropped.swap(state->items);
    }
    // Released only after the lock: this may be the last owner of the state,
    // and its mutex must not be destroyed while held.
    state.reset();
  }

  // Blocks for the next value; nullopt once the channel is empty and closed.
  std::optional<T> recv() {
    if (!state) return std::nullopt;
    std::unique_lock<std::mutex> lock(state->mu);
    state->cv.wait(lock,
                   [&] { return !state->items.empty() || state->senders == 0 || state->closed; });
    if (state->items.empty()) return std::nullopt;
    T value = std::move(state->items.front());
    state->items.pop_front();
    return value;
  }

  // Waits at most `timeout` for a value.
  RecvStatus recv_for(std::chrono::steady_clock::duration timeout, std::optional<T>& out) {
    out.reset();
    if (!state) return RecvStatus::Closed;
    std::unique_lock<std::mutex> lock(state->mu);
    bool ready = state->cv.wait_for(lock, timeout, [&] {
      return !state->items.empty() || state->senders == 0 || state->closed;
    });
    if (!state->items.empty()) {
      out.emplace(std::move(state->items.front()));
      state->items.pop_front();
      return RecvStatus::Received;
    }
    return ready ? RecvStatus::Closed : RecvStatus::Timeout;
  }

  // Number of values waiting.
  std::size_t pending() const {
    if (!state) return 0;
    std::lock_guard<std::mutex> lock(state->mu);
    return state->items.size();
  }
};

// Refuses every further send (Disconnected) and wakes the receiver, which
// still takes what is queued and then sees the channel closed. Any thread.
template <typename T>
void close_channel(ChannelState<T>& state) {
  {
    std::lock_guard<std::mutex> lock(state.mu);
    state.closed = true;
  }
  state.cv.notify_all();
}

// A new channel; capacity 0 is unbounded.
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity = 0) {
  auto state = std::make_shared<ChannelState<T>>();
  state->capacity = capacity;
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace util
