// The loopback host from outside, by raw HTTP: tickets and cookies, the
// refusals of an invocation and that no handler runs for them, answers,
// assets, the event stream and local files.
#include <gtest/gtest.h>

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <regex>
#include <thread>

#include "config.h"
#include "framework/framework.h"
#include "framework/host.h"
#include "framework/model/control.h"
#include "framework/model/harness.h"
#include "sys/model/control.h"
#include "test_support.h"

namespace fw = framework;
namespace model = framework::model;
namespace ctl = framework::model::control;

namespace {

struct Origin {
  int port = 0;
  std::string cookie;  // "name=value"
  std::string prefix;  // the path the attach led to, less its page: "/<hex>"
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
  // The window's route `route` ("/ipc/echo") below its prefix.
  std::string at(const std::string& route) const { return prefix + route; }
};

int port_of(const std::string& url) {
  std::smatch m;
  std::regex_search(url, m, std::regex(R"(127\.0\.0\.1:(\d+))"));
  return std::stoi(m[1]);
}

std::string path_of(const std::string& url) { return url.substr(url.find('/', 8)); }

// Sends `bytes` on one connection and reads until the host closes it (a
// kept-alive one once it has been idle for its limit) or the shared
// deadline passes without more: what came back.
std::string raw_exchange(int port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(std::uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval wait{static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(testsupport::deadline()).count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, bytes.data(), bytes.size(), 0) == ssize_t(bytes.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, std::size_t(n));
  }
  ::close(fd);
  return out;
}

// True when a connection to `ip`:`port` is taken.
bool connects(const char* ip, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(std::uint16_t(port));
  const bool taken = ::inet_pton(AF_INET, ip, &addr.sin_addr) == 1 &&
                     ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return taken;
}

// Sends `head` with the start of `body` in one piece, as a browser does,
// then the rest from a thread of its own (the host may answer and close
// before it took all of it), and then ends the sending side; reads until
// the host closes, or until the sending is over and the shared deadline passes
// without a byte. The status line of what came back, empty when nothing did.
std::string status_of_post(int port, const std::string& head, const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(std::uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Only a guard against a host that never answers: a 64 MiB body costs the
  // host and this test seconds of processor time, and on a machine loaded
  // five times over its cores that took more than one shared deadline.
  const auto guard = std::chrono::duration_cast<std::chrono::seconds>(3 * testsupport::deadline());
  timeval wait{static_cast<time_t>(guard.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::atomic<bool> sending{true};
    std::thread sender([&] {
      const std::size_t start = std::min<std::size_t>(body.size(), 16384);
      const std::string first = head + body.substr(0, start);
      const std::string_view rest = std::string_view(body).substr(start);
      bool sent = true;
      for (const std::string_view part : {std::string_view(first), rest}) {
        for (std::size_t at = 0; sent && at < part.size();) {
          const ssize_t n = ::send(fd, part.data() + at, part.size() - at, MSG_NOSIGNAL);
          sent = n > 0;
          if (sent) at += std::size_t(n);
        }
      }
      if (sent) ::shutdown(fd, SHUT_WR);
      sending = false;
    });
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        out.append(buf, std::size_t(n));
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR) && sending) {
        continue;  // a large body is still on its way
      } else {
        break;
      }
    }
    ::shutdown(fd, SHUT_RDWR);  // ends a sender the host stopped reading from
    sender.join();
  }
  ::close(fd);
  return out.substr(0, out.find("\r\n"));
}

// `bytes` in gzip's format.
std::string gzipped(const std::string& bytes) {
  z_stream z{};
  std::string out(bytes.size() / 100 + 1024, '\0');
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return "";
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = uInt(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END ? out : "";
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

struct HostTest : ::testing::Test {
  testsupport::TempDir dir;
  std::unique_ptr<model::RunningApp> run;
  std::atomic<int> handled{0};
  std::atomic<int> off_loop{0};  // handlers that ran on another thread than the event loop's
  std::thread::id loop_thread;
  std::string last_raw;
  std::string last_text;  // the "text" argument of the last JSON invocation
  Origin main, quick;

  void SetUp() override {
    sys::model::control::reset();
    ctl::reset();
    fw::Builder b;
    b.setup = [this](fw::AppHandle) {
      loop_thread = std::this_thread::get_id();
      return util::ok_status();
    };
    b.invoke_handler = [this](fw::Invocation& inv) {
      if (inv.name != "echo") return false;
      ++handled;
      if (std::this_thread::get_id() != loop_thread) ++off_loop;
      if (inv.raw) {
        last_raw = *inv.raw;
        fw::resolve(inv, "\"raw\"");
      } else {
        if (inv.args.contains("text") && inv.args["text"].is_string()) last_text = inv.args["text"];
        fw::resolve(inv, inv.args.dump());
      }
      return true;
    };
    auto r = model::start_app(std::move(b), app::config(), {dir.path()});
    ASSERT_TRUE(r.ok()) << r.error().text;
    run = std::move(*r);
    main = attach(run->startup_line["windows"]["main"]);
    quick = attach(run->startup_line["windows"]["quick-list"]);
  }
  void TearDown() override {
    if (run) model::stop_app(*run);
  }

  Origin attach(const std::string& url) {
    Origin o;
    o.port = port_of(url);
    httplib::Client c("127.0.0.1", o.port);
    auto res = c.Get(path_of(url).c_str());
    EXPECT_TRUE(res);
    if (!res) return o;
    EXPECT_EQ(res->status, 303);
    const std::string set = res->get_header_value("Set-Cookie");
    o.cookie = set.substr(0, set.find(';'));
    const std::string page = res->get_header_value("Location");
    o.prefix = page.substr(0, page.rfind('/'));
    return o;
  }

  httplib::Headers good_headers(const Origin& o) {
    return {{"Origin", o.origin()}, {"Sec-Fetch-Site", "same-origin"}, {"Cookie", o.cookie}};
  }
};

TEST_F(HostTest, AttachSetsTheWindowsOwnCookieOnceAndLeadsToItsPage) {
  auto fresh = fw::host::attach_url(*run->app.app, "quick-list");
  ASSERT_TRUE(fresh.ok());
  httplib::Client c("127.0.0.1", port_of(*fresh));
  auto first = c.Get(path_of(*fresh).c_str());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 303);
  // The window's page, below a path of 128 random bits that only this
  // redirect tells; the cookie goes to that path only.
  const std::string page = first->get_header_value("Location");
  EXPECT_TRUE(std::regex_match(page, std::regex("/[0-9a-f]{32}/quick-list\\.html"))) << page;
  EXPECT_EQ(page, quick.at("/quick-list.html"));
  EXPECT_NE(main.prefix, quick.prefix);
  const std::string set = first->get_header_value("Set-Cookie");
  EXPECT_EQ(set.rfind("ostrel_session_quick-list=", 0), 0u) << set;
  for (const std::string& part : {std::string("; HttpOnly"), std::string("; SameSite=Strict"), "; Path=" + quick.prefix}) {
    EXPECT_TRUE(set.find(part + ";") != std::string::npos || set.ends_with(part)) << set;
  }
  auto again = c.Get(path_of(*fresh).c_str());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 403);
  EXPECT_FALSE(again->has_header("Set-Cookie"));
  for (const char* bad : {"/attach", "/attach?t=", "/attach?t=0123456789abcdef0123456789abcdef"}) {
    auto res = c.Get(bad);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403) << bad;
  }
  // A window's ticket is good only on its own origin.
  auto other = fw::host::attach_url(*run->app.app, "main");
  httplib::Client q("127.0.0.1", quick.port);
  auto cross = q.Get(path_of(*other).c_str());
  ASSERT_TRUE(cross);
  EXPECT_EQ(cross->status, 403);
}

