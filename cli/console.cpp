// The process edge: arguments and the two output streams.
#include "cli.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <cerrno>
#include <csignal>
#include <unistd.h>
#endif

#include "util/text.h"

namespace cli {

#ifdef _WIN32

std::vector<std::string> process_arguments(int, char**) {
  // The C runtime's argv is in the ANSI code page; the wide command line
  // carries every character.
  int count = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  if (wargv == nullptr) return args;
  for (int i = 1; i < count; ++i) {
    std::wstring_view w(wargv[i]);
    args.push_back(util::utf16_to_utf8(std::u16string(w.begin(), w.end())));
  }
  LocalFree(wargv);
  return args;
}

void prepare_streams() {}

bool is_terminal(int fd) {
  HANDLE h = GetStdHandle(fd == 2 ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  // What write_stream takes for a console: consoles with virtual-terminal
  // processing act on escape sequences as a tty does.
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode);
}

void write_stream(int fd, std::string_view text) {
  HANDLE h = GetStdHandle(fd == 2 ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE || text.empty()) return;
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) {
    // A console shows Unicode whatever its code page when given UTF-16.
    std::u16string u = util::utf8_to_utf16(text);
    std::size_t done = 0;
    while (done < u.size()) {
      std::size_t chunk_units = std::min<std::size_t>(u.size() - done, 8192);
      // Never end a chunk between the two halves of a surrogate pair.
      if (chunk_units > 1 && done + chunk_units < u.size() && u[done + chunk_units - 1] >= 0xD800 &&
          u[done + chunk_units - 1] <= 0xDBFF)
        --chunk_units;
      DWORD chunk = static_cast<DWORD>(chunk_units);
      DWORD wrote = 0;
      if (!WriteConsoleW(h, u.data() + done, chunk, &wrote, nullptr) || wrote == 0) return;
      done += wrote;
    }
    return;
  }
  // Redirected: the UTF-8 bytes as they are, no CR added.
  std::size_t done = 0;
  while (done < text.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1u << 20));
    DWORD wrote = 0;
    if (!WriteFile(h, text.data() + done, chunk, &wrote, nullptr) || wrote == 0) return;
    done += wrote;
  }
}

#else

std::vector<std::string> process_arguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

void prepare_streams() {
  // `ostrel-cli list | head -1`: the reader leaving is no reason to die by
  // signal; the write fails with EPIPE and the rest is dropped.
  std::signal(SIGPIPE, SIG_IGN);
}

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

void write_stream(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

#endif

}  // namespace cli
