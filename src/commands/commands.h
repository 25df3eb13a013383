// The page commands: one handler per command the pages invoke by name
// (dispatch_invoke, dispatch.h, extracts the arguments and writes the answers).
//
// Every handler takes the application handle first, runs on the event-loop
// thread to completion and keeps nothing between calls. A handler that
// touches the store resolves the data directory (framework::app_data_dir,
// never created here), opens its own connection, and closes it on every
// path before it returns, after its side effects. Errors are the underlying
// error passed through unchanged (the framework's, SQLite's, the paste
// routine's, the hotkey registration's, the launch-at-login service's) or
// one of the fixed texts below.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db.h"
#include "framework/framework.h"
#include "util/result.h"

namespace commands {

// The fixed error texts of this module.
inline constexpr std::string_view ERR_NO_SUCH_CLIP = "条目不存在";
inline constexpr std::string_view ERR_UNKNOWN_HOTKEY_KEY = "未知热键项";
inline constexpr std::string_view ERR_BAD_HOTKEY = "热键格式无效(至少一个修饰键 + 一个按键)";
// Followed by the registration's error text.
inline constexpr std::string_view ERR_HOTKEY_TAKEN_PREFIX = "热键注册失败(可能被其他程序占用):";
// export_texts with a path that cannot name a file (empty, relative, with a
// NUL character or ill-formed text).
inline constexpr std::string_view ERR_BAD_EXPORT_PATH = "导出路径无效";

// The longest an export waits for a target that is no regular file.
inline constexpr std::chrono::milliseconds EXPORT_DEVICE_WAIT{2000};

// Limit of get_clips when the page gives none.
inline constexpr std::uint32_t DEFAULT_CLIP_LIMIT = 50;

// Every stored setting, key to value text; no defaults filled in.
using SettingsMap = std::map<std::string, std::string>;

// ---- Clips ----

// Up to `limit` clips (DEFAULT_CLIP_LIMIT when absent), pinned first, then
// newest first.
util::Result<std::vector<db::ClipDto>> get_clips(framework::AppHandle app,
                                                 std::optional<std::uint32_t> limit);

// Number of all clips, pinned included.
util::Result<std::int64_t> get_clip_count(framework::AppHandle app);

// The whole clip; nullopt (no error) when no clip has `id`.
util::Result<std::optional<db::ClipDetail>> get_clip_detail(framework::AppHandle app,
                                                            std::int64_t id);

// Puts the clip on the clipboard in `mode` ("text": plain text, "image": a
// bitmap, any other text: the captured formats) and types Ctrl+V into
// paste::PREV_FOREGROUND through lib::paste_into (the program's windows
// hide before the switch and come back after false): the paste routine's
// answer unchanged. Error
// ERR_NO_SUCH_CLIP when no clip has `id`. The store stays open during the
// paste; the scratch folder is "temp" in the data directory.
util::Result<bool> paste_clip(framework::AppHandle app, std::int64_t id, std::string_view mode);

// The texts of `ids` in their order (ids without a clip skipped, repeats
// repeated) joined by "\n", also put on the clipboard as Unicode text alone.
// The capture is not told to skip that change.
util::Result<std::string> copy_selected(framework::AppHandle app,
                                        const std::vector<std::int64_t>& ids);

// Sets the pinned flag; rows changed (0 when no clip has `id`).
util::Result<std::uint64_t> toggle_pin(framework::AppHandle app, std::int64_t id, bool pinned);

// Deletes the clip's row only (its links and image files stay); 0 or 1.
util::Result<std::uint64_t> delete_clip(framework::AppHandle app, std::int64_t id);

// Deletes every clip, pinned ones too (groups and links stay), and the clips
// captured before it that the writer has yet to store (writer::clear_with),
// then removes the files directly in "images" that no clip row names once
// the clear has committed, whatever their age; the files the writer holds
// for a clip whose row it has yet to insert stay
// (writer::remove_orphan_images). Sub-folders and files that cannot be
// removed stay. Returns the number of clips deleted.
util::Result<std::uint64_t> clear_history(framework::AppHandle app);

// Writes every clip's text to the file `path` (created or replaced);
// returns the number of clips written. `path` must be an absolute path
// without NUL characters (else ERR_BAD_EXPORT_PATH, nothing written). A
// target that is no regular file (a FIFO, a pipe, a device) is opened
// without waiting and given EXPORT_DEVICE_WAIT to take the text, else the
// system's "would block" error text.
util::Result<std::uint64_t> export_texts(framework::AppHandle app, std::string_view path);

// ---- Groups ----

// All groups by id ascending.
util::Result<std::vector<db::Group>> list_groups(framework::AppHandle app);

// Every stored link, links of deleted clips included.
util::Result<db::GroupMap> get_group_map(framework::AppHandle app);

// Creates a group named `name` trimmed of Unicode white space; nullopt when a
// group of exactly that trimmed name exists.
util::Result<std::optional<std::int64_t>> create_group(framework::AppHandle app,
                                                       std::string_view name);

// Renames group `id` to the trimmed `name`: false when another group has
// that name, else true (also for an id no group has).
util::Result<bool> rename_group(framework::AppHandle app, std::int64_t id, std::string_view name);

// Deletes the group and its links; number of groups deleted (0 or 1).
util::Result<std::uint64_t> delete_group(framework::AppHandle app, std::int64_t id);

// Replaces the groups of `clip_id` by `group_ids` (repeats stored once);
// neither the clip nor the groups need to exist.
util::Status set_clip_groups(framework::AppHandle app, std::int64_t clip_id,
                             const std::vector<std::int64_t>& group_ids);

// ---- Settings, language and hotkeys ----

// Every stored pair. A row that is not text on both sides is skipped; an
// error while stepping ends the listing with the pairs read so far.
util::Result<SettingsMap> get_settings(framework::AppHandle app);

// The stored text of `key`; nullopt when it is not stored or anything fails.
std::optional<std::string> get_setting(framework::AppHandle app, std::string_view key);

// Stores the pair unchecked, then applies its effect: "lang" rebuilds the
// tray (a failure dropped); "quick_mod" registers the hotkeys again and
// answers the registration's error text when that fails (the value stays
// stored); "skip_files", "skip_images" and "excluded_apps" reload the
// capture filters. Other keys are only stored.
util::Status set_setting(framework::AppHandle app, std::string_view key, std::string_view value);

// Stores "lang" unchecked and rebuilds the tray (a failure dropped).
util::Status set_lang(framework::AppHandle app, std::string_view lang);

// Stores "quick_paste" as "true" or "false" and registers the hotkeys again;
// the registration's error text unchanged when it fails (the value stays).
util::Status set_quick_paste(framework::AppHandle app, bool enabled);

// Stores a hotkey text under "evoke_hotkey" or "quick_list_hotkey" (else
// ERR_UNKNOWN_HOTKEY_KEY) once it parses (else ERR_BAD_HOTKEY), and
// registers the hotkeys again. When that fails, the previous text (or the
// key's fallback "Ctrl+Backquote" / "Ctrl+Q") is stored again, the hotkeys
// are registered from it, and the answer is ERR_HOTKEY_TAKEN_PREFIX followed
// by the first registration's error text.
util::Status set_hotkey(framework::AppHandle app, std::string_view key, std::string_view hotkey);

// ---- System ----

// Whether launch at login is on (the framework's service).
util::Result<bool> get_autostart(framework::AppHandle app);

// Switches launch at login on or off through the framework's service; its
// error text unchanged (off fails when there is no entry).
util::Status set_autostart(framework::AppHandle app, bool enabled);

// The statistics of the data directory's store and image folder.
util::Result<db::Stats> get_stats(framework::AppHandle app);

// The data directory as text (neither created nor checked); characters the
// text cannot hold become U+FFFD.
util::Result<std::string> get_data_dir(framework::AppHandle app);

}  // namespace commands
