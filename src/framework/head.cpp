#include "framework/head.h"

#include "util/text.h"

namespace framework::head {

namespace {

bool refuse(Reader& r, Status why) {
  r.status = why;
  r.line.clear();
  r.cookies.clear();
  r.cookies_size = 0;
  return false;
}

// Keeps `pair` among the wanted pairs of the line, then drops the longest
// (of equal ones, the later) until they fit MAX_COOKIE_ROOM and
// MAX_KEPT_COOKIES.
void keep_pair(Reader& r, std::string_view pair) {
  r.cookies_size += (r.cookies.empty() ? 0 : 2) + pair.size();
  r.cookies.emplace_back(pair);
  while (r.cookies_size > MAX_COOKIE_ROOM || r.cookies.size() > MAX_KEPT_COOKIES) {
    auto longest = r.cookies.begin();
    for (auto it = r.cookies.begin(); it != r.cookies.end(); ++it) {
      if (it->size() >= longest->size()) longest = it;
    }
    r.cookies_size -= longest->size() + (r.cookies.size() > 1 ? 2 : 0);
    r.cookies.erase(longest);
  }
}

// A pair of the Cookie line ended (at ';' or at the line's end). One with
// a percent sign is none of the program's own (its values are hex): the
// library would decode it into another value.
void end_pair(Reader& r) {
  std::string_view pair(r.line);
  while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t')) pair.remove_prefix(1);
  if (!r.pair_dropped && !r.cookie.empty() && pair.size() > r.cookie.size() && pair.starts_with(r.cookie) &&
      pair[r.cookie.size()] == '=' && pair.find('%') == std::string_view::npos) {
    keep_pair(r, pair);
  }
  r.line.clear();
  r.pair_dropped = false;
}

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

// Whether `digits`, decimal digits only, state a length over `bound`;
// false for anything else (the host refuses it for what it is).
bool over_bound(std::string_view digits, std::size_t bound) {
  if (digits.find_first_not_of("0123456789") != std::string_view::npos) return false;
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  std::size_t n = 0;
  for (char c : digits) {
    const std::size_t d = std::size_t(c - '0');
    if (n > (ANY_BODY - d) / 10) return true;  // beyond any size
    n = n * 10 + d;
  }
  return n > bound;
}

// More, or why a header line (with its line end) is refused: folded, or a
// JUDGED header whose value the library would read otherwise than it stands.
Status judged(const Reader& r, std::string_view line) {
  if (is_space_or_tab(line.front())) return Status::Folded;
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return Status::More;
  const std::string_view name = line.substr(0, colon);
  bool wanted = false;
  for (std::string_view j : JUDGED) wanted = wanted || util::ascii_iequal(name, j);
  if (!wanted) return Status::More;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (is_space_or_tab(value.back()) || value.back() == '\r' || value.back() == '\n'))
    value.remove_suffix(1);
  while (!value.empty() && is_space_or_tab(value.front())) value.remove_prefix(1);
  if (value.empty() || value.find('%') != std::string_view::npos) return Status::NotAsSent;
  if (util::ascii_iequal(name, "Content-Length") && over_bound(value, r.max_body)) return Status::BodyTooLarge;
  return Status::More;
}

// A complete line other than a Cookie line; false when the head is refused.
bool end_line(Reader& r) {
  const bool request_line = r.lines == 0;
  ++r.lines;
  if (!request_line && r.line == "\r\n") {
    r.status = Status::Done;
  } else if (r.lines > MAX_LINES + 1) {
    return refuse(r, Status::TooLarge);
  } else if (!request_line) {
    if (const Status why = judged(r, r.line); why != Status::More) return refuse(r, why);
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
    for (std::size_t k = 0; k < r.cookies.size(); ++k) {
      if (k > 0) r.kept += "; ";
      r.kept += r.cookies[k];
    }
    r.kept += "\r\n";
  }
  r.cookies.clear();
  r.cookies_size = 0;
  if (r.kept.size() > MAX_KEPT) return refuse(r, Status::TooLarge);
  return true;
}

}  // namespace

Reader reader(std::string cookie, std::size_t max_body) {
  Reader r;
  r.cookie = std::move(cookie);
  r.max_body = max_body;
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
