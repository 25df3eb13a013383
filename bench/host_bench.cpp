// The loopback host by raw HTTP, in one run.
//
// BM_InvocationAgainstAsset: an invocation round trip (the checks, the
// hand-over to the event loop, a trivial handler and the answer) against a
// bare fetch of a static asset (the bridge module, decoded anew) from the
// same server, each on a connection of its own. "ratio" is the
// invocation's time over the asset's (goal: at most 1.5); the invocation's
// own time per iteration is the benchmark's time (goal: under 2 ms at the
// median). bench/host_roundtrip.mjs measures the same from a page in
// Chromium.
//
// BM_InvocationUnderHostileClients/<attack>: the main window's invocation,
// each on a connection of its own, while clients that do not play by the
// rules (the attacks of ui/tests/host-load.test.mjs) hold its port or the
// model desktop's. The floor is the same invocation on the quick list's
// window, which no client holds, in the same iterations; "ratio" is ours
// over it (goal: at most 1.5, and 3 with the foreign cookies, a head of
// 160 KB; an invocation that waited for a slow client to be timed out
// would be hundreds of times the floor). "calm_ms" is the main window's
// invocation before the clients came: what an attack costs the program as
// a whole shows against it, and only there for the attacks on the model
// desktop's port, which leave both windows alike.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_run.h"
#include "config.h"
#include "framework/framework.h"
#include "framework/model/control.h"
#include "framework/model/harness.h"
#include "sys/model/control.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A window's origin, attached: its port and its session cookie
// ("name=value").
struct Window {
  int port = 0;
  std::string cookie;
  std::string prefix;  // the path its page lies below: "/<hex>"
};

// The program on the model desktop with a "ping" command, and both its
// windows attached.
struct Host {
  std::filesystem::path dir;
  std::unique_ptr<framework::model::RunningApp> run;
  Window main, quick;
  int control_port = 0;  // the model desktop's
};

// The port of a loopback URL, and its path.
std::pair<int, std::string> port_and_path(const std::string& url) {
  std::smatch m;
  std::regex_search(url, m, std::regex(R"(127\.0\.0\.1:(\d+)(/.*)?)"));
  return {std::stoi(m[1]), m[2]};
}

std::unique_ptr<Host> start_host(benchmark::State& state) {
  sys::model::control::reset();
  framework::model::control::reset();
  auto h = std::make_unique<Host>();
  h->dir = std::filesystem::temp_directory_path() / ("ostrel-host-bench-" + std::to_string(::getpid()));
  framework::Builder b;
  b.invoke_handler = [](framework::Invocation& inv) {
    if (inv.name != "ping") return false;
    framework::resolve(inv, "null");
    return true;
  };
  auto run = framework::model::start_app(std::move(b), app::config(), {h->dir});
  if (!run) {
    state.SkipWithError(run.error().text.c_str());
    return nullptr;
  }
  h->run = std::move(*run);
  h->control_port = port_and_path(h->run->startup_line["control"]).first;
  for (auto [label, window] : {std::pair{"main", &h->main}, std::pair{"quick-list", &h->quick}}) {
    const auto [port, attach] = port_and_path(h->run->startup_line["windows"][label]);
    httplib::Client client("127.0.0.1", port);
    auto attached = client.Get(attach.c_str());
    if (!attached || attached->status != 303) {
      state.SkipWithError("a window could not be attached");
      return nullptr;
    }
    const std::string set_cookie = attached->get_header_value("Set-Cookie");
    const std::string page = attached->get_header_value("Location");
    *window = {port, set_cookie.substr(0, set_cookie.find(';')), page.substr(0, page.rfind('/'))};
  }
  return h;
}

// An invocation's headers as the window's page sends them.
httplib::Headers headers_of(const Window& w) {
  return {{"Origin", "http://127.0.0.1:" + std::to_string(w.port)},
          {"Sec-Fetch-Site", "same-origin"},
          {"Cookie", w.cookie}};
}

