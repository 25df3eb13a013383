#include "capture.h"

#include <cstring>
#include <exception>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <system_error>
#include <thread>

#if defined(__linux__)
#include <pthread.h>
#endif

#include "db.h"
#include "logging/logging.h"
#include "util/image.h"
#include "util/text.h"

namespace capture {

ExcludedApps EXCLUDED_APPS;
std::atomic<bool> SKIP_IMAGES{false};
std::atomic<bool> SKIP_FILES{false};
std::atomic<bool> IGNORE_NEXT{false};
std::atomic<bool (*)(std::uint32_t)> SHOWS_OWN_PAGES{nullptr};
std::atomic<std::uint32_t> LAST_SEQ{0};
SignalSlot SIGNAL_TX;

namespace {
std::atomic<std::uint64_t> LAST_CAPTURE_NO{0};
}  // namespace

std::uint64_t next_capture_no() { return LAST_CAPTURE_NO.fetch_add(1) + 1; }
std::uint64_t last_capture_no() { return LAST_CAPTURE_NO.load(); }

namespace {

constexpr std::size_t IMAGE_NAME_UNITS = 1024;
constexpr int TITLE_UNITS = 512;
constexpr const char* UNKNOWN_APP = "unknown";

std::uint32_t le32(std::string_view b, std::size_t at) {
  return std::uint32_t(std::uint8_t(b[at])) | std::uint32_t(std::uint8_t(b[at + 1])) << 8 |
         std::uint32_t(std::uint8_t(b[at + 2])) << 16 | std::uint32_t(std::uint8_t(b[at + 3])) << 24;
}

std::uint16_t le16(std::string_view b, std::size_t at) {
  return std::uint16_t(std::uint8_t(b[at]) | std::uint8_t(b[at + 1]) << 8);
}

std::u16string units_of(std::string_view block, std::size_t from, bool stop_at_nul) {
  std::u16string out;
  for (std::size_t i = from; i + 1 < block.size(); i += 2) {
    char16_t u = le16(block, i);
    if (stop_at_nul && u == 0) break;
    out.push_back(u);
  }
  return out;
}

// Windows-1252 for the bytes 0x80..0x9F, Latin-1 for the rest: the ANSI code
// page of a western Windows, which an ANSI CF_HDROP was written in.
char32_t ansi_char(unsigned char c) {
  static const char16_t CP1252[32] = {
      0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};
  if (c >= 0x80 && c < 0xA0) return CP1252[c - 0x80];
  return c;
}

// Scales a channel value of `bits` bits to 8 bits.
std::uint8_t scale_channel(std::uint32_t value, int bits) {
  if (bits <= 0) return 0;
  if (bits == 8) return std::uint8_t(value);
  if (bits > 8) return std::uint8_t(value >> (bits - 8));
  return std::uint8_t(value * 255u / ((1u << bits) - 1u));
}

struct Channel {
  std::uint32_t mask = 0;
  int shift = 0;
  int bits = 0;
};

Channel channel_of(std::uint32_t mask) {
  Channel c;
  c.mask = mask;
  if (mask == 0) return c;
  while (((mask >> c.shift) & 1u) == 0) ++c.shift;
  while (c.shift + c.bits < 32 && ((mask >> (c.shift + c.bits)) & 1u) != 0) ++c.bits;
  return c;
}

std::uint8_t extract(std::uint32_t pixel, const Channel& c) {
  return scale_channel((pixel & c.mask) >> c.shift, c.bits);
}

// The value of the header line "`key`:value" of "HTML Format" data (the
// lines before its first "<") as a decimal number; nullopt when absent or
// not a plain number.
std::optional<std::int64_t> html_header_value(std::string_view data, std::string_view key) {
  std::string_view header = data.substr(0, data.find('<'));
  while (!header.empty()) {
    const std::size_t eol = header.find_first_of("\r\n");
    const std::string_view line = header.substr(0, eol);
    header.remove_prefix(eol == std::string_view::npos ? header.size() : eol + 1);
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
      const std::string_view value = line.substr(key.size() + 1);
      if (value.empty() || value.front() == '+' || value.front() == '-') return std::nullopt;
      return util::parse_i64(value);
    }
  }
  return std::nullopt;
}

// EndHTML when the header's StartHTML and EndHTML lie in order within the
// data, past the start of the markup.
std::optional<std::size_t> declared_html_end(std::string_view data) {
  const auto start = html_header_value(data, "StartHTML");
  const auto end = html_header_value(data, "EndHTML");
  if (!start || !end || *start > *end || std::uint64_t(*end) > data.size()) return std::nullopt;
  if (data.find('<') >= std::size_t(*end)) return std::nullopt;
  return std::size_t(*end);
}

// The bytes in the locked block of `format`, passed to `use` without a copy.
template <typename F>
bool with_clipboard_block(std::uint32_t format, F&& use) {
  const sys::Memory block = sys::get_clipboard_data(format);
  if (block == 0) return false;
  const std::size_t size = sys::global_size(block);
  if (size == 0) return false;
  const void* data = sys::global_lock(block);
  if (data == nullptr) return false;
  bool ok = false;
  try {
    use(std::string_view(static_cast<const char*>(data), size));
    ok = true;
  } catch (...) {
    // An allocation for untrusted data failed: the format reads as absent.
  }
  sys::global_unlock(block);
  return ok;
}

std::string source_app_of(std::uint32_t pid) {
  const sys::Handle process = sys::open_process_query_limited(pid);
  if (process == 0) return UNKNOWN_APP;
  std::u16string path;
  const bool ok = sys::query_full_process_image_name(process, IMAGE_NAME_UNITS, path);
  sys::close_handle(process);
  if (!ok) return UNKNOWN_APP;
  const std::string utf8 = util::utf16_to_utf8(path);
  const std::string_view name = last_path_component(utf8);
  if (name.empty()) return UNKNOWN_APP;
  return std::string(name);
}

std::string window_title_of(sys::Window window) {
  char16_t buf[TITLE_UNITS] = {};
  const int n = sys::get_window_text(window, buf, TITLE_UNITS);
  if (n <= 0) return "";
  return util::utf16_to_utf8(std::u16string_view(buf, std::size_t(std::min(n, TITLE_UNITS - 1))));
}

// The registered formats a read looks for, registered before the clipboard
// is opened so that it is held no longer than the copying takes; 0 for one
// whose registration failed (it is then not read).
struct Formats {
  std::uint32_t html = 0, png = 0, history = 0, cloud = 0;
};

Formats registered_formats() {
  Formats f;
  f.html = sys::register_clipboard_format(u"HTML Format");
  f.png = sys::register_clipboard_format(u"PNG");
  f.history = sys::register_clipboard_format(HISTORY_FORMAT);
  f.cloud = sys::register_clipboard_format(CLOUD_FORMAT);
  return f;
}

// The raw blocks of one change, copied out in one open of the clipboard and
// decoded once it is closed again.
struct Blocks {
  std::optional<std::string> text;   // CF_UNICODETEXT
  std::optional<std::string> files;  // CF_HDROP
  std::optional<std::string> html;   // "HTML Format"
  std::optional<std::string> png;    // "PNG", only when the text is blank
  std::optional<std::string> dib;    // CF_DIBV5, only when the text is blank and there is no PNG
};

enum class Read { Whole, Private, Busy, Replaced };

// Whether the program that copied asked clipboard monitors to leave the
// copy alone by the mere presence of a format, as password managers do and
// Windows' own clipboard history honours. Asked without opening the
// clipboard: such a copy is never opened.
bool marked_private_by_presence() {
  for (const char16_t* name : {EXCLUDE_FORMAT, VIEWER_IGNORE_FORMAT}) {
    const std::uint32_t format = sys::register_clipboard_format(name);
    if (format != 0 && sys::is_clipboard_format_available(format)) return true;
  }
  return false;
}

// The DWORD markers on the open clipboard: HISTORY_FORMAT or CLOUD_FORMAT
// holding 0. One whose value cannot be read counts as private, so that a
// secret is never taken for want of one read.
bool kept_back_by_value(const Formats& f) {
  for (const std::uint32_t format : {f.history, f.cloud}) {
    if (format == 0 || !sys::is_clipboard_format_available(format)) continue;
    const std::optional<std::string> value = read_clipboard_bytes(format);
    if (!value || value->size() < 4 || le32(*value, 0) == 0) return true;
  }
  return false;
}

// Whether a CF_UNICODETEXT block holds nothing but white space before its
// first NUL, asked of the raw units (White_Space has no character outside
// the BMP, and a surrogate is none), so that an image is copied out only
// when the text will not be the clip.
bool blank_units(std::string_view block) {
  for (std::size_t i = 0; i + 1 < block.size(); i += 2) {
    const char16_t u = le16(block, i);
    if (u == 0) break;
    if (!util::is_unicode_white_space(u)) return false;
  }
  return true;
}

// One open of the clipboard for the change numbered `seq`: its DWORD
// markers, then the raw blocks of its formats, then the close. Nothing is
// decoded while the clipboard is held, since every other program's copy
// fails meanwhile.
Read copy_out(std::uint32_t seq, const Formats& f, Blocks& b) {
  if (!open_clipboard_retrying()) return Read::Busy;
  struct Close {
    ~Close() { sys::close_clipboard(); }
  } close;
  // The programs were checked for the change numbered `seq`: a copy that
  // landed since (another program's, perhaps an excluded one's) would be
  // stored under those checks. Once open, nothing changes until the close,
  // so this is the one check that still guards anything; that newer change
  // brings its own wake-up.
  if (sys::get_clipboard_sequence_number() != seq) return Read::Replaced;
  if (kept_back_by_value(f)) return Read::Private;
  b.text = read_clipboard_bytes(sys::CF_UNICODETEXT);
  b.files = read_clipboard_bytes(sys::CF_HDROP);
  if (f.html != 0) b.html = read_clipboard_bytes(f.html);
  if (!b.text || blank_units(*b.text)) {
    if (f.png != 0) b.png = read_clipboard_bytes(f.png);
    if (!b.png) b.dib = read_clipboard_bytes(sys::CF_DIBV5);
  }
  return Read::Whole;
}

// The program a change is recorded under.
struct Source {
  std::string app;
  std::string title;
};

// Copies made in the program's own windows, or in the browser windows that
// show its pages, are never recorded.
bool is_own_process(std::uint32_t pid) {
  if (pid == sys::get_current_process_id()) return true;
  auto shows_own = SHOWS_OWN_PAGES.load();
  return shows_own && shows_own(pid);
}

bool is_excluded(std::string_view source_app) {
  if (!EXCLUDED_APPS.initialised.load()) return false;
  std::lock_guard<std::mutex> lock(EXCLUDED_APPS.mu);
  return is_excluded_app(EXCLUDED_APPS.names, source_app);
}

// The program whose copy the change is, named and not excluded; nullopt
// when the change is not to be recorded. The program that wrote the
// clipboard need not be the one in front: a password manager copies from
// its tray icon or types into the history's search box, a script copies in
// the back, and the program's own paste writes while the target is in
// front (also when IGNORE_NEXT was used up by another change a moment
// before). The clipboard's owner window tells them.
std::optional<Source> copying_program() {
  const sys::Window front = sys::get_foreground_window();
  if (front == 0) return std::nullopt;
  std::uint32_t front_pid = 0;
  sys::get_window_thread_process_id(front, front_pid);
  const sys::Window owner = sys::get_clipboard_owner();
  std::uint32_t owner_pid = 0;
  if (owner != 0) sys::get_window_thread_process_id(owner, owner_pid);
  const bool owned_elsewhere = owner_pid != 0 && owner_pid != front_pid;
  if (owned_elsewhere && is_own_process(owner_pid)) return std::nullopt;

  std::uint32_t pid = front_pid;
  sys::Window window = front;
  if (is_own_process(front_pid)) {
    // With no owner window of another process, the copy is taken for one
    // made in the program's window.
    if (!owned_elsewhere) return std::nullopt;
    pid = owner_pid;
    window = owner;
  } else if (owned_elsewhere && is_excluded(source_app_of(owner_pid))) {
    return std::nullopt;
  }
  Source source;
  source.app = source_app_of(pid);
  if (is_excluded(source.app)) return std::nullopt;
  source.title = window_title_of(window);
  return source;
}

// The clip of a change from its blocks, once the clipboard is closed.
std::optional<ClipPayload> clip_of(Blocks& b, Source& source) {
  std::string text = b.text ? decode_unicode_text(*b.text) : std::string();
  std::vector<std::string> files;
  if (b.files) {
    if (auto parsed = parse_file_list(*b.files)) files = std::move(*parsed);
  }
  std::optional<std::string> html;
  if (b.html && !b.html->empty() && util::is_valid_utf8(*b.html)) html = std::string(extract_html(*b.html));

  ClipPayload clip;
  clip.source_app = std::move(source.app);
  clip.source_title = std::move(source.title);

  if (!files.empty()) {
    if (SKIP_FILES.load()) return std::nullopt;
    clip.kind = "files";
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (i) clip.content += '\n';
      clip.content += files[i];
    }
    clip.file_list = std::move(files);
    return clip;
  }
  if (!util::is_blank(text)) {
    clip.kind = html ? "rich" : "text";
    clip.content = std::move(text);
    clip.html = std::move(html);
    return clip;
  }
  util::Result<ClipImage> image = util::Error{"no image on the clipboard"};
  if (b.png) {
    image = util::decode_image(*b.png);
  } else if (b.dib) {
    image = parse_dib(*b.dib);
  }
  if (image.ok()) {
    if (SKIP_IMAGES.load()) return std::nullopt;
    clip.kind = "image";
    clip.content = "[图片 " + std::to_string(image->width) + "x" + std::to_string(image->height) + "]";
    clip.image_data = std::move(image).value();
    return clip;
  }
  if (!html) return std::nullopt;
  std::string stripped = strip_tags(*html);
  if (util::is_blank(stripped)) return std::nullopt;
  clip.kind = "rich";
  clip.content = std::move(stripped);
  clip.html = std::move(html);
  return clip;
}

