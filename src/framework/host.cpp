#include "framework/host.h"

#include <httplib.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <random>
#include <set>

#include "framework/assets.h"
#include "framework/listener.h"
#include "framework/localfile.h"
#include "sys/sys.h"
#include "util/image.h"
#include "util/text.h"

namespace framework::host {

std::vector<std::string> cookie_values(const httplib::Request& req, const std::string& name) {
  std::vector<std::string> out;
  const std::size_t n = req.get_header_value_count("Cookie");
  for (std::size_t k = 0; k < n; ++k) {
    const std::string header = req.get_header_value("Cookie", k);
    std::size_t i = 0;
    while (i < header.size()) {
      std::size_t end = header.find(';', i);
      if (end == std::string::npos) end = header.size();
      std::string_view pair(header.data() + i, end - i);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      const std::size_t eq = pair.find('=');
      if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
        out.emplace_back(pair.substr(eq + 1));
      }
      i = end + 1;
    }
  }
  return out;
}

namespace {

// One open /events response.
struct EventStream {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queued;
  bool closed = false;
};

struct Origin {
  std::string label;
  // Every route of the window but the attach and the tab's icon lies below
  // this path ("/" and 32 hex digits), made at start and told only by the
  // attach's redirect. Cookies do not separate ports, but they do separate
  // paths: the session cookie's Path is this prefix, so the browser sends it
  // to no other loopback server, which could replay it with any Host and
  // Origin it likes.
  std::string prefix;
  std::string page_route;  // "/index.html"
  Listener listener;
  // Guarded by HostState::mu.
  std::map<std::string, std::int64_t> tickets;  // each with when it was made (sys::system_time_ms)
  std::set<std::string> sessions;
  std::vector<std::shared_ptr<EventStream>> streams;
};

}  // namespace

struct HostState {
  std::mutex mu;
  std::vector<std::unique_ptr<Origin>> origins;
  std::optional<std::filesystem::path> scope_dir;  // the local-file scope
  std::string frame_ancestor;  // the one origin that may frame the pages; empty: none
  bool stopping = false;
};

