// Both programs, built, on a data folder that another user made, planted
// something in or can swap, as root makes them here (chown to another uid):
// each refuses it with a text that names the path and what is wrong, ends
// with an error, and leaves everything as it was; a folder of the user's
// own that is merely open (an upgrade's 0755, a umask-002 0775) and one in a
// sticky folder every user can write (as /tmp) are used, and made private.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "cli_process.h"
#include "db.h"
#include "test_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t OTHER = 4242;

// What lies below `top`, one line per entry: its kind, mode, owner, size,
// time of change and a link's target.
std::map<std::string, std::string> tree(const fs::path& top) {
  std::map<std::string, std::string> out;
  std::function<void(const fs::path&)> walk = [&](const fs::path& p) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return;
    std::string line = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
                       std::to_string(st.st_gid) + " " + std::to_string(st.st_size) + " " +
                       std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
                       std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
    std::error_code ec;
    if (S_ISLNK(st.st_mode)) line += " -> " + fs::read_symlink(p, ec).string();
    out[p.string()] = line;
    if (S_ISDIR(st.st_mode)) {
      for (const auto& e : fs::directory_iterator(p, ec)) walk(e.path());
    }
  };
  walk(top);
  return out;
}

void make(const fs::path& p, mode_t mode, uid_t owner = ::geteuid(), gid_t group = ::getegid()) {
  fs::create_directories(p);
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  ASSERT_EQ(::chown(p.c_str(), owner, group), 0);
}

// A store with one clip, as the user's program left it.
void store_in(const fs::path& data) {
  fs::create_directories(data);
  auto conn = db::open(data);
  ASSERT_TRUE(conn.ok()) << conn.error().text;
  ASSERT_TRUE(db::insert_clip(*conn, "text", "my bank password hunter2", std::nullopt, std::nullopt,
                              std::nullopt, std::nullopt, "Editor.exe", "notes", 1)
                  .ok());
}

struct Outcome {
  bool started = false;  // the desktop program wrote its start-up line
  int code = -1;
  std::string err;
  std::string line;
};

// The desktop program on APPDATA `appdata`: how it ended, or that it
// started (then it is asked to quit through the tray, and its exit code
// read).
Outcome run_desktop(const fs::path& appdata) {
  Outcome o;
  int out_pipe[2], err_pipe[2];
  if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) return o;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    if (std::string_view(*e).rfind("APPDATA=", 0) != 0) env_text.emplace_back(*e);
  }
  env_text.push_back("APPDATA=" + appdata.string());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = OSTREL_APP_PATH;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) return o;
  // Until it ends (both streams closed) or writes its start-up line.
  std::string out;
  const auto until = std::chrono::steady_clock::now() + testsupport::deadline();
  bool out_open = true, err_open = true;
  while ((out_open || err_open) && out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0}, {err_open ? err_pipe[0] : -1, POLLIN, 0}};
    if (::poll(p, 2, 100) <= 0) continue;
    char buf[4096];
    for (int k = 0; k < 2; ++k) {
      if (!p[k].revents) continue;
      const ssize_t n = ::read(p[k].fd, buf, sizeof buf);
      if (n <= 0) (k == 0 ? out_open : err_open) = false;
      else (k == 0 ? out : o.err).append(buf, std::size_t(n));
    }
  }
  o.line = out.substr(0, out.find('\n'));
  o.started = out.find('\n') != std::string::npos;
  if (o.started) {
    const auto line = nlohmann::json::parse(o.line, nullptr, false);
    if (line.is_object() && line.contains("control")) {
      httplib::Client c(line["control"].get<std::string>());
      c.Post("/control/tray", {{"Authorization", "Bearer " + line["token"].get<std::string>()}},
             R"({"menu":"quit"})", "application/json");
    }
  }
  int status = 0;
  for (; std::chrono::steady_clock::now() < until + testsupport::deadline(); std::this_thread::sleep_for(10ms)) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      break;
    }
  }
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  o.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  return o;
}

struct Case {
  const char* what;
  // Makes the folder the programs take as APPDATA, `shared`, below the
  // test's own folder; the data folder is shared/com.ostrel.app.
  std::function<void(const fs::path& shared)> make;
  // Refused: a part of the error text; empty: the data folder is used.
  std::string refusal;
};