std::optional<ClipPayload> capture_once_unguarded() {
  // Only a new sequence number is a new change.
  const std::uint32_t seq = sys::get_clipboard_sequence_number();
  if (seq == 0) return std::nullopt;
  if (LAST_SEQ.exchange(seq) == seq) return std::nullopt;

  // Named, and not excluded, before anything of the clipboard is read.
  std::optional<Source> source = copying_program();
  if (!source) return std::nullopt;
  if (marked_private_by_presence()) return std::nullopt;
  const Formats formats = registered_formats();

  for (std::size_t reread = 0;; ++reread) {
    Blocks blocks;
    switch (copy_out(seq, formats, blocks)) {
      case Read::Whole:
        return clip_of(blocks, *source);
      case Read::Private:
      case Read::Replaced:
        return std::nullopt;
      case Read::Busy:
        break;
    }
    if (reread == std::size(REREAD_PAUSES_MS)) break;
    sys::sleep_ms(REREAD_PAUSES_MS[reread]);
  }
  logging::log(logging::LogLevel::Warn, logging::LOG_CAPTURE,
               "clipboard change not recorded: another program held the clipboard through " +
                   std::to_string(std::size(REREAD_PAUSES_MS) + 1) + " reads");
  return std::nullopt;
}

void set_thread_name(const char* name) {
#if defined(__linux__)
  // Linux keeps 15 bytes of a thread name.
  const std::string shortened = std::string(name).substr(0, 15);
  pthread_setname_np(pthread_self(), shortened.c_str());
#else
  (void)name;
#endif
}

