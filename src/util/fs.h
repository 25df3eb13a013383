// File-system helpers whose failures read like the operating system's own
// messages: "{message} (os error {code})".
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace util {

// The operating system's message for `code` (errno on POSIX, a Win32 error
// code on Windows) with trailing white space removed, then " (os error N)".
std::string os_error_text(int code);

// An Error carrying os_error_text(code) and the code.
Error os_error(int code);

// Writes `bytes` to `path`, never reporting part of them as written:
// - a symbolic link is followed to the file it names (which is created when
//   missing), and an existing file is written, only where the kernel would
//   let it with fs.protected_symlinks and fs.protected_regular (2) on,
//   whatever the machine's setting and for root too: in a sticky folder that
//   every user can write, a link that is neither the user's nor the folder
//   owner's is not followed; in one that other users can write (its group's
//   included), such a file is not written. Either fails with EACCES and a
//   text that names it, and nothing is written (POSIX only);
// - a file that exists and is not a regular file (a device, a FIFO, a
//   console, a pipe) is opened and written directly; with `device_wait`, it
//   is opened without waiting for a reader (a FIFO that no one reads fails
//   at once) and the writing fails with the system's "would block" error
//   ("Resource temporarily unavailable" EAGAIN; on Windows WAIT_TIMEOUT)
//   once that time has passed, part of the bytes perhaps written;
// - anything else is written so that readers see either the old file or the
//   whole new one: the data goes to a temporary file in the target's folder,
//   is flushed, and is renamed over the target. An existing file keeps its
//   permission bits (on Windows its attributes); a new one gets the default
//   permissions (in the programs, their user's alone: keep_new_files_private).
//   On failure the target is unchanged and no temporary file is left behind.
// A reader of a FIFO that leaves early gives EPIPE, not a signal.
Status write_file_replace(const std::filesystem::path& path, std::string_view bytes,
                          std::optional<std::chrono::milliseconds> device_wait = std::nullopt);

// From this call on, every file and folder the process creates is its
// user's alone, whatever the umask it was started with (which it only
// tightens): with 0666 and 0777 asked for, 0600 and 0700, and SQLite's
// -wal and -shm take the mode of a store file made so. Called by each
// program's entry, before it starts a thread. On Windows nothing changes:
// a new file takes the permissions its folder hands down, and the data
// folder sits in the user's own profile.
void keep_new_files_private();

// Refuses `dir` as the data folder, in the manner of ssh's checks of its
// own files, when another user could read what it holds or put a folder,
// store or file of their own in its place: the folder (links followed) and
// every entry directly in it (the store and its -wal and -shm, the images,
// logs and temp folders; links not followed) must be the user's own, and
// the folder that holds it must be the user's or root's and writable by no
// one else, unless sticky (a group of the owner's alone is no one else).
// When `dir` does not exist, the nearest folder above it that does is held
// to that last rule: the missing ones will be made there. A path that is no
// folder, or cannot be looked at, passes: opening the store tells. The
// error (EACCES) names the path and what is wrong. Touches nothing. POSIX
// only: on Windows the folder inherits the user's profile ACL.
Status check_data_folder(const std::filesystem::path& dir);

// Makes the data folder `dir` its user's alone (0700), as one that an
// earlier version or a loose umask left open (0755, 0775) is, after
// check_data_folder has passed it (which it calls first: nothing of
// another user's is changed). Fails, changing nothing, when it cannot be
// made so, except on read-only media where no one else could write it
// either. A missing folder passes. Nothing on Windows.
Status make_folder_private(const std::filesystem::path& dir);

// `path` with symbolic links in its last component followed, through chains
// of them, to the path they finally name (which may not exist). A path that
// is no link comes back unchanged. Touches nothing.
std::filesystem::path follow_links(const std::filesystem::path& path);

// True when `a` and `b` name the same file, however each is spelled: the
// same file on disk when both exist (hard links, "." and "..", links,
// another case on Windows); when neither exists, the same name (ASCII case
// ignored on Windows) in the same folder on disk, once links are followed.
// Touches nothing.
bool same_file_target(const std::filesystem::path& a, const std::filesystem::path& b);

// Reads a whole file. Errors as os_error.
Result<std::string> read_file(const std::filesystem::path& path);

// UTF-8 text of a path, with the platform's own separators.
std::string path_to_utf8(const std::filesystem::path& path);

// The same, for a name that may not be valid text (a file someone else put
// in a folder of ours): what the text cannot hold becomes U+FFFD.
std::string path_to_utf8_lossy(const std::filesystem::path& path);

// Path from UTF-8 text.
std::filesystem::path path_from_utf8(std::string_view text);

}  // namespace util
