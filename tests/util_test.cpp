#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "test_support.h"
#include "util/channel.h"
#include "util/fs.h"
#include "util/image.h"
#include "util/text.h"

namespace {

TEST(Text, Utf16ToUtf8) {
  struct Case {
    std::u16string in;
    std::string out;
  } cases[] = {
      {u"", ""},
      {u"abc", "abc"},
      {u"é图", "é图"},
      {u"\U0001F600", "😀"},
      {std::u16string(1, char16_t(0xD83D)), "\xEF\xBF\xBD"},           // lone high surrogate
      {std::u16string{char16_t(0xDE00), u'a'}, "\xEF\xBF\xBD" "a"},    // lone low surrogate
      {std::u16string{char16_t(0xD83D), u'x'}, "\xEF\xBF\xBDx"},       // high then non-low
  };
  for (const auto& c : cases) EXPECT_EQ(util::utf16_to_utf8(c.in), c.out);
  EXPECT_EQ(util::utf8_to_utf16("é😀"), u"é\U0001F600");
}

TEST(Text, Utf8Checks) {
  struct Case {
    std::string s;
    bool valid;
  } cases[] = {
      {"", true}, {"plain ascii text longer than eight bytes", true}, {"é图😀", true},
      {std::string("nul\0ok", 6), true}, {"\xC3", false}, {"\xC0\xAF", false},  // overlong
      {"\xED\xA0\x80", false},  // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"abcdefgh\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(util::is_valid_utf8(c.s), c.valid) << c.s;
  EXPECT_EQ(util::utf8_prefix("a😀b图c", 3), "a😀b");
  EXPECT_EQ(util::utf8_length("a😀b图"), 4u);
}

TEST(Text, UnicodeWhiteSpace) {
  EXPECT_TRUE(util::is_blank(""));
  EXPECT_TRUE(util::is_blank(" \t\r\n\u00a0\u3000\u2028\u0085"));
  EXPECT_FALSE(util::is_blank("\u200b"));  // zero width space is not White_Space
  EXPECT_FALSE(util::is_blank(" x "));
  EXPECT_EQ(util::trim_white_space("\u3000 a b\u00a0\n"), "a b");
}

TEST(Fs, WriteFileReplace) {
  testsupport::TempDir dir;
  auto path = dir.path() / "f.txt";
  ASSERT_TRUE(util::write_file_replace(path, "first, longer").ok());
  ASSERT_TRUE(util::write_file_replace(path, std::string("se\0c", 4)).ok());
  EXPECT_EQ(testsupport::read_file(path), std::string("se\0c", 4));
  auto read = util::read_file(path);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->size(), 4u);
  auto missing = util::read_file(dir.path() / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().text.find(" (os error "), std::string::npos);
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++n;
  EXPECT_EQ(n, 1u);
}

// Two spellings of one file, whether or not it exists yet.
TEST(Fs, SameFileTarget) {
  testsupport::TempDir dir;
  const auto d = dir.path();
  std::filesystem::create_directory(d / "sub");
  ASSERT_TRUE(testsupport::write_file(d / "kept.txt", "x"));
  struct Case {
    const char* name;
    std::filesystem::path a, b;
    bool same;
  } cases[] = {
      {"one existing file, two spellings", d / "kept.txt", d / "sub" / ".." / "kept.txt", true},
      {"one missing file, two spellings", d / "new.txt", d / "." / "sub" / ".." / "new.txt", true},
      {"two missing names", d / "new.txt", d / "new.txt-wal", false},
      {"a missing and an existing file", d / "kept.txt", d / "sub" / "kept.txt", false},
      {"one name in two folders", d / "new.txt", d / "sub" / "new.txt", false},
#ifdef _WIN32
      {"another case of an existing file", d / "kept.txt", d / "KEPT.TXT", true},
      {"another case of a missing file", d / "new.txt", d / "New.TXT", true},
#else
      {"another case is another file", d / "new.txt", d / "New.TXT", false},
#endif
  };
  for (const auto& c : cases) EXPECT_EQ(util::same_file_target(c.a, c.b), c.same) << c.name;
}

#ifndef _WIN32
// In a sticky folder that others can write (/tmp), anyone can plant a link
// or a file of their own where an export will go: a link to a file of the
// user's (a shell's start-up file, filled with clip text), a file they can
// read. Written only as the kernel lets a program with fs.protected_symlinks
// and fs.protected_regular (2) on, whatever this machine's setting; root is
// held to the same, which lets the test make the other user's entries.
TEST(Fs, WriteFileReplaceFollowsLinksAndWritesFilesOnlyAsTheKernelProtectsThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "making another user's links and files takes root";
  namespace fs = std::filesystem;
  constexpr uid_t OTHER = 4242;
  testsupport::TempDir dir;
  const fs::path d = dir.path();
  const fs::path mine = d / "mine.txt";  // the user's file, in a folder of the user's
  struct Folder {
    const char* name;
    mode_t mode;
    uid_t owner;
  };
  const Folder folders[] = {
      {"tmp", 01777, ::geteuid()},        // /tmp as it is: root's, sticky, every user's
      {"theirs", 01777, OTHER},           // the same, owned by the other user
      {"group", 01770, ::geteuid()},      // sticky, its group may write
      {"plain", 0755, ::geteuid()},       // a folder of the user's alone
  };
  enum Entry { Link, File, Fifo };
  struct Case {
    const char* what;
    const char* folder;
    Entry entry;
    uid_t owner;
    bool written;
  };
  const uid_t me = ::geteuid();
  const Case cases[] = {
      {"another user's link in a folder every user can write", "tmp", Link, OTHER, false},
      {"the user's own link there", "tmp", Link, me, true},
      {"another user's file there", "tmp", File, OTHER, false},
      {"another user's FIFO there", "tmp", Fifo, OTHER, false},
      {"the user's own file there", "tmp", File, me, true},
      {"the folder owner's link", "theirs", Link, OTHER, true},
      {"the folder owner's file", "theirs", File, OTHER, true},
      {"another user's link where only the group may write", "group", Link, OTHER, true},
      {"another user's file where only the group may write", "group", File, OTHER, false},
      {"another user's link in a folder of the user's", "plain", Link, OTHER, true},
      {"another user's file in a folder of the user's", "plain", File, OTHER, true},
  };
  auto names_in = [](const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const Folder& f : folders) {
      fs::remove_all(d / f.name);
      ASSERT_TRUE(fs::create_directory(d / f.name));
      ASSERT_EQ(::chmod((d / f.name).c_str(), f.mode), 0);
      ASSERT_EQ(::chown((d / f.name).c_str(), f.owner, f.owner), 0);
    }
    ASSERT_TRUE(testsupport::write_file(mine, "the user's own"));
    const fs::path out = d / c.folder / "export.txt";
    if (c.entry == Link) {
      fs::create_symlink(mine, out);
    } else if (c.entry == File) {
      ASSERT_TRUE(testsupport::write_file(out, "theirs"));
      ASSERT_EQ(::chmod(out.c_str(), 0666), 0);
    } else {
      ASSERT_EQ(::mkfifo(out.c_str(), 0666), 0);
    }
    ASSERT_EQ(::lchown(out.c_str(), c.owner, c.owner), 0);
    const auto before = names_in(d / c.folder);

    // A reader of the FIFO, so that a write into it never waits for one.
    const int fifo_reader = c.entry == Fifo ? ::open(out.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    const util::Status st = util::write_file_replace(out, "the history");
    const fs::path holder = c.entry == Link ? mine : out;
    if (fifo_reader >= 0) {
      char buf[64];
      EXPECT_LE(::read(fifo_reader, buf, sizeof buf), 0) << "bytes went into the FIFO";
      ::close(fifo_reader);
    }
    if (c.written) {
      EXPECT_TRUE(st.ok()) << st.error().text;
      EXPECT_EQ(testsupport::read_file(holder), "the history");
    } else {
      EXPECT_FALSE(st.ok());
      if (!st.ok()) {
        EXPECT_EQ(st.error().code, EACCES);
        EXPECT_NE(st.error().text.find(out.string()), std::string::npos) << st.error().text;
      }
      if (c.entry != Fifo) {
        EXPECT_EQ(testsupport::read_file(holder), c.entry == Link ? "the user's own" : "theirs");
      }
      EXPECT_EQ(testsupport::read_file(mine), "the user's own");
      EXPECT_EQ(names_in(d / c.folder), before) << "nothing was left behind";
    }
    // A link stays the link it was.
    if (c.entry == Link) {
      EXPECT_TRUE(fs::is_symlink(out));
      EXPECT_EQ(fs::read_symlink(out), mine);
    }
  }

  // A link of the user's that leads on to another user's link there.
  fs::create_symlink(d / "tmp" / "planted", d / "plain" / "own-link");
  fs::create_symlink(mine, d / "tmp" / "planted");
  ASSERT_EQ(::lchown((d / "tmp" / "planted").c_str(), OTHER, OTHER), 0);
  ASSERT_TRUE(testsupport::write_file(mine, "the user's own"));
  const util::Status chained = util::write_file_replace(d / "plain" / "own-link", "the history");
  EXPECT_FALSE(chained.ok());
  EXPECT_EQ(testsupport::read_file(mine), "the user's own");
}
#endif

struct TimedWrite {
  util::Status status;
  std::chrono::milliseconds took;
  bool hung;  // still writing when the shared deadline had passed after its wait: `release` let it go
};

TimedWrite write_within(const std::filesystem::path& path, const std::string& bytes, std::chrono::milliseconds wait,
                        const std::function<void()>& release) {
  const auto start = std::chrono::steady_clock::now();
  auto writing = std::async(std::launch::async, [&] { return util::write_file_replace(path, bytes, wait); });
  const bool hung = writing.wait_for(wait + testsupport::deadline()) != std::future_status::ready;
  if (hung) release();
  util::Status status = writing.get();
  return {std::move(status),
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start), hung};
}