// Clears the listener's window and wake sender on every way out of it.
struct ListenerCleanup {
  sys::Window window = 0;
  bool listening = false;
  ~ListenerCleanup() {
    if (listening) sys::remove_clipboard_format_listener(window);
    if (window != 0) sys::destroy_window(window);
    std::lock_guard<std::mutex> lock(SIGNAL_TX.mu);
    SIGNAL_TX.tx.reset();
  }
};

// One run of the listener thread, with its log line when it ends.
void supervise_once(const WakeSender& wake);

std::thread start_listener_thread(WakeSender wake, std::atomic<bool>& panicked) {
  if (sys::thread_start_refused()) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
  return std::thread([wake = std::move(wake), &panicked]() mutable {
    set_thread_name("clip-listener");
    try {
      listener_main(std::move(wake));
    } catch (...) {
      panicked.store(true);
    }
  });
}

}  // namespace

void apply_filters(std::vector<std::string> excluded_apps, bool skip_images, bool skip_files) {
  {
    std::lock_guard<std::mutex> lock(EXCLUDED_APPS.mu);
    EXCLUDED_APPS.names.swap(excluded_apps);
    EXCLUDED_APPS.initialised.store(true);
  }
  // The old list is freed outside the lock.
  excluded_apps.clear();
  SKIP_IMAGES.store(skip_images);
  SKIP_FILES.store(skip_files);
}

