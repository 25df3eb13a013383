// The paste and a running capture, against the model: the clipboard change
// a paste makes is the one the capture skips, a copy that another program
// makes while the paste is still preparing is captured, and a paste that
// never touched the clipboard leaves the user's next copy to be captured.
// The capture's threads live for the whole process: the suite starts them
// once and its tests share them.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "capture.h"
#include "paste.h"
#include "sys/model/control.h"
#include "test_support.h"
#include "util/fs.h"
#include "util/image.h"

namespace ctl = sys::model::control;
using namespace std::chrono_literals;

namespace {

db::ClipDetail text_clip(std::string text) {
  db::ClipDetail d;
  d.clip_type = "text";
  d.text = std::move(text);
  return d;
}

// The capture running on a machine where an editor has the foreground.
capture::ClipReceiver& running_capture() {
  static capture::ClipReceiver clips = [] {
    ctl::reset();
    const std::uint32_t pid = ctl::add_process(u"C:\\Apps\\Editor.exe");
    ctl::set_foreground(ctl::add_window(pid, u"Editor"));
    capture::ClipReceiver rx = capture::start();
    EXPECT_TRUE(ctl::wait_for_listeners(1, testsupport::deadline()));
    return rx;
  }();
  return clips;
}

// The content of the next captured clip, or "<nothing>" after `wait`.
std::string next_clip(std::chrono::milliseconds wait = testsupport::deadline()) {
  std::optional<capture::ClipPayload> clip;
  if (running_capture().recv_for(wait, clip) != util::RecvStatus::Received) return "<nothing>";
  return clip->content;
}

TEST(PasteWithCapture, OnlyThePastesOwnChangeIsSkipped) {
  running_capture();
  testsupport::TempDir dir;

  db::ClipDetail image_without_file;
  image_without_file.clip_type = "image";
  const struct {
    const char* name;
    db::ClipDetail detail;
    paste::PasteMode mode;
    bool hold_clipboard;  // another program holds it through the paste
    bool written;
  } steps[] = {
      {"a written paste", text_clip("pasted"), paste::PasteMode::Original, false, true},
      {"a refused paste", image_without_file, paste::PasteMode::PlainText, false, false},
      {"an image paste without its file", image_without_file, paste::PasteMode::Image, false, false},
      {"a paste while the clipboard is held", text_clip("held"), paste::PasteMode::Original, true,
       false},
      {"another written paste", text_clip("pasted again"), paste::PasteMode::PlainText, false, true},
  };
  int n = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    ctl::hold_clipboard(s.hold_clipboard);
    auto pasted = paste::paste_detail(s.detail, s.mode, 0, dir.path());
    ctl::hold_clipboard(false);
    EXPECT_EQ(pasted.ok(), s.written);
    // The user's own copy right after: it is the next clip, whatever the
    // paste did.
    const std::string copy = "user copy " + std::to_string(++n);
    ctl::copy_text(std::u16string(copy.begin(), copy.end()));
    EXPECT_EQ(next_clip(), copy);
  }
}

// The paste reads the image file before it writes anything: a FIFO stands
// in for a slow file, and while the paste waits on it another program copies
// text. That copy is the user's and is captured; only the paste's own write,
// which comes after it, is skipped.
TEST(PasteWithCapture, ACopyWhileThePastePreparesIsCaptured) {
  running_capture();
  testsupport::TempDir dir;
  const std::string fifo = util::path_to_utf8(dir.path() / "slow.png");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  util::ClipImage pixels{2, 2, std::vector<std::uint8_t>(16, 200)};
  auto png = util::encode_png(pixels.rgba.data(), 2, 2);
  ASSERT_TRUE(png.ok());

  std::string seen_meanwhile;
  std::thread other_program([&] {
    // Opening blocks until the paste has opened the file to read it.
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    ctl::copy_text(u"copied meanwhile");
    seen_meanwhile = next_clip();
    if (fd >= 0) {
      (void)!::write(fd, png->data(), png->size());
      ::close(fd);
    }
  });
  db::ClipDetail image;
  image.clip_type = "image";
  image.text = "[图片 2x2]";
  image.image_path = fifo;
  auto pasted = paste::paste_detail(image, paste::PasteMode::Original, 0, dir.path());
  other_program.join();
  ASSERT_TRUE(pasted.ok()) << pasted.error().text;
  EXPECT_EQ(seen_meanwhile, "copied meanwhile");
  // The image the paste wrote is skipped: the user's next copy comes next.
  ctl::copy_text(u"user copy after");
  EXPECT_EQ(next_clip(), "user copy after");
}

// The same while the paste encodes the clip and makes its clipboard blocks:
// the model acts at the paste's first GlobalAlloc, which comes after every
// file read, decode and encode (the image's PNG) and before the clipboard
// is opened. A skip mark set any earlier than the open, before the PNG
// encode say, takes that copy for the paste's own.
TEST(PasteWithCapture, ACopyWhileThePasteEncodesIsCaptured) {
  running_capture();
  testsupport::TempDir dir;
  util::ClipImage pixels{2, 2, std::vector<std::uint8_t>(16, 120)};
  auto png = util::encode_png(pixels.rgba.data(), 2, 2);
  ASSERT_TRUE(png.ok());
  const std::filesystem::path png_path = dir.path() / "stored.png";
  ASSERT_TRUE(testsupport::write_file(png_path, *png));

  db::ClipDetail image;
  image.clip_type = "image";
  image.text = "[图片 2x2]";
  image.image_path = util::path_to_utf8(png_path);
  db::ClipDetail rich = text_clip("bold");
  rich.clip_type = "rich";
  rich.html = "<b>bold</b>";
  db::ClipDetail files = text_clip("C:\\a.txt");
  files.clip_type = "files";
  files.file_paths = R"(["C:\\a.txt"])";
  const struct {
    const char* name;
    db::ClipDetail detail;
  } pastes[] = {
      {"an image", image},
      {"a text", text_clip("plain")},
      {"a rich text", rich},
      {"a file list", files},
  };
  for (const auto& p : pastes) {
    SCOPED_TRACE(p.name);
    std::string seen_meanwhile = "<no GlobalAlloc>";
    ctl::before_next_global_alloc([&] {
      ctl::copy_text(u"copied while encoding");
      seen_meanwhile = next_clip();
    });
    auto pasted = paste::paste_detail(p.detail, paste::PasteMode::Original, 0, dir.path());
    ctl::before_next_global_alloc({});
    ASSERT_TRUE(pasted.ok()) << pasted.error().text;
    EXPECT_EQ(seen_meanwhile, "copied while encoding");
    // The paste's own write is still the one skipped.
    ctl::copy_text(u"user copy after");
    EXPECT_EQ(next_clip(), "user copy after");
    // The capture is shared: after a failure the next cases would only see
    // its leftovers.
    if (HasFailure()) break;
  }
}

}  // namespace
