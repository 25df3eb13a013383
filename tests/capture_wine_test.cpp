// The capture against the real Windows services (run under Wine): another
// process, started here, owns the foreground window and copies; the reader
// names it and reads what it copied, and the listener window hears it.
#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture.h"
#include "test_support.h"

namespace {

// Takes the path of the running test executable, cuts it just after the last backslash or slash,
// and appends `exe`, so the helpers must sit beside the test binary. With no separator,
// `find_last_of` gives npos, and npos + 1 wraps to 0, which leaves only the bare name.
std::wstring helper_path(const wchar_t* exe = L"capture_helper.exe") {
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path = self;
  path.resize(path.find_last_of(L"\\/") + 1);
  return path + exe;
}


// One run of the helper: it copies in `mode`, then keeps its window in front
// until the object goes.
struct Helper {
  // Named manual-reset events shared with the helper. The helper signals `ready` once it has
  // copied, and the destructor signals `done` so that it can leave.
  HANDLE ready = nullptr, done = nullptr;
  PROCESS_INFORMATION pi = {};
  bool started = false;

  // Each object starts one helper process. Its command line is the quoted exe, the mode, the
  // quoted title, then the two event names, which the helper opens by name because no handles are
  // inherited.
  Helper(const std::wstring& mode, const std::wstring& title, const std::wstring& exe = helper_path()) {
    static int run = 0;
    // The tag pairs this process id with a per-process counter, so helpers alive at the same time
    // never share events. For example, process 1234 on its third helper gets "1234_3".
    const std::wstring tag = std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(++run);
    const std::wstring ready_name = L"Local\\ostrel_capture_ready_" + tag;
    const std::wstring done_name = L"Local\\ostrel_capture_done_" + tag;
    // Manual reset and initially unset. Both events exist before the helper starts, so they are
    // already there when it opens them by name.
    ready = CreateEventW(nullptr, TRUE, FALSE, ready_name.c_str());
    done = CreateEventW(nullptr, TRUE, FALSE, done_name.c_str());
    std::wstring cmd = L"\"" + exe + L"\" " + mode + L" \"" + title + L"\" " + ready_name +
                       L" " + done_name;
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    // `CreateProcessW` may write into its command-line buffer, hence the mutable `cmd.data()`. If
    // the launch fails, `started` stays false, `wait_ready` returns false at once, and the
    // destructor leaves the unset process handles alone.
    started = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                             &pi) != 0;
  }
  // True once the helper has copied (within 20 s).
  bool wait_ready() {
    if (!started) return false;
    // Waiting on the process handle as well means a helper that dies without signalling ends the
    // wait at once (index 1, so false) instead of after the full 20 s.
    HANDLE both[2] = {ready, pi.hProcess};
    return WaitForMultipleObjects(2, both, FALSE, 20000) == WAIT_OBJECT_0;
  }
  ~Helper() {
    // `done` is set before the wait for exit, because the helper stays in front until it sees
    // `done`. Waiting first would always run out the 10 s.
    SetEvent(done);
    if (started) {
      WaitForSingleObject(pi.hProcess, 10000);
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
    }
    CloseHandle(ready);
    CloseHandle(done);
  }
};

// Expected result of one helper mode. `files` and `html` are compared as optionals, so nullopt
// means the field must be absent; an empty `rgba` skips the pixel check.
struct WineCase {
  const char* name;
  const wchar_t* mode;
  std::string kind, content;
  std::optional<std::string> html;
  std::optional<std::vector<std::string>> files;
  std::vector<std::uint8_t> rgba;
};

