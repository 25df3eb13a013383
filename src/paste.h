// Clipboard output and the paste routine: a stored clip goes back on the
// clipboard (in its original formats, as plain text, or as a bitmap), and
// Ctrl+V is typed into the window the user was working in.
//
// Every function here runs on the caller's thread, one call at a time (the
// desktop application's event-loop thread, the command-line program's main
// thread), and closes the clipboard before it returns. Each write opens,
// empties, fills and closes the clipboard once, so a listener sees one
// change per write. Every write makes the capture's attempts at the open
// (capture::open_clipboard_retrying, about 100 ms) before it fails, since
// clipboard monitors (Windows' clipboard history, this program's reader)
// open the clipboard right after each change; a write whose open fails
// leaves the clipboard as it was.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db.h"
#include "sys/sys.h"
#include "util/image.h"
#include "util/result.h"

namespace paste {

// How a clip is written back.
enum class PasteMode : std::uint8_t {
  Original = 0,   // the formats it was captured in
  PlainText = 1,  // its text alone, as Unicode text
  Image = 2,      // a bitmap: the stored image, or a rich clip's data-URI image
};

// The paste target: the last window in front that a paste may go into
// (neither the program's own nor the shell's: lib::note_foreground). Null
// until there was one; may name a window that has closed since. Read and
// written on the event-loop thread.
extern std::atomic<sys::Window> PREV_FOREGROUND;

// The error texts of this module.
inline constexpr std::string_view ERR_WRITE = "写入剪贴板失败";
inline constexpr std::string_view ERR_EMPTY_FILE_LIST = "文件列表为空";
inline constexpr std::string_view ERR_NO_IMAGE_FILE = "图片不存在";
inline constexpr std::string_view ERR_IMAGE_AS_TEXT = "图片条目不支持纯文本粘贴";
inline constexpr std::string_view ERR_NOT_AN_IMAGE = "该条目没有图片";
inline constexpr std::string_view ERR_NO_EMBEDDED_IMAGE =
    "该条目没有可提取的本地图片(远程图片暂不支持)";
inline constexpr std::string_view ERR_BAD_DATA_URI = "图片数据格式无效";
// The clipboard image facility's texts.
inline constexpr std::string_view ERR_CLIPBOARD_HELD =
    "The native clipboard is not accessible due to being held by another party.";
inline constexpr std::string_view ERR_IMAGE_CONVERSION =
    "The image or the text that was about the be transferred to/from the clipboard could not be "
    "converted to the appropriate format.";
inline constexpr std::string_view ERR_CLIPBOARD_UNKNOWN_PREFIX =
    "Unknown error while interacting with the clipboard: ";

// The pause between bringing the target to the front and typing Ctrl+V, so
// that it has finished activating when the keys arrive.
inline constexpr std::uint32_t FOCUS_SETTLE_MS = 90;
// After that pause, the paste looks this often, KEY_POLL_MS apart, for the
// target to be in front (200 ms), and then for the user to let go of Shift,
// Alt and Win (500 ms).
inline constexpr std::uint32_t KEY_POLL_MS = 10;
inline constexpr int FOREGROUND_WAIT_POLLS = 20;
inline constexpr int MODIFIER_WAIT_POLLS = 50;
// An unassigned virtual key, pressed and released while a Shift, Alt or
// Win is still held, so that its release is not a bare one (which opens
// the menu bar or the Start menu).
inline constexpr std::uint16_t MASK_VK = 0xE8;
// Logged (target LOG_PASTE, INFO) when the target is not in front after the
// switch: the clip is left on the clipboard.
inline constexpr std::string_view LOG_SWITCH_REFUSED =
    "foreground switch refused, fallback to manual paste";

// Logged (target LOG_PASTE, INFO) when no keys are sent because the target
// runs at a higher integrity level than this program (elevated, or a
// uiAccess tool), or at one that cannot be read: the clip is left on the
// clipboard.
inline constexpr std::string_view LOG_TARGET_ELEVATED =
    "target window elevated, fallback to manual paste";
inline constexpr std::string_view LOG_INTEGRITY_UNKNOWN =
    "target window's integrity level unknown, fallback to manual paste";

// The scratch file, in the caller's temp folder, that holds the bytes of the
// last image taken from a rich clip. Overwritten by the next such paste.
inline constexpr std::string_view SCRATCH_IMAGE_NAME = "paste_image.png";

// ---- Writing a clip to the clipboard ----

// Every write opens the clipboard with this message-only window of the
// writing thread: opened without a window, EmptyClipboard leaves the
// clipboard without an owner, and Windows then refuses SetClipboardData.
inline constexpr const char16_t* OWNER_CLASS = u"OstrelClipboardOwnerWnd";
inline constexpr const char16_t* OWNER_WINDOW = u"ostrel_clipboard_owner";

// The calling thread's owner window, made on its first write and kept for
// the thread's life; 0 when it cannot be made (the write then fails and
// leaves the clipboard as it was).
sys::Window clipboard_owner_window();

// Puts `detail` on the clipboard in the formats it was captured in: a file
// list as CF_HDROP; an image as "PNG" and CF_DIBV5 (from image_path, else
// thumb_path); other kinds as CF_UNICODETEXT plus "HTML Format" when html is
// present. Error texts: "文件列表为空", "图片不存在", "写入剪贴板失败", or the
// image reading's own text. The command-line program's copy.
util::Status copy_detail_to_clipboard(const db::ClipDetail& detail);

// The same write as copy_detail_to_clipboard; the paste routine's Original
// mode.
util::Status write_entry_original(const db::ClipDetail& detail);

// The clipboard access facility's text write: replaces the clipboard
// content with `text` as the Unicode text block alone. Errors are the facility's: ERR_CLIPBOARD_HELD when the clipboard cannot
// be opened, else ERR_CLIPBOARD_UNKNOWN_PREFIX and the step that failed
// with the system's error code (the block not allocated, the clipboard not
// emptied, the text refused).
util::Status write_text_clipboard(std::string_view text);

// Reads the image file at `path` (PNG or BMP, told apart by content), and
// writes it as "PNG" then CF_DIBV5. Errors: the system's "{} (os error {})"
// when the file cannot be read, the codec's text when it cannot be decoded,
// or the clipboard image facility's text (see write_image_rgba).
util::Status write_image_clipboard(const std::filesystem::path& path);

// The clipboard image facility: opens the clipboard, empties it, sets "PNG"
// and then CF_DIBV5, and closes it. The PNG file is encoded before the clipboard
// is touched, so a failure to encode leaves the clipboard as it was. Errors:
// ERR_CLIPBOARD_HELD, ERR_IMAGE_CONVERSION, or ERR_CLIPBOARD_UNKNOWN_PREFIX
// followed by a detail (emptying failed, the bitmap could not be allocated
// or was refused). A "PNG" block that cannot be set is left out; CF_DIBV5,
// which every program reads, must be set.
util::Status write_image_rgba(const util::ClipImage& image);

// Replaces the clipboard content with one block under `format`: `data` plus
// one zero byte. True only when the block was handed to the clipboard. The
// block is prepared before the clipboard is opened, so a failure to
// allocate leaves the clipboard as it was.
bool set_raw_format(std::uint32_t format, std::string_view data);

// ---- Blocks (exact bytes, without set_raw_format's extra zero byte) ----

// The Unicode text block: `text` (UTF-8) as UTF-16LE units plus one zero
// unit. Line ends are kept as they are.
std::string unicode_text_block(std::string_view text);

// The "HTML Format" block: the 105-byte header "Version:0.9\r\nStartHTML:..."
// with StartHTML and StartFragment 105, EndHTML and EndFragment 105 plus the
// byte length of `html` up to its first zero byte, then that much of `html`
// unchanged, then one zero byte.
std::string html_format_block(std::string_view html);

// The CF_HDROP block: a DROPFILES header (pFiles 20, fWide 1) and each path
// as UTF-16LE units with a zero unit, closed by one more zero unit. Paths
// are written as given.
std::string build_hdrop(const std::vector<std::string>& paths);

// The CF_DIBV5 block of an RGBA image: a 124-byte BITMAPV5HEADER (32 bits,
// BI_BITFIELDS, sRGB, positive height) followed by BGRA pixels, bottom row
// first. `image.rgba` must hold width * height * 4 bytes.
std::string dibv5_block(const util::ClipImage& image);

// ---- Rich clips' embedded images ----

// The decoded bytes of the first "data:image/" URI in `html` (matched
// without regard to ASCII case, ended by the first '"', '\'' or '>'): the
// text between its first and second comma, trimmed of white space and
// decoded as padded standard Base64. Errors: ERR_NO_EMBEDDED_IMAGE (no such
// URI, or it never ends), ERR_BAD_DATA_URI (no comma), or the Base64
// decoder's text. The bytes are not checked to be an image.
util::Result<std::string> extract_embedded_image(std::string_view html);

// ---- The paste routine ----

// Writes `detail` in `mode`, then types Ctrl+V into `target`: true when the
// keystroke was sent into it; false when the clip is on the clipboard but
// no keystroke was sent (target null or closed, target of a higher or
// unknown integrity level than this process, the target not in front after
// the switch, key injection failed); an error text when the clip was not placed. Marks the write for
// the capture to skip (capture::IGNORE_NEXT) once the clipboard is open,
// after every check, file read and decode, so a copy another program makes
// meanwhile is still captured; a write that fails without changing the
// clipboard puts the mark back as it was. An Image paste of a
// rich clip keeps the extracted bytes in `temp_dir`/paste_image.png (the
// folder is created).
//
// Once the clip is placed and the target passed its checks, MASK_VK goes
// down and up when Shift, Alt or Win is held, and `before_switch` runs (the
// caller hides its own windows, so that the foreground falls back to the
// window behind them); then the target is restored when minimised and
// brought to the front, FOCUS_SETTLE_MS pass, and the keys go only when
// the window in front is the target or another window of its thread (else
// false, logged as LOG_SWITCH_REFUSED). Shift, Alt and Win still held are
// waited for and, when held on, released first (behind MASK_VK again). The
// keys of the Ctrl+V (the mask, those releases, Ctrl down, V, Ctrl up) go
// in one SendInput call, with the Ctrl of the side the user does not hold
// (none when the user holds both). Event-loop thread.
util::Result<bool> paste_detail(const db::ClipDetail& detail, PasteMode mode, sys::Window target,
                                const std::filesystem::path& temp_dir,
                                const std::function<void()>& before_switch = {});

// True only when the access token of process `pid` reports elevation; false
// on every failure.
bool is_process_elevated(std::uint32_t pid);

// The integrity level (sys::INTEGRITY_*) of the access token of process
// `pid`; nullopt when the process or its token cannot be opened or queried.
std::optional<std::uint32_t> process_integrity_level(std::uint32_t pid);

}  // namespace paste