namespace {

constexpr std::size_t MAX_BODY = 64u << 20;

// A ticket is for the browser that its window opens at once; one that was
// handed on and never used (the model's start-up line holds two) is good no
// more after this. The clock is the wall clock: one stepped back by more
// than this ends a ticket too.
constexpr std::int64_t TICKET_LIFETIME_MS = 60'000;
// A stream whose page went away (a reload, a closed context) holds an HTTP
// thread until a write to it fails; a comment every second finds it within
// two, and no window keeps more than MAX_STREAMS (the oldest goes first).
constexpr auto HEARTBEAT = std::chrono::seconds(1);
constexpr std::size_t MAX_STREAMS = 8;
constexpr std::size_t THREADS_PER_WINDOW = 32;

// Most refusals come before the request's body is read, so each ends its
// connection (see set_body_and_close); the program's own pages never get one.
void refuse(httplib::Response& res, int status, std::string_view why) {
  res.status = status;
  set_body_and_close(res, compact_json(nlohmann::json(std::string(why))), "application/json");
}

// The path of the request target as sent, without the query.
std::string raw_path(const httplib::Request& req) {
  const std::string& t = req.target.empty() ? req.path : req.target;
  return t.substr(0, t.find('?'));
}

// The route of `path` below the window's prefix ("/ipc/x" of
// "<prefix>/ipc/x"); empty when `path` is not below it.
std::string_view below_prefix(const Origin& o, std::string_view path) {
  if (path.size() <= o.prefix.size() || !path.starts_with(o.prefix) || path[o.prefix.size()] != '/') return {};
  return path.substr(o.prefix.size());
}

// True when the Content-Type, without its parameters and trimmed, is the
// media type `type` (compared in either case).
bool is_media_type(std::string_view content_type, std::string_view type) {
  return util::ascii_iequal(util::trim_white_space(content_type.substr(0, content_type.find(';'))), type);
}

bool has_session(HostState& host, Origin& o, const httplib::Request& req) {
  const auto values = cookie_values(req, session_cookie_name(o.label));
  std::lock_guard<std::mutex> lock(host.mu);
  for (const std::string& v : values) {
    if (o.sessions.count(v)) return true;
  }
  return false;
}

std::string expected_host(const Origin& o) { return "127.0.0.1:" + std::to_string(o.listener.port); }

// Sec-Fetch-Site, when the browser sends it, says same-origin. Cookies do
// not separate ports, so a page on another loopback port sends the window's
// cookie along; this is what tells its requests apart.
bool same_origin_fetch(const httplib::Request& req) {
  return !req.has_header("Sec-Fetch-Site") || req.get_header_value("Sec-Fetch-Site") == "same-origin";
}

// Steps 2 to 6 of the invocation checks (step 1, the method, is the
// caller's); an empty text when they all hold.
std::string invocation_refusal(HostState& host, Origin& o, const httplib::Request& req) {
  if (req.get_header_value_count("Host") != 1 || req.get_header_value("Host") != expected_host(o)) {
    return "wrong host";
  }
  if (req.get_header_value_count("Origin") != 1 ||
      req.get_header_value("Origin") != "http://" + expected_host(o)) {
    return "wrong origin";
  }
  if (!same_origin_fetch(req)) return "not a same-origin request";
  const std::string type = req.get_header_value("Content-Type");
  if (!is_media_type(type, "application/json") && !is_media_type(type, "application/octet-stream")) {
    return "wrong content type";
  }
  if (!has_session(host, o, req)) return "no session";
  return "";
}

// Exactly one Content-Length of decimal digits only. The HTTP library reads
// the first of several, and reads "+2", "2, 2" or "2x" as 2, where a proxy
// or another reader of the same bytes may take another length: the body
// would then end elsewhere for it than for the host.
bool plain_content_length(const httplib::Request& req) {
  if (req.get_header_value_count("Content-Length") != 1) return false;
  const std::string value = req.get_header_value("Content-Length");
  return !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
}

// The answer of one invocation, waited for by the HTTP thread.
struct Reply {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool ok = false;
  std::string body;
};

void serve_invocation(App& app, Origin& o, const httplib::Request& req, httplib::Response& res) {
  const std::string path = raw_path(req);
  const std::string_view encoded = below_prefix(o, path).substr(5);
  const auto name = localfile::percent_decode(encoded);
  if (!name) {
    refuse(res, 400, not_found_error(std::string(encoded)));
    return;
  }
  Invocation inv;
  inv.name = *name;
  inv.window = Window{handle_of(app), o.label};
  if (is_media_type(req.get_header_value("Content-Type"), "application/octet-stream")) {
    inv.args = nullptr;
    inv.raw = req.body;
  } else {
    BoundedJson args = parse_bounded_json(req.body);
    using Fault = BoundedJson::Fault;
    if (args.fault != Fault::None) {
      refuse(res, 400, "the arguments of " + *name +
                           (args.fault == Fault::Unbounded ? " are nested too deep or hold too many values"
                            : args.fault == Fault::NotUtf8 ? " are not valid UTF-8 text"
                                                           : " are not valid JSON"));
      return;
    }
    if (!args.value.is_object()) {
      refuse(res, 400, "the arguments of " + *name + " are not a JSON object");
      return;
    }
    inv.args = std::move(args.value);
  }
  auto reply = std::make_shared<Reply>();
  inv.respond = [reply](bool ok, std::string json) {
    {
      std::lock_guard<std::mutex> lock(reply->mu);
      reply->done = true;
      reply->ok = ok;
      reply->body = std::move(json);
    }
    reply->cv.notify_all();
  };
  submit_invocation(app, std::move(inv));
  std::unique_lock<std::mutex> lock(reply->mu);
  reply->cv.wait(lock, [&] { return reply->done; });
  res.status = reply->ok ? 200 : 400;
  set_body(res, reply->body, "application/json");
}

void serve_events(HostState& host, Origin& o, httplib::Response& res) {
  auto stream = std::make_shared<EventStream>();
  // Queued before the stream is listed: from then on publish_focus writes
  // to it too.
  stream->queued.push_back(": connected\n\n");
  {
    std::lock_guard<std::mutex> lock(host.mu);
    if (host.stopping) {
      refuse(res, 503, "closing");
      return;
    }
    while (o.streams.size() >= MAX_STREAMS) {
      auto& oldest = o.streams.front();
      {
        std::lock_guard<std::mutex> slock(oldest->mu);
        oldest->closed = true;
      }
      oldest->cv.notify_all();
      o.streams.erase(o.streams.begin());
    }
    o.streams.push_back(stream);
  }
  res.set_header("Cache-Control", "no-store");
  HostState* h = &host;
  Origin* origin = &o;
  res.set_chunked_content_provider(
      "text/event-stream",
      [stream](std::size_t, httplib::DataSink& sink) {
        std::deque<std::string> out;
        {
          std::unique_lock<std::mutex> lock(stream->mu);
          stream->cv.wait_for(lock, HEARTBEAT, [&] { return stream->closed || !stream->queued.empty(); });
          if (stream->closed) {
            sink.done();
            return true;
          }
          if (stream->queued.empty()) stream->queued.push_back(": heartbeat\n\n");
          out.swap(stream->queued);
        }
        for (const std::string& chunk : out) {
          if (!sink.write(chunk.data(), chunk.size())) return false;
        }
        return true;
      },
      [h, origin, stream](bool) {
        std::lock_guard<std::mutex> lock(h->mu);
        auto& v = origin->streams;
        v.erase(std::remove(v.begin(), v.end(), stream), v.end());
      });
}

// Whether a ticket made at `made` may still be used.
bool ticket_fresh(std::int64_t made) {
  const std::int64_t age = sys::system_time_ms() - made;
  return age >= -TICKET_LIFETIME_MS && age <= TICKET_LIFETIME_MS;
}

void serve_attach(HostState& host, Origin& o, const httplib::Request& req, httplib::Response& res) {
  const std::string ticket = req.get_param_value("t");
  std::string session;
  {
    std::lock_guard<std::mutex> lock(host.mu);
    const auto made = o.tickets.find(ticket);
    const bool fresh = made != o.tickets.end() && ticket_fresh(made->second);
    if (made != o.tickets.end()) o.tickets.erase(made);
    if (!fresh) {
      refuse(res, 403, "unknown ticket");
      return;
    }
    session = random_token();
    o.sessions.insert(session);
  }
  res.status = 303;
  res.set_header("Location", o.prefix + o.page_route);
  res.set_header("Set-Cookie", session_cookie_name(o.label) + "=" + session +
                                   "; HttpOnly; SameSite=Strict; Path=" + o.prefix);
  res.set_header("Cache-Control", "no-store");
}

void serve_local_file(HostState& host, Origin& o, const httplib::Request& req, std::string_view route,
                      httplib::Response& res) {
  // An <img> of a page on another loopback port carries the window's cookie
  // too: without this it would learn which files exist and how large an
  // image is.
  if (!same_origin_fetch(req)) {
    refuse(res, 403, "not a same-origin request");
    return;
  }
  if (!has_session(host, o, req)) {
    refuse(res, 403, "no session");
    return;
  }
  if (!host.scope_dir) {
    refuse(res, 403, "no data directory");
    return;
  }
  localfile::Outcome out = localfile::serve(route.substr(11), *host.scope_dir);
  res.status = out.status;
  // Whatever the file holds, it never runs script in the window's origin.
  res.set_header("Content-Security-Policy", "sandbox");
  res.set_header("X-Content-Type-Options", "nosniff");
  if (out.status == 200) {
    set_body(res, std::move(out.body), out.content_type);
  }
}

// Any loopback page could otherwise load a window's page in a frame of its
// own, invisibly, and have the user's clicks land on it. And the address of
// a page holds the window's prefix: no request of it tells another origin
// where it came from.
void page_headers(HostState& host, httplib::Response& res) {
  std::string ancestor;
  {
    std::lock_guard<std::mutex> lock(host.mu);
    ancestor = host.frame_ancestor;
  }
  res.set_header("Content-Security-Policy", "frame-ancestors " + (ancestor.empty() ? "'none'" : ancestor));
  // For engines without frame-ancestors; those with it ignore this.
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Referrer-Policy", "same-origin");
}

void serve_icon(App& app, httplib::Response& res) {
  auto icon = icon_png(app);
  if (!icon) {
    res.status = 404;
    return;
  }
  res.status = 200;
  set_body(res, std::move(*icon), "image/png");
}

// Puts `mark` at the end of the document's first <title>, where the
// browser's window title takes it from; a document without one is left.
void mark_title(std::string& doc, std::string_view mark) {
  const std::size_t open = util::ascii_ifind(doc, "<title");
  if (open == std::string::npos) return;
  const std::size_t close = util::ascii_ifind(std::string_view(doc).substr(open), "</title");
  if (close != std::string::npos) doc.insert(open + close, mark);
}

void serve_asset(App& app, HostState& host, std::string_view route, httplib::Response& res) {
  auto body = assets::load(app.config.assets, route);
  if (!body) {
    res.status = 404;
    return;
  }
  res.status = 200;
  page_headers(host, res);
  const std::string type(assets::content_type(route));
  if (!app.page_title_mark.empty() && type.starts_with("text/html")) mark_title(*body, app.page_title_mark);
  set_body(res, std::move(*body), type);
}

httplib::Server::HandlerResponse route(App& app, HostState& host, Origin& o,
                                       const httplib::Request& req, httplib::Response& res) {
  using R = httplib::Server::HandlerResponse;
  const std::string path = raw_path(req);
  // Outside the prefix there are only the attach and the icon, which a
  // browser asks of the origin's root.
  const std::string_view inside = below_prefix(o, path);
  if (inside.starts_with("/ipc/")) {
    if (req.method != "POST") {
      refuse(res, 403, "method not allowed");
      return R::Handled;
    }
    const std::string why = invocation_refusal(host, o, req);
    if (!why.empty()) {
      refuse(res, 403, why);
      return R::Handled;
    }
    // The HTTP library holds MAX_BODY only against a stated length: it
    // would read chunks, or a body that runs to the close, or inflate a
    // compressed one, without any bound. A page's fetch sends none of them.
    if (req.has_header("Transfer-Encoding") || !plain_content_length(req)) {
      refuse(res, 411, "an invocation's body needs one Content-Length in decimal digits");
      return R::Handled;
    }
    if (req.has_header("Content-Encoding")) {
      refuse(res, 415, "an invocation's body is taken only as it is");
      return R::Handled;
    }
    return R::Unhandled;  // the POST handler reads the body
  }
  if (req.method != "GET" && req.method != "HEAD") {
    // Outside the prefix there is no route to refuse it for: nothing there
    // but the two GETs tells what a window's paths hold.
    if (inside.empty()) {
      refuse(res, 404, "not found");
    } else {
      refuse(res, 403, "method not allowed");
    }
    return R::Handled;
  }
  if (req.get_header_value_count("Host") != 1 || req.get_header_value("Host") != expected_host(o)) {
    refuse(res, 403, "wrong host");
    return R::Handled;
  }
  if (inside.empty()) {
    if (path == "/attach") {
      serve_attach(host, o, req, res);
    } else if (path == "/favicon.ico") {
      serve_icon(app, res);
    } else {
      res.status = 404;
    }
  } else if (inside == "/events") {
    if (!same_origin_fetch(req)) {
      refuse(res, 403, "not a same-origin request");
    } else if (!has_session(host, o, req)) {
      refuse(res, 403, "no session");
    } else {
      serve_events(host, o, res);
    }
  } else if (inside.starts_with("/localfile/")) {
    serve_local_file(host, o, req, inside, res);
  } else {
    serve_asset(app, host, inside, res);
  }
  return R::Handled;
}

Origin* origin_of(HostState& host, std::string_view label) {
  for (auto& o : host.origins) {
    if (o->label == label) return o.get();
  }
  return nullptr;
}

// What the bounded parser stops at.
struct Unbounded {};

}  // namespace

