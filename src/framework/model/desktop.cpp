// The model desktop's web server: the desktop page (opened with the per-run
// key), the control routes behind the per-run token, and the start-up line.
#include "framework/model/desktop.h"

#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <pwd.h>
#include <unistd.h>

#include "capture.h"
#include "framework/host.h"
#include "framework/listener.h"
#include "paste.h"
#include "sys/model/control.h"
#include "util/base64.h"
#include "util/fs.h"
#include "util/image.h"
#include "util/text.h"

namespace framework::model {

// The page itself (desktop_page.cpp).
extern const char* const DESKTOP_PAGE;

struct DesktopServer {
  Listener listener;
  std::string key;
  std::string token;
  // The key's address is good for one load: an address that another user
  // read (a command line, a file) or that stays in a browser's history is
  // then worth nothing. That load gives its browser the desktop's cookie
  // and sends it on to the page, at `prefix`, for as long as the program
  // runs (a reload, a second tab). Guarded by mu.
  bool key_used = false;
  // The cookie's value. Cookies do not separate ports, so a page of another
  // loopback server that this browser opens is sent it too: the cookie
  // alone opens nothing. The page needs it and the prefix, which only the
  // key's redirect tells; the key's address needs it and the key.
  std::string cookie;
  std::string prefix;
  // The requests between their routing and the last byte of their answer.
  // The server's stop drops an answer's body that it has not yet written,
  // so the desktop ends once they are out; later requests hear that the
  // program is ending.
  std::mutex mu;
  std::condition_variable cv;
  int answering = 0;
  bool stopping = false;
};

namespace {

using nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// How long the end of the program waits for answers under way.
constexpr auto ANSWERS_TIMEOUT = std::chrono::seconds(5);
// The largest body a control route reads. Control bodies are small JSON,
// but /control/copy carries the image a person picks on the desktop page,
// base64: room for a PNG of 12 MiB, a 4K screenshot.
constexpr std::size_t MAX_BODY = 16u << 20;

// The desktop's cookie: the browser that loaded the key's address keeps its
// way in with it.
constexpr const char* DESKTOP_COOKIE = "ostrel_desktop";

// The answer to a load of the desktop's address, or of its page, by a
// browser that did not load the address first.
constexpr const char* USED_KEY_PAGE = R"PAGE(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Ostrel: model desktop</title>
<style>body { font: 15px system-ui, sans-serif; background: #1d2230; color: #e8ebf2; max-width: 34em; margin: 4em auto; }</style>
</head><body><h1>This address has been used</h1>
<p>The model desktop opens only in the browser that first opened its address, so that no one who reads the
address later can open the desktop. There, reload the desktop or open its address in another tab.</p>
<p>To open the desktop in another browser, end the program (Ctrl+C where scripts/run runs) and start it
again: each start makes a new address.</p></body></html>
)PAGE";

// The path the desktop page suggests for a save dialog's answer, as a
// script's string: in the user's own home.
std::string save_suggestion() {
  std::string home;
  if (const char* env = std::getenv("HOME"); env && *env) {
    home = env;
  } else {
    struct passwd pw;
    struct passwd* found = nullptr;
    char buf[4096];
    if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &found) == 0 && found) home = found->pw_dir;
  }
  std::string text = json(util::path_to_utf8_lossy(std::filesystem::path(home) / "ostrel-export.txt"))
                         .dump(-1, ' ', false, json::error_handler_t::replace);
  // Never "</script>" inside the script.
  for (std::size_t at; (at = text.find('<')) != std::string::npos;) text.replace(at, 1, "\\u003c");
  return text;
}

// Whether the request this server thread is on was counted in `answering`.
thread_local bool COUNTED = false;

// A page that goes on to `path` of its own origin at once.
std::string on_to_page(const std::string& path) {
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Ostrel: model desktop</title>"
         "<meta http-equiv=\"refresh\" content=\"0; url=" + path + "\"></head><body>"
         "<script>location.replace(" + nlohmann::json(path).dump() + ");</script></body></html>\n";
}

