/*
 * Builds and drives the command suites' model desktop. The constructor first resets the global
 * model, paste and capture state left by earlier tests. It then opens the store in a fresh data
 * directory and starts the application with dispatch_invoke as its handler. invoke and invoke_raw
 * build an Invocation and hand it to dispatch_invoke on the event loop, recording the responder's
 * call. add_text and add_image insert rows through the test's own connection and then overwrite
 * created_at.
 */
#include "commands_fixture.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "capture.h"
#include "commands/dispatch.h"
#include "config.h"
#include "framework/model/control.h"
#include "lib/shell.h"
#include "paste.h"
#include "sys/model/control.h"
#include "util/fs.h"

namespace cmdtest {

// The text is wrapped as a JSON string value and compactly serialised, which yields the quoted,
// escaped literal a rejection carries.
std::string json_string(std::string_view text) {
  return db::compact_json(nlohmann::ordered_json(std::string(text)));
}

Desktop::Desktop(DesktopOptions options) {
  sys::model::control::reset();
  framework::model::control::reset();
  paste::PREV_FOREGROUND = 0;
  capture::IGNORE_NEXT = false;
  // An empty appdata_name uses the temporary root itself as the application-data folder.
  appdata = options.appdata_name.empty() ? root.path() : root.path() / options.appdata_name;
  data_dir = appdata / "com.ostrel.app";
  // The store is opened, creating its file, before the application starts. On failure the error is
  // recorded and conn stays empty.
  if (options.create_data_dir) {
    std::filesystem::create_directories(data_dir);
    auto c = db::open(data_dir);
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().text);
    if (c.ok()) conn = std::move(c).value();
  }
  framework::Builder builder;
  builder.global_shortcuts = true;
  builder.autostart = true;
  builder.invoke_handler = commands::dispatch_invoke;
  // Setup fails if the tray cannot be created; the rebuild's result is ignored.
  builder.setup = [](framework::AppHandle app) -> util::Status {
    if (auto tray = lib::create_tray(app); !tray) return tray;
    (void)lib::rebuild_tray(app);
    return util::ok_status();
  };
  auto started = framework::model::start_app(std::move(builder), app::config(), {appdata});
  EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().text);
  // handle is set only after a successful start, and the destructor stops only a started
  // application.
  if (started.ok()) {
    running = std::move(started).value();
    handle = running->app;
  }
}

Desktop::~Desktop() {
  if (running) framework::model::stop_app(*running);
}

void Desktop::loop(const std::function<void()>& task) {
  // The ASSERTs end only this function, not the calling test.
  ASSERT_TRUE(running);
  ASSERT_TRUE(framework::model::on_loop(handle, task));
}

namespace {

Reply send(Desktop& d, framework::Invocation invocation) {
  Reply reply;
  int calls = 0;
  // The responder may run more than once, so each call is counted, and the last one's ok flag and
  // JSON are kept.
  invocation.respond = [&](bool ok, std::string json) {
    ++calls;
    reply.ok = ok;
    reply.json = std::move(json);
  };
  // The lambda may capture the locals by reference because loop waits for the task to finish.
  d.loop([&] { reply.handled = commands::dispatch_invoke(invocation); });
  EXPECT_LE(calls, 1) << invocation.name << " answered twice";
  reply.answered = calls == 1;
  return reply;
}

}  // namespace

Reply Desktop::invoke(std::string_view name, std::string_view args_json, std::string_view label) {
  framework::Invocation invocation;
  invocation.name = std::string(name);
  // nlohmann's parse throws on text that is not JSON, so args_json must be valid.
  invocation.args = nlohmann::json::parse(args_json);
  invocation.window = framework::Window{handle, std::string(label)};
  return send(*this, std::move(invocation));
}

Reply Desktop::invoke_raw(std::string_view name, std::string bytes) {
  framework::Invocation invocation;
  invocation.name = std::string(name);
  // Null args with raw bytes is how a body without named arguments reaches the dispatcher.
  invocation.args = nullptr;
  invocation.raw = std::move(bytes);
  invocation.window = framework::Window{handle, "main"};
  return send(*this, std::move(invocation));
}

void Desktop::exec(const std::string& sql) {
  char* err = nullptr;
  // err stays null on success, and sqlite3_free accepts null.
  int rc = sqlite3_exec(conn.get(), sql.c_str(), nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "") << " in " << sql;
  sqlite3_free(err);
}

namespace {

std::int64_t stamp(Desktop& d, util::Result<std::int64_t> id, std::int64_t created_at) {
  EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error().text);
  // A failed insert returns -1 and skips the UPDATE.
  if (!id.ok()) return -1;
  d.exec("UPDATE clips SET created_at = " + std::to_string(created_at) +
         " WHERE id = " + std::to_string(*id));
  return *id;
}

}  // namespace

std::int64_t Desktop::add_text(const std::string& text, std::int64_t created_at,
                               const std::string& app) {
  return stamp(*this,
               db::insert_clip(conn, "text", text, std::nullopt, std::nullopt, std::nullopt,
                               std::nullopt, app, "title"),
               created_at);
}

// Only the paths are stored in the row; no image file is written here.
std::int64_t Desktop::add_image(const std::string& name, std::int64_t created_at) {
  auto images = data_dir / "images";
  auto full = util::path_to_utf8(images / (name + ".png"));
  auto thumb = util::path_to_utf8(images / (name + "_thumb.png"));
  return stamp(*this,
               db::insert_clip(conn, "image", "[图片 2x2]", std::nullopt, full, thumb, std::nullopt,
                               "paint.exe", "untitled"),
               created_at);
}

}  // namespace cmdtest