void stop_host(Host& h) {
  framework::model::stop_app(*h.run);
  std::error_code ec;
  std::filesystem::remove_all(h.dir, ec);
}

void BM_InvocationAgainstAsset(benchmark::State& state) {
  auto host = start_host(state);
  if (!host) return;
  httplib::Client client("127.0.0.1", host->main.port);
  const httplib::Headers headers = headers_of(host->main);
  auto page = client.Get(host->main.prefix + "/index.html");
  std::smatch bridge;
  std::regex_search(page->body, bridge, std::regex(R"re(href="\.(/assets/window-[^"]+\.js)")re"));
  const std::string asset = host->main.prefix + bridge[1].str();

  Clock::duration invoke_time{}, asset_time{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = client.Post(host->main.prefix + "/ipc/ping", headers, "{}", "application/json");
    auto t1 = Clock::now();
    auto a = client.Get(asset.c_str());
    auto t2 = Clock::now();
    if (!r || r->status != 200 || !a || a->status != 200) {
      state.SkipWithError("a request failed");
      break;
    }
    invoke_time += t1 - t0;
    asset_time += t2 - t1;
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.counters["ratio"] = double(invoke_time.count()) / double(std::max<Clock::rep>(1, asset_time.count()));
  state.counters["asset_us"] =
      std::chrono::duration<double, std::micro>(asset_time).count() / double(std::max<std::int64_t>(1, state.iterations()));
  stop_host(*host);
}
BENCHMARK(BM_InvocationAgainstAsset)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(5000)
    ->Repetitions(5)->ReportAggregatesOnly(true);

// ---- Hostile clients ----

// What a group of connections does once connected: 'flood' header lines
// without end (up to 64 MiB), 'drip' a header line every half second and
// never the end, 'idle' nothing at all, 'big_post' a POST that announces and
// sends 300 MB, 'drip_post' a POST that announces 1,000 bytes and sends one
// every half second. A connection the host closes is opened again 50 ms
// later, unless `once`.
enum class Kind { Flood, Drip, Idle, BigPost, DripPost };

struct Group {
  Kind kind;
  int port;
  int count;
  bool once = false;
  std::string path = "/";
};

struct Connection {
  std::size_t group = 0;
  int fd = -1;
  bool up = false;       // connected
  std::string out;       // bytes still to send
  std::size_t sent = 0;  // of `out`
  std::uint64_t poured = 0;
  Clock::time_point next_drip{}, reopen_at{};
};

// Groups of clients, which run_hostile runs on `thread` until `stopping`.
struct Hostile {
  std::vector<Group> groups;
  std::atomic<bool> stopping{false};
  std::atomic<long> made{0};  // connections made, the ones opened again too
  std::thread thread;

  long count() const {
    long n = 0;
    for (const Group& g : groups) n += g.count;
    return n;
  }
};

std::string head_of(const Group& g) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(g.port) + "\r\n";
  switch (g.kind) {
    case Kind::BigPost:
    case Kind::DripPost:
      return "POST " + g.path + " HTTP/1.1\r\n" + host +
             "Content-Type: application/json\r\nContent-Length: " + (g.kind == Kind::BigPost ? "300000000" : "1000") +
             "\r\n\r\n";
    case Kind::Idle:
      return "";
    default:
      return "GET /index.html HTTP/1.1\r\n" + host;
  }
}

void open_connection(Connection& c, const Group& g) {
  const std::size_t group = c.group;
  c = Connection{};
  c.group = group;
  c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(std::uint16_t(g.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (c.fd >= 0 && ::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    ::close(c.fd);
    c.fd = -1;
  }
  if (c.fd < 0) c.reopen_at = Clock::now() + 50ms;
}

void run_hostile(Hostile& h) {
  const std::string flood_lines = [] {
    std::string line = "X-Flood: " + std::string(46, 'a') + "\r\n", out;
    for (int i = 0; i < 1200; ++i) out += line;
    return out;
  }();
  const std::string body(1 << 16, 'b');
  std::vector<Connection> conns;
  for (std::size_t g = 0; g < h.groups.size(); ++g) {
    for (int i = 0; i < h.groups[g].count; ++i) {
      conns.emplace_back().group = g;
      open_connection(conns.back(), h.groups[g]);
    }
  }
  auto lost = [&](Connection& c) {
    ::close(c.fd);
    c.fd = -1;
    c.reopen_at = h.groups[c.group].once ? Clock::time_point::max() : Clock::now() + 50ms;
  };
  std::vector<pollfd> fds;
  std::vector<Connection*> polled;
  char buf[65536];
  while (!h.stopping) {
    const auto now = Clock::now();
    fds.clear();
    polled.clear();
    for (Connection& c : conns) {
      const Group& g = h.groups[c.group];
      if (c.fd < 0) {
        if (now >= c.reopen_at) open_connection(c, g);
        if (c.fd < 0) continue;
      }
      if (c.up && c.sent == c.out.size()) {
        c.out.clear();
        c.sent = 0;
        if (g.kind == Kind::Flood && c.poured < (64u << 20)) {
          c.out = flood_lines;
        } else if (g.kind == Kind::BigPost && c.poured < 300000000u) {
          c.out = body;
        } else if ((g.kind == Kind::Drip || g.kind == Kind::DripPost) && now >= c.next_drip) {
          c.out = g.kind == Kind::Drip ? "X-Drip: 1\r\n" : "b";
          c.next_drip = now + 500ms;
        }
        c.poured += c.out.size();
      }
      const short want_out = !c.up || c.sent < c.out.size() ? POLLOUT : 0;
      fds.push_back(pollfd{c.fd, short(POLLIN | want_out), 0});
      polled.push_back(&c);
    }
    if (::poll(fds.data(), fds.size(), 20) < 0 && errno != EINTR) break;
    for (std::size_t k = 0; k < fds.size(); ++k) {
      Connection& c = *polled[k];
      const short ev = fds[k].revents;
      if (!c.up && (ev & (POLLOUT | POLLERR | POLLHUP))) {
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
          lost(c);
          continue;
        }
        c.up = true;
        ++h.made;
        c.out = head_of(h.groups[c.group]);
        c.next_drip = Clock::now() + 500ms;
        continue;
      }
      if (ev & POLLIN) {
        const auto n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
          lost(c);
          continue;
        }
      } else if (ev & (POLLERR | POLLHUP)) {
        lost(c);
        continue;
      }
      if ((ev & POLLOUT) && c.sent < c.out.size()) {
        const auto n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
        if (n > 0) {
          c.sent += std::size_t(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          lost(c);
        }
      }
    }
  }
  for (Connection& c : conns) {
    if (c.fd >= 0) ::close(c.fd);
  }
}

// An invocation of "ping" of the window `w` on a connection of its own,
// `cookie` its Cookie header; false unless it is answered 200. Raw, so that
// the client's own work is the same few system calls whatever the head holds.
bool ping(const Window& w, const std::string& cookie) {
  const int port = w.port;
  const std::string request = "POST " + w.prefix + "/ipc/ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nOrigin: http://127.0.0.1:" + std::to_string(port) +
                              "\r\nSec-Fetch-Site: same-origin\r\nCookie: " + cookie +
                              "\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const timeval patience{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(std::uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  for (std::size_t at = 0; ok && at < request.size();) {
    const auto n = ::send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
    ok = n > 0;
    if (ok) at += std::size_t(n);
  }
  std::string answer;
  char buf[4096];
  for (ssize_t n; ok && (n = ::recv(fd, buf, sizeof buf, 0)) != 0;) {
    ok = n > 0;
    if (ok) answer.append(buf, std::size_t(n));
  }
  ::close(fd);
  return ok && answer.starts_with("HTTP/1.1 200 ");
}

// The attacks of ui/tests/host-load.test.mjs.
enum class Attack { Flood, Drip, Idle, IdleAndDrip, ForeignCookies, BigPosts, DripPosts };

void BM_InvocationUnderHostileClients(benchmark::State& state, Attack attack) {
  // Thousands of connections, both of their ends in this process.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  auto host = start_host(state);
  if (!host) return;
  auto seconds = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); };
  const Window main = host->main, quick = host->quick;
  // The same invocations before the clients come: what the attack costs
  // the program as a whole, its share of the cores included.
  double calm_s = 0;
  for (benchmark::IterationCount i = 0; i < state.max_iterations; ++i) {
    const auto t0 = Clock::now();
    if (!ping(main, main.cookie)) {
      state.SkipWithError("an invocation failed before the clients came");
      stop_host(*host);
      return;
    }
    calm_s += seconds(t0, Clock::now());
  }

  Hostile hostile;
  const int control = host->control_port;
  auto settle = 1500ms;  // as the load test lets them get going
  std::string cookie = main.cookie;
  switch (attack) {
    case Attack::Flood:
      hostile.groups = {{Kind::Flood, main.port, 8}, {Kind::Flood, control, 8}};
      break;
    case Attack::Drip:
      hostile.groups = {{Kind::Drip, main.port, 64}};
      break;
    case Attack::Idle:
      hostile.groups = {{Kind::Idle, main.port, 2000, true}};
      settle = 0ms;
      break;
    case Attack::IdleAndDrip:
      hostile.groups = {{Kind::Idle, main.port, 2000, true}, {Kind::Drip, main.port, 64}};
      settle = 0ms;
      break;
    case Attack::ForeignCookies: {
      std::string jar;
      for (int i = 0; i < 40; ++i) jar += "foreign" + std::to_string(i) + "=" + std::string(3990, 'c') + "; ";
      cookie = jar + main.cookie;
      settle = 0ms;
      break;
    }
    case Attack::BigPosts:
      hostile.groups = {{Kind::BigPost, control, 1, false, "/"}, {Kind::BigPost, control, 1, false, "/upload"}};
      break;
    case Attack::DripPosts:
      hostile.groups = {{Kind::DripPost, control, 24, false, "/"}};
      break;
  }
  hostile.thread = std::thread([&] { run_hostile(hostile); });
  const auto made_by = Clock::now() + 60s;
  while (hostile.made < hostile.count() && Clock::now() < made_by) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(settle);

  // Each iteration: the floor on the window no client holds, then ours.
  double floor_s = 0, ours_s = 0;
  if (hostile.made < hostile.count()) {
    state.SkipWithError("the clients could not connect");
  } else {
    for (auto _ : state) {
      const auto t0 = Clock::now();
      const bool floor_ok = ping(quick, quick.cookie);
      const auto t1 = Clock::now();
      const bool ok = ping(main, cookie);
      const auto t2 = Clock::now();
      if (!floor_ok || !ok) {
        state.SkipWithError("an invocation failed");
        break;
      }
      floor_s += seconds(t0, t1);
      ours_s += seconds(t1, t2);
      state.SetIterationTime(seconds(t1, t2));
    }
  }
  hostile.stopping = true;
  hostile.thread.join();
  if (bench::report_ratio(state, ours_s, floor_s)) {
    state.counters["calm_ms"] = calm_s * 1000 / double(state.max_iterations);
  }
  stop_host(*host);
}
// A fixed count: the clients start once a run, after as many calm invocations.
#define OSTREL_UNDER(name, attack)                                  \
  BENCHMARK_CAPTURE(BM_InvocationUnderHostileClients, name, attack) \
      ->UseManualTime()                                             \
      ->Unit(benchmark::kMicrosecond)                               \
      ->Iterations(300)
OSTREL_UNDER(flood, Attack::Flood);
OSTREL_UNDER(drip, Attack::Drip);
OSTREL_UNDER(idle, Attack::Idle);
OSTREL_UNDER(idle_and_drip, Attack::IdleAndDrip);
OSTREL_UNDER(foreign_cookies, Attack::ForeignCookies);
OSTREL_UNDER(big_posts, Attack::BigPosts);
OSTREL_UNDER(drip_posts, Attack::DripPosts);

}  // namespace

BENCHMARK_MAIN();
