// Runs a program as a child process with its own environment and working
// directory, and collects what it wrote: posix_spawn with pipes on POSIX,
// CreateProcessW with pipes on Windows (and so under Wine).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace clitest {

// One change to the child's environment, applied over the parent's.
struct EnvChange {
  std::string name;
  std::optional<std::string> value;  // nullopt removes the variable
  // Append one unit that is not well-formed text: a lone surrogate on
  // Windows, an encoded surrogate (invalid UTF-8) elsewhere.
  bool ill_formed = false;
};

struct ProcessResult {
  bool started = false;
  std::string out;
  std::string err;
  int code = -1;
  int start_error = 0;  // the system's error code when the program could not be started
};

// Starts `program` with `args` (UTF-8) in `cwd`, with no standard input,
// waits for it and returns its two streams byte for byte and its exit code.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<EnvChange>& env, const std::string& cwd);

// The built ostrel-cli, as a path the running test can start.
std::string cli_program();

}  // namespace clitest