BoundedJson parse_bounded_json(const std::string& body) {
  using E = nlohmann::json::parse_event_t;
  std::size_t values = 0;
  BoundedJson out;
  try {
    out.value = nlohmann::json::parse(body, [&values](int depth, E event, nlohmann::json&) {
      if (event == E::object_start || event == E::array_start || event == E::value) {
        // The callback's depth is that of the value's container: 0 for the
        // outermost value.
        if (depth >= int(MAX_JSON_DEPTH) || ++values > MAX_JSON_VALUES) throw Unbounded{};
      }
      return true;
    });
  } catch (const Unbounded&) {
    out.fault = BoundedJson::Fault::Unbounded;
  } catch (const nlohmann::json::exception& e) {
    // A lone surrogate (JSON.stringify writes one as a \u escape) has no
    // UTF-8 form: the parser names it, as it names bytes that are not UTF-8.
    // Its message ends by quoting the input ("; last read: ..."), so only
    // the part before that is the parser's own word.
    std::string_view why = e.what();
    why = why.substr(0, why.find("; last read"));
    const bool not_utf8 = !util::is_valid_utf8(body) || why.find("surrogate U+") != why.npos;
    out.fault = not_utf8 ? BoundedJson::Fault::NotUtf8 : BoundedJson::Fault::NotJson;
  }
  if (out.fault != BoundedJson::Fault::None) out.value = nullptr;
  return out;
}

