#include "commands/commands.h"

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "lib/shell.h"
#include "paste.h"
#include "util/fs.h"
#include "util/text.h"
#include "writer.h"

namespace commands {
namespace {

namespace fs = std::filesystem;

// The frame of every store command: resolve the data directory, open the
// store, do the work with that one connection (and what the open found of
// the clips table, db::open_checked). The connection is dropped (closed)
// when this returns, after the work and its side effects, on every path.
template <typename Work>
auto with_checked_store(framework::AppHandle app, Work&& work)
    -> decltype(work(std::declval<const db::Opened&>(), std::declval<const fs::path&>())) {
  auto dir = framework::app_data_dir(app);
  if (!dir) return std::move(dir).error();
  auto opened = db::open_checked(*dir);
  if (!opened) return std::move(opened).error();
  return work(*opened, *dir);
}

template <typename Work>
auto with_store(framework::AppHandle app, Work&& work)
    -> decltype(work(std::declval<const db::Connection&>(), std::declval<const fs::path&>())) {
  return with_checked_store(app, [&](const db::Opened& opened, const fs::path& dir) {
    return work(opened.conn, dir);
  });
}

util::Status status_of(util::Error error) { return util::Status(std::move(error)); }

// The page's export path must name a file on its own: a relative path would
// land in whatever folder the program runs in, and a NUL character would cut
// the name short in the system call, writing a file other than the one
// named.
bool usable_export_path(std::string_view text) {
  if (text.empty() || text.find('\0') != std::string_view::npos || !util::is_valid_utf8(text)) {
    return false;
  }
  return util::path_from_utf8(text).is_absolute();
}

paste::PasteMode paste_mode(std::string_view mode) {
  if (mode == "text") return paste::PasteMode::PlainText;
  if (mode == "image") return paste::PasteMode::Image;
  return paste::PasteMode::Original;
}

std::string_view hotkey_fallback(std::string_view key) {
  return key == "evoke_hotkey" ? "Ctrl+Backquote" : "Ctrl+Q";
}

}  // namespace

// ---- Clips ----

util::Result<std::vector<db::ClipDto>> get_clips(framework::AppHandle app,
                                                 std::optional<std::uint32_t> limit) {
  return with_store(app, [&](const db::Connection& conn, const fs::path&) {
    return db::fetch_clips(conn, limit.value_or(DEFAULT_CLIP_LIMIT));
  });
}

util::Result<std::int64_t> get_clip_count(framework::AppHandle app) {
  return with_store(
      app, [](const db::Connection& conn, const fs::path&) { return db::count_clips(conn); });
}

util::Result<std::optional<db::ClipDetail>> get_clip_detail(framework::AppHandle app,
                                                            std::int64_t id) {
  return with_store(app, [&](const db::Connection& conn, const fs::path&) {
    return db::fetch_clip_detail(conn, id);
  });
}

util::Result<bool> paste_clip(framework::AppHandle app, std::int64_t id, std::string_view mode) {
  return with_store(app,
                    [&](const db::Connection& conn, const fs::path& dir) -> util::Result<bool> {
                      auto detail = db::fetch_clip_detail(conn, id);
                      if (!detail) return std::move(detail).error();
                      if (!*detail) return util::Error{std::string(ERR_NO_SUCH_CLIP)};
                      return lib::paste_into(app, **detail, paste_mode(mode),
                                             paste::PREV_FOREGROUND.load(), dir / "temp");
                    });
}

util::Result<std::string> copy_selected(framework::AppHandle app,
                                        const std::vector<std::int64_t>& ids) {
  return with_store(app,
                    [&](const db::Connection& conn, const fs::path&) -> util::Result<std::string> {
                      auto texts = db::get_texts_for_ids(conn, ids);
                      if (!texts) return std::move(texts).error();
                      std::string joined;
                      for (std::size_t i = 0; i < texts->size(); ++i) {
                        if (i > 0) joined += '\n';
                        joined += (*texts)[i];
                      }
                      if (auto written = paste::write_text_clipboard(joined); !written) {
                        return std::move(written).error();
                      }
                      return joined;
                    });
}

util::Result<std::uint64_t> toggle_pin(framework::AppHandle app, std::int64_t id, bool pinned) {
  return with_store(app, [&](const db::Connection& conn, const fs::path&) {
    return db::set_pinned(conn, id, pinned);
  });
}

util::Result<std::uint64_t> delete_clip(framework::AppHandle app, std::int64_t id) {
  return with_store(
      app, [&](const db::Connection& conn, const fs::path&) { return db::delete_clip(conn, id); });
}

util::Result<std::uint64_t> clear_history(framework::AppHandle app) {
  return with_checked_store(
      app, [](const db::Opened& opened, const fs::path& dir) -> util::Result<std::uint64_t> {
        // Through the writer: the clips it still holds were copied before
        // the clear too.
        auto deleted = writer::clear_with([&] { return db::clear_clips(opened.conn); });
        if (!deleted) return std::move(deleted).error();
        // Whatever their age: the writer's own window between a clip's
        // files and its row is guarded by what it has in hand, and a clip it
        // stored after the clear names its files. A clips table made by this
        // open named none of them, so it cannot tell which are unnamed.
        if (opened.clips_existed) writer::remove_orphan_images(opened.conn, dir, std::nullopt);
        return *deleted;
      });
}

util::Result<std::uint64_t> export_texts(framework::AppHandle app, std::string_view path) {
  if (!usable_export_path(path)) return util::Error{std::string(ERR_BAD_EXPORT_PATH)};
  return with_store(app, [&](const db::Connection& conn, const fs::path&) {
    // The handler runs on the event loop: a FIFO that no one reads, or a
    // pipe that is not read, must not stop the windows, tray and hotkeys.
    return db::export_all_texts(conn, util::path_from_utf8(path), EXPORT_DEVICE_WAIT);
  });
}

// ---- Groups ----

util::Result<std::vector<db::Group>> list_groups(framework::AppHandle app) {
  return with_store(
      app, [](const db::Connection& conn, const fs::path&) { return db::list_groups(conn); });
}

util::Result<db::GroupMap> get_group_map(framework::AppHandle app) {
  return with_store(
      app, [](const db::Connection& conn, const fs::path&) { return db::get_group_map(conn); });
}

util::Result<std::optional<std::int64_t>> create_group(framework::AppHandle app,
                                                       std::string_view name) {
  return with_store(app, [&](const db::Connection& conn, const fs::path&) {
    return db::create_group(conn, util::trim_white_space(name));
  });
}

util::Result<bool> rename_group(framework::AppHandle app, std::int64_t id, std::string_view name) {
  return with_store(app, [&](const db::Connection& conn, const fs::path&) {
    return db::rename_group(conn, id, util::trim_white_space(name));
  });
}

util::Result<std::uint64_t> delete_group(framework::AppHandle app, std::int64_t id) {
  return with_store(
      app, [&](const db::Connection& conn, const fs::path&) { return db::delete_group(conn, id); });
}

util::Status set_clip_groups(framework::AppHandle app, std::int64_t clip_id,
                             const std::vector<std::int64_t>& group_ids) {
  return with_store(app, [&](const db::Connection& conn, const fs::path&) {
    return db::set_clip_groups(conn, clip_id, group_ids);
  });
}

// ---- Settings, language and hotkeys ----

util::Result<SettingsMap> get_settings(framework::AppHandle app) {
  return with_store(
      app, [](const db::Connection& conn, const fs::path&) { return db::list_settings(conn); });
}

std::optional<std::string> get_setting(framework::AppHandle app, std::string_view key) {
  auto value = with_store(
      app,
      [&](const db::Connection& conn, const fs::path&) -> util::Result<std::optional<std::string>> {
        return db::get_setting_str(conn, key);
      });
  if (!value) return std::nullopt;
  return std::move(value).value();
}

util::Status set_setting(framework::AppHandle app, std::string_view key, std::string_view value) {
  return with_store(app, [&](const db::Connection& conn, const fs::path&) -> util::Status {
    if (auto stored = db::set_setting(conn, key, value); !stored) {
      return status_of(std::move(stored).error());
    }
    if (key == "lang") {
      (void)lib::rebuild_tray(app);
    } else if (key == "quick_mod") {
      // The digit hotkeys that could not be registered are the user's to
      // know about, as with set_quick_paste; the value stays stored.
      return lib::register_hotkeys(app);
    } else if (key == "skip_files" || key == "skip_images" || key == "excluded_apps") {
      lib::reload_filters(conn);
    }
    return util::ok_status();
  });
}

util::Status set_lang(framework::AppHandle app, std::string_view lang) {
  return set_setting(app, "lang", lang);
}

util::Status set_quick_paste(framework::AppHandle app, bool enabled) {
  return with_store(app, [&](const db::Connection& conn, const fs::path&) -> util::Status {
    if (auto stored = db::set_setting(conn, "quick_paste", enabled ? "true" : "false"); !stored) {
      return status_of(std::move(stored).error());
    }
    return lib::register_hotkeys(app);
  });
}

util::Status set_hotkey(framework::AppHandle app, std::string_view key, std::string_view hotkey) {
  if (key != "evoke_hotkey" && key != "quick_list_hotkey") {
    return util::Error{std::string(ERR_UNKNOWN_HOTKEY_KEY)};
  }
  if (!lib::parse_hotkey(hotkey)) return util::Error{std::string(ERR_BAD_HOTKEY)};
  return with_store(app, [&](const db::Connection& conn, const fs::path&) -> util::Status {
    std::string previous =
        db::get_setting_str(conn, key).value_or(std::string(hotkey_fallback(key)));
    if (auto stored = db::set_setting(conn, key, hotkey); !stored) {
      return status_of(std::move(stored).error());
    }
    auto registered = lib::register_hotkeys(app);
    if (registered) return registered;
    (void)db::set_setting(conn, key, previous);
    (void)lib::register_hotkeys(app);
    return util::Error{std::string(ERR_HOTKEY_TAKEN_PREFIX) + registered.error().text};
  });
}

// ---- System ----

util::Result<bool> get_autostart(framework::AppHandle app) {
  return framework::autostart_is_enabled(app);
}

util::Status set_autostart(framework::AppHandle app, bool enabled) {
  return enabled ? framework::autostart_enable(app) : framework::autostart_disable(app);
}

util::Result<db::Stats> get_stats(framework::AppHandle app) {
  return with_store(app, [](const db::Connection& conn, const fs::path& dir) {
    return db::get_stats(conn, dir);
  });
}

util::Result<std::string> get_data_dir(framework::AppHandle app) {
  auto dir = framework::app_data_dir(app);
  if (!dir) return std::move(dir).error();
  return util::path_to_utf8_lossy(*dir);
}

}  // namespace commands