TEST(CaptureWine, ReaderReadsAnotherProcessesCopy) {
  const WineCase cases[] = {
      {"text", L"text", "text", "copied by the helper \xE2\x9C\x93", std::nullopt, std::nullopt, {}},
      {"text with HTML", L"rich", "rich", "Bold move",
       std::string("<html><body><b>Bold</b> move</body></html>"), std::nullopt, {}},
      {"file list", L"files", "files", "C:\\helper\\a.txt\nC:\\helper\\\xE6\x96\x87\xE4\xBB\xB6.png",
       std::nullopt, std::vector<std::string>{"C:\\helper\\a.txt", "C:\\helper\\\xE6\x96\x87\xE4\xBB\xB6.png"}, {}},
      {"HTML only", L"htmlonly", "rich", "only & html", std::string("<HTML><P>only &amp; html</P></HTML>"),
       std::nullopt, {}},
      {"bitmap", L"image", "image", "[图片 2x2]", std::nullopt, std::nullopt,
       {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255}},
      {"text rendered when asked for", L"delayed", "text", "rendered on demand", std::nullopt, std::nullopt,
       {}},
      {"HTML only, a NUL after EndHTML", L"htmlnul", "rich", "only & html",
       std::string("<HTML><P>only &amp; html</P></HTML>"), std::nullopt, {}},
      {"text with HTML, bytes after EndHTML", L"richtail", "rich", "Bold move",
       std::string("<html><body><b>Bold</b> move</body></html>"), std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The title carries a non-ASCII letter, so the check below also proves that the window title
    // reaches `source_title` as UTF-8.
    const std::wstring title = L"Helper window \u00e9 " + std::wstring(c.mode);
    Helper helper(c.mode, title);
    ASSERT_TRUE(helper.wait_ready()) << "the helper did not copy";
    // Resetting the stored sequence makes the helper's copy count as unseen. The second
    // `capture_once` in the loop then has no reset, and it must find nothing.
    capture::LAST_SEQ.store(0);
    auto clip = capture::capture_once();
    ASSERT_TRUE(clip.has_value());
    EXPECT_EQ(clip->kind, c.kind);
    EXPECT_EQ(clip->content, c.content);
    EXPECT_EQ(clip->html, c.html);
    EXPECT_EQ(clip->file_list, c.files);
    EXPECT_EQ(clip->source_app, "capture_helper.exe");
    // The mode is widened back character by character, which is exact only because every mode
    // string here is ASCII.
    EXPECT_EQ(clip->source_title, "Helper window \xC3\xA9 " + std::string(c.mode, c.mode + wcslen(c.mode)));
    // Only the bitmap case has pixels: 2x2 pixels at four bytes each gives the 16 expected bytes.
    if (!c.rgba.empty()) {
      ASSERT_TRUE(clip->image_data.has_value());
      EXPECT_EQ(clip->image_data->rgba, c.rgba);
    }
    // The same change read again gives nothing.
    EXPECT_FALSE(capture::capture_once().has_value());
  }
}

TEST(CaptureWine, CopiesMarkedPrivateAreNotRecorded) {
  // Four kinds times five marks make 20 runs. Only the "history" mark is expected to be recorded.
  for (const wchar_t* kind : {L"text", L"rich", L"files", L"image"}) {
    for (const wchar_t* mark : {L"exclude", L"viewerignore", L"nohistory", L"cloud", L"history"}) {
      const std::wstring mode = std::wstring(kind) + L"+" + mark;
      SCOPED_TRACE(std::string(mode.begin(), mode.end()));
      const bool recorded = std::wstring(mark) == L"history";
      {
        Helper helper(mode, L"Vault");
        ASSERT_TRUE(helper.wait_ready()) << "the helper did not copy";
        capture::LAST_SEQ.store(0);
        // A marked copy counts as unseen here, so the only reason for no clip is the mark itself.
        EXPECT_EQ(capture::capture_once().has_value(), recorded);
      }
      // The next copy, without a mark, is recorded.
      Helper plain(kind, L"Vault");
      // No sequence reset before this read. The plain copy must arrive as a new change after the
      // marked one, even when the marked one was dropped.
      ASSERT_TRUE(plain.wait_ready());
      auto clip = capture::capture_once();
      ASSERT_TRUE(clip.has_value());
      EXPECT_EQ(clip->source_title, "Vault");
    }
  }
}

TEST(CaptureWine, ClipboardHeldByAnotherProcess) {
  const struct {
    const char* name;
    const wchar_t* hold;
    bool captured;
  } cases[] = {
      {"held 5 ms", L"hold:5", true},
      {"held 50 ms", L"hold:50", true},
      {"held 500 ms: read again", L"hold:500", true},
      {"held until the read gave up", L"hold", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The text copy comes first so that the clipboard has content; the holder then keeps the
    // clipboard open while the read runs.
    Helper front(L"text", L"Front");
    ASSERT_TRUE(front.wait_ready()) << "the helper did not copy";
    // Collects the log lines written while it lives. A read that succeeds must log nothing, and
    // one that gives up must log exactly one WARN line.
    testsupport::LogLines log;
    std::optional<capture::ClipPayload> clip;
    {
      // The holder lives until after the read. Mode "hold" without a duration keeps the clipboard
      // open until the destructor sets `done`, so that read can only fail.
      Helper holder(c.hold, L"Holder");
      ASSERT_TRUE(holder.wait_ready()) << "the holder did not open the clipboard";
      capture::LAST_SEQ.store(0);
      clip = capture::capture_once();
    }
    EXPECT_EQ(clip.has_value(), c.captured);
    if (clip) {
      EXPECT_EQ(clip->content, "copied by the helper \xE2\x9C\x93");
    }
    const std::vector<std::string> lines = log.take();
    ASSERT_EQ(lines.size(), c.captured ? 0u : 1u);
    if (!c.captured) {
      EXPECT_NE(lines[0].find(" WARN ostrel_lib::capture: "), std::string::npos) << lines[0];
    }
  }
}

// A window of this process in front, as the history or the quick list is.
struct OwnWindow {
  HWND window = nullptr;
  OwnWindow() {
    WNDCLASSW wc = {};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"OstrelCaptureTestOwn";
    // A second registration of the same class name fails, but the class from the first call stays
    // registered, so `CreateWindowExW` still finds it.
    RegisterClassW(&wc);
    window = CreateWindowExW(0, wc.lpszClassName, L"Ostrel", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10, 300, 200,
                             nullptr, nullptr, wc.hInstance, nullptr);
    // Pending messages are drained so that the activation has been handled before the caller
    // compares `GetForegroundWindow` with `window`.
    SetForegroundWindow(window);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
  // Not copyable, so only one object ever destroys the window.
  OwnWindow(const OwnWindow&) = delete;
  OwnWindow& operator=(const OwnWindow&) = delete;
  ~OwnWindow() { DestroyWindow(window); }
};

TEST(CaptureWine, AProgramCopyingFromTheBackIsNamedByItsWindow) {
  // The same helper under another name plays the password manager: it
  // copies under a window that stays in the back, while another program's
  // window or the program's own is in front.
  const std::wstring vault = helper_path(L"vault_helper.exe");
  // The same binary under a second name lets the test tell the clipboard's owner
  // (`vault_helper.exe`) from the program in front (`capture_helper.exe`). FALSE overwrites a copy
  // left by an earlier run.
  ASSERT_TRUE(CopyFileW(helper_path().c_str(), vault.c_str(), FALSE));
  for (const bool own_in_front : {false, true}) {
    // Exactly one of these two is set for each round, and both end with it, so the next round
    // starts without the previous front window.
    std::optional<Helper> editor;
    std::optional<OwnWindow> own;
    if (own_in_front) {
      own.emplace();
      ASSERT_EQ(GetForegroundWindow(), own->window);
    } else {
      editor.emplace(L"front", L"Editor");
      ASSERT_TRUE(editor->wait_ready());
    }
    for (const bool excluded : {true, false}) {
      SCOPED_TRACE(std::string(own_in_front ? "the program's own window" : "another program") + " in front, " +
                   (excluded ? "excluded" : "not excluded"));
      // The filter names the exe in mixed case while the file is lower case. Expecting the clip to
      // be dropped therefore requires a case-insensitive match.
      capture::apply_filters(excluded ? std::vector<std::string>{"Vault_Helper.exe"} : std::vector<std::string>{},
                             false, false);
      Helper copier(L"text+background", L"Vault", vault);
      ASSERT_TRUE(copier.wait_ready());
      capture::LAST_SEQ.store(0);
      auto clip = capture::capture_once();
      EXPECT_EQ(clip.has_value(), !excluded);
      if (clip && own_in_front) {
        EXPECT_EQ(clip->source_app, "vault_helper.exe") << "named after the clipboard's owner";
        EXPECT_EQ(clip->source_title, "Vault");
      } else if (clip) {
        EXPECT_EQ(clip->source_app, "capture_helper.exe") << "named after the window in front";
        EXPECT_EQ(clip->source_title, "Editor");
      }
    }
  }
  // Filters are cleared and the renamed copy deleted, so later tests capture unfiltered.
  capture::apply_filters({}, false, false);
  DeleteFileW(vault.c_str());
}

// Last in this suite: capture::start runs once per process.
TEST(CaptureWine, ListenerHearsAnotherProcessesCopy) {
  capture::LAST_SEQ.store(0);
  capture::ClipReceiver clips = capture::start();
  // The first listener may still be coming up; copy until a clip arrives.
  std::optional<capture::ClipPayload> clip;
  // Up to five helpers, each given 5 s for its clip to arrive. Any status other than Received
  // clears `clip`, so the loop tries again with a fresh copy.
  for (int attempt = 0; attempt < 5 && !clip; ++attempt) {
    Helper helper(L"text", L"Listener check");
    ASSERT_TRUE(helper.wait_ready());
    if (clips.recv_for(std::chrono::seconds(5), clip) != util::RecvStatus::Received) clip.reset();
  }
  ASSERT_TRUE(clip.has_value()) << "no clip reached the clip channel";
  EXPECT_EQ(clip->kind, "text");
  EXPECT_EQ(clip->content, "copied by the helper \xE2\x9C\x93");
  EXPECT_EQ(clip->source_app, "capture_helper.exe");
  EXPECT_EQ(clip->source_title, "Listener check");
}

}  // namespace