std::string session_cookie_name(std::string_view label) {
  return "ostrel_session_" + std::string(label);
}

std::string random_token() {
  static std::mutex mu;
  static std::random_device device;
  std::lock_guard<std::mutex> lock(mu);
  std::string out;
  char buf[9];
  for (int i = 0; i < 8; ++i) {
    std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(device()));
    out += buf;
  }
  return out;
}

util::Status start(App& app) {
  auto host = std::make_shared<HostState>();
  if (app.config.local_file_scope == "$APPDATA/**") {
    auto dir = app_data_dir(handle_of(app));
    if (dir) host->scope_dir = dir->lexically_normal();
  } else if (!app.config.local_file_scope.empty()) {
    return util::Error{"unsupported local-file scope " + app.config.local_file_scope};
  }
  app.host = host;
  for (const WindowConfig& wc : app.config.windows) {
    auto o = std::make_unique<Origin>();
    o->label = wc.label;
    o->prefix = "/" + random_token().substr(0, 32);
    o->page_route = "/" + wc.page;
    httplib::Server& svr = *o->listener.server;
    // Event streams hold a thread each; keep room for several pages.
    o->listener.threads = THREADS_PER_WINDOW;
    // Every loopback origin's cookies come along; the routes see only the
    // window's own.
    o->listener.cookie = session_cookie_name(wc.label);
    o->listener.max_body = MAX_BODY;
    App* a = &app;
    HostState* h = host.get();
    Origin* origin = o.get();
    svr.set_pre_routing_handler([a, h, origin](const httplib::Request& req, httplib::Response& res) {
      return route(*a, *h, *origin, req, res);
    });
    svr.Post(o->prefix + "/ipc/.*", [a, origin](const httplib::Request& req, httplib::Response& res) {
      serve_invocation(*a, *origin, req, res);
    });
    const bool listening = start_listening(o->listener);
    host->origins.push_back(std::move(o));
    if (!listening) {
      stop(app);
      return util::Error{"the host cannot listen on 127.0.0.1 for window " + wc.label};
    }
  }
  return util::ok_status();
}

