// Clipboard output and the paste routine, against the model of Windows: the
// exact blocks written per kind and mode, every refusal with the clipboard
// left alone, the skip mark for the capture, and the paste's timeline
// (restore, focus, 90 ms, Ctrl down, v click, Ctrl up).
#include "paste.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "capture.h"
#include "logging/logging.h"
#include "sys/model/control.h"
#include "test_support.h"
#include "util/base64.h"
#include "util/fs.h"
#include "util/image.h"

namespace {

namespace ctl = sys::model::control;
using paste::PasteMode;
using testsupport::TempDir;

std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

std::string u16le(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

std::uint32_t u32_at(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + std::size_t(i)]);
  return v;
}

std::string hex(sys::Window w) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(w));
  return buf;
}

// A 2 x 2 image with four distinct, partly transparent pixels.
util::ClipImage small_image() {
  util::ClipImage img;
  img.width = 2;
  img.height = 2;
  img.rgba = {10, 20, 30, 255, 40, 50, 60, 128,  // top row
              70, 80, 90, 0,   100, 110, 120, 64};
  return img;
}

std::string png_of(const util::ClipImage& img) {
  auto png = util::encode_png(img.rgba.data(), img.width, img.height);
  EXPECT_TRUE(png.ok());
  return png.ok() ? *png : std::string();
}

// A 24-bit BMP file of a 1 x 1 pixel, red.
std::string bmp_file() {
  std::string f = bytes({'B', 'M', 58, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0,
                         40, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 24, 0,
                         0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                         0, 0, 0, 0, 0, 0, 0, 0});
  f += bytes({0, 0, 255, 0});  // blue, green, red, row padding
  return f;
}

db::ClipDetail clip(std::string type, std::string text) {
  db::ClipDetail d;
  d.id = 1;
  d.clip_type = std::move(type);
  d.text = std::move(text);
  return d;
}

db::ClipDetail image_clip(std::optional<std::string> image, std::optional<std::string> thumb) {
  db::ClipDetail d = clip("image", "[图片 2x2]");
  d.image_path = std::move(image);
  d.thumb_path = std::move(thumb);
  return d;
}

db::ClipDetail rich_clip(std::string html) {
  db::ClipDetail d = clip("rich", "plain");
  d.html = std::move(html);
  return d;
}

struct Paste : testing::Test {
  TempDir dir;
  std::uint32_t html_format = 0;
  std::uint32_t png_format = 0;

  void SetUp() override {
    ctl::reset();
    capture::IGNORE_NEXT.store(false);
    html_format = sys::register_clipboard_format(u"HTML Format");
    png_format = sys::register_clipboard_format(u"PNG");
  }
  void TearDown() override {
    logging::set_log_observer({});
    EXPECT_EQ(ctl::live_blocks(), clipboard_block_count()) << "a block leaked";
    EXPECT_EQ(ctl::open_handles(), 0u) << "a handle leaked";
  }
  static std::size_t clipboard_block_count() { return ctl::clipboard_formats().size(); }

  std::string file(const std::string& name, const std::string& content) {
    auto p = dir.path() / name;
    EXPECT_TRUE(testsupport::write_file(p, content));
    return util::path_to_utf8(p);
  }
  // Another program's copy, so that "unchanged" can be checked.
  void other_copy() {
    ctl::Copy c;
    c.text = u"before";
    ctl::copy(c);
  }
  void expect_unchanged(std::uint32_t seq) {
    EXPECT_EQ(ctl::sequence(), seq);
    EXPECT_EQ(ctl::clipboard_formats(), std::vector<std::uint32_t>{sys::CF_UNICODETEXT});
    EXPECT_EQ(ctl::clipboard_bytes(sys::CF_UNICODETEXT), ctl::unicode_text_block(u"before"));
  }
};

// ---- Blocks ----

TEST_F(Paste, UnicodeTextBlockIsUtf16WithOneZeroUnit) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"", bytes({0, 0})},
      {"ab", bytes({'a', 0, 'b', 0, 0, 0})},
      {"a\r\nb\n", bytes({'a', 0, '\r', 0, '\n', 0, 'b', 0, '\n', 0, 0, 0})},  // line ends kept
      {"é😀", bytes({0xE9, 0, 0x3D, 0xD8, 0x00, 0xDE, 0, 0})},              // surrogate pair
  };
  for (const auto& c : cases) EXPECT_EQ(paste::unicode_text_block(c.text), c.expected) << c.text;
}

TEST_F(Paste, HtmlFormatBlockHas105ByteHeaderAndByteOffsets) {
  const struct {
    std::string html;
    std::size_t end;
  } cases[] = {
      {"", 105},
      {"<b>x</b>", 113},
      {"<p>é中</p>", 105 + 12},  // offsets count UTF-8 bytes, not characters
      {"<!--StartFragment-->a<!--EndFragment-->", 105 + 39},  // no markers are interpreted
  };
  for (const auto& c : cases) {
    const std::string end = std::string(10 - std::to_string(c.end).size(), '0') + std::to_string(c.end);
    const std::string header = "Version:0.9\r\nStartHTML:0000000105\r\nEndHTML:" + end +
                               "\r\nStartFragment:0000000105\r\nEndFragment:" + end + "\r\n";
    ASSERT_EQ(header.size(), 105u);
    EXPECT_EQ(paste::html_format_block(c.html), header + c.html + std::string(1, '\0')) << c.html;
  }
}

TEST_F(Paste, HdropBlockIsDropfilesWithWidePaths) {
  const std::string one = paste::build_hdrop({"C:\\a.txt"});
  ASSERT_EQ(one.size(), 40u);  // 41 on the clipboard with the writer's zero byte
  EXPECT_EQ(one.substr(0, 4), bytes({0x14, 0, 0, 0}));
  EXPECT_EQ(one.substr(4, 12), std::string(12, '\0'));
  EXPECT_EQ(one.substr(16, 4), bytes({1, 0, 0, 0}));
  EXPECT_EQ(one.substr(20), u16le(u"C:\\a.txt") + std::string(4, '\0'));
  ASSERT_TRUE(paste::set_raw_format(sys::CF_HDROP, one));
  EXPECT_EQ(ctl::clipboard_bytes(sys::CF_HDROP), one + std::string(1, '\0'));
  EXPECT_EQ(ctl::clipboard_bytes(sys::CF_HDROP)->size(), 41u);

  // Order kept, paths written as given (relative, non-ASCII, not existing).
  const std::string two = paste::build_hdrop({"rel\\ü.doc", "D:\\x"});
  EXPECT_EQ(two.substr(20), u16le(u"rel\\ü.doc") + std::string(2, '\0') + u16le(u"D:\\x") +
                                std::string(4, '\0'));
}

TEST_F(Paste, Dibv5BlockIsBottomUpBgraAfterTheV5Header) {
  const std::string dib = paste::dibv5_block(small_image());
  ASSERT_EQ(dib.size(), 124u + 16u);
  const struct {
    std::size_t offset;
    std::uint32_t value;
  } fields[] = {{0, 124},          {4, 2},           {8, 2},           {16, 3},
                {20, 16},          {24, 0},          {28, 0},          {32, 0},
                {36, 0},           {40, 0x00FF0000}, {44, 0x0000FF00}, {48, 0x000000FF},
                {52, 0xFF000000},  {56, 0x73524742}, {96, 0},          {108, 4},
                {112, 0},          {116, 0},         {120, 0}};
  for (const auto& f : fields) EXPECT_EQ(u32_at(dib, f.offset), f.value) << "offset " << f.offset;
  EXPECT_EQ(dib.substr(12, 4), bytes({1, 0, 32, 0}));  // planes, bit count
  EXPECT_EQ(dib.substr(60, 36), std::string(36, '\0'));  // end points
  // Bottom row first, each pixel blue, green, red, alpha.
  EXPECT_EQ(dib.substr(124), bytes({90, 80, 70, 0, 120, 110, 100, 64,  //
                                    30, 20, 10, 255, 60, 50, 40, 128}));
}