// A FIFO or a pipe that is not read holds the writer for the time it was
// given (not less) and then lets it go; one that is read gets every byte.
TEST(Fs, WriteFileReplaceGivesADeviceABoundedWait) {
  using namespace std::chrono_literals;
  const std::string text(1u << 20, 'x');  // more than a pipe holds
#ifdef _WIN32
  const std::wstring name = L"\\\\.\\pipe\\ostrel-util-test-" + std::to_wstring(GetCurrentProcessId());
  HANDLE server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  auto unread = write_within(name, text, 300ms, [&] {
    char buf[65536];
    DWORD got = 0;
    while (ReadFile(server, buf, sizeof buf, &got, nullptr) && got > 0) {
    }
  });
  CloseHandle(server);
  EXPECT_FALSE(unread.hung);
  ASSERT_FALSE(unread.status.ok());
  EXPECT_EQ(unread.status.error().code, WAIT_TIMEOUT) << unread.status.error().text;
  EXPECT_GE(unread.took, 250ms);
#else
  testsupport::TempDir dir;
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // No reader: the opening fails at once instead of waiting for one, well
  // within a wait as long as the shared deadline.
  const auto long_wait = testsupport::deadline();
  auto alone = write_within(fifo, text, long_wait, [&] {
    std::thread([fifo] {
      const int fd = ::open(fifo.c_str(), O_RDONLY);
      char buf[65536];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
      ::close(fd);
    }).detach();
  });
  EXPECT_FALSE(alone.hung);
  ASSERT_FALSE(alone.status.ok());
  EXPECT_EQ(alone.status.error().code, ENXIO);
  EXPECT_LT(alone.took, long_wait);
  // A reader that never reads: the writing gives up.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  auto unread = write_within(fifo, text, 300ms, [&] {
    ::fcntl(reader, F_SETFL, 0);
    std::thread([reader] {
      char buf[65536];
      while (::read(reader, buf, sizeof buf) > 0) {
      }
    }).detach();
  });
  EXPECT_FALSE(unread.hung);
  ASSERT_FALSE(unread.status.ok());
  EXPECT_EQ(unread.status.error().text, util::os_error_text(EAGAIN));
  EXPECT_GE(unread.took, 250ms);
  // A reader that reads gets it all, and the FIFO stays a FIFO.
  char drop[65536];
  while (::read(reader, drop, sizeof drop) > 0) {
  }
  ::fcntl(reader, F_SETFL, 0);
  // Held open so that the reader waits for the writer rather than seeing
  // the end before it came.
  const int keep = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(keep, 0);
  std::string received;
  std::thread reading([&] {
    char buf[65536];
    for (ssize_t n; received.size() < text.size() && (n = ::read(reader, buf, sizeof buf)) > 0;) {
      received.append(buf, std::size_t(n));
    }
  });
  auto read = write_within(fifo, text, testsupport::deadline(), [] {});
  reading.join();
  ::close(keep);
  ::close(reader);
  EXPECT_TRUE(read.status.ok()) << read.status.error().text;
  EXPECT_TRUE(received == text) << received.size() << " bytes";
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
#endif
}

