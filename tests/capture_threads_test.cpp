// The capture's threads against the model: capture::start end to end, and
// the supervisor restarting the listener after each way it can end. One
// supervisor runs for the whole process, so the scenarios run in order.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "capture.h"
#include "logging/logging.h"
#include "sys/model/control.h"
#include "test_support.h"

namespace ctl = sys::model::control;
using namespace std::chrono_literals;

namespace {

struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;

  // Waits (real time) for a line containing `text` after position `from`.
  bool wait_for(const std::string& text, std::size_t from, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard<std::mutex> lock(mu);
        for (std::size_t i = from; i < lines.size(); ++i) {
          if (lines[i].find(text) != std::string::npos) return true;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  bool wait_for_count(std::size_t n, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (size() < n) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  std::size_t size() {
    std::lock_guard<std::mutex> lock(mu);
    return lines.size();
  }
  std::vector<std::string> since(std::size_t from) {
    std::lock_guard<std::mutex> lock(mu);
    return {lines.begin() + std::ptrdiff_t(from), lines.end()};
  }
};

LogLines LOG;

// The message part of each line.
std::vector<std::string> messages(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    const auto at = l.find("ostrel_lib::capture: ");
    if (at != std::string::npos) out.push_back(l.substr(at + 21, l.size() - at - 22));
  }
  return out;
}

TEST(CaptureThreads, StartThenSupervisedRestarts) {
  ctl::reset();
  logging::set_log_observer([](std::string_view line) {
    std::lock_guard<std::mutex> lock(LOG.mu);
    LOG.lines.emplace_back(line);
  });
  const std::uint32_t pid = ctl::add_process(u"C:\\Apps\\Editor.exe");
  ctl::set_foreground(ctl::add_window(pid, u"Editor"));

  // Filters loaded before start stay in force.
  capture::apply_filters({"Blocked.exe"}, false, false);
  capture::ClipReceiver clips = capture::start();
  {
    std::lock_guard<std::mutex> lock(capture::EXCLUDED_APPS.mu);
    EXPECT_EQ(capture::EXCLUDED_APPS.names, std::vector<std::string>{"Blocked.exe"});
  }
  ASSERT_TRUE(LOG.wait_for("INFO ostrel_lib::capture: clipboard listener started", 0, testsupport::deadline()));
  ASSERT_TRUE(ctl::wait_for_listeners(1, testsupport::deadline()));

  auto copy_arrives = [&](const std::u16string& text, const std::string& want) {
    ctl::copy_text(text);
    std::optional<capture::ClipPayload> clip;
    ASSERT_EQ(clips.recv_for(testsupport::deadline(), clip), util::RecvStatus::Received);
    EXPECT_EQ(clip->content, want);
    EXPECT_EQ(clip->source_app, "Editor.exe");
  };
  // Both threads that stand between a change and its read run above the
  // normal priority.
  EXPECT_TRUE(ctl::listeners_priority_raised());
  bool reader_raised = false;
  ctl::before_open(1, [&] { reader_raised = ctl::thread_priority_raised(); });
  copy_arrives(u"first", "first");
  EXPECT_TRUE(reader_raised);
  EXPECT_FALSE(ctl::thread_priority_raised()) << "the test's own thread was not raised";

  struct Fault {
    const char* name;
    void (*inject)();
    std::vector<std::string> lines;  // capture lines until the next listener runs
  } faults[] = {
      {"the message loop ends",
       [] { ctl::quit_listeners(); },
       {"clipboard listener exited, restarting in 5s", "clipboard listener started"}},
      {"a fault escapes the listener",
       [] { ctl::throw_in_next_get_message(1); },
       {"clipboard listener panicked, restarting in 5s", "clipboard listener started"}},
      {"the window cannot be created",
       [] {
         ctl::fail_next_window_creations(1);
         ctl::quit_listeners();
       },
       {"clipboard listener exited, restarting in 5s", "listener window create failed",
        "clipboard listener exited, restarting in 5s", "clipboard listener started"}},
      {"the listener registration fails",
       [] {
         ctl::fail_next_add_listener(1);
         ctl::quit_listeners();
       },
       {"clipboard listener exited, restarting in 5s",
        "clipboard listener register failed (error 5)",
        "clipboard listener exited, restarting in 5s", "clipboard listener started"}},
      {"the thread cannot be started",
       [] {
         ctl::fail_next_thread_starts(1);
         ctl::quit_listeners();
       },
       {"clipboard listener exited, restarting in 5s",
        "listener spawn failed: Resource temporarily unavailable, retrying in 5s",
        "clipboard listener started"}},
  };
  int round = 2;
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    const std::size_t from = LOG.size();
    f.inject();
    // Each pause of the supervisor waits on the model's clock: it restarts
    // only once the clock has moved 5 s, never earlier.
    for (std::size_t k = 0; k < f.lines.size(); ++k) {
      ASSERT_TRUE(LOG.wait_for_count(from + k + 1, testsupport::deadline()))
          << ::testing::PrintToString(messages(LOG.since(from)));
      if (f.lines[k].find("in 5s") == std::string::npos) continue;
      ASSERT_TRUE(ctl::wait_for_long_sleepers(1, testsupport::deadline()));
      EXPECT_EQ(ctl::listener_count(), 0);
      ctl::advance_clock_ms(4999);
      std::this_thread::sleep_for(20ms);
      EXPECT_EQ(LOG.size(), from + k + 1) << "restarted before 5 s had passed";
      ctl::advance_clock_ms(1);
    }
    ASSERT_TRUE(ctl::wait_for_listeners(1, testsupport::deadline())) << "exactly one listener after the restart";
    EXPECT_TRUE(ctl::listeners_priority_raised());
    EXPECT_EQ(messages(LOG.since(from)), f.lines);
    const std::string text = "round " + std::to_string(round++);
    copy_arrives(std::u16string(text.begin(), text.end()), text);
  }

  // A full wake channel drops further wake-ups, and what the reader finds
  // when it catches up is still captured once.
  // (How many "burst" clips the reader makes depends on how far it keeps up.)
  for (int i = 0; i < 200; ++i) ctl::copy_text(u"burst");
  ctl::copy_text(u"after the burst");
  int bursts = 0;
  for (;;) {
    std::optional<capture::ClipPayload> clip;
    ASSERT_EQ(clips.recv_for(testsupport::deadline(), clip), util::RecvStatus::Received);
    if (clip->content == "after the burst") break;
    ASSERT_EQ(clip->content, "burst");
    ++bursts;
  }
  EXPECT_LE(bursts, 200);
  // A copy that lands between the reader's sequence check and its reads is
  // read once more at its own wake-up, so the last text may come twice, but
  // nothing after it.
  std::optional<capture::ClipPayload> extra;
  if (clips.recv_for(50ms, extra) == util::RecvStatus::Received) {
    EXPECT_EQ(extra->content, "after the burst");
    EXPECT_EQ(clips.recv_for(50ms, extra), util::RecvStatus::Timeout) << "one change, one clip";
  }
  logging::set_log_observer(nullptr);
}

}  // namespace
