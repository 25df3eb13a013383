// Clipboard output and paste against the real Windows services (run under
// Wine): a second process reads back every format a clip was written in,
// and a paste lands as text in a second process's edit control.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "paste.h"
#include "test_support.h"
#include "util/fs.h"
#include "util/image.h"
#include "util/text.h"

namespace {

using testsupport::TempDir;

std::wstring wide(std::string_view utf8) {
  const std::u16string u = util::utf8_to_utf16(utf8);
  return std::wstring(u.begin(), u.end());
}

std::string peer_program() {
  std::string path = PASTE_PEER_PATH;
  // CMake hands over the Unix path; Wine's drive Z: is the Unix root.
  if (!path.empty() && path[0] == '/') path = "Z:" + path;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

// A started peer; killed if the test ends before it does.
struct Peer {
  PROCESS_INFORMATION pi{};
  bool started = false;
  Peer() = default;
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer() {
    if (!started) return;
    if (WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(pi.hProcess, 9);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
  }
  bool start(const std::vector<std::string>& args) {
    std::wstring line = L"\"" + wide(peer_program()) + L"\"";
    for (const auto& a : args) line += L" \"" + wide(a) + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &si, &pi) != 0;
    return started;
  }
  // The exit code, or -1 when it is still running after `ms`.
  int wait(DWORD ms) {
    if (WaitForSingleObject(pi.hProcess, ms) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    return int(code);
  }
};

std::string hex_of(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// What the peer reads from the clipboard: format argument -> hex or "missing".
std::map<std::string, std::string> read_back(const TempDir& dir, const std::vector<std::string>& formats) {
  const std::string out = util::path_to_utf8(dir.path() / "dump.txt");
  std::vector<std::string> args = {"dump", out};
  args.insert(args.end(), formats.begin(), formats.end());
  Peer peer;
  EXPECT_TRUE(peer.start(args));
  EXPECT_EQ(peer.wait(30000), 0);
  std::map<std::string, std::string> got;
  const std::string text = testsupport::read_file(dir.path() / "dump.txt");
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    const std::string line = text.substr(at, nl - at);
    const std::size_t space = line.rfind(' ');
    if (space != std::string::npos) got[line.substr(0, space)] = line.substr(space + 1);
    at = nl + 1;
  }
  return got;
}

util::ClipImage small_image() {
  util::ClipImage img;
  img.width = 3;
  img.height = 2;
  img.rgba = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255,
              10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120};
  return img;
}

TEST(PasteWine, EachKindIsReadBackByAnotherProcessInEveryFormatWritten) {
  TempDir dir;
  const util::ClipImage img = small_image();
  auto png = util::encode_png(img.rgba.data(), img.width, img.height);
  ASSERT_TRUE(png.ok());
  ASSERT_TRUE(testsupport::write_file(dir.path() / "img.png", *png));

  db::ClipDetail text;
  text.clip_type = "text";
  text.text = "Grüße\r\n中文";
  db::ClipDetail rich = text;
  rich.clip_type = "rich";
  rich.html = "<b>Grüße</b>";
  db::ClipDetail files;
  files.clip_type = "files";
  files.text = "C:\\a.txt";
  files.file_paths = R"(["C:\\a.txt"])";
  db::ClipDetail image;
  image.clip_type = "image";
  image.image_path = util::path_to_utf8(dir.path() / "img.png");

  const std::string text_block = paste::unicode_text_block(text.text);
  const struct {
    const char* name;
    db::ClipDetail detail;
    std::vector<std::pair<std::string, std::string>> formats;
  } cases[] = {
      {"text", text, {{"13", text_block + std::string(1, '\0')}}},
      {"rich", rich, {{"13", text_block}, {"HTML Format", paste::html_format_block(*rich.html)}}},
      {"files", files, {{"15", paste::build_hdrop({"C:\\a.txt"}) + std::string(1, '\0')}}},
      {"image", image, {{"PNG", *png}, {"17", paste::dibv5_block(img)}}},
  };
  // Opened without a window, the write would leave the clipboard without an
  // owner (and Windows would refuse its data): the owner is a window of the
  // writing thread.
  const std::string writer =
      std::to_string(GetCurrentProcessId()) + ":" + std::to_string(GetCurrentThreadId());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto written = paste::copy_detail_to_clipboard(c.detail);
    ASSERT_TRUE(written.ok()) << written.error().text;
    std::vector<std::string> names = {"owner"};
    for (const auto& f : c.formats) names.push_back(f.first);
    const auto got = read_back(dir, names);
    EXPECT_EQ(got.count("owner") ? got.at("owner") : "", writer);
    for (const auto& [format, bytes] : c.formats) {
      auto it = got.find(format);
      ASSERT_NE(it, got.end()) << format;
      EXPECT_EQ(it->second, hex_of(bytes)) << format;
    }
  }
}

// Starts the peer's edit window; its handle, or 0 when it did not come up.
sys::Window start_edit(Peer& peer, const TempDir& dir, std::vector<std::string> options = {}) {
  const std::string ready = util::path_to_utf8(dir.path() / "ready.txt");
  const std::string out = util::path_to_utf8(dir.path() / "out.txt");
  std::vector<std::string> args = {"edit", ready, out, "20000"};
  args.insert(args.end(), options.begin(), options.end());
  if (!peer.start(args)) return 0;
  std::string handle;
  for (int i = 0; i < 400 && handle.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    handle = testsupport::read_file(dir.path() / "ready.txt");
  }
  return handle.empty() ? 0 : static_cast<sys::Window>(std::stoull(handle));
}

void key(WORD vk, bool up) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
  if (vk == VK_LWIN || vk == VK_RWIN) in.ki.dwFlags |= KEYEVENTF_EXTENDEDKEY;
  SendInput(1, &in, sizeof in);
}