#ifndef _WIN32
// A reader of a FIFO that leaves in the middle of the writing: the write
// fails with EPIPE as a value, and the SIGPIPE that came with it does not end
// the process (the tray program ignores no signal). Run in a child process
// of its own, whose end tells which.
TEST(Fs, WriteFileReplaceOutlivesAFifoReaderThatLeaves) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testsupport::TempDir dir;
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EXIT(
      {
        const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        // Held open so that the reader waits for the bytes rather than
        // seeing the end before the writer came.
        const int keep = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (reader < 0 || keep < 0) std::_Exit(3);
        ::fcntl(reader, F_SETFL, 0);
        // Gone after the first bytes, with most of them still to come.
        std::thread leaving([reader] {
          char buf[4096];
          (void)::read(reader, buf, sizeof buf);
          ::close(reader);
        });
        const util::Status status = util::write_file_replace(fifo, std::string(1u << 20, 'x'));
        leaving.join();
        std::_Exit(!status.ok() && status.error().code == EPIPE &&
                           status.error().text == util::os_error_text(EPIPE)
                       ? 0
                       : 4);
      },
      testing::ExitedWithCode(0), "");
}
#endif

std::string le32(std::uint32_t v) {
  return {char(v & 0xff), char(v >> 8 & 0xff), char(v >> 16 & 0xff), char(v >> 24)};
}

