// Clipboard output and paste against the real Windows services (run under
// Wine): a second process reads back every format a clip was written in and
// the clipboard's owner, for each writer (ostrel-cli's copy among them), and
// a paste lands as text in a second process's edit control.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "db.h"
#include "paste.h"
#include "test_support.h"
#include "util/fs.h"
#include "util/image.h"
#include "util/text.h"
#include "wine_desktop.h"

namespace {

using testsupport::TempDir;

std::wstring wide(std::string_view utf8) {
  const std::u16string u = util::utf8_to_utf16(utf8);
  return std::wstring(u.begin(), u.end());
}

// A program CMake built, by the path it hands over.
std::string program_path(std::string path) {
  // CMake hands over the Unix path; Wine's drive Z: is the Unix root.
  if (!path.empty() && path[0] == '/') path = "Z:" + path;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

std::string peer_program() { return program_path(PASTE_PEER_PATH); }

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
  bool start(const std::vector<std::string>& args, const std::string& program = peer_program()) {
    std::wstring line = L"\"" + wide(program) + L"\"";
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

// ostrel-cli copy, run on a store of its own. Its standard output is a
// pipe without a buffer, not read until finish: the tool waits there, once
// it has written the clipboard, with its windows (the clipboard's owner
// among them) still in place.
struct ConsoleCopy {
  PROCESS_INFORMATION pi{};
  HANDLE out = nullptr;
  bool started = false;
  ConsoleCopy() = default;
  ConsoleCopy(const ConsoleCopy&) = delete;
  ConsoleCopy& operator=(const ConsoleCopy&) = delete;
  ~ConsoleCopy() {
    if (out) CloseHandle(out);
    if (!started) return;
    if (WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(pi.hProcess, 9);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
  }
  // Runs `copy <id>` on the store in `data`; true once the clipboard has
  // changed since.
  bool start(const std::filesystem::path& data, std::int64_t id) {
    const std::wstring name = L"\\\\.\\pipe\\ostrel-cli-copy-" + std::to_wstring(GetCurrentProcessId());
    out = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 0, 0, 0, nullptr);
    if (out == INVALID_HANDLE_VALUE) out = nullptr;
    if (!out) return false;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE write = CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, 0, nullptr);
    if (write == INVALID_HANDLE_VALUE) return false;
    std::wstring line = L"\"" + winedesktop::windows_path(OSTREL_CLI_PATH) + L"\" copy " + std::to_wstring(id);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = write;
    si.hStdError = write;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    const DWORD before = GetClipboardSequenceNumber();
    SetEnvironmentVariableW(L"OSTREL_DATA_DIR", data.wstring().c_str());
    started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                             &pi) != 0;
    SetEnvironmentVariableW(L"OSTREL_DATA_DIR", nullptr);
    CloseHandle(write);
    return started && testsupport::eventually([&] { return GetClipboardSequenceNumber() != before; });
  }
  // The clipboard's expected owner: a window of the tool's main thread.
  std::string owner() const { return std::to_string(pi.dwProcessId) + ":" + std::to_string(pi.dwThreadId); }
  // What it printed, once it has ended; its exit code in `code`.
  std::string finish(int& code) {
    std::string text;
    char buf[256];
    DWORD n = 0;
    while (ReadFile(out, buf, sizeof buf, &n, nullptr) && n > 0) text.append(buf, n);
    code = WaitForSingleObject(pi.hProcess, 30000) == WAIT_OBJECT_0 ? 0 : -1;
    DWORD exit_code = 0;
    if (code == 0 && GetExitCodeProcess(pi.hProcess, &exit_code)) code = int(exit_code);
    return text;
  }
};

// A clip of each kind: `text` as a text clip, and in bold as a rich one; a
// file list; the small image, stored as a PNG file in `dir`.
struct Clips {
  util::ClipImage img = small_image();
  std::string png;
  db::ClipDetail text, rich, files, image;
};

Clips clips_of_each_kind(const TempDir& dir, const std::string& text) {
  Clips c;
  auto png = util::encode_png(c.img.rgba.data(), c.img.width, c.img.height);
  EXPECT_TRUE(png.ok());
  if (png.ok()) c.png = *png;
  EXPECT_TRUE(testsupport::write_file(dir.path() / "img.png", c.png));
  c.text.clip_type = "text";
  c.text.text = text;
  c.rich = c.text;
  c.rich.clip_type = "rich";
  c.rich.html = "<b>" + text + "</b>";
  c.files.clip_type = "files";
  c.files.text = "C:\\a.txt";
  c.files.file_paths = R"(["C:\\a.txt"])";
  c.image.clip_type = "image";
  c.image.image_path = util::path_to_utf8(dir.path() / "img.png");
  return c;
}

TEST(PasteWine, EachKindIsReadBackByAnotherProcessInEveryFormatWritten) {
  TempDir dir;
  const Clips clips = clips_of_each_kind(dir, "Grüße\r\n中文");
  const util::ClipImage& img = clips.img;
  const db::ClipDetail &text = clips.text, &rich = clips.rich, &files = clips.files, &image = clips.image;
  // The console tool's store, with the text clip as #1.
  const std::filesystem::path store = dir.path() / "store";
  std::filesystem::create_directories(store);
  {
    auto conn = db::open(store);
    ASSERT_TRUE(conn.ok()) << conn.error().text;
    auto id = db::insert_clip(*conn, "text", text.text, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                              "", "");
    ASSERT_TRUE(id.ok()) << id.error().text;
    ASSERT_EQ(*id, 1);
  }

  // Opened without a window, a write would leave the clipboard without an
  // owner (and Windows would refuse its data): the owner is a window of the
  // writing thread, in this process or in the console tool.
  const std::string here = std::to_string(GetCurrentProcessId()) + ":" + std::to_string(GetCurrentThreadId());
  ConsoleCopy cli;
  auto status_text = [](const util::Status& st) { return st.ok() ? std::string() : st.error().text; };
  const std::string text_block = paste::unicode_text_block(text.text);
  const std::string raw_text = text_block + std::string(1, '\0');
  const struct {
    const char* name;
    std::function<std::string()> write;  // the failure, empty when written
    std::function<std::string()> owner;
    std::vector<std::pair<std::string, std::string>> formats;
  } cases[] = {
      {"text", [&] { return status_text(paste::copy_detail_to_clipboard(text)); }, [&] { return here; },
       {{"13", raw_text}}},
      {"rich", [&] { return status_text(paste::copy_detail_to_clipboard(rich)); }, [&] { return here; },
       {{"13", text_block}, {"HTML Format", paste::html_format_block(*rich.html)}}},
      {"files", [&] { return status_text(paste::copy_detail_to_clipboard(files)); }, [&] { return here; },
       {{"15", paste::build_hdrop({"C:\\a.txt"}) + std::string(1, '\0')}}},
      {"image", [&] { return status_text(paste::copy_detail_to_clipboard(image)); }, [&] { return here; },
       {{"PNG", clips.png}, {"17", paste::dibv5_block(img)}}},
      // copy_selected's writer.
      {"plain text", [&] { return status_text(paste::write_text_clipboard(text.text)); }, [&] { return here; },
       {{"13", raw_text}}},
      // A plain-text paste with no window to type into leaves its clip there.
      {"plain-text paste of a rich clip",
       [&] {
         auto pasted = paste::paste_detail(rich, paste::PasteMode::PlainText, 0, dir.path() / "temp");
         return pasted.ok() ? std::string() : pasted.error().text;
       },
       [&] { return here; }, {{"13", raw_text}, {"HTML Format", ""}}},
      {"ostrel-cli copy", [&] { return cli.start(store, 1) ? std::string() : "the console tool did not copy"; },
       [&] { return cli.owner(); }, {{"13", raw_text}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string failure = c.write();
    ASSERT_EQ(failure, "");
    std::vector<std::string> names = {"owner"};
    for (const auto& f : c.formats) names.push_back(f.first);
    const auto got = read_back(dir, names);
    EXPECT_EQ(got.count("owner") ? got.at("owner") : "", c.owner());
    for (const auto& [format, bytes] : c.formats) {
      auto it = got.find(format);
      ASSERT_NE(it, got.end()) << format;
      // No bytes: the format is not there.
      EXPECT_EQ(it->second, bytes.empty() ? "missing" : hex_of(bytes)) << format;
    }
  }
  int code = -1;
  EXPECT_EQ(cli.finish(code), "已复制 #1(text)到剪贴板\n");
  EXPECT_EQ(code, 0);
}

// Another program that holds the clipboard open under its window (Wine
// refuses other opens only then), for `ms` milliseconds from when it is
// ready, as a clipboard monitor does right after a change.
struct Holder {
  HANDLE ready = nullptr, done = nullptr;
  Peer peer;
  explicit Holder(int ms) {
    static int run = 0;
    const std::string tag = std::to_string(GetCurrentProcessId()) + "_" + std::to_string(++run);
    const std::string ready_name = "Local\\ostrel_paste_hold_ready_" + tag;
    const std::string done_name = "Local\\ostrel_paste_hold_done_" + tag;
    ready = CreateEventW(nullptr, TRUE, FALSE, wide(ready_name).c_str());
    done = CreateEventW(nullptr, TRUE, FALSE, wide(done_name).c_str());
    peer.start({"hold:" + std::to_string(ms), "Holder", ready_name, done_name}, program_path(CAPTURE_HELPER_PATH));
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  // True once it holds the clipboard (within 20 s).
  bool wait_ready() {
    if (!peer.started) return false;
    HANDLE both[2] = {ready, peer.pi.hProcess};
    return WaitForMultipleObjects(2, both, FALSE, 20000) == WAIT_OBJECT_0;
  }
  ~Holder() {
    SetEvent(done);
    peer.wait(10000);
    CloseHandle(ready);
    CloseHandle(done);
  }
};

TEST(PasteWine, WritesOutlastAnotherProcessesHold) {
  TempDir dir;
  const Clips clips = clips_of_each_kind(dir, "written");
  const db::ClipDetail &text = clips.text, &rich = clips.rich, &files = clips.files, &image = clips.image;
  const std::string held = std::string(paste::ERR_CLIPBOARD_HELD);
  const struct {
    const char* name;
    std::function<util::Status()> write;
    std::string error;  // when the hold outlasts the attempts
    std::string format;  // one it writes
  } writes[] = {
      {"text", [&] { return paste::copy_detail_to_clipboard(text); }, "写入剪贴板失败", "13"},
      {"rich text", [&] { return paste::copy_detail_to_clipboard(rich); }, "写入剪贴板失败", "HTML Format"},
      {"file list", [&] { return paste::copy_detail_to_clipboard(files); }, "写入剪贴板失败", "15"},
      {"image", [&] { return paste::copy_detail_to_clipboard(image); }, held, "PNG"},
      {"the facility's text", [] { return paste::write_text_clipboard("written"); }, held, "13"},
  };
  const std::string before = paste::unicode_text_block("before") + std::string(1, '\0');
  for (const auto& w : writes) {
    for (const int hold_ms : {50, 500}) {
      SCOPED_TRACE(std::string(w.name) + ", held " + std::to_string(hold_ms) + " ms");
      ASSERT_TRUE(paste::write_text_clipboard("before").ok());
      util::Status written = util::ok_status();
      {
        Holder holder(hold_ms);
        ASSERT_TRUE(holder.wait_ready()) << "the holder did not open the clipboard";
        written = w.write();
      }
      const auto got = read_back(dir, {"13", w.format});
      if (hold_ms == 50) {
        EXPECT_TRUE(written.ok()) << written.error().text;
        EXPECT_NE(got.at("13"), hex_of(before));
        EXPECT_NE(got.at(w.format), "missing");
      } else {
        ASSERT_FALSE(written.ok());
        EXPECT_EQ(written.error().text, w.error);
        EXPECT_EQ(got.at("13"), hex_of(before)) << "the clipboard as it was";
        if (w.format != "13") {
          EXPECT_EQ(got.at(w.format), "missing");
        }
      }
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

// Until the key state reads `down` for each key: Wine answers
// GetAsyncKeyState from a cache that can lag an injected key by tens of
// milliseconds, where a user's hotkey has been down for longer than that.
bool keys_read(const std::vector<WORD>& vks, bool down) {
  return testsupport::eventually(
      [&] {
        for (WORD vk : vks) {
          if (((GetAsyncKeyState(vk) & 0x8000) != 0) != down) return false;
        }
        return true;
      },
      2000);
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
  // One attempt of a case: what went wrong, or nothing.
  auto attempt = [](const auto& c) -> std::string {
    TempDir dir;
    Peer peer;
    const sys::Window target =
        start_edit(peer, dir, {"keys=" + util::path_to_utf8(dir.path() / "keys.txt")});
    if (target == 0) return "the peer's window did not come up";
    // Held in the window in front, as a user holds them there.
    if (!testsupport::eventually([&] { return GetForegroundWindow() == reinterpret_cast<HWND>(target); })) {
      return "the peer's window did not come to the front";
    }
    for (WORD vk : c.held) key(vk, false);
    std::string wrong;
    if (!keys_read(c.held, true)) wrong = "the held keys never read as down; ";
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
    if (!pasted.ok()) wrong += pasted.error().text + "; ";
    else if (!*pasted) wrong += "not pasted; ";
    if (peer.wait(30000) != 0) wrong += "the peer failed; ";
    if (testsupport::read_file(dir.path() / "out.txt") != "held") wrong += "the text did not arrive; ";
    // Ctrl alone with the V, no menu bar from an Alt let go of bare, and
    // afterwards only a Ctrl the user holds is still down.
    const std::string keys = testsupport::read_file(dir.path() / "keys.txt");
    const bool holds_ctrl = c.held[0] == VK_CONTROL;
    if (keys != (holds_ctrl ? "v ctrl\nafter ctrl\n" : "v ctrl\nafter\n")) wrong += "the peer saw: " + keys;
    if (c.let_go_after_ms < 0) {
      for (WORD vk : c.held) key(vk, true);
    }
    keys_read(c.held, false);
    return wrong;
  };
  // Wine's key state lags injected keys now and then (it can miss the held
  // keys for seconds), which a user's real hold does not: a case passes
  // when one of two attempts shows Ctrl alone. A paste that mixes the keys
  // in fails both.
  for (const auto& c : cases) {
    const std::string first = attempt(c);
    if (first.empty()) continue;
    const std::string second = attempt(c);
    EXPECT_TRUE(second.empty()) << c.name << ": " << first << " | again: " << second;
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

// The paste compares the integrity levels of the two processes: the
// system's answer for this one is a mandatory level, and a process that
// cannot be opened has none.
TEST(PasteWine, IntegrityLevelsAreReadFromTheToken) {
  const auto own = paste::process_integrity_level(GetCurrentProcessId());
  ASSERT_TRUE(own.has_value());
  EXPECT_GE(*own, sys::INTEGRITY_LOW);
  EXPECT_LE(*own, sys::INTEGRITY_SYSTEM);
  EXPECT_FALSE(paste::process_integrity_level(0xFFFFFFF0u).has_value());
}

}  // namespace
