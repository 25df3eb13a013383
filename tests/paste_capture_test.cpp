// The paste and a running capture, against the model: the clipboard change
// a paste makes is the one the capture skips, and a paste that never
// touched the clipboard leaves the user's next copy to be captured. The
// capture's threads live for the whole process, so the steps run in order
// in one test.
#include <gtest/gtest.h>

#include <chrono>

#include "capture.h"
#include "paste.h"
#include "sys/model/control.h"
#include "test_support.h"

namespace ctl = sys::model::control;
using namespace std::chrono_literals;

namespace {

db::ClipDetail text_clip(std::string text) {
  db::ClipDetail d;
  d.clip_type = "text";
  d.text = std::move(text);
  return d;
}

TEST(PasteWithCapture, OnlyThePastesOwnChangeIsSkipped) {
  ctl::reset();
  testsupport::TempDir dir;
  const std::uint32_t pid = ctl::add_process(u"C:\\Apps\\Editor.exe");
  ctl::set_foreground(ctl::add_window(pid, u"Editor"));
  capture::ClipReceiver clips = capture::start();
  ASSERT_TRUE(ctl::wait_for_listeners(1, 10s));

  auto next_clip = [&]() -> std::string {
    std::optional<capture::ClipPayload> clip;
    if (clips.recv_for(10s, clip) != util::RecvStatus::Received) return "<nothing>";
    return clip->content;
  };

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

}  // namespace
