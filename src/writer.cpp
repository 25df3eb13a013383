#include "writer.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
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
std::atomic<int> BUSY_WAIT_MS{db::BUSY_TIMEOUT_MS};
std::atomic<void (*)()> INDEX_BUILD_STEP{nullptr};
std::atomic<std::int64_t> INDEX_CLOCK_MS{-1};

namespace {

// The clips the writer holds, by serial, with their numbers, which a clear
// compares. Never destroyed: the detached writer may still use it at exit.
struct Counted {
  std::mutex mu;
  std::uint64_t last_serial = 0;
  std::map<std::uint64_t, std::uint64_t> capture_no;
};

Counted& counted() {
  static Counted* c = new Counted();
  return *c;
}

// The clears: those under way, and what those that went through take.
// The mark is a number in the order of capture, not a time: the wall clock
// can step back or forward, and a clear of a large or locked store can run
// for many seconds while the user goes on copying.
struct Clears {
  std::mutex mu;
  std::condition_variable ended;  // a clear's store work is over
  std::atomic<std::uint64_t> made{0};
  std::uint64_t cut = 0;  // the clips numbered up to this are taken
  int running = 0;        // clears whose store work is under way
};

Clears& clears() {
  static Clears* c = new Clears();
  return *c;
}

// The started writer, for stop, clear_with and unstored.
struct Link {
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<util::ChannelState<capture::ClipPayload>> channel;
  bool running = false;
  std::uint64_t started = 0;  // how many writers were started
  // The writer is storing or opening, not waiting for a clip: the channel
  // can fill behind it, so the count is looked at until it is back.
  bool at_work = false;
};

Link& link() {
  static Link* l = new Link();
  return *l;
}

// When quit wants the writer done: its waits for the store end by then
// (steady clock, in nanoseconds; none while quit has not come).
constexpr std::int64_t NO_STOP = std::numeric_limits<std::int64_t>::max();
std::atomic<std::int64_t> STOP_BY{NO_STOP};
// The clips left at exit were logged (by the writer or by stop).
std::atomic<bool> EXIT_REPORTED{false};

std::int64_t steady_ns(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::shared_ptr<util::ChannelState<capture::ClipPayload>> linked_channel() {
  Link& l = link();
  std::lock_guard<std::mutex> lock(l.mu);
  return l.channel;
}

// Marks the writer at work for as long as it lives (see Link::at_work).
struct AtWork {
  AtWork() { set(true); }
  ~AtWork() { set(false); }
  AtWork(const AtWork&) = delete;
  AtWork& operator=(const AtWork&) = delete;
  static void set(bool on) {
    Link& l = link();
    {
      std::lock_guard<std::mutex> lock(l.mu);
      l.at_work = on;
    }
    l.cv.notify_all();
  }
};

std::size_t channel_pending() {
  auto ch = linked_channel();
  if (!ch) return 0;
  std::lock_guard<std::mutex> lock(ch->mu);
  return ch->items.size();
}

}  // namespace

CountHold& CountHold::operator=(CountHold&& other) noexcept {
  if (this != &other) {
    release();
    serial = other.serial;
    other.serial = 0;
  }
  return *this;
}

CountHold::~CountHold() { release(); }

void CountHold::hold(std::uint64_t capture_no) {
  release();
  Counted& c = counted();
  std::lock_guard<std::mutex> lock(c.mu);
  serial = ++c.last_serial;
  c.capture_no.emplace(serial, capture_no);
}

void CountHold::release() {
  if (serial == 0) return;
  Counted& c = counted();
  std::lock_guard<std::mutex> lock(c.mu);
  c.capture_no.erase(serial);
  serial = 0;
}

std::uint64_t clears_made() { return clears().made.load(); }

std::size_t unstored() {
  std::size_t held = 0;
  {
    Counted& c = counted();
    std::lock_guard<std::mutex> lock(c.mu);
    held = c.capture_no.size();
  }
  return held + channel_pending();
}

util::Result<std::uint64_t> clear_with(const std::function<util::Result<std::uint64_t>()>& clear) {
  Clears& cl = clears();
  const auto ch = linked_channel();
  std::uint64_t mark = 0;
  {
    std::lock_guard<std::mutex> lock(cl.mu);
    if (ch) {
      // A clip queued without a number was captured before now.
      std::lock_guard<std::mutex> ch_lock(ch->mu);
      for (auto& clip : ch->items)
        if (clip.capture_no == 0) clip.capture_no = capture::next_capture_no();
    }
    mark = capture::last_capture_no();
    ++cl.running;
  }
  util::Result<std::uint64_t> cleared = util::Error{"out of memory"};
  try {
    cleared = clear();
  } catch (...) {
    // As a clear that failed: nothing changes.
  }
  {
    std::lock_guard<std::mutex> lock(cl.mu);
    --cl.running;
    if (cleared) {
      cl.cut = std::max(cl.cut, mark);
      cl.made.fetch_add(1);
      auto taken = [&](std::uint64_t no) { return no != 0 && no <= mark; };
      if (ch) {
        std::lock_guard<std::mutex> ch_lock(ch->mu);
        std::erase_if(ch->items,
                      [&](const capture::ClipPayload& clip) { return taken(clip.capture_no); });
      }
      Counted& c = counted();
      std::lock_guard<std::mutex> count_lock(c.mu);
      std::erase_if(c.capture_no, [&](const auto& entry) { return taken(entry.second); });
    }
  }
  cl.ended.notify_all();
  return cleared;
}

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
enum class Outcome {
  Stored,
  Dropped,       // never to be stored: a repeat, a clip a clear took or an exclusion
  OwnRefusal,    // its own part refused: it waits on its own, `error` set
  StoreRefusal,  // the store refused: it and every later clip wait, `error` set
  Held           // quit came while a clear was under way: it and every later clip wait
};

void remove_files(const Pending& p) {
  for (const auto& path : {p.files.image_path, p.files.thumb_path})
    if (path) remove_quietly(*path);
}

// Refusals that belong to the value, not to the store: another clip may well
// be taken at once.
bool clips_own_refusal(int code) {
  return (code & 0xff) == SQLITE_TOOBIG || (code & 0xff) == SQLITE_MISMATCH ||
         code == SQLITE_CONSTRAINT_CHECK;
}

// Takes in a clear made since the last look: what it cut, and the newest
// clip, when that is one it took.
void look_for_clear(WriterState& state) {
  Clears& cl = clears();
  if (cl.made.load() == state.clears_seen) return;
  std::lock_guard<std::mutex> lock(cl.mu);
  state.clears_seen = cl.made.load();
  state.cut = std::max(state.cut, cl.cut);
  if (state.newest && state.newest->capture_no <= state.cut) state.newest.reset();
}

bool cut_by_clear(const WriterState& state, const Pending& p) {
  return p.clip.capture_no <= state.cut;
}

// A clip that stood newest and is gone without a row leaves no newest clip:
// the next copy is stored, whatever it repeats.
void forget_newest(WriterState& state, const Pending& p) {
  if (p.checked && state.newest && state.newest->row == 0 &&
      state.newest->capture_no == p.clip.capture_no) {
    state.newest.reset();
  }
}

bool excluded_now(const capture::ClipPayload& clip) {
  std::lock_guard<std::mutex> lock(capture::EXCLUDED_APPS.mu);
  return capture::is_excluded_app(capture::EXCLUDED_APPS.names, clip.source_app);
}

// Whether `key` repeats the newest clip as it stands: a row the user has
// deleted since is newest no more. A store that cannot say gives no repeat;
// a second row is better than a lost copy.
bool repeats_newest(const db::Connection& conn, const WriterState& state, const DedupKey& key) {
  if (!state.newest || state.newest->key != key) return false;
  if (state.newest->row == 0) return true;
  auto there = db::clip_exists(conn, state.newest->row);
  return there.ok() && *there;
}

// Steady-clock nanoseconds as a time point.
std::chrono::steady_clock::time_point steady_at(std::int64_t ns) {
  using std::chrono::steady_clock;
  return steady_clock::time_point(
      std::chrono::duration_cast<steady_clock::duration>(std::chrono::nanoseconds(ns)));
}

// Waits while a clear's store work is under way: the clear deletes every row
// it finds, so a row of a later copy committed meanwhile would go with it.
// False when quit wants the writer done first.
bool wait_out_clears() {
  Clears& cl = clears();
  std::unique_lock<std::mutex> lock(cl.mu);
  while (cl.running > 0) {
    const std::int64_t by = STOP_BY.load();
    if (by == NO_STOP) {
      cl.ended.wait(lock);
    } else {
      if (steady_ns(std::chrono::steady_clock::now()) >= by) return false;
      cl.ended.wait_until(lock, steady_at(by));
    }
  }
  return true;
}

int wait_while_busy(void*, int count);

// Set while the writer commits holding the clears' and the exclusions'
// locks: its busy handler then gives up at once, so that no lock of another
// connection keeps a clear or an exclusion waiting behind the writer.
thread_local bool COMMITTING = false;

// The pages in the write-ahead log after the writer's last commit, as the
// wal hook of its connection tells (-1: no such hook; SQLite then
// checkpoints within the commit, as it does by default).
thread_local int WAL_PAGES = -1;
// SQLite's own default point for its automatic checkpoint.
constexpr int CHECKPOINT_PAGES = 1000;

int note_wal_pages(void*, sqlite3*, const char*, int pages) {
  WAL_PAGES = pages;
  return SQLITE_OK;
}

// SQLite's automatic checkpoint, moved out of the commit: it copies the log
// into the store and syncs the file, which no clear, exclusion or copy
// should wait for while the commit holds their locks.
void checkpoint_when_due(const db::Connection& conn) {
  if (WAL_PAGES < CHECKPOINT_PAGES) return;
  WAL_PAGES = 0;
  sqlite3_wal_checkpoint_v2(conn.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

enum class Commit { Done, Taken, ClearUnderWay, Failed };

// Commits `tx`, the insert of `p`, unless a clear is under way or took `p`,
// or its program is excluded: checked while their locks are held, until the
// commit is made, so that a clear or an exclusion comes either before the
// row (and no row commits) or after it. Else rolls back.
Commit commit_unless_taken(const Pending& p, db::WriteTransaction& tx, std::string& error) {
  for (int tries = 0;; ++tries) {
    {
      Clears& cl = clears();
      std::lock_guard<std::mutex> lock(cl.mu);
      if (cl.running > 0) {
        tx.rollback();
        return Commit::ClearUnderWay;
      }
      std::lock_guard<std::mutex> excluded(capture::EXCLUDED_APPS.mu);
      if (p.clip.capture_no <= cl.cut ||
          capture::is_excluded_app(capture::EXCLUDED_APPS.names, p.clip.source_app)) {
        tx.rollback();
        return Commit::Taken;
      }
      COMMITTING = true;
      auto done = db::commit(tx);
      COMMITTING = false;
      if (done) return Commit::Done;
      error = done.error().text;
      if (!tx.handle || (done.error().code & 0xff) != SQLITE_BUSY) {
        tx.rollback();
        return Commit::Failed;
      }
    }
    // A store without the write-ahead log waits for its readers before a
    // commit: waited for as any lock, with nothing of the user's held.
    if (!wait_while_busy(nullptr, tries)) {
      tx.rollback();
      return Commit::Failed;
    }
  }
}

// An attempt at storing `p`, see Outcome. Throws only on allocation
// failure, which the caller turns into skipping the clip.
Outcome store_one(const db::Connection& conn, const fs::path& data_dir, Pending& p, bool dedup,
                  WriterState& state, std::size_t unreserved, std::int64_t& first_kept,
                  std::string& error) {
  const capture::ClipPayload& clip = p.clip;
  for (;;) {
    if (!wait_out_clears()) return Outcome::Held;
    look_for_clear(state);
    if (cut_by_clear(state, p) || excluded_now(clip)) {
      remove_files(p);
      return Outcome::Dropped;
    }
    DedupKey key = dedup_key(clip);
    if (!p.checked) {
      if (dedup && repeats_newest(conn, state, key)) {
        // Files of an earlier attempt (made while dedup was off) name no row.
        remove_files(p);
        return Outcome::Dropped;
      }
      p.checked = true;
      state.newest = Newest{key, clip.capture_no, 0};
    }

    if (clip.image_data && !p.files_done) {
      p.files = write_files(data_dir, *clip.image_data, p.held);
      if (p.files.failed) return Outcome::Dropped;
      if (p.files.error) {
        error = *p.files.error;
        p.files = ImageFiles{};
        p.held.release();
        return Outcome::OwnRefusal;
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
    db::WriteTransaction tx;
    if (auto begun = db::begin_write(conn, tx); !begun) {
      error = begun.error().text;
      return Outcome::StoreRefusal;
    }
    // Clips captured before this one that still wait keep the ids below
    // its own, so that their rows, written late, stand where they were
    // copied. Read within the transaction, the next id is this writer's.
    std::optional<std::int64_t> row_id;
    first_kept = 0;
    if (p.reserved_id != 0) {
      row_id = p.reserved_id;
    } else if (unreserved > 0) {
      // A store that cannot say puts this row on top, as before: the clip
      // matters more than its place.
      if (auto next = db::next_clip_id(conn); next.ok()) {
        first_kept = *next;
        row_id = first_kept + static_cast<std::int64_t>(unreserved);
      }
    }
    auto id = db::insert_clip(conn, clip.kind, clip.content, clip.html, p.files.image_path,
                              p.files.thumb_path, file_paths, clip.source_app, clip.source_title,
                              clip.captured_at, row_id);
    if (!id.ok()) {
      tx.rollback();
      error = id.error().text;
      if (!clips_own_refusal(id.error().code)) return Outcome::StoreRefusal;
      // Too big for the store is the one refusal no later attempt can mend.
      if ((id.error().code & 0xff) == SQLITE_TOOBIG) {
        logging::log(logging::LogLevel::Warn, logging::LOG_WRITER, "clip dropped: " + error);
        remove_files(p);
        return Outcome::Dropped;
      }
      return Outcome::OwnRefusal;
    }
    switch (commit_unless_taken(p, tx, error)) {
      case Commit::Done:
        checkpoint_when_due(conn);
        logging::log(logging::LogLevel::Debug, logging::LOG_WRITER, inserted_line(clip));
        // A row written late stands below the clips copied after it; and
        // with no newest clip known, doubt goes on storing the next copy.
        if (state.newest && state.newest->capture_no <= clip.capture_no)
          state.newest = Newest{std::move(key), clip.capture_no, *id};
        return Outcome::Stored;
      case Commit::Taken:
        remove_files(p);
        return Outcome::Dropped;
      case Commit::ClearUnderWay:
        continue;  // waited out, then looked at again
      case Commit::Failed:
        return Outcome::StoreRefusal;
    }
  }
}

void note_count() {
  const std::size_t now = unstored();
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

void name_this_thread(const char* name) {
#if defined(__linux__)
  pthread_setname_np(pthread_self(), name);
#else
  (void)name;
#endif
}

// Pauses after a failed attempt at the list's index: the first, and the
// longest that the doubling reaches.
constexpr std::chrono::minutes INDEX_RETRY_FIRST{1};
constexpr std::chrono::minutes INDEX_RETRY_MOST{60};

// How many of SQLite's steps the index's build makes between two looks at
// whether quit came: a few microseconds.
constexpr int INDEX_BUILD_STEP_OPS = 1000;

// How often the count of clips not yet stored is looked at.
constexpr auto COUNT_INTERVAL = std::chrono::milliseconds(250);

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
  if (clip.capture_no == 0) clip.capture_no = capture::next_capture_no();
  p.clip = std::move(clip);
  p.counted.hold(p.clip.capture_no);
  state.waiting_bytes += p.bytes;
  state.waiting.push_back(std::move(p));
  std::size_t dropped = 0;
  while (state.waiting_bytes > state.max_waiting_bytes && !state.waiting.empty()) {
    // The largest goes first: dropping a short text for a picture would
    // lose a clip and free next to nothing.
    auto largest = state.waiting.begin();
    for (auto it = state.waiting.begin(); it != state.waiting.end(); ++it)
      if (it->bytes > largest->bytes) largest = it;
    state.waiting_bytes -= largest->bytes;
    // Its files, if it had any written, go with it: no row will name them.
    remove_files(*largest);
    forget_newest(state, *largest);
    state.waiting.erase(largest);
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
  try {
    for (auto& clip : clips) add_waiting(state, std::move(clip));
    clips.clear();
  } catch (...) {
    // Out of memory for the queue itself: what did not get in is lost.
  }
  try {
    const FlushSettings settings = read_settings(conn);
    bool store_refused = false;
    bool held = false;
    std::string error;
    // How many clips before `it` wait for their own sake with no id kept.
    std::size_t unreserved = 0;
    for (auto it = state.waiting.begin(); it != state.waiting.end();) {
      Pending& p = *it;
      Outcome outcome = Outcome::Dropped;
      try {
        std::int64_t first_kept = 0;
        outcome = store_one(conn, data_dir, p, settings.dedup, state, unreserved, first_kept, error);
        if (outcome == Outcome::Stored && first_kept != 0) {
          // Everything before `it` waits for its own sake; those without an
          // id (the last ones) get theirs, in capture order.
          for (auto w = state.waiting.begin(); w != it; ++w)
            if (w->reserved_id == 0) w->reserved_id = first_kept++;
          unreserved = 0;
        }
      } catch (...) {
        // Out of memory for this clip (a huge image, say): it is skipped and
        // the next one gets its chance.
      }
      if (outcome == Outcome::StoreRefusal) {
        store_refused = true;
        break;
      }
      if (outcome == Outcome::Held) {
        held = true;
        break;
      }
      if (outcome == Outcome::OwnRefusal) {
        if (!p.own_warned) {
          p.own_warned = true;
          logging::log(logging::LogLevel::Warn, logging::LOG_WRITER,
                       "clip waits to be written, later clips go first: " + error);
        }
        if (p.reserved_id == 0) ++unreserved;
        ++it;
        continue;
      }
      if (outcome == Outcome::Stored && p.store_held) ++state.written_late;
      if (outcome == Outcome::Dropped) forget_newest(state, p);
      state.waiting_bytes -= p.bytes;
      // Pictures can be large; give each one back as soon as it is stored.
      it = state.waiting.erase(it);
    }
    // A clear may have come while the store was refused: what it took goes
    // now, not at the round that reaches it.
    look_for_clear(state);
    for (auto it = state.waiting.begin(); it != state.waiting.end();) {
      if (!cut_by_clear(state, *it)) {
        if (store_refused) it->store_held = true;
        ++it;
        continue;
      }
      state.waiting_bytes -= it->bytes;
      remove_files(*it);
      forget_newest(state, *it);
      it = state.waiting.erase(it);
    }
    if (held) {
      // Quit came during a clear: what is left is told at the exit.
    } else if (store_refused) {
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
      // busy timeout as well; they run once the store takes clips again.
      prune_and_remove(conn, data_dir, settings);
    }
  } catch (...) {
  }
  note_count();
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
      for (Pending& p : state.waiting) p.store_held = true;
      note_count();
      if (status == util::RecvStatus::Closed) open = false;
    } catch (...) {
    }
    if (!open) return std::nullopt;
    sys::sleep_ms(OPEN_RETRY_MS);
  }
}

// The writer connection's busy handler: waits like SQLite's own busy
// timeout, but no later than quit wants the writer done.
int wait_while_busy(void*, int count) {
  if (COMMITTING) return 0;
  static constexpr int DELAYS_MS[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  constexpr int N = static_cast<int>(std::size(DELAYS_MS));
  const int delay = DELAYS_MS[std::min(count, N - 1)];
  std::int64_t waited = 0;
  for (int i = 0; i < std::min(count, N); ++i) waited += DELAYS_MS[i];
  if (count >= N) waited += std::int64_t{count - N} * DELAYS_MS[N - 1];
  if (waited + delay > BUSY_WAIT_MS.load()) return 0;
  if (steady_ns(std::chrono::steady_clock::now()) >= STOP_BY.load()) return 0;
  sqlite3_sleep(delay);
  return 1;
}

// The steady clock as the index's back-off reads it.
std::chrono::steady_clock::time_point index_clock() {
  const std::int64_t test_ms = INDEX_CLOCK_MS.load();
  if (test_ms < 0) return std::chrono::steady_clock::now();
  return std::chrono::steady_clock::time_point(std::chrono::milliseconds(test_ms));
}

// The list's index of the store, built by the writer and nowhere else: its
// building reads the whole store and holds the write lock meanwhile, which
// no read and no event-loop handler may wait for.
struct ListIndex {
  bool built = false;
  std::chrono::steady_clock::time_point next_try = index_clock();
  std::chrono::minutes pause = INDEX_RETRY_FIRST;
};

// The writer is ending: its clip channel is closed (quit closed it, or the
// reader is gone).
bool ending(util::ChannelState<capture::ClipPayload>& channel) {
  std::lock_guard<std::mutex> lock(channel.mu);
  return channel.closed || channel.senders == 0;
}

// The build's progress handler. On a large store the build takes minutes,
// and quit must not wait for it: once the writer is ending the build ends
// at once (it is rolled back, and the next start builds it), so that the
// last attempt at the clips that wait gets the time.
int end_build_when_ending(void* channel) {
  if (auto step = INDEX_BUILD_STEP.load()) step();
  return ending(*static_cast<util::ChannelState<capture::ClipPayload>*>(channel));
}

// One attempt; a failure (another program holding the lock, a full disk)
// is tried again after a pause that doubles up to INDEX_RETRY_MOST, not at
// every open as it once was. One that the writer's end ended is not.
void try_list_index(const db::Connection& conn, ListIndex& index,
                    util::ChannelState<capture::ClipPayload>& channel) {
  if (auto step = INDEX_BUILD_STEP.load()) step();
  sqlite3_progress_handler(conn.get(), INDEX_BUILD_STEP_OPS, end_build_when_ending, &channel);
  auto made = db::ensure_list_index(conn);
  sqlite3_progress_handler(conn.get(), 0, nullptr, nullptr);
  if (made.ok()) {
    index.built = true;
    return;
  }
  if (ending(channel)) return;
  logging::log(logging::LogLevel::Warn, logging::LOG_WRITER,
               "list index not built: " + made.error().text + ", trying again in " +
                   std::to_string(index.pause.count()) + " min");
  index.next_try = index_clock() + index.pause;
  index.pause = std::min(index.pause * 2, INDEX_RETRY_MOST);
}

// What is still not stored as the writer ends: dropped, and said so once.
void report_left_at_exit(std::size_t left) {
  if (left == 0 || EXIT_REPORTED.exchange(true)) return;
  logging::log(logging::LogLevel::Warn, logging::LOG_WRITER,
               std::to_string(left) + " clip(s) not stored at exit, dropped");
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
    std::optional<db::Connection> conn;
    {
      AtWork work;
      conn = open_store(receiver, data_dir, state, open);
    }
    if (!conn) {
      report_left_at_exit(state.waiting.size());
      return;
    }
    sqlite3_busy_handler(conn->get(), wait_while_busy, nullptr);
    // Replaces SQLite's automatic checkpoint (see checkpoint_when_due).
    WAL_PAGES = 0;
    sqlite3_wal_hook(conn->get(), note_wal_pages, nullptr);
    // A failure to open that no clip waited through is nothing to recover from.
    if (state.waiting.empty()) state.failing = false;

    std::vector<capture::ClipPayload> batch;
    auto last_attempt = std::chrono::steady_clock::now() - RETRY_INTERVAL;
    ListIndex index;
    while (open) {
      try {
        const auto now = std::chrono::steady_clock::now();
        std::chrono::steady_clock::duration first_wait = IDLE_WAIT;
        if (!state.waiting.empty()) {
          first_wait = std::max<std::chrono::steady_clock::duration>(
              std::chrono::steady_clock::duration::zero(), last_attempt + RETRY_INTERVAL - now);
        }
        if (!index.built) {
          first_wait = std::min<std::chrono::steady_clock::duration>(
              first_wait,
              std::max<std::chrono::steady_clock::duration>(
                  std::chrono::steady_clock::duration::zero(), index.next_try - index_clock()));
        }
        if (open) open = gather_batch(receiver, batch, first_wait);
        const bool retry_due =
            !state.waiting.empty() &&
            std::chrono::steady_clock::now() >= last_attempt + RETRY_INTERVAL;
        // Once the channel is gone the program is ending: one last attempt
        // at what waits, and nothing will come after it.
        if (!batch.empty() || retry_due || !open) {
          AtWork work;
          flush(*conn, data_dir, batch, state);
          last_attempt = std::chrono::steady_clock::now();
        }
        if (!open) break;
        if (!index.built && index_clock() >= index.next_try) {
          // Clips that come meanwhile wait in the channel: the count looks.
          AtWork work;
          try_list_index(*conn, index, *receiver.state);
        }
      } catch (...) {
        // A clip that could not even be queued is lost; the rest go on.
        batch.clear();
      }
    }
    report_left_at_exit(state.waiting.size());
  } catch (...) {
  }
}

void stop(std::chrono::milliseconds bound) {
  Link& l = link();
  std::unique_lock<std::mutex> lock(l.mu);
  if (!l.running) return;
  const auto by = std::chrono::steady_clock::now() + bound;
  // A little before the bound, so that the writer still says what is left.
  STOP_BY.store(steady_ns(
      by - std::min<std::chrono::milliseconds>(bound / 4, std::chrono::milliseconds(250))));
  {
    // A writer waiting out a clear looks at the new bound.
    std::lock_guard<std::mutex> clears_lock(clears().mu);
  }
  clears().ended.notify_all();
  if (l.channel) util::close_channel(*l.channel);
  l.cv.notify_all();
  const bool ended = l.cv.wait_until(lock, by, [&] { return !l.running; });
  lock.unlock();
  if (!ended) report_left_at_exit(unstored());
  (void)logging::flush_log(static_cast<int>(std::max<std::int64_t>(
      100,
      std::chrono::duration_cast<std::chrono::milliseconds>(by - std::chrono::steady_clock::now())
          .count())));
}

void start(capture::ClipReceiver receiver, fs::path data_dir) {
  // A refusal the seam reports goes the way of one std::thread throws: the
  // receiver goes away with this call.
  if (sys::thread_start_refused()) return;
  Link& l = link();
  std::uint64_t run = 0;
  {
    std::lock_guard<std::mutex> lock(l.mu);
    l.channel = receiver.state;
    l.running = true;
    run = ++l.started;
  }
  STOP_BY.store(NO_STOP);
  EXIT_REPORTED.store(false);
  auto ended = [] {
    Link& link_ = link();
    {
      std::lock_guard<std::mutex> lock(link_.mu);
      link_.running = false;
    }
    link_.cv.notify_all();
  };
  try {
    std::thread([rx = std::move(receiver), dir = std::move(data_dir), ended]() mutable {
      name_this_thread("clip-writer");
      writer_loop(std::move(rx), std::move(dir));
      ended();
    }).detach();
  } catch (...) {
    // The receiver went with the lambda that was never run: the reader ends
    // at its next send, as it should when nothing can store its clips.
    ended();
    return;
  }
  try {
    // The writer itself may be deep in a wait for the store; the count of
    // what is not stored yet is told all the same.
    std::thread([run] {
      name_this_thread("clip-writer-cnt");
      Link& link_ = link();
      std::unique_lock<std::mutex> lock(link_.mu);
      auto over = [&] { return !link_.running || link_.started != run; };
      while (!over()) {
        lock.unlock();
        note_count();
        lock.lock();
        // An idle writer takes each clip as it comes and tells the count
        // itself: nothing to look at, and no wake-ups, until it is at work
        // or clips wait.
        if (!link_.at_work && WAITING_NOW.load() == 0) {
          link_.cv.wait(lock, [&] { return over() || link_.at_work; });
        } else {
          link_.cv.wait_for(lock, COUNT_INTERVAL, over);
        }
      }
    }).detach();
  } catch (...) {
    // Without it the tooltip is told at the end of each round only.
  }
}

}  // namespace writer