TEST_F(HostTest, AnInvocationWithEveryCheckMetIsAnswered) {
  httplib::Client c("127.0.0.1", main.port);
  auto res = c.Post(main.at("/ipc/echo"), good_headers(main), R"({"clipId":7,"text":"剪贴板"})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"clipId":7,"text":"剪贴板"})");
  EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
  // No Sec-Fetch-Site (an older engine) is not a refusal.
  httplib::Headers plain{{"Origin", main.origin()}, {"Cookie", main.cookie}};
  res = c.Post(main.at("/ipc/echo"), plain, "{}", "application/json; charset=utf-8");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  res = c.Post(main.at("/ipc/echo"), good_headers(main), std::string("\x00\x01\xff", 3), "application/octet-stream");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "\"raw\"");
  EXPECT_EQ(last_raw, std::string("\x00\x01\xff", 3));
  EXPECT_EQ(handled, 3);
  EXPECT_EQ(off_loop, 0) << "the HTTP threads hand invocations to the event loop";

  struct Case {
    const char* path;
    std::string body;
    int status;
    std::string answer;
  };
  // Arguments nested `depth` deep in all; of `values` values in all.
  auto nested = [](int depth) {
    return "{\"a\":" + std::string(std::size_t(depth - 1), '[') + std::string(std::size_t(depth - 1), ']') + "}";
  };
  auto wide = [](int values) {
    std::string ids;
    for (int i = 2; i < values; ++i) ids += (ids.empty() ? "" : ",") + std::to_string(i);
    return "{\"ids\":[" + ids + "]}";
  };
  const std::string too_much = "\"the arguments of echo are nested too deep or hold too many values\"";
  const std::vector<Case> rejected = {
      {"/ipc/get_everything", "{}", 400, "\"command get_everything not found\""},
      {"/ipc/echo", "[1,2]", 400, "\"the arguments of echo are not a JSON object\""},
      {"/ipc/echo", "{\"a\":", 400, "\"the arguments of echo are not valid JSON\""},
      {"/ipc/echo", R"({"a":"\ud800"})", 400, "\"the arguments of echo are not valid UTF-8 text\""},
      {"/ipc/echo", R"({"a":"\udc00x"})", 400, "\"the arguments of echo are not valid UTF-8 text\""},
      {"/ipc/echo", "{\"a\":\"\xff\"}", 400, "\"the arguments of echo are not valid UTF-8 text\""},
      // The parser quotes what it read: a text that only names a surrogate
      // is still plain JSON that is cut off.
      {"/ipc/echo", R"({"surrogate U+D800)", 400, "\"the arguments of echo are not valid JSON\""},
      {"/ipc/window%3Aclose", "{}", 400, "\"operation window:close is not allowed for window main\""},
      {"/ipc/window%3Ascale_factor", "{}", 200, "1.0"},
      // No command takes more than three levels, or a list longer than the
      // main page's 10,000 clips.
      {"/ipc/echo", nested(16), 200, nested(16)},
      {"/ipc/echo", nested(17), 400, too_much},
      {"/ipc/echo", wide(100000), 200, wide(100000)},
      {"/ipc/echo", wide(100001), 400, too_much},
  };
  for (const Case& k : rejected) {
    res = c.Post(main.at(k.path), good_headers(main), k.body, "application/json");
    ASSERT_TRUE(res) << k.path;
    EXPECT_EQ(res->status, k.status) << k.path;
    // Some answers are long: their start tells them apart.
    EXPECT_TRUE(res->body == k.answer) << k.path << ": " << res->body.substr(0, 200);
  }
  EXPECT_EQ(handled, 5);

  // The media type is the same in either case and with blanks around it.
  res = c.Post(main.at("/ipc/echo"), good_headers(main), std::string("\x02", 1), "Application/Octet-Stream \t; x=1");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "\"raw\"");
  EXPECT_EQ(last_raw, std::string("\x02", 1));
}

