// The writer's upkeep of the list index: the build gives way to quit at any
// moment of it, the count of clips not yet stored is told meanwhile, reads
// go on beside it, and a failed build is tried again after a pause that
// doubles up to an hour.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db.h"
#include "test_support.h"
#include "writer.h"

namespace {

namespace fs = std::filesystem;
using capture::ClipPayload;
using testsupport::TempDir;

ClipPayload text(std::string s) {
  ClipPayload c;
  c.kind = "text";
  c.content = std::move(s);
  c.source_app = "notepad.exe";
  c.source_title = "Untitled";
  return c;
}

void exec(const db::Connection& conn, const std::string& sql) {
  char* err = nullptr;
  ASSERT_EQ(sqlite3_exec(conn.get(), sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
      << sql << ": " << (err ? err : "");
}

std::vector<std::string> lines_with(testsupport::LogLines& log, std::string_view part) {
  std::lock_guard<std::mutex> lock(log.mu);
  std::vector<std::string> out;
  for (const auto& line : log.lines)
    if (line.find(part) != std::string::npos) out.push_back(line);
  return out;
}

std::int64_t clips_in(const fs::path& dir) {
  auto conn = db::open(dir);
  if (!conn) return -1;
  auto n = db::count_clips(*conn);
  return n ? *n : -1;
}

// ---- Quit during the build ---------------------------------------------------

// Where a test holds the build, as a store of gigabytes keeps it busy: from
// the `hold_at`-th look on (the first is as the attempt begins), the build
// goes on until the writer is ending, and past that only when the test lets
// it (`over`), so that a build that does not end for quit outlasts quit's
// bound.
struct BuildHold {
  std::mutex mu;
  std::condition_variable cv;
  int looks = 0;
  int hold_at = 1;
  bool begun = false;
  bool reached = false;
  int passes_left = 2;
  bool over = false;
  std::shared_ptr<util::ChannelState<ClipPayload>> channel;
};
BuildHold HOLD;

bool channel_closed() {
  std::lock_guard<std::mutex> lock(HOLD.channel->mu);
  return HOLD.channel->closed;
}

void held_look() {
  std::unique_lock<std::mutex> lock(HOLD.mu);
  HOLD.begun = true;
  HOLD.cv.notify_all();
  if (++HOLD.looks < HOLD.hold_at || HOLD.over) return;
  HOLD.reached = true;
  HOLD.cv.notify_all();
  // Once the writer is ending, this call and the next go on (the next may
  // be the build's first look, when this one is the attempt's beginning);
  // a build still going after that is held until the test lets it go.
  const auto until = std::chrono::steady_clock::now() + testsupport::deadline({});
  // The channel's close is told to its own waiters only: looked at in turns.
  while (!HOLD.over && (HOLD.passes_left == 0 || !channel_closed()) &&
         std::chrono::steady_clock::now() < until) {
    HOLD.cv.wait_for(lock, std::chrono::milliseconds(2));
  }
  if (!HOLD.over && HOLD.passes_left > 0) --HOLD.passes_left;
}

std::vector<std::size_t> COUNTS_TOLD;
std::mutex COUNTS_MU;
void count_told(std::size_t n) {
  std::lock_guard<std::mutex> lock(COUNTS_MU);
  COUNTS_TOLD.push_back(n);
}
bool told(std::size_t n) {
  std::lock_guard<std::mutex> lock(COUNTS_MU);
  return std::find(COUNTS_TOLD.begin(), COUNTS_TOLD.end(), n) != COUNTS_TOLD.end();
}

#if defined(__linux__)
// The started writer's counting thread as the system sees it: whether it
// sleeps without a timeout (it wakes only when told to), and how many times
// it went to sleep.
struct CountThread {
  bool sleeps_until_told = false;
  long sleeps = 0;
};

std::optional<CountThread> count_thread() {
  std::optional<CountThread> found;
  long newest = -1;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    if (testsupport::read_file(task.path() / "comm") != "clip-writer-cnt\n") continue;
    const long tid = std::stol(task.path().filename().string());
    if (tid < newest) continue;
    CountThread seen;
    // A wait on a futex (call 202 on x86-64) whose fourth argument, the
    // timeout, is null.
    std::istringstream call(testsupport::read_file(task.path() / "syscall"));
    std::string number, uaddr, op, value, timeout;
    call >> number >> uaddr >> op >> value >> timeout;
    seen.sleeps_until_told = number == "202" && timeout == "0x0";
    std::istringstream status(testsupport::read_file(task.path() / "status"));
    for (std::string line; std::getline(status, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) seen.sleeps = std::stol(line.substr(24));
    newest = tid;
    found = seen;
  }
  return found;
}
#endif

// However a case ends: the build let go, the writer's seams as they were,
// and the started writer stopped.
struct SeamsBack {
  SeamsBack() = default;
  SeamsBack(const SeamsBack&) = delete;
  SeamsBack& operator=(const SeamsBack&) = delete;
  ~SeamsBack() {
    {
      std::lock_guard<std::mutex> lock(HOLD.mu);
      HOLD.over = true;
    }
    HOLD.cv.notify_all();
    writer::INDEX_BUILD_STEP.store(nullptr);
    writer::WAITING_CHANGED.store(nullptr);
    writer::BUSY_WAIT_MS.store(db::BUSY_TIMEOUT_MS);
    writer::stop(writer::QUIT_WAIT);
  }
};

// A store from before the list index, big enough that its build takes many
// looks: quit during the build, at its first look, halfway and while it
// waits for another program's lock. The copy made meanwhile is counted in
// the tooltip and stored before the writer ends, nothing is said dropped
// and no failure of the build is logged; the page's reads answer all the
// while; the next start builds the index.
TEST(ListIndexBuild, QuitEndsItAtAnyMomentAndTheCopyMadeMeanwhileIsStored) {
  struct Moment {
    const char* name;
    int hold_at;
    bool locked;  // another program holds the write lock until quit
  } moments[] = {
      {"as the build begins", 1, false},
      {"at the build's first look", 2, false},
      {"halfway through the build", 45, false},
      {"while the build waits for another program's lock", 2, true},
  };
  for (const auto& moment : moments) {
    SCOPED_TRACE(moment.name);
    TempDir dir;
    {
      auto conn = db::open(dir.path());
      ASSERT_TRUE(conn.ok());
      exec(*conn,
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
           "INSERT INTO clips (type, text, source_app, created_at, pinned) "
           "SELECT 'text', 'clip ' || i, 'app.exe', i, i = 7 FROM n");
      // All of them kept.
      ASSERT_TRUE(db::set_setting(*conn, "max_clips", "10000").ok());
    }
    auto other = db::open(dir.path());
    ASSERT_TRUE(other.ok());
    if (moment.locked) exec(*other, "BEGIN IMMEDIATE");
    testsupport::LogLines log;
    {
      std::lock_guard<std::mutex> lock(HOLD.mu);
      HOLD.looks = 0;
      HOLD.hold_at = moment.hold_at;
      HOLD.begun = HOLD.reached = HOLD.over = false;
      HOLD.passes_left = 2;
    }
    {
      std::lock_guard<std::mutex> lock(COUNTS_MU);
      COUNTS_TOLD.clear();
    }
    SeamsBack seams_back;
    writer::WAITING_NOW.store(0);
    writer::WAITING_CHANGED.store(&count_told);
    writer::INDEX_BUILD_STEP.store(&held_look);
    // Past quit's bound: the lock is what quit meets, not the wait's end.
    writer::BUSY_WAIT_MS.store(60'000);

    auto [tx, rx] = util::make_channel<ClipPayload>();
    HOLD.channel = tx.state;
    writer::start(std::move(rx), dir.path());
    {
      // Locked, the build waits for the lock once it has begun.
      std::unique_lock<std::mutex> lock(HOLD.mu);
      ASSERT_TRUE(HOLD.cv.wait_for(lock, testsupport::deadline({}), [&] {
        return moment.locked ? HOLD.begun : HOLD.reached;
      }));
    }
#if defined(__linux__)
    // The copy comes once the counting thread has gone to sleep until it is
    // told, as it does while the writer waits for clips, or has gone on
    // looking since the build began.
    std::optional<CountThread> before;
    ASSERT_TRUE(testsupport::eventually([&] { return (before = count_thread()).has_value(); }));
    ASSERT_TRUE(testsupport::eventually([&] {
      const auto now = count_thread();
      return now && (now->sleeps_until_told || now->sleeps >= before->sleeps + 2);
    }));
#endif
    ASSERT_EQ(tx.try_send(text("copied during the build")), util::SendResult::Sent);
    // The tooltip counts it while the build goes on.
    EXPECT_TRUE(testsupport::eventually([] { return told(1); }));
    // The page's reads answer beside the build: the list with its pinned
    // clip first, and the count.
    {
      auto page = db::open(dir.path());
      ASSERT_TRUE(page.ok());
      auto list = db::fetch_clips(*page, 3);
      ASSERT_TRUE(list.ok()) << list.error().text;
      ASSERT_EQ(list->size(), 3u);
      EXPECT_EQ((*list)[0].preview, "clip 7");
      EXPECT_EQ((*list)[1].preview, "clip 5000");
      EXPECT_EQ((*list)[2].preview, "clip 4999");
      auto n = db::count_clips(*page);
      ASSERT_TRUE(n.ok());
      EXPECT_EQ(*n, 5000);
    }

    std::thread quit([] { writer::stop(writer::QUIT_WAIT); });
    if (moment.locked) {
      ASSERT_TRUE(testsupport::eventually(channel_closed));
      exec(*other, "COMMIT");
    }
    quit.join();
    // What quit left behind, before the build may go on.
    const std::int64_t stored = clips_in(dir.path());
    const auto dropped = lines_with(log, "not stored at exit");
    const bool indexed = testsupport::has_list_index(dir.path());
    {
      std::lock_guard<std::mutex> lock(HOLD.mu);
      HOLD.over = true;
    }
    HOLD.cv.notify_all();
    writer::INDEX_BUILD_STEP.store(nullptr);
    EXPECT_EQ(stored, 5001);
    EXPECT_TRUE(dropped.empty()) << dropped[0];
    EXPECT_FALSE(indexed);
    EXPECT_TRUE(lines_with(log, "list index not built").empty());

    // A writer that outlived quit is done before the next one starts.
    ASSERT_TRUE(testsupport::eventually([&] { return clips_in(dir.path()) == 5001; }));
    // The next start builds it.
    auto [tx2, rx2] = util::make_channel<ClipPayload>();
    writer::start(std::move(rx2), dir.path());
    EXPECT_TRUE(testsupport::eventually([&] { return testsupport::has_list_index(dir.path()); }));
    writer::stop(writer::QUIT_WAIT);
  }
}

// ---- The back-off after a failed build -----------------------------------------

// Every build of the list index fails (a table holds the index's name, as
// another program might have made it) while clips are stored as ever. Each
// failure says when the next attempt comes, and it comes then, not sooner:
// 1, 2, 4 ... minutes, never more than an hour apart.
TEST(ListIndexBuild, AFailedBuildIsTriedAgainAfterAPauseThatDoubles) {
  TempDir dir;
  {
    auto conn = db::open(dir.path());
    ASSERT_TRUE(conn.ok());
    exec(*conn, "CREATE TABLE clips_list (x)");
  }
  testsupport::LogLines log;
  std::int64_t clock_ms = 0;
  writer::INDEX_CLOCK_MS.store(clock_ms);
  auto [tx, rx] = util::make_channel<ClipPayload>();
  // However the test ends: the writer ended and the clock the steady one.
  struct Ended {
    util::Sender<ClipPayload>& tx;
    std::thread loop;
    ~Ended() {
      tx.reset();
      if (loop.joinable()) loop.join();
      writer::INDEX_CLOCK_MS.store(-1);
    }
  } ended{tx, std::thread(writer::writer_loop, std::move(rx), dir.path())};
  std::int64_t copies = 0;
  // Two copies, both stored: the writer has looked at the index after the
  // first one.
  auto two_copies = [&] {
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(tx.try_send(text("copy " + std::to_string(++copies))), util::SendResult::Sent);
      ASSERT_TRUE(testsupport::eventually([&] { return clips_in(dir.path()) == copies; }));
    }
  };
  auto failures = [&] { return lines_with(log, "list index not built"); };
  ASSERT_TRUE(testsupport::eventually([&] { return failures().size() == 1; }));
  const std::int64_t pauses_min[] = {1, 2, 4, 8, 16, 32, 60, 60, 60};
  for (std::size_t i = 0; i < std::size(pauses_min); ++i) {
    SCOPED_TRACE("failure " + std::to_string(i + 1));
    const auto said = failures();
    ASSERT_EQ(said.size(), i + 1);
    EXPECT_NE(said.back().find("WARN ostrel_lib::writer: list index not built: there is already a "
                               "table named clips_list, trying again in " +
                               std::to_string(pauses_min[i]) + " min"),
              std::string::npos)
        << said.back();
    // A moment before the pause is over: not tried.
    clock_ms += pauses_min[i] * 60'000 - 1;
    writer::INDEX_CLOCK_MS.store(clock_ms);
    two_copies();
    EXPECT_EQ(failures().size(), i + 1);
    // Once it is over: tried at the next copy.
    clock_ms += 1;
    writer::INDEX_CLOCK_MS.store(clock_ms);
    two_copies();
    ASSERT_TRUE(testsupport::eventually([&] { return failures().size() == i + 2; }));
  }
}

}  // namespace
