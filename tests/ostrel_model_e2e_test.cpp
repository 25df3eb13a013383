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
  std::string buffered;

  bool start(const std::string& appdata) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return false;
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
    char* argv[] = {program.data(), nullptr};
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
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

  // Its exit code once it has ended within `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      const pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        pid = -1;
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

}  // namespace
