// How the system ends the program on the model build: the signals a Linux
// desktop, a terminal or a service manager sends (SIGTERM, SIGINT, SIGHUP),
// and the session's end that tests deliver as Windows delivers
// WM_ENDSESSION. Both take the road of framework::end_session.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <thread>

#include "framework/app.h"
#include "framework/model/control.h"
#include "framework/model/desktop.h"

namespace framework::model {

namespace {

constexpr int END_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};
constexpr std::size_t SIGNAL_COUNT = sizeof END_SIGNALS / sizeof END_SIGNALS[0];

// The handler may only do what is async-signal-safe: it writes the signal's
// number into a pipe that a thread of ours reads. The pipe is made once and
// never closed, so that a handler still running as the program stops never
// writes into a descriptor that meanwhile names another file.
std::atomic<int> READ_FD{-1};
std::atomic<int> WRITE_FD{-1};
// Which of END_SIGNALS carry the handler, and what they carried before.
std::atomic<bool> CAUGHT[SIGNAL_COUNT];
struct sigaction PREVIOUS[SIGNAL_COUNT];

std::mutex WATCH_MU;
std::thread WATCHER;

void on_end_signal(int sig) {
  const int saved = errno;
  // The end has begun: from now on another signal ends the process at
  // once, by the default action.
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  for (std::size_t i = 0; i < SIGNAL_COUNT; ++i) {
    if (CAUGHT[i].load()) sigaction(END_SIGNALS[i], &plain, nullptr);
  }
  const unsigned char number = static_cast<unsigned char>(sig);
  const int fd = WRITE_FD.load();
  if (fd >= 0) (void)!::write(fd, &number, 1);
  errno = saved;
}

bool make_pipe() {
  if (READ_FD.load() >= 0) return true;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  READ_FD.store(fds[0]);
  WRITE_FD.store(fds[1]);
  return true;
}

// Reads the pipe until the stop mark (a 0): each signal ends the session.
void watch(App* app) {
  const int fd = READ_FD.load();
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    unsigned char number = 0;
    const ssize_t n = ::read(fd, &number, 1);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0 || number == 0) return;
    post_end_session(*app, 128 + number);
  }
}

}  // namespace

void catch_end_signals(App& app) {
  std::lock_guard<std::mutex> lock(WATCH_MU);
  if (WATCHER.joinable() || !make_pipe()) return;
  // What an earlier run left unread is not this run's business.
  unsigned char stale[64];
  while (::read(READ_FD.load(), stale, sizeof stale) > 0) {
  }
  try {
    WATCHER = std::thread(watch, &app);
  } catch (...) {
    return;  // no thread to take the signals: they keep their default
  }
  struct sigaction caught {};
  caught.sa_handler = on_end_signal;
  sigemptyset(&caught.sa_mask);
  for (int sig : END_SIGNALS) sigaddset(&caught.sa_mask, sig);
  caught.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < SIGNAL_COUNT; ++i) {
    CAUGHT[i].store(false);
    if (sigaction(END_SIGNALS[i], nullptr, &PREVIOUS[i]) != 0) continue;
    // Started with it ignored (nohup, a background job of a script that
    // passes the terminal's Ctrl+C on as SIGTERM): it stays ignored, or one
    // Ctrl+C would count twice and end the program before its end is done.
    if (!(PREVIOUS[i].sa_flags & SA_SIGINFO) && PREVIOUS[i].sa_handler == SIG_IGN) continue;
    CAUGHT[i].store(true);
    if (sigaction(END_SIGNALS[i], &caught, nullptr) != 0) CAUGHT[i].store(false);
  }
}

void release_end_signals() {
  std::lock_guard<std::mutex> lock(WATCH_MU);
  if (!WATCHER.joinable()) return;
  for (std::size_t i = 0; i < SIGNAL_COUNT; ++i) {
    if (CAUGHT[i].exchange(false)) sigaction(END_SIGNALS[i], &PREVIOUS[i], nullptr);
  }
  const unsigned char stop = 0;
  (void)!::write(WRITE_FD.load(), &stop, 1);
  WATCHER.join();
}

namespace control {

util::Status end_session() {
  App* app = nullptr;
  {
    Desktop& d = desktop();
    std::lock_guard<std::mutex> lock(d.mu);
    app = d.app;
  }
  if (app == nullptr) return util::Error{"no application runs"};
  post_end_session(*app, 0);
  return util::ok_status();
}

}  // namespace control

}  // namespace framework::model
