#include "paste.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>

#include "capture.h"
#include "logging/logging.h"
#include "util/base64.h"
#include "util/fs.h"
#include "util/text.h"

namespace paste {

std::atomic<sys::Window> PREV_FOREGROUND{0};

namespace {

constexpr std::size_t HTML_HEADER_LEN = 105;
constexpr std::size_t DIBV5_HEADER_LEN = 124;

util::Error error(std::string_view text) { return util::Error{std::string(text)}; }

util::Error unknown_clipboard_error(const std::string& detail) {
  return util::Error{std::string(ERR_CLIPBOARD_UNKNOWN_PREFIX) + detail};
}

// How one write went, beyond its result: whether the clipboard changed,
// which the paste routine needs to know to keep or drop its skip mark.
struct Write {
  // Set by the paste routine: mark the change for the capture to skip, once
  // the clipboard is open. Not before: while the open is retried, the
  // program holding the clipboard may copy, and its change must not take
  // the mark.
  bool mark_ignore = false;
  bool marked = false;
  bool previous_mark = false;
  bool changed = false;
};

void mark_ignore(Write& w) {
  if (!w.mark_ignore || w.marked) return;
  w.previous_mark = capture::IGNORE_NEXT.exchange(true);
  w.marked = true;
}

// A failed write that left the clipboard as it was causes no clipboard
// change, so nothing would consume the mark: the user's next copy would be
// skipped instead.
void after_failure(Write& w) {
  if (w.marked && !w.changed) capture::IGNORE_NEXT.store(w.previous_mark);
}

// A movable block that is freed unless the clipboard took it.
struct Block {
  sys::Memory handle = 0;
  Block() = default;
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ~Block() {
    if (handle != 0) sys::global_free(handle);
  }
  // Hands the block to the clipboard; on refusal the block stays ours.
  bool set(std::uint32_t format, Write& w) {
    if (handle == 0) return false;
    if (sys::set_clipboard_data(format, handle) == 0) return false;
    handle = 0;
    w.changed = true;
    return true;
  }
};

// Allocates a movable block of `bytes` plus `zeros` zero bytes and fills
// it. False (and no block) when allocation or locking fails.
bool fill_block(Block& block, std::string_view bytes, std::size_t zeros = 0) {
  const sys::Memory m = sys::global_alloc_moveable(bytes.size() + zeros);
  if (m == 0) return false;
  void* p = sys::global_lock(m);
  if (p == nullptr) {
    sys::global_free(m);
    return false;
  }
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  if (zeros > 0) std::memset(static_cast<char*>(p) + bytes.size(), 0, zeros);
  sys::global_unlock(m);
  block.handle = m;
  return true;
}

void put_u32(std::uint8_t* out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + std::size_t(i)] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF);
}

// BITMAPV5HEADER and bottom-up BGRA pixels, written straight into `out`
// (124 + 4 * width * height bytes, zeroed), so that a large image is not
// copied once more on its way to the clipboard.
void write_dibv5(const util::ClipImage& image, std::uint8_t* out) {
  const std::size_t w = image.width;
  const std::size_t h = image.height;
  const std::size_t row = w * 4;
  put_u32(out, 0, DIBV5_HEADER_LEN);
  put_u32(out, 4, image.width);
  put_u32(out, 8, image.height);  // positive: bottom row first
  put_u32(out, 12, 1 | (32u << 16));  // planes 1, 32 bits per pixel
  put_u32(out, 16, 3);            // BI_BITFIELDS
  put_u32(out, 20, static_cast<std::uint32_t>(row * h));
  put_u32(out, 40, 0x00FF0000);   // red mask
  put_u32(out, 44, 0x0000FF00);   // green mask
  put_u32(out, 48, 0x000000FF);   // blue mask
  put_u32(out, 52, 0xFF000000);   // alpha mask
  put_u32(out, 56, 0x73524742);   // LCS_sRGB
  put_u32(out, 108, 4);           // LCS_GM_IMAGES
  for (std::size_t y = 0; y < h; ++y) {
    const std::uint8_t* src = image.rgba.data() + (h - 1 - y) * row;
    std::uint8_t* dst = out + DIBV5_HEADER_LEN + y * row;
    for (std::size_t x = 0; x < w; ++x) {
      dst[4 * x + 0] = src[4 * x + 2];
      dst[4 * x + 1] = src[4 * x + 1];
      dst[4 * x + 2] = src[4 * x + 0];
      dst[4 * x + 3] = src[4 * x + 3];
    }
  }
}

