/*
 * Runs a program as a child process for tests and returns its stdout, stderr and exit code, and
 * whether it started. The child's stdin is the null device. Its environment is the parent's own,
 * with every entry named by a change dropped and, where the change has a value, a new entry
 * appended. On Windows a quoted command line is built, the start is tried up to twice, and a
 * second thread drains stderr while the calling thread drains stdout. Elsewhere posix_spawn starts
 * the child and one thread polls both pipes until each reaches end of file.
 */
#include "cli_process.h"

#include <thread>

#include "util/text.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstring>
extern char** environ;
#endif

namespace clitest {

// On Windows a Unix-absolute path gets the Wine root drive and backslashes, so "/tmp/x" becomes
// "Z:\tmp\x".
std::string cli_program() {
  std::string path = OSTREL_CLI_PATH;
#ifdef _WIN32
  // Cross-built under Wine, CMake hands over the Unix path; Wine's drive Z:
  // is the Unix root.
  if (!path.empty() && path[0] == '/') path = "Z:" + path;
  for (char& c : path)
    if (c == '/') c = '\\';
#endif
  return path;
}

#ifdef _WIN32

namespace {

// Each UTF-16 code unit is copied into one wchar_t.
std::wstring wide(std::string_view utf8) {
  std::u16string u = util::utf8_to_utf16(utf8);
  return std::wstring(u.begin(), u.end());
}

// One argument quoted so that CommandLineToArgvW gives it back unchanged.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  line += L'"';
  // A run of backslashes is held until the next character decides its form. Before a quote the run
  // is doubled and one more escapes the quote, so a\"b is written as a\\\"b; before anything else
  // the run is kept as is.
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') line.append(backslashes * 2 + 1, L'\\');
    else line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// Only ASCII letters are raised, which is enough to compare environment names without regard to
// case.
std::wstring upper(std::wstring s) {
  for (wchar_t& c : s)
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - 32);
  return s;
}

std::wstring environment_block(const std::vector<EnvChange>& changes) {
  std::vector<std::wstring> entries;
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* p = block; p && *p; p += wcslen(p) + 1) {
    std::wstring entry(p);
    // The search starts at index 1 so that an entry whose name begins with '=' keeps that '=' as
    // part of its name.
    std::size_t eq = entry.find(L'=', 1);
    std::wstring name = upper(entry.substr(0, eq));
    bool replaced = false;
    // A change with the same name drops the inherited entry whether it sets or unsets the
    // variable.
    for (const auto& c : changes) replaced = replaced || upper(wide(c.name)) == name;
    if (!replaced) entries.push_back(entry);
  }
  if (block) FreeEnvironmentStringsW(block);
  for (const auto& c : changes) {
    if (!c.value) continue;
    std::wstring entry = wide(c.name) + L"=" + wide(*c.value);
    if (c.ill_formed) entry += static_cast<wchar_t>(0xD800);
    entries.push_back(entry);
  }
  std::wstring out;
  // The block is a run of NUL-terminated entries closed by one extra NUL.
  for (const auto& e : entries) out += e + L'\0';
  out += L'\0';
  return out;
}

// Reads until ReadFile fails or returns zero bytes, which happens once no write end of the pipe is
// left open.
void drain(HANDLE h, std::string& into) {
  char buf[65536];
  DWORD got = 0;
  while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) into.append(buf, got);
}

}  // namespace

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<EnvChange>& env, const std::string& cwd) {
  ProcessResult result;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE out_r, out_w, err_r, err_w;
  if (!CreatePipe(&out_r, &out_w, &sa, 0)) return result;
  if (!CreatePipe(&err_r, &err_w, &sa, 0)) return result;
  // Only the write ends are passed to the child; the read ends stay with the parent.
  SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
  // If the null device cannot be opened, INVALID_HANDLE_VALUE is handed to the child as stdin.
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                           OPEN_EXISTING, 0, nullptr);

  std::wstring line;
  append_quoted(line, wide(program));
  for (const auto& a : args) {
    line += L' ';
    append_quoted(line, wide(a));
  }
  std::wstring block = environment_block(env);
  std::wstring wcwd = wide(cwd);
  std::wstring wprogram = wide(program);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul;
  si.hStdOutput = out_w;
  si.hStdError = err_w;
  PROCESS_INFORMATION pi{};
  BOOL ok = FALSE;
  // Under Wine a start now and then fails once on a busy machine and works
  // when tried again; a program that cannot start fails both times.
  for (int attempt = 0; attempt < 2 && !ok; ++attempt) {
    if (attempt > 0) Sleep(200);
    ok = CreateProcessW(wprogram.c_str(), line.data(), nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, block.data(), wcwd.c_str(),
                        &si, &pi);
    if (!ok) result.start_error = static_cast<int>(GetLastError());
  }
  // The parent's copies of the write ends must be closed, or drain would never see end of output.
  CloseHandle(out_w);
  CloseHandle(err_w);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (ok) {
    // Reading stderr on its own thread keeps a child that fills one pipe from stalling while the
    // parent blocks on the other.
    std::thread err_reader([&] { drain(err_r, result.err); });
    drain(out_r, result.out);
    err_reader.join();
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    result.code = static_cast<int>(code);
    result.started = true;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  CloseHandle(out_r);
  CloseHandle(err_r);
  return result;
}

#else

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<EnvChange>& env, const std::string& cwd) {
  ProcessResult result;
  std::vector<std::string> entries;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    // Here names are matched exactly, with case.
    for (const auto& c : env) replaced = replaced || c.name == name;
    if (!replaced) entries.push_back(entry);
  }
  for (const auto& c : env) {
    if (!c.value) continue;
    entries.push_back(c.name + "=" + *c.value + (c.ill_formed ? "\xED\xA0\x80" : ""));
  }
  std::vector<char*> envp;
  // These pointers point into entries, which must not change until the spawn is done.
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps the original pipe descriptors out of the child; the dup2 copies on 1 and 2 do
  // not carry the flag and survive exec.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = 0;
  // posix_spawn does not search PATH, so program must be a path.
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc == 0) {
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    char buf[65536];
    while (open_count > 0) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        // POLLHUP and POLLERR also lead to a read, so a closed pipe yields 0 and is retired; a
        // slot set to -1 is ignored by poll.
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          sinks[i]->append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          fds[i].fd = -1;
          --open_count;
        }
      }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal reports 128 plus the signal number, so SIGKILL gives 137.
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.started = true;
  }
  close(out_pipe[0]);
  close(err_pipe[0]);
  return result;
}

#endif

}  // namespace clitest
