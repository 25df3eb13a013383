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
#include <sqlite3.h>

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

// What became of one PNG.
struct PngWrite {
  std::optional<std::string> path;   // absolute, when written
  std::optional<std::string> error;  // the file system's refusal
};

// Encodes and writes one PNG. An encoder that cannot make it gives neither a
// path nor an error (no later attempt would do better); an allocation
// failure propagates.
PngWrite write_png(const fs::path& path, const std::uint8_t* rgba, std::uint32_t width,
                   std::uint32_t height) {
  auto png = util::encode_png(rgba, width, height);
  if (!png.ok()) return {};
  if (auto written = util::write_file_replace(path, *png); !written.ok())
    return {std::nullopt, written.error().text};
  return {util::path_to_utf8(path), std::nullopt};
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

}  // namespace

StampHold& StampHold::operator=(StampHold&& other) noexcept {
  if (this != &other) {
    release();
    base = std::move(other.base);
    other.base.reset();
  }
  return *this;
}

StampHold::~StampHold() { release(); }

void StampHold::hold(const std::string& stamp) {
  release();
  InHand& h = in_hand();
  std::lock_guard<std::mutex> lock(h.mu);
  h.bases.insert(stamp);
  base = stamp;
}

void StampHold::release() {
  if (!base) return;
  InHand& h = in_hand();
  std::lock_guard<std::mutex> lock(h.mu);
  if (auto it = h.bases.find(*base); it != h.bases.end()) h.bases.erase(it);
  base.reset();
}

std::atomic<void (*)(std::size_t waiting)> WAITING_CHANGED{nullptr};
std::atomic<std::size_t> WAITING_NOW{0};

