// The loopback web-view host: every window's page is served on an origin of
// its own, http://127.0.0.1:<port>, which also carries that window's
// invocations, its focus events and the local-file scheme. The label of a
// request is the port it arrived on; nothing the page sends changes it.
//
// Routes of a window origin; P is the window's prefix, "/" and 128 random
// bits in hex, made at start and told only by the attach's redirect:
//   GET  /attach?t=<ticket>    a one-time ticket: 303 to P/<page> with that
//                              window's own session cookie for Path=P;
//                              else 403
//   GET  /favicon.ico          the window icon as PNG
//   GET  P/<route>             the asset table (exact route); framing
//                              refused, no Referer to other origins; a
//                              document's <title> ends with the app's
//                              page_title_mark
//   POST P/ipc/<name>          one invocation (checks below); 200 with the
//                              answer's JSON, 400 with the error as a JSON
//                              string
//   GET  P/events              server-sent events of this window ("focus")
//   GET  P/localfile/<path>    files of the data directory, sandboxed
// Anything else is 404. Cookies do not separate ports but do separate
// paths: the browser sends the session cookie to no other loopback server,
// which could otherwise replay it with any Host and Origin.
// Every route needs Host exactly 127.0.0.1:<port>; P/events and
// P/localfile also the window's session cookie and, when sent,
// Sec-Fetch-Site same-origin. A refusal ends its connection. Each origin's
// listener (listener.h) bounds the heads, their time and the connections,
// and hands on no cookie but the window's own.
// An invocation is refused with 403 (a JSON string) before anything runs
// unless, in this order: it is a POST; Host is exactly 127.0.0.1:<port>;
// Origin is exactly http://127.0.0.1:<port>; Sec-Fetch-Site, when sent, is
// same-origin; the body is application/json or application/octet-stream;
// the window's own session cookie is present and known. Its body must then
// come as it is, with exactly one Content-Length of decimal digits (else
// 411, 415) of at most 64 MiB (else 413). A JSON arguments object nested
// deeper than 16 or of more than 100,000 values is refused with 400 before
// it is built whole. No Access-Control header is ever sent, and no GET has a
// side effect beyond using a ticket.
// The HTTP threads never run a handler: they hand the invocation to the
// event loop and wait for its answer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"
#include "util/result.h"

namespace httplib {
struct Request;
}

namespace framework::host {

// Binds one port per configured window on 127.0.0.1 and starts serving.
// Event-loop thread, before the windows are created.
util::Status start(App& app);
// Ends every event stream, stops the servers and joins their threads.
void stop(App& app);

// A fresh one-time attach URL of the window ("http://127.0.0.1:P/attach?t=T"),
// good for a minute (by sys::system_time_ms). Any thread.
util::Result<std::string> attach_url(App& app, std::string_view label);
// Sends `event: focus` with `data: true|false` to the window's event streams.
// Any thread.
void publish_focus(App& app, std::string_view label, bool focused);

// Lets the pages be framed by `origin` (the model desktop's page) and by no
// other origin; by default no page may frame them. Any thread.
void allow_framing_by(App& app, std::string origin);

// The configuration's window icon as a PNG file (the pages' /favicon.ico).
util::Result<std::string> icon_png(App& app);

// A JSON body that a page (an invocation's arguments) or another process
// (the model desktop's control routes) sent, parsed within MAX_JSON_DEPTH
// levels and MAX_JSON_VALUES values: the parsing stops at the first value
// beyond them, so that what it built stays small. An arguments object holds
// named values, and at most a list of ids (the main page's selection, of its
// 10,000 listed clips at most) in one of them: three levels. The bounds
// leave room far beyond that: ten times the levels and ten times as many
// values as the longest list. Unbounded, 64 MiB of "[" or of "0," became
// gigabytes of values, which the event loop later had to free.
inline constexpr std::size_t MAX_JSON_DEPTH = 16;
inline constexpr std::size_t MAX_JSON_VALUES = 100000;
struct BoundedJson {
  enum class Fault {
    None,
    NotJson,
    NotUtf8,  // bytes that are not UTF-8, or an escaped lone surrogate
    Unbounded,
  };
  Fault fault = Fault::None;
  nlohmann::json value;  // when None
};
BoundedJson parse_bounded_json(const std::string& body);

// The name of the window's session cookie.
std::string session_cookie_name(std::string_view label);
// Every value of the cookie `name` that `req` carries, in their order.
std::vector<std::string> cookie_values(const httplib::Request& req, const std::string& name);
// 256 random bits as 64 lower-case hex digits (tickets, cookies, tokens).
std::string random_token();

}  // namespace framework::host