// The CF_DIBV5 block of `image`, filled in place.
bool fill_dib_block(Block& block, const util::ClipImage& image) {
  const std::size_t size = DIBV5_HEADER_LEN + image.rgba.size();
  const sys::Memory m = sys::global_alloc_moveable(size);
  if (m == 0) return false;
  void* p = sys::global_lock(m);
  if (p == nullptr) {
    sys::global_free(m);
    return false;
  }
  std::memset(p, 0, size);
  write_dibv5(image, static_cast<std::uint8_t*>(p));
  sys::global_unlock(m);
  block.handle = m;
  return true;
}

// Holds the clipboard open for one write and closes it on every path.
struct OpenClipboard {
  bool open = false;
  ~OpenClipboard() {
    if (open) sys::close_clipboard();
  }
};

std::intptr_t SYS_CALLBACK owner_proc(sys::Window window, std::uint32_t msg, std::uintptr_t wparam,
                                      std::intptr_t lparam) {
  return sys::def_window_proc(window, msg, wparam, lparam);
}

void append_u16le(std::string& out, std::u16string_view units) {
  for (char16_t c : units) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>((c >> 8) & 0xFF));
  }
}

void put_u32(std::string& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + std::size_t(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The raw-format writer: one block under one format, replacing everything.
bool set_raw(std::uint32_t format, std::string_view data, Write& w) {
  Block block;
  // Prepared before the clipboard is opened: running out of memory then
  // leaves the user's clipboard alone, and the clipboard is held briefly.
  if (!fill_block(block, data, 1)) return false;
  const sys::Window owner = clipboard_owner_window();
  if (owner == 0) return false;
  OpenClipboard clip;
  clip.open = capture::open_clipboard_retrying(owner);
  if (!clip.open) return false;
  mark_ignore(w);
  if (sys::empty_clipboard()) w.changed = true;
  return block.set(format, w);
}

util::Status write_text(std::string_view text, Write& w) {
  if (!set_raw(sys::CF_UNICODETEXT, unicode_text_block(text), w)) return error(ERR_WRITE);
  return util::ok_status();
}

util::Status write_files(const std::optional<std::string>& file_paths, Write& w) {
  std::vector<std::string> paths;
  if (file_paths) {
    const auto parsed = nlohmann::json::parse(*file_paths, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_array()) {
      for (const auto& p : parsed) {
        if (!p.is_string()) {
          paths.clear();
          break;
        }
        paths.push_back(p.get<std::string>());
      }
    }
  }
  if (paths.empty()) return error(ERR_EMPTY_FILE_LIST);
  if (!set_raw(sys::CF_HDROP, build_hdrop(paths), w)) return error(ERR_WRITE);
  return util::ok_status();
}

// Text and HTML in one opening of the clipboard, so the capture sees one
// change. The text is the main format: without it the write fails; HTML
// that cannot be set is left out.
util::Status write_rich(std::string_view text, std::string_view html, Write& w) {
  Block text_block;
  if (!fill_block(text_block, unicode_text_block(text))) return error(ERR_WRITE);
  Block html_block;
  const std::uint32_t html_format = sys::register_clipboard_format(u"HTML Format");
  if (html_format != 0) fill_block(html_block, html_format_block(html));

  const sys::Window owner = clipboard_owner_window();
  if (owner == 0) return error(ERR_WRITE);
  OpenClipboard clip;
  clip.open = capture::open_clipboard_retrying(owner);
  if (!clip.open) return error(ERR_WRITE);
  mark_ignore(w);
  if (sys::empty_clipboard()) w.changed = true;
  if (!text_block.set(sys::CF_UNICODETEXT, w)) return error(ERR_WRITE);
  html_block.set(html_format, w);
  return util::ok_status();
}

util::Status write_rgba(const util::ClipImage& image, Write& w) {
  const std::uint64_t pixels = std::uint64_t(image.width) * image.height;
  if (image.width == 0 || image.height == 0 || image.width > 0x7FFFFFFF ||
      image.height > 0x7FFFFFFF || pixels > util::MAX_IMAGE_PIXELS ||
      image.rgba.size() != pixels * 4) {
    return error(ERR_IMAGE_CONVERSION);
  }
  // Both blocks are made before the clipboard is touched: a failure here
  // leaves the user's clipboard as it was.
  auto png = util::encode_png(image.rgba.data(), image.width, image.height);
  if (!png.ok()) return error(ERR_IMAGE_CONVERSION);
  Block png_block;
  const std::uint32_t png_format = sys::register_clipboard_format(u"PNG");
  if (png_format != 0) fill_block(png_block, *png);
  Block dib_block;
  if (!fill_dib_block(dib_block, image)) {
    return unknown_clipboard_error("Failed to allocate global memory for the bitmap. Got error code: " +
                                   std::to_string(sys::get_last_error()));
  }

  const sys::Window owner = clipboard_owner_window();
  if (owner == 0) {
    return unknown_clipboard_error("Failed to create the clipboard's owner window. Got error code: " +
                                   std::to_string(sys::get_last_error()));
  }
  OpenClipboard clip;
  clip.open = capture::open_clipboard_retrying(owner);
  if (!clip.open) return error(ERR_CLIPBOARD_HELD);
  mark_ignore(w);
  if (!sys::empty_clipboard()) {
    return unknown_clipboard_error("Failed to empty the clipboard. Got error code: " +
                                   std::to_string(sys::get_last_error()));
  }
  w.changed = true;
  png_block.set(png_format, w);
  if (!dib_block.set(sys::CF_DIBV5, w)) {
    return unknown_clipboard_error("Failed to set the bitmap on the clipboard. Got error code: " +
                                   std::to_string(sys::get_last_error()));
  }
  return util::ok_status();
}

util::Status write_image_file(const std::filesystem::path& path, Write& w) {
  auto bytes = util::read_file(path);
  if (!bytes.ok()) return std::move(bytes).error();
  auto image = util::decode_image(*bytes);
  if (!image.ok()) return std::move(image).error();
  return write_rgba(*image, w);
}

util::Status write_stored_image(const db::ClipDetail& d, Write& w) {
  const auto& path = d.image_path ? d.image_path : d.thumb_path;
  if (!path) return error(ERR_NO_IMAGE_FILE);
  return write_image_file(util::path_from_utf8(*path), w);
}

util::Status write_original(const db::ClipDetail& d, Write& w) {
  if (d.clip_type == "files") return write_files(d.file_paths, w);
  if (d.clip_type == "image") return write_stored_image(d, w);
  if (!d.html) return write_text(d.text, w);
  return write_rich(d.text, *d.html, w);
}

util::Status write_embedded_image(const db::ClipDetail& d, const std::filesystem::path& temp_dir,
                                  Write& w) {
  auto bytes = extract_embedded_image(d.html ? std::string_view(*d.html) : std::string_view());
  if (!bytes.ok()) return std::move(bytes).error();
  std::error_code ec;
  std::filesystem::create_directories(temp_dir, ec);
  if (ec) return util::os_error(ec.value());
  const auto path = temp_dir / std::string(SCRATCH_IMAGE_NAME);
  auto saved = util::write_file_replace(path, *bytes);
  if (!saved.ok()) return saved;
  return write_image_file(path, w);
}

util::Status write_for_mode(const db::ClipDetail& d, PasteMode mode,
                            const std::filesystem::path& temp_dir, Write& w) {
  switch (mode) {
    case PasteMode::Original:
      return write_original(d, w);
    case PasteMode::PlainText:
      if (d.clip_type == "image") return error(ERR_IMAGE_AS_TEXT);
      return write_text(d.text, w);
    default:
      if (d.clip_type == "rich") return write_embedded_image(d, temp_dir, w);
      if (d.clip_type == "image") return write_stored_image(d, w);
      return error(ERR_NOT_AN_IMAGE);
  }
}

bool same_key(const sys::KeyInput& a, const sys::KeyInput& b) {
  return a.vk == b.vk && a.scan == b.scan && a.extended == b.extended && a.unicode == b.unicode;
}

// Injects `events` in one SendInput call: Windows keeps the events of one
// call together, while between two calls the user's own input comes in (a
// Ctrl let go there turns Ctrl+V into a bare "v"). Keys that a partial
// injection left down are released, so none stays held. Returns how many
// events went in.
std::size_t send_together(const std::vector<sys::KeyInput>& events) {
  const auto count = static_cast<std::uint32_t>(events.size());
  const std::uint32_t sent = count == 0 ? 0 : sys::send_input(events.data(), count);
  if (sent >= count) return count;
  std::vector<sys::KeyInput> down;
  for (std::uint32_t i = 0; i < sent; ++i) {
    const sys::KeyInput& e = events[i];
    if (!e.key_up) {
      down.push_back(e);
      continue;
    }
    auto it = std::find_if(down.begin(), down.end(),
                           [&e](const sys::KeyInput& k) { return same_key(k, e); });
    if (it != down.end()) down.erase(it);
  }
  std::vector<sys::KeyInput> ups(down.rbegin(), down.rend());
  for (sys::KeyInput& k : ups) k.key_up = true;
  if (!ups.empty()) sys::send_input(ups.data(), static_cast<std::uint32_t>(ups.size()));
  return sent;
}

void push_click(std::vector<sys::KeyInput>& events, sys::KeyInput key) {
  key.key_up = false;
  events.push_back(key);
  key.key_up = true;
  events.push_back(key);
}

// The key that types "v" in the layout of the foreground window's thread,
// with its scan code. A layout without such a key (Greek, Cyrillic) still
// has the virtual key V, which is what programs match Ctrl+V against; the
// character "v" sent as Unicode input would be typed, not pasted.
sys::KeyInput v_key(sys::Layout layout) {
  constexpr std::uint16_t VK_V = 0x56;
  const std::int16_t scan = sys::vk_key_scan(u'v', layout);
  sys::KeyInput key;
  key.vk = (scan == -1 || (scan & 0xFF) == 0xFF) ? VK_V : static_cast<std::uint16_t>(scan & 0xFF);
  key.scan = static_cast<std::uint16_t>(sys::map_virtual_key(key.vk, sys::MAPVK_VK_TO_VSC, layout));
  return key;
}

bool is_down(std::uint16_t vk) {
  return (static_cast<std::uint16_t>(sys::get_async_key_state(vk)) & 0x8000) != 0;
}

// The keys that would turn Ctrl+V into another shortcut (Ctrl+Shift+V pastes
// special, Ctrl+Alt+V is AltGr+V, Win+Ctrl+V opens a menu), by side, so
// that the one held is the one released.
constexpr sys::KeyInput side_key(std::uint16_t vk, std::uint16_t scan, bool extended) {
  sys::KeyInput key;
  key.vk = vk;
  key.scan = scan;
  key.extended = extended;
  return key;
}
constexpr sys::KeyInput MIXED_IN[] = {
    side_key(sys::VK_LSHIFT, 0x2A, false), side_key(sys::VK_RSHIFT, 0x36, false),
    side_key(sys::VK_LMENU, 0x38, false),  side_key(sys::VK_RMENU, 0x38, true),
    side_key(sys::VK_LWIN, 0x5B, true),    side_key(sys::VK_RWIN, 0x5C, true),
};

std::vector<sys::KeyInput> mixed_in_keys_down() {
  std::vector<sys::KeyInput> down;
  for (const sys::KeyInput& key : MIXED_IN) {
    if (is_down(key.vk)) down.push_back(key);
  }
  return down;
}

// Presses and releases MASK_VK while one of MIXED_IN is down, so that the
// user letting go of it is not a bare release: the hotkey's digit went to
// this program, and the window in front saw the modifier alone, which on
// its release opens the menu bar (Alt) or the Start menu (Win), or switches
// the keyboard layout (Alt+Shift, Ctrl+Shift). As soon as the paste starts,
// before the user lets go. Best effort.
void mask_mixed_in_keys() {
  if (mixed_in_keys_down().empty()) return;
  sys::KeyInput mask;
  mask.vk = MASK_VK;
  std::vector<sys::KeyInput> events;
  push_click(events, mask);
  send_together(events);
}

// SendInput adds to the keyboard's state: keys still held from the hotkey
// (or Shift+Enter in the page) would go with the Ctrl+V. The user lets go of
// them within moments; those held for longer are returned.
std::vector<sys::KeyInput> wait_for_mixed_in_keys() {
  for (int poll = 0;; ++poll) {
    std::vector<sys::KeyInput> down = mixed_in_keys_down();
    if (down.empty() || poll == MODIFIER_WAIT_POLLS) return down;
    sys::sleep_ms(KEY_POLL_MS);
  }
}

// Whether the window in front is the target, or another window of its
// thread (a dialog it opened): the keys reach that thread's focus.
bool target_in_front(sys::Window target) {
  const sys::Window front = sys::get_foreground_window();
  if (front == 0) return false;
  if (front == target) return true;
  std::uint32_t pid = 0;
  const std::uint32_t thread = sys::get_window_thread_process_id(front, pid);
  return thread != 0 && thread == sys::get_window_thread_process_id(target, pid);
}

// The front may take a moment to change: the window hidden before the switch
// hands the foreground on when its own thread gets to it.
bool wait_for_target(sys::Window target) {
  for (int poll = 0; !target_in_front(target); ++poll) {
    if (poll == FOREGROUND_WAIT_POLLS) return false;
    // With no window in front, Windows lets any program choose one.
    if (sys::get_foreground_window() == 0) sys::set_foreground_window(target);
    sys::sleep_ms(KEY_POLL_MS);
  }
  return true;
}

// Ctrl+V into the foreground, with `held` released first, behind the mask
// key as well (the window in front may have changed since the first one),
// all in one injection. The user's own release of those keys later changes
// nothing. The paste presses the Ctrl of the side the user does not hold:
// pressing and releasing the held one would leave it up while the user
// still holds it, and relying on it would lose the Ctrl when the user lets
// go right before the V. True when V went in with the Ctrl down.
bool send_ctrl_v(const std::vector<sys::KeyInput>& held) {
  std::uint32_t pid = 0;
  const std::uint32_t thread = sys::get_window_thread_process_id(sys::get_foreground_window(), pid);
  const sys::Layout layout = sys::get_keyboard_layout(thread);
  std::vector<sys::KeyInput> events;
  if (!held.empty()) {
    sys::KeyInput mask;
    mask.vk = MASK_VK;
    push_click(events, mask);
    for (sys::KeyInput key : held) {
      key.key_up = true;
      events.push_back(key);
    }
  }
  const bool left_held = is_down(sys::VK_LCONTROL);
  // With both held the keyboard has no free Ctrl; the user's do.
  const bool own_ctrl = !(left_held && is_down(sys::VK_RCONTROL));
  sys::KeyInput ctrl;
  ctrl.vk = sys::VK_CONTROL;
  ctrl.scan = static_cast<std::uint16_t>(
      sys::map_virtual_key(sys::VK_CONTROL, sys::MAPVK_VK_TO_VSC, layout));
  ctrl.extended = left_held;  // the right Ctrl is the extended one
  if (own_ctrl) events.push_back(ctrl);
  push_click(events, v_key(layout));
  const std::size_t v_sent = events.size();
  if (own_ctrl) {
    ctrl.key_up = true;
    events.push_back(ctrl);
  }
  return send_together(events) >= v_sent;
}

}  // namespace

// ---- The clipboard's owner ----

sys::Window clipboard_owner_window() {
  // Checked on every use: the handle of a window that is gone may come back
  // as another's.
  thread_local sys::Window window = 0;
  std::uint32_t pid = 0;
  if (window != 0 && sys::get_window_thread_process_id(window, pid) == sys::get_current_thread_id() &&
      pid == sys::get_current_process_id()) {
    return window;
  }
  const sys::Module instance = sys::get_module_handle();
  // Refused once the class exists; that class serves.
  sys::register_window_class(OWNER_CLASS, owner_proc, instance);
  window = sys::create_message_window(OWNER_CLASS, OWNER_WINDOW, instance);
  return window;
}

// ---- Blocks ----

std::string unicode_text_block(std::string_view text) {
  std::string out;
  const std::u16string units = util::utf8_to_utf16(text);
  out.reserve(2 * (units.size() + 1));
  append_u16le(out, units);
  append_u16le(out, std::u16string_view(u"\0", 1));
  return out;
}

std::string html_format_block(std::string_view html) {
  // Clips stored before the capture cut the HTML at its end may hold the
  // writer's NUL: the block holds what its offsets say, and one NUL after.
  html = html.substr(0, html.find('\0'));
  const std::size_t end = HTML_HEADER_LEN + html.size();
  char header[HTML_HEADER_LEN + 1];
  const int n = std::snprintf(header, sizeof header,
                              "Version:0.9\r\nStartHTML:%010zu\r\nEndHTML:%010zu\r\n"
                              "StartFragment:%010zu\r\nEndFragment:%010zu\r\n",
                              HTML_HEADER_LEN, end, HTML_HEADER_LEN, end);
  std::string out(header, n > 0 ? std::size_t(n) : 0);
  out.append(html);
  out.push_back('\0');
  return out;
}

std::string build_hdrop(const std::vector<std::string>& paths) {
  // DROPFILES: pFiles, pt.x, pt.y, fNC, fWide, then the list of wide paths,
  // each closed by a zero unit, and one more zero unit.
  std::string out(20, '\0');
  for (const auto& p : paths) {
    append_u16le(out, util::utf8_to_utf16(p));
    append_u16le(out, std::u16string_view(u"\0", 1));
  }
  append_u16le(out, std::u16string_view(u"\0", 1));
  put_u32(out, 0, 20);
  put_u32(out, 16, 1);
  return out;
}

std::string dibv5_block(const util::ClipImage& image) {
  const std::size_t pixels = std::size_t(image.width) * image.height;
  std::string out(DIBV5_HEADER_LEN + pixels * 4, '\0');
  if (image.rgba.size() >= pixels * 4) write_dibv5(image, reinterpret_cast<std::uint8_t*>(out.data()));
  return out;
}

// ---- Writers ----

bool set_raw_format(std::uint32_t format, std::string_view data) {
  Write w;
  return set_raw(format, data, w);
}

util::Status write_text_clipboard(std::string_view text) {
  auto failed = [](std::string_view step) {
    return unknown_clipboard_error(std::string(step) + " Got error code: " +
                                   std::to_string(sys::get_last_error()));
  };
  Write w;
  Block block;
  if (!fill_block(block, unicode_text_block(text), 1)) {
    return failed("Failed to allocate global memory for the text.");
  }
  const sys::Window owner = clipboard_owner_window();
  if (owner == 0) return failed("Failed to create the clipboard's owner window.");
  OpenClipboard clip;
  clip.open = capture::open_clipboard_retrying(owner);
  if (!clip.open) return error(ERR_CLIPBOARD_HELD);
  if (!sys::empty_clipboard()) return failed("Failed to empty the clipboard.");
  if (!block.set(sys::CF_UNICODETEXT, w)) return failed("Failed to set the text on the clipboard.");
  return util::ok_status();
}

util::Status write_image_rgba(const util::ClipImage& image) {
  Write w;
  return write_rgba(image, w);
}

util::Status write_image_clipboard(const std::filesystem::path& path) {
  Write w;
  return write_image_file(path, w);
}

util::Status write_entry_original(const db::ClipDetail& detail) {
  Write w;
  return write_original(detail, w);
}

util::Status copy_detail_to_clipboard(const db::ClipDetail& detail) {
  return write_entry_original(detail);
}

// ---- Embedded images ----

util::Result<std::string> extract_embedded_image(std::string_view html) {
  const std::size_t start = util::ascii_ifind(html, "data:image/");
  if (start == std::string_view::npos) return error(ERR_NO_EMBEDDED_IMAGE);
  const std::size_t end = html.find_first_of("\"'>", start);
  if (end == std::string_view::npos) return error(ERR_NO_EMBEDDED_IMAGE);
  const std::string_view uri = html.substr(start, end - start);
  const std::size_t comma = uri.find(',');
  if (comma == std::string_view::npos) return error(ERR_BAD_DATA_URI);
  std::string_view payload = uri.substr(comma + 1);
  payload = payload.substr(0, payload.find(','));
  return util::base64_decode(util::trim_white_space(payload));
}

// ---- The paste routine ----

util::Result<bool> paste_detail(const db::ClipDetail& detail, PasteMode mode, sys::Window target,
                                const std::filesystem::path& temp_dir,
                                const std::function<void()>& before_switch) {
  Write w;
  w.mark_ignore = true;
  util::Status written = write_for_mode(detail, mode, temp_dir, w);
  if (!written.ok()) {
    after_failure(w);
    return std::move(written).error();
  }

  if (target == 0 || !sys::is_window(target)) return false;
  std::uint32_t target_pid = 0;
  sys::get_window_thread_process_id(target, target_pid);
  // Windows drops, without a word, input sent to a window of a higher
  // integrity level than this process's (an elevated program, a uiAccess
  // tool, a program of another user); SendInput still reports it sent. A
  // level that cannot be read may be such a one. The clip is on the
  // clipboard for the user to paste.
  const auto own_level = process_integrity_level(sys::get_current_process_id());
  const auto target_level =
      target_pid == 0 ? std::optional<std::uint32_t>{} : process_integrity_level(target_pid);
  if (!own_level || !target_level) {
    logging::log(logging::LogLevel::Info, logging::LOG_PASTE, LOG_INTEGRITY_UNKNOWN);
    return false;
  }
  if (*target_level > *own_level) {
    logging::log(logging::LogLevel::Info, logging::LOG_PASTE, LOG_TARGET_ELEVATED);
    return false;
  }
  mask_mixed_in_keys();
  if (before_switch) before_switch();
  if (sys::is_iconic(target)) sys::show_window_restore(target);
  // Windows refuses the switch unless this program may set the foreground
  // (it took the last input, a hotkey; no window is in front), and then
  // only flashes the target's taskbar button. The keys would go to
  // whatever has the focus instead, so they are sent only into the target.
  sys::set_foreground_window(target);
  sys::sleep_ms(FOCUS_SETTLE_MS);
  bool in_front = wait_for_target(target);
  std::vector<sys::KeyInput> held;
  if (in_front) {
    held = wait_for_mixed_in_keys();
    in_front = target_in_front(target);  // the user may have moved on meanwhile
  }
  if (!in_front) {
    logging::log(logging::LogLevel::Info, logging::LOG_PASTE, LOG_SWITCH_REFUSED);
    return false;
  }
  return send_ctrl_v(held);
}

std::optional<std::uint32_t> process_integrity_level(std::uint32_t pid) {
  const sys::Handle process = sys::open_process_query_limited(pid);
  if (process == 0) return std::nullopt;
  const sys::Handle token = sys::open_process_token_query(process);
  sys::close_handle(process);
  if (token == 0) return std::nullopt;
  std::uint32_t level = 0;
  const bool ok = sys::get_token_integrity_level(token, level);
  sys::close_handle(token);
  if (!ok) return std::nullopt;
  return level;
}

bool is_process_elevated(std::uint32_t pid) {
  const sys::Handle process = sys::open_process_query_limited(pid);
  if (process == 0) return false;
  const sys::Handle token = sys::open_process_token_query(process);
  sys::close_handle(process);
  if (token == 0) return false;
  std::uint32_t elevation = 0;
  const bool ok = sys::get_token_elevation(token, elevation);
  sys::close_handle(token);
  return ok && elevation != 0;
}

}  // namespace paste