namespace {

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

ImageFiles write_files(const fs::path& data_dir, const capture::ClipImage& image, StampHold& held);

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

// What one attempt at storing a waiting clip came to.
enum class Outcome { Stored, Dropped, Refused };

// An attempt at storing `p`: Dropped for a repeat of the last key (or a clip
// that can never be stored), Refused with `error` set when the store or the
// file system refused it (it keeps waiting, with any files it has), Stored
// once its row is in. Throws only on allocation failure, which the caller
// turns into skipping the clip.
Outcome store_one(const db::Connection& conn, const fs::path& data_dir, Pending& p, bool dedup,
                  std::optional<DedupKey>& last_key, std::string& error) {
  const capture::ClipPayload& clip = p.clip;
  DedupKey key = dedup_key(clip);
  if (dedup && last_key && *last_key == key) {
    // Files of an earlier attempt (made while dedup was off) name no row.
    for (const auto& path : {p.files.image_path, p.files.thumb_path})
      if (path) remove_quietly(*path);
    return Outcome::Dropped;
  }

  if (clip.image_data && !p.files_done) {
    p.files = write_files(data_dir, *clip.image_data, p.held);
    if (p.files.failed) return Outcome::Dropped;
    if (p.files.error) {
      error = *p.files.error;
      p.files = ImageFiles{};
      p.held.release();
      return Outcome::Refused;
    }
    p.files_done = true;
  }
  std::optional<std::string> file_paths;
  if (clip.file_list) {
    // Paths arrive as UTF-8 made from UTF-16; replacing any stray byte keeps
    // the encoder from throwing on text it did not expect.
    file_paths = nlohmann::json(*clip.file_list)
                     .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  auto id = db::insert_clip(conn, clip.kind, clip.content, clip.html, p.files.image_path,
                            p.files.thumb_path, file_paths, clip.source_app, clip.source_title,
                            clip.captured_at);
  if (!id.ok()) {
    // Too big for the store is the one refusal no later attempt can mend;
    // waiting would only hold every later clip back behind it.
    if ((id.error().code & 0xff) == SQLITE_TOOBIG) {
      logging::log(logging::LogLevel::Warn, logging::LOG_WRITER,
                   "clip dropped: " + id.error().text);
      for (const auto& path : {p.files.image_path, p.files.thumb_path})
        if (path) remove_quietly(*path);
      return Outcome::Dropped;
    }
    error = id.error().text;
    return Outcome::Refused;
  }
  logging::log(logging::LogLevel::Debug, logging::LOG_WRITER, inserted_line(clip));
  last_key = std::move(key);
  return Outcome::Stored;
}

void note_waiting(const WriterState& state) {
  const std::size_t now = state.waiting.size();
  if (WAITING_NOW.exchange(now) == now) return;
  try {
    if (auto observer = WAITING_CHANGED.load()) observer(now);
  } catch (...) {
    // The notice is for the user's eyes; the clips matter more.
  }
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
  // The settings table is an ordinary file's: a count below 1 would empty
  // the history at the next copy, so it reads as the default the page shows.
  s.max_clips = db::get_setting_i64(conn, "max_clips", 500);
  if (s.max_clips < 1) s.max_clips = 500;
  s.expire_days = std::max<std::int64_t>(0, db::get_setting_i64(conn, "expire_days", 0));
  auto dedup = db::get_setting_str(conn, "dedup");
  s.dedup = !(dedup && *dedup == "false");
  return s;
}

namespace {

ImageFiles write_files(const fs::path& data_dir, const capture::ClipImage& image, StampHold& held) {
  ImageFiles out;
  std::vector<std::string> written;
  auto refuse = [&](std::string text) {
    for (const auto& p : written) remove_quietly(p);
    ImageFiles refused;
    refused.error = std::move(text);
    return refused;
  };
  try {
    written.reserve(2);
    const std::uint64_t pixels = std::uint64_t{image.width} * image.height;
    if (image.width == 0 || image.height == 0 || pixels > image.rgba.size() / 4) return out;
    const std::uint64_t bytes = pixels * 4;

    const fs::path dir = images_dir(data_dir);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return refuse(util::path_to_utf8_lossy(dir) + ": " + ec.message());

    std::int64_t stamp = std::max<std::int64_t>(0, sys::system_time_ms());

    // Two clips within one millisecond, or a clock that stepped back, would
    // otherwise land on an earlier clip's names and replace its pictures.
    int tries = 0;
    while (stamp_taken(dir, stamp)) {
      if (++tries >= MAX_NAME_TRIES) return refuse("no free image file name");
      ++stamp;
    }
    const std::string base = std::to_string(stamp);
    held.hold(base);

    auto thumb = util::resize_rgba(image.rgba.data(), image.width, image.height, THUMB_SIZE,
                                   THUMB_SIZE);
    PngWrite t = write_png(dir / (base + "_thumb.png"), thumb.data(), THUMB_SIZE, THUMB_SIZE);
    if (t.error) return refuse(*t.error);
    out.thumb_path = t.path;
    if (out.thumb_path) written.push_back(*out.thumb_path);
    std::vector<std::uint8_t>().swap(thumb);

    if (bytes <= MAX_FULL_IMAGE_BYTES) {
      PngWrite f = write_png(dir / (base + ".png"), image.rgba.data(), image.width, image.height);
      if (f.error) return refuse(*f.error);
      out.image_path = f.path;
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
  StampHold held;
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

std::uint64_t clip_bytes(const capture::ClipPayload& clip) {
  std::uint64_t n = clip.kind.size() + clip.content.size() + clip.source_app.size() +
                    clip.source_title.size();
  if (clip.html) n += clip.html->size();
  if (clip.file_list)
    for (const auto& path : *clip.file_list) n += path.size();
  if (clip.image_data) n += clip.image_data->rgba.size();
  return n;
}

std::size_t add_waiting(WriterState& state, capture::ClipPayload clip) {
  Pending p;
  p.bytes = clip_bytes(clip);
  p.clip = std::move(clip);
  state.waiting_bytes += p.bytes;
  state.waiting.push_back(std::move(p));
  std::size_t dropped = 0;
  while (state.waiting_bytes > state.max_waiting_bytes && !state.waiting.empty()) {
    state.waiting_bytes -= state.waiting.front().bytes;
    // Its files, if it had any written, go with it: no row will name them.
    Pending& gone = state.waiting.front();
    for (const auto& path : {gone.files.image_path, gone.files.thumb_path})
      if (path) remove_quietly(*path);
    state.waiting.pop_front();
    ++dropped;
  }
  if (dropped > 0) {
    logging::log(logging::LogLevel::Warn, logging::LOG_WRITER,
                 std::to_string(dropped) + " waiting clip(s) dropped: more than " +
                     std::to_string(state.max_waiting_bytes >> 20) +
                     " MiB wait for the store");
  }
  return dropped;
}

void flush(const db::Connection& conn, const fs::path& data_dir,
           std::vector<capture::ClipPayload>& batch, WriterState& state) {
  std::vector<capture::ClipPayload> clips;
  clips.swap(batch);
  // The clips that waited before this batch came: those stored now are late.
  std::size_t waited = state.waiting.size();
  try {
    for (auto& clip : clips) waited -= std::min(waited, add_waiting(state, std::move(clip)));
    clips.clear();
  } catch (...) {
    // Out of memory for the queue itself: what did not get in is lost.
  }
  try {
    const FlushSettings settings = read_settings(conn);
    bool refused = false;
    std::string error;
    while (!state.waiting.empty()) {
      Pending& p = state.waiting.front();
      Outcome outcome = Outcome::Dropped;
      try {
        outcome = store_one(conn, data_dir, p, settings.dedup, state.last_key, error);
      } catch (...) {
        // Out of memory for this clip (a huge image, say): it is skipped and
        // the next one gets its chance.
      }
      if (outcome == Outcome::Refused) {
        refused = true;
        break;
      }
      if (outcome == Outcome::Stored && waited > 0) ++state.written_late;
      if (waited > 0) --waited;
      state.waiting_bytes -= p.bytes;
      // Pictures can be large; give each one back as soon as it is stored.
      state.waiting.pop_front();
    }
    if (refused) {
      if (!state.failing) {
        state.failing = true;
        state.written_late = 0;
        logging::log(logging::LogLevel::Warn, logging::LOG_WRITER,
                     "clip store failed, clips wait to be written: " + error);
      }
    } else {
      if (state.failing) {
        state.failing = false;
        logging::log(logging::LogLevel::Info, logging::LOG_WRITER,
                     "clip store recovered: " + std::to_string(state.written_late) +
                         " clip(s) written late");
        state.written_late = 0;
      }
      // A store that refuses writes would only make the prunes wait out the
      // busy timeout as well; they run once the clips are in.
      prune_and_remove(conn, data_dir, settings);
    }
  } catch (...) {
  }
  note_waiting(state);
}

namespace {

// Opens the store, retrying every OPEN_RETRY_MS; the clips that arrive
// meanwhile join the waiting ones. nullopt when the channel closed first.
std::optional<db::Connection> open_store(capture::ClipReceiver& receiver, const fs::path& data_dir,
                                         WriterState& state, bool& open) {
  for (;;) {
    auto opened = db::open(data_dir);
    if (opened.ok()) return std::move(opened).value();
    try {
      logging::log(logging::LogLevel::Error, logging::LOG_WRITER,
                   "writer db open failed: " + opened.error().text + ", retrying in 3s");
    } catch (...) {
      // Without memory for the line the retry still matters more.
    }
    if (!state.failing) {
      state.failing = true;
      state.written_late = 0;
    }
    try {
      // Taken out of the channel, the clips count against the bound.
      std::optional<capture::ClipPayload> item;
      util::RecvStatus status;
      while ((status = receiver.recv_for(std::chrono::milliseconds(0), item)) ==
             util::RecvStatus::Received) {
        add_waiting(state, std::move(*item));
      }
      note_waiting(state);
      if (status == util::RecvStatus::Closed) open = false;
    } catch (...) {
    }
    if (!open) return std::nullopt;
    sys::sleep_ms(OPEN_RETRY_MS);
  }
}

}  // namespace

void writer_loop(capture::ClipReceiver receiver, fs::path data_dir) {
  run_writer(std::move(receiver), data_dir, MAX_WAITING_BYTES);
}

void run_writer(capture::ClipReceiver receiver, const fs::path& data_dir,
                std::uint64_t max_waiting_bytes) {
  try {
    WriterState state;
    state.max_waiting_bytes = max_waiting_bytes;
    bool open = true;
    std::optional<db::Connection> conn = open_store(receiver, data_dir, state, open);
    if (!conn) return;
    // A failure to open that no clip waited through is nothing to recover from.
    if (state.waiting.empty()) state.failing = false;

    std::vector<capture::ClipPayload> batch;
    auto last_attempt = std::chrono::steady_clock::now() - RETRY_INTERVAL;
    while (open) {
      try {
        std::chrono::steady_clock::duration first_wait = IDLE_WAIT;
        if (!state.waiting.empty()) {
          first_wait = std::max<std::chrono::steady_clock::duration>(
              std::chrono::steady_clock::duration::zero(),
              last_attempt + RETRY_INTERVAL - std::chrono::steady_clock::now());
        }
        if (open) open = gather_batch(receiver, batch, first_wait);
        const bool retry_due =
            !state.waiting.empty() &&
            std::chrono::steady_clock::now() >= last_attempt + RETRY_INTERVAL;
        // Once the channel is gone the program is ending: one last attempt
        // at what waits, and nothing will come after it.
        if (!batch.empty() || retry_due || !open) {
          flush(*conn, data_dir, batch, state);
          last_attempt = std::chrono::steady_clock::now();
        }
        if (!open) break;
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
