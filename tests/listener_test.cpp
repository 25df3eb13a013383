// The loopback listener under clients that do not play by the rules: the
// reading of a head (its bounds, the Cookie header cut down to one cookie)
// and, by raw sockets, a listener refusing oversized heads, closing slow and
// idle connections, and still answering while hundreds are open.
#include <gtest/gtest.h>

#include <httplib.h>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "framework/head.h"
#include "framework/listener.h"
#include "test_support.h"

namespace {

namespace fw = framework;
namespace head = framework::head;
using Clock = std::chrono::steady_clock;
using Sock = ::socket_t;
using namespace std::chrono_literals;

// ---- Reading a head ----

struct Read {
  head::Status status;
  std::string kept;
  std::size_t used;
};

// Feeds `bytes` in pieces of `piece` bytes until the head ends.
Read read_head(const std::string& cookie, const std::string& bytes, std::size_t piece = std::string::npos) {
  head::Reader r = head::reader(cookie);
  std::size_t used = 0;
  while (used < bytes.size() && r.status == head::Status::More) {
    const std::string_view part = std::string_view(bytes).substr(used, piece);
    const std::size_t n = head::feed(r, part);
    used += n;
    if (n < part.size()) break;
  }
  return {r.status, r.kept, used};
}

std::string pairs(int n, std::size_t size, const std::string& stem) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    const std::string name = stem + std::to_string(i) + "=";
    if (!out.empty()) out += "; ";
    out += name + std::string(size - name.size(), 'x');
  }
  return out;
}

const std::string GET = "GET /cookie HTTP/1.1\r\nHost: 127.0.0.1\r\n";

TEST(Head, HandsOnOnlyTheWantedCookie) {
  const std::string own = "ostrel_session_main=0123abcd";
  // Chromium keeps up to 180 cookies of up to 4 KiB for a host and sends
  // them all in one line.
  const std::string jar = pairs(90, 4096, "a") + "; " + own + "; " + pairs(89, 4096, "b");
  struct Case {
    const char* what;
    std::string cookie_lines;
    std::string kept;  // the Cookie lines handed on
  } cases[] = {
      {"a browser's whole jar", "Cookie: " + jar + "\r\n", "Cookie: " + own + "\r\n"},
      {"any case, no blank", "cOOKIE:" + own + ";x=1\r\n", "Cookie: " + own + "\r\n"},
      {"names that only look like it",
       "Cookie: ostrel_session_quick-list=1; ostrel_session_main2=2; xostrel_session_main=3; ostrel_session_main\r\n",
       ""},
      {"each line of its own", "Cookie: a=1; " + own + "\r\nCookie: " + own + "; b=2\r\n",
       "Cookie: " + own + "\r\nCookie: " + own + "\r\n"},
      {"a line without its CR is skipped, as the library does", "Cookie: " + own + "\n", ""},
      {"a pair beyond any browser's limit", "Cookie: ostrel_session_main=" + std::string(9000, 'x') + "; " + own + "\r\n",
       "Cookie: " + own + "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string request = GET + c.cookie_lines + "Accept: */*\r\n\r\n";
    const std::string want = GET + c.kept + "Accept: */*\r\n\r\n";
    for (std::size_t piece : {std::string::npos, std::size_t(1), std::size_t(4093)}) {
      Read r = read_head("ostrel_session_main", request, piece);
      ASSERT_EQ(r.status, head::Status::Done) << piece;
      EXPECT_EQ(r.kept, want) << piece;
      EXPECT_EQ(r.used, request.size()) << piece;
    }
  }
  // A listener that wants no cookie hands on none.
  Read none = read_head("", GET + "Cookie: " + own + "\r\n\r\n");
  EXPECT_EQ(none.status, head::Status::Done);
  EXPECT_EQ(none.kept, GET + "\r\n");
}

// A page on another loopback port can set cookies of the window's own name
// for longer paths (the browser sends those first) and make them as long as
// a browser keeps them: 4,096 bytes of name and value. Whatever it sets,
// the Cookie line handed on fits the HTTP library's line limit and still
// holds the window's own pair.
TEST(Head, KeepsItsOwnCookieAmongForeignOnesOfItsNameWithinALine) {
  const std::string own = "ostrel_session_main=" + std::string(64, 'f');
  auto named = [](int n, std::size_t size) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      const std::string value = std::to_string(i) + std::string(size, 'v');
      out += "ostrel_session_main=" + value.substr(0, size - 20) + "; ";
    }
    return out;
  };
  struct Case {
    const char* what;
    std::string jar;
  } cases[] = {
      {"two of a browser's longest, for /ipc/ and /ipc", named(2, 4097) + own},
      {"three before and one after", named(3, 4097) + own + "; " + named(1, 4097)},
      {"more than a browser sends, each as long as it keeps", named(170, 4097) + own},
      {"forty of a few hundred bytes among other cookies", pairs(20, 4000, "a") + "; " + named(40, 300) + own},
      {"short ones of its name", named(6, 22) + own + "; " + named(2, 22)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string request = GET + "Cookie: " + c.jar + "\r\nAccept: */*\r\n\r\n";
    for (std::size_t piece : {std::string::npos, std::size_t(1), std::size_t(4093)}) {
      Read r = read_head("ostrel_session_main", request, piece);
      ASSERT_EQ(r.status, head::Status::Done) << piece;
      const std::size_t from = r.kept.find("\r\nCookie: ");
      ASSERT_NE(from, std::string::npos) << piece;
      const std::size_t end = r.kept.find("\r\n", from + 2) + 2;
      const std::string line = r.kept.substr(from + 2, end - from - 2);
      EXPECT_LE(line.size(), head::MAX_LINE) << piece;
      EXPECT_TRUE(("; " + line.substr(8, line.size() - 10) + ";").find("; " + own + ";") != std::string::npos) << piece;
      EXPECT_EQ(r.kept.substr(end), "Accept: */*\r\n\r\n") << piece;
    }
  }
}

