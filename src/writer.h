// The clip writer: the thread "clip-writer" that takes captured clips from the
// clip channel, gathers them into small batches and stores them: consecutive
// duplicates dropped, image clips written as PNG files into the folder
// "images" of the data directory, each clip inserted, and the history pruned
// by count and by age after every batch, with the image files of the pruned
// clips removed.
//
// A clip the store or the disk cannot take now is not lost: it waits in the
// writer and is tried again at the next batch and at least every
// RETRY_INTERVAL, stored with its capture time. When the store itself
// refuses (a lock held too long, a full disk, a read-only file, a table this
// version cannot fill) every clip waits, and they are written in capture
// order. When only the clip's own part is refused (its image files, a value
// too big for the store), that clip waits or is dropped on its own and the
// later ones are written; a clip written late still gets its row in capture
// order (an id kept for it below theirs), so the list and the quick paste
// see the history in the order it was copied.
// What waits is bounded by MAX_WAITING_BYTES; past it the largest waiting
// clips go first, and the log says how many went.
//
// What the user says reaches the waiting clips too: a clear (clear_with)
// takes every clip captured before it began, wherever it waits, and none
// captured after, whatever the store's lock, size or clock; a clip of a
// program that is excluded by the time it would be written is not written;
// a row either of them takes never commits; and quit (stop) gives the
// writer one last attempt within QUIT_WAIT, logging how many clips were left
// unwritten. A copy is dropped as a repeat only of the clip that stands
// newest in the history, the waiting clips included.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture.h"
#include "db.h"