// A 32-bit BMP file claiming `w` x `h` pixels with `pixel_bytes` of data.
std::string bmp(std::int32_t w, std::int32_t h, std::size_t pixel_bytes) {
  std::string b = "BM" + le32(static_cast<std::uint32_t>(54 + pixel_bytes)) + le32(0) + le32(54);
  b += le32(40) + le32(static_cast<std::uint32_t>(w)) + le32(static_cast<std::uint32_t>(h));
  b += std::string("\x01\x00\x20\x00", 4) + le32(0) + le32(static_cast<std::uint32_t>(pixel_bytes));
  b += le32(0) + le32(0) + le32(0) + le32(0);
  return b + std::string(pixel_bytes, '\x7f');
}

TEST(Image, DecodeRefusesWhatItCannotTrust) {
  struct Case {
    std::string bytes;
    std::string error;  // prefix of the error text
  } cases[] = {
      {"", "The image format could not be determined"},
      {"<svg xmlns='http://www.w3.org/2000/svg'/>", "The image format could not be determined"},
      {"\xff\xd8\xff\xe0 jpeg", "The image format Jpeg is not supported"},
      {"GIF89a....", "The image format Gif is not supported"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "The image format WebP is not supported"},
      {bmp(100000, 100000, 16), "Format error decoding Bmp: image dimensions are too large"},
      {bmp(64, 64, 64 * 4 * 63), "Format error decoding Bmp: pixel data is shorter"},
      {bmp(0, 5, 0), "Format error decoding Bmp: invalid image dimensions"},
      {std::string("\x89PNG\r\n\x1a\n", 8) + "garbage", "Format error decoding Png"},
  };
  for (const auto& c : cases) {
    auto r = util::decode_image(c.bytes);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().text.substr(0, c.error.size()), c.error);
  }
}

TEST(Image, PngAndBmpRoundTrip) {
  std::vector<std::uint8_t> px = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 9, 9, 9, 9,
                                  1, 2, 3, 4, 5, 6, 7, 8};
  auto png = util::encode_png(px.data(), 3, 2);
  ASSERT_TRUE(png.ok());
  EXPECT_EQ(util::guess_image_format(*png), "Png");
  auto back = util::decode_image(*png);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->width, 3u);
  EXPECT_EQ(back->height, 2u);
  EXPECT_EQ(back->rgba, px);

  // Bottom-up 32-bit BMP of 1 x 2: the first stored row is the bottom one.
  std::string b = bmp(1, 2, 8);
  b.replace(54, 8, std::string("\x01\x02\x03\xff\x04\x05\x06\xff", 8));
  auto img = util::decode_image(b);
  ASSERT_TRUE(img.ok()) << img.error().text;
  ASSERT_EQ(img->rgba.size(), 8u);
  EXPECT_EQ(img->rgba[0], 6);  // top row: red of the second stored pixel
  EXPECT_EQ(img->rgba[4], 3);
}

TEST(Image, ResizeToExactSize) {
  std::vector<std::uint8_t> one = {10, 20, 30, 255};
  auto big = util::resize_rgba(one.data(), 1, 1, 160, 160);
  ASSERT_EQ(big.size(), 160u * 160 * 4);
  EXPECT_EQ(big[0], 10);
  EXPECT_EQ(big[big.size() - 2], 30);
}

TEST(Channel, BoundedUnboundedAndClosing) {
  auto [tx, rx] = util::make_channel<int>(2);
  EXPECT_EQ(tx.try_send(1), util::SendResult::Sent);
  EXPECT_EQ(tx.try_send(2), util::SendResult::Sent);
  EXPECT_EQ(tx.try_send(3), util::SendResult::Full);
  EXPECT_EQ(rx.recv(), 1);
  std::optional<int> v;
  EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(1), v), util::RecvStatus::Received);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(1), v), util::RecvStatus::Timeout);
  auto copy = tx;
  tx.reset();
  std::thread t([c = std::move(copy)]() mutable { c.try_send(9); c.reset(); });
  EXPECT_EQ(rx.recv(), 9);
  t.join();
  EXPECT_EQ(rx.recv(), std::nullopt);  // every sender gone
  EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(1), v), util::RecvStatus::Closed);

  auto [tx2, rx2] = util::make_channel<std::string>();
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(tx2.try_send("x"), util::SendResult::Sent);
  rx2.reset();
  EXPECT_EQ(tx2.try_send("late"), util::SendResult::Disconnected);
}

}  // namespace