// ---- Writing in the original formats ----

TEST_F(Paste, OriginalFormatsPerKind) {
  const std::string png_path = file("a.png", png_of(small_image()));
  db::ClipDetail text_with_html = clip("text", "hi");
  text_with_html.html = "<i>hi</i>";
  db::ClipDetail files = clip("files", "C:\\a.txt");
  files.file_paths = R"(["C:\\a.txt"])";

  const struct {
    const char* name;
    db::ClipDetail detail;
    std::vector<std::pair<std::uint32_t, std::string>> expected;  // in the order set
  } cases[] = {
      {"text", clip("text", "hi"), {{sys::CF_UNICODETEXT, u16le(u"hi") + std::string(3, '\0')}}},
      {"empty text", clip("text", ""), {{sys::CF_UNICODETEXT, std::string(3, '\0')}}},
      {"rich", rich_clip("<b>x</b>"),
       {{sys::CF_UNICODETEXT, u16le(u"plain") + std::string(2, '\0')},
        {html_format, paste::html_format_block("<b>x</b>")}}},
      {"text carrying html", text_with_html,
       {{sys::CF_UNICODETEXT, u16le(u"hi") + std::string(2, '\0')},
        {html_format, paste::html_format_block("<i>hi</i>")}}},
      {"rich with empty html", rich_clip(""),
       {{sys::CF_UNICODETEXT, u16le(u"plain") + std::string(2, '\0')},
        {html_format, paste::html_format_block("")}}},
      {"files", files, {{sys::CF_HDROP, paste::build_hdrop({"C:\\a.txt"}) + std::string(1, '\0')}}},
      {"image", image_clip(png_path, std::nullopt),
       {{png_format, png_of(small_image())},
        {sys::CF_DIBV5, paste::dibv5_block(small_image())}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    other_copy();
    const std::uint32_t seq = ctl::sequence();
    auto written = paste::copy_detail_to_clipboard(c.detail);
    ASSERT_TRUE(written.ok()) << written.error().text;
    std::vector<std::uint32_t> formats;
    for (const auto& [format, data] : c.expected) {
      formats.push_back(format);
      EXPECT_EQ(ctl::clipboard_bytes(format), data) << "format " << format;
    }
    EXPECT_EQ(ctl::clipboard_formats(), formats);
    EXPECT_NE(ctl::sequence(), seq);
    // The write itself marks nothing for the capture; only the paste does.
    EXPECT_FALSE(capture::IGNORE_NEXT.load());
  }
}

TEST_F(Paste, ImagesAreReadByContentAndFallBackToTheThumbnail) {
  // A BMP file named .png, and a thumbnail used when no full image is recorded.
  const std::string bmp_as_png = file("really_bmp.png", bmp_file());
  ASSERT_TRUE(paste::write_image_clipboard(util::path_from_utf8(bmp_as_png)).ok());
  EXPECT_EQ(ctl::clipboard_bytes(sys::CF_DIBV5)->substr(124), bytes({0, 0, 255, 255}));

  const std::string thumb = file("t.png", png_of(small_image()));
  ASSERT_TRUE(paste::copy_detail_to_clipboard(image_clip(std::nullopt, thumb)).ok());
  EXPECT_EQ(ctl::clipboard_bytes(sys::CF_DIBV5), paste::dibv5_block(small_image()));
  auto png = util::decode_image(*ctl::clipboard_bytes(png_format));
  ASSERT_TRUE(png.ok());
  EXPECT_EQ(png->rgba, small_image().rgba);
}

// ---- Refusals and failures ----

TEST_F(Paste, RefusalsLeaveTheClipboardAndTheSkipMarkAlone) {
  const std::string jpeg = file("p.jpg", bytes({0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F', 'I', 'F', 0}));
  const std::string text_file = file("notes.png", "just text");
  const std::string missing = util::path_to_utf8(dir.path() / "gone.png");
  const std::string thumb = file("thumb.png", png_of(small_image()));
  auto files_with = [](std::optional<std::string> json) {
    db::ClipDetail d = clip("files", "x");
    d.file_paths = std::move(json);
    return d;
  };
  // A PNG cut short: the codec's own description of the damage comes through.
  const std::string cut_png = png_of(small_image()).substr(0, 40);
  const std::string damaged = file("cut.png", cut_png);
  auto damage = util::decode_image(cut_png);
  ASSERT_FALSE(damage.ok());

  const struct {
    const char* name;
    db::ClipDetail detail;
    PasteMode mode;
    std::string error;
  } cases[] = {
      {"files absent", files_with(std::nullopt), PasteMode::Original, "文件列表为空"},
      {"files empty", files_with("[]"), PasteMode::Original, "文件列表为空"},
      {"files not json", files_with("C:\\a.txt"), PasteMode::Original, "文件列表为空"},
      {"files not texts", files_with("[1,2]"), PasteMode::Original, "文件列表为空"},
      {"files an object", files_with(R"({"a":"b"})"), PasteMode::Original, "文件列表为空"},
      {"image without paths", image_clip(std::nullopt, std::nullopt), PasteMode::Original, "图片不存在"},
      {"image mode without paths", image_clip(std::nullopt, std::nullopt), PasteMode::Image,
       "图片不存在"},
      // The recorded full-size path is not replaced by the thumbnail.
      {"image file deleted", image_clip(missing, thumb), PasteMode::Original, util::os_error_text(ENOENT)},
      {"image undecodable", image_clip(text_file, std::nullopt), PasteMode::Original,
       "The image format could not be determined"},
      {"image jpeg", image_clip(jpeg, std::nullopt), PasteMode::Original,
       "The image format Jpeg is not supported"},
      {"image damaged", image_clip(damaged, std::nullopt), PasteMode::Original, damage.error().text},
      {"image as plain text", image_clip(thumb, std::nullopt), PasteMode::PlainText,
       "图片条目不支持纯文本粘贴"},
      {"text as image", clip("text", "t"), PasteMode::Image, "该条目没有图片"},
      {"files as image", files_with(R"(["C:\\a"])"), PasteMode::Image, "该条目没有图片"},
      {"rich without html", clip("rich", "t"), PasteMode::Image,
       "该条目没有可提取的本地图片(远程图片暂不支持)"},
      {"rich with remote image", rich_clip(R"(<img src="https://example.com/a.png">)"),
       PasteMode::Image, "该条目没有可提取的本地图片(远程图片暂不支持)"},
      {"rich data uri never ends", rich_clip("<img src=data:image/png;base64,AAAA"), PasteMode::Image,
       "该条目没有可提取的本地图片(远程图片暂不支持)"},
      {"rich data uri without comma", rich_clip(R"(<img src="data:image/png;base64">)"),
       PasteMode::Image, "图片数据格式无效"},
      {"rich data uri without padding", rich_clip(R"(<img src="data:image/png;base64,QQ">)"),
       PasteMode::Image, "Invalid padding"},
      {"rich data uri with a line break", rich_clip("<img src=\"data:image/png;base64,QUJD\nRA==\">"),
       PasteMode::Image, "Invalid symbol 10, offset 4."},
      {"rich jpeg data uri", rich_clip(R"(<img src="data:image/jpeg;base64,/9j/4AAQSkZJRgA=">)"),
       PasteMode::Image, "The image format Jpeg is not supported"},
      {"rich svg data uri",
       rich_clip("<img src='data:image/svg+xml;base64," + util::base64_encode("<svg/>") + "'>"),
       PasteMode::Image, "The image format could not be determined"},
  };
  // A mark may still wait for the change of an earlier paste; a refusal
  // leaves it exactly as it found it, set or not.
  for (const bool earlier_mark : {false, true})
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (earlier_mark ? ", an earlier mark waiting" : ""));
    other_copy();
    const std::uint32_t seq = ctl::sequence();
    capture::IGNORE_NEXT.store(earlier_mark);
    auto pasted = paste::paste_detail(c.detail, c.mode, 0, dir.path() / "temp");
    ASSERT_FALSE(pasted.ok());
    EXPECT_EQ(pasted.error().text, c.error);
    expect_unchanged(seq);
    // The user's next copy must not be swallowed, nor an earlier paste's
    // change let through.
    EXPECT_EQ(capture::IGNORE_NEXT.load(), earlier_mark);
    capture::IGNORE_NEXT.store(false);
    if (c.mode == PasteMode::Original) {
      auto copied = paste::copy_detail_to_clipboard(c.detail);
      ASSERT_FALSE(copied.ok());
      EXPECT_EQ(copied.error().text, c.error);
      expect_unchanged(seq);
    }
  }
  EXPECT_TRUE(ctl::sent_keys().empty());
}

TEST_F(Paste, ClipboardFaultsAreErrorsAndKeepTheMarkOnlyWhenTheClipboardChanged) {
  const std::string png_path = file("a.png", png_of(small_image()));
  const db::ClipDetail text = clip("text", "hi");
  const db::ClipDetail rich = rich_clip("<b>x</b>");
  db::ClipDetail files = clip("files", "C:\\a.txt");
  files.file_paths = R"(["C:\\a.txt"])";
  const db::ClipDetail image = image_clip(png_path, std::nullopt);
  const std::string busy = std::string(paste::ERR_CLIPBOARD_HELD);
  const std::string unknown = std::string(paste::ERR_CLIPBOARD_UNKNOWN_PREFIX);

  enum Fault { Held, NoMemory, EmptyFails, Refused };
  const struct {
    const char* name;
    db::ClipDetail detail;
    Fault fault;
    std::uint32_t refused;
    std::string error;     // prefix for the facility's "unknown" texts
    bool changed;          // the clipboard was emptied before the failure
  } cases[] = {
      {"text, held", text, Held, 0, "写入剪贴板失败", false},
      {"rich, held", rich, Held, 0, "写入剪贴板失败", false},
      {"files, held", files, Held, 0, "写入剪贴板失败", false},
      {"image, held", image, Held, 0, busy, false},
      {"text, no memory", text, NoMemory, 0, "写入剪贴板失败", false},
      {"rich, no memory", rich, NoMemory, 0, "写入剪贴板失败", false},
      {"files, no memory", files, NoMemory, 0, "写入剪贴板失败", false},
      {"image, no memory", image, NoMemory, 0, unknown, false},
      {"image, emptying fails", image, EmptyFails, 0,
       unknown + "Failed to empty the clipboard. Got error code: 5", false},
      {"text refused", text, Refused, sys::CF_UNICODETEXT, "写入剪贴板失败", true},
      {"rich text refused", rich, Refused, sys::CF_UNICODETEXT, "写入剪贴板失败", true},
      {"files refused", files, Refused, sys::CF_HDROP, "写入剪贴板失败", true},
      {"bitmap refused", image, Refused, sys::CF_DIBV5, unknown, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ctl::reset();
    html_format = sys::register_clipboard_format(u"HTML Format");
    capture::IGNORE_NEXT.store(false);
    other_copy();
    const std::uint32_t seq = ctl::sequence();
    if (c.fault == Held) ctl::hold_clipboard(true);
    if (c.fault == NoMemory) ctl::limit_global_alloc(4);
    if (c.fault == EmptyFails) ctl::fail_next_empties(1);
    if (c.fault == Refused) ctl::refuse_clipboard_format(c.refused, true);
    const sys::Window target = ctl::add_window(ctl::add_process(u"C:\\e.exe"), u"editor");

    auto pasted = paste::paste_detail(c.detail, PasteMode::Original, target, dir.path());
    ASSERT_FALSE(pasted.ok());
    EXPECT_EQ(pasted.error().text.substr(0, c.error.size()), c.error) << pasted.error().text;
    EXPECT_TRUE(ctl::sent_keys().empty()) << "no Ctrl+V after a failed write";
    if (c.changed) {
      EXPECT_NE(ctl::sequence(), seq);
      // The clipboard changed, so the capture will see a change to skip.
      EXPECT_TRUE(capture::IGNORE_NEXT.load());
    } else {
      expect_unchanged(seq);
      EXPECT_FALSE(capture::IGNORE_NEXT.load());
    }
    ctl::hold_clipboard(false);
    ctl::limit_global_alloc(std::size_t(1) << 31);
    ctl::refuse_clipboard_format(c.refused, false);
    EXPECT_EQ(ctl::live_blocks(), clipboard_block_count());
  }
}

TEST_F(Paste, EveryWriteOutlastsAnotherReadersHold) {
  // Clipboard monitors (Windows' clipboard history, the program's own
  // reader) open the clipboard right after each change, for milliseconds:
  // a write tries for about 100 ms, as the reader does, before it fails.
  const std::string png_path = file("a.png", png_of(small_image()));
  db::ClipDetail files = clip("files", "C:\\a.txt");
  files.file_paths = R"(["C:\\a.txt"])";
  const std::string held = std::string(paste::ERR_CLIPBOARD_HELD);
  const struct {
    const char* name;
    std::function<util::Status()> write;
    std::string error;  // when the clipboard stays held
  } writes[] = {
      {"text", [] { return paste::copy_detail_to_clipboard(clip("text", "t")); }, "写入剪贴板失败"},
      {"rich text", [] { return paste::copy_detail_to_clipboard(rich_clip("<b>t</b>")); }, "写入剪贴板失败"},
      {"file list", [&] { return paste::copy_detail_to_clipboard(files); }, "写入剪贴板失败"},
      {"image", [&] { return paste::write_image_clipboard(util::path_from_utf8(png_path)); }, held},
      {"the facility's text", [] { return paste::write_text_clipboard("t"); }, held},
      {"a plain-text paste",
       [&] {
         auto pasted = paste::paste_detail(rich_clip("<b>t</b>"), PasteMode::PlainText, 0, dir.path());
         return pasted.ok() ? util::ok_status() : util::Status(std::move(pasted).error());
       },
       "写入剪贴板失败"},
  };
  std::int64_t schedule = 0;
  for (const std::uint32_t pause : capture::OPEN_PAUSES_MS) schedule += pause;
  for (const auto& w : writes) {
    for (const std::int64_t hold_ms : {50, 500}) {
      SCOPED_TRACE(std::string(w.name) + ", held " + std::to_string(hold_ms) + " ms");
      capture::IGNORE_NEXT.store(false);
      other_copy();
      const std::uint32_t seq = ctl::sequence();
      ctl::record_paste_timeline(true);
      const std::size_t mark = ctl::paste_timeline().size();
      ctl::hold_clipboard_for_ms(hold_ms);
      const util::Status written = w.write();
      ctl::hold_clipboard_for_ms(0);
      const std::vector<std::string> timeline = ctl::paste_timeline();
      std::int64_t slept = 0;
      for (std::size_t i = mark; i < timeline.size(); ++i) {
        if (timeline[i].rfind("sleep ", 0) == 0) slept += std::stoll(timeline[i].substr(6));
      }
      if (hold_ms < schedule) {
        ASSERT_TRUE(written.ok()) << written.error().text;
        EXPECT_NE(ctl::sequence(), seq);
        EXPECT_GE(slept, hold_ms);
      } else {
        ASSERT_FALSE(written.ok());
        EXPECT_EQ(written.error().text, w.error);
        expect_unchanged(seq);
        EXPECT_FALSE(capture::IGNORE_NEXT.load()) << "the user's next copy must not be skipped";
        EXPECT_EQ(slept, schedule);
      }
    }
  }
}

// While a paste's write waits for another program to let go of the
// clipboard, that program may still copy, and its change must not use up
// the skip mark meant for the paste's own: the mark is set once the
// clipboard is open, whatever the paste writes.
TEST_F(Paste, TheSkipMarkWaitsForTheOpenThatIsRetried) {
  db::ClipDetail files = clip("files", "C:\\a.txt");
  files.file_paths = R"(["C:\\a.txt"])";
  const std::string png_path = file("a.png", png_of(small_image()));
  const std::string data_uri_html =
      "<img src=\"data:image/png;base64," + util::base64_encode(png_of(small_image())) + "\">";
  const struct {
    const char* name;
    db::ClipDetail detail;
    PasteMode mode;
  } pastes[] = {
      {"text", clip("text", "t"), PasteMode::Original},
      {"rich text", rich_clip("<b>t</b>"), PasteMode::Original},
      {"file list", files, PasteMode::Original},
      {"image", image_clip(png_path, std::nullopt), PasteMode::Original},
      {"as plain text", rich_clip("<b>t</b>"), PasteMode::PlainText},
      {"as image", rich_clip(data_uri_html), PasteMode::Image},
  };
  for (const auto& p : pastes) {
    SCOPED_TRACE(p.name);
    capture::IGNORE_NEXT.store(false);
    other_copy();
    const std::uint32_t seq = ctl::sequence();
    ctl::hold_clipboard(true);
    std::optional<bool> marked_while_retried;
    ctl::before_open(2, [&] {
      marked_while_retried = capture::IGNORE_NEXT.load();
      ctl::hold_clipboard(false);
    });
    auto pasted = paste::paste_detail(p.detail, p.mode, 0, dir.path() / "temp");
    ctl::before_open(0, {});
    ctl::hold_clipboard(false);
    ASSERT_TRUE(pasted.ok()) << pasted.error().text;
    ASSERT_TRUE(marked_while_retried.has_value()) << "the open was never retried";
    EXPECT_FALSE(*marked_while_retried) << "marked while the open was still retried";
    EXPECT_NE(ctl::sequence(), seq);
    EXPECT_TRUE(capture::IGNORE_NEXT.load()) << "not marked once the clipboard was open";
  }
}

TEST_F(Paste, SecondaryFormatsMayBeLeftOut) {
  // "HTML Format" and "PNG" accompany the main format; without them the
  // clip still pastes.
  ctl::refuse_clipboard_format(html_format, true);
  ASSERT_TRUE(paste::copy_detail_to_clipboard(rich_clip("<b>x</b>")).ok());
  EXPECT_EQ(ctl::clipboard_formats(), std::vector<std::uint32_t>{sys::CF_UNICODETEXT});

  ctl::refuse_clipboard_format(png_format, true);
  ASSERT_TRUE(paste::write_image_rgba(small_image()).ok());
  EXPECT_EQ(ctl::clipboard_formats(), std::vector<std::uint32_t>{sys::CF_DIBV5});

  // Images that do not match their pixel data are not written at all.
  util::ClipImage bad = small_image();
  bad.rgba.pop_back();
  other_copy();
  const std::uint32_t seq = ctl::sequence();
  auto refused = paste::write_image_rgba(bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, paste::ERR_IMAGE_CONVERSION);
  expect_unchanged(seq);
}

// ---- Modes ----

TEST_F(Paste, PlainTextAndImageModes) {
  db::ClipDetail files = clip("files", "C:\\a.txt\nD:\\b");
  files.file_paths = R"(["C:\\a.txt","D:\\b"])";
  const std::string png_path = file("a.png", png_of(small_image()));
  const std::string data_uri_html = "<p>x</p><IMG SRC=\"DATA:IMAGE/PNG;BASE64, " +
                                    util::base64_encode(png_of(small_image())) + " \">";

  const struct {
    const char* name;
    db::ClipDetail detail;
    PasteMode mode;
    std::vector<std::uint32_t> formats;
  } cases[] = {
      {"files as text", files, PasteMode::PlainText, {sys::CF_UNICODETEXT}},
      {"rich as text", rich_clip("<b>plain</b>"), PasteMode::PlainText, {sys::CF_UNICODETEXT}},
      {"stored image", image_clip(png_path, std::nullopt), PasteMode::Image,
       {png_format, sys::CF_DIBV5}},
      {"upper-case data uri", rich_clip(data_uri_html), PasteMode::Image,
       {png_format, sys::CF_DIBV5}},
      {"mode 7 is image", image_clip(png_path, std::nullopt), static_cast<PasteMode>(7),
       {png_format, sys::CF_DIBV5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pasted = paste::paste_detail(c.detail, c.mode, 0, dir.path() / "t" / "temp");
    ASSERT_TRUE(pasted.ok()) << pasted.error().text;
    EXPECT_FALSE(*pasted);  // no target
    EXPECT_EQ(ctl::clipboard_formats(), c.formats);
    if (c.formats[0] == sys::CF_UNICODETEXT) {
      EXPECT_EQ(ctl::clipboard_bytes(sys::CF_UNICODETEXT),
                paste::unicode_text_block(c.detail.text) + std::string(1, '\0'));
    } else {
      EXPECT_EQ(ctl::clipboard_bytes(sys::CF_DIBV5), paste::dibv5_block(small_image()));
    }
  }
  // The rich clip's image stays in the scratch file, whatever its real type.
  EXPECT_EQ(testsupport::read_file(dir.path() / "t" / "temp" / "paste_image.png"),
            png_of(small_image()));
}

TEST_F(Paste, ScratchFolderThatCannotBeMadeIsAnOsError) {
  const std::string blocker = file("blocker", "a file, not a folder");
  auto pasted = paste::paste_detail(
      rich_clip("<img src=\"data:image/png;base64," + util::base64_encode(png_of(small_image())) + "\">"),
      PasteMode::Image, 0, util::path_from_utf8(blocker) / "temp");
  ASSERT_FALSE(pasted.ok());
  EXPECT_NE(pasted.error().text.find("(os error "), std::string::npos) << pasted.error().text;
  EXPECT_FALSE(capture::IGNORE_NEXT.load());
}

TEST_F(Paste, EmbeddedImageExtraction) {
  const struct {
    std::string html;
    std::optional<std::string> decoded;  // nullopt: an error
    std::string error;
  } cases[] = {
      {R"(<img src="data:image/png;base64,QUJD">)", "ABC", ""},
      {"<img src='data:image/gif;base64,QUJD'>", "ABC", ""},
      {"<img src=data:image/png;base64,QUJD>", "ABC", ""},
      {"x dAtA:iMaGe/x,QUJD\"", "ABC", ""},
      // Only the text between the first and second comma is the payload.
      {R"(<a href="data:image/png;base64,QUJD,RUZH">)", "ABC", ""},
      // White space (Unicode too) is trimmed at both ends only.
      {"<img src=\"data:image/png;base64,\n\t QUJD\u3000 \">", "ABC", ""},
      {"<img src=\"data:image/png;base64,\">", "", ""},
      // The first occurrence counts, even when a later one is good.
      {R"(<img src="data:image/png;base64"><img src="data:image/png;base64,QUJD">)", std::nullopt,
       "图片数据格式无效"},
      {R"(<img src="data:image/png;base64,QU JD">)", std::nullopt, "Invalid symbol 32, offset 2."},
      {R"(<img src="data:image/png;base64,QUJ">)", std::nullopt, "Invalid padding"},
      {R"(<img src="data:image/png;base64,QUJDR">)", std::nullopt, "Invalid input length: 5"},
      {R"(<img src="data:image/png;base64,QR==">)", std::nullopt, "Invalid last symbol 82, offset 1."},
      {R"(<img src="data:image/png;base64,QQ=A">)", std::nullopt, "Invalid symbol 61, offset 2."},
      {"<img src=\"data:text/plain,QUJD\">", std::nullopt, std::string(paste::ERR_NO_EMBEDDED_IMAGE)},
      {"data:image/", std::nullopt, std::string(paste::ERR_NO_EMBEDDED_IMAGE)},
      {"", std::nullopt, std::string(paste::ERR_NO_EMBEDDED_IMAGE)},
  };
  for (const auto& c : cases) {
    auto got = paste::extract_embedded_image(c.html);
    if (c.decoded) {
      ASSERT_TRUE(got.ok()) << c.html << ": " << got.error().text;
      EXPECT_EQ(*got, *c.decoded) << c.html;
    } else {
      ASSERT_FALSE(got.ok()) << c.html;
      EXPECT_EQ(got.error().text, c.error) << c.html;
    }
  }
}

// ---- The paste timeline ----

// The log lines written while it lives, by any thread.
struct Logged {
  std::mutex mu;
  std::vector<std::string> all;
  Logged() {
    logging::set_log_observer([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu);
      all.emplace_back(line);
    });
  }
  ~Logged() { logging::set_log_observer({}); }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu);
    return all;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu);
    all.clear();
  }
};

// Whether every key pressed was released again.
bool no_key_held(const std::vector<sys::model::KeyRecord>& keys) {
  std::map<std::pair<std::uint16_t, std::uint16_t>, int> down;
  for (const auto& k : keys) down[{k.input.vk, k.input.scan}] += k.input.key_up ? -1 : 1;
  for (const auto& [key, n] : down) {
    if (n != 0) return false;
  }
  return true;
}

TEST_F(Paste, PasteTimeline) {
  const std::string ctrl_v =
      "input vk 11 scan 1d down; vk 56 scan 2f down; vk 56 scan 2f up; vk 11 scan 1d up";
  std::vector<std::string> refused_waits = {"sleep 90"};
  refused_waits.insert(refused_waits.end(), paste::FOREGROUND_WAIT_POLLS, "sleep 10");

  enum Setup { Plain, Iconic, Dvorak, Greek, ForegroundLocked, NothingIn, CtrlOnlyIn, VHalfIn,
               ReleaseNotIn };
  const struct {
    const char* name;
    Setup setup;
    bool result;
    std::vector<std::string> after_focus;  // timeline after restore/focus lines
  } cases[] = {
      {"plain", Plain, true, {"sleep 90", ctrl_v}},
      {"minimised target", Iconic, true, {"sleep 90", ctrl_v}},
      {"dvorak: v is another key", Dvorak, true,
       {"sleep 90",
        "input vk 11 scan 1d down; vk 56 scan 34 down; vk 56 scan 34 up; vk 11 scan 1d up"}},
      // Sending "v" as a character would type it instead of pasting.
      {"no key types v: the V key", Greek, true, {"sleep 90", ctrl_v}},
      // The keys would go to whatever has the focus: none are sent.
      {"foreground refused: no keys", ForegroundLocked, false, refused_waits},
      {"no key goes in", NothingIn, false, {"sleep 90", ctrl_v}},
      // What went in is released, so no key stays down.
      {"only the Ctrl goes in", CtrlOnlyIn, false, {"sleep 90", ctrl_v, "input vk 11 scan 1d up"}},
      {"V goes down but not up", VHalfIn, false,
       {"sleep 90", ctrl_v, "input vk 56 scan 2f up; vk 11 scan 1d up"}},
      {"the final release does not go in: the paste is done", ReleaseNotIn, true,
       {"sleep 90", ctrl_v, "input vk 11 scan 1d up"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ctl::reset();
    capture::IGNORE_NEXT.store(false);
    const std::uint32_t editor = ctl::add_process(u"C:\\Windows\\notepad.exe");
    const sys::Window target = ctl::add_window(editor, u"notes");
    const sys::Window other = ctl::add_window(ctl::add_process(u"C:\\x.exe"), u"other");
    ctl::set_foreground(other);
    if (c.setup == Iconic) ctl::set_iconic(target, true);
    if (c.setup == Dvorak) ctl::set_window_layout(target, ctl::LAYOUT_DVORAK);
    if (c.setup == Greek) ctl::set_window_layout(target, ctl::LAYOUT_GREEK);
    if (c.setup == ForegroundLocked) ctl::refuse_foreground_switch(true);
    if (c.setup == NothingIn) ctl::limit_next_send_inputs({0});
    if (c.setup == CtrlOnlyIn) ctl::limit_next_send_inputs({1});
    if (c.setup == VHalfIn) ctl::limit_next_send_inputs({2});
    if (c.setup == ReleaseNotIn) ctl::limit_next_send_inputs({3});
    ctl::record_paste_timeline(true);

    auto pasted = paste::paste_detail(clip("text", "hello"), PasteMode::Original, target, dir.path());
    ASSERT_TRUE(pasted.ok()) << pasted.error().text;
    EXPECT_EQ(*pasted, c.result);
    EXPECT_TRUE(capture::IGNORE_NEXT.load());
    EXPECT_EQ(ctl::clipboard_bytes(sys::CF_UNICODETEXT),
              paste::unicode_text_block("hello") + std::string(1, '\0'));

    std::vector<std::string> expected;
    if (c.setup == Iconic) expected.push_back("restore " + hex(target));
    expected.push_back("foreground " + hex(target));
    expected.insert(expected.end(), c.after_focus.begin(), c.after_focus.end());
    EXPECT_EQ(ctl::paste_timeline(), expected);
    EXPECT_FALSE(ctl::iconic(target));
    EXPECT_TRUE(no_key_held(ctl::sent_keys()));
    for (const auto& k : ctl::sent_keys()) EXPECT_EQ(k.foreground, target);
  }
}

// Windows drops input into a window of a higher integrity level than the
// sender's without a word (SendInput still counts it sent): such a target,
// or one whose level cannot be read, gets the manual paste.
TEST_F(Paste, NoKeystrokeForMissingClosedOrHigherTargets) {
  Logged logs;
  using sys::model::INTEGRITY_UNREADABLE;
  constexpr std::uint32_t MEDIUM = sys::INTEGRITY_MEDIUM, HIGH = sys::INTEGRITY_HIGH,
                          LOW = sys::INTEGRITY_LOW, UI_ACCESS = sys::INTEGRITY_MEDIUM + 0x10,
                          UNSET = 1;

  enum Target { Null, Closed, Process, CannotOpen };
  const struct {
    const char* name;
    Target target;
    bool target_elevated, own_elevated;
    std::uint32_t target_level, own_level;  // UNSET: as the elevation has it
    bool result;
    std::string_view logs;  // the one line logged, if any
  } cases[] = {
      {"null target", Null, false, false, UNSET, UNSET, false, ""},
      {"closed target", Closed, false, false, UNSET, UNSET, false, ""},
      {"equal levels", Process, false, false, UNSET, UNSET, true, ""},
      {"elevated target", Process, true, false, UNSET, UNSET, false, paste::LOG_TARGET_ELEVATED},
      {"both elevated", Process, true, true, UNSET, UNSET, true, ""},
      {"only this process elevated", Process, false, true, UNSET, UNSET, true, ""},
      {"a uiAccess tool, not elevated", Process, false, false, UI_ACCESS, MEDIUM, false,
       paste::LOG_TARGET_ELEVATED},
      {"a system process", Process, false, true, sys::INTEGRITY_SYSTEM, HIGH, false,
       paste::LOG_TARGET_ELEVATED},
      {"a lower target (a sandboxed program)", Process, false, false, LOW, MEDIUM, true, ""},
      {"target's level unreadable", Process, false, false, INTEGRITY_UNREADABLE, MEDIUM, false,
       paste::LOG_INTEGRITY_UNKNOWN},
      {"target's process cannot be opened", CannotOpen, false, false, UNSET, UNSET, false,
       paste::LOG_INTEGRITY_UNKNOWN},
      {"own level unreadable", Process, false, false, MEDIUM, INTEGRITY_UNREADABLE, false,
       paste::LOG_INTEGRITY_UNKNOWN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ctl::reset();
    logs.clear();
    ctl::record_paste_timeline(true);
    sys::Window target = 0;
    if (c.target != Null) {
      const std::uint32_t pid = c.target == CannotOpen ? ctl::add_protected_process(false)
                                                       : ctl::add_process(u"C:\\admin\\tool.exe");
      target = ctl::add_window(pid, u"tool");
      ctl::set_elevated(pid, c.target_elevated);
      ctl::set_elevated(sys::model::OWN_PID, c.own_elevated);
      if (c.target_level != UNSET) ctl::set_integrity_level(pid, c.target_level);
      if (c.own_level != UNSET) ctl::set_integrity_level(sys::model::OWN_PID, c.own_level);
    }
    if (c.target == Closed) target += 0x1000;  // no such window any more

    int switches = 0;
    auto pasted = paste::paste_detail(clip("text", "x"), PasteMode::Original, target, dir.path(),
                                      [&] { ++switches; });
    ASSERT_TRUE(pasted.ok());
    EXPECT_EQ(*pasted, c.result);
    // The caller's windows are left alone when no switch is tried.
    EXPECT_EQ(switches, c.result ? 1 : 0);
    // The clip is on the clipboard for a manual paste either way.
    EXPECT_EQ(ctl::clipboard_formats(), std::vector<std::uint32_t>{sys::CF_UNICODETEXT});
    EXPECT_EQ(ctl::sent_keys().empty(), !c.result);
    if (!c.result) {
      EXPECT_TRUE(ctl::paste_timeline().empty());
    }
    EXPECT_EQ(ctl::open_handles(), 0u);
    const std::vector<std::string> logged = logs.lines();
    if (!c.logs.empty()) {
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_NE(logged[0].find(" INFO ostrel_lib::paste: " + std::string(c.logs) + "\n"),
                std::string::npos)
          << logged[0];
    } else {
      EXPECT_TRUE(logged.empty());
    }
  }
}

TEST_F(Paste, ProcessElevation) {
  const std::uint32_t plain = ctl::add_process(u"C:\\a.exe");
  const std::uint32_t admin = ctl::add_process(u"C:\\b.exe");
  ctl::set_elevated(admin, true);
  const std::uint32_t closed_off = ctl::add_protected_process(false);
  EXPECT_FALSE(paste::is_process_elevated(plain));
  EXPECT_TRUE(paste::is_process_elevated(admin));
  EXPECT_FALSE(paste::is_process_elevated(closed_off));
  EXPECT_FALSE(paste::is_process_elevated(99999));
  EXPECT_FALSE(paste::is_process_elevated(sys::model::OWN_PID));
}

TEST_F(Paste, AnEarlierSkipMarkSurvivesARefusal) {
  // A mark still waiting for its change (set by an earlier paste) is not
  // lost when a later paste is refused.
  capture::IGNORE_NEXT.store(true);
  ctl::hold_clipboard(true);
  auto pasted = paste::paste_detail(clip("text", "x"), PasteMode::Original, 0, dir.path());
  ASSERT_FALSE(pasted.ok());
  EXPECT_TRUE(capture::IGNORE_NEXT.load());
}

// ---- The switch to the target ----

TEST_F(Paste, KeysGoOnlyIntoTheTargetOrAWindowOfItsThread) {
  Logged logs;
  enum Front { Other, HandedBack, Dialog, Nothing };
  const struct {
    const char* name;
    Front front;  // what is in front once the caller's windows are hidden
    bool result;
  } cases[] = {
      {"another program stays in front", Other, false},
      {"the hidden window hands the foreground back", HandedBack, true},
      {"a dialog of the target's thread is in front", Dialog, true},
      {"no window is in front: the switch is allowed", Nothing, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ctl::reset();
    logs.clear();
    const std::uint32_t editor = ctl::add_process(u"C:\\Windows\\notepad.exe");
    const sys::Window target = ctl::add_window(editor, u"notes");
    const sys::Window dialog = ctl::add_window(editor, u"Find");
    const sys::Window other = ctl::add_window(ctl::add_process(u"C:\\x.exe"), u"other");
    const sys::Window page = ctl::add_window(ctl::add_process(u"C:\\Edge\\msedge.exe"), u"Ostrel");
    ctl::set_foreground(page);
    ctl::refuse_foreground_switch(true);
    ctl::record_paste_timeline(true);
    std::size_t done_before_switch = 99;
    auto hide_page = [&] {
      done_before_switch = ctl::paste_timeline().size();
      const sys::Window next[] = {other, target, dialog, 0};
      ctl::set_foreground(next[c.front]);
    };

    auto pasted = paste::paste_detail(clip("text", "hello"), PasteMode::Original, target, dir.path(),
                                      hide_page);
    ASSERT_TRUE(pasted.ok()) << pasted.error().text;
    EXPECT_EQ(*pasted, c.result);
    EXPECT_EQ(done_before_switch, 0u) << "the caller's windows hide before the switch";
    EXPECT_EQ(ctl::clipboard_bytes(sys::CF_UNICODETEXT),
              paste::unicode_text_block("hello") + std::string(1, '\0'));
    const std::vector<std::string> logged = logs.lines();
    if (c.result) {
      ASSERT_FALSE(ctl::sent_keys().empty());
      const sys::Window into = c.front == Dialog ? dialog : target;
      for (const auto& k : ctl::sent_keys()) EXPECT_EQ(k.foreground, into);
      EXPECT_TRUE(logged.empty());
    } else {
      EXPECT_TRUE(ctl::sent_keys().empty());
      EXPECT_EQ(sys::get_foreground_window(), other);
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_NE(logged[0].find(" INFO ostrel_lib::paste: " + std::string(paste::LOG_SWITCH_REFUSED) + "\n"),
                std::string::npos)
          << logged[0];
    }
  }
}

// ---- Keys the user still holds ----

// One SendInput call of key events, as the paste timeline shows it.
std::string one_call(const std::vector<std::string>& events) {
  std::string line = "input ";
  for (std::size_t i = 0; i < events.size(); ++i) line += (i ? "; " : "") + events[i];
  return line;
}

// A text pasted into a notepad in front while the user holds `held` (key,
// reads until the user lets go), on a fresh model recording its timeline.
sys::Window paste_holding(const std::vector<std::pair<std::uint16_t, int>>& held,
                          const std::filesystem::path& temp) {
  ctl::reset();
  const sys::Window target = ctl::add_window(ctl::add_process(u"C:\\Windows\\notepad.exe"), u"notes");
  ctl::set_foreground(target);
  for (const auto& [key, reads] : held) ctl::hold_key(key, reads);
  ctl::record_paste_timeline(true);
  auto pasted = paste::paste_detail(clip("text", "hello"), PasteMode::Original, target, temp);
  EXPECT_TRUE(pasted.ok() && *pasted) << (pasted.ok() ? "not pasted" : pasted.error().text);
  return target;
}

// The keys down, as the target sees them, with the last V pressed.
std::optional<std::set<std::uint16_t>> keys_down_with_v() {
  std::optional<std::set<std::uint16_t>> with_v;
  for (const auto& k : ctl::sent_keys()) {
    if (k.input.vk == 'V' && !k.input.key_up) with_v = k.down;
  }
  return with_v;
}

TEST_F(Paste, HeldShiftAltAndWinAreWaitedForOrReleasedBehindAMask) {
  using sys::VK_LCONTROL;
  constexpr int FOREVER = -1;
  const std::vector<std::string> ctrl_v = {"vk 11 scan 1d down", "vk 56 scan 2f down",
                                           "vk 56 scan 2f up", "vk 11 scan 1d up"};
  const std::vector<std::string> right_ctrl_v = {"vk 11 scan 1d down extended", "vk 56 scan 2f down",
                                                 "vk 56 scan 2f up", "vk 11 scan 1d up extended"};
  const std::vector<std::string> mask = {"vk e8 scan 0 down", "vk e8 scan 0 up"};
  const auto then = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The mask goes in as the paste starts, before the user lets go (a bare
  // Alt or Win release in the window in front would open a menu), and again
  // before a key held on is released.
  const struct {
    const char* name;
    std::vector<std::pair<std::uint16_t, int>> held;  // key, reads until the user lets go
    int waits;                                        // polls before the keys go
    std::vector<std::string> keys;                    // the one injection after the waits
  } cases[] = {
      {"nothing held", {}, 0, ctrl_v},
      {"Shift+Enter let go of at once", {{sys::VK_LSHIFT, 3}}, 2, ctrl_v},
      {"Alt of the Alt digits let go of at once", {{sys::VK_LMENU, 2}}, 1, ctrl_v},
      {"Shift held on", {{sys::VK_LSHIFT, FOREVER}}, paste::MODIFIER_WAIT_POLLS,
       then(then(mask, {"vk a0 scan 2a up"}), ctrl_v)},
      {"right Shift held on", {{sys::VK_RSHIFT, FOREVER}}, paste::MODIFIER_WAIT_POLLS,
       then(then(mask, {"vk a1 scan 36 up"}), ctrl_v)},
      {"Alt of the Alt digits held on", {{sys::VK_LMENU, FOREVER}}, paste::MODIFIER_WAIT_POLLS,
       then(then(mask, {"vk a4 scan 38 up"}), ctrl_v)},
      {"AltGr held on", {{sys::VK_RMENU, FOREVER}}, paste::MODIFIER_WAIT_POLLS,
       then(then(mask, {"vk a5 scan 38 up extended"}), ctrl_v)},
      {"Win of the Win digits held on", {{sys::VK_LWIN, FOREVER}}, paste::MODIFIER_WAIT_POLLS,
       then(then(mask, {"vk 5b scan 5b up extended"}), ctrl_v)},
      // Ctrl+Shift+digit: the paste's Ctrl is the right one, and the user's
      // stays down.
      {"Ctrl and Shift of the pinned digits held on",
       {{VK_LCONTROL, FOREVER}, {sys::VK_LSHIFT, FOREVER}}, paste::MODIFIER_WAIT_POLLS,
       then(then(mask, {"vk a0 scan 2a up"}), right_ctrl_v)},
      {"Ctrl of the digits held on", {{VK_LCONTROL, FOREVER}}, 0, right_ctrl_v},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const sys::Window target = paste_holding(c.held, dir.path());
    std::vector<std::string> expected;
    if (std::any_of(c.held.begin(), c.held.end(), [](auto& h) { return h.first != VK_LCONTROL; })) {
      expected.push_back(one_call(mask));
    }
    expected.push_back("foreground " + hex(target));
    expected.push_back("sleep 90");
    expected.insert(expected.end(), c.waits, "sleep 10");
    expected.push_back(one_call(c.keys));
    EXPECT_EQ(ctl::paste_timeline(), expected);

    // What the target sees with its V: Ctrl alone.
    const bool holds_ctrl = !c.held.empty() && c.held[0].first == VK_LCONTROL;
    const auto with_v = keys_down_with_v();
    ASSERT_TRUE(with_v);
    const std::set<std::uint16_t> seen_with_v =
        holds_ctrl ? std::set<std::uint16_t>{VK_LCONTROL, sys::VK_RCONTROL, 'V'}
                   : std::set<std::uint16_t>{VK_LCONTROL, 'V'};
    EXPECT_EQ(*with_v, seen_with_v);
    // Afterwards only the user's own Ctrl is down, as the user holds it.
    EXPECT_EQ(ctl::keys_down(), holds_ctrl ? std::set<std::uint16_t>{VK_LCONTROL} : std::set<std::uint16_t>{});
  }
}

// The user lets go of the hotkey's Ctrl about when the paste types (it runs
// some 90 ms after the press): whenever that falls, the V goes in with a
// Ctrl down, and the user's Ctrl is never pressed or released by the paste.
TEST_F(Paste, ACtrlLetGoOfDuringThePasteStillPastes) {
  const struct {
    const char* name;
    std::vector<std::pair<std::uint16_t, int>> held;  // key, reads until the user lets go
    std::set<std::uint16_t> own_ctrl;                 // the Ctrl the paste presses, if any
  } cases[] = {
      // Seen down, let go of before the keys go in.
      {"left Ctrl let go of right after the look", {{sys::VK_LCONTROL, 1}}, {sys::VK_RCONTROL}},
      {"right Ctrl held on", {{sys::VK_RCONTROL, -1}}, {sys::VK_LCONTROL}},
      {"left Ctrl let go of while Alt is released", {{sys::VK_LCONTROL, 1}, {sys::VK_LMENU, -1}},
       {sys::VK_RCONTROL}},
      // No Ctrl free to press: the user's two do.
      {"both Ctrl keys held on", {{sys::VK_LCONTROL, -1}, {sys::VK_RCONTROL, -1}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    paste_holding(c.held, dir.path());
    // The Ctrl+V is one call, so nothing of the user's comes between its keys.
    std::set<std::uint32_t> calls;
    const auto with_v = keys_down_with_v();
    for (const auto& k : ctl::sent_keys()) {
      if (k.input.vk != paste::MASK_VK) calls.insert(k.call);
      const std::uint16_t side = k.input.extended ? sys::VK_RCONTROL : sys::VK_LCONTROL;
      if (k.input.vk == sys::VK_CONTROL) {
        EXPECT_EQ(c.own_ctrl.count(side), 1u) << side;
      }
    }
    EXPECT_EQ(calls.size(), 1u);
    ASSERT_TRUE(with_v);
    EXPECT_TRUE(with_v->count(sys::VK_LCONTROL) + with_v->count(sys::VK_RCONTROL) > 0);
    EXPECT_EQ(with_v->count(sys::VK_LMENU), 0u);
    for (std::uint16_t own : c.own_ctrl) EXPECT_EQ(ctl::keys_down().count(own), 0u);
  }
}

TEST_F(Paste, AHeldKeyThatCannotBeReleasedStopsThePaste) {
  const sys::Window target = ctl::add_window(ctl::add_process(u"C:\\Windows\\notepad.exe"), u"notes");
  ctl::set_foreground(target);
  ctl::hold_key(sys::VK_LMENU);
  ctl::limit_next_send_inputs({2, 2, 0});  // the masks go in, the Alt release does not
  auto pasted = paste::paste_detail(clip("text", "hello"), PasteMode::Original, target, dir.path());
  ASSERT_TRUE(pasted.ok());
  EXPECT_FALSE(*pasted);
  for (const auto& k : ctl::sent_keys()) EXPECT_EQ(k.input.vk, paste::MASK_VK);
  EXPECT_EQ(ctl::keys_down(), std::set<std::uint16_t>{sys::VK_LMENU});
}

// The user may click into another window while the paste waits for a key to
// be let go: the keys would go to that window. None go; the clip waits on
// the clipboard for a paste by hand.
TEST_F(Paste, NothingIsTypedWhenTheUserMovesOnWhileAKeyIsHeld) {
  Logged logs;
  for (std::uint16_t key : {sys::VK_LSHIFT, sys::VK_RMENU, sys::VK_LWIN}) {
    SCOPED_TRACE(key);
    ctl::reset();
    logs.clear();
    const sys::Window target = ctl::add_window(ctl::add_process(u"C:\\Windows\\notepad.exe"), u"notes");
    const sys::Window other = ctl::add_window(ctl::add_process(u"C:\\Mail\\mail.exe"), u"Inbox");
    ctl::set_foreground(target);
    // Held past the paste's first looks (the mask, the first poll).
    ctl::hold_key(key, 3, [&] { ctl::set_foreground(other); });

    auto pasted = paste::paste_detail(clip("text", "hello"), PasteMode::Original, target, dir.path());
    ASSERT_TRUE(pasted.ok()) << pasted.error().text;
    EXPECT_FALSE(*pasted);
    EXPECT_EQ(sys::get_foreground_window(), other);
    for (const auto& k : ctl::sent_keys()) EXPECT_EQ(k.input.vk, paste::MASK_VK) << ctl::describe_key(k.input);
    EXPECT_TRUE(ctl::keys_down().empty());
    EXPECT_EQ(ctl::clipboard_bytes(sys::CF_UNICODETEXT),
              paste::unicode_text_block("hello") + std::string(1, '\0'));
    const std::vector<std::string> logged = logs.lines();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find(" INFO ostrel_lib::paste: " + std::string(paste::LOG_SWITCH_REFUSED) + "\n"),
              std::string::npos)
        << logged[0];
  }
}

// ---- The clipboard's owner ----

TEST_F(Paste, EveryWriteOwnsTheClipboardWithAWindowOfTheWritingThread) {
  // The model refuses, as OpenClipboard's documentation says, a write into a
  // clipboard emptied without an owner.
  ASSERT_TRUE(sys::open_clipboard(0));
  ASSERT_TRUE(sys::empty_clipboard());
  const sys::Memory block = sys::global_alloc_moveable(4);
  EXPECT_EQ(sys::set_clipboard_data(sys::CF_UNICODETEXT, block), 0u);
  sys::global_free(block);
  sys::close_clipboard();

  const std::string png = png_of(small_image());
  const std::string image_file = file("a.png", png);
  db::ClipDetail files = clip("files", "C:\\a.txt");
  files.file_paths = R"(["C:\\a.txt"])";
  db::ClipDetail rich = rich_clip("<b>x</b>");
  const struct {
    const char* name;
    std::function<bool()> write;
  } writes[] = {
      {"text", [] { return paste::write_text_clipboard("x").ok(); }},
      {"rich", [&] { return paste::copy_detail_to_clipboard(rich).ok(); }},
      {"files", [&] { return paste::copy_detail_to_clipboard(files).ok(); }},
      {"image", [&] { return paste::write_image_clipboard(util::path_from_utf8(image_file)).ok(); }},
  };
  auto owner_thread = [] {
    std::uint32_t pid = 0;
    const std::uint32_t thread = sys::get_window_thread_process_id(ctl::clipboard_owner(), pid);
    EXPECT_EQ(pid, sys::model::OWN_PID);
    return thread;
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.name);
    other_copy();
    ASSERT_TRUE(w.write());
    EXPECT_EQ(owner_thread(), sys::get_current_thread_id());
    // Another thread's write is owned by a window of that thread.
    std::uint32_t writer = 0, owner = 0;
    std::thread([&] {
      other_copy();
      EXPECT_TRUE(w.write());
      writer = sys::get_current_thread_id();
      owner = owner_thread();
    }).join();
    EXPECT_EQ(owner, writer);
    EXPECT_NE(writer, sys::get_current_thread_id());
  }

  // Without a window the write fails and the clipboard is as it was.
  ctl::reset();
  other_copy();
  const std::uint32_t seq = ctl::sequence();
  ctl::fail_next_window_creations(4);
  auto error_of = [](const util::Status& st) { return st.ok() ? std::string("(written)") : st.error().text; };
  EXPECT_THAT(error_of(paste::write_text_clipboard("x")),
              testing::StartsWith(std::string(paste::ERR_CLIPBOARD_UNKNOWN_PREFIX)));
  EXPECT_EQ(error_of(paste::copy_detail_to_clipboard(rich)), paste::ERR_WRITE);
  EXPECT_EQ(error_of(paste::copy_detail_to_clipboard(files)), paste::ERR_WRITE);
  EXPECT_THAT(error_of(paste::write_image_clipboard(util::path_from_utf8(image_file))),
              testing::StartsWith(std::string(paste::ERR_CLIPBOARD_UNKNOWN_PREFIX)));
  expect_unchanged(seq);
}

}  // namespace