void stop(App& app) {
  auto host = app.host;
  if (!host) return;
  {
    std::lock_guard<std::mutex> lock(host->mu);
    host->stopping = true;
    for (auto& o : host->origins) {
      for (auto& s : o->streams) {
        std::lock_guard<std::mutex> slock(s->mu);
        s->closed = true;
        s->cv.notify_all();
      }
    }
  }
  for (auto& o : host->origins) stop_listening(o->listener);
}

void allow_framing_by(App& app, std::string origin) {
  auto host = app.host;
  if (!host) return;
  std::lock_guard<std::mutex> lock(host->mu);
  host->frame_ancestor = std::move(origin);
}

util::Result<std::string> icon_png(App& app) {
  const auto& rgba = app.config.window_icon_rgba;
  if (rgba.size() != 16u * 16u * 4u) return util::Error{"no window icon"};
  return util::encode_png(rgba.data(), 16, 16);
}

util::Result<std::string> attach_url(App& app, std::string_view label) {
  auto host = app.host;
  if (!host) return util::Error{"the host is not running"};
  std::lock_guard<std::mutex> lock(host->mu);
  Origin* o = origin_of(*host, label);
  if (o == nullptr) return util::Error{"no window " + std::string(label)};
  // Tickets no one used would otherwise pile up.
  std::erase_if(o->tickets, [](const auto& t) { return !ticket_fresh(t.second); });
  const std::string ticket = random_token();
  o->tickets[ticket] = sys::system_time_ms();
  return "http://127.0.0.1:" + std::to_string(o->listener.port) + "/attach?t=" + ticket;
}

void publish_focus(App& app, std::string_view label, bool focused) {
  auto host = app.host;
  if (!host) return;
  std::lock_guard<std::mutex> lock(host->mu);
  Origin* o = origin_of(*host, label);
  if (o == nullptr) return;
  const std::string chunk = std::string("event: focus\ndata: ") + (focused ? "true" : "false") + "\n\n";
  for (auto& s : o->streams) {
    std::lock_guard<std::mutex> slock(s->mu);
    s->queued.push_back(chunk);
    s->cv.notify_all();
  }
}

}  // namespace framework::host