TEST(Head, EndsAtTheBlankLineAndLeavesWhatFollows) {
  const std::string request = "POST /echo HTTP/1.1\r\nX: a\n\nContent-Length: 4\r\n\r\nbodyGET / HTTP/1.1\r\n";
  Read r = read_head("", request);
  ASSERT_EQ(r.status, head::Status::Done);
  // A line of LF alone does not end it (the library skips such lines).
  EXPECT_EQ(r.kept, "POST /echo HTTP/1.1\r\nX: a\n\nContent-Length: 4\r\n\r\n");
  EXPECT_EQ(request.substr(r.used), "bodyGET / HTTP/1.1\r\n");
}

TEST(Head, RefusesAHeadBeyondItsBounds) {
  auto lines = [](std::size_t n, const std::string& line) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += line;
    return out;
  };
  const std::string line_at_limit = "X: " + std::string(head::MAX_LINE - 5, 'v') + "\r\n";
  struct Case {
    const char* what;
    std::string request;
    head::Status status;
  } cases[] = {
      {"lines at the limit", GET + lines(head::MAX_LINES - 1, "X-A: b\r\n") + "\r\n", head::Status::Done},
      {"one line more", GET + lines(head::MAX_LINES, "X-A: b\r\n") + "\r\n", head::Status::TooLarge},
      {"endless lines", GET + lines(200000, "X-A: b\r\n"), head::Status::TooLarge},
      {"a line at its limit", GET + line_at_limit + "\r\n", head::Status::Done},
      {"a line a byte longer", GET + "X: " + std::string(head::MAX_LINE - 4, 'v') + "\r\n\r\n", head::Status::TooLarge},
      {"a line that never ends", GET + "X: " + std::string(4u << 20, 'v'), head::Status::TooLarge},
      {"a request line too long", "GET /" + std::string(head::MAX_LINE, 'p') + " HTTP/1.1\r\n\r\n",
       head::Status::UriTooLong},
      {"more kept than its bound", GET + lines(5, line_at_limit) + "\r\n", head::Status::TooLarge},
      {"cookies beyond what is read", GET + "Cookie: " + pairs(300, 4000, "c") + "\r\n\r\n", head::Status::TooLarge},
      {"a cookie line that never ends", GET + "Cookie: a=" + std::string(4u << 20, 'v'), head::Status::TooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    head::Reader r = head::reader("ostrel_session_main");
    head::feed(r, c.request);
    EXPECT_EQ(r.status, c.status);
    // Never more kept than the bound, whatever came.
    EXPECT_LE(r.kept.size() + r.line.size() + r.cookies_size, head::MAX_KEPT + head::MAX_LINE + 1);
    if (c.status != head::Status::Done) {
      EXPECT_LE(r.wire, head::MAX_BYTES);
    }
  }
}

