#include "framework/listener.h"

#include <chrono>

namespace framework {

bool start_listening(Listener& l) {
  l.port = l.server->bind_to_any_port("127.0.0.1");
  if (l.port <= 0) return false;
  httplib::Server* svr = l.server.get();
  auto ended = l.ended;
  l.thread = std::thread([svr, ended] {
    svr->listen_after_bind();
    *ended = true;
  });
  return true;
}

void stop_listening(Listener& l) {
  if (!l.thread.joinable()) return;
  // stop() does nothing until the thread has begun to listen.
  while (!*l.ended && !l.server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  l.server->stop();
  l.thread.join();
}

}  // namespace framework
