// One HTTP server on 127.0.0.1, on a port the system picks, that any local
// process can reach and that therefore holds under hostile clients.
//
// The listener accepts and reads every request head itself (framework/head.h)
// on one thread that waits on all its connections at once, so that a slow,
// idle or flooding client holds no HTTP thread and no unbounded memory:
// - a head must come whole within HEAD_DEADLINE of its first byte, else
//   408; a kept-alive connection that hears nothing within IDLE_LIMIT of
//   its last answer is closed without a word, and so is a new one that
//   hears nothing within FIRST_BYTE_LIMIT of its start;
// - a head over the bounds of framework/head.h is answered 431 (414 for its
//   request line); one with a folded line, or with a header the host judges
//   that the library would read otherwise than it was sent, 400; one that
//   states a body longer than `max_body`, 413 before any of it is read;
// - at most MAX_CONNECTIONS are open at once; a new one beyond that closes
//   the one that has waited longest for its head (or is refused when every
//   open one is being answered).
// Each answer of the gate's own ends its connection. A head that is whole
// goes, Cookie header cut down to `cookie`, with what followed it to the
// HTTP library (cpp-httplib) on one of `threads` threads: it parses the
// head, routes, reads the body and writes the answer; a kept-alive
// connection then comes back to wait for its next head.
#pragma once

#include <httplib.h>

#include <chrono>
#include <memory>
#include <string>

#include "framework/head.h"

namespace framework {

inline constexpr auto HEAD_DEADLINE = std::chrono::seconds(3);
inline constexpr auto IDLE_LIMIT = std::chrono::seconds(2);
// A client opens a connection to send a request at once, but on a busy
// machine its first write can come seconds after its connect; closing the
// connection meanwhile would lose that request (the client meets a reset
// as it writes). Idle new connections hold no thread, and MAX_CONNECTIONS
// bounds them.
inline constexpr auto FIRST_BYTE_LIMIT = std::chrono::seconds(30);
inline constexpr std::size_t MAX_CONNECTIONS = 128;
// Requests answered on one connection before it is closed.
inline constexpr std::size_t MAX_REQUESTS_PER_CONNECTION = 100;

struct Gate;

// A server for a Listener's routes.
std::unique_ptr<httplib::Server> new_http_server();

struct Listener {
  // Its routes and handlers; set them before start_listening, and never
  // replace the server itself. Its own listening, task queue and
  // keep-alive settings are never used.
  std::unique_ptr<httplib::Server> server = new_http_server();
  std::size_t threads = 8;
  // The one cookie requests hand on to the routes; empty: none at all.
  std::string cookie;
  // The longest body a request may state (the library's payload limit
  // too); head::ANY_BODY: no bound.
  std::size_t max_body = head::ANY_BODY;
  int port = 0;
  std::shared_ptr<Gate> gate;
};

// Binds 127.0.0.1 (never every address) and starts serving; false when
// no port can be had.
bool start_listening(Listener& listener);

// Stops accepting, closes every connection (ending what their threads
// read or write) and joins the threads. Safe to call when it never started.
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