TEST_F(HostTest, RefusedInvocationsNeverReachAHandler) {
  httplib::Client c("127.0.0.1", main.port);
  struct Case {
    const char* what;
    std::function<httplib::Result()> send;
  };
  auto with = [&](std::initializer_list<std::pair<std::string, std::string>> change, const char* type = "application/json") {
    httplib::Headers h = good_headers(main);
    for (auto& [k, v] : change) {
      h.erase(k);
      if (!v.empty()) h.emplace(k, v);
    }
    return [&c, h, type, path = main.at("/ipc/echo")] { return c.Post(path, h, "{}", type); };
  };
  // The header sent twice, the right value first: the second is what a
  // reader that takes the last one would judge.
  auto twice = [&](const std::string& name, const std::string& right, const std::string& wrong) {
    httplib::Headers h = good_headers(main);
    h.erase(name);
    h.emplace(name, right);
    h.emplace(name, wrong);
    return [&c, h, path = main.at("/ipc/echo")] { return c.Post(path, h, "{}", "application/json"); };
  };
  const std::vector<Case> cases = {
      {"GET", [&] { return c.Get(main.at("/ipc/echo"), good_headers(main)); }},
      {"OPTIONS", [&] { return c.Options(main.at("/ipc/echo"), good_headers(main)); }},
      {"PUT", [&] { return c.Put(main.at("/ipc/echo"), good_headers(main), "{}", "application/json"); }},
      {"DELETE", [&] { return c.Delete(main.at("/ipc/echo"), good_headers(main)); }},
      {"Host localhost", with({{"Host", "localhost:" + std::to_string(main.port)}})},
      {"Host of the other window", with({{"Host", "127.0.0.1:" + std::to_string(quick.port)}})},
      {"Host of a rebinding name", with({{"Host", "attacker.example:" + std::to_string(main.port)}})},
      {"Origin of another loopback port", with({{"Origin", "http://127.0.0.1:1"}})},
      {"Origin of the other window", with({{"Origin", quick.origin()}})},
      {"Origin null (a sandboxed frame)", with({{"Origin", "null"}, {"Sec-Fetch-Site", "cross-site"}})},
      {"no Origin", with({{"Origin", ""}})},
      {"Origin over https", with({{"Origin", "https://127.0.0.1:" + std::to_string(main.port)}})},
      {"two Origins, the right one first", twice("Origin", main.origin(), "http://127.0.0.1:1")},
      {"two Hosts, the right one first",
       twice("Host", "127.0.0.1:" + std::to_string(main.port), "attacker.example:" + std::to_string(main.port))},
      {"Sec-Fetch-Site same-site", with({{"Sec-Fetch-Site", "same-site"}})},
      {"Sec-Fetch-Site cross-site", with({{"Sec-Fetch-Site", "cross-site"}})},
      {"text/plain", with({}, "text/plain")},
      {"a form", with({}, "application/x-www-form-urlencoded")},
      {"multipart", with({}, "multipart/form-data; boundary=x")},
      {"no cookie", with({{"Cookie", ""}})},
      {"an unknown session", with({{"Cookie", "ostrel_session_main=00ff"}})},
      {"the other window's cookie", with({{"Cookie", quick.cookie}})},
  };
  for (const Case& k : cases) {
    auto res = k.send();
    ASSERT_TRUE(res) << k.what;
    EXPECT_EQ(res->status, 403) << k.what;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json") << k.what;
    EXPECT_EQ(res->body.front(), '"') << k.what;
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin")) << k.what;
  }
  EXPECT_EQ(handled, 0);
  // The quick list's own cookie is good on its own origin only.
  httplib::Client q("127.0.0.1", quick.port);
  auto own = q.Post(quick.at("/ipc/echo"), good_headers(quick), "{}", "application/json");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, 200);
}

// Linux takes all of 127.0.0.0/8 on the loopback device: a socket bound to
// every address would take 127.0.0.2 too.
TEST_F(HostTest, OriginsTakeConnectionsOn127001Only) {
  const struct {
    const char* what;
    int port;
  } origins[] = {
      {"main", main.port},
      {"quick-list", quick.port},
      {"the model desktop", port_of(run->startup_line["control"])},
  };
  for (const auto& o : origins) {
    EXPECT_TRUE(connects("127.0.0.1", o.port)) << o.what;
    EXPECT_FALSE(connects("127.0.0.2", o.port)) << o.what;
  }
}

