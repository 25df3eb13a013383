// The built program `ostrel` (model build) as a child process, driven
// through the model desktop's control routes as the outside tests drive
// it: its start-up line, nothing shown at start, the tray and the hotkeys,
// another program's copy stored, the evoke hotkey showing the main window
// at the cursor, a focus change hiding it and remembering its place, a
// second launch that hands over and ends with 0, and the quit item ending
// the program with 0.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <sqlite3.h>

#include "db.h"
#include "test_support.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The program running as a child with APPDATA set to a folder of the
// test's; its standard output is read line by line.
struct Program {
  pid_t pid = -1;
  int out = -1;
  int killed_by = 0;
  std::string buffered;

  // With `ignore_sigint`, started as a background job of a script is: with
  // SIGINT ignored. Otherwise the signals that end it have their default.
  bool start(const std::string& appdata, bool ignore_sigint = false) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return false;
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      if (std::string_view(*e).rfind("APPDATA=", 0) != 0) env_text.emplace_back(*e);
    }
    env_text.push_back("APPDATA=" + appdata);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = OSTREL_APP_PATH;
    std::string shell = "/bin/sh", dash_c = "-c", script = "trap '' INT; exec \"$0\"";
    char* direct[] = {program.data(), nullptr};
    char* ignoring[] = {shell.data(), dash_c.data(), script.data(), program.data(), nullptr};
    const int rc = ignore_sigint
                       ? posix_spawn(&pid, shell.c_str(), &actions, &attr, ignoring, envp.data())
                       : posix_spawn(&pid, program.c_str(), &actions, &attr, direct, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(pipe_fds[1]);
    out = pipe_fds[0];
    return rc == 0;
  }

  // The next line of its standard output, within `timeout`.
  std::optional<std::string> line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      const auto nl = buffered.find('\n');
      if (nl != std::string::npos) {
        std::string l = buffered.substr(0, nl);
        buffered.erase(0, nl + 1);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out, POLLIN, 0};
      if (poll(&p, 1, int(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(out, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffered.append(buf, std::size_t(n));
    }
  }

  // Its exit code once it has ended within `timeout` (128 + the signal's
  // number when a signal ended it, which `killed_by` then names).
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      const pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        pid = -1;
        if (WIFSIGNALED(status)) killed_by = WTERMSIG(status);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  ~Program() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
  }
};

struct Control {
  std::string base;
  std::string token;

  json call(const std::string& method, const std::string& route, const json& body = nullptr) {
    httplib::Client client(base);
    client.set_read_timeout(testsupport::deadline());
    httplib::Headers headers = {{"Authorization", "Bearer " + token}};
    httplib::Result r = method == "GET"
                            ? client.Get(route.c_str(), headers)
                            : client.Post(route.c_str(), headers, body.dump(), "application/json");
    EXPECT_TRUE(r) << route;
    if (!r) return nullptr;
    EXPECT_EQ(r->status, 200) << route << ": " << r->body;
    return json::parse(r->body, nullptr, false);
  }
  json state() { return call("GET", "/control/state"); }
};

using testsupport::eventually;