TEST(PasteWine, KeysTheUserStillHoldsAreNotMixedIntoCtrlV) {
  // Held (injected here) into the target when the paste starts, as the
  // hotkey's keys are at a quick paste and Shift is after Shift+Enter.
  const struct {
    const char* name;
    std::vector<WORD> held;
    int let_go_after_ms;  // -1: held on through the paste
  } cases[] = {
      {"Shift of Shift+Enter", {VK_SHIFT}, -1},
      {"Ctrl and Shift of a pinned digit", {VK_CONTROL, VK_SHIFT}, -1},
      {"Alt of an Alt digit", {VK_MENU}, -1},
      {"Win of a Win digit", {VK_LWIN}, -1},
      // Let go of before the keys go: the window in front saw Alt alone.
      {"Alt of an Alt digit let go of at once", {VK_MENU}, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Peer peer;
    const sys::Window target =
        start_edit(peer, dir, {"keys=" + util::path_to_utf8(dir.path() / "keys.txt")});
    ASSERT_NE(target, 0u) << "the peer's window did not come up";
    for (WORD vk : c.held) key(vk, false);
    std::thread user;
    if (c.let_go_after_ms >= 0) {
      user = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(c.let_go_after_ms));
        for (WORD vk : c.held) key(vk, true);
      });
    }

    db::ClipDetail detail;
    detail.clip_type = "text";
    detail.text = "held";
    auto pasted = paste::paste_detail(detail, paste::PasteMode::Original, target, dir.path() / "temp");
    if (user.joinable()) user.join();
    ASSERT_TRUE(pasted.ok()) << pasted.error().text;
    EXPECT_TRUE(*pasted);
    EXPECT_EQ(peer.wait(30000), 0);
    EXPECT_EQ(testsupport::read_file(dir.path() / "out.txt"), "held");
    // Ctrl alone with the V, no menu bar from an Alt let go of bare, and
    // afterwards only a Ctrl the user holds is still down.
    const bool holds_ctrl = c.held[0] == VK_CONTROL;
    EXPECT_EQ(testsupport::read_file(dir.path() / "keys.txt"),
              holds_ctrl ? "v ctrl\nafter ctrl\n" : "v ctrl\nafter\n");
    if (c.let_go_after_ms < 0) {
      for (WORD vk : c.held) key(vk, true);
    }
  }
}

TEST(PasteWine, PasteArrivesInAnotherProcessesEditControl) {
  const struct {
    const char* name;
    bool minimised;
    std::string text;
  } cases[] = {
      {"visible target", false, "pasted by Ostrel: Grüße 中文"},
      {"minimised target", true, "restored first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string ready = util::path_to_utf8(dir.path() / "ready.txt");
    const std::string out = util::path_to_utf8(dir.path() / "out.txt");
    Peer peer;
    std::vector<std::string> args = {"edit", ready, out, "20000"};
    if (c.minimised) args.push_back("minimised");
    ASSERT_TRUE(peer.start(args));
    std::string handle;
    for (int i = 0; i < 400 && handle.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      handle = testsupport::read_file(dir.path() / "ready.txt");
    }
    ASSERT_FALSE(handle.empty()) << "the peer's window did not come up";
    const auto target = static_cast<sys::Window>(std::stoull(handle));
    ASSERT_TRUE(IsWindow(reinterpret_cast<HWND>(target)));
    EXPECT_EQ(IsIconic(reinterpret_cast<HWND>(target)) != 0, c.minimised);

    db::ClipDetail detail;
    detail.clip_type = "text";
    detail.text = c.text;
    auto pasted = paste::paste_detail(detail, paste::PasteMode::Original, target, dir.path() / "temp");
    ASSERT_TRUE(pasted.ok()) << pasted.error().text;
    EXPECT_TRUE(*pasted);
    EXPECT_FALSE(IsIconic(reinterpret_cast<HWND>(target)));
    EXPECT_EQ(peer.wait(30000), 0);
    EXPECT_EQ(testsupport::read_file(dir.path() / "out.txt"), c.text);
  }
}

TEST(PasteWine, ElevationOfProcessesThatCannotBeOpenedIsFalse) {
  EXPECT_FALSE(paste::is_process_elevated(0));
  EXPECT_FALSE(paste::is_process_elevated(0xFFFFFFF0u));
}

}  // namespace