// A paste of a few MiB reaches its command whole. The host takes bodies up
// to 64 MiB, and only of a stated length as they are: a body in chunks,
// one that runs to the close or one that inflates would pass any limit.
TEST_F(HostTest, ABodyReachesItsHandlerWholeUpToTheLimitAndNoneBeyond) {
  constexpr std::size_t LIMIT = 64u << 20;
  std::string text;  // every kind of JSON escape, and text of several scripts
  for (std::size_t i = 0; text.size() < (3u << 20); ++i) text += std::to_string(i) + " 剪贴板\"\\/\n\t\x01é";
  std::string raw(3u << 20, '\0');
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = char(i * 131 + i / 4099);
  std::string at_limit(LIMIT, '\0');
  for (std::size_t i = 0; i < at_limit.size(); ++i) at_limit[i] = char(i * 7 + i / 65521);
  const std::string over(LIMIT + 1, 'x');
  std::string chunked;
  for (std::size_t at = 0; at < over.size(); at += 1u << 20) {
    const std::size_t n = std::min<std::size_t>(1u << 20, over.size() - at);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    chunked += size + over.substr(at, n) + "\r\n";
  }
  chunked += "0\r\n\r\n";

  const std::string host = "127.0.0.1:" + std::to_string(main.port);
  auto head = [&](const char* type, const std::string& framing) {
    return "POST " + main.at("/ipc/echo") + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: " + main.origin() + "\r\nCookie: " +
           main.cookie + "\r\nContent-Type: " + type + "\r\nConnection: close\r\n" + framing + "\r\n";
  };
  auto length = [](const std::string& body) { return "Content-Length: " + std::to_string(body.size()) + "\r\n"; };
  const std::string json = nlohmann::json{{"text", text}}.dump();
  const std::string inflating = gzipped(over);
  ASSERT_FALSE(inflating.empty());
  ASSERT_LT(inflating.size(), LIMIT);
  struct Case {
    const char* what;
    std::string head;
    const std::string& body;
    const char* status;
    const std::string* seen;  // what the handler must see; null: it never runs
    const std::string& last;  // where it leaves what it saw
  };
  const std::vector<Case> cases = {
      {"3 MiB of JSON text", head("application/json", length(json)), json, "HTTP/1.1 200 ", &text, last_text},
      {"3 MiB of bytes", head("application/octet-stream", length(raw)), raw, "HTTP/1.1 200 ", &raw, last_raw},
      {"64 MiB of bytes", head("application/octet-stream", length(at_limit)), at_limit, "HTTP/1.1 200 ", &at_limit,
       last_raw},
      {"a byte more", head("application/octet-stream", length(over)), over, "HTTP/1.1 413 ", nullptr, last_raw},
      {"a byte more in chunks", head("application/octet-stream", "Transfer-Encoding: chunked\r\n"), chunked,
       "HTTP/1.1 411 ", nullptr, last_raw},
      // Its stated length is over the bound: answered before any of it is read.
      {"a byte more, chunked and of a length",
       head("application/octet-stream", length(chunked) + "Transfer-Encoding: chunked\r\n"), chunked,
       "HTTP/1.1 413 ", nullptr, last_raw},
      {"a byte more up to the close", head("application/octet-stream", ""), over, "HTTP/1.1 411 ", nullptr, last_raw},
      {"a byte more once inflated", head("application/octet-stream", length(inflating) + "Content-Encoding: gzip\r\n"),
       inflating, "HTTP/1.1 415 ", nullptr, last_raw},
  };
  for (const Case& k : cases) {
    const int before = handled;
    last_raw.clear();
    last_text.clear();
    const std::string status = status_of_post(main.port, k.head, k.body);
    EXPECT_EQ(status.rfind(k.status, 0), 0u) << k.what << ": " << status;
    if (k.seen) {
      EXPECT_EQ(handled, before + 1) << k.what;
      EXPECT_EQ(k.last.size(), k.seen->size()) << k.what;
      EXPECT_TRUE(k.last == *k.seen) << k.what << ": not the bytes that were sent";
    } else {
      EXPECT_EQ(handled, before) << k.what << ": the handler ran";
    }
  }
}

// A length that another reader of the same bytes could take otherwise (the
// first of two, the last, "2" of "2, 2") would end the body elsewhere for
// it than for the host: only one Content-Length of decimal digits is one.
TEST_F(HostTest, AnInvocationsBodyHasExactlyOnePlainDecimalLength) {
  const std::string head = "POST " + main.at("/ipc/echo") + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(main.port) +
                           "\r\nOrigin: " + main.origin() + "\r\nCookie: " + main.cookie +
                           "\r\nContent-Type: application/json\r\nConnection: close\r\n";
  struct Case {
    const char* what;
    std::string length_lines;
    const char* status;
  };
  const std::vector<Case> cases = {
      {"one length", "Content-Length: 2\r\n", "HTTP/1.1 200 "},
      {"leading zeros", "Content-Length: 0002\r\n", "HTTP/1.1 200 "},
      {"blanks around it, which are no part of the value", "Content-Length: \t 2 \t\r\n", "HTTP/1.1 200 "},
      {"twice the same", "Content-Length: 2\r\nContent-Length: 2\r\n", "HTTP/1.1 411 "},
      {"two that differ", "Content-Length: 2\r\nContent-Length: 40\r\n", "HTTP/1.1 411 "},
      {"a list", "Content-Length: 2, 2\r\n", "HTTP/1.1 411 "},
      {"a sign", "Content-Length: +2\r\n", "HTTP/1.1 411 "},
      {"a negative one", "Content-Length: -2\r\n", "HTTP/1.1 411 "},
      {"hexadecimal", "Content-Length: 0x2\r\n", "HTTP/1.1 411 "},
      {"a fraction", "Content-Length: 2.0\r\n", "HTTP/1.1 411 "},
      {"digits apart", "Content-Length: 2 0\r\n", "HTTP/1.1 411 "},
      {"a digit and more", "Content-Length: 2x\r\n", "HTTP/1.1 411 "},
      // The library drops an empty value and skips a folded line: neither
      // is read as it was sent.
      {"empty", "Content-Length:\r\n", "HTTP/1.1 400 "},
      {"a full-width digit", "Content-Length: \xef\xbc\x92\r\n", "HTTP/1.1 411 "},
      {"folded onto a line of its own", "Content-Length:\r\n 2\r\n", "HTTP/1.1 400 "},
      {"none", "", "HTTP/1.1 411 "},
      {"digits beyond any size", "Content-Length: 99999999999999999999999\r\n", "HTTP/1.1 413 "},
  };
  int runs = 0;
  for (const Case& k : cases) {
    const int before = handled;
    const std::string reply = raw_exchange(main.port, head + k.length_lines + "\r\n{}");
    EXPECT_EQ(reply.rfind(k.status, 0), 0u) << k.what << ": " << reply.substr(0, reply.find("\r\n"));
    if (std::string_view(k.status) == "HTTP/1.1 200 ") {
      ++runs;
      EXPECT_EQ(reply.substr(reply.size() - 2), "{}") << k.what;
    }
    EXPECT_EQ(handled, before + (std::string_view(k.status) == "HTTP/1.1 200 " ? 1 : 0)) << k.what;
  }
  EXPECT_EQ(handled, runs);
}

