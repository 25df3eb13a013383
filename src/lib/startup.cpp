// The top of the desktop program: assembling the application and setup.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "capture.h"
#include "db.h"
#include "lib/shell.h"
#include "logging/logging.h"
#include "util/fs.h"
#include "writer.h"

namespace lib {

namespace {

// How old an image file that no row names must be before start-up removes it.
constexpr auto ORPHAN_FILE_MARGIN = std::chrono::minutes(1);

// Makes the data folder and its user's alone, unless another user made it,
// planted something in it or can swap it (util::check_data_folder): then
// says so on standard error and true, before anything is made in it or
// beside it (the single-instance guard's file, the log). Its failure to be
// made is left to the opens that follow, as before.
bool data_folder_refused(const framework::Config& config) {
  auto dir = framework::app_data_dir(config);
  if (!dir) return false;  // the framework's run fails with it
  util::Status ready = util::check_data_folder(*dir);
  if (ready) {
    std::error_code ignored;
    std::filesystem::create_directories(*dir, ignored);
    // An earlier version made it readable by every user, and what it holds
    // (the store's WAL among it) keeps the modes it was made with.
    ready = util::make_folder_private(*dir);
  }
  if (ready) return false;
  std::fprintf(stderr, "error while running ostrel: the data folder is refused: %s\n", ready.error().text.c_str());
  std::fflush(stderr);
  return true;
}

}  // namespace

void setup_logging(framework::AppHandle app) {
  auto dir = framework::app_data_dir(app);
  if (!dir) return;
  logging::setup_logging(*dir);
}

util::Status setup_app(framework::AppHandle app) {
  setup_logging(app);

  // The data folder was made and checked before the program began (run).
  auto dir = framework::app_data_dir(app);
  if (!dir) return std::move(dir).error();

  if (auto opened = db::open_checked(*dir)) {
    logging::log(logging::LogLevel::Info, logging::LOG_SHELL,
                 std::string(LOG_DB_READY) + util::path_to_utf8(*dir));
    reload_filters(opened->conn);
    // Image files that no row names: a clip ended between its files and its
    // row (the program was killed). Before the capture starts nothing of
    // this run writes there; the margin spares the files of an earlier run
    // that is still ending as this one starts. A clips table that this open
    // has only just made names nothing, though the files may well be the
    // user's (the clips kept under another name), so then nothing goes.
    if (opened->clips_existed) {
      writer::remove_orphan_images(opened->conn, *dir,
                                   std::filesystem::file_time_type::clock::now() - ORPHAN_FILE_MARGIN);
    }
  } else {
    // The capture then runs with its initial filters, and the writer keeps
    // trying to open the store on its own.
    logging::log(logging::LogLevel::Error, logging::LOG_SHELL, LOG_DB_FAILED);
  }

  // The pages' windows may belong to a browser's process rather than ours;
  // copies made in them are the program's own all the same.
  capture::SHOWS_OWN_PAGES.store(&framework::shows_own_pages);
  // Clips that wait for the store show in the tray's tooltip.
  follow_waiting_clips(app);
  writer::start(capture::start(), *dir);

  if (auto hotkeys = register_hotkeys(app); !hotkeys) {
    logging::log(logging::LogLevel::Warn, logging::LOG_SHELL,
                 std::string(LOG_HOTKEYS_FAILED) + hotkeys.error().text);
  }

  if (auto tray = create_tray(app); !tray) return tray;
  (void)rebuild_tray(app);

  logging::log(logging::LogLevel::Info, logging::LOG_SHELL, LOG_STARTED);
  return util::ok_status();
}

int run(const framework::Config& config, framework::InvokeHandler invoke) {
  if (data_folder_refused(config)) return 101;
  framework::Builder builder;
  builder.on_second_instance = on_second_instance;
  builder.autostart = true;
  builder.global_shortcuts = true;
  builder.dialogs = true;
  builder.invoke_handler = std::move(invoke);
  builder.setup = setup_app;
  builder.on_window_event = on_window_event;
  builder.on_foreground = on_foreground;
  // The clips copied before the end get the writer's last attempt, however
  // the program ends: after the loop for the tray's quit, inside the
  // session's end when the system ends it (it may end the process as soon
  // as that returns; the bound keeps it well within the time Windows gives).
  bool ended = false;
  auto end = [&ended] {
    if (std::exchange(ended, true)) return;
    stop_following_waiting_clips();
    writer::stop(writer::QUIT_WAIT);
  };
  builder.on_session_end = [&end](framework::AppHandle) { end(); };
  auto code = framework::run(std::move(builder), config);
  end();
  if (!code) {
    std::fprintf(stderr, "error while running ostrel: %s\n", code.error().text.c_str());
    std::fflush(stderr);
    return 101;
  }
  return *code;
}

}  // namespace lib