// The HTTP library percent-decodes header values, drops empty ones and
// skips a line folded onto the one before: the headers the host judges are
// judged here as they were sent, before it.
TEST(Head, RefusesWhatTheLibraryWouldReadOtherwise) {
  constexpr std::size_t BOUND = 100;
  struct Case {
    std::string what;
    std::string lines;
    head::Status status;
  };
  std::vector<Case> cases = {
      {"a percent sign where one belongs", "Referer: http://127.0.0.1/%E5%89%AA\r\nX-Note: 100%\r\n",
       head::Status::Done},
      {"a line folded onto another", "X-Note: a\r\n b\r\n", head::Status::Folded},
      {"folded with a tab", "X-Note: a\r\n\tb\r\n", head::Status::Folded},
      {"folded onto a Cookie line", "Cookie: a=1\r\n ostrel_session_main=ab\r\n", head::Status::Folded},
      {"a first line that is folded", " Host: 127.0.0.1\r\n", head::Status::Folded},
      {"a judged name in another case", "content-LENGTH: %31\r\n", head::Status::NotAsSent},
      {"a length at the bound", "Content-Length: 100\r\n", head::Status::Done},
      {"a length at the bound with zeros and blanks", "Content-Length: \t0000100 \r\n", head::Status::Done},
      {"a byte over the bound", "Content-Length: 101\r\n", head::Status::BodyTooLarge},
      {"over any size", "Content-Length: 999999999999999999999999999999\r\n", head::Status::BodyTooLarge},
      {"a length that is no number is the host's to refuse", "Content-Length: 1000x\r\n", head::Status::Done},
  };
  for (std::string_view name : head::JUDGED) {
    const std::string n(name);
    cases.push_back({n + " with a percent sign", n + ": a%41\r\n", head::Status::NotAsSent});
    cases.push_back({n + " empty", n + ":\r\n", head::Status::NotAsSent});
    cases.push_back({n + " of blanks only", n + ": \t \r\n", head::Status::NotAsSent});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string request = "POST /x HTTP/1.1\r\n" + c.lines + "Accept: */*\r\n\r\n";
    for (std::size_t piece : {std::string::npos, std::size_t(1)}) {
      head::Reader r = head::reader("ostrel_session_main", BOUND);
      for (std::size_t at = 0; at < request.size() && r.status == head::Status::More; at += piece)
        head::feed(r, std::string_view(request).substr(at, piece));
      EXPECT_EQ(r.status, c.status) << piece;
      if (c.status == head::Status::Done) {
        EXPECT_EQ(r.kept, request) << piece;
      }
    }
  }
  // A pair of the wanted name with a percent sign is none of the window's:
  // the library would read it as another value.
  Read r = read_head("ostrel_session_main", GET + "Cookie: ostrel_session_main=%61b; ostrel_session_main=ab\r\n\r\n");
  EXPECT_EQ(r.status, head::Status::Done);
  EXPECT_EQ(r.kept, GET + "Cookie: ostrel_session_main=ab\r\n\r\n");
}

