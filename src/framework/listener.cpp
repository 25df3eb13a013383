#include "framework/listener.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "framework/head.h"

namespace framework {

namespace {

using Clock = std::chrono::steady_clock;
using Sock = ::socket_t;

// The library's own request processing takes a stream of the caller's only
// through this protected member: the one way to hand it a head that was
// read under the bounds above, without its own reading of the socket.
struct Served : httplib::Server {
  using httplib::Server::process_request;
  // The library writes a provider's body only while its own listening
  // socket is set, which it never is here.
  void serving(Sock listening) { svr_sock_ = listening; }
};

// Waits of a thread that answers: for each part of a body, for room to
// write. Only requests with a whole head get this far.
constexpr auto READ_TIMEOUT = std::chrono::seconds(5);
constexpr auto WRITE_TIMEOUT = std::chrono::seconds(5);
// A refused client's input is read and dropped this long after the answer,
// so that closing with unread input (which resets the connection) does not
// destroy the answer before the client has read it.
constexpr auto REFUSAL_LINGER = std::chrono::seconds(1);
// New connections taken per round, so that heads already waiting are read
// before a burst of connections can push them out.
constexpr int ACCEPTS_PER_ROUND = 16;
constexpr std::size_t READ_CHUNK = 65536;

// ---- Sockets of both systems ----

#ifdef _WIN32
using PollFd = WSAPOLLFD;
int poll_sockets(PollFd* fds, std::size_t n, int timeout_ms) { return WSAPoll(fds, ULONG(n), timeout_ms); }
int socket_error() { return WSAGetLastError(); }
bool would_block(int e) { return e == WSAEWOULDBLOCK; }
bool interrupted(int e) { return e == WSAEINTR; }
void close_socket(Sock s) { closesocket(s); }
void shutdown_send(Sock s) { shutdown(s, SD_SEND); }
constexpr int SEND_FLAGS = 0;
// Bound exclusively: without it another process could bind the same
// loopback address and port with SO_REUSEADDR and take connections meant
// for this one.
Sock new_socket(int type) {
  Sock s = WSASocketW(AF_INET, type, 0, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT | WSA_FLAG_OVERLAPPED);
  const BOOL on = TRUE;
  if (s != INVALID_SOCKET &&
      ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}
// Non-blocking, and kept from the browser processes the program starts.
bool prepare(Sock s) {
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  u_long on = 1;
  return ioctlsocket(s, FIONBIO, &on) == 0;
}
ssize_t recv_some(Sock s, char* buf, std::size_t n, int flags = 0) {
  return ::recv(s, buf, int(std::min<std::size_t>(n, 1u << 30)), flags);
}
ssize_t send_some(Sock s, const char* buf, std::size_t n) {
  return ::send(s, buf, int(std::min<std::size_t>(n, 1u << 30)), SEND_FLAGS);
}
#else
using PollFd = pollfd;
int poll_sockets(PollFd* fds, std::size_t n, int timeout_ms) { return ::poll(fds, nfds_t(n), timeout_ms); }
int socket_error() { return errno; }
bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK; }
bool interrupted(int e) { return e == EINTR; }
void close_socket(Sock s) { ::close(s); }
void shutdown_send(Sock s) { ::shutdown(s, SHUT_WR); }
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
Sock new_socket(int type) { return ::socket(AF_INET, type | SOCK_CLOEXEC, 0); }
bool prepare(Sock s) {
  const int flags = ::fcntl(s, F_GETFL);
  return flags >= 0 && ::fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0 && ::fcntl(s, F_SETFD, FD_CLOEXEC) == 0;
}
ssize_t recv_some(Sock s, char* buf, std::size_t n, int flags = 0) { return ::recv(s, buf, n, flags); }
ssize_t send_some(Sock s, const char* buf, std::size_t n) { return ::send(s, buf, n, SEND_FLAGS); }
#endif

// >0 when `events` came on `s`, 0 when `timeout` passed first, <0 on failure.
int wait_for(Sock s, short events, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  for (;;) {
    PollFd p{};
    p.fd = s;
    p.events = events;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    const int n = poll_sockets(&p, 1, int(std::max<long long>(0, left)));
    if (n < 0 && interrupted(socket_error())) continue;
    return n;
  }
}

// The peer has not closed its side (input still to read counts as open).
bool peer_open(Sock s) {
  if (wait_for(s, POLLIN, std::chrono::milliseconds(0)) <= 0) return true;
  char byte;
  const ssize_t n = recv_some(s, &byte, 1, MSG_PEEK);
  return n > 0 || (n < 0 && would_block(socket_error()));
}

void address_of(Sock s, bool peer, std::string& ip, int& port) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  const int rc = peer ? ::getpeername(s, reinterpret_cast<sockaddr*>(&addr), &len)
                      : ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  char text[INET_ADDRSTRLEN] = {};
  if (rc != 0 || addr.sin_family != AF_INET || !::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text)) return;
  ip = text;
  port = ntohs(addr.sin_port);
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

int bound_port(Sock s) {
  std::string ip;
  int port = 0;
  address_of(s, false, ip, port);
  return port;
}

// ---- The gate ----

struct Connection {
  Sock sock;
  head::Reader head;
  std::string rest;         // what followed the head: its body, the next request
  Clock::time_point since;  // it opened, or its last answer went out
  bool heard = false;       // a byte of this head has come
  Clock::time_point heard_at;  // that byte came
  bool closing = false;     // refused: its input is dropped until close_by
  Clock::time_point close_by;
  bool gone = false;  // closed, or handed to a thread that answers
  std::size_t answered = 0;
};
using ConnectionPtr = std::shared_ptr<Connection>;

// The stream the library reads the request from and writes the answer to:
// the head as the gate kept it and what followed, then the socket.
struct GateStream final : httplib::Stream {
  Sock sock;
  std::string input;
  std::size_t at = 0;