bool is_excluded_app(const std::vector<std::string>& list, std::string_view name) {
  for (const std::string& entry : list)
    if (util::ascii_iequal(entry, name)) return true;
  return false;
}

bool open_clipboard_retrying(sys::Window owner) {
  if (sys::open_clipboard(owner)) return true;
  for (const std::uint32_t pause : OPEN_PAUSES_MS) {
    sys::sleep_ms(pause);
    if (sys::open_clipboard(owner)) return true;
  }
  return false;
}

std::optional<std::string> read_clipboard_bytes(std::uint32_t format) {
  std::optional<std::string> out;
  with_clipboard_block(format, [&](std::string_view b) { out = std::string(b); });
  return out;
}

std::string decode_unicode_text(std::string_view block) {
  return util::utf16_to_utf8(units_of(block, 0, true));
}

std::optional<std::vector<std::string>> parse_file_list(std::string_view block) {
  // DROPFILES: DWORD pFiles; POINT pt; BOOL fNC; BOOL fWide.
  constexpr std::size_t HEADER = 20;
  if (block.size() < HEADER) return std::nullopt;
  const std::uint32_t offset = le32(block, 0);
  const bool wide = le32(block, 16) != 0;
  if (offset < HEADER || offset > block.size()) return std::nullopt;
  std::vector<std::string> paths;
  if (wide) {
    std::u16string current;
    for (std::size_t i = offset; i + 1 < block.size(); i += 2) {
      const char16_t u = le16(block, i);
      if (u != 0) {
        current.push_back(u);
        continue;
      }
      if (current.empty()) return paths;  // the empty path closes the list
      paths.push_back(util::utf16_to_utf8(current));
      current.clear();
    }
    // A list cut short keeps what it holds.
    if (!current.empty()) paths.push_back(util::utf16_to_utf8(current));
  } else {
    std::u16string current;
    for (std::size_t i = offset; i < block.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(block[i]);
      if (c != 0) {
        current.push_back(char16_t(ansi_char(c)));
        continue;
      }
      if (current.empty()) return paths;
      paths.push_back(util::utf16_to_utf8(current));
      current.clear();
    }
    if (!current.empty()) paths.push_back(util::utf16_to_utf8(current));
  }
  return paths;
}

