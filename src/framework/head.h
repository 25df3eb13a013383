// The head of an HTTP request as the loopback listeners read it before the
// HTTP library sees it: bounded in bytes, lines and memory, with the Cookie
// header cut down to the one cookie the listener wants.
//
// Every loopback origin of the machine shares the browser's cookie jar, so
// a page on any other port can make each request of ours carry a Cookie
// header of hundreds of KiB. The head is therefore allowed MAX_BYTES on the
// wire, but only the wanted cookie's pairs are kept of a Cookie line, pair
// by pair as they arrive, and only as many as the HTTP library takes in one
// line; every other line is kept whole and bounded by MAX_LINE. What is kept
// is bounded by MAX_KEPT.
//
// The HTTP library percent-decodes every header value, drops an empty one
// and skips a line folded onto the one before it, so what the host would
// judge is not what was sent. The headers it judges (JUDGED) are therefore
// judged here as they stand on the wire: a folded line is refused, and so is
// a percent sign or an empty value in one of them; a wanted cookie pair with
// a percent sign is no cookie of ours and is dropped. A stated body length
// over the reader's bound is refused before anything of the body is read.
#pragma once

#include <array>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace framework::head {

// The largest head on the wire: Chromium sends up to 180 cookies of up to
// 4 KiB each for a host.
inline constexpr std::size_t MAX_BYTES = 1u << 20;
// Header lines after the request line.
inline constexpr std::size_t MAX_LINES = 100;
// The request line or any header line, its CRLF included (the HTTP
// library's own limit: it answers 400 to a longer one). A Cookie line is
// cut down to fit it.
inline constexpr std::size_t MAX_LINE = 8192;
// The head as it is handed on.
inline constexpr std::size_t MAX_KEPT = 32768;
// A cookie pair longer than this is no cookie a browser keeps: dropped.
inline constexpr std::size_t MAX_COOKIE_PAIR = 8192;
// The wanted cookie's pairs that a Cookie line hands on. A page on another
// port can give the name to cookies of its own for longer paths, which the
// browser sends first, and make them long; so the shortest pairs are kept
// while they fit: the window's own value is a short token, and only pairs
// no longer than it could crowd it out, more of them than a browser sends.
// Their room, the "; " between them included: MAX_LINE less "Cookie: " and
// the CRLF.
inline constexpr std::size_t MAX_COOKIE_ROOM = MAX_LINE - 10;
// At most this many, which bounds the work each further pair costs (a
// browser sends one pair of the name per path that matches, a handful).
inline constexpr std::size_t MAX_KEPT_COOKIES = 64;

// The headers whose values the host decides by (Cookie's pairs aside).
inline constexpr std::array<std::string_view, 6> JUDGED = {
    "Host", "Origin", "Sec-Fetch-Site", "Content-Type", "Content-Length", "Transfer-Encoding"};

// No bound on a stated body length.
inline constexpr std::size_t ANY_BODY = std::numeric_limits<std::size_t>::max();

enum class Status {
  More,          // the head goes on
  Done,          // the blank line that ends it arrived
  TooLarge,      // 431: over MAX_BYTES, MAX_LINES, MAX_LINE or MAX_KEPT
  UriTooLong,    // 414: the request line is over MAX_LINE
  Folded,        // 400: a header line begins with a blank (folded onto the one before)
  NotAsSent,     // 400: a JUDGED header holds a percent sign, or nothing
  BodyTooLarge,  // 413: a Content-Length of decimal digits over max_body
};

struct Reader {
  std::string cookie;  // the name of the one cookie handed on; empty: none
  std::size_t max_body = ANY_BODY;
  Status status = Status::More;
  std::string kept;  // the head as handed on so far; when Done, all of it
  // Inside the reading.
  std::string line;  // the line so far; in a Cookie line, its pair so far
  // The wanted pairs of the Cookie line being read, in their order, and
  // their length joined by "; ": within MAX_KEPT_COOKIES and
  // MAX_COOKIE_ROOM.
  std::vector<std::string> cookies;
  std::size_t cookies_size = 0;
  std::size_t wire = 0;
  std::size_t lines = 0;  // complete lines, the request line included
  bool in_cookie = false;
  bool pair_dropped = false;  // the pair being read is too long to keep
};

// A reader of a fresh head that hands on only the cookie `cookie` and takes
// a stated body length of at most `max_body`.
Reader reader(std::string cookie, std::size_t max_body = ANY_BODY);

// Reads `bytes`, which follow what was read before. Returns how many of
// them belong to the head: all of them while the status stays More, fewer
// when the head ends (the rest is its body or the next request) or is
// refused. Does nothing once the status is not More.
std::size_t feed(Reader& r, std::string_view bytes);

}  // namespace framework::head
