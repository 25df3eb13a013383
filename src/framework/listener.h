// One cpp-httplib server on 127.0.0.1, on a port the system picks, served
// by a thread of its own, and stopped without the race of stopping a
// server whose thread has not yet begun to listen (it would then listen
// for ever).
#pragma once

#include <httplib.h>

#include <atomic>
#include <memory>
#include <thread>

namespace framework {

struct Listener {
  std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>();
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  int port = 0;
};

// Binds 127.0.0.1 (never every address) and starts serving; false when
// no port can be had.
bool start_listening(Listener& listener);

// Stops the server and joins its thread. Safe to call when it never started.
void stop_listening(Listener& listener);

// Answers with `body` as it is. Debian's cpp-httplib would otherwise
// compress every text answer anew at Brotli's highest quality, which costs
// milliseconds per request; the host answers on the loopback only.
void set_body(httplib::Response& res, std::string body, const std::string& content_type);

// Answers with `body` (never empty) and then ends the connection. For an
// answer given before the request's body was read: the next request on a
// kept-alive connection would otherwise be parsed from that body, which a
// page chose, with the Host, Origin and cookie it could never send itself.
// (Draining it is no way out: cpp-httplib stops reading a malformed
// multipart body half-way.) A body still unread at the close makes the
// system reset the connection after the answer.
void set_body_and_close(httplib::Response& res, std::string body, const std::string& content_type);

}  // namespace framework