std::string_view extract_html(std::string_view data) {
  // Chromium's and Wine's blocks end in a NUL after EndHTML; other writers
  // leave bytes there.
  if (auto end = declared_html_end(data)) {
    // An end inside a character would leave half of it in the stored HTML:
    // the cut moves back to that character's first byte.
    while (*end > 0 && *end < data.size() && (static_cast<unsigned char>(data[*end]) & 0xC0) == 0x80) --*end;
    data = data.substr(0, *end);
  }
  data = data.substr(0, data.find('\0'));
  std::size_t at = data.find("<html");
  if (at == std::string_view::npos) at = data.find('<');
  if (at == std::string_view::npos) return data;
  return data.substr(at);
}

util::Result<ClipImage> parse_dib(std::string_view b) {
  constexpr std::uint32_t BI_RGB = 0, BI_BITFIELDS = 3, BI_ALPHABITFIELDS = 6;
  if (b.size() < 40) return util::Error{"bitmap header is truncated"};
  const std::uint32_t header = le32(b, 0);
  if (header < 40 || header > b.size()) return util::Error{"bitmap header size is invalid"};
  const std::int32_t width = std::int32_t(le32(b, 4));
  const std::int32_t height = std::int32_t(le32(b, 8));
  const std::uint16_t bpp = le16(b, 14);
  const std::uint32_t compression = le32(b, 16);
  const std::uint32_t colours_used = le32(b, 32);
  if (width <= 0 || height == 0 || height == std::numeric_limits<std::int32_t>::min()) {
    return util::Error{"bitmap dimensions are invalid"};
  }
  const bool top_down = height < 0;
  const std::uint64_t w = std::uint64_t(width);
  const std::uint64_t h = top_down ? std::uint64_t(-std::int64_t(height)) : std::uint64_t(height);
  if (w * h > util::MAX_IMAGE_PIXELS) return util::Error{"bitmap is too large"};

  Channel red, green, blue, alpha;
  std::uint64_t offset = header;
  if (bpp == 24 && compression == BI_RGB) {
    // Channels are bytes B, G, R.
  } else if (bpp == 32 && compression == BI_RGB) {
    red = channel_of(0x00FF0000);
    green = channel_of(0x0000FF00);
    blue = channel_of(0x000000FF);
    alpha = channel_of(0xFF000000);
  } else if (bpp == 32 && (compression == BI_BITFIELDS || compression == BI_ALPHABITFIELDS)) {
    // A plain BITMAPINFOHEADER is followed by its masks; V4 and V5 headers
    // hold them (the alpha mask too) inside.
    const std::uint64_t mask_bytes = compression == BI_ALPHABITFIELDS ? 16 : 12;
    const std::uint64_t masks_at = 40;
    std::uint64_t masks_end = 0;  // where the masks this header has end
    if (header == 40) {
      offset += mask_bytes;
      masks_end = offset;
    } else {
      masks_end = header >= 56 ? 56 : 52;
      if (header < 52 || masks_end < masks_at + mask_bytes) {
        return util::Error{"bitmap header size is invalid"};
      }
    }
    if (masks_end > b.size()) return util::Error{"bitmap masks are truncated"};
    red = channel_of(le32(b, masks_at));
    green = channel_of(le32(b, masks_at + 4));
    blue = channel_of(le32(b, masks_at + 8));
    if (masks_end >= masks_at + 16) alpha = channel_of(le32(b, masks_at + 12));
  } else {
    return util::Error{"bitmap format is not supported (" + std::to_string(bpp) + " bits, compression " +
                       std::to_string(compression) + ")"};
  }
  if (colours_used > (1u << 16)) return util::Error{"bitmap colour table is invalid"};
  offset += std::uint64_t(colours_used) * 4;

  const std::uint64_t bytes_pp = bpp / 8;
  const std::uint64_t stride = (w * bpp + 31) / 32 * 4;
  // The last row may come without its padding.
  const std::uint64_t need = stride * (h - 1) + w * bytes_pp;
  if (offset > b.size() || b.size() - offset < need) {
    return util::Error{"bitmap data is shorter than its dimensions"};
  }

  const unsigned char* px = reinterpret_cast<const unsigned char*>(b.data()) + offset;
  auto row_at = [&](std::uint64_t y) { return px + stride * (top_down ? y : h - 1 - y); };

  ClipImage image;
  image.width = std::uint32_t(w);
  image.height = std::uint32_t(h);
  try {
    image.rgba.resize(std::size_t(w * h * 4));
  } catch (...) {
    return util::Error{"bitmap is too large"};
  }
  std::uint8_t* out = image.rgba.data();
  bool any_alpha = false;
  for (std::uint64_t y = 0; y < h; ++y) {
    const unsigned char* row = row_at(y);
    for (std::uint64_t x = 0; x < w; ++x, out += 4) {
      if (bpp == 24) {
        const unsigned char* p = row + x * 3;
        out[0] = p[2];
        out[1] = p[1];
        out[2] = p[0];
        out[3] = 255;
        continue;
      }
      const unsigned char* p = row + x * 4;
      const std::uint32_t v = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 |
                              std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
      out[0] = extract(v, red);
      out[1] = extract(v, green);
      out[2] = extract(v, blue);
      out[3] = alpha.mask ? extract(v, alpha) : 255;
      any_alpha = any_alpha || out[3] != 0;
    }
  }
  // Many programs leave the fourth byte at zero: that is an opaque image,
  // not an invisible one.
  if (bpp == 32 && !any_alpha) {
    for (std::size_t i = 3; i < image.rgba.size(); i += 4) image.rgba[i] = 255;
  }
  return image;
}

