// Clipboard capture: the listener window and its supervisor, the reader
// thread, the reading of clipboard formats into a captured clip, and the
// capture filters.
//
// Road of a change: WM_CLIPBOARDUPDATE reaches the listener window on the
// thread "clip-listener"; wnd_proc puts one wake-up into the bounded wake
// channel (dropped when full); the thread "clip-reader" takes it, lets the
// program's own paste pass (IGNORE_NEXT), and capture_once reads the change
// into a ClipPayload that goes to the writer through the unbounded clip
// channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/sys.h"
#include "util/channel.h"
#include "util/image.h"
#include "util/result.h"

namespace capture {

// The clipboard image as read (8-bit RGBA, rows top to bottom): the one image
// type, shared with the codec.
using ClipImage = util::ClipImage;

// One captured clip, moved from the reader through the clip channel to the
// writer.
struct ClipPayload {
  std::string kind;     // "text", "rich", "image" or "files"
  std::string content;  // the clip's text
  std::string source_app;
  std::string source_title;
  std::optional<std::string> html;                    // rich clips only
  std::optional<std::vector<std::string>> file_list;  // file-list clips only
  std::optional<ClipImage> image_data;                // image clips only
  // When it was read (db::now_ms); the row's creation time, also when the
  // clip reaches the store late. Absent: the time of the insert.
  std::optional<std::int64_t> captured_at;
  // Its place in the order of capture (next_capture_no, taken as it is
  // read): what a clear compares, since the wall clock can step. 0: its
  // sender gave none, and the writer or a clear gives it one when either
  // first meets it.
  std::uint64_t capture_no = 0;
};

using ClipSender = util::Sender<ClipPayload>;
using ClipReceiver = util::Receiver<ClipPayload>;

// A wake-up carries nothing: the clipboard may have changed.
struct Wake {};
using WakeSender = util::Sender<Wake>;
using WakeReceiver = util::Receiver<Wake>;

inline constexpr std::size_t WAKE_CAPACITY = 64;
inline constexpr const char16_t* LISTENER_CLASS = u"OstrelListenerWnd";
inline constexpr const char16_t* LISTENER_WINDOW = u"ostrel_listener";
// Pause between two listener runs.
inline constexpr std::uint32_t LISTENER_RESTART_MS = 5000;

// ---- Process-wide state ----

// Executable file names whose copies are not captured. Unset until
// apply_filters or start; read and replaced only under `mu`.
struct ExcludedApps {
  std::mutex mu;
  std::atomic<bool> initialised{false};
  std::vector<std::string> names;
};
extern ExcludedApps EXCLUDED_APPS;
extern std::atomic<bool> SKIP_IMAGES;
extern std::atomic<bool> SKIP_FILES;
// Set by the paste routine just before it writes the clipboard; the reader
// swaps it with false at every wake-up and skips that wake-up when it was set.
extern std::atomic<bool> IGNORE_NEXT;
// Other processes whose windows show the program's own pages (the browser
// app windows of the Windows build): a change made while one of their
// windows has the foreground is the program's own too. Null: none. Set by
// the shell before start; called on the reader thread.
extern std::atomic<bool (*)(std::uint32_t pid)> SHOWS_OWN_PAGES;
// The clipboard sequence number handled last (reader thread only).
extern std::atomic<std::uint32_t> LAST_SEQ;

// The next number in the order of capture: 1 for the first clip, then one
// more for each. Any thread.
std::uint64_t next_capture_no();
// The number given last; 0 before the first. Any thread.
std::uint64_t last_capture_no();

// The wake sender of the running listener, for its window procedure; an
// empty sender when there is none.
struct SignalSlot {
  std::mutex mu;
  WakeSender tx;
};
extern SignalSlot SIGNAL_TX;

// The registered formats by which a program marks its copy as not for
// clipboard monitors: the first two by being present, the other two by
// holding the DWORD 0 (not for the clipboard history; not to leave the
// machine through the cloud clipboard).
inline constexpr const char16_t* EXCLUDE_FORMAT = u"ExcludeClipboardContentFromMonitorProcessing";
inline constexpr const char16_t* VIEWER_IGNORE_FORMAT = u"Clipboard Viewer Ignore";
inline constexpr const char16_t* HISTORY_FORMAT = u"CanIncludeInClipboardHistory";
inline constexpr const char16_t* CLOUD_FORMAT = u"CanUploadToCloudClipboard";

// ---- Filters ----

// Installs the excluded programs and the two skip flags. Event-loop thread.
void apply_filters(std::vector<std::string> excluded_apps, bool skip_images, bool skip_files);

// True when an entry of `list` equals `name` with ASCII letters compared
// without case; no trimming, wildcards or paths.
bool is_excluded_app(const std::vector<std::string>& list, std::string_view name);

// ---- Reading the clipboard (portable, above sys) ----

// The pauses between the open attempts of one read of the capture, and of
// one write of the clipboard: growing, about 100 ms in all, so that each
// outlasts another reader (Windows' clipboard history, other monitors, this
// program's own reader right after a paste), which holds the clipboard for
// some milliseconds on every change.
inline constexpr std::uint32_t OPEN_PAUSES_MS[] = {1, 2, 4, 8, 15, 30, 40};
// The pauses before each further read of a change whose read found the
// clipboard held throughout; the change is given up (with a WARN) after the
// last, about a second after it came.
inline constexpr std::uint32_t REREAD_PAUSES_MS[] = {100, 200, 300};

// OpenClipboard(owner), then once more after each of OPEN_PAUSES_MS; true
// once open (the caller closes it). Every open of the capture's reads
// (owner 0) and of paste's writes (its owner window).
bool open_clipboard_retrying(sys::Window owner = 0);

// The bytes of `format` on the open clipboard; nullopt when absent or when
// the block cannot be locked or copied.
std::optional<std::string> read_clipboard_bytes(std::uint32_t format);

// CF_UNICODETEXT block (UTF-16LE) to UTF-8, cut before the first NUL;
// unpaired surrogates become U+FFFD, an odd last byte is ignored.
std::string decode_unicode_text(std::string_view block);

// The paths of a CF_HDROP block (DROPFILES header, then NUL-separated paths
// closed by an empty one; wide or ANSI as its header says) in order. nullopt
// when the header does not fit the block.
std::optional<std::vector<std::string>> parse_file_list(std::string_view block);

// The HTML of "HTML Format" data: up to EndHTML when the header's StartHTML
// and EndHTML are decimal offsets with StartHTML <= EndHTML <= the data's
// size, and never past the first NUL byte (else to the end); from the first
// "<html" before that end, else from the first "<", else from the start.
// The result never holds a NUL byte.
std::string_view extract_html(std::string_view data);

// A CF_DIB / CF_DIBV5 block (BITMAPINFOHEADER, V4 or V5 header; 24- or
// 32-bit BI_RGB, 32-bit BI_BITFIELDS / BI_ALPHABITFIELDS; either row
// order) as RGBA rows top to bottom. Every size is checked against the
// block before anything is allocated; images of more than
// util::MAX_IMAGE_PIXELS pixels are refused.
util::Result<ClipImage> parse_dib(std::string_view block);

// The last component of a path split on "\" and "/" ("" when it ends in one).
std::string_view last_path_component(std::string_view path);

// Plain text of HTML: tags dropped, six entities decoded once each, white
// space runs (Unicode White_Space) collapsed to one blank and trimmed.
std::string strip_tags(std::string_view html);

// One clipboard change to at most one clip. Skips, before anything of the
// clipboard is opened: an unchanged sequence number; no foreground window;
// a copy of the program's own (SHOWS_OWN_PAGES included) or of an excluded
// program, by the window in front or by the clipboard's owner window of
// another process; a copy carrying EXCLUDE_FORMAT or VIEWER_IGNORE_FORMAT.
// While the program's own window is in front, a copy whose owner is
// another process's window is that program's (named after the owner
// window); with no owner it is the program's own. Then one open copies out
// the DWORD markers (HISTORY_FORMAT, CLOUD_FORMAT: 0 or unreadable is
// private), the text, file list, HTML and, when the text is blank, the
// image's blocks; they are decoded once the clipboard is closed. No clip
// when the number moved before that open: the newer change brings its own
// wake-up. An open that finds the clipboard held throughout is made again
// after each of REREAD_PAUSES_MS; after the last the change is given up
// with a WARN. Never fails; logs only that WARN. Reader thread only.
std::optional<ClipPayload> capture_once();

// ---- Threads ----

// Body of "clip-listener": the message-only window registered as clipboard
// listener, and its message loop, on a thread of raised priority (as the
// reader's). Returns when the loop ends or the window cannot be set up.
void listener_main(WakeSender wake);

// The listener window's procedure: one non-blocking wake-up per
// WM_CLIPBOARDUPDATE; everything goes on to DefWindowProcW.
std::intptr_t SYS_CALLBACK wnd_proc(sys::Window window, std::uint32_t msg, std::uintptr_t wparam,
                                    std::intptr_t lparam);

// Body of "clip-listener-supervisor": runs the listener on a thread of its
// own and starts it again LISTENER_RESTART_MS after it ends, forever.
[[noreturn]] void listener_supervisor_loop(WakeSender wake);

// Body of "clip-reader": raises the thread's priority above normal, so
// that on a busy machine a change is read before the next one replaces it;
// then for each wake-up, consume IGNORE_NEXT, run capture_once and send the
// clip. Returns when the wake channel closes or the clip channel has no
// receiver.
void reader_loop(WakeReceiver wake, ClipSender clips);

// Starts the supervisor and the reader (detached) and returns the clip
// receiver for the writer. Once, at start-up, on the event-loop thread.
ClipReceiver start();

}  // namespace capture
