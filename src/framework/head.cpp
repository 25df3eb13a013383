#include "framework/head.h"

#include "util/text.h"

namespace framework::head {

namespace {

bool refuse(Reader& r, Status why) {
  r.status = why;
  r.line.clear();
  r.cookies.clear();
  return false;
}

// A pair of the Cookie line ended (at ';' or at the line's end).
void end_pair(Reader& r) {
  std::string_view pair(r.line);
  while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t')) pair.remove_prefix(1);
  if (!r.pair_dropped && !r.cookie.empty() && r.kept_cookies < MAX_KEPT_COOKIES &&
      pair.size() > r.cookie.size() && pair.starts_with(r.cookie) && pair[r.cookie.size()] == '=') {
    if (!r.cookies.empty()) r.cookies += "; ";
    r.cookies += pair;
    ++r.kept_cookies;
  }
  r.line.clear();
  r.pair_dropped = false;
}

// A complete line other than a Cookie line; false when the head is refused.
bool end_line(Reader& r) {
  const bool request_line = r.lines == 0;
  ++r.lines;
  if (!request_line && r.line == "\r\n") {
    r.status = Status::Done;
  } else if (r.lines > MAX_LINES + 1) {
    return refuse(r, Status::TooLarge);
  }
  r.kept += r.line;
  r.line.clear();
  if (r.kept.size() > MAX_KEPT) return refuse(r, Status::TooLarge);
  return true;
}

// The end of a Cookie line: its wanted pairs become a line of their own.
bool end_cookie_line(Reader& r) {
  // The HTTP library skips a line without its CR; so does this.
  const bool crlf = !r.line.empty() && r.line.back() == '\r';
  if (crlf) r.line.pop_back();
  end_pair(r);
  r.in_cookie = false;
  if (++r.lines > MAX_LINES + 1) return refuse(r, Status::TooLarge);
  if (crlf && !r.cookies.empty()) {
    r.kept += "Cookie: ";
    r.kept += r.cookies;
    r.kept += "\r\n";
  }
  r.cookies.clear();
  if (r.kept.size() > MAX_KEPT) return refuse(r, Status::TooLarge);
  return true;
}

}  // namespace

Reader reader(std::string cookie) {
  Reader r;
  r.cookie = std::move(cookie);
  return r;
}

std::size_t feed(Reader& r, std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size() && r.status == Status::More) {
    if (r.wire == MAX_BYTES) {
      refuse(r, Status::TooLarge);
      break;
    }
    ++r.wire;
    const char c = bytes[i++];
    if (r.in_cookie) {
      if (c == '\n') {
        end_cookie_line(r);
      } else if (c == ';') {
        end_pair(r);
      } else if (!r.pair_dropped) {
        r.line += c;
        if (r.line.size() > MAX_COOKIE_PAIR) {
          r.line.clear();
          r.pair_dropped = true;
        }
      }
      continue;
    }
    r.line += c;
    if (r.line.size() > MAX_LINE) {
      refuse(r, r.lines == 0 ? Status::UriTooLong : Status::TooLarge);
    } else if (c == '\n') {
      end_line(r);
    } else if (r.lines > 0 && r.line.size() == 7 && util::ascii_iequal(std::string_view(r.line), "cookie:")) {
      r.in_cookie = true;
      r.line.clear();
    }
  }
  return i;
}

}  // namespace framework::head