bool has_desktop_cookie(const DesktopServer& server, const httplib::Request& req) {
  for (const std::string& value : host::cookie_values(req, DESKTOP_COOKIE)) {
    if (value == server.cookie) return true;
  }
  return false;
}

void answer(httplib::Response& res, int status, const json& body) {
  res.status = status;
  set_body(res, compact_json(body), "application/json");
}

void fail(httplib::Response& res, int status, const std::string& why) {
  answer(res, status, json{{"error", why}});
}

void answer_status(httplib::Response& res, const util::Status& st, int status = 409) {
  if (st) {
    answer(res, 200, json::object());
  } else {
    fail(res, status, st.error().text);
  }
}

std::optional<std::string> text_field(const json& body, const char* key) {
  if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return std::nullopt;
  return body[key].get<std::string>();
}

std::string hex(const std::string& bytes) {
  std::string out;
  char buf[3];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

std::string png_data_url(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& rgba) {
  auto png = util::encode_png(rgba.data(), width, height);
  if (!png) return "";
  return "data:image/png;base64," + util::base64_encode(*png);
}

json state_json(App& app) {
  json out;
  json windows = json::object();
  for (const WindowConfig& wc : app.config.windows) {
    auto w = control::window(wc.label);
    if (!w) continue;
    windows[wc.label] = json{{"visible", w->visible}, {"focused", w->focused}, {"x", w->position.x},
                             {"y", w->position.y},   {"width", w->size.width}, {"height", w->size.height},
                             {"scale", w->scale}};
  }
  out["windows"] = windows;
  json monitors = json::array();
  for (const Monitor& m : control::monitors()) {
    monitors.push_back(json{{"x", m.position.x}, {"y", m.position.y}, {"width", m.size.width},
                            {"height", m.size.height}, {"scale", m.scale_factor}});
  }
  out["monitors"] = monitors;
  if (auto t = control::tray()) {
    json menu = json::array();
    for (const MenuItem& m : t->menu) menu.push_back(json{{"id", m.id}, {"text", m.text}});
    out["tray"] = json{{"tooltip", t->tooltip},
                       {"menu", menu},
                       {"icon", png_data_url(t->icon_width, t->icon_height, t->icon_rgba)}};
  } else {
    out["tray"] = nullptr;
  }
  json hotkeys = json::array();
  for (const Shortcut& s : control::registered_shortcuts()) hotkeys.push_back(shortcut_text(s));
  out["hotkeys"] = hotkeys;

  namespace sysctl = sys::model::control;
  json clip = json::object();
  if (auto text = sysctl::clipboard_bytes(sys::CF_UNICODETEXT)) clip["text"] = capture::decode_unicode_text(*text);
  if (auto html = sysctl::clipboard_bytes(std::u16string_view(u"HTML Format"))) {
    clip["html"] = std::string(capture::extract_html(*html));
  }
  if (auto files = sysctl::clipboard_bytes(sys::CF_HDROP)) {
    clip["files"] = capture::parse_file_list(*files).value_or(std::vector<std::string>{});
  }
  if (auto png = sysctl::clipboard_bytes(std::u16string_view(u"PNG"))) clip["png_base64"] = util::base64_encode(*png);
  out["clipboard"] = clip;

  json keys = json::array();
  for (const auto& k : sysctl::sent_keys()) keys.push_back(sysctl::describe_key(k.input));
  out["keys"] = keys;

  const std::u16string name = util::utf8_to_utf16(app.config.product_name);
  json autostart;
  auto run = sysctl::registry_value(u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", name);
  autostart["run"] = run ? json(capture::decode_unicode_text(run->bytes)) : json(nullptr);
  auto approved = sysctl::registry_value(
      u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run", name);
  autostart["approved"] = approved ? json(hex(approved->bytes)) : json(nullptr);
  out["autostart"] = autostart;

  const sys::Window fg = sys::get_foreground_window();
  bool own = false;
  std::string exe = fg ? exe_of_window(fg, own) : "";
  char16_t title[512] = {};
  const int n = fg ? sys::get_window_text(fg, title, 512) : 0;
  out["foreground"] = json{{"exe", exe},
                           {"title", util::utf16_to_utf8(std::u16string(title, std::size_t(n > 0 ? n : 0)))},
                           {"own", own}};
  return out;
}

util::Status copy_route(const json& body) {
  const auto exe = text_field(body, "exe");
  const auto title = text_field(body, "title");
  if (!exe || !title) return util::Error{"exe and title are needed"};
  sys::model::control::Copy c;
  if (body.contains("text")) {
    if (!body["text"].is_string()) return util::Error{"text must be a string"};
    c.text = util::utf8_to_utf16(body["text"].get<std::string>());
  }
  if (body.contains("html")) {
    if (!body["html"].is_string()) return util::Error{"html must be a string"};
    c.html = sys::model::control::html_format_block(body["html"].get<std::string>());
  }
  if (body.contains("png_base64")) {
    if (!body["png_base64"].is_string()) return util::Error{"png_base64 must be a string"};
    auto png = util::base64_decode(body["png_base64"].get<std::string>());
    if (!png) return util::Error{"png_base64: " + png.error().text};
    auto image = util::decode_image(*png);
    if (!image) return util::Error{"png_base64: " + image.error().text};
    c.png = *png;
    c.dib = paste::dibv5_block(*image);
  }
  if (body.contains("files")) {
    if (!body["files"].is_array()) return util::Error{"files must be a list of paths"};
    std::vector<std::u16string> files;
    for (const auto& f : body["files"]) {
      if (!f.is_string()) return util::Error{"files must be a list of paths"};
      files.push_back(util::utf8_to_utf16(f.get<std::string>()));
    }
    c.files = std::move(files);
  }
  if (!c.text && !c.html && !c.png && !c.files) return util::Error{"nothing to copy"};
  control::focus_other(*exe, *title);
  sys::model::control::copy(c);
  return util::ok_status();
}

// Answers `status` before the request's body is read, which ends the
// connection (see set_body_and_close).
void refuse(httplib::Response& res, int status, const std::string& why) {
  res.status = status;
  set_body_and_close(res, compact_json(json{{"error", why}}), "application/json");
}

// Why the body of `req` is not to be read (empty: it is). Only the POST
// control routes read one, and only of a length given up front and within
// MAX_BODY. The library's own payload limit would not do: it holds for a
// Content-Length only (not for a chunked body, nor for one that runs until
// the connection ends) and reads an oversized body through before it
// answers, while a client drips it.
std::pair<int, std::string> body_refusal(const httplib::Request& req, const std::set<std::string>& post_routes) {
  if (req.method == "GET" || req.method == "HEAD") return {0, ""};
  if (req.method != "POST" || !post_routes.count(req.path)) return {404, "no such route"};
  if (req.has_header("Transfer-Encoding") || req.get_header_value_count("Content-Length") != 1) {
    return {411, "a body needs its Content-Length"};
  }
  const std::string length = req.get_header_value("Content-Length");
  if (length.empty() || length.size() > 12 || length.find_first_not_of("0123456789") != std::string::npos) {
    return {400, "the Content-Length is not a number"};
  }
  if (std::stoull(length) > MAX_BODY) return {413, "the body is too large"};
  return {0, ""};
}

void install_routes(App& app, DesktopServer& ds) {
  httplib::Server& svr = *ds.listener.server;
  const std::string token = ds.token;
  DesktopServer* server = &ds;
  // Filled in below, before the listener starts; read only after.
  auto post_routes = std::make_shared<std::set<std::string>>();
  svr.set_pre_routing_handler([token, server, post_routes](const httplib::Request& req, httplib::Response& res) {
    using R = httplib::Server::HandlerResponse;
    // As on the windows' origins: a page of a name that was rebound to
    // 127.0.0.1 is not this origin, whatever it sends.
    const std::string host = "127.0.0.1:" + std::to_string(server->listener.port);
    if (req.get_header_value_count("Host") != 1 || req.get_header_value("Host") != host) {
      // Before its body is read: the connection ends with the answer.
      refuse(res, 403, "wrong host");
      return R::Handled;
    }
    {
      std::lock_guard<std::mutex> lock(server->mu);
      if (server->stopping) {
        // A body given whole, not by a provider: it goes out even as the
        // server stops.
        res.status = 503;
        res.set_header("Connection", "close");
        res.set_content(compact_json(json{{"error", "the program is ending"}}), "application/json");
        return R::Handled;
      }
      ++server->answering;
    }
    COUNTED = true;
    if (req.path.rfind("/control/", 0) == 0 &&
        req.get_header_value("Authorization") != "Bearer " + token) {
      refuse(res, 401, "unauthorized");
      return R::Handled;
    }
    if (const auto [status, why] = body_refusal(req, *post_routes); status != 0) {
      refuse(res, status, why);
      return R::Handled;
    }
    return R::Unhandled;
  });
  // Called once the answer has been written (or its writing failed).
  svr.set_logger([server](const httplib::Request&, const httplib::Response&) {
    if (!std::exchange(COUNTED, false)) return;
    std::lock_guard<std::mutex> lock(server->mu);
    --server->answering;
    server->cv.notify_all();
  });
  auto refused = [](httplib::Response& res) {
    res.status = 403;
    res.set_header("Cache-Control", "no-store");
    set_body(res, USED_KEY_PAGE, "text/html; charset=utf-8");
  };
  svr.Get("/", [server, refused](const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("key") != server->key) {
      fail(res, 403, "wrong key");
      return;
    }
    bool first = false;
    {
      std::lock_guard<std::mutex> lock(server->mu);
      first = !std::exchange(server->key_used, true);
    }
    if (!first && !has_desktop_cookie(*server, req)) return refused(res);
    if (first) {
      res.set_header("Set-Cookie", std::string(DESKTOP_COOKIE) + "=" + server->cookie +
                                       "; Path=/; HttpOnly; SameSite=Strict");
    }
    // On to the page, so that the address the browser keeps (and reloads)
    // holds no key. Not by a 303: a browser that came from another site (the
    // file scripts/run gives Chromium) would not send a SameSite=Strict
    // cookie after it, whereas a step taken by this origin's own page is
    // same-site.
    res.set_header("Cache-Control", "no-store");
    res.set_header("Referrer-Policy", "no-referrer");
    set_body(res, on_to_page(server->prefix + "/"), "text/html; charset=utf-8");
  });
  svr.Get(ds.prefix + "/", [server, token, refused](const httplib::Request& req, httplib::Response& res) {
    if (!has_desktop_cookie(*server, req)) return refused(res);
    std::string page = DESKTOP_PAGE;
    const std::string mark = "__CONTROL_TOKEN__";
    page.replace(page.find(mark), mark.size(), token);
    const std::string suggestion = "__SAVE_SUGGESTION__";
    page.replace(page.find(suggestion), suggestion.size(), save_suggestion());
    res.set_header("Cache-Control", "no-store");
    res.set_header("Referrer-Policy", "no-referrer");
    set_body(res, page, "text/html; charset=utf-8");
  });
  App* a = &app;
  svr.Get("/favicon.ico", [a](const httplib::Request&, httplib::Response& res) {
    auto icon = host::icon_png(*a);
    if (!icon) return fail(res, 404, icon.error().text);
    res.status = 200;
    set_body(res, std::move(*icon), "image/png");
  });
  auto post = [&svr, post_routes](const char* path, std::function<void(const json&, httplib::Response&)> handler) {
    post_routes->insert(path);
    svr.Post(path, [handler](const httplib::Request& req, httplib::Response& res) {
      // Within the invocations' bounds: 16 MiB of "[" took gigabytes.
      host::BoundedJson body = req.body.empty() ? host::BoundedJson{{}, json::object()}
                                                : host::parse_bounded_json(req.body);
      if (body.fault == host::BoundedJson::Fault::Unbounded) {
        fail(res, 400, "the body is nested too deep or holds too many values");
        return;
      }
      if (body.fault != host::BoundedJson::Fault::None) {
        fail(res, 400, "the body is not JSON");
        return;
      }
      handler(body.value, res);
    });
  };
  post("/control/copy", [](const json& body, httplib::Response& res) { answer_status(res, copy_route(body), 400); });
  post("/control/foreground", [](const json& body, httplib::Response& res) {
    const auto exe = text_field(body, "exe");
    const auto title = text_field(body, "title");
    if (!exe || !title) return fail(res, 400, "exe and title are needed");
    const auto window_class = text_field(body, "class");
    control::focus_other(*exe, *title, window_class ? *window_class : "");
    answer(res, 200, json::object());
  });
  post("/control/foreground-lock", [](const json& body, httplib::Response& res) {
    // Windows' foreground lock, as this program meets it while a page's
    // window (the browser's, another process) is in front.
    if (!body.is_object() || !body.contains("refuse") || !body["refuse"].is_boolean()) {
      return fail(res, 400, "refuse must be true or false");
    }
    sys::model::control::refuse_foreground_switch(body["refuse"].get<bool>());
    answer(res, 200, json::object());
  });
  post("/control/foreground-right", [](const json& body, httplib::Response& res) {
    // Windows' foreground right: the program brings a window to the front
    // only while the user's last input went to it, so a window it shows
    // again after a click in a page's window (the browser's) comes back
    // without the focus.
    if (!body.is_object() || !body.contains("enforce") || !body["enforce"].is_boolean()) {
      return fail(res, 400, "enforce must be true or false");
    }
    sys::model::control::enforce_foreground_right(body["enforce"].get<bool>());
    answer(res, 200, json::object());
  });
  post("/control/hotkey", [](const json& body, httplib::Response& res) {
    const auto text = text_field(body, "combo");
    const auto combo = text ? control::parse_combo(*text) : std::nullopt;
    if (!combo) return fail(res, 400, "combo is not a key combination");
    answer(res, 200, json{{"handled", control::press_hotkey(*combo)}});
  });
  post("/control/reserve", [](const json& body, httplib::Response& res) {
    const auto text = text_field(body, "combo");
    const auto combo = text ? control::parse_combo(*text) : std::nullopt;
    if (!combo) return fail(res, 400, "combo is not a key combination");
    control::reserve_shortcut(*combo);
    answer(res, 200, json::object());
  });
  post("/control/tray", [](const json& body, httplib::Response& res) {
    if (auto item = text_field(body, "menu")) return answer_status(res, control::tray_choose(*item), 404);
    const auto click = text_field(body, "click");
    if (click == "left") return answer_status(res, control::tray_click(control::TrayClick::Left));
    if (click == "right") return answer_status(res, control::tray_click(control::TrayClick::Right));
    if (click == "double") return answer_status(res, control::tray_click(control::TrayClick::Double));
    fail(res, 400, "click must be left, right or double, or menu an item id");
  });
  post("/control/focus", [](const json& body, httplib::Response& res) {
    if (!body.is_object() || !body.contains("label")) return fail(res, 400, "label is needed");
    if (body["label"].is_null()) {
      control::focus_other("explorer.exe", "");
      return answer(res, 200, json::object());
    }
    if (!body["label"].is_string()) return fail(res, 400, "label must be a string or null");
    answer_status(res, control::focus_window(body["label"].get<std::string>()));
  });
  post("/control/close", [](const json& body, httplib::Response& res) {
    const auto label = text_field(body, "label");
    if (!label) return fail(res, 400, "label is needed");
    answer_status(res, control::click_close(*label));
  });
  post("/control/dialog", [](const json& body, httplib::Response& res) {
    if (!body.is_object() || !body.contains("save") || !body["save"].is_array()) {
      return fail(res, 400, "save must be a list of answers");
    }
    std::vector<control::DialogAnswer> answers;
    for (const auto& a : body["save"]) {
      control::DialogAnswer answer;
      if (a.is_string()) {
        answer.path = a.get<std::string>();
      } else if (a.is_object() && a.contains("error") && a["error"].is_string()) {
        answer.error = a["error"].get<std::string>();
      } else if (!a.is_null()) {
        return fail(res, 400, "an answer is a path, null or {\"error\": text}");
      }
      answers.push_back(std::move(answer));
    }
    control::script_save_dialog(std::move(answers));
    answer(res, 200, json::object());
  });
  post("/control/monitors", [](const json& body, httplib::Response& res) {
    if (!body.is_array() || body.empty()) return fail(res, 400, "a list of monitors is needed");
    std::vector<Monitor> monitors;
    int n = 0;
    for (const auto& m : body) {
      const bool ok = m.is_object() && m.contains("x") && m["x"].is_number_integer() && m.contains("y") &&
                      m["y"].is_number_integer() && m.contains("width") && m["width"].is_number_unsigned() &&
                      m.contains("height") && m["height"].is_number_unsigned() && m.contains("scale") &&
                      m["scale"].is_number() && m["scale"].get<double>() > 0 && m["width"].get<std::uint32_t>() > 0 &&
                      m["height"].get<std::uint32_t>() > 0;
      if (!ok) return fail(res, 400, "a monitor is {x, y, width, height, scale}");
      Monitor mon;
      mon.name = "\\\\.\\DISPLAY" + std::to_string(++n);
      mon.position = PhysicalPosition{m["x"].get<std::int32_t>(), m["y"].get<std::int32_t>()};
      mon.size = PhysicalSize{m["width"].get<std::uint32_t>(), m["height"].get<std::uint32_t>()};
      mon.work_position = mon.position;
      mon.work_size = mon.size;
      mon.scale_factor = m["scale"].get<double>();
      monitors.push_back(mon);
    }
    control::set_monitors(std::move(monitors));
    answer(res, 200, json::object());
  });
  post("/control/cursor", [](const json& body, httplib::Response& res) {
    if (!body.is_object() || !body.contains("x") || !body["x"].is_number() || !body.contains("y") ||
        !body["y"].is_number()) {
      return fail(res, 400, "x and y are needed");
    }
    control::set_cursor(body["x"].get<double>(), body["y"].get<double>());
    answer(res, 200, json::object());
  });
  post("/control/attach", [a](const json& body, httplib::Response& res) {
    const auto label = text_field(body, "label");
    if (!label) return fail(res, 400, "label is needed");
    auto url = host::attach_url(*a, *label);
    if (!url) return fail(res, 404, url.error().text);
    answer(res, 200, json{{"url", *url}});
  });
  svr.Get("/control/state", [a](const httplib::Request&, httplib::Response& res) {
    answer(res, 200, state_json(*a));
  });
}

}  // namespace

void start_desktop(App& app) {
  auto ds = std::make_shared<DesktopServer>();
  ds->key = host::random_token();
  ds->token = host::random_token();
  ds->cookie = host::random_token();
  ds->prefix = "/" + host::random_token();
  ds->listener.threads = 8;
  ds->listener.max_body = MAX_BODY;
  ds->listener.cookie = DESKTOP_COOKIE;
  install_routes(app, *ds);
  start_listening(ds->listener);
  std::function<void(const std::string&)> sink;
  {
    Desktop& d = desktop();
    std::lock_guard<std::mutex> lock(d.mu);
    d.server = ds;
    sink = d.startup_sink;
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(ds->listener.port);
  // The desktop page shows the windows' pages in frames of its own.
  host::allow_framing_by(app, base);
  ordered_json line;
  line["desktop"] = base + "/?key=" + ds->key;
  line["control"] = base;
  line["token"] = ds->token;
  ordered_json windows = ordered_json::object();
  for (const WindowConfig& wc : app.config.windows) {
    auto url = host::attach_url(app, wc.label);
    windows[wc.label] = url ? *url : "";
  }
  line["windows"] = windows;
  auto dir = app_data_dir(handle_of(app));
  line["data_dir"] = dir ? util::path_to_utf8(*dir) : "";
  const std::string text = compact_json(line);
  if (sink) {
    sink(text);
  } else {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
}

void stop_desktop(App&) {
  std::shared_ptr<DesktopServer> ds;
  {
    Desktop& d = desktop();
    std::lock_guard<std::mutex> lock(d.mu);
    ds.swap(d.server);
  }
  if (!ds) return;
  {
    std::unique_lock<std::mutex> lock(ds->mu);
    ds->stopping = true;
    ds->cv.wait_for(lock, ANSWERS_TIMEOUT, [&] { return ds->answering == 0; });
  }
  stop_listening(ds->listener);
}

}  // namespace framework::model