namespace writer {

// A batch closes at this many clips, or after BATCH_GAP without a new one.
inline constexpr std::size_t MAX_BATCH = 32;
inline constexpr std::chrono::milliseconds BATCH_GAP{10};
// Pause between two attempts at opening the store.
inline constexpr std::uint32_t OPEN_RETRY_MS = 3000;
// While clips wait for the store, the longest pause before the next attempt.
inline constexpr std::chrono::milliseconds RETRY_INTERVAL{3000};
// The most that the waiting clips may take (see clip_bytes).
inline constexpr std::uint64_t MAX_WAITING_BYTES = std::uint64_t{256} << 20;
// How long an idle writer waits for a clip in one go. Nothing is due while
// it waits; the bound only keeps the wait's arithmetic far from overflow.
inline constexpr std::chrono::hours IDLE_WAIT{24};
// How long quit waits for the writer's last attempt at the clips not yet
// stored: a store locked by another program must not keep the program from
// ending.
inline constexpr std::chrono::milliseconds QUIT_WAIT{3000};
// Side of the square thumbnail "{stamp}_thumb.png".
inline constexpr std::uint32_t THUMB_SIZE = 160;
// The full image "{stamp}.png" is written only up to this much RGBA data
// (1280 x 1024 pixels).
inline constexpr std::uint64_t MAX_FULL_IMAGE_BYTES = 5'242'880;

// What makes two consecutive clips equal: the kind and a key text (the
// paths of a file list joined with "|"; for an image its width, height,
// byte length and a hash of its pixels; else the clip text).
struct DedupKey {
  std::string kind;
  std::string key;
  bool operator==(const DedupKey&) const = default;
};

// The three settings a flush reads, with their defaults applied.
struct FlushSettings {
  std::int64_t max_clips = 500;  // at least 1
  std::int64_t expire_days = 0;  // at least 0; pruning by age only when above 0
  bool dedup = true;             // off only for the exact text "false"
};

// The paths of the image files written for one clip; absent when not written.
struct ImageFiles {
  std::optional<std::string> image_path;
  std::optional<std::string> thumb_path;
  bool failed = false;  // memory ran out: nothing was kept, the clip is skipped
  // The file system refused a file (its own text): nothing was kept, and the
  // clip waits to be written again.
  std::optional<std::string> error;
};

// An image stamp whose files a sweep of the images folder spares while this
// value lives: held from before the first file of a clip is written until
// its row is in, also while the clip waits for the store.
struct StampHold {
  std::optional<std::string> base;
  StampHold() = default;
  StampHold(StampHold&& other) noexcept : base(std::move(other.base)) { other.base.reset(); }
  StampHold& operator=(StampHold&& other) noexcept;
  StampHold(const StampHold&) = delete;
  StampHold& operator=(const StampHold&) = delete;
  ~StampHold();
  // Holds `stamp` (releasing any stamp held before).
  void hold(const std::string& stamp);
  void release();
};

// A clip's place in the count of clips not yet stored (unstored) while this
// value lives; a clear takes it out at once.
struct CountHold {
  std::uint64_t serial = 0;  // 0: none
  CountHold() = default;
  CountHold(CountHold&& other) noexcept : serial(other.serial) { other.serial = 0; }
  CountHold& operator=(CountHold&& other) noexcept;
  CountHold(const CountHold&) = delete;
  CountHold& operator=(const CountHold&) = delete;
  ~CountHold();
  // Counts the clip numbered `capture_no` (releasing what was held before).
  void hold(std::uint64_t capture_no);
  void release();
};

// A clip on its way into the store, with what was done for it so far.
struct Pending {
  capture::ClipPayload clip;  // numbered (capture_no is not 0)
  std::uint64_t bytes = 0;    // clip_bytes(clip)
  // It repeats no clip before it and stood newest when it was looked at.
  bool checked = false;
  bool files_done = false;  // `files` are on disk (image clips)
  ImageFiles files;
  StampHold held;
  CountHold counted;
  bool own_warned = false;  // its own refusal was logged
  bool store_held = false;  // it waited for a store that refused
  // The row id kept for it when a later clip went into the store first, so
  // that its row, written late, takes its place in the order of capture
  // rather than the top of the list. 0: none kept.
  std::int64_t reserved_id = 0;
};

// How many clears clear_with has made so far. Any thread.
std::uint64_t clears_made();

// The clip that stands newest in the history as the user sees it, the
// waiting clips included in their capture order: the one clip a copy can
// repeat. A clip taken in stands newest until a later one is; a clip written
// late takes its place in the order of capture, below the clips that went
// first.
struct Newest {
  DedupKey key;
  std::uint64_t capture_no = 0;
  std::int64_t row = 0;  // its row, once stored (0 while it waits)
};

// What the writer thread keeps between batches.
struct WriterState {
  // None at start, after a clear that took it, and once it was dropped.
  std::optional<Newest> newest;
  // Clips not yet in the store, oldest first.
  std::deque<Pending> waiting;
  std::uint64_t waiting_bytes = 0;
  std::uint64_t max_waiting_bytes = MAX_WAITING_BYTES;
  // A run of refusals of the store is on: its first refusal was logged.
  bool failing = false;
  // Clips stored late that waited for the store in the current run.
  std::uint64_t written_late = 0;
  // The last clear this state has taken in (those made before it was made
  // are not its concern), and what the clears take: every clip numbered up
  // to `cut` (capture::ClipPayload::capture_no).
  std::uint64_t clears_seen = clears_made();
  std::uint64_t cut = 0;
};

// Told the number of clips not yet stored (unstored) each time it changes,
// within a second of the change, on a writer thread; null: no one. Set by
// the shell before start.
extern std::atomic<void (*)(std::size_t waiting)> WAITING_CHANGED;
// unstored at the last change told; any thread.
extern std::atomic<std::size_t> WAITING_NOW;

// For tests: how long the writer waits for another connection's lock before
// a statement fails (db::BUSY_TIMEOUT_MS).
extern std::atomic<int> BUSY_WAIT_MS;
// For tests: called on the writer thread as an attempt at the list index
// begins, and at each look its build takes at whether quit came (every
// thousand of SQLite's steps), before it looks; a test can hold the build
// there as a large store would.
extern std::atomic<void (*)()> INDEX_BUILD_STEP;
// For tests of the list index's back-off: while not negative, what the
// writer reads instead of the steady clock (in milliseconds) when it times
// its attempts at the index.
extern std::atomic<std::int64_t> INDEX_CLOCK_MS;

// The clips captured and not yet stored: those the writer holds and those
// still in the clip channel of the started writer. Any thread.
std::size_t unstored();

// Runs `clear` (the store's clear of every clip), marking first where the
// clips captured so far end. While it runs the writer commits no row, so
// the clear deletes exactly the rows of clips captured before it began.
// When it succeeds, no clip captured before it began is ever stored: those
// in the clip channel go at once, those the writer holds at its next look
// (and out of unstored at once), and the next clip is no repeat of one of
// them; every clip captured since is stored as usual. When it fails nothing
// changes. Event-loop thread; returns clear's result.
util::Result<std::uint64_t> clear_with(const std::function<util::Result<std::uint64_t>()>& clear);

// Closes the clip channel of the started writer (the reader ends at its next
// send), and waits at most `bound` for the writer's last attempt at what it
// holds; its waits for the store end before the bound. The clips still not
// stored are dropped with a WARN naming how many, and the log is flushed.
// Does nothing without a running writer. Once, at quit, on the event-loop
// thread.
void stop(std::chrono::milliseconds bound);

// The dedup key of `clip`. Never fails.
DedupKey dedup_key(const capture::ClipPayload& clip);

// Reads "max_clips", "expire_days" and "dedup" afresh from the store;
// unreadable values give the defaults, a "max_clips" below 1 counts as 500
// and an "expire_days" below 0 as 0 (the bounds the settings page writes).
FlushSettings read_settings(const db::Connection& conn);

// The memory a waiting clip is counted for: its texts, file paths and the
// pixel bytes of its image.
std::uint64_t clip_bytes(const capture::ClipPayload& clip);

// Writes the thumbnail and, when small enough, the full image of `image`
// into `data_dir`/images under the first free stamp at or after the writer's
// clock, so an earlier clip's files are never overwritten. (flush holds the
// stamp's names in hand from before the first file is written until the
// clip's row is in; this call on its own does not keep them.) Returns absolute
// paths of the files written; a file the encoder cannot make is absent. When
// the file system refuses the folder or a file, removes what it wrote and
// sets `error`; when memory runs out, removes what it wrote and sets
// `failed`. Never throws.
ImageFiles write_image_files(const std::filesystem::path& data_dir,
                             const capture::ClipImage& image);

// Removes the files directly in `data_dir`/images that no clip row names
// and that the writer does not have in hand, i.e. has not written (or is
// not writing) for a clip whose row it has yet to insert; with
// `written_before`, only files last written before it. What lies outside
// that folder, sub-folders and every failure are left alone. Returns the
// number of files removed. Any thread; never throws.
std::size_t remove_orphan_images(const db::Connection& conn, const std::filesystem::path& data_dir,
                                 std::optional<std::filesystem::file_time_type> written_before);

// Removes the files named by a prune, but only those that lie directly in
// `data_dir`/images: a path stored elsewhere is left alone. Errors are
// ignored. Returns the number of files removed.
std::size_t remove_pruned_files(const std::filesystem::path& data_dir,
                                const std::vector<std::string>& paths);

// Numbers `clip` when its sender did not (capture::next_capture_no) and
// puts it at the end of the waiting clips, then, while they take more
// than max_waiting_bytes, drops the largest waiting clip (the oldest of
// equals), so that big images go before any text; a WARN line names how many
// went. Returns that number. Writer thread only.
std::size_t add_waiting(WriterState& state, capture::ClipPayload clip);

// Empties `batch` into the waiting clips (add_waiting), then stores the
// waiting clips in order: drops a clip a clear took, one of an excluded
// program, and one whose key equals that of the newest clip (when dedup is
// on; a row the user deleted is newest no more), writes image files, and
// inserts with the clip's capture time, in a transaction that commits only
// when, as it commits, no clear is under way or took the clip and its
// program is not excluded; a clear under way is waited for. A clip refused
// for its own sake (its image files, a value the store cannot hold) waits
// on its own with a WARN of its own, or is dropped with one when no later
// attempt can mend it; the round goes on, and the first later clip stored
// keeps row ids for the waiting ones below its own. The first refusal of the store
// stops the round: that clip and every clip after it wait for the next
// flush, and the prunes do not run (they would only wait out the busy
// timeout as well); after any other round the history is pruned and the
// pruned clips' files removed. The first refusal of a run logs WARN
// with the store's text; the first round the store takes after it logs INFO
// with the number written late. A clip that runs out of memory is skipped;
// nothing escapes. Writer thread only.
void flush(const db::Connection& conn, const std::filesystem::path& data_dir,
           std::vector<capture::ClipPayload>& batch, WriterState& state);

// Gathers the next batch into `batch` (expected empty): waits up to
// `first_wait` for a first clip, then adds clips while each arrives within
// BATCH_GAP, up to MAX_BATCH. A wait that brings nothing leaves the batch
// empty. Returns false once the channel is closed and drained; the batch may
// then still hold clips. `receiver` is the clip channel's receiving end; any
// type with its recv_for will do, so that the waits can be driven on a clock
// of one's own.
template <typename Receiver>
bool gather_batch(Receiver& receiver, std::vector<capture::ClipPayload>& batch,
                  std::chrono::steady_clock::duration first_wait = BATCH_GAP) {
  std::optional<capture::ClipPayload> item;
  auto status = receiver.recv_for(first_wait, item);
  if (status != util::RecvStatus::Received) return status != util::RecvStatus::Closed;
  batch.reserve(MAX_BATCH);
  batch.push_back(std::move(*item));
  while (batch.size() < MAX_BATCH) {
    status = receiver.recv_for(BATCH_GAP, item);
    if (status == util::RecvStatus::Closed) return false;
    if (status == util::RecvStatus::Timeout) break;
    batch.push_back(std::move(*item));
  }
  return true;
}

// The body of the writer thread: opens the store (retrying every
// OPEN_RETRY_MS with an ERROR line while it cannot; the clips that arrive
// meanwhile wait, within the bound), then blocks until a clip arrives,
// gathers its batch and flushes it; while clips wait for the store it flushes
// again at the latest RETRY_INTERVAL after the last attempt. Builds the
// store's list index (db::ensure_list_index) when the store lacks it, between
// batches and at work (the count of clips not yet stored is told meanwhile);
// a failure is logged as "list index not built: {error}, trying again in
// {N} min" and tried again after that pause, which doubles from a minute up
// to an hour; stop ends a build at once, and it is tried at the next start.
// Ends once the channel closes and is drained, after one last attempt at
// what waits; what is still not stored then is dropped with a WARN naming
// how many. Never throws.
void writer_loop(capture::ClipReceiver receiver, std::filesystem::path data_dir);

// writer_loop with another bound on the waiting clips.
void run_writer(capture::ClipReceiver receiver, const std::filesystem::path& data_dir,
                std::uint64_t max_waiting_bytes);

// Starts the detached thread "clip-writer" running writer_loop, and
// "clip-writer-cnt", which tells WAITING_CHANGED of changes in unstored
// while the writer runs, and returns at once. When the thread cannot be
// started the receiver is dropped, which ends the reader at its next send.
// Never fails. One writer at a time: the next start only after stop, or
// after the channel closed and the writer ended.
void start(capture::ClipReceiver receiver, std::filesystem::path data_dir);

}  // namespace writer