// The HTTP library percent-decodes header values, drops empty ones and
// skips folded lines: what the host judges must be what was sent. Each
// request is the window's own invocation but for one line, sent as bytes.
TEST_F(HostTest, HeadersAreJudgedAsTheyWereSent) {
  const std::string port = std::to_string(main.port);
  const std::string session = main.cookie.substr(main.cookie.find('=') + 1);
  std::string encoded_session;
  for (char ch : session) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(ch));
    encoded_session += hex;
  }
  // The lines of a request as the window's page sends it, by name; a case
  // replaces one (an empty text leaves it out) or adds lines of its own.
  const std::vector<std::pair<std::string, std::string>> lines = {
      {"Host", "Host: 127.0.0.1:" + port},
      {"Origin", "Origin: " + main.origin()},
      {"Sec-Fetch-Site", "Sec-Fetch-Site: same-origin"},
      {"Content-Type", "Content-Type: application/json"},
      {"Content-Length", "Content-Length: 2"},
      {"Cookie", "Cookie: " + main.cookie},
  };
  struct Case {
    const char* what;
    std::string name;  // the line replaced; empty: none
    std::string line;  // in its place (CRLF-separated lines); empty: none
    const char* status;
  };
  const std::string cookie_name = main.cookie.substr(0, main.cookie.find('='));
  const std::vector<Case> cases = {
      {"as the page sends it", "", "", "HTTP/1.1 200 "},
      // A percent sign where it belongs is no refusal.
      {"a Referer with a percent-encoded path", "", "Referer: " + main.origin() + main.at("/%E5%89%AA.html"),
       "HTTP/1.1 200 "},
      {"other cookies with percent-encoded values", "Cookie",
       "Cookie: theme=%E6%B7%B1; " + main.cookie + "; next=a%3Bb", "HTTP/1.1 200 "},
      // Percent-encoded, each would be read as the right value.
      {"a percent-encoded length", "Content-Length", "Content-Length: %32", "HTTP/1.1 400 "},
      {"a percent-encoded Host", "Host", "Host: 127.0.0.1%3A" + port, "HTTP/1.1 400 "},
      {"a percent-encoded Origin", "Origin", "Origin: http%3A%2F%2F127.0.0.1%3A" + port, "HTTP/1.1 400 "},
      {"a percent-encoded Sec-Fetch-Site", "Sec-Fetch-Site", "Sec-Fetch-Site: same%2Dorigin", "HTTP/1.1 400 "},
      {"a percent-encoded media type", "Content-Type", "Content-Type: application%2Fjson", "HTTP/1.1 400 "},
      {"a percent-encoded Transfer-Encoding", "", "Transfer-Encoding: %63hunked", "HTTP/1.1 400 "},
      {"a percent-encoded session", "Cookie", "Cookie: " + cookie_name + "=" + encoded_session, "HTTP/1.1 403 "},
      // Dropped by the library, an empty value would not count as sent.
      {"an empty Sec-Fetch-Site", "Sec-Fetch-Site", "Sec-Fetch-Site:", "HTTP/1.1 400 "},
      {"an empty Transfer-Encoding", "", "Transfer-Encoding: ", "HTTP/1.1 400 "},
      // A folded line, skipped by the library, may be read by another as
      // part of the line before it.
      {"a length folded on", "Content-Length", "Content-Length: 2\r\n 3", "HTTP/1.1 400 "},
      {"a Transfer-Encoding folded onto an empty one", "", "Transfer-Encoding:\r\n chunked", "HTTP/1.1 400 "},
      {"a Host folded onto its name", "Host", "Host:\r\n\t127.0.0.1:" + port, "HTTP/1.1 400 "},
      {"a line folded onto any other", "", "X-Note: a\r\n b", "HTTP/1.1 400 "},
      // A stated length over the bound is answered before its body is read.
      {"a length over the bound", "Content-Length", "Content-Length: 67108865", "HTTP/1.1 413 "},
  };
  int runs = 0;
  for (const Case& k : cases) {
    std::string request = "POST " + main.at("/ipc/echo") + " HTTP/1.1\r\n";
    for (const auto& [name, line] : lines) {
      if (name != k.name) request += line + "\r\n";
      else if (!k.line.empty()) request += k.line + "\r\n";
    }
    if (k.name.empty() && !k.line.empty()) request += k.line + "\r\n";
    request += "Connection: close\r\n\r\n{}";
    const int before = handled;
    const std::string reply = raw_exchange(main.port, request);
    EXPECT_EQ(reply.rfind(k.status, 0), 0u) << k.what << ": " << reply.substr(0, reply.find("\r\n"));
    const bool answered = std::string_view(k.status) == "HTTP/1.1 200 ";
    runs += answered ? 1 : 0;
    EXPECT_EQ(handled, before + (answered ? 1 : 0)) << k.what;
  }
  EXPECT_EQ(handled, runs);
}