std::string_view last_path_component(std::string_view path) {
  const std::size_t at = path.find_last_of("\\/");
  return at == std::string_view::npos ? path : path.substr(at + 1);
}

std::string strip_tags(std::string_view html) {
  std::string text;
  text.reserve(html.size());
  bool in_tag = false;
  for (char c : html) {
    if (c == '<') {
      in_tag = true;
    } else if (c == '>') {
      in_tag = false;
    } else if (!in_tag) {
      text.push_back(c);
    }
  }
  static const std::pair<std::string_view, std::string_view> ENTITIES[] = {
      {"&nbsp;", " "}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
  for (const auto& [entity, replacement] : ENTITIES) {
    if (text.find(entity) == std::string::npos) continue;
    std::string replaced;
    replaced.reserve(text.size());
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(entity, from)) != std::string::npos; from = at + entity.size()) {
      replaced.append(text, from, at - from);
      replaced += replacement;
    }
    replaced.append(text, from);
    text.swap(replaced);
  }
  return util::collapse_white_space(text);
}

std::optional<ClipPayload> capture_once() {
  try {
    return capture_once_unguarded();
  } catch (...) {
    // Clipboard data comes from any program: whatever it holds, the reader
    // goes on with the next change.
    return std::nullopt;
  }
}

void listener_main(WakeSender wake) {
  // Best effort: a thread that keeps its normal priority still listens.
  sys::raise_thread_priority();
  {
    std::lock_guard<std::mutex> lock(SIGNAL_TX.mu);
    SIGNAL_TX.tx = std::move(wake);
  }
  const sys::Module instance = sys::get_module_handle();
  // Fails when an earlier listener registered the class; that class serves.
  sys::register_window_class(LISTENER_CLASS, wnd_proc, instance);
  const sys::Window window = sys::create_message_window(LISTENER_CLASS, LISTENER_WINDOW, instance);
  if (window == 0) {
    logging::log(logging::LogLevel::Error, logging::LOG_CAPTURE, "listener window create failed");
    return;
  }
  ListenerCleanup cleanup;
  cleanup.window = window;
  // Without the listener registration no notification would ever come:
  // end this listener so that the supervisor tries again.
  if (!sys::add_clipboard_format_listener(window)) {
    logging::log(
        logging::LogLevel::Error, logging::LOG_CAPTURE,
        "clipboard listener register failed (error " + std::to_string(sys::get_last_error()) + ")");
    return;
  }
  cleanup.listening = true;
  logging::log(logging::LogLevel::Info, logging::LOG_CAPTURE, "clipboard listener started");
  sys::Msg msg;
  while (sys::get_message(msg) > 0) {
    sys::translate_message(msg);
    sys::dispatch_message(msg);
  }
}