TEST(OstrelProgram, StartUseHandOverAndQuit) {
  testsupport::TempDir appdata;
  Program program;
  ASSERT_TRUE(program.start(appdata.path().string()));
  auto first = program.line(testsupport::deadline());
  ASSERT_TRUE(first) << "no start-up line";
  const json line = json::parse(*first, nullptr, false);
  ASSERT_TRUE(line.is_object()) << *first;
  const std::filesystem::path data_dir = appdata.path() / "com.ostrel.app";
  EXPECT_EQ(line["data_dir"], data_dir.string());
  ASSERT_TRUE(line["windows"].contains("main"));
  ASSERT_TRUE(line["windows"].contains("quick-list"));
  Control control{line["control"].get<std::string>(), line["token"].get<std::string>()};

  // Nothing shown; the tray in Chinese; twenty hotkeys.
  json state = control.state();
  EXPECT_EQ(state["windows"]["main"]["visible"], false);
  EXPECT_EQ(state["windows"]["quick-list"]["visible"], false);
  EXPECT_EQ(state["tray"]["tooltip"], "Ostrel (Ctrl+` 唤起列表)");
  EXPECT_EQ(state["tray"]["menu"].size(), 3u);
  EXPECT_EQ(state["tray"]["menu"][0]["id"], "show");
  EXPECT_EQ(state["tray"]["menu"][0]["text"], "打开列表");
  EXPECT_EQ(state["hotkeys"].size(), 20u);
  EXPECT_EQ(state["hotkeys"][0], "Ctrl+Backquote");

  // Another program copies text: the clip is in the store.
  control.call("POST", "/control/copy",
               {{"exe", "Editor.exe"}, {"title", "notes.txt"}, {"text", "copied elsewhere"}});
  EXPECT_TRUE(eventually([&] { return testsupport::unpinned_texts(data_dir) == std::vector<std::string>{"copied elsewhere"}; }));

  // The evoke hotkey shows the main window by the cursor.
  control.call("POST", "/control/cursor", {{"x", 300}, {"y", 200}});
  EXPECT_EQ(control.call("POST", "/control/hotkey", {{"combo", "Ctrl+Backquote"}})["handled"], true);
  state = control.state();
  EXPECT_EQ(state["windows"]["main"]["visible"], true);
  EXPECT_EQ(state["windows"]["main"]["focused"], true);
  EXPECT_EQ(state["windows"]["main"]["x"], 316);
  EXPECT_EQ(state["windows"]["main"]["y"], 216);

  // A focus change to another program hides it and remembers the place.
  control.call("POST", "/control/foreground", {{"exe", "Browser.exe"}, {"title", "page"}});
  EXPECT_TRUE(eventually([&] { return control.state()["windows"]["main"]["visible"] == false; }));
  EXPECT_TRUE(eventually([&] {
    auto conn = db::open(data_dir);
    return conn.ok() && db::get_setting_str(*conn, "window_pos") == "316,216";
  }));

  // A second launch hands over and ends with 0; the first shows its main
  // window where it was.
  control.call("POST", "/control/cursor", {{"x", 1000}, {"y", 100}});
  Program second;
  ASSERT_TRUE(second.start(appdata.path().string()));
  EXPECT_EQ(second.wait(testsupport::deadline()), 0);
  EXPECT_EQ(second.line(1s), std::nullopt) << "a second instance writes no start-up line";
  EXPECT_TRUE(eventually([&] { return control.state()["windows"]["main"]["visible"] == true; }));
  state = control.state();
  EXPECT_EQ(state["windows"]["main"]["x"], 316);
  EXPECT_EQ(state["windows"]["main"]["y"], 216);

  // The tray's quit ends the program with 0.
  control.call("POST", "/control/tray", {{"menu", "quit"}});
  EXPECT_EQ(program.wait(testsupport::deadline()), 0);
}

// Whether process `pid` has a handler of its own for `sig` (its SigCgt).
bool catches(pid_t pid, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
  }
  return false;
}

// Everything the program's log files hold.
std::string log_text(const std::filesystem::path& data_dir) {
  std::string out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(data_dir / "logs", ec)) out += testsupport::read_file(e.path());
  return out;
}

// The program with two copies waiting for the store, which another program
// (this test) holds locked: what the tray's tooltip counted as not stored.
struct WaitingProgram {
  testsupport::TempDir appdata;
  std::filesystem::path data_dir = appdata.path() / "com.ostrel.app";
  Program program;
  std::optional<db::Connection> other;