// Sends a head that states `stated` bytes of body and then the body, a piece
// at a time, as long as no answer has come: the answer's status line and how
// much of the body went out before it came.
std::pair<std::string, std::size_t> answer_while_sending(int port, const std::string& head, std::size_t stated) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(std::uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::size_t sent = 0;
  std::string out;
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == ssize_t(head.size())) {
    const std::string piece(65536, 'x');
    char buf[4096];
    auto heard = [&](int wait_ms) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, wait_ms) <= 0) return false;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) out.append(buf, std::size_t(n));
      return true;
    };
    while (sent < stated && !heard(0)) {
      const ssize_t n = ::send(fd, piece.data(), std::min(piece.size(), stated - sent), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += std::size_t(n);
    }
    while (out.find("\r\n") == std::string::npos && heard(int(testsupport::deadline().count()))) {
    }
  }
  if (fd >= 0) ::close(fd);
  return {out.substr(0, out.find("\r\n")), sent};
}

// A client may state a length it never sends, or drip it: the bound is
// held against the stated length at once, not once the body was read.
TEST_F(HostTest, AStatedLengthOverTheBoundIsAnsweredBeforeItsBodyIsRead) {
  const std::string control = run->startup_line["control"];
  const int desktop = port_of(control);
  const std::string token = run->startup_line["token"];
  struct Case {
    const char* what;
    int port;
    std::string head;
    std::size_t stated;
  };
  const std::vector<Case> cases = {
      {"an invocation of a byte over 64 MiB", main.port,
       "POST " + main.at("/ipc/echo") + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(main.port) +
           "\r\nOrigin: " + main.origin() + "\r\nCookie: " + main.cookie +
           "\r\nContent-Type: application/octet-stream\r\nContent-Length: 67108865\r\n\r\n",
       (64u << 20) + 1},
      {"a control route's body of a byte over 16 MiB", desktop,
       "POST /control/copy HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(desktop) + "\r\nAuthorization: Bearer " +
           token + "\r\nContent-Type: application/json\r\nContent-Length: 16777217\r\n\r\n",
       (16u << 20) + 1},
  };
  for (const Case& k : cases) {
    const auto [status, sent] = answer_while_sending(k.port, k.head, k.stated);
    EXPECT_EQ(status.rfind("HTTP/1.1 413 ", 0), 0u) << k.what << ": " << status;
    EXPECT_LT(sent, k.stated) << k.what << ": the answer came only once the body was all sent";
  }
  EXPECT_EQ(handled, 0);
}

TEST_F(HostTest, ARefusedRequestsBodyIsNeverReadAsAnotherRequest) {
  // A page may choose the body of a simple POST: refused before its body is
  // read, that body must not become a request of its own, with the Host and
  // Origin the page could never send.
  const std::string host = "127.0.0.1:" + std::to_string(main.port);
  const std::string inner = "{}";
  const std::string smuggled = "POST " + main.at("/ipc/echo") + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: " + main.origin() +
                               "\r\nCookie: " + main.cookie + "\r\nContent-Type: application/json\r\n" +
                               "Content-Length: " + std::to_string(inner.size()) + "\r\n\r\n" + inner;
  // The host reads a request 4096 bytes at a time: the smuggled one starts
  // where the first read ends, after padding in the body.
  auto outer = [&](const std::string& request_line, const std::string& headers) {
    const std::string head = request_line + "\r\nHost: " + host + "\r\n" + headers + "Content-Length: ";
    std::string request;
    for (std::size_t pad = 0; pad < 4096; ++pad) {
      request = head + std::to_string(pad + smuggled.size()) + "\r\n\r\n" + std::string(pad, ' ');
      if (request.size() == 4096) break;
    }
    return request + smuggled;
  };
  struct Case {
    const char* what;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"a simple POST from another loopback page",
       outer("POST " + main.at("/ipc/echo") + " HTTP/1.1", "Origin: http://127.0.0.1:1\r\nContent-Type: text/plain\r\nCookie: " +
                                            main.cookie + "\r\n")},
      {"a PUT", outer("PUT " + main.at("/ipc/echo") + " HTTP/1.1", "Origin: " + main.origin() + "\r\n")},
      {"a POST elsewhere", outer("POST " + main.at("/index.html") + " HTTP/1.1", "Origin: http://127.0.0.1:1\r\n")},
  };
  for (const Case& c : cases) {
    const std::string reply = raw_exchange(main.port, c.request);
    EXPECT_EQ(reply.rfind("HTTP/1.1 403", 0), 0u) << c.what << ": " << reply;
    EXPECT_EQ(count_of(reply, "HTTP/1.1 "), 1u) << c.what << ": " << reply;
  }
  EXPECT_EQ(handled, 0);
}

TEST_F(HostTest, AnswersGoOutAsTheyAreEvenWhenTheBrowserAcceptsCompression) {
  // Compressing each answer anew would cost more than it saves on the
  // loopback (a list of 10,000 clips took seconds at Brotli's top quality).
  const auto data = dir.path() / "com.ostrel.app" / "images";
  std::filesystem::create_directories(data);
  testsupport::write_file(data / "1.png", std::string(20000, 'p'));
  httplib::Client c("127.0.0.1", main.port);
  httplib::Headers h = good_headers(main);
  h.emplace("Accept-Encoding", "br, gzip, deflate");
  const std::string big = "{\"text\":\"" + std::string(50000, 'x') + "\"}";
  auto ipc = c.Post(main.at("/ipc/echo"), h, big, "application/json");
  auto asset = c.Get(main.at("/index.html"), h);
  auto file = c.Get(main.at("/localfile/" + testsupport::encode_uri_component((data / "1.png").string())).c_str(), h);
  for (auto* res : {&ipc, &asset, &file}) {
    ASSERT_TRUE(*res);
    EXPECT_EQ((*res)->status, 200);
    EXPECT_FALSE((*res)->has_header("Content-Encoding")) << (*res)->get_header_value("Content-Encoding");
  }
  EXPECT_EQ(ipc->body, big);
}