  bool is_readable() const override { return at < input.size() || wait_for(sock, POLLIN, READ_TIMEOUT) > 0; }
  bool is_writable() const override { return wait_for(sock, POLLOUT, WRITE_TIMEOUT) > 0 && peer_open(sock); }

  ssize_t read(char* ptr, size_t size) override {
    if (at >= input.size()) {
      // The library reads some lines a byte at a time: fill a buffer.
      input.resize(4096);
      at = 0;
      for (;;) {
        if (wait_for(sock, POLLIN, READ_TIMEOUT) <= 0) {
          input.clear();
          return -1;
        }
        const ssize_t n = recv_some(sock, input.data(), input.size());
        if (n < 0 && (would_block(socket_error()) || interrupted(socket_error()))) continue;
        if (n <= 0) {
          input.clear();
          return n;
        }
        input.resize(std::size_t(n));
        break;
      }
    }
    const std::size_t n = std::min(size, input.size() - at);
    std::memcpy(ptr, input.data() + at, n);
    at += n;
    return ssize_t(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = send_some(sock, ptr + done, size - done);
      if (n > 0) {
        done += std::size_t(n);
      } else if (n < 0 && (would_block(socket_error()) || interrupted(socket_error()))) {
        if (wait_for(sock, POLLOUT, WRITE_TIMEOUT) <= 0) return -1;
      } else {
        return -1;
      }
    }
    return ssize_t(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(sock, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(sock, false, ip, port); }
  Sock socket() const override { return sock; }
};

}  // namespace

struct Gate {
  Served* server = nullptr;
  std::string cookie;
  std::size_t max_body = head::ANY_BODY;
  Sock listen = INVALID_SOCKET;
  Sock wake = INVALID_SOCKET;  // a datagram socket connected to itself
  std::unique_ptr<httplib::ThreadPool> pool;
  std::thread reader;
  std::atomic<bool> stopping{false};
  std::mutex mu;
  // Guarded by mu.
  std::vector<ConnectionPtr> returned;  // kept alive, back from the threads
  std::size_t busy = 0;                 // connections the threads hold
};

namespace {

void wake(Gate& g) {
  const char byte = 1;
  (void)send_some(g.wake, &byte, 1);
}

Sock wake_socket() {
  Sock s = new_socket(SOCK_DGRAM);
  if (s == INVALID_SOCKET) return s;
  sockaddr_in addr = loopback(0);
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || !prepare(s)) {
    close_socket(s);
    return INVALID_SOCKET;
  }
  // Connected to its own address, it takes datagrams from itself only.
  addr = loopback(std::uint16_t(bound_port(s)));
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close_socket(s);
    return INVALID_SOCKET;
  }
  return s;
}

void close_connection(Connection& c) {
  close_socket(c.sock);
  c.gone = true;
}

// Answers `status` and ends the connection; its input is dropped meanwhile.
void refuse(Connection& c, int status, const char* reason, const char* why, Clock::time_point now) {
  const std::string body = std::string("\"") + why + "\"";
  const std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n" + body;
  // Nothing was written to it before: the answer fits the empty send buffer.
  (void)send_some(c.sock, answer.data(), answer.size());
  shutdown_send(c.sock);
  c.head = head::Reader{};
  c.rest.clear();
  c.rest.shrink_to_fit();
  c.closing = true;
  c.close_by = now + REFUSAL_LINGER;
}

void serve(Gate& g, const ConnectionPtr& c);

void hand_over(Gate& g, const ConnectionPtr& c) {
  c->gone = true;
  {
    std::lock_guard<std::mutex> lock(g.mu);
    ++g.busy;
  }
  Gate* gate = &g;
  g.pool->enqueue([gate, c] { serve(*gate, c); });
}

// The answers to the heads the gate refuses.
struct Refusal {
  head::Status status;
  int code;
  const char* reason;
  const char* why;
};
constexpr Refusal REFUSALS[] = {
    {head::Status::TooLarge, 431, "Request Header Fields Too Large", "the request head is too large"},
    {head::Status::UriTooLong, 414, "URI Too Long", "the request line is too long"},
    {head::Status::Folded, 400, "Bad Request", "a header line is folded onto the one before it"},
    {head::Status::NotAsSent, 400, "Bad Request", "a header holds a percent sign or no value"},
    {head::Status::BodyTooLarge, 413, "Payload Too Large", "the body is too large"},
};

// Bytes that came on a connection waiting for its head.
void take(Gate& g, const ConnectionPtr& c, std::string_view bytes, Clock::time_point now) {
  if (c->closing || bytes.empty()) return;
  if (!c->heard) c->heard_at = now;
  c->heard = true;
  const std::size_t used = head::feed(c->head, bytes);
  if (c->head.status == head::Status::Done) {
    c->rest.append(bytes.substr(used));
    hand_over(g, c);
    return;
  }
  for (const Refusal& r : REFUSALS) {
    if (r.status == c->head.status) refuse(*c, r.code, r.reason, r.why, now);
  }
}

void read_from(Gate& g, const ConnectionPtr& c, std::string& buf, Clock::time_point now) {
  for (;;) {
    const ssize_t n = recv_some(c->sock, buf.data(), buf.size());
    if (n > 0) {
      take(g, c, std::string_view(buf.data(), std::size_t(n)), now);
      return;
    }
    if (n < 0 && interrupted(socket_error())) continue;
    if (n < 0 && would_block(socket_error())) return;
    close_connection(*c);
    return;
  }
}

void prune(std::vector<ConnectionPtr>& waiting) {
  waiting.erase(std::remove_if(waiting.begin(), waiting.end(), [](const ConnectionPtr& c) { return c->gone; }),
                waiting.end());
}

void accept_some(Gate& g, std::vector<ConnectionPtr>& waiting, Clock::time_point now) {
  for (int k = 0; k < ACCEPTS_PER_ROUND; ++k) {
#ifdef _WIN32
    Sock s = ::accept(g.listen, nullptr, nullptr);
#else
    Sock s = ::accept4(g.listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
#endif
    if (s == INVALID_SOCKET) {
      const int err = socket_error();
      // Out of descriptors: the listening socket stays readable; wait a
      // little rather than spin.
      if (!would_block(err) && !interrupted(err)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return;
    }
    if (!prepare(s)) {
      close_socket(s);
      continue;
    }
    const int on = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    std::size_t busy;
    {
      std::lock_guard<std::mutex> lock(g.mu);
      busy = g.busy;
    }
    prune(waiting);
    if (waiting.size() + busy >= MAX_CONNECTIONS) {
      if (waiting.empty()) {
        close_socket(s);
        continue;
      }
      auto oldest = std::min_element(waiting.begin(), waiting.end(),
                                     [](const ConnectionPtr& a, const ConnectionPtr& b) { return a->since < b->since; });
      close_connection(**oldest);
      waiting.erase(oldest);
    }
    auto c = std::make_shared<Connection>();
    c->sock = s;
    c->head = head::reader(g.cookie, g.max_body);
    c->since = now;
    waiting.push_back(std::move(c));
  }
}

// Connections that came back from the threads, kept alive.
void take_returned(Gate& g, std::vector<ConnectionPtr>& waiting, std::string& buf, Clock::time_point now) {
  while (recv_some(g.wake, buf.data(), buf.size()) > 0) {
  }
  std::vector<ConnectionPtr> back;
  {
    std::lock_guard<std::mutex> lock(g.mu);
    back.swap(g.returned);
  }
  for (auto& c : back) {
    c->gone = false;
    waiting.push_back(c);
    // The next request may have come with the last one.
    const std::string pending = std::move(c->rest);
    c->rest.clear();
    take(g, c, pending, now);
  }
}

Clock::time_point deadline_of(const Connection& c) {
  if (c.closing) return c.close_by;
  if (c.heard) return c.heard_at + HEAD_DEADLINE;
  return c.since + (c.answered == 0 ? Clock::duration(FIRST_BYTE_LIMIT) : Clock::duration(IDLE_LIMIT));
}

void expire(std::vector<ConnectionPtr>& waiting, Clock::time_point now) {
  for (auto& c : waiting) {
    if (c->gone || now < deadline_of(*c)) continue;
    if (c->closing || !c->heard) {
      close_connection(*c);
    } else {
      refuse(*c, 408, "Request Timeout", "the request head came too slowly", now);
    }
  }
}

void read_heads(Gate& g) {
  std::vector<ConnectionPtr> waiting;
  std::vector<PollFd> fds;
  std::string buf(READ_CHUNK, '\0');
  while (!g.stopping) {
    Clock::time_point now = Clock::now();
    Clock::time_point next = now + std::chrono::seconds(1);
    for (const auto& c : waiting) next = std::min(next, deadline_of(*c));
    const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
    fds.clear();
    fds.push_back(PollFd{});
    fds.back().fd = g.listen;
    fds.back().events = POLLIN;
    fds.push_back(PollFd{});
    fds.back().fd = g.wake;
    fds.back().events = POLLIN;
    for (const auto& c : waiting) {
      fds.push_back(PollFd{});
      fds.back().fd = c->sock;
      fds.back().events = POLLIN;
    }
    // With no head to wait for there is no deadline to keep: the listening
    // socket or the wake socket (a connection back, a stop) ends the wait.
    const int ready = poll_sockets(fds.data(), fds.size(),
                                   waiting.empty() ? -1 : int(std::clamp<long long>(timeout, 0, 1000)));
    if (g.stopping) break;
    now = Clock::now();
    if (ready > 0) {
      // Heads that are here first, then what came back, then new ones.
      const std::size_t polled = waiting.size();
      for (std::size_t k = 0; k < polled; ++k) {
        if (fds[k + 2].revents != 0 && !waiting[k]->gone) read_from(g, waiting[k], buf, now);
      }
      if (fds[1].revents != 0) take_returned(g, waiting, buf, now);
      if (fds[0].revents != 0) accept_some(g, waiting, now);
    }
    expire(waiting, now);
    prune(waiting);
  }
  for (auto& c : waiting) close_connection(*c);
}

void serve(Gate& g, const ConnectionPtr& c) {
  bool keep = false;
  try {
    GateStream stream;
    stream.sock = c->sock;
    stream.input = std::move(c->head.kept);
    stream.input += c->rest;
    c->rest.clear();
    c->head = head::Reader{};
    const bool last = g.stopping || c->answered + 1 >= MAX_REQUESTS_PER_CONNECTION;
    bool closed = false;
    const bool ok = g.server->process_request(stream, last, closed, nullptr);
    ++c->answered;
    if (ok && !closed && !last) {
      c->rest = stream.input.substr(std::min(stream.at, stream.input.size()));
      c->head = head::reader(g.cookie, g.max_body);
      c->heard = false;
      c->since = Clock::now();
      keep = true;
    }
  } catch (...) {
    // Nothing escapes a thread; the connection closes.
  }
  {
    std::lock_guard<std::mutex> lock(g.mu);
    --g.busy;
    if (keep && !g.stopping) {
      g.returned.push_back(c);
      wake(g);
      return;
    }
  }
  close_socket(c->sock);
}

}  // namespace

std::unique_ptr<httplib::Server> new_http_server() {
  auto svr = std::make_unique<Served>();
  // Only the answers' Keep-Alive header reads these.
  svr->set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(IDLE_LIMIT).count());
  svr->set_keep_alive_max_count(MAX_REQUESTS_PER_CONNECTION);
  return svr;
}

bool start_listening(Listener& l) {
  auto g = std::make_shared<Gate>();
  g->server = static_cast<Served*>(l.server.get());
  g->cookie = l.cookie;
  g->max_body = l.max_body;
  // The library's own bound holds for a length it was not told by the
  // head (none here): the same, so that the two never differ.
  if (l.max_body != head::ANY_BODY) g->server->set_payload_max_length(l.max_body);
  g->listen = new_socket(SOCK_STREAM);
  if (g->listen == INVALID_SOCKET) return false;
  sockaddr_in addr = loopback(0);
  if (::bind(g->listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(g->listen, SOMAXCONN) != 0 || !prepare(g->listen)) {
    close_socket(g->listen);
    return false;
  }
  g->server->serving(g->listen);
  g->wake = wake_socket();
  if (g->wake == INVALID_SOCKET) {
    close_socket(g->listen);
    return false;
  }
  g->pool = std::make_unique<httplib::ThreadPool>(std::max<std::size_t>(1, l.threads));
  Gate* gate = g.get();
  g->reader = std::thread([gate] {
    try {
      read_heads(*gate);
    } catch (...) {
      // Only allocation can throw here; the listener then accepts no more.
    }
  });
  l.port = bound_port(g->listen);
  l.gate = std::move(g);
  return true;
}

void stop_listening(Listener& l) {
  std::shared_ptr<Gate> g = std::move(l.gate);
  if (!g) return;
  g->stopping = true;
  wake(*g);
  g->reader.join();
  close_socket(g->listen);
  // Requests being answered are answered (the tray's quit among them).
  g->pool->shutdown();
  for (auto& c : g->returned) close_socket(c->sock);
  g->returned.clear();
  close_socket(g->wake);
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