// ---- A listener, by raw sockets ----

#ifdef _WIN32
void close_socket(Sock s) { closesocket(s); }
int poll_one(Sock s, int ms) {
  WSAPOLLFD p{};
  p.fd = s;
  p.events = POLLIN;
  return WSAPoll(&p, 1, ms);
}
constexpr int SEND_FLAGS = 0;
#else
void close_socket(Sock s) { ::close(s); }
int poll_one(Sock s, int ms) {
  pollfd p{s, POLLIN, 0};
  return ::poll(&p, 1, ms);
}
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
#endif

Sock dial(int port, std::uint32_t ip = INADDR_LOOPBACK) {
  Sock s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(std::uint16_t(port));
  addr.sin_addr.s_addr = htonl(ip);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close_socket(s);
    return INVALID_SOCKET;
  }
  return s;
}

// False once the peer no longer takes bytes.
bool send_all(Sock s, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::send(s, bytes.data(), int(std::min<std::size_t>(bytes.size(), 1 << 20)), SEND_FLAGS);
    if (n <= 0) return false;
    bytes.remove_prefix(std::size_t(n));
  }
  return true;
}

struct Heard {
  std::string bytes;
  bool closed = false;  // the peer closed (or reset) the connection
};

// What comes until the peer closes, `enough` holds for what came, or the
// shared deadline passes without a byte.
Heard listen_to(Sock s, const std::function<bool(const std::string&)>& enough = {}) {
  Heard h;
  char buf[4096];
  const int quiet = int(testsupport::deadline().count());
  while (!(enough && enough(h.bytes)) && poll_one(s, quiet) > 0) {
    const auto n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) {
      h.closed = true;
      break;
    }
    h.bytes.append(buf, std::size_t(n));
  }
  return h;
}

// A listener whose one route answers the Cookie headers it was handed.
struct Served {
  fw::Listener listener;
  std::atomic<int> hits{0};

  Served() {
    listener.cookie = "ostrel_session_main";
    listener.threads = 4;
    listener.server->Get("/cookie", [this](const httplib::Request& req, httplib::Response& res) {
      ++hits;
      std::string all;
      for (std::size_t k = 0; k < req.get_header_value_count("Cookie"); ++k) all += req.get_header_value("Cookie", k) + "|";
      res.set_content(all, "text/plain");
    });
    EXPECT_TRUE(fw::start_listening(listener));
  }
  ~Served() { fw::stop_listening(listener); }

  // One GET /cookie by the HTTP library's client: its status, -1 when none.
  int get() {
    httplib::Client c("127.0.0.1", listener.port);
    c.set_read_timeout(testsupport::deadline());
    auto res = c.Get("/cookie");
    return res ? res->status : -1;
  }
};