// The pages and their assets carry no policy but the one against framing:
// only the model desktop's page may show them in its frames.
TEST_F(HostTest, PagesComeFromTheAssetTableAndRefuseForeignFrames) {
  const std::string desktop = run->startup_line["control"];
  httplib::Client c("127.0.0.1", main.port);
  auto page = c.Get(main.at("/index.html"));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page->body.find("<div id=\"app\"></div>"), std::string::npos);
  std::smatch m;
  // Referred to beside the page: the window's prefix is the page's own.
  ASSERT_TRUE(std::regex_search(page->body, m, std::regex(R"re(src="\.(/assets/main-[^"]+\.js)")re")));
  auto script = c.Get(main.at(m[1].str()));
  ASSERT_TRUE(script);
  EXPECT_EQ(script->status, 200);
  EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  for (auto* res : {&page, &script}) {
    EXPECT_EQ((*res)->get_header_value("Content-Security-Policy"), "frame-ancestors " + desktop);
    EXPECT_EQ((*res)->get_header_value("X-Frame-Options"), "DENY");
    // Their requests tell no other origin the page's address, the prefix.
    EXPECT_EQ((*res)->get_header_value("Referrer-Policy"), "same-origin");
  }
  // Without the desktop, no origin may frame them.
  fw::host::allow_framing_by(*run->app.app, "");
  auto alone = c.Get(main.at("/quick-list.html"));
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->get_header_value("Content-Security-Policy"), "frame-ancestors 'none'");
  // The tab's icon is the program's own.
  auto icon = c.Get("/favicon.ico");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->status, 200);
  EXPECT_EQ(icon->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(icon->body.substr(0, 8), "\x89PNG\r\n\x1a\n");
  // Outside its prefix a window has only the attach and the icon; inside,
  // only the asset table's exact routes.
  const std::string other_prefix = "/" + std::string(32, '0');
  for (const std::string& missing :
       {main.at("/"), main.at("/nothing.js"), main.at("/assets/"), main.at("/index.html%00"), main.prefix,
        main.prefix + "index.html", std::string("/index.html"), std::string("/"), std::string("/assets") + m[1].str(),
        quick.at("/index.html"), other_prefix + "/index.html", main.at("/attach")}) {
    auto res = c.Get(missing);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << missing;
  }
  auto wrong_host = c.Get(main.at("/index.html"), {{"Host", "evil.example"}});
  ASSERT_TRUE(wrong_host);
  EXPECT_EQ(wrong_host->status, 403);
}

TEST_F(HostTest, EventsCarryOnlyTheWindowsOwnFocus) {
  httplib::Client c("127.0.0.1", main.port);
  auto denied = c.Get(main.at("/events"), {{"Sec-Fetch-Site", "same-origin"}});
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 403);
  auto listen = c.Post(main.at("/ipc/event%3Alisten"), good_headers(main), R"({"event":"focus"})", "application/json");
  ASSERT_TRUE(listen);
  ASSERT_EQ(listen->status, 200);

  std::mutex mu;
  std::condition_variable cv;
  std::string received;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    httplib::Client s("127.0.0.1", main.port);
    s.Get(main.at("/events"), {{"Cookie", main.cookie}, {"Sec-Fetch-Site", "same-origin"}},
          [&](const char* data, size_t n) {
            std::lock_guard<std::mutex> lock(mu);
            received.append(data, n);
            cv.notify_all();
            return !stop;
          });
  });
  auto wait_for = [&](const std::string& text) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, testsupport::deadline(), [&] { return received.find(text) != std::string::npos; });
  };
  ASSERT_TRUE(wait_for(": connected"));
  // The quick list's focus is not this window's business.
  const fw::Window w{run->app, "quick-list"};
  model::on_loop(run->app, [&] { ASSERT_TRUE(fw::show(w)); });
  model::drain(run->app);
  const fw::Window m{run->app, "main"};
  model::on_loop(run->app, [&] { ASSERT_TRUE(fw::show(m)); });
  model::drain(run->app);
  ASSERT_TRUE(wait_for("event: focus\ndata: true\n\n"));
  ctl::focus_other("notepad.exe", "x");
  model::drain(run->app);
  ASSERT_TRUE(wait_for("event: focus\ndata: false\n\n"));
  {
    std::lock_guard<std::mutex> lock(mu);
    std::string events = received;
    for (std::size_t at; (at = events.find(": heartbeat\n\n")) != std::string::npos;) events.erase(at, 13);
    EXPECT_EQ(events, ": connected\n\nevent: focus\ndata: true\n\nevent: focus\ndata: false\n\n");
  }
  stop = true;
  EXPECT_TRUE(ctl::focus_window("main"));  // one more chunk ends the reader
  model::drain(run->app);
  reader.join();
}