TEST(DataFolder, OneAnotherUserMadePlantedInOrCanSwapIsRefusedByBothPrograms) {
  if (::geteuid() != 0) GTEST_SKIP() << "making another user's folders and files takes root";
  const std::string another = "belongs to another user (uid " + std::to_string(OTHER) + ")";
  const std::vector<Case> cases = {
      // As it was seen: another user's open folder in /tmp, with their own
      // data folder and an empty store that everyone can write.
      {"another user's open folder, data folder and store",
       [](const fs::path& shared) {
         make(shared, 0777, OTHER, OTHER);
         make(shared / "com.ostrel.app", 0777, OTHER, OTHER);
         testsupport::write_file(shared / "com.ostrel.app" / "ostrel.db", "");
         ::chmod((shared / "com.ostrel.app" / "ostrel.db").c_str(), 0666);
         ::chown((shared / "com.ostrel.app" / "ostrel.db").c_str(), OTHER, OTHER);
       },
       "/com.ostrel.app (the data folder) " + another},
      {"a data folder of another user's",
       [](const fs::path& shared) {
         make(shared, 0755);
         store_in(shared / "com.ostrel.app");
         make(shared / "com.ostrel.app", 0700, OTHER, OTHER);
       },
       "/com.ostrel.app (the data folder) " + another},
      {"another user's store in the user's own data folder",
       [](const fs::path& shared) {
         make(shared, 0755);
         store_in(shared / "com.ostrel.app");
         ::chown((shared / "com.ostrel.app" / "ostrel.db").c_str(), OTHER, OTHER);
       },
       "/ostrel.db (in the data folder) " + another},
      {"another user's link in the user's own data folder",
       [](const fs::path& shared) {
         make(shared, 0755);
         store_in(shared / "com.ostrel.app");
         fs::create_symlink("/tmp", shared / "com.ostrel.app" / "logs");
         ::lchown((shared / "com.ostrel.app" / "logs").c_str(), OTHER, OTHER);
       },
       "/logs (in the data folder) " + another},
      {"a folder every user can write, not sticky, where the data folder is to be made",
       [](const fs::path& shared) { make(shared, 0777); },
       " (the folder that holds the data folder) can be written by other users and has no sticky bit"},
      {"the same, holding the user's data folder",
       [](const fs::path& shared) {
         make(shared, 0755);
         store_in(shared / "com.ostrel.app");
         make(shared, 0777);
       },
       " (the folder that holds the data folder) can be written by other users and has no sticky bit"},
      {"a folder of another user's holding the user's data folder",
       [](const fs::path& shared) {
         make(shared, 0755);
         store_in(shared / "com.ostrel.app");
         make(shared, 0755, OTHER, OTHER);
       },
       " (the folder that holds the data folder) " + another},
      {"a folder whose group, of other users, may write it",
       [](const fs::path& shared) { make(shared, 0775, ::geteuid(), OTHER); },
       " (the folder that holds the data folder) can be written by other users and has no sticky bit"},
      // Used, and made the user's alone.
      {"a sticky folder every user can write, as /tmp", [](const fs::path& shared) { make(shared, 01777); }, ""},
      {"an upgrade's 0755 data folder",
       [](const fs::path& shared) {
         make(shared, 0755);
         store_in(shared / "com.ostrel.app");
         make(shared / "com.ostrel.app", 0755);
       },
       ""},
      {"a umask-002 0775 data folder in a folder the user's own group may write",
       [](const fs::path& shared) {
         make(shared, 0775);
         store_in(shared / "com.ostrel.app");
         make(shared / "com.ostrel.app", 0775);
       },
       ""},
  };
  for (const Case& c : cases) {
    for (const bool desktop : {false, true}) {
      SCOPED_TRACE(std::string(desktop ? "ostrel: " : "ostrel-cli: ") + c.what);
      testsupport::TempDir tmp;
      const fs::path shared = tmp.path() / "shared";
      c.make(shared);
      const auto before = tree(tmp.path());
      const fs::path data = shared / "com.ostrel.app";
      std::string err;
      int code = -1;
      if (desktop) {
        const Outcome o = run_desktop(shared);
        err = o.err;
        code = o.code;
        EXPECT_EQ(o.started, c.refusal.empty()) << o.err;
        const std::string start = c.refusal.empty() ? "" : "error while running ostrel: the data folder is refused: ";
        EXPECT_EQ(err.rfind(start, 0), 0u) << err;
      } else {
        const auto got = clitest::run_process(clitest::cli_program(), {"list"},
                                              {{"OSTREL_DATA_DIR", std::nullopt}, {"APPDATA", shared.string()}},
                                              tmp.path().string());
        ASSERT_TRUE(got.started);
        err = got.err;
        code = got.code;
        const std::string start = c.refusal.empty() ? "" : "错误: 数据目录不安全: ";
        EXPECT_EQ(err.rfind(start, 0), 0u) << err;
      }
      if (c.refusal.empty()) {
        EXPECT_EQ(code, 0) << err;
        EXPECT_TRUE(fs::exists(data / "ostrel.db"));
        struct stat st;
        ASSERT_EQ(::stat(data.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
      } else {
        EXPECT_NE(code, 0);
        EXPECT_NE(err.find(c.refusal), std::string::npos) << err;
        EXPECT_EQ(tree(tmp.path()), before) << "something was made or changed";
      }
    }
  }
}

// The single-instance guard's file, beside the data folder, holds the
// hand-over's secret: in a sticky folder every user can write, another
// user's file there is not the program's to fill.
TEST(DataFolder, TheDesktopProgramFillsNoInstanceFileAnotherUserPlanted) {
  if (::geteuid() != 0) GTEST_SKIP() << "making another user's file takes root";
  testsupport::TempDir tmp;
  const fs::path shared = tmp.path() / "shared";
  make(shared, 01777);
  const fs::path planted = shared / "com.ostrel.app.instance";
  testsupport::write_file(planted, "");
  ASSERT_EQ(::chmod(planted.c_str(), 0666), 0);
  ASSERT_EQ(::chown(planted.c_str(), OTHER, OTHER), 0);
  const Outcome o = run_desktop(shared);
  EXPECT_FALSE(o.started);
  EXPECT_NE(o.code, 0);
  EXPECT_NE(o.err.find(planted.string() + " belongs to another user"), std::string::npos) << o.err;
  EXPECT_EQ(testsupport::read_file(planted), "");
}

}  // namespace