  void start_with_two_waiting(bool ignore_sigint = false) {
    ASSERT_TRUE(program.start(appdata.path().string(), ignore_sigint));
    auto first = program.line(testsupport::deadline());
    ASSERT_TRUE(first) << "no start-up line";
    const json line = json::parse(*first, nullptr, false);
    ASSERT_TRUE(line.is_object()) << *first;
    Control control{line["control"].get<std::string>(), line["token"].get<std::string>()};
    auto conn = db::open(data_dir);
    ASSERT_TRUE(conn.ok());
    other = std::move(*conn);
    ASSERT_EQ(sqlite3_exec(other->get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    // A copy made before the capture listens is no change it hears of.
    ASSERT_TRUE(eventually([&] { return log_text(data_dir).find("clipboard listener started") != std::string::npos; }));
    int n = 0;
    for (const char* text : {"one", "two"}) {
      control.call("POST", "/control/copy", {{"exe", "Editor.exe"}, {"title", "notes.txt"}, {"text", text}});
      const std::string tooltip = "Ostrel (Ctrl+` 唤起列表)\n" + std::to_string(++n) + " 条剪贴尚未保存，稍后重试";
      ASSERT_TRUE(eventually([&] { return control.state()["tray"]["tooltip"] == tooltip; }))
          << control.state()["tray"]["tooltip"];
    }
  }
  void release_the_store() {
    ASSERT_EQ(sqlite3_exec(other->get(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  }
};

// Ctrl+C in a terminal, the terminal closed, a service manager or a log-out
// ending the program: each gets the same end as the tray's quit, the
// writer's last attempt at what waits, and the exit code says which signal.
TEST(EndOnSignal, EachSignalEndsItAsTheQuitDoes) {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    WaitingProgram one;
    ASSERT_NO_FATAL_FAILURE(one.start_with_two_waiting());
    ASSERT_EQ(kill(one.program.pid, sig), 0);
    // Its handler has run: the end is on its way while the store is locked.
    ASSERT_TRUE(eventually([&] { return !catches(one.program.pid, sig); }));
    ASSERT_NO_FATAL_FAILURE(one.release_the_store());
    EXPECT_EQ(one.program.wait(testsupport::deadline()), 128 + sig);
    EXPECT_EQ(one.program.killed_by, 0) << "ended by the signal itself, before its end";
    EXPECT_EQ(testsupport::unpinned_texts(one.data_dir), (std::vector<std::string>{"two", "one"}));
    EXPECT_THAT(log_text(one.data_dir), testing::Not(testing::HasSubstr("not stored at exit")));
  }
}

// A second signal while the end waits for the store: the user wants out now.
TEST(EndOnSignal, ASecondSignalDuringTheEndEndsItAtOnce) {
  WaitingProgram one;
  ASSERT_NO_FATAL_FAILURE(one.start_with_two_waiting());
  ASSERT_EQ(kill(one.program.pid, SIGTERM), 0);
  ASSERT_TRUE(eventually([&] { return !catches(one.program.pid, SIGTERM); }));
  ASSERT_EQ(kill(one.program.pid, SIGINT), 0);
  EXPECT_EQ(one.program.wait(testsupport::deadline()), 128 + SIGINT);
  EXPECT_EQ(one.program.killed_by, SIGINT);
}

// scripts/run starts the program as a background job, which has SIGINT
// ignored, and passes the terminal's Ctrl+C on as SIGTERM: the Ctrl+C that
// reaches the whole process group must not count as a second signal.
TEST(EndOnSignal, ASignalStartedIgnoredStaysIgnored) {
  WaitingProgram one;
  ASSERT_NO_FATAL_FAILURE(one.start_with_two_waiting(true));
  ASSERT_EQ(kill(one.program.pid, SIGINT), 0);
  ASSERT_EQ(kill(one.program.pid, SIGTERM), 0);
  ASSERT_TRUE(eventually([&] { return !catches(one.program.pid, SIGTERM); }));
  ASSERT_NO_FATAL_FAILURE(one.release_the_store());
  EXPECT_EQ(one.program.wait(testsupport::deadline()), 128 + SIGTERM);
  EXPECT_EQ(one.program.killed_by, 0);
  EXPECT_EQ(testsupport::unpinned_texts(one.data_dir), (std::vector<std::string>{"two", "one"}));
}

}  // namespace
