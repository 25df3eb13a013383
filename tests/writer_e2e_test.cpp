// From another program's copy to a stored row, on the model: the capture's
// threads feed the writer thread, as the program's setup wires them. The
// capture runs for the rest of the process, so this suite has its own
// executable.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "capture.h"
#include "db.h"
#include "sys/model/control.h"
#include "test_support.h"
#include "util/fs.h"
#include "util/image.h"
#include "writer.h"

namespace ctl = sys::model::control;
using namespace std::chrono_literals;

namespace {

// Waits (real time) until the store holds `n` clips; the newest first.
std::vector<db::ClipDetail> wait_for_clips(const std::filesystem::path& dir, std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + testsupport::deadline();
  std::vector<db::ClipDetail> out;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto conn = db::open(dir); conn.ok()) {
      auto count = db::count_clips(*conn);
      if (count.ok() && static_cast<std::size_t>(*count) >= n) {
        for (std::uint64_t i = 0; i < n; ++i) {
          auto clip = db::fetch_nth(*conn, i, false);
          if (clip.ok() && *clip) out.push_back(**clip);
        }
        return out;
      }
    }
    std::this_thread::sleep_for(5ms);
  }
  return out;
}

TEST(WriterEndToEnd, AnotherProgramsCopiesBecomeRows) {
  ctl::reset();
  testsupport::TempDir dir;
  const std::uint32_t pid = ctl::add_process(u"C:\\Program Files\\Editor\\Editor.exe");
  ctl::set_foreground(ctl::add_window(pid, u"notes.txt - Editor"));

  // Setup opens the store once before it starts the capture and the writer.
  ASSERT_TRUE(db::open(dir.path()).ok());
  writer::start(capture::start(), dir.path());
  ASSERT_TRUE(ctl::wait_for_listeners(1, testsupport::deadline()));

  ctl::copy_text(u"hello from the editor");
  auto clips = wait_for_clips(dir.path(), 1);
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(clips[0].clip_type, "text");
  EXPECT_EQ(clips[0].text, "hello from the editor");
  EXPECT_EQ(clips[0].source_app, "Editor.exe");
  EXPECT_EQ(clips[0].source_title, "notes.txt - Editor");

  // The same text again is a repeat; a picture from a second program is
  // stored with its files.
  ctl::copy_text(u"hello from the editor");
  const std::uint32_t paint = ctl::add_process(u"C:\\Windows\\System32\\mspaint.exe");
  ctl::set_foreground(ctl::add_window(paint, u"Untitled - Paint"));
  std::vector<std::uint8_t> pixels(3 * 2 * 4, 0x80);
  auto png = util::encode_png(pixels.data(), 3, 2);
  ASSERT_TRUE(png.ok());
  ctl::Copy picture;
  picture.png = *png;
  ctl::copy(picture);

  clips = wait_for_clips(dir.path(), 2);
  ASSERT_EQ(clips.size(), 2u);
  EXPECT_EQ(clips[0].clip_type, "image");
  EXPECT_EQ(clips[0].text, "[图片 3x2]");
  EXPECT_EQ(clips[0].source_app, "mspaint.exe");
  EXPECT_EQ(clips[0].source_title, "Untitled - Paint");
  ASSERT_TRUE(clips[0].image_path && clips[0].thumb_path);
  EXPECT_TRUE(std::filesystem::exists(util::path_from_utf8(*clips[0].image_path)));
  EXPECT_TRUE(std::filesystem::exists(util::path_from_utf8(*clips[0].thumb_path)));
  EXPECT_EQ(clips[1].text, "hello from the editor");
  // Clips are stored in the order they were copied: with the picture in, the
  // repeat before it has been handled too.
  auto conn = db::open(dir.path());
  ASSERT_TRUE(conn.ok());
  auto count = db::count_clips(*conn);
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 2);
}

}  // namespace
