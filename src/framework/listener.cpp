#include "framework/listener.h"

#include <chrono>

namespace framework {

bool start_listening(Listener& l) {
  // The headers and the body go out in separate writes: without this, each
  // answer waits for the client's delayed acknowledgement (about 40 ms).
  l.server->set_tcp_nodelay(true);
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

void set_body(httplib::Response& res, std::string body, const std::string& content_type) {
  if (body.empty()) {
    res.set_content("", content_type.c_str());
    return;
  }
  auto shared = std::make_shared<std::string>(std::move(body));
  res.set_content_provider(shared->size(), content_type.c_str(),
                           [shared](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             return sink.write(shared->data() + offset, length);
                           });
}

void set_body_and_close(httplib::Response& res, std::string body, const std::string& content_type) {
  res.set_header("Connection", "close");
  auto shared = std::make_shared<std::string>(std::move(body));
  res.set_content_provider(shared->size(), content_type.c_str(),
                           [shared](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             // All of it is written here; returning false then is
                             // how cpp-httplib is told to close the connection.
                             sink.write(shared->data() + offset, length);
                             return false;
                           });
}

}  // namespace framework