std::intptr_t SYS_CALLBACK wnd_proc(sys::Window window, std::uint32_t msg, std::uintptr_t wparam,
                                    std::intptr_t lparam) {
  if (msg == sys::WM_CLIPBOARDUPDATE) {
    std::unique_lock<std::mutex> lock(SIGNAL_TX.mu, std::try_to_lock);
    if (lock.owns_lock() && SIGNAL_TX.tx) SIGNAL_TX.tx.try_send(Wake{});
  }
  return sys::def_window_proc(window, msg, wparam, lparam);
}

void listener_supervisor_loop(WakeSender wake) {
  for (;;) {
    try {
      supervise_once(wake);
    } catch (...) {
      // Only building a log line can throw here (out of memory); the
      // supervisor must outlive it.
    }
    sys::sleep_ms(LISTENER_RESTART_MS);
  }
}

namespace {

void supervise_once(const WakeSender& wake) {
  std::atomic<bool> panicked{false};
  std::thread listener;
  try {
    listener = start_listener_thread(wake, panicked);
  } catch (const std::system_error& e) {
    logging::log(logging::LogLevel::Error, logging::LOG_CAPTURE,
                 std::string("listener spawn failed: ") + e.code().message() + ", retrying in 5s");
  } catch (...) {
    logging::log(logging::LogLevel::Error, logging::LOG_CAPTURE,
                 "listener spawn failed: out of memory, retrying in 5s");
  }
  if (listener.joinable()) {
    listener.join();
    if (panicked.load()) {
      logging::log(logging::LogLevel::Error, logging::LOG_CAPTURE,
                   "clipboard listener panicked, restarting in 5s");
    } else {
      logging::log(logging::LogLevel::Warn, logging::LOG_CAPTURE,
                   "clipboard listener exited, restarting in 5s");
    }
  }
}

}  // namespace

