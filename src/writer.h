// The clip writer: the thread "clip-writer" that takes captured clips from the
// clip channel, gathers them into small batches and stores them: consecutive
// duplicates dropped, image clips written as PNG files into the folder
// "images" of the data directory, each clip inserted, and the history pruned
// by count and by age after every batch, with the image files of the pruned
// clips removed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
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
  std::int64_t max_clips = 500;
  std::int64_t expire_days = 0;  // pruning by age only when above 0
  bool dedup = true;             // off only for the exact text "false"
};

// The paths of the image files written for one clip; absent when not written.
struct ImageFiles {
  std::optional<std::string> image_path;
  std::optional<std::string> thumb_path;
  bool failed = false;  // memory ran out: nothing was kept, the clip is skipped
};

// The dedup key of `clip`. Never fails.
DedupKey dedup_key(const capture::ClipPayload& clip);

// Reads "max_clips", "expire_days" and "dedup" afresh from the store;
// unreadable values give the defaults.
FlushSettings read_settings(const db::Connection& conn);

// Writes the thumbnail and, when small enough, the full image of `image`
// into `data_dir`/images under the first free stamp at or after the writer's
// clock, so an earlier clip's files are never overwritten. (flush holds the
// stamp's names in hand from before the first file is written until the
// clip's row is in; this call on its own does not keep them.) Returns absolute
// paths of the files written; what could not be written is absent. When
// memory runs out, removes what it wrote and sets `failed`. Never throws.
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

// Stores the clips of `batch` in order and empties it: drops a clip whose key
// equals `last_key` (when dedup is on), writes image files, inserts, then
// prunes and removes the pruned clips' files. Updates `last_key`. A clip
// that fails (allocation, encoder) is skipped; nothing is reported and
// nothing escapes. Writer thread only.
void flush(const db::Connection& conn, const std::filesystem::path& data_dir,
           std::vector<capture::ClipPayload>& batch, std::optional<DedupKey>& last_key);

// Gathers the next batch into `batch` (expected empty): waits up to BATCH_GAP
// for a first clip, then adds clips while each arrives within BATCH_GAP,
// up to MAX_BATCH. An idle wait leaves the batch empty. Returns false once
// the channel is closed and drained; the batch may then still hold clips.
// `receiver` is the clip channel's receiving end; any type with its
// recv_for will do, so that the waits can be driven on a clock of one's own.
template <typename Receiver>
bool gather_batch(Receiver& receiver, std::vector<capture::ClipPayload>& batch) {
  std::optional<capture::ClipPayload> item;
  auto status = receiver.recv_for(BATCH_GAP, item);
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
// OPEN_RETRY_MS with an ERROR line while it cannot), then stores batches
// until the channel closes and is drained. Returns when done; never throws.
void writer_loop(capture::ClipReceiver receiver, std::filesystem::path data_dir);

// Starts the detached thread "clip-writer" running writer_loop and returns at
// once. When the thread cannot be started the receiver is dropped, which
// ends the reader at its next send. Never fails.
void start(capture::ClipReceiver receiver, std::filesystem::path data_dir);

}  // namespace writer