TEST_F(HostTest, StreamsOfPagesThatWentAwayDoNotHoldTheHost) {
  // A page reloaded forty times leaves forty streams behind; the window's
  // invocations must still be answered.
  for (int i = 0; i < 40; ++i) {
    httplib::Client s("127.0.0.1", main.port);
    s.Get(main.at("/events"), {{"Cookie", main.cookie}, {"Sec-Fetch-Site", "same-origin"}},
          [](const char*, size_t) { return false; });  // gone after the first chunk
  }
  // And live ones beyond the window's limit are closed, oldest first.
  std::vector<std::thread> readers;
  std::atomic<int> ended{0};
  for (int i = 0; i < 12; ++i) {
    readers.emplace_back([&] {
      httplib::Client s("127.0.0.1", main.port);
      // Beyond the wait for the closes below: a reader ends because the host
      // closed its stream, not because it gave up.
      s.set_read_timeout(3 * testsupport::deadline());
      s.Get(main.at("/events"), {{"Cookie", main.cookie}, {"Sec-Fetch-Site", "same-origin"}},
            [](const char*, size_t) { return true; });
      ++ended;
    });
  }
  httplib::Client c("127.0.0.1", main.port);
  c.set_read_timeout(testsupport::deadline());
  auto res = c.Post(main.at("/ipc/echo"), good_headers(main), "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(testsupport::eventually([&] { return ended >= 4; })) << ended.load();
  run.reset();  // stopping the host ends the rest
  for (auto& r : readers) r.join();
  EXPECT_EQ(ended.load(), 12);
}

TEST_F(HostTest, LocalFilesOfTheDataDirectoryOnly) {
  const auto data = dir.path() / "com.ostrel.app";
  std::filesystem::create_directories(data / "images");
  testsupport::write_file(data / "images" / "1.png", "PNG");
  testsupport::write_file(dir.path() / "secret.png", "SECRET");
  auto enc = [&](const std::filesystem::path& p) { return main.at("/localfile/" + testsupport::encode_uri_component(p.string())); };
  httplib::Client c("127.0.0.1", main.port);
  httplib::Headers cookie{{"Cookie", main.cookie}};
  auto ok = c.Get(enc(data / "images" / "1.png").c_str(), cookie);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "PNG");
  EXPECT_EQ(ok->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(ok->get_header_value("Content-Security-Policy"), "sandbox");
  EXPECT_EQ(ok->get_header_value("X-Content-Type-Options"), "nosniff");
  struct Case {
    std::string path;
    bool with_cookie;
    const char* site;  // Sec-Fetch-Site, when sent
    int status;
  };
  const std::vector<Case> cases = {
      {enc(data / "images" / "1.png"), true, "same-origin", 200},
      {enc(data / "images" / "1.png"), false, nullptr, 403},
      // An <img> of a page on another loopback port carries the cookie.
      {enc(data / "images" / "1.png"), true, "same-site", 403},
      {enc(data / "images" / "2.png"), true, "same-site", 403},
      {enc(data / "images" / "1.png"), true, "cross-site", 403},
      {enc(data / "images" / ".." / ".." / "secret.png"), true, nullptr, 403},
      {main.at("/localfile/" + testsupport::encode_uri_component((data / "images").string())) + "%2F..%2F..%2Fsecret.png", true, nullptr, 403},
      {enc(data / "images" / "2.png"), true, nullptr, 404},
  };
  for (const Case& k : cases) {
    httplib::Headers h = k.with_cookie ? cookie : httplib::Headers{};
    if (k.site) h.emplace("Sec-Fetch-Site", k.site);
    auto res = c.Get(k.path.c_str(), h);
    ASSERT_TRUE(res) << k.path;
    EXPECT_EQ(res->status, k.status) << k.path << " " << (k.site ? k.site : "");
    EXPECT_NE(res->body, "SECRET") << k.path;
  }
}

// The prefix is what keeps a window's session on its own paths, which the
// browser sends its cookie to: the same requests, with every other check
// met (the window's cookie, Host, Origin), at the root or below another
// window's prefix, reach nothing.
TEST_F(HostTest, RoutesOutsideTheWindowsPrefixReachNoHandler) {
  const auto image = dir.path() / "com.ostrel.app" / "images" / "1.png";
  std::filesystem::create_directories(image.parent_path());
  testsupport::write_file(image, "PNG");
  const std::string local = "/localfile/" + testsupport::encode_uri_component(image.string());
  httplib::Client c("127.0.0.1", main.port);
  struct Case {
    const char* what;
    std::string route;  // below a prefix
    bool post;
  };
  const std::vector<Case> cases = {
      {"an invocation", "/ipc/echo", true},
      {"the event stream", "/events", false},
      {"a local file", local, false},
      {"a page", "/index.html", false},
  };
  // The status and the first part of the body (the event stream never ends).
  auto ask = [&](const Case& k, const std::string& path) {
    std::pair<int, std::string> got{-1, ""};
    if (k.post) {
      auto res = c.Post(path, good_headers(main), "{}", "application/json");
      if (res) got = {res->status, res->body};
      return got;
    }
    c.Get(path, good_headers(main),
          [&](const httplib::Response& res) {
            got.first = res.status;
            return true;
          },
          [&](const char* data, size_t n) {
            got.second.assign(data, n);
            return false;
          });
    return got;
  };
  for (const Case& k : cases) {
    // Below the window's own prefix each is served.
    EXPECT_EQ(ask(k, main.at(k.route)).first, 200) << k.what;
    for (const std::string& outside : {k.route, quick.at(k.route)}) {
      const auto [status, body] = ask(k, outside);
      EXPECT_EQ(status, 404) << k.what << " at " << outside;
      EXPECT_NE(body, "PNG") << k.what << " at " << outside;
    }
  }
  EXPECT_EQ(handled, 1);
}

// A ticket no one uses is good for a minute, not for the rest of the run
// (the start-up line's, which no page may ever use, among them).
TEST_F(HostTest, AnUnusedTicketExpiresWithinAMinute) {
  auto early = fw::host::attach_url(*run->app.app, "main");
  sys::model::control::advance_clock_ms(30'000);
  auto later = fw::host::attach_url(*run->app.app, "main");
  ASSERT_TRUE(early.ok() && later.ok());
  sys::model::control::advance_clock_ms(30'001);
  httplib::Client c("127.0.0.1", main.port);
  auto stale = c.Get(path_of(*early).c_str());
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->status, 403);
  EXPECT_FALSE(stale->has_header("Set-Cookie"));
  auto fresh = c.Get(path_of(*later).c_str());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, 303);
}

}  // namespace