void reader_loop(WakeReceiver wake, ClipSender clips) {
  // On a loaded machine a reader that runs late finds only the newest of
  // several changes; it waits on its channel nearly all the time.
  sys::raise_thread_priority();
  for (;;) {
    try {
      if (!wake.recv()) return;
      if (IGNORE_NEXT.exchange(false)) continue;
      std::optional<ClipPayload> clip = capture_once();
      if (!clip) continue;
      clip->captured_at = db::now_ms();
      clip->capture_no = next_capture_no();
      if (clips.try_send(std::move(*clip)) == util::SendResult::Disconnected) return;
    } catch (...) {
      // Out of memory while queueing a clip: that clip is lost, capture goes on.
    }
  }
}

ClipReceiver start() {
  {
    std::lock_guard<std::mutex> lock(EXCLUDED_APPS.mu);
    EXCLUDED_APPS.initialised.store(true);  // an unset list becomes the empty one
  }
  auto [wake_tx, wake_rx] = util::make_channel<Wake>(WAKE_CAPACITY);
  auto [clip_tx, clip_rx] = util::make_channel<ClipPayload>();
  try {
    std::thread([wake = wake_tx]() mutable {
      set_thread_name("clip-listener-supervisor");
      listener_supervisor_loop(std::move(wake));
    }).detach();
  } catch (...) {
    // Without the supervisor no wake-up ever comes; start still succeeds.
  }
  try {
    std::thread([wake = std::move(wake_rx), clips = std::move(clip_tx)]() mutable {
      set_thread_name("clip-reader");
      reader_loop(std::move(wake), std::move(clips));
    }).detach();
  } catch (...) {
  }
  return std::move(clip_rx);
}

}  // namespace capture
