#include "writer.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#if defined(__linux__)
#include <pthread.h>
#endif

#include <nlohmann/json.hpp>

#include "logging/logging.h"
#include "sys/sys.h"
#include "util/fs.h"
#include "util/image.h"
#include "util/text.h"

namespace fs = std::filesystem;

namespace writer {

namespace {

// How many stamps past the clock are tried before giving up on a free name.
// Only reached when thousands of files already sit on consecutive stamps.
constexpr int MAX_NAME_TRIES = 10000;

fs::path images_dir(const fs::path& data_dir) {
  std::error_code ec;
  fs::path dir = fs::absolute(data_dir / "images", ec);
  if (ec) dir = data_dir / "images";
  return dir.lexically_normal();
}

// Taken when either file of the stamp exists, or when the file system cannot
// say: a name is only used when it is known to be free.
bool stamp_taken(const fs::path& dir, std::int64_t stamp) {
  const std::string base = std::to_string(stamp);
  for (const fs::path& p : {dir / (base + ".png"), dir / (base + "_thumb.png")}) {
    std::error_code ec;
    if (fs::symlink_status(p, ec).type() != fs::file_type::not_found) return true;
  }
  return false;
}

// Encodes and writes one PNG; the absolute path on success, nullopt when the
// encoder or the file system refuses. An allocation failure propagates.
std::optional<std::string> write_png(const fs::path& path, const std::uint8_t* rgba,
                                     std::uint32_t width, std::uint32_t height) {
  auto png = util::encode_png(rgba, width, height);
  if (!png.ok()) return std::nullopt;
  if (!util::write_file_replace(path, *png).ok()) return std::nullopt;
  return util::path_to_utf8(path);
}

// The stamps whose files the writer is writing, or has written for a clip
// whose row is not yet inserted. A sweep of the folder that ran in that
// window would find files that no row names yet; it leaves these alone.
// Never destroyed: the detached writer may still use it at exit.
struct InHand {
  std::mutex mu;
  std::multiset<std::string> bases;
};

InHand& in_hand() {
  static InHand* h = new InHand();
  return *h;
}

// A stamp in hand for the life of the value, from before its first file is
// written.
struct HeldStamp {
  std::optional<std::string> base;
  HeldStamp() = default;
  HeldStamp(const HeldStamp&) = delete;
  HeldStamp& operator=(const HeldStamp&) = delete;
  void hold(const std::string& stamp) {
    InHand& h = in_hand();
    std::lock_guard<std::mutex> lock(h.mu);
    h.bases.insert(stamp);
    base = stamp;
  }
  ~HeldStamp() {
    if (!base) return;
    InHand& h = in_hand();
    std::lock_guard<std::mutex> lock(h.mu);
    if (auto it = h.bases.find(*base); it != h.bases.end()) h.bases.erase(it);
  }
};

// The stamp of an image file's name ("{stamp}.png", "{stamp}_thumb.png"),
// else the name as it is.
std::string stamp_of(std::string name) {
  for (std::string_view suffix : {std::string_view("_thumb.png"), std::string_view(".png")}) {
    if (name.size() > suffix.size() && name.ends_with(suffix)) {
      name.resize(name.size() - suffix.size());
      break;
    }
  }
  return name;
}

// The file names (as text) of every image file a clip row names. A failure
// gives an error, so that the caller keeps every file.
util::Result<std::set<std::string>> referenced_image_names(const db::Connection& conn) {
  auto stored = db::referenced_image_paths(conn);
  if (!stored) return std::move(stored).error();
  std::set<std::string> names;
  for (const std::string& path : *stored) {
    const std::string text = util::utf16_to_utf8(util::utf8_to_utf16(path));
    names.insert(util::path_to_utf8_lossy(util::path_from_utf8(text).filename()));
  }
  return names;
}

ImageFiles write_files(const fs::path& data_dir, const capture::ClipImage& image, HeldStamp& held);

bool same_path(const fs::path& a, const fs::path& b) {
#ifdef _WIN32
  // Windows file names ignore case; ASCII folding is enough for the folder
  // the program itself named.
  return util::ascii_iequal(std::wstring_view(a.native()), std::wstring_view(b.native()));
#else
  return a == b;
#endif
}

void remove_quietly(const std::string& path) {
  std::error_code ec;
  fs::remove(util::path_from_utf8(path), ec);
}

std::string inserted_line(const capture::ClipPayload& clip) {
  std::size_t chars = util::is_valid_utf8(clip.content) ? util::utf8_length(clip.content)
                                                          : clip.content.size();
  return "clip inserted: type=" + clip.kind + ", chars=" + std::to_string(chars) +
         ", source=" + clip.source_app;
}

// Stores one clip. Returns without touching `last_key` when the clip is a
// duplicate; throws only on allocation failure, which the caller turns into
// skipping this clip.
void store_one(const db::Connection& conn, const fs::path& data_dir,
               const capture::ClipPayload& clip, bool dedup,
               std::optional<DedupKey>& last_key) {
  DedupKey key = dedup_key(clip);
  if (dedup && last_key && *last_key == key) return;

  ImageFiles files;
  // Released once the row is in (or its insert has failed).
  HeldStamp held;
  if (clip.image_data) {
    files = write_files(data_dir, *clip.image_data, held);
    if (files.failed) return;
  }
  std::optional<std::string> file_paths;
  if (clip.file_list) {
    // Paths arrive as UTF-8 made from UTF-16; replacing any stray byte keeps
    // the encoder from throwing on text it did not expect.
    file_paths = nlohmann::json(*clip.file_list)
                     .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  auto id = db::insert_clip(conn, clip.kind, clip.content, clip.html, files.image_path,
                            files.thumb_path, file_paths, clip.source_app, clip.source_title);
  if (id.ok()) logging::log(logging::LogLevel::Debug, logging::LOG_WRITER, inserted_line(clip));
  // A failed insert still becomes the last key: the same clip arriving again
  // is the same copy, not a new one.
  last_key = std::move(key);
}

void prune_and_remove(const db::Connection& conn, const fs::path& data_dir,
                      const FlushSettings& settings) {
  auto excess = db::prune_excess(conn, settings.max_clips);
  if (excess.ok() && excess->deleted > 0) remove_pruned_files(data_dir, excess->paths);
  if (settings.expire_days > 0) {
    auto expired = db::prune_expired(conn, settings.expire_days);
    if (expired.ok() && expired->deleted > 0) remove_pruned_files(data_dir, expired->paths);
  }
}

void name_this_thread() {
#if defined(__linux__)
  pthread_setname_np(pthread_self(), "clip-writer");
#endif
}

}  // namespace

DedupKey dedup_key(const capture::ClipPayload& clip) {
  DedupKey out{clip.kind, {}};
  if (clip.kind == "files") {
    if (clip.file_list) {
      for (std::size_t i = 0; i < clip.file_list->size(); ++i) {
        if (i) out.key += '|';
        out.key += (*clip.file_list)[i];
      }
    }
  } else if (clip.kind == "image") {
    if (clip.image_data) {
      const auto& img = *clip.image_data;
      // Width, height and length alone take two different pictures of one
      // size for the same clip; the hash of the pixels tells them apart.
      std::string_view pixels(reinterpret_cast<const char*>(img.rgba.data()), img.rgba.size());
      out.key = std::to_string(img.width) + "x" + std::to_string(img.height) + "#" +
                std::to_string(img.rgba.size()) + "#" +
                std::to_string(std::hash<std::string_view>{}(pixels));
    }
  } else {
    out.key = clip.content;
  }
  return out;
}

FlushSettings read_settings(const db::Connection& conn) {
  FlushSettings s;
  s.max_clips = db::get_setting_i64(conn, "max_clips", 500);
  s.expire_days = db::get_setting_i64(conn, "expire_days", 0);
  auto dedup = db::get_setting_str(conn, "dedup");
  s.dedup = !(dedup && *dedup == "false");
  return s;
}

namespace {

ImageFiles write_files(const fs::path& data_dir, const capture::ClipImage& image, HeldStamp& held) {
  ImageFiles out;
  std::vector<std::string> written;
  try {
    written.reserve(2);
    const fs::path dir = images_dir(data_dir);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return out;

    std::int64_t stamp = std::max<std::int64_t>(0, sys::system_time_ms());

    const std::uint64_t pixels = std::uint64_t{image.width} * image.height;
    if (image.width == 0 || image.height == 0 || pixels > image.rgba.size() / 4) return out;
    const std::uint64_t bytes = pixels * 4;

    // Two clips within one millisecond, or a clock that stepped back, would
    // otherwise land on an earlier clip's names and replace its pictures.
    int tries = 0;
    while (stamp_taken(dir, stamp)) {
      if (++tries >= MAX_NAME_TRIES) return out;
      ++stamp;
    }
    const std::string base = std::to_string(stamp);
    held.hold(base);

    auto thumb = util::resize_rgba(image.rgba.data(), image.width, image.height, THUMB_SIZE,
                                   THUMB_SIZE);
    out.thumb_path = write_png(dir / (base + "_thumb.png"), thumb.data(), THUMB_SIZE, THUMB_SIZE);
    if (out.thumb_path) written.push_back(*out.thumb_path);
    std::vector<std::uint8_t>().swap(thumb);

    if (bytes <= MAX_FULL_IMAGE_BYTES) {
      out.image_path = write_png(dir / (base + ".png"), image.rgba.data(), image.width,
                                 image.height);
    }
    return out;
  } catch (...) {
    for (const auto& p : written) remove_quietly(p);
    ImageFiles failed;
    failed.failed = true;
    return failed;
  }
}

}  // namespace

ImageFiles write_image_files(const fs::path& data_dir, const capture::ClipImage& image) {
  HeldStamp held;
  return write_files(data_dir, image, held);
}

std::size_t remove_orphan_images(const db::Connection& conn, const fs::path& data_dir,
                                 std::optional<fs::file_time_type> written_before) {
  std::size_t removed = 0;
  try {
    // The listing comes first, the stamps in hand next and the rows last: a
    // listed file was then either still in hand, or its row was in before
    // the rows were read.
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(images_dir(data_dir), ec), end; !ec && it != end;
         it.increment(ec)) {
      entries.push_back(*it);
    }
    if (entries.empty()) return 0;
    std::set<std::string> held;
    {
      InHand& h = in_hand();
      std::lock_guard<std::mutex> lock(h.mu);
      held.insert(h.bases.begin(), h.bases.end());
    }
    auto referenced = referenced_image_names(conn);
    if (!referenced) return 0;
    for (const auto& entry : entries) {
      std::error_code entry_ec;
      auto status = entry.symlink_status(entry_ec);
      if (entry_ec || fs::is_directory(status)) continue;
      if (written_before) {
        auto written = entry.last_write_time(entry_ec);
        if (entry_ec || written >= *written_before) continue;
      }
      const std::string name = util::path_to_utf8_lossy(entry.path().filename());
      if (referenced->contains(name) || held.contains(stamp_of(name))) continue;
      if (fs::remove(entry.path(), entry_ec) && !entry_ec) ++removed;
    }
  } catch (...) {
    // A file left behind costs only space.
  }
  return removed;
}

std::size_t remove_pruned_files(const fs::path& data_dir, const std::vector<std::string>& paths) {
  std::size_t removed = 0;
  try {
    const fs::path dir = images_dir(data_dir);
    for (const auto& text : paths) {
      if (text.empty()) continue;
      fs::path p = util::path_from_utf8(text);
      // The database is an ordinary file that other programs can edit: a
      // stored path must not make the writer delete anything of the user's.
      if (!p.is_absolute()) continue;
      p = p.lexically_normal();
      if (!p.has_filename() || !same_path(p.parent_path(), dir)) continue;
      std::error_code ec;
      fs::file_status st = fs::symlink_status(p, ec);
      if (ec || (st.type() != fs::file_type::regular && st.type() != fs::file_type::symlink))
        continue;
      if (fs::remove(p, ec) && !ec) ++removed;
    }
  } catch (...) {
    // Removal is best effort; a file left behind costs only space.
  }
  return removed;
}

void flush(const db::Connection& conn, const fs::path& data_dir,
           std::vector<capture::ClipPayload>& batch, std::optional<DedupKey>& last_key) {
  std::vector<capture::ClipPayload> clips;
  clips.swap(batch);
  try {
    const FlushSettings settings = read_settings(conn);
    for (auto& clip : clips) {
      try {
        store_one(conn, data_dir, clip, settings.dedup, last_key);
      } catch (...) {
        // Out of memory for this clip (a huge image, say): it is skipped and
        // the next one gets its chance.
      }
      // Pictures can be large; give each one back as soon as it is stored.
      clip = capture::ClipPayload{};
    }
    prune_and_remove(conn, data_dir, settings);
  } catch (...) {
  }
}

void writer_loop(capture::ClipReceiver receiver, fs::path data_dir) {
  try {
    std::optional<db::Connection> conn;
    for (;;) {
      auto opened = db::open(data_dir);
      if (opened.ok()) {
        conn.emplace(std::move(opened).value());
        break;
      }
      try {
        logging::log(logging::LogLevel::Error, logging::LOG_WRITER,
                     "writer db open failed: " + opened.error().text + ", retrying in 3s");
      } catch (...) {
        // Without memory for the line the retry still matters more.
      }
      sys::sleep_ms(OPEN_RETRY_MS);
    }

    std::vector<capture::ClipPayload> batch;
    std::optional<DedupKey> last_key;
    for (bool open = true; open;) {
      try {
        open = gather_batch(receiver, batch);
        if (!batch.empty()) flush(*conn, data_dir, batch, last_key);
      } catch (...) {
        // A clip that could not even be queued is lost; the rest go on.
        batch.clear();
      }
    }
  } catch (...) {
  }
}

void start(capture::ClipReceiver receiver, fs::path data_dir) {
  // A refusal the seam reports goes the way of one std::thread throws: the
  // receiver goes away with this call.
  if (sys::thread_start_refused()) return;
  try {
    std::thread([rx = std::move(receiver), dir = std::move(data_dir)]() mutable {
      name_this_thread();
      writer_loop(std::move(rx), std::move(dir));
    }).detach();
  } catch (...) {
    // The receiver went with the lambda that was never run: the reader ends
    // at its next send, as it should when nothing can store its clips.
  }
}

}  // namespace writer