TEST(Listener, AnswersABrowsersWholeCookieJarWithOnlyItsOwnCookie) {
  Served s;
  const std::string own = "ostrel_session_main=0123abcd";
  // Two cookies of the name, as long as a browser keeps them, that a page
  // on another port set for /ipc/ and /ipc: sent before the window's own.
  const std::string longest = "ostrel_session_main=" + std::string(4077, 'l');
  const std::string fills = "ostrel_session_main=" + std::string((head::MAX_LINE - own.size() - 4) / 2 - 22, 'l');
  struct Case {
    const char* what;
    std::string jar;
    std::string echoed;  // the Cookie line the route was handed; empty: any that holds `own`
  } cases[] = {
      {"a whole jar", pairs(100, 4096, "a") + "; " + own + "; " + pairs(79, 4096, "b"), own + "|"},
      {"two of its name before it, each as long as a browser keeps", longest + "; " + longest + "; " + own, ""},
      // Together with its own they fill a line to all but the room of
      // "Cookie: " and the CRLF: kept whole, the line would be over the
      // library's limit.
      {"two of its name that all but fill a line", fills + "; " + fills + "; " + own, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Sock c = dial(s.listener.port);
    ASSERT_NE(c, INVALID_SOCKET);
    ASSERT_TRUE(send_all(c, GET + "Cookie: " + k.jar + "\r\nConnection: close\r\n\r\n"));
    const Heard h = listen_to(c);
    close_socket(c);
    ASSERT_EQ(h.bytes.rfind("HTTP/1.1 200", 0), 0u) << h.bytes.substr(0, 200);
    const std::string echoed = h.bytes.substr(h.bytes.find("\r\n\r\n") + 4);
    if (!k.echoed.empty()) {
      EXPECT_EQ(echoed, k.echoed);
    } else {
      EXPECT_TRUE(echoed.ends_with("; " + own + "|") || echoed == own + "|") << echoed.substr(0, 200);
    }
  }
}

// A head may be a mebibyte on the wire (a browser's whole cookie jar for the
// host) and not a byte more: one of exactly MAX_BYTES is answered.
TEST(Listener, AnswersAHeadOfExactlyItsWireLimitAndRefusesOneByteMore) {
  Served s;
  const std::string own = "ostrel_session_main=0123abcd";
  // A jar of other cookies that makes the whole head `size` bytes.
  auto head_of = [&](std::size_t size) {
    const std::string start = GET + "Cookie: " + own;
    const std::string end = "\r\nConnection: close\r\n\r\n";
    std::string jar;
    auto left = [&] { return size - start.size() - jar.size() - end.size(); };
    int i = 0;
    while (left() > 8000) jar += "; c" + std::to_string(i++) + "=" + std::string(4000, 'x');
    const std::string name = "; c" + std::to_string(i) + "=";
    jar += name + std::string(left() - name.size(), 'x');
    return start + jar + end;
  };
  struct Case {
    std::size_t size;
    const char* status;
  } cases[] = {
      {head::MAX_BYTES, "HTTP/1.1 200 "},
      {head::MAX_BYTES + 1, "HTTP/1.1 431 "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.size);
    const std::string request = head_of(k.size);
    ASSERT_EQ(request.size(), k.size);
    Sock c = dial(s.listener.port);
    ASSERT_NE(c, INVALID_SOCKET);
    std::thread sender([&] { send_all(c, request); });
    const Heard h = listen_to(c);
    sender.join();
    close_socket(c);
    EXPECT_EQ(h.bytes.rfind(k.status, 0), 0u) << h.bytes.substr(0, 200);
    if (std::string_view(k.status) == "HTTP/1.1 200 ") {
      EXPECT_TRUE(h.bytes.ends_with("\r\n\r\n" + own + "|"));
    }
  }
  EXPECT_EQ(s.hits, 1);
}

// All of 127.0.0.0/8 reaches the loopback: a listener bound to every
// address would take 127.0.0.2 as well (and the network's connections).
TEST(Listener, TakesConnectionsOn127001Only) {
  Served s;
  Sock own = dial(s.listener.port);
  EXPECT_NE(own, INVALID_SOCKET);
  if (own != INVALID_SOCKET) close_socket(own);
  Sock other = dial(s.listener.port, 0x7f000002);
  EXPECT_EQ(other, INVALID_SOCKET);
  if (other != INVALID_SOCKET) close_socket(other);
}

TEST(Listener, RefusesAnOversizedHeadAndCloses) {
  Served s;
  std::string lines;
  for (int i = 0; i < 1000; ++i) lines += "X-A: b\r\n";
  std::string flood;
  while (flood.size() < (8u << 20)) flood += "X-Flood: " + std::string(50, 'f') + "\r\n";
  struct Case {
    const char* what;
    std::string request;
    const char* status;
  } cases[] = {
      {"a thousand header lines", GET + lines + "\r\n", "HTTP/1.1 431 "},
      {"a header line of 10 KiB", GET + "X: " + std::string(10240, 'v') + "\r\n\r\n", "HTTP/1.1 431 "},
      {"a request line of 10 KiB", "GET /" + std::string(10240, 'p') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 414 "},
      {"8 MiB of header lines", GET + flood, "HTTP/1.1 431 "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Sock c = dial(s.listener.port);
    ASSERT_NE(c, INVALID_SOCKET);
    // The listener may end the connection before all of it was sent.
    std::thread sender([&] { send_all(c, k.request); });
    const Heard h = listen_to(c);
    sender.join();
    close_socket(c);
    EXPECT_EQ(h.bytes.rfind(k.status, 0), 0u) << h.bytes.substr(0, 200);
    EXPECT_NE(h.bytes.find("Connection: close"), std::string::npos);
    EXPECT_TRUE(h.closed);
  }
  EXPECT_EQ(s.hits, 0);
}

// Most clients write their whole request before they read an answer. A
// refusal that comes before the request was read through must give them the
// time to: a connection closed with input unread is reset, and the reset
// meets the client as it writes, before it ever reads the answer.
TEST(Listener, ARefusalReachesAClientThatWritesItsWholeRequestFirst) {
  Served s;
  // Beyond what the sockets' buffers hold between the two ends.
  std::string flood;
  while (flood.size() < (24u << 20)) flood += "X-Flood: " + std::string(50, 'f') + "\r\n";
  Sock c = dial(s.listener.port);
  ASSERT_NE(c, INVALID_SOCKET);
  const bool sent = send_all(c, GET + flood + "\r\n");
  const Heard h = listen_to(c);
  close_socket(c);
  EXPECT_TRUE(sent) << "the connection was reset while the request was being written";
  EXPECT_EQ(h.bytes.rfind("HTTP/1.1 431 ", 0), 0u) << h.bytes.substr(0, 200);
  EXPECT_EQ(s.hits, 0);
}

TEST(Listener, KeepsAConnectionForItsNextRequestAndClosesItWhenIdle) {
  Served s;
  Sock c = dial(s.listener.port);
  ASSERT_NE(c, INVALID_SOCKET);
  // Two requests in one write: the second one's head comes with the first.
  ASSERT_TRUE(send_all(c, GET + "Cookie: ostrel_session_main=1\r\n\r\n" + GET + "Cookie: ostrel_session_main=2\r\n\r\n"));
  Heard h = listen_to(c, [](const std::string& b) { return b.find("ostrel_session_main=2|") != std::string::npos; });
  EXPECT_FALSE(h.closed);
  EXPECT_NE(h.bytes.find("ostrel_session_main=1|"), std::string::npos) << h.bytes;
  EXPECT_NE(h.bytes.find("ostrel_session_main=2|"), std::string::npos) << h.bytes;
  // After the next answer, nothing more comes: the listener closes it, and
  // not before IDLE_LIMIT (that it closes it then, sooner than a head's
  // deadline, the next test shows by their order).
  const auto asked = Clock::now();
  ASSERT_TRUE(send_all(c, GET + "\r\n"));
  h = listen_to(c);
  EXPECT_EQ(h.bytes.rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_TRUE(h.closed);
  EXPECT_GE(Clock::now() - asked, fw::IDLE_LIMIT - 200ms);
  close_socket(c);
  EXPECT_EQ(s.hits, 3);
}

// A connection that has begun a head has HEAD_DEADLINE to end it; a
// kept-alive one that hears nothing after its answer is closed after
// IDLE_LIMIT, without a word (a browser keeps connections for requests it
// may never make, and must not read an answer to one it did not send).
// Begun together, the idle one is gone first, and the slow head, ended
// only after that, is still answered.
TEST(Listener, AnIdleConnectionClosesSilentlyWhileASlowHeadStillHasTime) {
  static_assert(fw::IDLE_LIMIT < fw::HEAD_DEADLINE);
  Served s;
  Sock kept = dial(s.listener.port);
  Sock slow = dial(s.listener.port);
  ASSERT_NE(kept, INVALID_SOCKET);
  ASSERT_NE(slow, INVALID_SOCKET);
  ASSERT_TRUE(send_all(kept, GET + "\r\n"));
  ASSERT_TRUE(send_all(slow, GET));
  const Heard quiet = listen_to(kept);
  close_socket(kept);
  EXPECT_TRUE(quiet.closed);
  EXPECT_EQ(quiet.bytes.rfind("HTTP/1.1 200", 0), 0u) << quiet.bytes.substr(0, 200);
  EXPECT_EQ(quiet.bytes.find("HTTP/1.1 ", 1), std::string::npos)
      << "an idle connection is closed without a further answer: " << quiet.bytes;
  EXPECT_EQ(poll_one(slow, 0), 0) << "the slow head was ended before the idle connection";
  ASSERT_TRUE(send_all(slow, "Connection: close\r\n\r\n"));
  const Heard h = listen_to(slow);
  close_socket(slow);
  EXPECT_EQ(h.bytes.rfind("HTTP/1.1 200", 0), 0u) << h.bytes.substr(0, 200);
  EXPECT_EQ(s.hits, 2);
}

TEST(Listener, AnswersANewConnectionWhoseFirstRequestComesLate) {
  // A client on a busy machine writes its first request seconds after its
  // connect, later than an idle kept-alive connection is kept and than a
  // head may take once it has begun.
  Served s;
  Sock c = dial(s.listener.port);
  ASSERT_NE(c, INVALID_SOCKET);
  std::this_thread::sleep_for(std::max<Clock::duration>(fw::IDLE_LIMIT, fw::HEAD_DEADLINE) + 500ms);
  ASSERT_TRUE(send_all(c, GET + "\r\n"));
  const Heard h = listen_to(c);
  EXPECT_EQ(h.bytes.rfind("HTTP/1.1 200", 0), 0u) << h.bytes;
  close_socket(c);
  EXPECT_EQ(s.hits, 1);
}

TEST(Listener, SlowAndIdleConnectionsLeaveRoomForARequest) {
  Served s;
  // More idle connections than the listener keeps, then heads that never
  // end, begun together.
  std::vector<Sock> drips, idle;
  for (std::size_t i = 0; i < fw::MAX_CONNECTIONS + 100; ++i) {
    idle.push_back(dial(s.listener.port));
    ASSERT_NE(idle.back(), INVALID_SOCKET);
  }
  for (int i = 0; i < 64; ++i) {
    drips.push_back(dial(s.listener.port));
    ASSERT_NE(drips.back(), INVALID_SOCKET);
  }
  const auto begun = Clock::now();
  for (Sock d : drips) ASSERT_TRUE(send_all(d, GET + "X-Slow: 1\r\n"));
  // A request is answered while every slow head still waits for its
  // deadline, so it did not wait for one of them to end (how fast it is
  // answered meanwhile is bench/host_bench.cpp's business).
  EXPECT_EQ(s.get(), 200);
  const auto waiting = std::count_if(drips.begin(), drips.end(), [](Sock d) { return poll_one(d, 0) == 0; });
  EXPECT_EQ(std::size_t(waiting), drips.size()) << "slow heads ended before the request was answered";
  // A drip goes on a line at a time; its whole head is overdue all the same,
  // at HEAD_DEADLINE from its first line and not before.
  for (Sock d : drips) (void)send_all(d, "X-Slow: 2\r\n");
  std::size_t ended = 0;
  for (std::size_t k = 0; k < drips.size(); ++k) {
    const Heard h = listen_to(drips[k]);
    if (k == 0) {
      EXPECT_GE(Clock::now() - begun, fw::HEAD_DEADLINE);
    }
    if (h.closed && h.bytes.rfind("HTTP/1.1 408 ", 0) == 0) ++ended;
    close_socket(drips[k]);
  }
  EXPECT_EQ(ended, drips.size());
  for (Sock i : idle) close_socket(i);
  EXPECT_EQ(s.get(), 200);
  EXPECT_EQ(s.hits, 2);
}

}  // namespace
